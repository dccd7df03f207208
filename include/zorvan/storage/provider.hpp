// SPDX-License-Identifier: Apache-2.0
#pragma once

/// \file
/// The interface a storage provider implements to serve one IRI scheme in a
/// storage system. Providers report failure by throwing
/// `zorvan::storage::vfs::Exception` (or the IRI exceptions).

#include <zorvan/storage/vfs.hpp>

#include <cstddef>
#include <cstdint>
#include <ios>
#include <memory>
#include <string>
#include <streambuf>
#include <vector>

namespace zorvan::storage::provider {

/// Time limits of the requests of a remote provider (the settings of the
/// WebDAV and S3 providers derive from it); how a request that runs out of
/// time is reported is the provider's to say.
struct RequestTimeouts {
  /// Time allowed to connect, in milliseconds.
  long connectTimeoutMs = 10000;
  /// A transfer slower than one byte per second for this long fails
  /// (milliseconds, rounded up to whole seconds), so that a server that
  /// stops answering fails the operation instead of hanging it. libcurl
  /// averages the speed over a few seconds, so a server that stops right
  /// after taking a request is noticed some seconds later than this.
  long stallTimeoutMs = 30000;
  /// Upper limit of one request in milliseconds; 0 for none (large files).
  long requestTimeoutMs = 0;
};

/// Bounds on what a remote provider takes in from its servers (the settings
/// of the WebDAV and S3 providers derive from it), so that a broken or
/// hostile server cannot make the client's memory, disk or time grow
/// without end. A reply that passes a bound fails its operation with
/// IOError, and a message that names the bound.
struct ReplyLimits {
  /// The most bytes of any reply body that is not a file's content (a
  /// listing page, a multistatus, an error reply), read or dropped.
  std::size_t maxReplyBytes = std::size_t{16} * 1024 * 1024;
  /// The deepest nesting of elements in an XML reply (the replies the
  /// providers read are a few levels deep).
  std::size_t maxXmlDepth = 64;
  /// The most bytes of a download whose size the server did not announce
  /// (no Content-Length); a download never passes the size announced. A
  /// failed download leaves no local file behind.
  std::uint64_t maxUnannouncedDownloadBytes = std::uint64_t{4} * 1024 * 1024 * 1024;
};

/// One entry of a listing.
struct ListItem {
  vfs::AbsoluteIRI iri; ///< the entry's full IRI
  bool isFolder;        ///< true for a folder, false for a file
};

/// How a pending file treats its target.
struct PendingFileOptions {
  /// Follow the target's links (where the provider has any) to the file they
  /// name, which is then replaced in its own folder; false replaces a link
  /// itself.
  bool followLinks = true;
  /// The version (Provider::version) the caller read of the file the save
  /// replaces; empty for none. With one, the pending file replaces nothing
  /// unless that file still has it: keepBackup() and install() fail with
  /// Changed otherwise (atomically where the store takes conditions). A
  /// pending file that cannot check a version must refuse one in
  /// createPendingFile (NotSupported), never ignore it.
  std::string expectedVersion;
};

/// The new file of a safe save of one target, made by
/// Provider::createPendingFile. It stays private to its writer and takes no
/// name that others use until install(). Every operation reports failure by
/// throwing, as providers do, naming the caller's IRIs (the target, the
/// source, the backup), never a temporary name of the provider's own.
class OPCFS_EXPORT PendingFile {
public:
  /// Discards the file unless it was installed; never throws.
  virtual ~PendingFile();
  /// Where the content goes. Its sync() reports a failed write-out by
  /// returning -1.
  virtual std::streambuf& buffer() = 0;
  /// The entry the save replaces: the target, or the end of its links.
  virtual const vfs::AbsoluteIRI& replaced() const = 0;
  /// True when a file is at replaced() (there is old content to back up).
  virtual bool replacesFile() const = 0;
  /// Fills the file with the content of `source` in the provider's own way
  /// (a file of the provider's scheme); false when it has none, and the
  /// caller writes through buffer(). The default has none.
  virtual bool copyFrom(const vfs::AbsoluteIRI& source);
  /// Writes out what is buffered (a failed write throws with its reason);
  /// gives the file every attribute of the old file that the provider can
  /// hold (a new file: the provider's default for new files); then puts the
  /// file on stable storage where the provider has any.
  virtual void finish() = 0;
  /// Keeps the old file under `backup`, an IRI beside replaced(), replacing
  /// whatever is there; nothing changes at `backup` when it throws. Called
  /// after finish() and before install().
  virtual void keepBackup(const vfs::AbsoluteIRI& backup) = 0;
  /// Puts the file at replaced(), replacing the entry there, durably. A
  /// failure after the replacement still throws, with installed() true.
  virtual void install() = 0;
  /// True once install() has replaced the old file.
  virtual bool installed() const noexcept = 0;
};

/// Operations get IRIs of the provider's scheme; `isFolder` says which kind
/// of entry the caller holds. Calls may come from several threads at once.
class OPCFS_EXPORT Provider {
public:
  virtual ~Provider();

