// SPDX-License-Identifier: Apache-2.0
#include "platform/i18n/i18n.hpp"

#include <unicode/uclean.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <type_traits>

namespace qel::i18n {

static_assert(sizeof(UChar) == sizeof(char16_t), "ICU code units are UTF-16");
static_assert(sizeof(wchar_t) == 4, "wide strings are UTF-32");

CvtExceptionBase::~CvtExceptionBase() = default;

namespace {

[[noreturn]] void fail(const char* kind) {
  throw CvtExceptionBase(std::string("qel:i18n:") + kind);
}

[[noreturn]] void failStatus(UErrorCode status) {
  switch (status) {
  case U_INVALID_CHAR_FOUND:
    fail("UnmappableCharacter");
  case U_ILLEGAL_CHAR_FOUND:
  case U_TRUNCATED_CHAR_FOUND:
    fail("IllFormedInput");
  case U_MEMORY_ALLOCATION_ERROR:
    throw std::bad_alloc();
  default:
    fail("ConversionFailure");
  }
}

// ICU's string functions count in int32_t.
int32_t icuLength(std::size_t length) {
  if (length > static_cast<std::size_t>(INT32_MAX)) {
    fail("TextTooLong");
  }
  return static_cast<int32_t>(length);
}

UChar* icu(char16_t* p) {
  return reinterpret_cast<UChar*>(p);
}
const UChar* icu(const char16_t* p) {
  return reinterpret_cast<const UChar*>(p);
}

constexpr char16_t kReplacement = 0xFFFD;

// How UTF-16 that is not well-formed is encoded as UTF-8.
enum class SurrogateMode {
  Strict,  // throw
  Replace, // U+FFFD
  Escape   // U+DC80..U+DCFF become bytes 0x80..0xFF, others throw
};

// Encodes s[0, n) as UTF-8 into out, which has room for 3 bytes a unit, and
// returns the number of bytes written.
std::size_t encodeUtf8(const char16_t* s, std::size_t n, SurrogateMode mode, char* out) {
  std::size_t j = 0;
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs four units at a time: one test for the four.
    while (n - i >= 4) {
      if ((s[i] | s[i + 1] | s[i + 2] | s[i + 3]) >= 0x80) {
        break;
      }
      out[j] = static_cast<char>(s[i]);
      out[j + 1] = static_cast<char>(s[i + 1]);
      out[j + 2] = static_cast<char>(s[i + 2]);
      out[j + 3] = static_cast<char>(s[i + 3]);
      i += 4;
      j += 4;
    }
    if (i == n) {
      break;
    }
    char32_t c = s[i++];
    if (c < 0x80) {
      out[j++] = static_cast<char>(c);
      continue;
    }
    if (c < 0x800) {
      out[j++] = static_cast<char>(0xC0 | (c >> 6));
      out[j++] = static_cast<char>(0x80 | (c & 0x3F));
      continue;
    }
    if (U16_IS_SURROGATE(c)) {
      if (U16_IS_SURROGATE_LEAD(c) && i < n && U16_IS_TRAIL(s[i])) {
        c = U16_GET_SUPPLEMENTARY(c, s[i]);
        ++i;
        out[j++] = static_cast<char>(0xF0 | (c >> 18));
        out[j++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out[j++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[j++] = static_cast<char>(0x80 | (c & 0x3F));
        continue;
      }
      if (mode == SurrogateMode::Escape && c >= 0xDC80 && c <= 0xDCFF) {
        out[j++] = static_cast<char>(c - 0xDC00);
        continue;
      }
      if (mode != SurrogateMode::Replace) {
        fail("UnpairedSurrogate");
      }
      c = kReplacement;
    }
    out[j++] = static_cast<char>(0xE0 | (c >> 12));
    out[j++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[j++] = static_cast<char>(0x80 | (c & 0x3F));
  }
  return j;
}

std::string toUtf8(const std::u16string& text, SurrogateMode mode) {
  const char16_t* s = text.data();
  const std::size_t n = text.size();
  // Short texts: one pass into the stack, then the result at its size.
  constexpr std::size_t kStackUnits = 1024;
  if (n <= kStackUnits) {
    char buffer[3 * kStackUnits];
    return std::string(buffer, encodeUtf8(s, n, mode, buffer));
  }
  // Long texts: one pass in blocks straight into the result, sized for text
  // that is mostly ASCII and grown from the rate seen so far, rather than
  // three bytes a unit up front.
  constexpr std::size_t kBlock = 4096;
  std::string out(n + n / 8 + 3 * kBlock, '\0');
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < n) {
    std::size_t block = std::min(kBlock, n - i);
    // A pair is never split between blocks.
    if (i + block < n && U16_IS_LEAD(s[i + block - 1])) {
      ++block;
    }
    if (out.size() - j < 3 * block) {
      // i > 0 here: the first block always fits. The new size is at least
      // half as large again, so that a rising rate costs few copies, and
      // never more than the rest can take.
      const std::size_t rest = n - i;
      const std::size_t per16 = (16 * j + i - 1) / i;
      const std::size_t expected = rest / 16 * per16 + rest % 16 * 3;
      const std::size_t grown =
          std::max(j + expected + expected / 8 + 3 * (kBlock + 1), out.size() + out.size() / 2);
      out.resize(std::min(grown, j + 3 * rest));
    }
    j += encodeUtf8(s + i, block, mode, out.data() + j);
    i += block;
  }
  out.resize(j);
  return out;
}

// Decodes into out[0, capacity), which holds one unit for each byte (a
// replacement included), and returns the number of units written.
std::size_t decodeUtf8(const std::string& text, bool strict, char16_t* out, std::size_t capacity) {
  int32_t length = 0;
  int32_t substitutions = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(icu(out), icuLength(capacity), &length, text.data(), icuLength(text.size()),
                       strict ? U_SENTINEL : kReplacement, &substitutions, &status);
  if (U_FAILURE(status)) {
    failStatus(status == U_INVALID_CHAR_FOUND ? U_ILLEGAL_CHAR_FOUND : status);
  }
  return static_cast<std::size_t>(length);
}

std::u16string fromUtf8(const std::string& text, bool strict) {
  // Short texts go through the stack, so that the result is built once at
  // its size instead of being zero-filled first.
  constexpr std::size_t kStackUnits = 1024;
  if (text.size() <= kStackUnits) {
    char16_t buffer[kStackUnits];
    return std::u16string(buffer, decodeUtf8(text, strict, buffer, kStackUnits));
  }
  std::u16string out(text.size(), u'\0');
  out.resize(decodeUtf8(text, strict, out.data(), out.size()));
  return out;
}

// Lenient decoding through an ICU converter: one U+FFFD for each ill-formed
// or unmappable sequence (ICU's own substitute may be U+001A).
void U_CALLCONV replaceToUnicode(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                                 UConverterCallbackReason reason, UErrorCode* status) {
  if (reason > UCNV_IRREGULAR) {
    return;
  }
  *status = U_ZERO_ERROR;
  const UChar replacement = kReplacement;
  ucnv_cbToUWriteUChars(args, &replacement, 1, 0, status);
}

template <class Grow> void checkGrow(UErrorCode status, Grow&& grow, bool& again) {
  again = false;
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    grow();
    again = true;
  } else if (U_FAILURE(status)) {
    failStatus(status);
  }
}

std::u16string fromConverter(const std::string& text, UConverter* converter) {
  ucnv_resetToUnicode(converter);
  std::u16string out(text.size() + 8, u'\0');
  const char* source = text.data();
  const char* sourceEnd = source + text.size();
  std::size_t used = 0;
  bool again = true;
  while (again) {
    UChar* target = icu(out.data()) + used;
    UErrorCode status = U_ZERO_ERROR;
    ucnv_toUnicode(converter, &target, icu(out.data()) + out.size(), &source, sourceEnd, nullptr,
                   true, &status);
    used = static_cast<std::size_t>(target - icu(out.data()));
    checkGrow(
        status, [&] { out.resize(2 * out.size()); }, again);
  }
  out.resize(used);
  return out;
}

std::string toConverter(const std::u16string& text, UConverter* converter) {
  ucnv_resetFromUnicode(converter);
  std::string out(UCNV_GET_MAX_BYTES_FOR_STRING(text.size(), ucnv_getMaxCharSize(converter)), '\0');
  const UChar* source = icu(text.data());
  const UChar* sourceEnd = source + text.size();
  std::size_t used = 0;
  bool again = true;
  while (again) {
    char* target = out.data() + used;
    UErrorCode status = U_ZERO_ERROR;
    ucnv_fromUnicode(converter, &target, out.data() + out.size(), &source, sourceEnd, nullptr, true,
                     &status);
    used = static_cast<std::size_t>(target - out.data());
    checkGrow(
        status, [&] { out.resize(2 * out.size() + 16); }, again);
  }
  out.resize(used);
  return out;
}

std::u16string fromAscii(const char* text, std::size_t n) {
  std::u16string out(n, u'\0');
  for (std::size_t i = 0; i < n; ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte > 0x7F) {
      fail("NonASCIICharacter");
    }
    out[i] = byte;
  }
  return out;
}

} // namespace

