// SPDX-License-Identifier: Apache-2.0
#pragma once

// Internal: from "s3" IRIs to buckets, keys and the escaped paths that are
// signed and sent, and from keys of listings back to IRIs. Every key is
// addressed exactly: a key holding "." or ".." segments or empty ones is
// that key on the server, never another one, and the IRI made of a key
// names that key again.

#include <zorvan/storage/vfs.hpp>

#include <string>

namespace zorvan::storage::s3 {

/// The longest key S3 stores, in bytes.
constexpr std::size_t kMaxKeyBytes = 1024;

/// What a request needs to know of an IRI.
struct Target {
  vfs::AbsoluteIRI location; // the IRI without user information, for messages
  std::string bucket;
  std::string key;    // UTF-8, without the "/" after the bucket and a folder's final "/";
                      // empty for the bucket's root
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

/// The key is the IRI's decoded path without its first "/" (the one after
/// the bucket) and without one final "/" (a folder's). Throws
/// InvalidIRIException for an IRI without a bucket, or with a query or
/// fragment, which name no object; vfs::Exception InvalidArgument for one
/// whose key cannot be addressed exactly (an empty name below the root).
Target targetOf(const vfs::AbsoluteIRI& iri);

/// The target of the object `key` (a marker "a/" names the folder "a") in
/// the bucket of `base`; its location names exactly that key. Throws
/// vfs::Exception InvalidArgument, located at `base`, for a key longer than
/// S3 keys are, and for "/", the marker of an empty name below the bucket,
/// which this provider's folders cannot tell from the bucket's root.
Target targetOfKey(const Target& base, const std::string& key);

/// The folder that holds `t` (its key up to the last "/").
Target parentOf(const Target& t);

/// The IRI path (after the bucket's "/") that names `key` exactly: segments
/// in the form appendPath gives a name (what a path segment may hold
/// literally stays, the rest percent-encoded), so that a listed IRI equals
/// the one a caller builds; a "/" next to a "", "." or ".." segment
/// escaped too, so that no IRI normalisation removes or merges it; a key
/// that ends in "/" gets one more (a folder's), "." and ".." an escaped one.
std::string iriPathOfKey(const std::string& key);

/// "/bucket/escaped-key": every byte but unreserved characters and "/"
/// percent-encoded, the form S3 signs. Sent as it is (never with dot
/// segments removed), it names exactly `key`.
std::string objectPath(const std::string& bucket, const std::string& key);

/// The value of `x-amz-copy-source` for `key`: as objectPath, with the
/// dots of "." and ".." segments escaped as well (the server decodes them).
std::string copySource(const std::string& bucket, const std::string& key);

/// A query value percent-encoded as S3 signs it (only unreserved kept).
std::string escapeQuery(const std::string& value);

/// The parent folder's key of `key` ("" for a top-level key).
std::string parentKey(const std::string& key);

} // namespace zorvan::storage::s3
