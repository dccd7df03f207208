// SPDX-License-Identifier: Apache-2.0
// Keys of the S3 provider. IRIs arrive in the storage layer's normalised
// printed form; the key is the decoded path in UTF-8, and every IRI the
// provider makes goes back through the storage layer's parser to the same
// key. Requests carry the key with its dot segments as they are (the
// transfer layer sends paths as written), which is also the form the
// server decodes, encodes again and checks the signature over.

#include "s3/keys.hpp"

#include "base/iri_syntax.hpp"

#include <algorithm>

namespace zorvan::storage::s3 {

namespace {

using vfs::AbsoluteIRI;
using vfs::InvalidIRIException;

using vfs::detail::appendEscape;

bool isUnreservedByte(unsigned char c) {
  return c < 0x80 && vfs::detail::isUnreserved(c);
}

// UTF-16 to UTF-8; U+DC80..U+DCFF (bytes that were not UTF-8) become
// those bytes again; any other unpaired surrogate is refused.
std::string utf8Of(const std::u16string& text, const std::u16string& iri) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    if (vfs::detail::nextCodePoint(text, i, cp))
      vfs::detail::appendUtf8(out, cp);
    else if (cp >= 0xDC80 && cp <= 0xDCFF)
      out.push_back(static_cast<char>(cp - 0xDC00));
    else
      throw InvalidIRIException(iri, "IRI does not name an S3 object");
  }
  return out;
}

// `bytes` with every byte but the unreserved ones (and "/" where `slashes`)
// percent-encoded: a key as a path, or a query value.
std::string escaped(const std::string& bytes, bool slashes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (isUnreservedByte(b) || (slashes && b == '/'))
      out.push_back(c);
    else
      appendEscape(out, b);
  }
  return out;
}

// One segment of a key as the IRI path names it, in the form appendPath
// gives a name: what a segment may hold literally stays, every other byte
// ("%" and non-ASCII bytes among them) is percent-encoded.
std::string iriSegment(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80 && b != '/' && vfs::detail::isPathChar(b))
      out.push_back(c);
    else
      appendEscape(out, b);
  }
  return out;
}

// A segment that IRI normalisation removes ("." and "..") or that cannot
// stand between two "/" of a path without being merged away ("").
bool isOddSegment(const std::string& key, std::size_t begin, std::size_t end) {
  const std::size_t n = end - begin;
  return n == 0 || (n <= 2 && key.compare(begin, n, std::string(n, '.')) == 0);
}

AbsoluteIRI locationOf(const std::string& bucket, const std::string& key) {
  return AbsoluteIRI(vfs::detail::widenAscii("s3://" + bucket + "/" + iriPathOfKey(key)));
}

[[noreturn]] void refuseKey(const Target& base, const char* why) {
  throw vfs::Exception(vfs::InvalidArgument, base.location, why);
}

} // namespace

Target targetOf(const AbsoluteIRI& iri) {
  const std::u16string text = iri.toString();
  const vfs::detail::IriParts parts = vfs::detail::splitIri(text);
  const std::u16string host = vfs::detail::hostOfAuthority(parts.authority);
  const std::u16string bare = parts.scheme + u"://" + host + parts.path;
  if (parts.hasQuery || parts.hasFragment)
    throw InvalidIRIException(bare, "IRI does not name an S3 object");
  if (!parts.hasAuthority || host.empty())
    throw InvalidIRIException(bare, "IRI names no S3 bucket");
  Target target;
  target.bucket = utf8Of(host, bare);
  for (char c : target.bucket)
    if (!isUnreservedByte(static_cast<unsigned char>(c)))
      throw InvalidIRIException(bare, "IRI names no S3 bucket");
  // "/." and "/.." would name no bucket but the endpoint's own paths.
  if (target.bucket == "." || target.bucket == "..")
    throw InvalidIRIException(bare, "IRI names no S3 bucket");
  std::string key = utf8Of(iri.getPath(), bare);
  // Exactly the "/" after the bucket and one final "/" go: every other "/"
  // is part of the key (a key may begin or end with "/", or hold "//").
  if (!key.empty() && key.front() == '/') key.erase(key.begin());
  const bool named = !key.empty();
  if (!key.empty() && key.back() == '/') key.pop_back();
  target.key = std::move(key);
  target.object = target.key;
  if (named && target.key.empty()) {
    target.location = AbsoluteIRI(bare);
    refuseKey(target, "The IRI names an empty S3 key below the bucket, which cannot be addressed");
  }
  target.location = locationOf(target.bucket, target.key);
  return target;
}

std::string iriPathOfKey(const std::string& key) {
  // A "/" stays literal only between a segment that follows some ordinary
  // segment and an ordinary segment itself: then every segment of the IRI
  // path begins with an ordinary one and is neither empty nor a dot segment.
  std::string out;
  out.reserve(key.size() + key.size() / 4);
  bool ordinarySeen = false;
  for (std::size_t begin = 0; begin <= key.size();) {
    const std::size_t end = std::min(key.find('/', begin), key.size());
    const bool odd = isOddSegment(key, begin, end);
    if (begin > 0) {
      if (ordinarySeen && !odd)
        out.push_back('/');
      else
        appendEscape(out, '/');
    }
    out += iriSegment(key.substr(begin, end - begin));
    ordinarySeen = ordinarySeen || !odd;
    begin = end + 1;
  }
  // A final "/" of the key would read as a folder's and be dropped; a key
  // "." or ".." alone is one dot segment, which an escaped final "/" (also
  // dropped as a folder's) keeps from being removed.
  if (!key.empty() && key.back() == '/')
    out.push_back('/');
  else if (key == "." || key == "..")
    appendEscape(out, '/');
  return out;
}

Target targetOfKey(const Target& base, const std::string& key) {
  if (key.size() > kMaxKeyBytes)
    refuseKey(base, "The S3 key is longer than the 1024 bytes S3 keys may have");
  Target target;
  target.bucket = base.bucket;
  target.key = key;
  target.object = key;
  if (!target.key.empty() && target.key.back() == '/') target.key.pop_back();
  if (!key.empty() && target.key.empty())
    refuseKey(base, "The S3 key \"/\" is an empty name below the bucket, which no IRI names");
  target.location = locationOf(target.bucket, target.key);
  return target;
}

Target parentOf(const Target& t) {
  Target parent = t;
  parent.key = parentKey(t.key);
  parent.object = parent.key;
  parent.location = locationOf(parent.bucket, parent.key);
  return parent;
}

std::string objectPath(const std::string& bucket, const std::string& key) {
  return "/" + bucket + "/" + escaped(key, true);
}

std::string copySource(const std::string& bucket, const std::string& key) {
  std::string out = "/" + bucket;
  for (std::size_t begin = 0; begin <= key.size();) {
    const std::size_t end = std::min(key.find('/', begin), key.size());
    out.push_back('/');
    if (end > begin && isOddSegment(key, begin, end)) {
      for (std::size_t i = begin; i < end; ++i)
        appendEscape(out, '.');
    } else {
      out += escaped(key.substr(begin, end - begin), false);
    }
    begin = end + 1;
  }
  return out;
}

std::string escapeQuery(const std::string& value) {
  return escaped(value, false);
}

std::string parentKey(const std::string& key) {
  const std::size_t slash = key.rfind('/');
  return slash == std::string::npos ? std::string() : key.substr(0, slash);
}

} // namespace zorvan::storage::s3
