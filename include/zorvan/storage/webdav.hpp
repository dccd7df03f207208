#pragma once

/// \file
/// A storage provider that serves "http" and "https" IRIs from a WebDAV
/// share (RFC 4918), so that files and folders on a remote share are reached
/// as those of the "file" scheme are.
///
/// How the protocol's gaps are filled:
/// - Last-modified times set through the provider are kept in a dead
///   property of the library's own namespace and read back in preference to
///   the server's `getlastmodified`, as long as the entry's entity tag is
///   still the one it had when the time was set; once the content changes,
///   the server's time counts again.
/// - WebDAV has no writable flag. An entry reads as writable unless a dead
///   property of the library's namespace marks it read-only. The mark is
///   advisory, for callers that honour it; what the server refuses (403, 401)
///   is reported as AccessDenied.
/// - Output streams are spooled to an unnamed local temporary file and sent
///   as one PUT of the whole content when the stream is flushed; a failed PUT
///   makes the flush fail (the stream's badbit). The remote file is changed
///   only by a flush: a stream destroyed without one sends nothing, so a
///   partly written file never reaches the share unnoticed.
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
/// Security: credentials come only from the settings and are never logged
/// or put into messages; user information in an IRI is never sent and is
/// stripped from the locations of exceptions. TLS peer and host name
/// verification are always on for https; only the trusted certificates can
/// be chosen. Redirects are not followed. Basic credentials over plain http
/// travel in clear text: use https for any share that is not local.

#include <zorvan/storage/webdav_export.hpp>

#include <zorvan/storage/provider.hpp>

#include <memory>
#include <string>

namespace zorvan::storage::provider {

/// How credentials are offered.
enum class WebDavAuth {
  Basic, ///< sent with every request (no round trip to learn the method)
  Any    ///< the server's choice among the methods libcurl knows (Digest...)
};

/// How a WebDavProvider reaches its servers. Set by the caller; nothing is
/// read from the environment.
struct WebDavSettings {
  /// Credentials for every request; none are sent when `username` is empty.
  std::string username;
  /// The password of `username`; never logged and never put into messages.
  std::string password;
  /// How the credentials are offered.
  WebDavAuth auth = WebDavAuth::Basic;
  /// Trusted certificates for https in place of the system's: a PEM file
  /// and/or a folder prepared for OpenSSL. Verification itself cannot be
  /// turned off.
  std::string caFile;
  /// A folder of trusted certificates prepared for OpenSSL (c_rehash).
  std::string caPath;
  /// Time allowed to connect, in milliseconds.
  long connectTimeoutMs = 10000;
  /// A transfer slower than one byte per second for this long fails
  /// (milliseconds, rounded up to whole seconds), so that a server that
  /// stops answering fails the operation (TryAgain) instead of hanging it.
  /// libcurl averages the speed over a few seconds, so a server that stops
  /// right after taking a request is noticed some seconds later than this.
  long stallTimeoutMs = 30000;
  /// Upper limit of one request in milliseconds; 0 for none (large files).
  long requestTimeoutMs = 0;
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
