#pragma once

// Internal helpers of the storage layer's IRI handling.

#include <zorvan/storage/vfs.hpp>

#include <string>

namespace zorvan::storage::vfs::detail {

/// True when `scheme` is an RFC 3986 scheme: a letter, then letters, digits, "+", "-", ".".
bool isSchemeSyntax(const std::u16string& scheme);
std::u16string toLowerAscii(std::u16string text);

/// Adds `scheme` (lower case) to the schemes known to the process. "file" is always known.
void addKnownScheme(const std::u16string& scheme);
bool isKnownScheme(const std::u16string& scheme);

/// UTF-8 to UTF-16; a byte that is not part of valid UTF-8 becomes U+DC80..U+DCFF,
/// the native layer's convention, so nothing is lost.
std::u16string decodeUtf8Lossless(const std::string& bytes);

/// RFC 3986 character classes (ASCII only).
bool isUnreserved(char32_t c);
bool isSubDelim(char32_t c);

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

/// `text` with the user information of its authority removed ("bob:pw@"),
/// whether or not it parses: the form in which an IRI may be shown.
std::u16string withoutUserInfo(const std::u16string& text);

} // namespace zorvan::storage::vfs::detail
