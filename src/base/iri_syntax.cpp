// SPDX-License-Identifier: Apache-2.0
// RFC 3986 syntax helpers that need no parser: schemes, character classes
// and the split of a printed IRI into its parts.

#include "base/iri_syntax.hpp"

#include <algorithm>

namespace zorvan::storage::vfs::detail {

// Takes IRIs apart and converts their text without validating them as a whole. Splitting and the
// removal of user information search for the delimiters of RFC 3986, while the conversion to URI
// form reads UTF-16 code point by code point and escapes the UTF-8 bytes of what is not ASCII. The
// functions share no state and build on each other, from single characters and bytes up to whole
// texts.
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
  // A colon marks a scheme only if it comes before the other delimiters, so "a/b:c" is all path.
  const std::size_t colon = text.find_first_of(u":/?#");
  if (colon != std::u16string::npos && text[colon] == u':') {
    parts.scheme = text.substr(0, colon);
    pos = colon + 1;
  }
  if (text.compare(pos, 2, u"//") == 0) {
    parts.hasAuthority = true;
    // std::min turns npos, when no delimiter follows, into the end of the text.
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

} // namespace zorvan::storage::vfs::detail

namespace zorvan::storage::vfs {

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

} // namespace zorvan::storage::vfs

namespace zorvan::storage::vfs::detail {

AbsoluteIRI withoutUserInfo(const AbsoluteIRI& iri) noexcept {
  try {
    const std::u16string text = iri.toString();
    const std::u16string shown = vfs::withoutUserInfo(text);
    // The text can only get shorter, so equal sizes mean that nothing was removed and the IRI need
    // not be parsed again.
    return shown.size() == text.size() ? iri : AbsoluteIRI(shown);
  } catch (...) {
    // Falling back to the original here could show its user information.
    return AbsoluteIRI();
  }
}

// "%" is not included, so a caller that accepts escapes has to handle them itself.
bool isPathChar(char32_t c) {
  return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/';
}

int hexValue(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return -1;
}

void appendEscape(std::string& out, unsigned char byte) {
  constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0xF]);
}

// The size of the code point decides between one and four bytes: the first carries the top bits,
// each later one six more. U+00E9 gives C3 A9, U+20AC gives E2 82 AC. Surrogates are not refused
// here; toUriForm() stops at unpaired ones before it gets this far.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void appendEscapedUtf8(std::string& out, char32_t cp) {
  std::string utf8;
  appendUtf8(utf8, cp);
  for (char b : utf8)
    appendEscape(out, static_cast<unsigned char>(b));
}

// `i` must be below the text's size on entry.
bool nextCodePoint(const std::u16string& text, std::size_t& i, char32_t& cp) {
  const char16_t c = text[i++];
  cp = c;
  if (c >= 0xD800 && c <= 0xDBFF) {
    if (i < text.size() && text[i] >= 0xDC00 && text[i] <= 0xDFFF) {
      // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (text[i] - 0xDC00);
      ++i;
      return true;
    }
    // Only the lone unit has been passed; the one after it is read by the next call.
    return false;
  }
  return !(c >= 0xDC00 && c <= 0xDFFF);
}

bool toUriForm(const std::u16string& text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    // On this return `out` holds the part converted so far, so callers must not use it.
    if (!nextCodePoint(text, i, cp)) return false;
    // ASCII is copied as it is, "%" included, so escapes already in the text are not escaped
    // twice.
    if (cp < 0x80)
      out.push_back(static_cast<char>(cp));
    else
      appendEscapedUtf8(out, cp);
  }
  return true;
}

// No decoding takes place, so the input must be pure ASCII.
std::u16string widenAscii(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

std::u16string hostOfAuthority(const std::u16string& authority) {
  // The last "@" counts, as in withoutUserInfo(): "u@h:80" gives "h:80".
  const std::size_t at = authority.rfind(u'@');
  return at == std::u16string::npos ? authority : authority.substr(at + 1);
}

} // namespace zorvan::storage::vfs::detail
