// SPDX-License-Identifier: Apache-2.0
// The UTF-8, UTF-16, wide, narrow and ASCII conversions: the lenient forms
// never throw, the strict ones throw only the documented exceptions, and what
// converts strictly converts back to the same text.

#include "fuzz_support.hpp"

#include <opc/text.hpp>
#include <opc/file_system_ops.hpp>

#include <cstdlib>
#include <stdexcept>

namespace {

void fromUtf8(const std::string& bytes) {
  // Called outside the try block, so an exception from a lenient form escapes and ends the run as
  // a crash.
  const std::u16string lenient = opc::toString(bytes, false);
  (void)opc::detail::toStringFromUTF8String(bytes, false);
  (void)lenient;
  try {
    const std::u16string strict = opc::toString(bytes, true);
    // Comparing bytes catches a decoder that accepts too much: if C0 80 were read as U+0000, it
    // would be written back as 00 and abort.
    if (opc::detail::toUTF8String(strict, true) != bytes) std::abort();
    if (opc::detail::toStringFromUTF8String(bytes, true) != strict) std::abort();
  } catch (const opc::Exception&) {
  }
}

void fromUtf16(const std::u16string& text) {
  (void)opc::detail::toUTF8String(text, false);
  (void)opc::hasWhitespace(text);
  try {
    const std::string utf8 = opc::detail::toUTF8String(text, true);
    if (opc::toString(utf8, true) != text) std::abort();
  } catch (const opc::Exception&) {
  }
  // std::runtime_error is the base of opc::Exception, so this handler accepts either.
  try {
    const std::wstring wide = opc::toWideString(text);
    if (opc::toString(wide) != text) std::abort();
  } catch (const std::runtime_error&) {
  }
  try {
    (void)opc::toUDEString(text);
  } catch (const std::runtime_error&) {
  }
  try {
    const std::string ascii = opc::toASCIIString(text);
    // c_str() ends at the first U+0000, so the expected text is cut there too: "ab", NUL, "c"
    // compares as "ab". Without a NUL, find gives npos and substr keeps everything.
    if (opc::toStringFromASCIIStringLiteral(ascii.c_str()) != text.substr(0, text.find(u'\0')))
      std::abort();
  } catch (const opc::Exception&) {
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fromUtf8(std::string(reinterpret_cast<const char*>(data), size));
  fromUtf16(opcfs_fuzz::toU16(data, size));
  // The raw input has no terminator; the string's c_str() supplies the one a pointer-only
  // parameter needs.
  const std::string literal(reinterpret_cast<const char*>(data), size);
  try {
    (void)opc::toStringFromASCIIStringLiteral(literal.c_str());
  } catch (const opc::Exception&) {
  }
  return 0;
}
