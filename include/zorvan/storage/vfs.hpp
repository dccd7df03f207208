// SPDX-License-Identifier: Apache-2.0
#pragma once

/// \file
/// The virtual storage layer: storage systems, absolute IRIs, files and
/// folders, and their streams. A default-constructed `StorageSystemReference`
/// serves the "file" scheme from the native file system; callers may register
/// providers of their own for further schemes (zorvan/storage/provider.hpp).

#include <opc/opcfs_export.hpp>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/variant.hpp>

#include <cstdint>
#include <exception>
#include <istream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

namespace qel::filesystem {
class basic_path;
}

namespace zorvan::storage {

namespace provider {
class Provider;

/// What copy and move do with an existing destination.
enum ReplacementPolicy : std::uint32_t {
  DoNotReplace = 0, ///< an existing destination makes the call fail (AlreadyExists)
  Replace = 1       ///< an existing destination is replaced
};
} // namespace provider

namespace vfs {

namespace detail {
struct IriAccess;
}

/// Failure kinds of the storage layer. `opc::VirtualFileSystemOps` reports
/// each as the `errno` value given below.
enum ErrorCode : std::int32_t {
  DirectoryNotEmpty = 0, ///< a folder to remove or replace holds entries (39 ENOTEMPTY)
  NoSuchDevice = 1,      ///< the device is missing (6 ENXIO)
  AccessDenied = 2,      ///< not allowed (13 EACCES)
  AlreadyExists = 3,     ///< the destination exists (17 EEXIST)
  NotFound = 4,          ///< nothing at the IRI, or a file on the way (2 ENOENT)
  ReadOnly = 5,          ///< read-only storage (30 EROFS)
  FileTooLarge = 6,      ///< (27 EFBIG)
  TryAgain = 7,          ///< busy or temporarily unavailable (11 EAGAIN)
  NoSpace = 8,           ///< no space or quota left (28 ENOSPC)
  IOError = 9,           ///< any other failure (5 EIO)
  NotRecoverable = 10,   ///< (131 ENOTRECOVERABLE)
  NotSupported = 11,     ///< not possible for this entry or provider (95 EOPNOTSUPP)
  InvalidArgument = 12,  ///< not a sensible request: a folder moved into itself (22 EINVAL)
  NotAFolder = 13,       ///< a folder moved onto a file (20 ENOTDIR)
  Changed = 14           ///< the entry changed since it was read (116 ESTALE)
};

/// What remove does with a folder.
enum FolderRemovalPolicy : std::uint32_t {
  RemoveIfEmpty = 0,  ///< a folder that holds anything is not removed (DirectoryNotEmpty)
  RemoveRecursive = 1 ///< the folder with everything in it
};

/// An absolute IRI in normalised form (RFC 3986 syntax-based normalisation
/// after the RFC 3987 mapping): scheme and host in lower case, dot segments
/// removed, escapes in upper case and escapes of unreserved characters
/// decoded. Non-ASCII characters are printed as characters; escaped bytes
/// that are not UTF-8, and characters an IRI may not show (bidirectional
/// marks, private use, non-characters), stay percent-encoded. A "file" IRI
/// without authority is printed with an empty one ("file:///a").
class OPCFS_EXPORT AbsoluteIRI {
public:
  /// An empty IRI (prints as ""); used for a missing location.
  AbsoluteIRI();
  /// Parses `iri`. Throws InvalidIRIException for a string that is not an
  /// absolute IRI and UnsupportedIRISchemeException for a scheme that no
  /// storage system of the process serves.
  explicit AbsoluteIRI(const std::u16string& iri);
  /// `relative` placed under the folder `base` as path text, as a native
  /// path is joined to its folder: scheme, authority and the base's path
  /// stay (its query and fragment are dropped); every character of
  /// `relative` is a character of a name ("?", "#", ":" and "%" included,
  /// encoded as the printed form needs); repeated "/" collapse, "." segments
  /// are dropped and ".." drops one segment, never above the root; a final
  /// "/" is kept. An empty `relative` gives `base`. InvalidIRIException for
  /// an empty base or a part holding U+0000 or an unpaired surrogate.
  AbsoluteIRI(const AbsoluteIRI& base, const std::u16string& relative);