  /// 0 a file, 1 a folder, 2 nothing; a missing entry is not a failure.
  virtual std::uint32_t exists(const vfs::AbsoluteIRI& iri) = 0;
  /// True when the entry may be written; NotFound when nothing is there.
  virtual bool isWritable(const vfs::AbsoluteIRI& iri, bool isFolder) = 0;
  /// Allows or forbids writing the entry; NotFound when nothing is there.
  virtual void setWritable(const vfs::AbsoluteIRI& iri, bool isFolder, bool writable) = 0;
  /// The last-modified time (UTC); NotFound when nothing is there.
  virtual boost::posix_time::ptime getLastModified(const vfs::AbsoluteIRI& iri, bool isFolder) = 0;
  /// Sets the last-modified time (UTC); NotSupported for a time it cannot store.
  virtual void setLastModified(const vfs::AbsoluteIRI& iri, bool isFolder,
                               const boost::posix_time::ptime& time) = 0;
  /// The size of the file in bytes; NotFound when nothing is there.
  virtual std::uint64_t getSize(const vfs::AbsoluteIRI& iri) = 0;
  /// The version of the file at `iri`: an opaque tag, the same for as long as
  /// the file is not replaced or written (the store's entity tag where it
  /// keeps one), compared as a whole. NotFound when nothing is there,
  /// NotSupported for a folder; the default (a provider that keeps no
  /// versions) is NotSupported for every entry.
  virtual std::string version(const vfs::AbsoluteIRI& iri);
  /// Creates the folder; with `recursive`, every missing parent too, and an
  /// existing folder is then success. AlreadyExists for an entry in the way.
  virtual void createFolder(const vfs::AbsoluteIRI& iri, bool recursive) = 0;
  /// The entries of a folder; with `recursive`, every entry below it.
  virtual std::vector<ListItem> list(const vfs::AbsoluteIRI& iri, bool recursive) = 0;
  /// Removes the entry; with RemoveIfEmpty a folder that holds anything is
  /// DirectoryNotEmpty. NotFound when nothing is there.
  virtual void remove(const vfs::AbsoluteIRI& iri, bool isFolder,
                      vfs::FolderRemovalPolicy policy) = 0;
  /// Copies the entry (a folder with its content). An existing destination
  /// is AlreadyExists unless `policy` is Replace. The storage layer has
  /// already refused a copy onto the source itself.
  virtual void copy(const vfs::AbsoluteIRI& from, const vfs::AbsoluteIRI& to, bool isFolder,
                    ReplacementPolicy policy) = 0;
  /// Moves the entry. An existing destination is AlreadyExists unless
  /// `policy` is Replace.
  virtual void move(const vfs::AbsoluteIRI& from, const vfs::AbsoluteIRI& to, bool isFolder,
                    ReplacementPolicy policy) = 0;
  /// A buffer to read the file, or nullptr when it cannot be opened; a
  /// provider may throw instead to say why (vfs::ifstream lets it through).
  virtual std::unique_ptr<std::streambuf> openInput(const vfs::AbsoluteIRI& iri,
                                                    std::ios_base::openmode mode) = 0;
  /// A buffer to write the file, or nullptr (or an exception, as above) when
  /// it cannot be opened. Its sync() must report a failed write-out by
  /// returning -1.
  virtual std::unique_ptr<std::streambuf> openOutput(const vfs::AbsoluteIRI& iri,
                                                     std::ios_base::openmode mode) = 0;
  /// A new pending file for a safe save of `target`, made beside the entry it
  /// replaces. A target the provider cannot save (a folder, say) throws
  /// before anything is written. nullptr when the provider offers no pending
  /// files (the default): a save then writes a temporary file through
  /// openOutput, moves it over the target and then sets the writable flag.
  virtual std::unique_ptr<PendingFile> createPendingFile(const vfs::AbsoluteIRI& target,
                                                         const PendingFileOptions& options);
};

} // namespace zorvan::storage::provider
