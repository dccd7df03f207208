// SPDX-License-Identifier: Apache-2.0
#pragma once

/// \file
/// The library's exception type and the one file-system interface that both
/// back-ends (native paths and IRIs of a storage system) implement.

#include <opc/opcfs_export.hpp>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <ios>
#include <istream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace opc {

/// The library's exception: a message and a copy of the failure's error code.
/// Error codes are Linux `errno` values in Boost's generic category (or the
/// system category for a native system error). Some utility functions throw
/// it with a default-constructed code; the message alone tells what failed.
class OPCFS_EXPORT Exception : public std::runtime_error {
public:
  /// `what` becomes the message returned by `what()`; `code` is kept as given,
  /// so a default-constructed one does not count as a failure.
  Exception(const std::string& what, boost::system::error_code code);
  ~Exception() override;

  /// The code of the failure, as given to the constructor.
  const boost::system::error_code& code() const noexcept { return code_; }

private:
  boost::system::error_code code_;
};

/// Permission bit set: octal POSIX mode bits plus attribute flags of the
/// native layer (0x1000, 0x2000, 0x4000, 0x8000 and 0x10000). 0xFFFF means
/// "unknown": `getPermissions` returns it on failure and `setPermissions`
/// with it changes nothing.
struct Perms {
  /// The bits by name; values of other bits are written as casts.
  enum Perms_tag : std::uint32_t {
    no_perms = 0,
    owner_read = 0400,
    owner_write = 0200,
    owner_exe = 0100,
    owner_all = 0700,
    group_read = 040,
    group_write = 020,
    group_exe = 010,
    group_all = 070,
    others_read = 04,
    others_write = 02,
    others_exe = 01,
    others_all = 07,
    all_all = 0777,
    perms_not_known = 0xFFFF
  };

  /// \name Combining permission bits
  /// Bitwise operators on `Perms::Perms_tag` that keep the type, so that
  /// `Perms::owner_read | Perms::owner_write` can be passed where a
  /// `Perms_tag` is expected. `~` complements all 32 bits, as for
  /// `std::filesystem::perms`; combine it with `&` to clear bits.
  /** @{ */
  /// The bits set in `a` or in `b`.
  friend constexpr Perms_tag operator|(Perms_tag a, Perms_tag b) noexcept {
    return static_cast<Perms_tag>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
  }
  /// The bits set in both `a` and `b`.
  friend constexpr Perms_tag operator&(Perms_tag a, Perms_tag b) noexcept {
    return static_cast<Perms_tag>(static_cast<std::uint32_t>(a) & static_cast<std::uint32_t>(b));
  }
  /// Every bit not set in `a`.
  friend constexpr Perms_tag operator~(Perms_tag a) noexcept {
    return static_cast<Perms_tag>(~static_cast<std::uint32_t>(a));
  }
  /// Adds the bits of `b` to `a`.
  friend constexpr Perms_tag& operator|=(Perms_tag& a, Perms_tag b) noexcept { return a = a | b; }
  /// Keeps only the bits of `a` that are also set in `b`.
  friend constexpr Perms_tag& operator&=(Perms_tag& a, Perms_tag b) noexcept { return a = a & b; }
  /** @} */
};

/// What `copy` does about an existing destination.
enum class ExistsMode : std::uint32_t {
  Default = 0,      ///< copy without asking to overwrite
  FailIfExists = 1, ///< as Default; the local back-end also refuses a folder onto an existing one
  Overwrite = 2     ///< an existing destination is replaced
};

class CommitOptions;

/// One file-system interface over native paths (`LocalFileSystemOps`) and
/// over IRIs of a storage system (`VirtualFileSystemOps`).
///
/// Every operation comes in up to two flavours. The error-code flavour takes a
/// trailing `boost::system::error_code&`, never throws, clears the code first
/// and sets it on failure; the result is then the failure value (false, 0,
/// 0xFFFF, not-a-date-time, an empty string or an empty pointer). The throwing
/// flavour throws `opc::Exception` whose text is the operation's name,
/// " failed: " and the back-end's message, and whose code is the back-end's.
///
/// All paths, names and IRIs are UTF-16. The class holds no state; callers
/// may derive their own back-ends by implementing the protected `do*`
/// operations, which report failure by filling `message` and `ec` and never
/// let an exception escape.
///
/// Where the contracts below name codes, they are those of the two back-ends
/// of this library: "local" for `LocalFileSystemOps`, "virtual" for
/// `VirtualFileSystemOps`, whose codes come from the storage layer (2 for
/// NotFound, 13 AccessDenied, 17 AlreadyExists, 39 DirectoryNotEmpty, 95
/// NotSupported, ...; 14 EFAULT for a string that is not a valid IRI and 97
/// EAFNOSUPPORT for a scheme no provider serves). On the local back-end a
/// path that cannot name a native file (U+0000, an unpaired surrogate) fails
/// with 22 (EINVAL), and a system error without a code of its own with its
/// `errno` in the system category.
class OPCFS_EXPORT FileSystemOps {
public:
  virtual ~FileSystemOps();