  /// True for the empty IRI of the default constructor.
  bool empty() const noexcept;
  /// The normalised printed form; "" for the empty IRI.
  std::u16string toString() const;
  /// The scheme, in lower case; "" for the empty IRI.
  std::u16string getScheme() const;
  /// The path, percent-decoded ("/a b/c" for "file:///a%20b/c").
  std::u16string getPath() const;
  /// The last path segment, percent-decoded; one final "/" is ignored
  /// ("b" for ".../a/b/"); empty for the root. Decoded bytes that are not
  /// UTF-8 become U+DC80..U+DCFF, as native paths have them.
  std::u16string getName() const;
  /// True when the path has a last segment to drop.
  bool hasParent() const;
  /// Scheme and authority with the path up to the last segment (the root
  /// "/" kept); no query or fragment. An empty IRI when there is no parent.
  AbsoluteIRI getParent() const;

  /** @{ */
  /// Compares the normalised printed forms, code unit by code unit.
  bool operator==(const AbsoluteIRI& other) const;
  bool operator!=(const AbsoluteIRI& other) const { return !(*this == other); }
  /** @} */

private:
  // The layer's own code builds IRIs from text it has normalised itself.
  friend struct detail::IriAccess;
  std::u16string text_; // normalised printed form
};

/// True when `text` begins with a scheme of at least two characters
/// (RFC 3986 syntax), ":" and "/". A native path does not.
OPCFS_EXPORT bool hasIRIPrefix(const std::u16string& text);
/// The IRI of `scheme` for a native path, in native form (repeated "/" and
/// "." dropped). For "file" a relative path is made absolute against the
/// current folder first and the IRI is "file:///abs/path"; other schemes
/// root a relative path at "/". Only what an IRI may not hold literally is
/// percent-encoded ("%20" for a blank, "%25", "%23", "%3F"...); U+DC80..U+DCFF
/// (bytes that are not UTF-8) become %80..%FF. InvalidIRIException for a path
/// holding U+0000 or another unpaired surrogate, or a scheme that is not
/// RFC 3986 syntax; UnsupportedIRISchemeException for a scheme no storage
/// system serves. The scheme is taken in lower case.
/** @{ */
OPCFS_EXPORT AbsoluteIRI toAbsoluteIRI(const std::u16string& scheme,
                                       const qel::filesystem::basic_path& path);
OPCFS_EXPORT AbsoluteIRI toAbsoluteIRI(const std::u16string& scheme, const std::u16string& path);
/** @} */
/// The native path of a "file" IRI: host empty or "localhost", dot segments
/// removed; the exact inverse of toAbsoluteIRI for a native absolute path in
/// native form. Throws InvalidIRIException for any other authority, a path
/// that is not absolute, a query or fragment (no file holds them), a
/// percent-encoded NUL or "/" inside a segment, and
/// UnsupportedIRISchemeException for another scheme.
OPCFS_EXPORT std::u16string fromAbsoluteIRI(const AbsoluteIRI& iri);
/// `text` with the user information of its authority ("bob:pw@") removed,
/// whether or not it parses as an IRI: the form in which a path or IRI may
/// be shown in a message. A native path comes back unchanged.
OPCFS_EXPORT std::u16string withoutUserInfo(const std::u16string& text);

// ---- exceptions -----------------------------------------------------------------

/// A string that is not an absolute IRI.
class OPCFS_EXPORT InvalidIRIException : public std::runtime_error {
public:
  /// `reason` becomes `what()`; `iri` is the string that was refused.
  explicit InvalidIRIException(const std::u16string& iri,
                               const std::string& reason = "Invalid IRI");
  ~InvalidIRIException() override;
  /// The string that was refused, as given but without user information.
  const std::u16string& getInvalidIRIString() const noexcept { return iri_; }

private:
  std::u16string iri_;
};

/// An IRI whose scheme is not served.
class OPCFS_EXPORT UnsupportedIRISchemeException : public std::runtime_error {
public:
  /// `what()` is "Unsupported IRI scheme".
  explicit UnsupportedIRISchemeException(std::u16string scheme);
  ~UnsupportedIRISchemeException() override;
  /// The scheme that is not served, as it was met.
  const std::u16string& getScheme() const noexcept { return scheme_; }

private:
  std::u16string scheme_;
};

/// A failure of a storage operation.
class OPCFS_EXPORT Exception : public std::exception {
public:
  /// A failure of kind `code` at `location` (which may be empty), with the
  /// default text of `code` ("Entry not found" for NotFound, ...).
  Exception(ErrorCode code, const AbsoluteIRI& location);
  /// `message` replaces the default text of `code` (an empty one keeps it).
  Exception(ErrorCode code, const AbsoluteIRI& location, std::string message);
  ~Exception() override;
  /// The message; the location is not part of it.
  const char* what() const noexcept override { return message_.c_str(); }
  /// The kind of failure.
  ErrorCode getErrorCode() const noexcept { return code_; }
  /// The entry the failure concerns, without user information; the empty
  /// IRI when none is known.
  const AbsoluteIRI& getLocation() const noexcept { return location_; }
  /// The message as a NUL-terminated string.
  const char* getMessage() const noexcept { return message_.c_str(); }

private:
  ErrorCode code_;
  AbsoluteIRI location_;
  std::string message_;
};

// ---- storage systems ------------------------------------------------------------

namespace detail {
class StorageSystemImpl;
}

/// One storage system: the providers it holds, by scheme.
class OPCFS_EXPORT StorageSystem {
public:
  /// Serves `scheme` (compared in lower case) through `provider`, replacing
  /// any earlier one; the scheme is then known to every IRI of the process.
  /// InvalidIRIException for a scheme that is not RFC 3986 syntax,
  /// std::invalid_argument for a null provider. Thread-safe.
  void registerProvider(const std::u16string& scheme, std::shared_ptr<provider::Provider> provider);
  /// The provider for `scheme`; throws UnsupportedIRISchemeException when none.
  std::shared_ptr<provider::Provider> getProvider(const std::u16string& scheme) const;
  /// True when both name the same storage system.
  bool isSameSystem(const StorageSystem& other) const noexcept;

protected:
  /// Names the system held by `impl`, shared with every copy.
  explicit StorageSystem(std::shared_ptr<detail::StorageSystemImpl> impl);
  /// The shared state; copies of one system hold the same pointer.
  std::shared_ptr<detail::StorageSystemImpl> impl_;
};

/// A copyable handle naming one storage system. Copies name the same system.
class OPCFS_EXPORT StorageSystemReference : public StorageSystem {
public:
  /// A new storage system that serves "file" from the native file system.
  StorageSystemReference();
  /** @{ */
  /// Equal when both name the same system (`isSameSystem`).
  bool operator==(const StorageSystemReference& other) const noexcept {
    return isSameSystem(other);
  }
  bool operator!=(const StorageSystemReference& other) const noexcept {
    return !isSameSystem(other);
  }
  /** @} */
};

// ---- entries --------------------------------------------------------------------

/// What `File::getAttributes` reports of a file.
class OPCFS_EXPORT FileAttributes {
public:
  /// Attributes of a file of `size` bytes.
  explicit FileAttributes(std::uint64_t size) : size_(size) {}
  /// The size in bytes.
  std::uint64_t getSize() const noexcept { return size_; }

private:
  std::uint64_t size_;
};

/// A file at an IRI of a storage system; making one asks nothing of the storage.
class OPCFS_EXPORT File {
public:
  /// The file at `iri` of `storage`; whether it exists is not checked.
  File(const AbsoluteIRI& iri, const StorageSystemReference& storage);
  /// Asks the provider for the size. NotFound when nothing is there;
  /// InvalidIRIException for the empty IRI, UnsupportedIRISchemeException
  /// for a scheme the storage system does not serve. The "file" provider
  /// follows a link; a folder is NotSupported.
  FileAttributes getAttributes() const;
  /// Asks the provider for the file's version (Provider::version): an opaque
  /// tag that stays the same until the file is replaced or written. "file"
  /// follows a link and gives a tag of device, inode, size and the change and
  /// modification times to the nanosecond; the WebDAV and S3 providers give
  /// the server's entity tag. NotFound when nothing is there, NotSupported for
  /// a folder or a provider without versions; the IRI exceptions as
  /// getAttributes.
  std::string getVersion() const;
  /// The IRI the file was made with.
  const AbsoluteIRI& getIRI() const noexcept { return iri_; }
  /// The storage system the file was made with.
  const StorageSystemReference& getStorageSystem() const noexcept { return storage_; }

private:
  AbsoluteIRI iri_;
  StorageSystemReference storage_;
};

class ListEntry;
template <class Entry> class FolderListing;

/// A folder at an IRI of a storage system; making one asks nothing of the storage.
class OPCFS_EXPORT Folder {
public:
  /// The folder at `iri` of `storage`; whether it exists is not checked.
  Folder(const AbsoluteIRI& iri, const StorageSystemReference& storage);
  /// Creates the folder. For "file": its parent must exist (NotFound
  /// otherwise), and any entry already there is AlreadyExists.
  void createFolder();
  /// Creates the folder and every missing parent. For "file": an existing
  /// folder is success, another kind of entry there AlreadyExists.
  void createFolderRecursive();
  /// The folder's entries, in no particular order; `filter` must be empty
  /// (everything), any other is NotSupported. NotFound when no folder is there.
  FolderListing<ListEntry> listAll(const std::u16string& filter) const;
  /// Every entry below the folder, a folder's entries after the folder. The
  /// "file" provider lists a link to a folder as a folder but does not enter it.
  FolderListing<ListEntry> listAllRecursive(const std::u16string& filter) const;
  /// The IRI the folder was made with.
  const AbsoluteIRI& getIRI() const noexcept { return iri_; }
  /// The storage system the folder was made with.
  const StorageSystemReference& getStorageSystem() const noexcept { return storage_; }

private:
  AbsoluteIRI iri_;
  StorageSystemReference storage_;
};

/// An entry of either kind; which one it holds says what is stored at its IRI.
using FileOrFolder = boost::variant<File, Folder>;

/// One entry of a folder listing.
class OPCFS_EXPORT ListEntry {
public:
  /// Holds `entry`.
  explicit ListEntry(FileOrFolder entry) : entry_(std::move(entry)) {}
  /// The file or folder listed.
  const FileOrFolder& getFileOrFolder() const noexcept { return entry_; }

private:
  FileOrFolder entry_;
};

/// The entries of a listing, taken when the listing was made: later changes
/// to the folder do not show. A read-only range.
template <class Entry> class FolderListing {
public:
  /// Iterates the entries in listing order.
  using const_iterator = typename std::vector<Entry>::const_iterator;
  /// A listing of `entries`.
  explicit FolderListing(std::vector<Entry> entries) : entries_(std::move(entries)) {}
  /// The first entry.
  const_iterator begin() const { return entries_.begin(); }
  /// Past the last entry.
  const_iterator end() const { return entries_.end(); }
  /// The number of entries.
  std::size_t size() const { return entries_.size(); }

private:
  std::vector<Entry> entries_;
};

/// 0 a file, 1 a folder, 2 nothing at `iri`; a missing entry is not thrown.
/// For "file" a link counts as what it points to, a dangling link as a file.
OPCFS_EXPORT std::uint32_t exists(const AbsoluteIRI& iri, const StorageSystemReference& storage);
/// The entry at `iri`; NotFound when there is none.
OPCFS_EXPORT FileOrFolder makeFileOrFolder(const AbsoluteIRI& iri,
                                           const StorageSystemReference& storage);
/// For "file": the owner write bit (a final link is followed).
OPCFS_EXPORT bool isWritable(const FileOrFolder& entry);
/// For "file": false clears every write bit (0222), true sets the owner's
/// (0200); the other bits stay. A final link is never followed (NotSupported).
OPCFS_EXPORT void setWritable(const FileOrFolder& entry, bool writable);
/// The last-modified time (UTC). For "file": a link is followed; NotFound
/// when nothing is there.
OPCFS_EXPORT boost::posix_time::ptime getLastModified(const FileOrFolder& entry);
/// Sets the last-modified time (UTC). For "file": the access time is set
/// with it, a final link is not followed, and a special value
/// (not-a-date-time, infinity) is NotSupported.
OPCFS_EXPORT void setLastModified(const FileOrFolder& entry, const boost::posix_time::ptime& time);
/// Removes the entry (policy RemoveIfEmpty: a folder that holds anything is
/// DirectoryNotEmpty) or the entry with everything in it; NotFound when
/// nothing is there.
OPCFS_EXPORT void remove(const FileOrFolder& entry, const FolderRemovalPolicy& policy);
/// Copies `from` onto `to` within one provider of one storage system
/// (otherwise NotSupported); the kind of `from` decides. An existing
/// destination is AlreadyExists unless the policy is Replace. An entry copied
/// onto itself fails (AlreadyExists) and is never truncated. A folder is
/// copied with its content; a replaced folder is first copied beside the
/// destination, so that a failed copy leaves the old one in place. A folder
/// is never copied into itself or onto a folder that holds it (NotSupported).
OPCFS_EXPORT void copy(const FileOrFolder& from, const FileOrFolder& to,
                       const provider::ReplacementPolicy& policy);
/// Renames `from` to `to` within one provider of one storage system. With
/// DoNotReplace an existing destination is AlreadyExists (checked before the
/// rename, not atomically); with Replace a file, or an empty folder, is
/// replaced. A folder is never moved into itself (InvalidArgument), nor with
/// Replace onto a file (NotAFolder), whichever provider serves it. For
/// "file" a move to another file system copies and removes.
OPCFS_EXPORT void move(const FileOrFolder& from, const FileOrFolder& to,
                       const provider::ReplacementPolicy& policy);

// ---- streams --------------------------------------------------------------------

/// Reads a file of a storage system. failbit is set when the provider gives
/// no buffer; an exception of the provider while opening (the "file"
/// provider throws vfs::Exception: NotFound, AccessDenied, NotSupported for a
/// folder...) leaves the constructor.
class OPCFS_EXPORT ifstream : public std::istream {
public:
  /// Opens `file` through its provider with `mode` (the "file" provider adds
  /// in). InvalidIRIException for the empty IRI, UnsupportedIRISchemeException
  /// for a scheme that is not served.
  ifstream(const File& file, std::ios_base::openmode mode);
  ~ifstream() override;

private:
  std::unique_ptr<std::streambuf> buf_;
};

/// Implemented by a provider's output buffer that keeps why its last
/// write-out failed, so that ofstream can hand the reason on.
class OPCFS_EXPORT WriteFailureSource {
public:
  virtual ~WriteFailureSource();
  /// The exception of the last failed write-out (a vfs::Exception that
  /// names the server's refusal, say); null when none failed.
  virtual std::exception_ptr writeFailure() const noexcept = 0;
};

/// Writes a file of a storage system. failbit is set when the provider gives
/// no buffer, and a provider's exception while opening leaves the
/// constructor, as for ifstream; a failed write or final write-out shows in
/// the stream's state after flush(). A flush hands the data to the provider;
/// for "file" it is not synced (as with std::ofstream).
class OPCFS_EXPORT ofstream : public std::ostream {
public:
  /// Opens `file` through its provider with `mode` (the "file" provider adds
  /// out and opens as std::filebuf does: out creates or empties the file,
  /// app appends). Throws as ifstream.
  ofstream(const File& file, std::ios_base::openmode mode);
  ~ofstream() override;
  /// Why the last write-out failed, when the provider's buffer keeps it
  /// (WriteFailureSource); null otherwise or when none failed.
  std::exception_ptr writeFailure() const noexcept {
    const auto* source = dynamic_cast<const WriteFailureSource*>(buf_.get());
    return source ? source->writeFailure() : nullptr;
  }

private:
  std::unique_ptr<std::streambuf> buf_;
};

} // namespace vfs
} // namespace zorvan::storage
