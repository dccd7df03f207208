// SPDX-License-Identifier: Apache-2.0
#pragma once

// IRI syntax helpers without a parser, shared by the storage layer and the
// remote providers' libraries.

#include <string>

namespace zorvan::storage::vfs::detail {

/// True when `scheme` is an RFC 3986 scheme: a letter, then letters, digits, "+", "-", ".".
bool isSchemeSyntax(const std::u16string& scheme);
std::u16string toLowerAscii(std::u16string text);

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