  /// Maps `path` to a path of the native file system. Returns false (and an
  /// empty `localPath`) when the path has no local equivalent. Local: always
  /// true, `localPath` is `path` unchanged. Virtual: true for a "file" IRI
  /// (its native path), false for any other scheme; a string that is not an
  /// IRI lets the storage layer's `InvalidIRIException` (or
  /// `UnsupportedIRISchemeException`) through.
  bool getLocalPath(const std::u16string& path, std::u16string& localPath);
  /// True when `path` is absolute in this back-end's syntax: local, when it
  /// begins with "/"; virtual, when it parses as an absolute IRI of a served
  /// scheme. Never fails.
  bool isAbsolutePath(const std::u16string& path);

  /** @{ */
  /// True when an entry exists at `path`; false, not a failure, when nothing
  /// is there. Local: a link counts as an entry (a dangling one too) and is
  /// not followed; a failure is a system error other than ENOENT/ENOTDIR
  /// (13 for a folder on the way that may not be searched). Virtual: asks the
  /// provider ("file": a link counts as what it names, a dangling one as a file).
  bool exists(const std::u16string& path, boost::system::error_code& ec) noexcept;
  bool exists(const std::u16string& path);
  /** @} */
  /** @{ */
  /// True for a regular file; false for anything else or nothing. Local: a
  /// link is not followed (a link to a file is not a file). Virtual ("file"):
  /// a link counts as what it names. Fails as `exists`.
  bool isFile(const std::u16string& path, boost::system::error_code& ec) noexcept;
  bool isFile(const std::u16string& path);
  /** @} */
  /** @{ */
  /// True for a folder; false for anything else or nothing. Local: a link is
  /// not followed. Virtual ("file"): a link to a folder is a folder. Fails as
  /// `exists`.
  bool isFolder(const std::u16string& path, boost::system::error_code& ec) noexcept;
  bool isFolder(const std::u16string& path);
  /** @} */
  /** @{ */
  /// True for a symbolic link (dangling or not); fails as `exists`. Virtual:
  /// always false and never fails, as the storage layer has no links.
  bool isSymlink(const std::u16string& path, boost::system::error_code& ec) noexcept;
  bool isSymlink(const std::u16string& path);
  /** @} */

  /** @{ */
  /// Permissions of the entry; 0xFFFF on failure. Local: the mode bits
  /// (0777) of the entry itself, a link not followed (a link reads 0777);
  /// 2 (ENOENT) when nothing is there. Virtual: 0644 when the entry may be
  /// written, else 0444 ("file": the owner write bit, a link followed);
  /// 2 when nothing is there.
  Perms::Perms_tag getPermissions(const std::u16string& path,
                                  boost::system::error_code& ec) noexcept;
  Perms::Perms_tag getPermissions(const std::u16string& path);
  /** @} */
  /** @{ */
  /// Writes permissions; 0xFFFF changes nothing and reports success. Local:
  /// sets the mode bits (`perms` & 0777; the attribute flags are ignored) of
  /// the entry itself: a link is never followed and fails with 95
  /// (EOPNOTSUPP); 2 when nothing is there, 13 (EACCES) when not allowed
  /// (EPERM included). Virtual: only writability is stored: any write bit
  /// (0222) in `perms` sets the owner's write bit, none clears all three;
  /// 2 when nothing is there, 95 for a link ("file").
  void setPermissions(const std::u16string& path, Perms::Perms_tag perms,
                      boost::system::error_code& ec) noexcept;
  void setPermissions(const std::u16string& path, Perms::Perms_tag perms);
  /** @} */

