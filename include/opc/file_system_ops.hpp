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
class OPCFS_EXPORT FileSystemOps {
public:
  virtual ~FileSystemOps();

  /// Maps `path` to a path of the native file system. Returns false (and an
  /// empty `localPath`) when the path has no local equivalent.
  bool getLocalPath(const std::u16string& path, std::u16string& localPath);
  /// True when `path` is absolute in this back-end's syntax.
  bool isAbsolutePath(const std::u16string& path);

  /// True when an entry exists at `path` (a dangling link exists).
  bool exists(const std::u16string& path, boost::system::error_code& ec) noexcept;
  bool exists(const std::u16string& path);
  /// True for a regular file; a link is not followed.
  bool isFile(const std::u16string& path, boost::system::error_code& ec) noexcept;
  bool isFile(const std::u16string& path);
  /// True for a folder; a link is not followed.
  bool isFolder(const std::u16string& path, boost::system::error_code& ec) noexcept;
  bool isFolder(const std::u16string& path);
  /// True for a symbolic link.
  bool isSymlink(const std::u16string& path, boost::system::error_code& ec) noexcept;
  bool isSymlink(const std::u16string& path);

  /// Permissions of the entry; 0xFFFF on failure.
  Perms::Perms_tag getPermissions(const std::u16string& path, boost::system::error_code& ec) noexcept;
  Perms::Perms_tag getPermissions(const std::u16string& path);
  /// Writes permissions; 0xFFFF changes nothing and reports success.
  void setPermissions(const std::u16string& path, Perms::Perms_tag perms,
                      boost::system::error_code& ec) noexcept;
  void setPermissions(const std::u16string& path, Perms::Perms_tag perms);

  /// Last-modified time (UTC); not-a-date-time on failure.
  boost::posix_time::ptime getLastModifiedTime(const std::u16string& path,
                                               boost::system::error_code& ec) noexcept;
  boost::posix_time::ptime getLastModifiedTime(const std::u16string& path);
  void setLastModifiedTime(const std::u16string& path, boost::posix_time::ptime time,
                           boost::system::error_code& ec) noexcept;
  void setLastModifiedTime(const std::u16string& path, boost::posix_time::ptime time);

  /// Size of a regular file in bytes; 0 on failure.
  std::uint64_t getSizeInBytes(const std::u16string& path, boost::system::error_code& ec) noexcept;
  std::uint64_t getSizeInBytes(const std::u16string& path);

  /// The text of a symbolic link, normalised; empty on failure.
  std::u16string getLinkTarget(const std::u16string& path, boost::system::error_code& ec) noexcept;
  std::u16string getLinkTarget(const std::u16string& path);

  /// Appends the files (and links) under `folder` to `files`, as full paths.
  /// What was appended before a failure stays.
  void getFiles(const std::u16string& folder, std::vector<std::u16string>& files, bool recursive,
                boost::system::error_code& ec) noexcept;
  void getFiles(const std::u16string& folder, std::vector<std::u16string>& files, bool recursive);

  /// Opens a file for reading; an empty pointer on failure.
  std::shared_ptr<std::istream> createInputStream(const std::u16string& path,
                                                  std::ios_base::openmode mode,
                                                  boost::system::error_code& ec) noexcept;
  std::shared_ptr<std::istream> createInputStream(const std::u16string& path,
                                                  std::ios_base::openmode mode);
  /// Opens a file for writing; an empty pointer on failure.
  std::shared_ptr<std::ostream> createOutputStream(const std::u16string& path,
                                                   std::ios_base::openmode mode,
                                                   boost::system::error_code& ec) noexcept;
  std::shared_ptr<std::ostream> createOutputStream(const std::u16string& path,
                                                   std::ios_base::openmode mode);

  /// Creates one folder.
  void createFolder(const std::u16string& path, boost::system::error_code& ec) noexcept;
  void createFolder(const std::u16string& path);
  /// Creates a folder and every missing parent.
  void createFolders(const std::u16string& path, boost::system::error_code& ec) noexcept;
  void createFolders(const std::u16string& path);
  /// Creates a symbolic link (`first` is the link text, `second` the link).
  void createSymlink(const std::u16string& first, const std::u16string& second,
                     boost::system::error_code& ec) noexcept;
  void createSymlink(const std::u16string& first, const std::u16string& second);

  /// Copies one entry; `mode` says what happens to an existing destination.
  void copy(const std::u16string& from, const std::u16string& to, ExistsMode mode,
            boost::system::error_code& ec) noexcept;
  void copy(const std::u16string& from, const std::u16string& to, ExistsMode mode);
  /// Renames (moves) one entry, replacing an existing destination file.
  void rename(const std::u16string& from, const std::u16string& to,
              boost::system::error_code& ec) noexcept;
  void rename(const std::u16string& from, const std::u16string& to);
  /// Removes one entry (a folder only when empty).
  void remove(const std::u16string& path, boost::system::error_code& ec) noexcept;
  void remove(const std::u16string& path);
  /// Removes an entry and, for a folder, everything in it.
  void removeAll(const std::u16string& path, boost::system::error_code& ec) noexcept;
  void removeAll(const std::u16string& path);

