// SPDX-License-Identifier: Apache-2.0
#pragma once

/// \file
/// The back-end of `opc::FileSystemOps` for native paths.

#include <opc/file_system_ops.hpp>

namespace opc {

/// Native paths on Linux: UTF-16 inside, UTF-8 on disk. Bytes of a file name
/// that are not valid UTF-8 appear as U+DC80..U+DCFF and map back to the same
/// bytes, so every name on disk can be listed, opened, renamed and removed.
/// A symbolic link is never followed by the queries: it is reported as a link.
/// The object holds no state; one object may serve several threads.
class OPCFS_EXPORT LocalFileSystemOps : public FileSystemOps {
public:
  LocalFileSystemOps();
  // Overrides a virtual destructor of the base, so deleting this object through a FileSystemOps
  // pointer is well defined.
  ~LocalFileSystemOps() override;

protected:
  // This hook and those below are protected overrides: code holding a FileSystemOps reference,
  // such as one from FileSystemOpsSelector, reaches them through the base class. A signature here
  // must change together with the base declaration, or override stops the build. Failures have two
  // outputs, the text in message and the code in ec, beside the return value.
  std::u16string doGetTempName(const std::u16string& folder, std::string& message,
                               boost::system::error_code& ec) override;
  std::u16string doGetParentPath(const std::u16string& path, std::string& message,
                                 boost::system::error_code& ec) override;
  std::u16string doGetFilename(const std::u16string& path, std::string& message,
                               boost::system::error_code& ec) override;
  std::u16string doGetExtension(const std::u16string& path, std::string& message,
                                boost::system::error_code& ec) override;
  std::u16string doAppendPath(const std::u16string& base, const std::u16string& relative,
                              std::string& message, boost::system::error_code& ec) override;
  // The normalised form described in path.hpp turns "a//b/./c/" into "a/b/c" but leaves "a/../b"
  // alone, because dropping ".." could name another file when "a" is a symbolic link.
  std::u16string doNormalizePath(const std::u16string& path, std::string& message,
                                 boost::system::error_code& ec) override;
  // Has no message or ec, so the returned bool and localPath are its whole answer.
  bool doGetLocalPath(const std::u16string& path, std::u16string& localPath) override;
  bool doIsAbsolutePath(const std::u16string& path) override;
  // Because links are not followed, a link whose target is missing still counts as existing.
  bool doExists(const std::u16string& path, std::string& message,
                boost::system::error_code& ec) override;
  // A link to a regular file is reported as a link, not as a file; resolve it first if the target
  // matters.
  bool doIsFile(const std::u16string& path, std::string& message,
                boost::system::error_code& ec) override;
  bool doIsFolder(const std::u16string& path, std::string& message,
                  boost::system::error_code& ec) override;
  bool doIsSymlink(const std::u16string& path, std::string& message,
                   boost::system::error_code& ec) override;
  Perms::Perms_tag doGetPermissions(const std::u16string& path, std::string& message,
                                    boost::system::error_code& ec) override;
  // The rule against following links is stated for queries only, so do not assume it for this
  // setter.
  void doSetPermissions(const std::u16string& path, Perms::Perms_tag perms, std::string& message,
                        boost::system::error_code& ec) override;
  // A ptime carries no time zone, so values should go back through doSetLastModifiedTime without
  // conversion.
  boost::posix_time::ptime doGetLastModifiedTime(const std::u16string& path, std::string& message,
                                                 boost::system::error_code& ec) override;
  void doSetLastModifiedTime(const std::u16string& path, boost::posix_time::ptime time,
                             std::string& message, boost::system::error_code& ec) override;
  std::uint64_t doGetSizeInBytes(const std::u16string& path, std::string& message,
                                 boost::system::error_code& ec) override;
  std::u16string doGetLinkTarget(const std::u16string& path, std::string& message,
                                 boost::system::error_code& ec) override;
  // Names that are not valid UTF-8 stay usable: a stray byte 0xE9 is listed as U+DCE9 and maps
  // back to 0xE9 when the path is passed in again.
  void doGetFiles(const std::u16string& folder, std::vector<std::u16string>& files, bool recursive,
                  std::string& message, boost::system::error_code& ec) override;
  // StdIStreamAdaptor keeps only a reference, so hold this pointer for as long as an adaptor reads
  // from the stream.
  std::shared_ptr<std::istream> doCreateInputStream(const std::u16string& path,
                                                    std::ios_base::openmode mode,
                                                    std::string& message,
                                                    boost::system::error_code& ec) override;
  // Neither StreamHelper nor closing a StdOStreamAdaptor flushes the stream. After a copy, flush
  // it and check its state before relying on the written file.
  std::shared_ptr<std::ostream> doCreateOutputStream(const std::u16string& path,
                                                     std::ios_base::openmode mode,
                                                     std::string& message,
                                                     boost::system::error_code& ec) override;
  void doCreateFolder(const std::u16string& path, std::string& message,
                      boost::system::error_code& ec) override;
  void doCreateFolders(const std::u16string& path, std::string& message,
                       boost::system::error_code& ec) override;
  void doCreateSymlink(const std::u16string& first, const std::u16string& second,
                       std::string& message, boost::system::error_code& ec) override;
  void doCopy(const std::u16string& from, const std::u16string& to, ExistsMode mode,
              std::string& message, boost::system::error_code& ec) override;
  void doRename(const std::u16string& from, const std::u16string& to, std::string& message,
                boost::system::error_code& ec) override;
  void doRemove(const std::u16string& path, std::string& message,
                boost::system::error_code& ec) override;
  void doRemoveAll(const std::u16string& path, std::string& message,
                   boost::system::error_code& ec) override;
  // Takes a second back-end because source may belong to another one, for example a virtual source
  // replacing a native target. C++ protected access does not let this class call the do... hooks
  // through sourceOps, so it has to use the accessible interface of the base.
  void doReplaceFileWithBackup(const std::u16string& target, FileSystemOps& sourceOps,
                               const std::u16string& source, const CommitOptions& options,
                               std::string& message, boost::system::error_code& ec) override;
  std::string doGetVersion(const std::u16string& path, std::string& message,
                           boost::system::error_code& ec) override;
};

} // namespace opc