  /** @{ */
  /// Last-modified time (UTC, to the microsecond); not-a-date-time on
  /// failure, 2 (ENOENT) when nothing is there. Local: the time of the entry
  /// itself, a link not followed. Virtual ("file"): a link is followed.
  boost::posix_time::ptime getLastModifiedTime(const std::u16string& path,
                                               boost::system::error_code& ec) noexcept;
  boost::posix_time::ptime getLastModifiedTime(const std::u16string& path);
  /** @} */
  /** @{ */
  /// Sets the last-modified time (UTC) of the entry itself, the access time
  /// staying as it was: a link is not followed. 2 (ENOENT) when nothing is there.
  /// Local: not-a-date-time changes nothing and reports success, another
  /// special value (infinity) fails with 22 (EINVAL). Virtual: any special
  /// value fails with 95 (EOPNOTSUPP).
  void setLastModifiedTime(const std::u16string& path, boost::posix_time::ptime time,
                           boost::system::error_code& ec) noexcept;
  void setLastModifiedTime(const std::u16string& path, boost::posix_time::ptime time);
  /** @} */

  /** @{ */
  /// Size in bytes; 0 on failure, 2 (ENOENT) when nothing is there. Local:
  /// only a regular file has a size: a folder, a link (not followed) or any
  /// other entry fails with 21 (EISDIR). Virtual: the size the provider
  /// reports ("file": a link is followed, a folder fails with 95 EOPNOTSUPP).
  std::uint64_t getSizeInBytes(const std::u16string& path, boost::system::error_code& ec) noexcept;
  std::uint64_t getSizeInBytes(const std::u16string& path);
  /** @} */

  /** @{ */
  /// The text of a symbolic link, normalised as `normalizePath` does (it is
  /// not resolved against the link's folder); empty on failure. Local: 2
  /// (ENOENT) when nothing is there, 22 (EINVAL) for an entry that is not a
  /// link. Virtual: always fails with 95 (EOPNOTSUPP), "Symlinks are not
  /// supported".
  std::u16string getLinkTarget(const std::u16string& path, boost::system::error_code& ec) noexcept;
  std::u16string getLinkTarget(const std::u16string& path);
  /** @} */

  /** @{ */
  /// Appends the files (and links) under `folder` to `files`, as full paths,
  /// in no particular order; with `recursive`, also those of every folder
  /// below. What was appended before a failure stays. Local: an empty,
  /// missing or non-folder `folder` appends nothing and succeeds; links are
  /// listed, never followed or entered; devices, pipes and sockets are left
  /// out; paths are normalised; 13 (EACCES) for a folder that may not be
  /// read. Virtual: full IRIs of the
  /// files only ("file": a link to a folder counts as a folder and is left
  /// out); 2 when `folder` is not a folder; nothing is appended on failure.
  void getFiles(const std::u16string& folder, std::vector<std::u16string>& files, bool recursive,
                boost::system::error_code& ec) noexcept;
  void getFiles(const std::u16string& folder, std::vector<std::u16string>& files, bool recursive);
  /** @} */

  /** @{ */
  /// Opens a file for reading (`mode` | in); an empty pointer on failure. A
  /// link is followed. Local: the open's errno (2, 13, 21 for a folder, ...),
  /// or 5 (EIO) for a mode the stream refuses. Virtual: the storage layer's
  /// codes (2; 95 for a folder), or 5 for a stream that opened in a failed
  /// state (with an empty message).
  std::shared_ptr<std::istream> createInputStream(const std::u16string& path,
                                                  std::ios_base::openmode mode,
                                                  boost::system::error_code& ec) noexcept;
  std::shared_ptr<std::istream> createInputStream(const std::u16string& path,
                                                  std::ios_base::openmode mode);
  /** @} */
  /** @{ */
  /// Opens a file for writing (`mode` | out); an empty pointer on failure. As
  /// with std::filebuf, out (with or without trunc) creates or empties the
  /// file, app creates it and appends, in without trunc or app opens an
  /// existing file in place. A link is followed. Codes as for
  /// `createInputStream` (21 for a folder on the local back-end). The local
  /// back-end gives a std::ofstream (and createInputStream a std::ifstream);
  /// nothing is synced, as with std::ofstream. A failed write shows in the
  /// stream's state after `flush()`.
  std::shared_ptr<std::ostream> createOutputStream(const std::u16string& path,
                                                   std::ios_base::openmode mode,
                                                   boost::system::error_code& ec) noexcept;
  std::shared_ptr<std::ostream> createOutputStream(const std::u16string& path,
                                                   std::ios_base::openmode mode);
  /** @} */

