// SPDX-License-Identifier: Apache-2.0
// Keys of the S3 provider. IRIs arrive in the storage layer's normalised
// printed form; the key is the decoded path in UTF-8, and every IRI the
// provider makes goes back through the storage layer's parser.

#include "s3/keys.hpp"

#include "platform/storage/iri_syntax.hpp"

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

AbsoluteIRI locationOf(const std::string& bucket, const std::string& key) {
  return AbsoluteIRI(vfs::detail::widenAscii("s3://" + bucket + "/" + escaped(key, true)));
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
  std::string key = utf8Of(iri.getPath(), bare);
  while (!key.empty() && key.front() == '/')
    key.erase(key.begin());
  while (!key.empty() && key.back() == '/')
    key.pop_back();
  target.key = std::move(key);
  target.object = target.key;
  target.location = locationOf(target.bucket, target.key);
  return target;
}

Target targetOfKey(const Target& base, const std::string& key) {
  Target target;
  target.bucket = base.bucket;
  target.key = key;
  target.object = key;
  while (!target.key.empty() && target.key.back() == '/')
    target.key.pop_back();
  target.location = locationOf(target.bucket, target.key);
  return target;
}

std::string objectPath(const std::string& bucket, const std::string& key) {
  return "/" + bucket + "/" + escaped(key, true);
}

std::string escapeQuery(const std::string& value) {
  return escaped(value, false);
}

std::string parentKey(const std::string& key) {
  const std::size_t slash = key.rfind('/');
  return slash == std::string::npos ? std::string() : key.substr(0, slash);
}

} // namespace zorvan::storage::s3
