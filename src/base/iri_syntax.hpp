// SPDX-License-Identifier: Apache-2.0
#pragma once

// Base (src/base, linked into every library of the project): IRI syntax
// helpers without a parser, shared by the storage layer and the remote
// providers' libraries.

#include <zorvan/storage/vfs.hpp>

#include <string>

namespace zorvan::storage::vfs::detail {

/// True when `scheme` is an RFC 3986 scheme: a letter, then letters, digits, "+", "-", ".".
bool isSchemeSyntax(const std::u16string& scheme);
std::u16string toLowerAscii(std::u16string text);

/// RFC 3986 character classes (ASCII only).
bool isUnreserved(char32_t c);
bool isSubDelim(char32_t c);

/// True for what a path may hold literally: RFC 3986 pchar and "/" (ASCII only).
bool isPathChar(char32_t c);
/// The value of a hexadecimal digit; -1 for any other character.
int hexValue(char32_t c);

/// Appends "%XX" (upper-case digits) for `byte`.
void appendEscape(std::string& out, unsigned char byte);
/// Appends the UTF-8 of `cp`.
void appendUtf8(std::string& out, char32_t cp);
/// Appends the percent-escaped UTF-8 of `cp` ("%C3%A9" for U+00E9).
void appendEscapedUtf8(std::string& out, char32_t cp);
/// Reads the code point at `i` and moves `i` past it; false, with the lone
/// unit in `cp`, for an unpaired surrogate.
bool nextCodePoint(const std::u16string& text, std::size_t& i, char32_t& cp);
/// The URI form of printed IRI text (RFC 3987, section 3.1): non-ASCII
/// characters become percent-encoded UTF-8, the rest stays; false for text
/// holding an unpaired surrogate.
bool toUriForm(const std::u16string& text, std::string& out);
/// `ascii` as UTF-16, unit by unit.
std::u16string widenAscii(const std::string& ascii);

/// The parts of a printed IRI (RFC 3986, appendix B).
struct IriParts {
  std::u16string scheme;
  bool hasAuthority = false;
  std::u16string authority;
  std::u16string path;
  bool hasQuery = false;
  std::u16string query;
  bool hasFragment = false;
  std::u16string fragment;
};
IriParts splitIri(const std::u16string& text);

/// The host and port of an authority: what follows its user information.
std::u16string hostOfAuthority(const std::u16string& authority);

/// The one display helper for IRIs in messages, of every layer, is
/// vfs::withoutUserInfo (vfs.hpp): a text that may be an IRI (a path of a
/// FileSystemOps) goes through it before it is put into a message.
/// `iri` as a message or an exception may show it: without user
/// information; the empty IRI when it cannot be made. Every location a
/// failure names goes through it.
AbsoluteIRI withoutUserInfo(const AbsoluteIRI& iri) noexcept;

} // namespace zorvan::storage::vfs::detail