  /** @{ */
  /// Creates one folder (mode 0777 less the umask on the local back-end).
  /// 17 (EEXIST) when any entry is already there, 2 (ENOENT) when the parent
  /// is missing, 13 (EACCES) when not allowed.
  void createFolder(const std::u16string& path, boost::system::error_code& ec) noexcept;
  void createFolder(const std::u16string& path);
  /** @} */
  /** @{ */
  /// Creates a folder and every missing parent. An existing folder is
  /// success; an existing entry of another kind at `path` fails with 17
  /// (EEXIST). Parents made before a failure stay.
  void createFolders(const std::u16string& path, boost::system::error_code& ec) noexcept;
  void createFolders(const std::u16string& path);
  /** @} */
  /** @{ */
  /// Creates a symbolic link (`first` is the link text, `second` the link).
  /// The text is stored as given and need not name anything. Local: 17
  /// (EEXIST) when `second` exists, 2 (ENOENT) when its folder is missing.
  /// Virtual: always fails with 95 (EOPNOTSUPP).
  void createSymlink(const std::u16string& first, const std::u16string& second,
                     boost::system::error_code& ec) noexcept;
  void createSymlink(const std::u16string& first, const std::u16string& second);
  /** @} */

  /** @{ */
  /// Copies one entry; `mode` says what happens to an existing destination.
  ///
  /// Local: a missing source fails with 2 (ENOENT), "Source does not exist: ".
  /// A regular file is copied with its mode (not synced, as cp does); an
  /// existing destination file is overwritten only with `Overwrite`, else 17
  /// (EEXIST); a folder as destination is 21 (EISDIR), the source itself 22
  /// (EINVAL); a destination the copy created is removed when it fails. A
  /// folder is copied with its content (links as links): with `FailIfExists`
  /// an existing destination is 17, "Destination exists: "; with
  /// `Overwrite` it is replaced only once the copy is complete (the copy is
  /// made under a fresh name beside it and swapped in, then the old one is
  /// removed; a failed copy leaves the old destination as it was and nothing
  /// temporary); with `Default` the content is merged into it and a file
  /// already there is 17. A folder copy whose destination is the source, lies
  /// inside it or holds it, however spelt (links, "..", a trailing "/",
  /// another mount of the same folder), is 22 before anything is written or
  /// removed. A link is copied as a
  /// link (17 when the destination exists, whatever `mode`). Devices, pipes
  /// and sockets are skipped without failure.
  ///
  /// Virtual: `Overwrite` replaces, the other modes fail with 17 on an
  /// existing destination; an entry copied onto itself is 17 and never
  /// truncated; a folder into itself, or across providers or storage
  /// systems, is 95 (EOPNOTSUPP); a replaced folder is first copied beside
  /// the destination, so that a failed copy leaves the old one in place.
  void copy(const std::u16string& from, const std::u16string& to, ExistsMode mode,
            boost::system::error_code& ec) noexcept;
  void copy(const std::u16string& from, const std::u16string& to, ExistsMode mode);
  /** @} */
  /** @{ */
  /// Renames (moves) one entry, replacing an existing destination file (or
  /// an empty folder by a folder); a link is renamed itself. Local: rename(2)
  /// (18 EXDEV, system category, across file systems; 39 ENOTEMPTY for a
  /// folder onto a folder that holds anything; 2 when `from` is missing; the
  /// message names the path at fault),
  /// then the destination's folder is synced, so the rename survives a power
  /// loss; a failed sync is reported although the rename took place.
  /// Virtual: within one provider of one storage system, else 95; "file"
  /// copies and removes across file systems.
  void rename(const std::u16string& from, const std::u16string& to,
              boost::system::error_code& ec) noexcept;
  void rename(const std::u16string& from, const std::u16string& to);
  /** @} */
  /** @{ */
  /// Removes one entry: a file, a link (never what it names) or an empty
  /// folder; a folder that holds anything fails with 39 (ENOTEMPTY). Local:
  /// nothing at `path` is success; a trailing "/" on a file or a link (a link
  /// to a folder too) fails with 20 (ENOTDIR) and removes nothing. Virtual:
  /// nothing at `path` is 2 (ENOENT).
  void remove(const std::u16string& path, boost::system::error_code& ec) noexcept;
  void remove(const std::u16string& path);
  /** @} */
  /** @{ */
  /// Removes an entry and, for a folder, everything in it. A link is removed
  /// itself and never leads the walk elsewhere (local: also "link/"). What
  /// was removed before a failure stays removed. Local: nothing at `path` is
  /// success. Virtual: nothing at `path` is 2 (ENOENT).
  void removeAll(const std::u16string& path, boost::system::error_code& ec) noexcept;
  void removeAll(const std::u16string& path);
  /** @} */