  /// Replaces the file at `target` (held by this object) with the content of
  /// `source` (held by `sourceOps`, which may be this object) through a
  /// temporary file and a rename, keeping a backup when `options` ask for one
  /// and carrying the old file's permissions over to the new one.
  void replaceFileWithBackup(const std::u16string& target, FileSystemOps& sourceOps,
                             const std::u16string& source, const CommitOptions& options,
                             boost::system::error_code& ec) noexcept;
  void replaceFileWithBackup(const std::u16string& target, FileSystemOps& sourceOps,
                             const std::u16string& source, const CommitOptions& options);

  /// A name in `folder` that does not exist yet; nothing is created.
  std::u16string getTempName(const std::u16string& folder);
  /// The parent of `path` in normalised form; empty when there is none.
  std::u16string getParentPath(const std::u16string& path);
  /// The last component of `path`.
  std::u16string getFilename(const std::u16string& path);
  /// The extension of the last component, without its dot.
  std::u16string getExtension(const std::u16string& path);
  /// `relative` placed under `base`; one leading "/" of `relative` is dropped.
  std::u16string appendPath(const std::u16string& base, const std::u16string& relative);
  /// The back-end's normalised form of `path`.
  std::u16string normalizePath(const std::u16string& path);

protected:
  virtual std::u16string doGetTempName(const std::u16string& folder, std::string& message,
                                       boost::system::error_code& ec) = 0;
  virtual std::u16string doGetParentPath(const std::u16string& path, std::string& message,
                                         boost::system::error_code& ec) = 0;
  virtual std::u16string doGetFilename(const std::u16string& path, std::string& message,
                                       boost::system::error_code& ec) = 0;
  virtual std::u16string doGetExtension(const std::u16string& path, std::string& message,
                                        boost::system::error_code& ec) = 0;
  virtual std::u16string doAppendPath(const std::u16string& base, const std::u16string& relative,
                                      std::string& message, boost::system::error_code& ec) = 0;
  virtual std::u16string doNormalizePath(const std::u16string& path, std::string& message,
                                         boost::system::error_code& ec) = 0;
  virtual bool doGetLocalPath(const std::u16string& path, std::u16string& localPath) = 0;
  virtual bool doIsAbsolutePath(const std::u16string& path) = 0;
  virtual bool doExists(const std::u16string& path, std::string& message,
                        boost::system::error_code& ec) = 0;
  virtual bool doIsFile(const std::u16string& path, std::string& message,
                        boost::system::error_code& ec) = 0;
  virtual bool doIsFolder(const std::u16string& path, std::string& message,
                          boost::system::error_code& ec) = 0;
  virtual bool doIsSymlink(const std::u16string& path, std::string& message,
                           boost::system::error_code& ec) = 0;
  virtual Perms::Perms_tag doGetPermissions(const std::u16string& path, std::string& message,
                                            boost::system::error_code& ec) = 0;
  virtual void doSetPermissions(const std::u16string& path, Perms::Perms_tag perms,
                                std::string& message, boost::system::error_code& ec) = 0;
  virtual boost::posix_time::ptime doGetLastModifiedTime(const std::u16string& path,
                                                         std::string& message,
                                                         boost::system::error_code& ec) = 0;
  virtual void doSetLastModifiedTime(const std::u16string& path, boost::posix_time::ptime time,
                                     std::string& message, boost::system::error_code& ec) = 0;
  virtual std::uint64_t doGetSizeInBytes(const std::u16string& path, std::string& message,
                                         boost::system::error_code& ec) = 0;
  virtual std::u16string doGetLinkTarget(const std::u16string& path, std::string& message,
                                         boost::system::error_code& ec) = 0;
  virtual void doGetFiles(const std::u16string& folder, std::vector<std::u16string>& files,
                          bool recursive, std::string& message, boost::system::error_code& ec) = 0;
  virtual std::shared_ptr<std::istream> doCreateInputStream(const std::u16string& path,
                                                            std::ios_base::openmode mode,
                                                            std::string& message,
                                                            boost::system::error_code& ec) = 0;
  virtual std::shared_ptr<std::ostream> doCreateOutputStream(const std::u16string& path,
                                                             std::ios_base::openmode mode,
                                                             std::string& message,
                                                             boost::system::error_code& ec) = 0;
  virtual void doCreateFolder(const std::u16string& path, std::string& message,
                              boost::system::error_code& ec) = 0;
  virtual void doCreateFolders(const std::u16string& path, std::string& message,
                               boost::system::error_code& ec) = 0;
  virtual void doCreateSymlink(const std::u16string& first, const std::u16string& second,
                               std::string& message, boost::system::error_code& ec) = 0;
  virtual void doCopy(const std::u16string& from, const std::u16string& to, ExistsMode mode,
                      std::string& message, boost::system::error_code& ec) = 0;
  virtual void doRename(const std::u16string& from, const std::u16string& to,
                        std::string& message, boost::system::error_code& ec) = 0;
  virtual void doRemove(const std::u16string& path, std::string& message,
                        boost::system::error_code& ec) = 0;
  virtual void doRemoveAll(const std::u16string& path, std::string& message,
                           boost::system::error_code& ec) = 0;
  virtual void doReplaceFileWithBackup(const std::u16string& target, FileSystemOps& sourceOps,
                                       const std::u16string& source, const CommitOptions& options,
                                       std::string& message, boost::system::error_code& ec) = 0;
};

} // namespace opc
