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

/// An absolute IRI in normalised form: scheme in lower case, dot segments
/// removed (RFC 3986), percent-encoding in upper case and only where an IRI
/// may not hold a character literally. Non-ASCII characters are kept as
/// characters; bytes that are not UTF-8 stay percent-encoded.
class OPCFS_EXPORT AbsoluteIRI {
public:
  /// An empty IRI (prints as ""); used for a missing location.
  AbsoluteIRI();
  /// Parses `iri`. Throws InvalidIRIException for a string that is not an
  /// absolute IRI and UnsupportedIRISchemeException for a scheme that no
  /// storage system of the process serves.
  explicit AbsoluteIRI(const std::u16string& iri);
  /// `relative` (an IRI reference: "%XX" escapes are kept, characters an IRI
  /// may not hold are encoded) placed under the folder `base`.
  AbsoluteIRI(const AbsoluteIRI& base, const std::u16string& relative);

  bool empty() const noexcept;
  std::u16string toString() const;
  std::u16string getScheme() const;
  /// The path, percent-decoded ("/a b/c" for "file:///a%20b/c").
  std::u16string getPath() const;
  /// The last path segment, percent-decoded; empty for the root.
  std::u16string getName() const;
  bool hasParent() const;
  AbsoluteIRI getParent() const;

  bool operator==(const AbsoluteIRI& other) const;
  bool operator!=(const AbsoluteIRI& other) const { return !(*this == other); }

private:
  std::u16string text_; // normalised printed form
};

/// True when `text` begins with a scheme of at least two characters
/// (RFC 3986 syntax), ":" and "/". A native path does not.
OPCFS_EXPORT bool hasIRIPrefix(const std::u16string& text);
/// The IRI of `scheme` for a native path; a relative path is made absolute
/// against the current folder first. For "file" this is "file:///abs/path".
OPCFS_EXPORT AbsoluteIRI toAbsoluteIRI(const std::u16string& scheme,
                                       const qel::filesystem::basic_path& path);
OPCFS_EXPORT AbsoluteIRI toAbsoluteIRI(const std::u16string& scheme, const std::u16string& path);
/// The native path of a "file" IRI: host empty or "localhost", dot segments
/// removed. Throws InvalidIRIException for any other host, a percent-encoded
/// NUL or "/" inside a segment, and UnsupportedIRISchemeException for
/// another scheme.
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
  /// `message` replaces the default text of `code`.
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
  /// Serves `scheme` (lower case) through `provider`, replacing any earlier one.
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
  /// The folder's entries; `filter` must be empty (everything).
  FolderListing<ListEntry> listAll(const std::u16string& filter) const;
  /// Every entry below the folder, a folder's entries after the folder.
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
OPCFS_EXPORT std::uint32_t exists(const AbsoluteIRI& iri, const StorageSystemReference& storage);
/// The entry at `iri`; NotFound when there is none.
OPCFS_EXPORT FileOrFolder makeFileOrFolder(const AbsoluteIRI& iri,
                                           const StorageSystemReference& storage);
OPCFS_EXPORT bool isWritable(const FileOrFolder& entry);
OPCFS_EXPORT void setWritable(const FileOrFolder& entry, bool writable);
OPCFS_EXPORT boost::posix_time::ptime getLastModified(const FileOrFolder& entry);
OPCFS_EXPORT void setLastModified(const FileOrFolder& entry, const boost::posix_time::ptime& time);
OPCFS_EXPORT void remove(const FileOrFolder& entry, const FolderRemovalPolicy& policy);
/// Copies `from` onto `to` within one storage system. An entry copied onto
/// itself fails (never truncated); a folder is copied with its content.
OPCFS_EXPORT void copy(const FileOrFolder& from, const FileOrFolder& to,
                       const provider::ReplacementPolicy& policy);
OPCFS_EXPORT void move(const FileOrFolder& from, const FileOrFolder& to,
                       const provider::ReplacementPolicy& policy);

// ---- streams --------------------------------------------------------------------

/// Reads a file of a storage system. failbit is set when it cannot be opened.
class OPCFS_EXPORT ifstream : public std::istream {
public:
  ifstream(const File& file, std::ios_base::openmode mode);
  ~ifstream() override;

private:
  std::unique_ptr<std::streambuf> buf_;
};

/// Writes a file of a storage system. failbit is set when it cannot be
/// opened; a failed write or final write-out shows in the stream's state
/// after flush().
class OPCFS_EXPORT ofstream : public std::ostream {
public:
  ofstream(const File& file, std::ios_base::openmode mode);
  ~ofstream() override;

private:
  std::unique_ptr<std::streambuf> buf_;
};

} // namespace vfs
} // namespace zorvan::storage
