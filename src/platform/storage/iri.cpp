// SPDX-License-Identifier: Apache-2.0
// Absolute IRIs: RFC 3987 mapping onto URIs, parsing and normalising with
// liburiparser, and printing back in IRI form; the "file" scheme (RFC 8089).

#include "platform/storage/iri.hpp"

#include "platform/filesystem/filesystem.hpp"

#include <uriparser/Uri.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_set>
#include <vector>

namespace zorvan::storage::vfs {

namespace detail {

namespace {

struct KnownSchemes {
  std::shared_mutex mutex;
  std::unordered_set<std::u16string> schemes;
};

KnownSchemes& knownSchemes() {
  static KnownSchemes instance;
  return instance;
}

} // namespace

void addKnownScheme(const std::u16string& scheme) {
  KnownSchemes& known = knownSchemes();
  std::unique_lock<std::shared_mutex> lock(known.mutex);
  known.schemes.insert(scheme);
}

bool isKnownScheme(const std::u16string& scheme) {
  if (scheme == u"file") return true;
  KnownSchemes& known = knownSchemes();
  std::shared_lock<std::shared_mutex> lock(known.mutex);
  return known.schemes.count(scheme) != 0;
}

std::u16string decodeUtf8Lossless(const std::string& bytes) {
  // The same lossless form as native names, so that a "file" IRI and its
  // native path name one file.
  return qel::filesystem::detail::from_filesystem(bytes);
}

} // namespace detail

namespace {

using detail::IriParts;

using detail::appendEscape;
using detail::appendEscapedUtf8;
using detail::appendUtf8;
using detail::hexValue;
using detail::nextCodePoint;

// Characters an IRI may hold literally (RFC 3987 ucschar), apart from the
// bidirectional formatting characters, which an IRI must not show.
bool isPrintableUcs(char32_t cp) {
  if (cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
      (cp >= 0x2066 && cp <= 0x2069))
    return false;
  if (cp >= 0xA0 && cp <= 0xD7FF) return true;
  if (cp >= 0xF900 && cp <= 0xFDCF) return true;
  if (cp >= 0xFDF0 && cp <= 0xFFEF) return true;
  if (cp >= 0x10000 && cp < 0xF0000) {
    if (cp >= 0xE0000 && cp <= 0xE0FFF) return false;
    return (cp & 0xFFFF) <= 0xFFFD;
  }
  return false;
}

// What a segment of a native name shows literally (isPathChar, without
// "/"), by ASCII unit; everything else there is percent-encoded.
const std::array<bool, 0x80>& segmentLiterals() {
  static const std::array<bool, 0x80> table = [] {
    std::array<bool, 0x80> literal{};
    for (char32_t c = 0; c < 0x80; ++c)
      literal[c] = c != '/' && detail::isPathChar(c);
    return literal;
  }();
  return table;
}

// RFC 3987 section 3.1; everything but non-ASCII characters is left for
// the URI parser to judge.
std::string toUriForm(const std::u16string& iri) {
  std::string out;
  if (!detail::toUriForm(iri, out)) throw InvalidIRIException(iri);
  return out;
}

// A native path as an IRI path: only what may stand literally in a path
// segment stays, the escapes of undecodable bytes become those bytes again.
std::string encodeNativePath(const std::u16string& path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size();) {
    char32_t cp = 0;
    if (!nextCodePoint(path, i, cp)) {
      if (cp >= 0xDC80 && cp <= 0xDCFF) {
        appendEscape(out, static_cast<unsigned char>(cp - 0xDC00));
        continue;
      }
      throw InvalidIRIException(path, "Path cannot be named by an IRI");
    }
    if (cp == 0) throw InvalidIRIException(path, "Path cannot be named by an IRI");
    if (cp < 0x80 && (cp == '/' || segmentLiterals()[cp])) {
      out.push_back(static_cast<char>(cp));
    } else {
      appendEscapedUtf8(out, cp);
    }
  }
  return out;
}

// Percent-decodes a part of a printed IRI into bytes.
std::string decodeToBytes(const std::u16string& part) {
  std::string out;
  for (std::size_t i = 0; i < part.size();) {
    if (part[i] == u'%' && i + 2 < part.size()) {
      const int hi = hexValue(part[i + 1]);
      const int lo = hexValue(part[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 3;
        continue;
      }
    }
    char32_t cp = 0;
    nextCodePoint(part, i, cp);
    appendUtf8(out, cp);
  }
  return out;
}

// Prints an ASCII URI in IRI form: escaped UTF-8 of printable characters is
// shown as the characters; any other escape stays as it is.
std::u16string toIriForm(const std::string& uri) {
  std::u16string out;
  out.reserve(uri.size());
  auto byteAt = [&uri](std::size_t pos, unsigned char& byte) {
    if (pos + 2 >= uri.size() || uri[pos] != '%') return false;
    const int hi = hexValue(static_cast<unsigned char>(uri[pos + 1]));
    const int lo = hexValue(static_cast<unsigned char>(uri[pos + 2]));
    if (hi < 0 || lo < 0) return false;
    byte = static_cast<unsigned char>(hi * 16 + lo);
    return true;
  };
  std::size_t i = 0;
  while (i < uri.size()) {
    unsigned char b0 = 0;
    if (byteAt(i, b0) && b0 >= 0x80) {
      std::string bytes(1, static_cast<char>(b0));
      std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
      for (std::size_t k = 1; k < len; ++k) {
        unsigned char b = 0;
        if (!byteAt(i + 3 * k, b) || (b & 0xC0) != 0x80) break;
        bytes.push_back(static_cast<char>(b));
      }
      if (len > 1 && bytes.size() == len) {
        const std::u16string decoded = detail::decodeUtf8Lossless(bytes);
        std::size_t j = 0;
        char32_t cp = 0;
        if (nextCodePoint(decoded, j, cp) && j == decoded.size() && isPrintableUcs(cp)) {
          out += decoded;
          i += 3 * len;
          continue;
        }
      }
      out.append(uri.begin() + static_cast<std::ptrdiff_t>(i),
                 uri.begin() + static_cast<std::ptrdiff_t>(i + 3));
      i += 3;
      continue;
    }
    out.push_back(static_cast<unsigned char>(uri[i]));
    ++i;
  }
  return out;
}

// One code point of a native name in a printed segment: what an IRI shows
// literally stays itself, anything else its escaped UTF-8. `write` receives
// each unit; the result is the number of units.
template <class Write> std::size_t printCodePoint(char32_t cp, Write&& write) {
  constexpr char16_t kHex[] = u"0123456789ABCDEF";
  if (cp < 0x80) {
    if (segmentLiterals()[cp]) {
      write(static_cast<char16_t>(cp));
      return 1;
    }
  } else if (isPrintableUcs(cp)) {
    if (cp < 0x10000) {
      write(static_cast<char16_t>(cp));
      return 1;
    }
    write(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
    write(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    return 2;
  }
  std::string utf8;
  detail::appendUtf8(utf8, cp);
  for (const char byte : utf8) {
    const auto b = static_cast<unsigned char>(byte);
    write(u'%');
    write(kHex[b >> 4]);
    write(kHex[b & 0xF]);
  }
  return 3 * utf8.size();
}

// Owns the members of a parsed uriparser URI.
class ParsedUri {
public:
  ParsedUri() = default;
  ParsedUri(const ParsedUri&) = delete;
  ParsedUri& operator=(const ParsedUri&) = delete;
  ~ParsedUri() {
    if (owned_) uriFreeUriMembersA(&uri_);
  }
  // The whole of `text` must be a URI reference; an embedded NUL is refused.
  // The parsed parts point into the text, so it is kept here.
  bool parse(std::string text) {
    text_ = std::move(text);
    const char* errorPos = nullptr;
    const int rc =
        uriParseSingleUriExA(&uri_, text_.data(), text_.data() + text_.size(), &errorPos);
    if (rc == URI_ERROR_MALLOC) throw std::bad_alloc();
    owned_ = rc == URI_SUCCESS;
    return owned_;
  }
  void adopt() { owned_ = true; }
  UriUriA* get() { return &uri_; }
  bool hasScheme() const {
    return uri_.scheme.first != nullptr && uri_.scheme.first != uri_.scheme.afterLast;
  }

private:
  std::string text_;
  UriUriA uri_{};
  bool owned_ = false;
};

// Normalises (case, escapes, dot segments) and prints an absolute URI.
std::string normaliseAndPrint(ParsedUri& parsed) {
  const int rc = uriNormalizeSyntaxA(parsed.get());
  if (rc == URI_ERROR_MALLOC) throw std::bad_alloc();
  int required = 0;
  if (uriToStringCharsRequiredA(parsed.get(), &required) != URI_SUCCESS) throw std::bad_alloc();
  std::vector<char> buffer(static_cast<std::size_t>(required) + 1);
  if (uriToStringA(buffer.data(), parsed.get(), required + 1, nullptr) != URI_SUCCESS)
    throw std::bad_alloc();
  std::string printed(buffer.data());
  // Removing dot segments can leave a path that begins with "//" where there
  // is no authority ("x:/.//h/p"); printed as it stands, "h" would read as a
  // host. Such a path keeps a "/." in front (RFC 3986, 5.2.4), or for "file"
  // the empty authority that the printed form has anyway.
  const UriUriA* uri = parsed.get();
  const bool hasAuthority = uri->hostText.first != nullptr || uri->hostData.ip4 != nullptr ||
                            uri->hostData.ip6 != nullptr || uri->hostData.ipFuture.first != nullptr;
  const std::size_t afterScheme = printed.find(':') + 1;
  if (!hasAuthority && printed.compare(afterScheme, 2, "//") == 0)
    printed.insert(afterScheme, printed.compare(0, afterScheme, "file:") == 0 ? "//" : "/.");
  // RFC 8089 prints a local file with an empty authority: "file:/a" is "file:///a".
  if (printed.compare(0, 6, "file:/") == 0 && printed.compare(0, 7, "file://") != 0)
    printed.insert(5, "//");
  return printed;
}

std::u16string finish(const std::string& printed) {
  std::u16string text = toIriForm(printed);
  const std::u16string scheme = text.substr(0, text.find(u':'));
  if (!detail::isKnownScheme(scheme)) throw UnsupportedIRISchemeException(scheme);
  return text;
}

} // namespace

// ---- children of a listed folder ------------------------------------------------------

namespace detail {

namespace {

// Walks `text` from `from` on: `literals(begin, end)` for each run of ASCII
// units that stand for themselves in a segment, `other(code point)` for each
// code point between them. False as soon as one is a code point the
// shortcut of appendChildIri does not take: "/", U+0000, or a surrogate that
// is not part of a pair (the undecodable bytes of a native name,
// U+DC80..U+DCFF, among them).
template <class Literals, class Other>
bool walkName(const std::u16string& text, std::size_t from, Literals&& literals, Other&& other) {
  const std::array<bool, 0x80>& literal = segmentLiterals();
  std::size_t run = from;
  for (std::size_t i = from; i < text.size();) {
    const char16_t c = text[i];
    if (c < 0x80 && literal[c]) {
      ++i;
      continue;
    }
    if (run < i) literals(run, i);
    char32_t cp = 0;
    if (!nextCodePoint(text, i, cp) || cp == 0 || cp == u'/') return false;
    other(cp);
    run = i;
  }
  if (run < text.size()) literals(run, text.size());
  return true;
}

} // namespace

// A name without "/" is one segment, and one that is not "." or ".." has no
// dot-segment effect, so joined to a normalised folder it is printed by
// itself, code point by code point (printCodePoint): one pass over the name
// to size the result, one to write it.
bool appendChildIri(const std::u16string& folder, const std::u16string& path, std::size_t nameAt,
                    std::u16string& out) {
  const std::size_t size = nameAt < path.size() ? path.size() - nameAt : 0;
  const char16_t* name = path.data() + nameAt;
  if (size == 0 || (name[0] == u'.' && (size == 1 || (size == 2 && name[1] == u'.')))) return false;
  std::size_t length = 0;
  const auto countRun = [&length](std::size_t begin, std::size_t end) { length += end - begin; };
  const auto count = [&length](char32_t cp) { length += printCodePoint(cp, [](char16_t) {}); };
  if (!walkName(path, nameAt, countRun, count)) return false;
  const bool slash = folder.empty() || folder.back() != u'/';
  out.reserve(out.size() + folder.size() + (slash ? 1 : 0) + length);
  out += folder;
  if (slash) out.push_back(u'/');
  const auto copyRun = [&](std::size_t begin, std::size_t end) {
    out.append(path, begin, end - begin);
  };
  const auto write = [&out](char32_t cp) {
    printCodePoint(cp, [&out](char16_t unit) { out.push_back(unit); });
  };
  walkName(path, nameAt, copyRun, write);
  return true;
}

} // namespace detail

// ---- AbsoluteIRI ------------------------------------------------------------------

AbsoluteIRI::AbsoluteIRI() = default;

AbsoluteIRI::AbsoluteIRI(const std::u16string& iri) {
  ParsedUri parsed;
  if (!parsed.parse(toUriForm(iri)) || !parsed.hasScheme()) throw InvalidIRIException(iri);
  text_ = finish(normaliseAndPrint(parsed));
}

AbsoluteIRI::AbsoluteIRI(const AbsoluteIRI& base, const std::u16string& relative) {
  if (base.empty()) throw InvalidIRIException(relative);
  if (relative.empty()) {
    text_ = base.text_;
    return;
  }
  // The part is path text under the folder `base`, as a native path is under
  // its folder: scheme, authority and the base's segments stay, every
  // character of the part is a character of a name ("?", "#" and "%"
  // included), repeated "/" collapse, "." is dropped and ".." climbs one
  // segment (never above the root). The base's query and fragment go.
  const IriParts parts = detail::splitIri(base.text_);
  std::vector<std::u16string> segments;
  const auto split = [](const std::u16string& path, std::vector<std::u16string>& out) {
    std::size_t start = 0;
    while (start <= path.size()) {
      const std::size_t slash = std::min(path.find(u'/', start), path.size());
      out.push_back(path.substr(start, slash - start));
      start = slash + 1;
    }
  };
  split(parts.path, segments);
  // The base's own segments stay as they are; only the empty ones its
  // leading and final "/" give are dropped.
  if (!segments.empty() && segments.front().empty()) segments.erase(segments.begin());
  if (!segments.empty() && segments.back().empty()) segments.pop_back();
  std::vector<std::u16string> pieces;
  split(relative, pieces);
  for (const std::u16string& piece : pieces) {
    if (piece.empty() || piece == u".") continue;
    if (piece == u"..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(detail::widenAscii(encodeNativePath(piece)));
  }
  std::u16string text = parts.scheme + u":";
  if (parts.hasAuthority) text += u"//" + parts.authority;
  for (const std::u16string& segment : segments)
    text += u"/" + segment;
  // A part written with a final "/" names a folder and keeps it.
  if (segments.empty() || relative.back() == u'/') text.push_back(u'/');
  *this = AbsoluteIRI(text);
}

bool AbsoluteIRI::empty() const noexcept {
  return text_.empty();
}

std::u16string AbsoluteIRI::toString() const {
  return text_;
}

std::u16string AbsoluteIRI::getScheme() const {
  return detail::splitIri(text_).scheme;
}

std::u16string AbsoluteIRI::getPath() const {
  return detail::decodeUtf8Lossless(decodeToBytes(detail::splitIri(text_).path));
}

namespace {

// The path without one trailing "/" (a folder written as "a/b/"), the root kept.
std::u16string trimmedPath(const std::u16string& path) {
  if (path.size() > 1 && path.back() == u'/') return path.substr(0, path.size() - 1);
  return path;
}

} // namespace

std::u16string AbsoluteIRI::getName() const {
  const std::u16string path = trimmedPath(detail::splitIri(text_).path);
  const std::size_t slash = path.rfind(u'/');
  const std::u16string last = slash == std::u16string::npos ? path : path.substr(slash + 1);
  return detail::decodeUtf8Lossless(decodeToBytes(last));
}

bool AbsoluteIRI::hasParent() const {
  const std::u16string path = trimmedPath(detail::splitIri(text_).path);
  const std::size_t slash = path.rfind(u'/');
  if (slash == std::u16string::npos) return false;
  return slash + 1 < path.size();
}

AbsoluteIRI AbsoluteIRI::getParent() const {
  if (!hasParent()) return AbsoluteIRI();
  const IriParts parts = detail::splitIri(text_);
  const std::u16string path = trimmedPath(parts.path);
  const std::size_t slash = path.rfind(u'/');
  std::u16string text = parts.scheme + u":";
  if (parts.hasAuthority) text += u"//" + parts.authority;
  // Keep the root "/" of an absolute path; drop the separator otherwise.
  text += path.substr(0, slash == 0 ? 1 : slash);
  AbsoluteIRI parent;
  parent.text_ = std::move(text);
  return parent;
}

bool AbsoluteIRI::operator==(const AbsoluteIRI& other) const {
  return text_ == other.text_;
}

// ---- prefixes and native paths ------------------------------------------------------

bool hasIRIPrefix(const std::u16string& text) {
  const std::size_t colon = text.find(u':');
  if (colon == std::u16string::npos || colon < 2) return false;
  if (!detail::isSchemeSyntax(text.substr(0, colon))) return false;
  return colon + 1 < text.size() && text[colon + 1] == u'/';
}

namespace {

std::u16string absoluteNativePath(const std::u16string& scheme, const std::u16string& path) {
  namespace fs = qel::filesystem;
  std::u16string absolute = path;
  if (scheme == u"file") {
    if (!fs::detail::is_absolute(absolute)) {
      std::u16string work = fs::get_current_path();
      fs::detail::concatenate_pathname(work, absolute, true);
      absolute = std::move(work);
    }
  } else if (absolute.empty() || absolute[0] != u'/') {
    absolute.insert(absolute.begin(), u'/');
  }
  return fs::detail::make_native_form(absolute, true);
}

AbsoluteIRI iriOfNativePath(const std::u16string& scheme, const std::u16string& path) {
  const std::u16string lower = detail::toLowerAscii(scheme);
  if (!detail::isSchemeSyntax(lower)) throw InvalidIRIException(scheme + u":");
  const std::string encoded = encodeNativePath(absoluteNativePath(lower, path));
  return AbsoluteIRI(lower + u"://" + detail::widenAscii(encoded));
}

} // namespace

AbsoluteIRI toAbsoluteIRI(const std::u16string& scheme, const qel::filesystem::basic_path& path) {
  return iriOfNativePath(scheme, path.string());
}

AbsoluteIRI toAbsoluteIRI(const std::u16string& scheme, const std::u16string& path) {
  return iriOfNativePath(scheme, path);
}

std::u16string fromAbsoluteIRI(const AbsoluteIRI& iri) {
  const std::u16string text = iri.toString();
  const IriParts parts = detail::splitIri(text);
  if (parts.scheme != u"file") throw UnsupportedIRISchemeException(parts.scheme);
  // The authority of a local file is empty or "localhost" (RFC 8089); user
  // information or a port never belong to it.
  if (!parts.authority.empty() && parts.authority != u"localhost")
    throw InvalidIRIException(text, "IRI does not name a local file");
  // A query or fragment has no meaning for a local file; dropping it would
  // touch another file than the IRI shows.
  if (parts.path.empty() || parts.path[0] != u'/' || parts.hasQuery || parts.hasFragment)
    throw InvalidIRIException(text, "IRI does not name a local file");
  std::string bytes;
  std::size_t start = 0;
  while (start <= parts.path.size()) {
    const std::size_t slash = std::min(parts.path.find(u'/', start), parts.path.size());
    const std::string segment = decodeToBytes(parts.path.substr(start, slash - start));
    if (segment.find('\0') != std::string::npos || segment.find('/') != std::string::npos)
      throw InvalidIRIException(text, "IRI does not name a local file");
    bytes += segment;
    if (slash < parts.path.size()) bytes.push_back('/');
    start = slash + 1;
  }
  namespace fs = qel::filesystem;
  return fs::detail::make_native_form(fs::detail::from_filesystem(bytes), true);
}

// ---- IRI exceptions -----------------------------------------------------------------

// The refused string may carry a password; it is never kept.
InvalidIRIException::InvalidIRIException(const std::u16string& iri, const std::string& reason)
    : std::runtime_error(reason), iri_(vfs::withoutUserInfo(iri)) {}
InvalidIRIException::~InvalidIRIException() = default;

UnsupportedIRISchemeException::UnsupportedIRISchemeException(std::u16string scheme)
    : std::runtime_error("Unsupported IRI scheme"), scheme_(std::move(scheme)) {}
UnsupportedIRISchemeException::~UnsupportedIRISchemeException() = default;

} // namespace zorvan::storage::vfs
