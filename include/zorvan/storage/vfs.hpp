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

/// Failure kinds of the storage layer.
enum ErrorCode : std::int32_t {
  DirectoryNotEmpty = 0,
  NoSuchDevice = 1,
  AccessDenied = 2,
  AlreadyExists = 3,
  NotFound = 4,
  ReadOnly = 5,
  FileTooLarge = 6,
  TryAgain = 7,
  NoSpace = 8,
  IOError = 9,
  NotRecoverable = 10,
  NotSupported = 11
};

/// What remove does with a folder.
enum FolderRemovalPolicy : std::uint32_t {
  RemoveIfEmpty = 0, ///< a folder that holds anything is not removed (DirectoryNotEmpty)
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
  /// `relative` (an IRI reference: "%XX" escapes are kept, characters an IRI
  /// may not hold are encoded) placed under the folder `base`: resolved as
  /// RFC 3986 says against `base` with a final "/" and without its query or
  /// fragment. An empty `relative` gives `base`. Throws as the parsing one.
  AbsoluteIRI(const AbsoluteIRI& base, const std::u16string& relative);

  bool empty() const noexcept;
  std::u16string toString() const;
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

  bool operator==(const AbsoluteIRI& other) const;
  bool operator!=(const AbsoluteIRI& other) const { return !(*this == other); }

private:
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
/// holding U+0000 or another unpaired surrogate.
OPCFS_EXPORT AbsoluteIRI toAbsoluteIRI(const std::u16string& scheme,
                                       const qel::filesystem::basic_path& path);
OPCFS_EXPORT AbsoluteIRI toAbsoluteIRI(const std::u16string& scheme, const std::u16string& path);
/// The native path of a "file" IRI: host empty or "localhost", dot segments
/// removed; the exact inverse of toAbsoluteIRI for a native absolute path in
/// native form. Throws InvalidIRIException for any other authority, a path
/// that is not absolute, a query or fragment (no file holds them), a
/// percent-encoded NUL or "/" inside a segment, and
/// UnsupportedIRISchemeException for another scheme.
OPCFS_EXPORT std::u16string fromAbsoluteIRI(const AbsoluteIRI& iri);

// ---- exceptions -----------------------------------------------------------------

/// A string that is not an absolute IRI.
class OPCFS_EXPORT InvalidIRIException : public std::runtime_error {
public:
  explicit InvalidIRIException(std::u16string iri, const std::string& reason = "Invalid IRI");
  ~InvalidIRIException() override;
  const std::u16string& getInvalidIRIString() const noexcept { return iri_; }

private:
  std::u16string iri_;
};

/// An IRI whose scheme is not served.
class OPCFS_EXPORT UnsupportedIRISchemeException : public std::runtime_error {
public:
  explicit UnsupportedIRISchemeException(std::u16string scheme);
  ~UnsupportedIRISchemeException() override;
  const std::u16string& getScheme() const noexcept { return scheme_; }

private:
  std::u16string scheme_;
};

/// A failure of a storage operation.
class OPCFS_EXPORT Exception : public std::exception {
public:
  Exception(ErrorCode code, AbsoluteIRI location);
  /// `message` replaces the default text of `code` (an empty one keeps it).
  Exception(ErrorCode code, AbsoluteIRI location, std::string message);
  ~Exception() override;
  const char* what() const noexcept override { return message_.c_str(); }
  ErrorCode getErrorCode() const noexcept { return code_; }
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
  void registerProvider(const std::u16string& scheme,
                        std::shared_ptr<provider::Provider> provider);
  /// The provider for `scheme`; throws UnsupportedIRISchemeException when none.
  std::shared_ptr<provider::Provider> getProvider(const std::u16string& scheme) const;
  /// True when both name the same storage system.
  bool isSameSystem(const StorageSystem& other) const noexcept;

protected:
  explicit StorageSystem(std::shared_ptr<detail::StorageSystemImpl> impl);
  std::shared_ptr<detail::StorageSystemImpl> impl_;
};

/// A copyable handle naming one storage system. Copies name the same system.
class OPCFS_EXPORT StorageSystemReference : public StorageSystem {
public:
  /// A new storage system that serves "file" from the native file system.
  StorageSystemReference();
  bool operator==(const StorageSystemReference& other) const noexcept {
    return isSameSystem(other);
  }
  bool operator!=(const StorageSystemReference& other) const noexcept {
    return !isSameSystem(other);
  }
};

// ---- entries --------------------------------------------------------------------

class OPCFS_EXPORT FileAttributes {
public:
  explicit FileAttributes(std::uint64_t size) : size_(size) {}
  std::uint64_t getSize() const noexcept { return size_; }

private:
  std::uint64_t size_;
};

/// A file at an IRI of a storage system; making one asks nothing of the storage.
class OPCFS_EXPORT File {
public:
  File(const AbsoluteIRI& iri, const StorageSystemReference& storage);
  FileAttributes getAttributes() const;
  const AbsoluteIRI& getIRI() const noexcept { return iri_; }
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
  Folder(const AbsoluteIRI& iri, const StorageSystemReference& storage);
  void createFolder();
  /// Creates the folder and every missing parent.
  void createFolderRecursive();
  /// The folder's entries, in no particular order; `filter` must be empty
  /// (everything), any other is NotSupported. NotFound when no folder is there.
  FolderListing<ListEntry> listAll(const std::u16string& filter) const;
  /// Every entry below the folder, a folder's entries after the folder. The
  /// "file" provider lists a link to a folder as a folder but does not enter it.
  FolderListing<ListEntry> listAllRecursive(const std::u16string& filter) const;
  const AbsoluteIRI& getIRI() const noexcept { return iri_; }
  const StorageSystemReference& getStorageSystem() const noexcept { return storage_; }

private:
  AbsoluteIRI iri_;
  StorageSystemReference storage_;
};

using FileOrFolder = boost::variant<File, Folder>;

class OPCFS_EXPORT ListEntry {
public:
  explicit ListEntry(FileOrFolder entry) : entry_(std::move(entry)) {}
  const FileOrFolder& getFileOrFolder() const noexcept { return entry_; }

private:
  FileOrFolder entry_;
};

template <class Entry> class FolderListing {
public:
  using const_iterator = typename std::vector<Entry>::const_iterator;
  explicit FolderListing(std::vector<Entry> entries) : entries_(std::move(entries)) {}
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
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
OPCFS_EXPORT boost::posix_time::ptime getLastModified(const FileOrFolder& entry);
/// For "file": not-a-date-time is NotSupported.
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
/// replaced. For "file" a move to another file system copies and removes.
OPCFS_EXPORT void move(const FileOrFolder& from, const FileOrFolder& to,
                       const provider::ReplacementPolicy& policy);

// ---- streams --------------------------------------------------------------------

/// Reads a file of a storage system. failbit is set when the provider gives
/// no buffer; an exception of the provider while opening (the "file"
/// provider throws vfs::Exception: NotFound, AccessDenied, NotSupported for a
/// folder...) leaves the constructor.
class OPCFS_EXPORT ifstream : public std::istream {
public:
  ifstream(const File& file, std::ios_base::openmode mode);
  ~ifstream() override;

private:
  std::unique_ptr<std::streambuf> buf_;
};

/// Writes a file of a storage system. failbit is set when the provider gives
/// no buffer, and a provider's exception while opening leaves the
/// constructor, as for ifstream; a failed write or final write-out shows in
/// the stream's state after flush(). For "file" a flush puts the data on
/// stable storage.
class OPCFS_EXPORT ofstream : public std::ostream {
public:
  ofstream(const File& file, std::ios_base::openmode mode);
  ~ofstream() override;

private:
  std::unique_ptr<std::streambuf> buf_;
};

} // namespace vfs
} // namespace zorvan::storage