  /** @{ */
  /// Replaces the file at `target` (held by this object) with the content of
  /// `source` (held by `sourceOps`, which may be this object) through a
  /// temporary file and a rename, keeping a backup when `options` ask for one
  /// and carrying the old file's permissions over to the new one.
  ///
  /// The new content is copied (`source` stays) into a temporary file beside
  /// the target, put on stable storage, and renamed onto the target, so a
  /// reader sees the old or the new file, never a mix. On native paths and
  /// "file" IRIs the temporary file is owner-only (unnamed where the file
  /// system allows) and gets the old file's mode, owner and group (where the
  /// process may set them), ACLs and extended attributes before the rename;
  /// other back-ends get the old permissions after it. The new content is
  /// read before the backup is written, so the backup itself may be the
  /// source. A FIFO, device or socket as `source` is refused before anything
  /// is created. A linked target is replaced by a regular file; the link's
  /// mode and the file it named stay. A target that did not exist is created
  /// with mode 0644. With a backup, the old content (of the file a linked
  /// target names) is kept as target + `CommitOptions::backupExtension()`, or
  /// with "2" to "5" appended when that name cannot be written, with the old
  /// permissions and time; an existing backup of that name is replaced. The
  /// callback receives the backup's name once the target holds the new
  /// content; an exception it throws is reported as the commit's failure.
  ///
  /// On failure before the rename the target is unchanged (a mode changed to
  /// replace it is restored), the temporary file removed, and a backup made
  /// by then stays. A failed sync of the folder after the rename is reported
  /// although the target holds the new content.
  ///
  /// The message is "Could not commit changes:  " + the first failure's
  /// text + " " + its code's message; the code is that failure's:
  /// - 21 (EISDIR) for a folder as `source` ("Source is a folder: "), 22
  ///   (EINVAL) for a FIFO, device or socket ("Source is not a regular file: ");
  /// - 13 (EACCES) for
  ///   "Could not get attributes or permissions of existing package" and
  ///   "Could not set attributes or permissions of new package" (the new
  ///   file is then in place);
  /// - the write's errno (28 ENOSPC for a full disk) when a copy through
  ///   streams could not be written;
  /// - 5 (EIO) for another incomplete copy or a failure that carried no
  ///   failing code.
  void replaceFileWithBackup(const std::u16string& target, FileSystemOps& sourceOps,
                             const std::u16string& source, const CommitOptions& options,
                             boost::system::error_code& ec) noexcept;
  void replaceFileWithBackup(const std::u16string& target, FileSystemOps& sourceOps,
                             const std::u16string& source, const CommitOptions& options);
  /** @} */

  /** @{ */
  /// The version of the file at `path`, links followed: an opaque tag that
  /// stays the same until the file is replaced or written, to hand to
  /// `CommitOptions::expectedVersion` so that a save never overwrites a
  /// change made since the read. Compare tags as a whole; they mean nothing
  /// across back-ends. Empty on failure: 2 (ENOENT) when nothing is there,
  /// 95 (EOPNOTSUPP) from a back-end or provider that keeps no versions (the
  /// default of `doGetVersion`).
  ///
  /// Local and "file" IRIs: a tag of the file's device, inode, size and
  /// change and modification times to the nanosecond; a folder fails with
  /// 21 (EISDIR) locally and 95 on "file" IRIs, another kind of entry with 95.
  /// The times come from the file system's clock, which ticks every few
  /// milliseconds: a write in place that keeps the size within one tick of
  /// the read goes unseen. WebDAV: the server's entity tag (getetag); S3: the
  /// object's ETag; a folder, or a server that reports no tag, fails with 95.
  std::string getVersion(const std::u16string& path, boost::system::error_code& ec) noexcept;
  std::string getVersion(const std::u16string& path);
  /** @} */

