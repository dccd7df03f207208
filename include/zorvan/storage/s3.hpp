// SPDX-License-Identifier: Apache-2.0
#pragma once

/// \file
/// A storage provider that serves "s3" IRIs (`s3://bucket/key`) from an
/// S3-compatible object store reached at one path-style endpoint, signed
/// with AWS Signature Version 4.
///
/// How object storage is mapped onto files and folders:
/// - A file is an object. A folder is a key prefix ending in "/": it exists
///   when some key lies below it or a zero-byte marker object "prefix/" is
///   there; `createFolder` writes the marker. `s3://bucket` is the bucket's
///   root folder, which exists when the bucket does.
/// - Keys: the key is the IRI's decoded path after the bucket's "/" (and
///   without a folder's final "/"); "%2F" is a "/" of the key. Segments
///   ".", ".." and empty ones are part of the key: requests carry them as
///   they are, so `s3://b/..%2Fx` is the key "../x" of bucket "b", never an
///   object of another bucket or folder. A listing gives each key an IRI
///   that names that key again ("/" next to such a segment escaped as
///   "%2F"); it takes only keys below its folder, each once, and fails
///   (IOError) when the server lists others, repeats a continuation token
///   or passes 10 million entries. A key no IRI of this mapping can hold
///   (longer than S3 keys, or an empty name right below the bucket) is
///   InvalidArgument, before any request.
/// - Every upload (a PUT, each part) carries its Content-MD5, so the server
///   refuses content that did not arrive whole; where the returned ETag is
///   an MD5 other than the content's, the write fails (IOError).
/// - Last-modified times set through the provider and the writable flag are
///   kept in the object's metadata (`x-amz-meta-opcfs-mtime`,
///   `x-amz-meta-opcfs-writable`); copies carry them. Without a stored time
///   the server's Last-Modified counts; a folder made of keys alone (no
///   marker) has no time (NotSupported) until one is set, which writes the
///   marker. The writable flag is advisory, for callers that honour it;
///   what the server refuses is AccessDenied.
/// - A rename is a server-side copy followed by a delete of the source, so
///   the destination key holds either its old or its new object at every
///   moment. When the delete fails, a HEAD tells what the store holds: a
///   source that is gone after all is a rename done; otherwise the failure
///   says that the destination holds the file and the source is still there.
/// - Output streams keep at most `partsInFlight` + 1 parts
///   (`partSizeBytes` each) in memory. Content that fits one part is sent as
///   one PUT when the stream is flushed; larger content goes out as a
///   multipart upload, a part whenever one is full (several at once, on
///   connections of their own, driven by the writing thread), completed by
///   the flush. A stream destroyed with content not yet stored stores it
///   then, as a file stream's close writes its buffer; a failure there
///   reaches no one (flush before dropping a stream whose outcome matters),
///   and after a failed write-out nothing more is sent. A failed write-out
///   fails the flush (the stream's badbit) and the stream keeps the reason
///   (vfs::ofstream::writeFailure). A multipart upload that is not completed
///   is aborted on the server; an abort that cannot reach the server is
///   retried with the provider's next request, so no orphaned parts stay
///   behind once the server is back.
/// - Input streams read with ranged GETs of one buffer at a time, pinned to
///   the object's entity tag (sent as If-Match and compared with the tag of
///   every reply, for servers that ignore the condition): an object replaced
///   while it is read fails the read instead of mixing two contents.
/// - Conditional writes: the provider remembers the entity tag of the
///   version it last read, wrote or opened an output stream on for each key
///   (a mere query, a HEAD, changes nothing of it). A write that replaces a
///   key whose remembered tag no longer matches fails with Changed (116
///   ESTALE in the virtual back-end) instead of overwriting someone else's
///   change: a single PUT sends `If-Match` (`If-None-Match: *` onto a key
///   that was free); a copy or rename onto the key and the completion of a
///   multipart upload compare the tag (or the key's absence) with a HEAD
///   right before the request, since the RADOS Gateway ignores conditions
///   on those. A safe save (createPendingFile) replaces the version it found
///   when it began: a change made meanwhile fails it with Changed.
///
/// Errors: 403 AccessDenied, 404 NotFound, 409 AlreadyExists
/// (DirectoryNotEmpty for BucketNotEmpty), 412 Changed, 507 and
/// EntityTooLarge / QuotaExceeded NoSpace, 503 SlowDown TryAgain; a server
/// that cannot be reached or stops answering is IOError after the
/// connection or stall timeout.
///
/// Security: the keys come only from the settings, are sent only to the
/// endpoint of the settings (redirects are not followed), and never appear
/// in messages; user information in an IRI is ignored and stripped from the
/// locations of exceptions. TLS peer and host name verification are always
/// on for https, and libcurl's TLS key log (SSLKEYLOGFILE) is off for every
/// connection (https needs libcurl over OpenSSL, through which it is turned
/// off; it is NotSupported otherwise). Requests are signed (Signature
/// Version 4): the secret key itself never crosses the network, over http
/// either. Once the provider and every stream it opened are gone, no copy of
/// the secret key is left in the process's memory, libcurl's freed blocks
/// included, provided the library made libcurl's global initialisation (the
/// first provider of the process does it, unless the application
/// initialised libcurl before); the caller's own settings are the caller's
/// to wipe.

