// SPDX-License-Identifier: Apache-2.0
#pragma once

/// \file
/// A storage provider that serves "http" and "https" IRIs from a WebDAV
/// share (RFC 4918), so that files and folders on a remote share are reached
/// as those of the "file" scheme are.
///
/// How the protocol's gaps are filled:
/// - Last-modified times set through the provider are kept in a dead
///   property of the library's own namespace and read back in preference to
///   the server's `getlastmodified`, as long as the file's entity tag is
///   still the one it had when the time was set; once the content changes,
///   the server's time counts again. A server that keeps no dead properties
///   (PROPPATCH refused with 403, 405 or 501) or reports no entity tag for a
///   file shows its own time only, and setting a time is NotSupported.
/// - WebDAV has no writable flag. An entry reads as writable unless a dead
///   property of the library's namespace marks it read-only. The mark is
///   advisory, for callers that honour it; what the server refuses (403, 401)
///   is reported as AccessDenied. Where the server keeps no dead properties,
///   making an entry writable succeeds (nothing marks it otherwise) and
///   making it read-only is NotSupported.
/// - Output streams are spooled to an unnamed local temporary file and sent
///   as one PUT of the whole content when the stream is flushed, and when it
///   is destroyed with content not yet sent, as a file stream's close writes
///   its buffer. WebDAV has no checksum a server must check, so after each
///   PUT the size the server reports (PROPFIND) must be the size sent: a
///   server that answers success having kept part of the content (or none)
///   fails the write-out with IOError, and a save stops before it installs
///   the file; a server that reports no size is taken at its word. A failed
///   PUT makes the flush fail (the stream's badbit) and
///   the stream keeps the reason (vfs::ofstream::writeFailure); after a
///   failed write-out the destructor sends nothing more. A failure in the
///   destructor reaches no one: flush before dropping a stream whose outcome
///   matters.
/// - Input streams download the whole file (GET) into an unnamed local
///   temporary file when opened and read from there.
/// - Removal with RemoveIfEmpty lists the entry first (PROPFIND, depth 1)
///   and refuses a folder that holds anything; another client may still add
///   an entry between the check and the DELETE.
/// - A move with Replace replaces a file or an empty folder only, as a
///   rename does; a folder copied with Replace onto an existing folder is
///   first copied beside it and then moved over it, so that a failed copy
///   leaves the old folder in place.
///
/// The protocol as RFC 4918 gives it: collections are addressed with a final
/// "/" (MKCOL, PROPFIND, PROPPATCH, DELETE, COPY, MOVE), every PROPFIND,
/// COPY, MOVE and DELETE carries an explicit Depth, COPY and MOVE an
/// explicit Overwrite, and the hrefs of replies are compared with the
/// request's path after percent-decoding and normalisation.
///
/// Security: credentials and trusted certificates are bound to their origin
/// in the settings and are never logged or put into messages; user
/// information in an IRI is never sent and is stripped from every exception.
/// TLS peer and host name verification are always on for https; only the
/// trusted certificates can be chosen. Redirects are not followed.
/// Credentials go over plain http only to a loopback origin ("localhost",
/// 127.0.0.0/8, [::1]) reached without a proxy or through a loopback one,
/// and to an origin whose settings allow it (allowPlainHttpCredentials):
/// any other http origin with credentials is refused when the provider is
/// made, before anything is sent. libcurl's TLS key log (SSLKEYLOGFILE) is
/// off for every connection (https needs libcurl over OpenSSL, through
/// which it is turned off; it is NotSupported otherwise). Once the provider
/// and every stream it opened are gone, no copy of a password or of its
/// Authorization header is left in the process's memory, libcurl's freed
/// blocks included, provided the library made libcurl's global
/// initialisation (the first provider of the process does it, unless the
/// application initialised libcurl before); the caller's own settings are
/// the caller's to wipe.

#include <zorvan/storage/webdav_export.hpp>

#include <zorvan/storage/provider.hpp>

#include <memory>
#include <string>
#include <vector>

