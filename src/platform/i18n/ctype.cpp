// SPDX-License-Identifier: Apache-2.0
#include "platform/i18n/i18n.hpp"
#include "platform/i18n/ustring.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <climits>

namespace zorvan::ustring {

// Classifies UTF-16 text and maps its case through ICU, and defines the members of the exceptions
// for character operations. scan walks a range by code point and asks belongs about each one,
// while transform bounds the lengths, runs the ICU function for the requested mapping and reports
// failure as CtypeExceptionBase.
CtypeExceptionBase::~CtypeExceptionBase() = default;

CtypeInvalidCharacter::CtypeInvalidCharacter() : CtypeExceptionBase("Invalid character error.") {}

CtypeInvalidCharacter::~CtypeInvalidCharacter() = default;

} // namespace zorvan::ustring

namespace qel::i18n {

namespace {

// The classes in the mask are alternatives: with upper | digit (1 + 8 = 9) both "A" and "7" match,
// and a mask of 0 matches nothing.
bool belongs(UChar32 c, std::uint32_t mask) {
  return ((mask & upper) && u_hasBinaryProperty(c, UCHAR_UPPERCASE)) ||
         ((mask & lower) && u_hasBinaryProperty(c, UCHAR_LOWERCASE)) ||
         ((mask & alpha) && u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) ||
         ((mask & digit) && u_charType(c) == U_DECIMAL_DIGIT_NUMBER) ||
         ((mask & space) && u_isUWhiteSpace(c)) || ((mask & punct) && u_ispunct(c)) ||
         ((mask & cntrl) && u_charType(c) == U_CONTROL_CHAR) ||
         ((mask & blank) && u_hasBinaryProperty(c, UCHAR_POSIX_BLANK));
}

} // namespace

namespace detail {

const char16_t* scan(const char16_t* first, const char16_t* last, std::uint32_t mask,
                     classification_rules) {
  for (const char16_t* p = first; p != last;) {
    const char16_t* here = p;
    UChar32 c = *p++;
    if (U16_IS_SURROGATE(c)) {
      // p == last is tested before *p is read, so a lead surrogate at the end reads nothing past
      // the range. Only the unpaired unit is skipped: in D800 0041 the "A" is still tested on the
      // next turn.
      if (!U16_IS_SURROGATE_LEAD(c) || p == last || !U16_IS_TRAIL(*p)) {
        continue;
      }
      c = U16_GET_SUPPLEMENTARY(c, *p++);
    }
    if (belongs(c, mask)) {
      return here;
    }
  }
  return last;
}

std::size_t transform(char16_t* dest, std::size_t capacity, const char16_t* source,
                      std::size_t length, case_transformation operation) {
  if (length > static_cast<std::size_t>(INT32_MAX)) {
    throw zorvan::ustring::CtypeExceptionBase("qel:i18n:TextTooLong");
  }
  auto* out = reinterpret_cast<UChar*>(dest);
  auto* in = reinterpret_cast<const UChar*>(source);
  auto cap =
      static_cast<int32_t>(capacity > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : capacity);
  auto n = static_cast<int32_t>(length);
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = 0;
  // The root locale "": the result never depends on the environment.
  switch (operation) {
  case to_lower:
    needed = u_strToLower(out, cap, in, n, "", &status);
    break;
  case to_upper:
    needed = u_strToUpper(out, cap, in, n, "", &status);
    break;
  case fold_case:
    needed = u_strFoldCase(out, cap, in, n, U_FOLD_CASE_DEFAULT, &status);
    break;
  }
  // Overflow is not an error here, because ICU still reports the full length. Upper-casing "ß"
  // with capacity 1 returns 2, and a result above capacity tells the caller that dest does not
  // hold the whole mapping.
  if (U_FAILURE(status) && status != U_BUFFER_OVERFLOW_ERROR) {
    throw zorvan::ustring::CtypeExceptionBase("qel:i18n:CaseMappingFailure");
  }
  return static_cast<std::size_t>(needed);
}

} // namespace detail

namespace facet {

std::locale get_global_std_locale() {
  static const std::locale global(std::locale::classic());
  return global;
}

} // namespace facet

} // namespace qel::i18n
