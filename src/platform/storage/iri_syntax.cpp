// SPDX-License-Identifier: Apache-2.0
// RFC 3986 syntax helpers that need no parser: schemes, character classes
// and the split of a printed IRI into its parts.

#include "platform/storage/iri_syntax.hpp"

#include <algorithm>

namespace zorvan::storage::vfs::detail {

// Character checks and index arithmetic for IRIs held as UTF-16 text; nothing here decodes percent
// escapes or throws on malformed input. The two functions that take an IRI apart find its scheme
// the same way: the first of ":", "/", "?" and "#" has to be a colon. They then walk the text from
// left to right, each part starting where the one before it ended. The character tests and the
// lower-casing know ASCII only and keep no state.
bool isSchemeSyntax(const std::u16string& scheme) {
  if (scheme.empty()) return false;
  auto alpha = [](char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); };
  if (!alpha(scheme[0])) return false;
  for (char16_t c : scheme) {
    if (!alpha(c) && !(c >= u'0' && c <= u'9') && c != u'+' && c != u'-' && c != u'.') return false;
  }
  return true;
}

std::u16string toLowerAscii(std::u16string text) {
  for (char16_t& c : text) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return text;
}

IriParts splitIri(const std::u16string& text) {
  IriParts parts;
  std::size_t pos = 0;
  // In "a/b:c" the slash comes first, so the colon belongs to the path and the scheme stays empty.
  const std::size_t colon = text.find_first_of(u":/?#");
  if (colon != std::u16string::npos && text[colon] == u':') {
    parts.scheme = text.substr(0, colon);
    pos = colon + 1;
  }
  if (text.compare(pos, 2, u"//") == 0) {
    parts.hasAuthority = true;
    const std::size_t end = std::min(text.find_first_of(u"/?#", pos + 2), text.size());
    parts.authority = text.substr(pos + 2, end - pos - 2);
    pos = end;
  }
  const std::size_t pathEnd = std::min(text.find_first_of(u"?#", pos), text.size());
  parts.path = text.substr(pos, pathEnd - pos);
  pos = pathEnd;
  if (pos < text.size() && text[pos] == u'?') {
    parts.hasQuery = true;
    const std::size_t end = std::min(text.find(u'#', pos), text.size());
    parts.query = text.substr(pos + 1, end - pos - 1);
    pos = end;
  }
  if (pos < text.size() && text[pos] == u'#') {
    parts.hasFragment = true;
    parts.fragment = text.substr(pos + 1);
  }
  return parts;
}

bool isUnreserved(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool isSubDelim(char32_t c) {
  switch (c) {
  case '!':
  case '$':
  case '&':
  case '\'':
  case '(':
  case ')':
  case '*':
  case '+':
  case ',':
  case ';':
  case '=':
    return true;
  default:
    return false;
  }
}

std::u16string withoutUserInfo(const std::u16string& text) {
  // The authority as RFC 3986 delimits it: after "scheme://", up to the
  // first "/", "?" or "#"; its user information ends at its last "@".
  const std::size_t colon = text.find_first_of(u":/?#");
  if (colon == std::u16string::npos || text[colon] != u':' ||
      text.compare(colon + 1, 2, u"//") != 0)
    return text;
  const std::size_t start = colon + 3;
  const std::size_t end = std::min(text.find_first_of(u"/?#", start), text.size());
  const std::size_t at = text.rfind(u'@', end == 0 ? 0 : end - 1);
  if (at == std::u16string::npos || at < start) return text;
  return text.substr(0, start) + text.substr(at + 1);
}

} // namespace zorvan::storage::vfs::detail
