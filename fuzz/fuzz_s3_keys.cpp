// SPDX-License-Identifier: Apache-2.0
// The S3 provider's mapping between IRIs and keys: only the documented
// exceptions; an IRI's key and a listed key both come back unchanged from
// the IRI the provider makes of them; request paths and copy sources are
// made of signable characters alone.

#include "fuzz_support.hpp"

#include "s3/keys.hpp"

#include <zorvan/storage/s3.hpp>

#include <cstdlib>

namespace vfs = zorvan::storage::vfs;
namespace s3 = zorvan::storage::s3;

namespace {

// Serves "s3" for the parser; no request is ever made.
const vfs::StorageSystemReference& storage() {
  static const vfs::StorageSystemReference s = [] {
    vfs::StorageSystemReference made;
    zorvan::storage::provider::S3Settings settings;
    settings.endpoint = "http://127.0.0.1:9";
    zorvan::storage::provider::registerS3(made, settings);
    return made;
  }();
  return s;
}

bool signable(const std::string& path) {
  for (char c : path) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == '%';
    if (!ok) return false;
  }
  return true;
}

void examine(const s3::Target& t) {
  const s3::Target again = s3::targetOf(t.location);
  if (again.key != t.key || again.bucket != t.bucket) std::abort();
  if (!signable(s3::objectPath(t.bucket, t.key)) || !signable(s3::copySource(t.bucket, t.key)))
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)storage();
  // As an IRI's path below a bucket.
  const auto [path, other] = opcfs_fuzz::toU16Pair(data, size);
  (void)other;
  try {
    examine(s3::targetOf(vfs::AbsoluteIRI(u"s3://b/" + path)));
  } catch (const vfs::InvalidIRIException&) {
  } catch (const vfs::Exception& e) {
    if (e.getErrorCode() != vfs::InvalidArgument) std::abort();
  }
  // As a key a server lists.
  const std::string key(reinterpret_cast<const char*>(data), size);
  const s3::Target base = s3::targetOf(vfs::AbsoluteIRI(u"s3://b/"));
  try {
    const s3::Target listed = s3::targetOfKey(base, key);
    if (listed.object != key) std::abort();
    examine(listed);
    // A key that ends in "/" names a folder through its marker.
    if (s3::targetOf(listed.location).prefix() != key && !key.empty() && key.back() == '/')
      std::abort();
  } catch (const vfs::Exception& e) {
    if (e.getErrorCode() != vfs::InvalidArgument) std::abort();
  }
  return 0;
}
