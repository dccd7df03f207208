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

constexpr char kHex[] = "0123456789ABCDEF";

void appendEscape(std::string& out, unsigned char byte) {
  out.push_back('%');
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0xF]);
}

bool isUnreservedByte(unsigned char c) {
  return c < 0x80 && vfs::detail::isUnreserved(c);
}

// UTF-16 to UTF-8; U+DC80..U+DCFF (bytes that were not UTF-8) become
// those bytes again; any other unpaired surrogate is refused.
std::string utf8Of(const std::u16string& text, const std::u16string& iri) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xDC80 && cp <= 0xDCFF) {
      out.push_back(static_cast<char>(cp - 0xDC00));
      continue;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      throw InvalidIRIException(iri, "IRI does not name an S3 object");
    }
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
  return out;
}

std::u16string widen(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

std::u16string hostOf(const std::u16string& authority) {
  const std::size_t at = authority.rfind(u'@');
  return at == std::u16string::npos ? authority : authority.substr(at + 1);
}

AbsoluteIRI locationOf(const std::string& bucket, const std::string& key) {
  std::string text = "s3://" + bucket + "/";
  for (char c : key) {
    const auto b = static_cast<unsigned char>(c);
    if (isUnreservedByte(b) || b == '/')
      text.push_back(c);
    else
      appendEscape(text, b);
  }
  return AbsoluteIRI(widen(text));
}

} // namespace

Target targetOf(const AbsoluteIRI& iri) {
  const std::u16string text = iri.toString();
  const vfs::detail::IriParts parts = vfs::detail::splitIri(text);
  const std::u16string host = hostOf(parts.authority);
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
  std::string out = "/" + bucket;
  if (key.empty()) return out + "/";
  out.push_back('/');
  for (char c : key) {
    const auto b = static_cast<unsigned char>(c);
    if (isUnreservedByte(b) || b == '/')
      out.push_back(c);
    else
      appendEscape(out, b);
  }
  return out;
}

std::string escapeQuery(const std::string& value) {
  std::string out;
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (isUnreservedByte(b))
      out.push_back(c);
    else
      appendEscape(out, b);
  }
  return out;
}

std::string parentKey(const std::string& key) {
  const std::size_t slash = key.rfind('/');
  return slash == std::string::npos ? std::string() : key.substr(0, slash);
}

} // namespace zorvan::storage::s3