void initialize() {
  // A failed start-up throws and is tried again on the next call.
  static const bool ready = [] {
    UErrorCode status = U_ZERO_ERROR;
    u_init(&status);
    if (U_FAILURE(status)) {
      fail("DataUnavailable");
    }
    return true;
  }();
  (void)ready;
}

namespace detail {

void converter_closer::operator()(UConverter* converter) const noexcept {
  ucnv_close(converter);
}

named_encoding::named_encoding(const std::string& encoding, bool strict) : strict_(strict) {
  // The usual spellings first, so that a UTF-8 converter costs nothing.
  if (encoding.empty() || encoding == "UTF-8") {
    return;
  }
  if (encoding.find('\0') != std::string::npos) {
    fail("UnknownEncoding");
  }
  // ucnv_compareNames ignores case, "-" and "_": "utf8" is UTF-8 too.
  if (ucnv_compareNames(encoding.c_str(), "UTF-8") == 0) {
    return;
  }
  UErrorCode status = U_ZERO_ERROR;
  converter_.reset(ucnv_open(encoding.c_str(), &status));
  if (U_FAILURE(status) || !converter_) {
    fail("UnknownEncoding");
  }
  if (strict) {
    ucnv_setToUCallBack(converter(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    ucnv_setFromUCallBack(converter(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                          &status);
  } else {
    ucnv_setToUCallBack(converter(), replaceToUnicode, nullptr, nullptr, nullptr, &status);
    ucnv_setFromUCallBack(converter(), UCNV_FROM_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr,
                          &status);
  }
  if (U_FAILURE(status)) {
    failStatus(status);
  }
}

} // namespace detail

codecvt_string_to_ustring::codecvt_string_to_ustring(const std::string& encoding, bool strict)
    : named_encoding(encoding, strict) {}

codecvt_ustring_to_string::codecvt_ustring_to_string(const std::string& encoding, bool strict)
    : named_encoding(encoding, strict) {}

std::u16string to_ustring(const char* text, const codecvt_ascii_to_ustring&) {
  if (!text) {
    fail("NullPointer");
  }
  return fromAscii(text, std::strlen(text));
}

std::u16string to_ustring(const std::string& text, const codecvt_ascii_to_ustring&) {
  return fromAscii(text.data(), text.size());
}

std::string to_string(const std::u16string& text, const codecvt_ustring_to_ascii&) {
  std::string out(text.size(), '\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] > 0x7F) {
      fail("NonASCIICharacter");
    }
    out[i] = static_cast<char>(text[i]);
  }
  return out;
}

std::u16string to_ustring(const std::string& text, const codecvt_string_to_ustring& cvt) {
  return cvt.converter() ? fromConverter(text, cvt.converter()) : fromUtf8(text, cvt.strict());
}

std::string to_string(const std::u16string& text, const codecvt_ustring_to_string& cvt) {
  if (cvt.converter()) {
    return toConverter(text, cvt.converter());
  }
  return toUtf8(text, cvt.strict() ? SurrogateMode::Strict : SurrogateMode::Replace);
}

std::string to_string(const std::u16string& text) {
  return toUtf8(text, SurrogateMode::Escape);
}

std::u16string to_ustring(const std::wstring& text) {
  std::u16string out(2 * text.size(), u'\0');
  std::size_t j = 0;
  for (wchar_t w : text) {
    auto c = static_cast<char32_t>(w);
    if (c > 0x10FFFF || U_IS_SURROGATE(c)) {
      fail("InvalidCodePoint");
    }
    if (c > 0xFFFF) {
      out[j++] = static_cast<char16_t>(U16_LEAD(c));
      out[j++] = static_cast<char16_t>(U16_TRAIL(c));
    } else {
      out[j++] = static_cast<char16_t>(c);
    }
  }
  out.resize(j);
  return out;
}

std::wstring to_wstring(const std::u16string& text) {
  std::wstring out(text.size(), L'\0');
  std::size_t j = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (U16_IS_SURROGATE(c)) {
      if (!U16_IS_SURROGATE_LEAD(c) || i + 1 == text.size() || !U16_IS_TRAIL(text[i + 1])) {
        fail("UnpairedSurrogate");
      }
      c = U16_GET_SUPPLEMENTARY(c, text[++i]);
    }
    out[j++] = static_cast<wchar_t>(c);
  }
  out.resize(j);
  return out;
}

} // namespace qel::i18n
