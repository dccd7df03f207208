// SPDX-License-Identifier: Apache-2.0
#include <opc/file_system_ops.hpp>
#include <opc/text.hpp>

#include "platform/i18n/i18n.hpp"
#include "platform/i18n/ustring.hpp"

#include <array>

namespace opc {

namespace {

namespace i18n = qel::i18n;

// Runs a text-layer call, turning its failures into opc::Exception with a
// default code.
template <class Call> auto translated(Call&& call) {
  // The return type is deduced from the call, as both handlers only throw. Exceptions outside
  // these two families pass through unchanged.
  try {
    return call();
  } catch (const i18n::CvtExceptionBase& e) {
    throw Exception(e.what(), boost::system::error_code());
  } catch (const zorvan::ustring::CtypeExceptionBase& e) {
    throw Exception(e.what(), boost::system::error_code());
  }
}

constexpr std::array<char16_t, 128> makeLowerTable() {
  std::array<char16_t, 128> table{};
  for (char16_t c = 0; c < 128; ++c) {
    // Adds 32 to capitals alone: "A" (65) becomes "a" (97), while "[" (91) stays as it is.
    table[c] = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + (u'a' - u'A')) : c;
  }
  return table;
}

constexpr std::array<char16_t, 128> kLower = makeLowerTable();

char16_t lowerASCII(char16_t c) {
  // The table has 128 entries, so this check also keeps the index below in range.
  if (c > 0x7F) {
    throw zorvan::ustring::CtypeInvalidCharacter();
  }
  return kLower[c];
}

} // namespace

// This conversion and toWideString run outside translated(), so a text-layer failure leaves them
// with its own type instead of as opc::Exception.
std::u16string toString(const std::wstring& text) {
  return i18n::to_ustring(text);
}

std::wstring toWideString(const std::u16string& text) {
  return i18n::to_wstring(text);
}

bool hasWhitespace(const std::u16string& text) {
  const char16_t* end = text.data() + text.size();
  // A result equal to end means that no unit matched, which is also the answer for empty text.
  return i18n::detail::scan(text.data(), end, i18n::space, i18n::is_posix) != end;
}

std::u16string toStringFromASCIIStringLiteral(const char* literal) {
  return translated([&] {
    i18n::codecvt_ascii_to_ustring converter;
    return i18n::to_ustring(literal, converter);
  });
}

std::string toASCIIString(const std::u16string& text) {
  return translated([&] {
    i18n::codecvt_ustring_to_ascii converter;
    return i18n::to_string(text, converter);
  });
}

std::string toUDEString(const std::u16string& text) {
  return translated([&] {
    i18n::initialize();
    return i18n::to_string(text);
  });
}

std::u16string toString(const std::string& text, bool flag) {
  return translated([&] {
    i18n::initialize();
    i18n::codecvt_string_to_ustring converter("", flag);
    return i18n::to_ustring(text, converter);
  });
}

std::u16string toLowerString(const std::u16string& text) {
  return translated([&] {
    i18n::initialize();
    constexpr std::size_t kStackUnits = 1024;
    char16_t buffer[kStackUnits];
    // The return value is the length the whole result needs, even when that exceeds the buffer.
    // Short text is thus done in one pass, and a result of exactly 1024 units still fits.
    std::size_t needed =
        i18n::detail::transform(buffer, kStackUnits, text.data(), text.size(), i18n::to_lower);
    if (needed <= kStackUnits) {
      return std::u16string(buffer, needed);
    }
    // Longer results are made afresh from the source text in a string of the reported size; the
    // partial stack buffer is dropped.
    std::u16string result(needed, u'\0');
    i18n::detail::transform(result.data(), needed, text.data(), text.size(), i18n::to_lower);
    return result;
  });
}

std::u16string toLowerASCIIString(const std::u16string& text) {
  return translated([&] {
    i18n::initialize();
    std::u16string result(text.size(), u'\0');
    // Works unit by unit, so the length stays the same, and the first unit above 0x7F ends the
    // whole conversion with an exception.
    for (std::size_t i = 0; i < text.size(); ++i) {
      result[i] = lowerASCII(text[i]);
    }
    return result;
  });
}

int caselessCompare(const std::u16string& a, const std::u16string& b) {
  return translated([&] {
    i18n::initialize();
    // An empty string sorts before a non-empty one. The other side's units are not examined here,
    // so non-ASCII text does not throw against an empty string.
    if (a.empty()) {
      return b.empty() ? 0 : -1;
    }
    if (b.empty()) {
      return 1;
    }
    // The data pointers are read once: through the captured references the
    // compiler would reload them on every unit.
    const char16_t* pa = a.data();
    const char16_t* pb = b.data();
    // Units past the shorter length are not checked either: "ab" against "ab" plus a non-ASCII
    // unit gives -1 without throwing.
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
      // Both sides are checked before comparing, so a non-ASCII unit on
      // either side of the first difference throws.
      if ((pa[i] | pb[i]) > 0x7F) {
        throw zorvan::ustring::CtypeInvalidCharacter();
      }
      // Both units are below 128 here, since an OR is at least as large as either operand: 0x41 |
      // 0xE9 is 0xE9 and has thrown already.
      const char16_t ca = kLower[pa[i]];
      const char16_t cb = kLower[pb[i]];
      if (ca != cb) {
        // Only the sign carries the order; the size varies. "B" against "a" gives 98 - 97 = 1.
        return static_cast<int>(ca) - static_cast<int>(cb);
      }
    }
    if (a.size() == b.size()) {
      return 0;
    }
    return a.size() < b.size() ? -1 : 1;
  });
}

namespace detail {

std::u16string toStringFromUTF8String(const std::string& text, bool flag) {
  return translated([&] {
    i18n::initialize();
    i18n::codecvt_string_to_ustring converter("UTF-8", flag);
    return i18n::to_ustring(text, converter);
  });
}

std::string toUTF8String(const std::u16string& text, bool flag) {
  return translated([&] {
    i18n::initialize();
    i18n::codecvt_ustring_to_string converter("UTF-8", flag);
    return i18n::to_string(text, converter);
  });
}

} // namespace detail

} // namespace opc
