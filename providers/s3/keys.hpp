// SPDX-License-Identifier: Apache-2.0
#pragma once

// Internal: from "s3" IRIs to buckets, keys and the escaped paths that are
// signed and sent, and from keys of listings back to IRIs.

#include <zorvan/storage/vfs.hpp>

#include <string>

namespace zorvan::storage::s3 {

/// What a request needs to know of an IRI.
struct Target {
  vfs::AbsoluteIRI location; // the IRI without user information, for messages
  std::string bucket;
  std::string key;    // UTF-8, no leading or final "/"; empty for the bucket's root
  std::string object; // the key of the object requests address: `key`, or a marker "key/"
  bool root() const noexcept { return key.empty(); }
  /// The key prefix of the entries below the folder: "key/", or "" at the root.
  std::string prefix() const { return key.empty() ? key : key + "/"; }
  /// The same entry, addressed through its folder marker.
  Target marker() const {
    Target m = *this;
    m.object = prefix();
    return m;
  }
};

/// Throws InvalidIRIException for an IRI without a bucket, or with a query
/// or fragment, which name no object.
Target targetOf(const vfs::AbsoluteIRI& iri);

/// The target of the object `key` (a marker "a/" names the folder "a") in
/// the bucket of `base`.
Target targetOfKey(const Target& base, const std::string& key);

/// "/bucket/escaped-key": every byte but unreserved characters and "/"
/// percent-encoded, the form S3 signs.
std::string objectPath(const std::string& bucket, const std::string& key);

/// A query value percent-encoded as S3 signs it (only unreserved kept).
std::string escapeQuery(const std::string& value);

/// The parent folder's key of `key` ("" for a top-level key).
std::string parentKey(const std::string& key);

} // namespace zorvan::storage::s3