  /// A name in `folder` that does not exist yet; nothing is created, so the
  /// name may be taken before it is used. The name is `folder` + "/." + 16
  /// random hex digits + ".tmp", normalised; an empty `folder` means the
  /// temporary folder (`opc::util::getTempDir()`, as a "file" IRI on the
  /// virtual back-end). Throws `opc::Exception` when the name cannot be
  /// checked, with the codes of `exists` (virtual: also 14 for a folder that
  /// is not an IRI).
  std::u16string getTempName(const std::u16string& folder);
  /// The parent of `path` in normalised form; empty when there is none ("/",
  /// a bare name, the root of an IRI). Virtual: throws `opc::Exception` (14)
  /// for a string that is not an IRI.
  std::u16string getParentPath(const std::u16string& path);
  /// The last component of `path` (empty for the root). Virtual: the last
  /// segment, percent-decoded, one final "/" ignored; a string that is not an
  /// IRI throws the storage layer's `InvalidIRIException` (not
  /// `opc::Exception`). Local: never fails.
  std::u16string getFilename(const std::u16string& path);
  /// The extension of the last component, without its dot: what follows the
  /// last "." ("gz" for "a.tar.gz", "profile" for ".profile", empty for "a"
  /// and "a."). Fails as `getFilename`.
  std::u16string getExtension(const std::u16string& path);
  /// `relative` placed under `base`; one leading "/" of `relative` is dropped.
  /// Local: joined with one "/" and normalised ("." dropped, ".." kept); an
  /// empty `base` gives the rest of `relative`. Virtual: `relative` is an IRI reference
  /// resolved against `base` as a folder (so ".." may leave it); throws
  /// `opc::Exception` (14) for an invalid IRI.
  std::u16string appendPath(const std::u16string& base, const std::u16string& relative);
  /// The back-end's normalised form of `path`. Local: "/"-separated, repeated
  /// separators and "." components dropped, no trailing "/" but the root's,
  /// ".." kept; never fails. Virtual: an IRI in its normalised printed form;
  /// a native path becomes a "file" IRI (made absolute against the current
  /// folder); throws `opc::Exception` (14 invalid, 97 unserved scheme).
  std::u16string normalizePath(const std::u16string& path);

protected:
  /// \name Back-end operations
  /// Each implements the public operation of the same name. A failure is
  /// reported by setting `ec` to a failing code and `message` to the text
  /// that follows "<operation> failed: "; the result is then the failure
  /// value. The public operations clear `ec` and `message` before the call
  /// and pass the outcome on unchanged. An operation with an error-code
  /// flavour must not let an exception escape (that flavour is noexcept);
  /// from the others (the name helpers, `doGetLocalPath`, `doIsAbsolutePath`)
  /// an exception reaches the caller unchanged.
  /** @{ */
  /// Implements `getTempName()`.
  virtual std::u16string doGetTempName(const std::u16string& folder, std::string& message,
                                       boost::system::error_code& ec) = 0;
  /// Implements `getParentPath()`.
  virtual std::u16string doGetParentPath(const std::u16string& path, std::string& message,
                                         boost::system::error_code& ec) = 0;
  /// Implements `getFilename()`.
  virtual std::u16string doGetFilename(const std::u16string& path, std::string& message,
                                       boost::system::error_code& ec) = 0;
  /// Implements `getExtension()`.
  virtual std::u16string doGetExtension(const std::u16string& path, std::string& message,
                                        boost::system::error_code& ec) = 0;
  /// Implements `appendPath()`.
  virtual std::u16string doAppendPath(const std::u16string& base, const std::u16string& relative,
                                      std::string& message, boost::system::error_code& ec) = 0;
  /// Implements `normalizePath()`.
  virtual std::u16string doNormalizePath(const std::u16string& path, std::string& message,
                                         boost::system::error_code& ec) = 0;
  /// Implements `getLocalPath()`, which clears `localPath` when this returns
  /// false.
  virtual bool doGetLocalPath(const std::u16string& path, std::u16string& localPath) = 0;
  /// Implements `isAbsolutePath()`.
  virtual bool doIsAbsolutePath(const std::u16string& path) = 0;
  /// Implements `exists()`.
  virtual bool doExists(const std::u16string& path, std::string& message,
                        boost::system::error_code& ec) = 0;
  /// Implements `isFile()`.
  virtual bool doIsFile(const std::u16string& path, std::string& message,
                        boost::system::error_code& ec) = 0;
  /// Implements `isFolder()`.
  virtual bool doIsFolder(const std::u16string& path, std::string& message,
                          boost::system::error_code& ec) = 0;
  /// Implements `isSymlink()`.
  virtual bool doIsSymlink(const std::u16string& path, std::string& message,
                           boost::system::error_code& ec) = 0;
  /// Implements `getPermissions()`; 0xFFFF on failure.
  virtual Perms::Perms_tag doGetPermissions(const std::u16string& path, std::string& message,
                                            boost::system::error_code& ec) = 0;
  /// Implements `setPermissions()`; must treat 0xFFFF as "change nothing".
  virtual void doSetPermissions(const std::u16string& path, Perms::Perms_tag perms,
                                std::string& message, boost::system::error_code& ec) = 0;
  /// Implements `getLastModifiedTime()`; not-a-date-time on failure.
  virtual boost::posix_time::ptime doGetLastModifiedTime(const std::u16string& path,
                                                         std::string& message,
                                                         boost::system::error_code& ec) = 0;
  /// Implements `setLastModifiedTime()`.
  virtual void doSetLastModifiedTime(const std::u16string& path, boost::posix_time::ptime time,
                                     std::string& message, boost::system::error_code& ec) = 0;
  /// Implements `getSizeInBytes()`; 0 on failure.
  virtual std::uint64_t doGetSizeInBytes(const std::u16string& path, std::string& message,
                                         boost::system::error_code& ec) = 0;
  /// Implements `getLinkTarget()`; empty on failure.
  virtual std::u16string doGetLinkTarget(const std::u16string& path, std::string& message,
                                         boost::system::error_code& ec) = 0;
  /// Implements `getFiles()`: appends to `files`, never clears it.
  virtual void doGetFiles(const std::u16string& folder, std::vector<std::u16string>& files,
                          bool recursive, std::string& message, boost::system::error_code& ec) = 0;
  /// Implements `createInputStream()`; an empty pointer on failure.
  virtual std::shared_ptr<std::istream> doCreateInputStream(const std::u16string& path,
                                                            std::ios_base::openmode mode,
                                                            std::string& message,
                                                            boost::system::error_code& ec) = 0;
  /// Implements `createOutputStream()`; an empty pointer on failure.
  virtual std::shared_ptr<std::ostream> doCreateOutputStream(const std::u16string& path,
                                                             std::ios_base::openmode mode,
                                                             std::string& message,
                                                             boost::system::error_code& ec) = 0;
  /// Implements `createFolder()`.
  virtual void doCreateFolder(const std::u16string& path, std::string& message,
                              boost::system::error_code& ec) = 0;
  /// Implements `createFolders()`.
  virtual void doCreateFolders(const std::u16string& path, std::string& message,
                               boost::system::error_code& ec) = 0;
  /// Implements `createSymlink()`.
  virtual void doCreateSymlink(const std::u16string& first, const std::u16string& second,
                               std::string& message, boost::system::error_code& ec) = 0;
  /// Implements `copy()`.
  virtual void doCopy(const std::u16string& from, const std::u16string& to, ExistsMode mode,
                      std::string& message, boost::system::error_code& ec) = 0;
  /// Implements `rename()`.
  virtual void doRename(const std::u16string& from, const std::u16string& to, std::string& message,
                        boost::system::error_code& ec) = 0;
  /// Implements `remove()`.
  virtual void doRemove(const std::u16string& path, std::string& message,
                        boost::system::error_code& ec) = 0;
  /// Implements `removeAll()`.
  virtual void doRemoveAll(const std::u16string& path, std::string& message,
                           boost::system::error_code& ec) = 0;
  /// Implements `replaceFileWithBackup()`. Both back-ends of this library
  /// share one implementation of the safe save, built on the public
  /// throwing operations of the two objects.
  virtual void doReplaceFileWithBackup(const std::u16string& target, FileSystemOps& sourceOps,
                                       const std::u16string& source, const CommitOptions& options,
                                       std::string& message, boost::system::error_code& ec) = 0;
  /// Implements `getVersion()`; empty on failure. Added after the others, so
  /// that a back-end written before it keeps building: this default reports
  /// 95 (EOPNOTSUPP), "Versions are not supported by this back-end", and a
  /// save asked to check a version on such a back-end fails with it.
  virtual std::string doGetVersion(const std::u16string& path, std::string& message,
                                   boost::system::error_code& ec);
  /** @} */
};

} // namespace opc
