// SPDX-License-Identifier: Apache-2.0
#pragma once

/// \file
/// Conversions between UTF-16 and wide, narrow, UTF-8 and ASCII text, ASCII
/// case folding and comparison.
///
/// The default narrow encoding is UTF-8, whatever the process locale says.
/// Where a function takes `flag`: true is strict (ill-formed input throws
/// `opc::Exception`), false replaces each ill-formed sequence by one U+FFFD.
/// Failures arrive as `opc::Exception` with the text layer's message (an
/// identifier such as "qel:i18n:IllFormedInput", "qel:i18n:UnpairedSurrogate",
/// "qel:i18n:NonASCIICharacter") and a default code, except where a function
/// says otherwise.

#include <opc/opcfs_export.hpp>

#include <string>

namespace opc {

/// Wide (UTF-32) to UTF-16; a surrogate or a value above U+10FFFF fails.
/// The text layer's exception (a std::runtime_error) passes unchanged.
OPCFS_EXPORT std::u16string toString(const std::wstring& text);
/// UTF-16 to wide (UTF-32); an unpaired surrogate fails. The text layer's
/// exception (a std::runtime_error) passes unchanged.
OPCFS_EXPORT std::wstring toWideString(const std::u16string& text);
/// True when `text` holds a white-space character (Unicode White_Space, by
/// code point; an unpaired surrogate is none). The text layer's exception
/// passes unchanged.
OPCFS_EXPORT bool hasWhitespace(const std::u16string& text);
/// ASCII to UTF-16; a byte above 0x7F throws.
OPCFS_EXPORT std::u16string toStringFromASCIIStringLiteral(const char* literal);
/// UTF-16 to ASCII; a code unit above 0x7F throws.
OPCFS_EXPORT std::string toASCIIString(const std::u16string& text);
/// UTF-16 to the default narrow encoding (UTF-8). U+DC80..U+DCFF, which stand
/// for undecodable bytes of file names, become those bytes again; any other
/// unpaired surrogate throws.
OPCFS_EXPORT std::string toUDEString(const std::u16string& text);
/// The default narrow encoding (UTF-8) to UTF-16.
OPCFS_EXPORT std::u16string toString(const std::string& text, bool flag);
/// Full Unicode lower-casing (root locale); the result may differ in length.
OPCFS_EXPORT std::u16string toLowerString(const std::u16string& text);
/// Lower-cases A to Z; throws "Invalid character error." for a code unit above 0x7F.
OPCFS_EXPORT std::u16string toLowerASCIIString(const std::u16string& text);
/// Three-way ASCII comparison without regard to case: the difference of the
/// first lower-cased code units that differ, else by length (-1, 0, 1).
/// Throws "Invalid character error." for a code unit above 0x7F met before
/// the first difference.
OPCFS_EXPORT int caselessCompare(const std::u16string& a, const std::u16string& b);

namespace detail {
/// UTF-8 to UTF-16.
OPCFS_EXPORT std::u16string toStringFromUTF8String(const std::string& text, bool flag);
/// UTF-16 to UTF-8; an unpaired surrogate is ill-formed.
OPCFS_EXPORT std::string toUTF8String(const std::u16string& text, bool flag);
} // namespace detail

} // namespace opc