namespace zorvan::storage::provider {

/// How credentials are offered.
enum class WebDavAuth {
  Basic, ///< sent with every request (no round trip to learn the method)
  Any    ///< the server's choice among the methods libcurl knows (Digest...)
};

/// Credentials and trusted certificates for one origin: the scheme, host and
/// port that requests must go to for them to be used.
struct WebDavOrigin {
  /// "scheme://host[:port]", such as "https://files.example.org" or
  /// "http://127.0.0.1:8080"; scheme and host are compared in lower case,
  /// a missing port is the scheme's default (80, 443). Nothing else (user
  /// information, a path) may be given.
  std::string origin;
  /// Credentials for requests to the origin; none are sent when empty.
  std::string username;
  /// The password of `username`; never logged and never put into messages.
  /// The provider keeps one copy, which it overwrites when it is destroyed.
  std::string password;
  /// How the credentials are offered.
  WebDavAuth auth = WebDavAuth::Basic;
  /// Trusted certificates for https to this origin in place of the system's:
  /// a PEM file. Verification itself cannot be turned off.
  std::string caFile;
  /// A folder of trusted certificates prepared for OpenSSL (c_rehash).
  std::string caPath;
  /// Lets the credentials go over plain http to this origin although it is
  /// not a loopback one, where they can be read on the way (Basic sends the
  /// password in clear text). Without it, an http origin with credentials
  /// must be a loopback one (see the file's description). Off by default.
  bool allowPlainHttpCredentials = false;
};

/// How a WebDavProvider reaches its servers. Set by the caller; nothing is
/// read from the environment. A request that runs out of time (connecting
/// included) is TryAgain; a refused connection is IOError.
struct WebDavSettings : RequestTimeouts, ReplyLimits {
  /// Credentials and trust, each bound to its origin. A request goes out
  /// with the settings of exactly the origin it is sent to; a request to any
  /// other origin carries no credentials and trusts the system's
  /// certificates. Redirects are never followed, and user information
  /// written into an IRI is never sent.
  std::vector<WebDavOrigin> origins;
  /// Proxy for every request ("host:port", "http://host:port"); empty for a
  /// direct connection. Proxy variables of the environment are not read.
  std::string proxy;
  /// Folder of the local spool files of streams; empty for the system's
  /// temporary folder.
  std::string spoolFolder;
};

/// Serves "http" and "https" IRIs of one or more WebDAV servers. Thread-safe:
/// each call uses a connection of its own from a small pool.
class OPCFS_WEBDAV_EXPORT WebDavProvider final : public Provider {
public:
  /// A provider that uses `settings` (copied) for every request.
  /// std::invalid_argument for an origin that is not "scheme://host[:port]"
  /// of http or https, one named twice, or an http origin with credentials
  /// that is not a loopback one reached directly and does not allow plain
  /// http credentials.
  explicit WebDavProvider(const WebDavSettings& settings);
  ~WebDavProvider() override;
  /// Not copyable: shared through std::shared_ptr.
  WebDavProvider(const WebDavProvider&) = delete;
  /// Not copyable: shared through std::shared_ptr.
  WebDavProvider& operator=(const WebDavProvider&) = delete;

  std::uint32_t exists(const vfs::AbsoluteIRI& iri) override;
  bool isWritable(const vfs::AbsoluteIRI& iri, bool isFolder) override;
  void setWritable(const vfs::AbsoluteIRI& iri, bool isFolder, bool writable) override;
  boost::posix_time::ptime getLastModified(const vfs::AbsoluteIRI& iri, bool isFolder) override;
  void setLastModified(const vfs::AbsoluteIRI& iri, bool isFolder,
                       const boost::posix_time::ptime& time) override;
  std::uint64_t getSize(const vfs::AbsoluteIRI& iri) override;
  /// The file's entity tag (getetag of one PROPFIND), as the server writes it
  /// (quotes and a weak "W/" included). NotSupported for a folder and on a
  /// server that reports none.
  std::string version(const vfs::AbsoluteIRI& iri) override;
  void createFolder(const vfs::AbsoluteIRI& iri, bool recursive) override;
  std::vector<ListItem> list(const vfs::AbsoluteIRI& iri, bool recursive) override;
  void remove(const vfs::AbsoluteIRI& iri, bool isFolder, vfs::FolderRemovalPolicy policy) override;
  void copy(const vfs::AbsoluteIRI& from, const vfs::AbsoluteIRI& to, bool isFolder,
            ReplacementPolicy policy) override;
  void move(const vfs::AbsoluteIRI& from, const vfs::AbsoluteIRI& to, bool isFolder,
            ReplacementPolicy policy) override;
  /// Modes: `in` (with or without `binary`).
  std::unique_ptr<std::streambuf> openInput(const vfs::AbsoluteIRI& iri,
                                            std::ios_base::openmode mode) override;
  /// Modes: `out` or `out|trunc` (the file becomes the written content),
  /// `app` or `out|app` (written content follows the old one; a missing file
  /// starts empty), each with or without `binary`. Anything else is
  /// NotSupported. A folder is NotSupported, a missing parent NotFound.
  std::unique_ptr<std::streambuf> openOutput(const vfs::AbsoluteIRI& iri,
                                             std::ios_base::openmode mode) override;

  class Impl;

private:
  // Shared with open streams, which may outlive the provider.
  std::shared_ptr<Impl> impl_;
};

/// Registers one new WebDavProvider for "http" and "https" in `storage` and
/// returns it.
OPCFS_WEBDAV_EXPORT std::shared_ptr<WebDavProvider> registerWebDav(vfs::StorageSystem& storage,
                                                                   const WebDavSettings& settings);

} // namespace zorvan::storage::provider