#include <zorvan/storage/s3_export.hpp>

#include <zorvan/storage/provider.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace zorvan::storage::provider {

/// How an S3Provider reaches its object store. Set by the caller; nothing
/// is read from the environment. A server that cannot be reached or stops
/// answering within the time limits is IOError.
struct S3Settings : RequestTimeouts, ReplyLimits {
  /// The service's base URL, "http://host:port" or "https://host"; buckets
  /// are addressed path-style below it ("<endpoint>/<bucket>/<key>").
  std::string endpoint;
  /// The signing region.
  std::string region = "us-east-1";
  /// The access key id.
  std::string accessKey;
  /// The secret key; never logged and never put into messages. The
  /// provider keeps one copy, which it overwrites when it is destroyed.
  std::string secretKey;
  /// Trusted certificates for https (a PEM file) in place of the system's.
  std::string caFile;
  /// Size of one part of a multipart upload, and the most an output stream
  /// holds in memory; at least 5 MiB (smaller values are raised to it).
  std::size_t partSizeBytes = std::size_t{8} * 1024 * 1024;
  /// Parts of a multipart upload sent at once while the next one is
  /// filled; an output stream holds up to (partsInFlight + 1) parts.
  int partsInFlight = 3;
  /// Bytes asked for by one ranged GET of an input stream.
  std::size_t readChunkBytes = std::size_t{4} * 1024 * 1024;
  /// Keys asked for per listing page (ListObjectsV2 max-keys, 1 to 1000).
  int listPageSize = 1000;
  /// Detect changes by others before a replacing write (see the file's
  /// description); false writes unconditionally.
  bool conditionalWrites = true;
};

/// Serves "s3" IRIs of one S3 endpoint. Thread-safe: each call uses a
/// connection of its own from a small pool.
class OPCFS_S3_EXPORT S3Provider final : public Provider {
public:
  /// A provider that uses `settings` (copied) for every request.
  /// std::invalid_argument for an endpoint that is not http or https.
  explicit S3Provider(const S3Settings& settings);
  ~S3Provider() override;
  S3Provider(const S3Provider&) = delete;
  S3Provider& operator=(const S3Provider&) = delete;

  std::uint32_t exists(const vfs::AbsoluteIRI& iri) override;
  bool isWritable(const vfs::AbsoluteIRI& iri, bool isFolder) override;
  void setWritable(const vfs::AbsoluteIRI& iri, bool isFolder, bool writable) override;
  boost::posix_time::ptime getLastModified(const vfs::AbsoluteIRI& iri, bool isFolder) override;
  void setLastModified(const vfs::AbsoluteIRI& iri, bool isFolder,
                       const boost::posix_time::ptime& time) override;
  std::uint64_t getSize(const vfs::AbsoluteIRI& iri) override;
  /// The object's ETag from one HEAD, without quotes (as the gateway wants
  /// it back in If-Match). NotSupported for a folder.
  std::string version(const vfs::AbsoluteIRI& iri) override;
  void createFolder(const vfs::AbsoluteIRI& iri, bool recursive) override;
  std::vector<ListItem> list(const vfs::AbsoluteIRI& iri, bool recursive) override;
  void remove(const vfs::AbsoluteIRI& iri, bool isFolder, vfs::FolderRemovalPolicy policy) override;
  /// A folder is copied key by key; a folder replaces only an empty one.
  void copy(const vfs::AbsoluteIRI& from, const vfs::AbsoluteIRI& to, bool isFolder,
            ReplacementPolicy policy) override;
  /// Copy, then delete the source; a folder replaces only an empty one.
  void move(const vfs::AbsoluteIRI& from, const vfs::AbsoluteIRI& to, bool isFolder,
            ReplacementPolicy policy) override;
  /// Modes: `in` (with or without `binary`).
  std::unique_ptr<std::streambuf> openInput(const vfs::AbsoluteIRI& iri,
                                            std::ios_base::openmode mode) override;
  /// Modes: `out` or `out|trunc`, with or without `binary`; anything else
  /// (appending among them) is NotSupported. A folder is NotSupported, a
  /// missing parent folder NotFound.
  std::unique_ptr<std::streambuf> openOutput(const vfs::AbsoluteIRI& iri,
                                             std::ios_base::openmode mode) override;
  /// A save in the store's own terms: the content goes to the target's key
  /// itself, one PUT for content of one part or a multipart upload for
  /// more, carrying the old object's metadata (the writable flag among
  /// them), and is installed only while the key holds the version the save
  /// found when it began (none: the key must still be free), which must be
  /// the one options.expectedVersion names when it names one; a backup is
  /// one server-side copy of that version. No upload the save began stays open after a failure; one
  /// that cannot be aborted is named in the failure.
  std::unique_ptr<PendingFile> createPendingFile(const vfs::AbsoluteIRI& target,
                                                 const PendingFileOptions& options) override;

  class Impl;

private:
  // Shared with open streams, which may outlive the provider.
  std::shared_ptr<Impl> impl_;
};

/// Registers one new S3Provider for "s3" in `storage` and returns it.
OPCFS_S3_EXPORT std::shared_ptr<S3Provider> registerS3(vfs::StorageSystem& storage,
                                                       const S3Settings& settings);

} // namespace zorvan::storage::provider
