// SPDX-License-Identifier: Apache-2.0
#pragma once

// Internal: from IRIs to the URLs the WebDAV provider sends, and from the
// hrefs of a server's replies back to IRIs.

#include <zorvan/storage/vfs.hpp>

#include <optional>
#include <string>

namespace zorvan::storage::webdav {

/// What a request needs to know of an IRI.
struct Target {
  vfs::AbsoluteIRI iri;      // as the caller gave it
  vfs::AbsoluteIRI location; // the IRI without user information, for messages
  std::u16string scheme;
  std::u16string authority; // as in the IRI, user information included
  std::u16string path;      // printed form, no final "/" (the root stays "/")
  std::string url;          // URI form for the wire: no user information
};

/// Throws InvalidIRIException for an IRI without a host, or with a query or
/// fragment, which name nothing on a WebDAV share.
Target targetOf(const vfs::AbsoluteIRI& iri);

/// The URL with one final "/", the form a collection is addressed by.
std::string collectionUrl(const Target& target);

/// The normalised printed path (no final "/") that a reply's href names,
/// for hrefs that are absolute paths or full URLs of any server; nullopt
/// for an href that names no path or has an empty segment.
std::optional<std::u16string> hrefPath(const std::string& href, const Target& base);

/// True when `path` is `folder` or lies below it (both as in Target::path).
bool isWithin(const std::u16string& path, const std::u16string& folder);

/// The path of the entry that holds `path`; the root for a top-level entry.
std::u16string parentPath(const std::u16string& path);

/// The IRI of `path` on the server of `base`.
vfs::AbsoluteIRI iriOfPath(const Target& base, const std::u16string& path);

} // namespace zorvan::storage::webdav
