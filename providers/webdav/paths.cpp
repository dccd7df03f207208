// SPDX-License-Identifier: Apache-2.0
// IRIs and URLs of the WebDAV provider. IRIs arrive in the storage layer's
// normalised printed form; the wire needs their URI form, without user
// information, which travels (if at all) only in the provider's settings.

#include "webdav/paths.hpp"

#include "common/text_forms.hpp"
#include "base/iri_syntax.hpp"

#include <cstring>

namespace zorvan::storage::webdav {

namespace {

using vfs::AbsoluteIRI;
using vfs::InvalidIRIException;

using vfs::detail::appendEscape;
using vfs::detail::hexValue;
using vfs::detail::isPathChar;

// The printed form holds only valid URI characters and non-ASCII characters;
// the latter become percent-encoded UTF-8.
std::string uriForm(const std::u16string& text) {
  std::string out;
  if (!vfs::detail::toUriForm(text, out)) throw InvalidIRIException(text);
  return out;
}

// One spelling for every path that names the same resource: each segment
// percent-decoded to its bytes and encoded again with what a segment may
// hold literally kept. Servers differ in what they escape ("%3A" or ":",
// "%7e" or "~", raw UTF-8), and RFC 4918 compares the decoded names.
std::string canonicalPath(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    auto c = static_cast<unsigned char>(path[i]);
    if (c == '/') {
      out.push_back('/');
      continue;
    }
    if (c == '%' && i + 2 < path.size() && hexValue(path[i + 1]) >= 0 &&
        hexValue(path[i + 2]) >= 0) {
      c = static_cast<unsigned char>(hexValue(path[i + 1]) * 16 + hexValue(path[i + 2]));
      i += 2;
      if (c != '/' && c != '%' && isPathChar(c)) {
        out.push_back(static_cast<char>(c));
        continue;
      }
      appendEscape(out, c);
      continue;
    }
    if (isPathChar(c))
      out.push_back(static_cast<char>(c));
    else
      appendEscape(out, c);
  }
  return out;
}

std::u16string trimmed(const std::u16string& path) {
  if (path.empty()) return u"/";
  if (path.size() > 1 && path.back() == u'/') return path.substr(0, path.size() - 1);
  return path;
}

bool startsWithNoCase(const std::string& text, const char* prefix) {
  return text::lowerAscii(text.substr(0, std::strlen(prefix))) == prefix;
}

// The printed path of `uriPath` (URI form) on the server of `scheme` and
// `authority`: canonical escapes, dot segments removed, no final "/".
std::u16string printedPath(const std::u16string& scheme, const std::u16string& authority,
                           const std::string& uriPath) {
  const AbsoluteIRI iri(scheme + u"://" + authority +
                        vfs::detail::widenAscii(canonicalPath(uriPath)));
  return trimmed(vfs::detail::splitIri(iri.toString()).path);
}

} // namespace

Target targetOf(const AbsoluteIRI& iri) {
  const std::u16string text = iri.toString();
  const vfs::detail::IriParts parts = vfs::detail::splitIri(text);
  if (parts.hasQuery || parts.hasFragment)
    throw InvalidIRIException(text, "IRI does not name a WebDAV resource");
  const std::u16string hostPort = vfs::detail::hostOfAuthority(parts.authority);
  if (!parts.hasAuthority || hostPort.empty() || hostPort[0] == u':')
    throw InvalidIRIException(text, "IRI names no WebDAV server");
  Target target;
  target.iri = iri;
  target.location = vfs::detail::withoutUserInfo(iri);
  target.scheme = parts.scheme;
  target.authority = parts.authority;
  target.path = printedPath(parts.scheme, parts.authority, uriForm(parts.path));
  target.url = uriForm(parts.scheme + u"://" + hostPort) + uriForm(target.path);
  return target;
}

std::string collectionUrl(const Target& target) {
  return target.url.back() == '/' ? target.url : target.url + "/";
}

std::optional<std::u16string> hrefPath(const std::string& href, const Target& base) {
  std::string path = href;
  if (startsWithNoCase(path, "http://") || startsWithNoCase(path, "https://")) {
    const std::size_t slash = path.find('/', path.find("//") + 2);
    path = slash == std::string::npos ? std::string("/") : path.substr(slash);
  } else if (path.empty() || path[0] != '/') {
    path = uriForm(base.path == u"/" ? std::u16string() : base.path) + "/" + path;
  }
  path = path.substr(0, path.find_first_of("?#"));
  try {
    std::u16string printed = printedPath(base.scheme, base.authority, path);
    // An empty segment ("/d//") names no entry the provider can address:
    // taken for one, "/d/" would be a child of "/d" that is "/d" again.
    if (printed.find(u"//") != std::u16string::npos ||
        (printed.size() > 1 && printed.back() == u'/'))
      return std::nullopt;
    return printed;
  } catch (...) {
    return std::nullopt;
  }
}

bool isWithin(const std::u16string& path, const std::u16string& folder) {
  if (path == folder) return true;
  if (folder == u"/") return !path.empty() && path[0] == u'/';
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == u'/';
}

std::u16string parentPath(const std::u16string& path) {
  const std::size_t slash = path.rfind(u'/');
  if (slash == std::u16string::npos || slash == 0) return u"/";
  return path.substr(0, slash);
}

AbsoluteIRI iriOfPath(const Target& base, const std::u16string& path) {
  return AbsoluteIRI(base.scheme + u"://" + base.authority + path);
}

} // namespace zorvan::storage::webdav
