// SPDX-License-Identifier: Apache-2.0
#pragma once

/// \file
/// Settings of a safe save: `FileSystemOps::replaceFileWithBackup` and `CommitFile`.

#include <opc/opcfs_export.hpp>

#include <functional>
#include <string>

namespace opc {

/// What the safe save does with the old file. A plain, copyable value.
///
/// By default no backup is kept (`removeBackup()` is true). With
/// `removeBackup(false)` the old file is kept as target + `backupExtension()`
/// (or, when that name cannot be written, the same name followed by 2 to 5),
/// and the callback receives the backup's name once the target holds the new
/// content.
class OPCFS_EXPORT CommitOptions {
public:
  /// No backup, extension ".bak", no callback.
  CommitOptions();

  /** @{ */
  /// The ending appended to the target's name for the backup; ".bak" by
  /// default. Taken as given: an empty one makes the first backup name the
  /// target's own, which is never written, so the backup goes to target + "2".
  std::u16string backupExtension() const;
  void backupExtension(const std::u16string& extension);
  /** @} */

  /** @{ */
  /// True (the default) when no backup is to be kept.
  bool removeBackup() const;
  void removeBackup(bool remove);
  /** @} */

  /** @{ */
  /// True (the default) when a target that is a symbolic link is followed to
  /// the file it names (through a chain of links, each relative link against
  /// its own folder): that file is replaced in its own folder, the backup is
  /// kept beside it, and the link stays. False replaces the link itself with
  /// the new file, leaving the file it named as it was.
  bool followLinks() const;
  void followLinks(bool follow);
  /** @} */

  /** @{ */
  /// The version of the target the caller read (`FileSystemOps::getVersion`
  /// of the target, or of the file its links name); empty, the default, for
  /// none. With one, a save replaces the file only while it still has that
  /// version: otherwise it fails with 116 (`ESTALE`), "The file changed since
  /// it was read: " and the target, and the target stays as the other client
  /// left it. The backup's name is written only when the change came after
  /// the backup was kept (it then holds the version read). A target that no
  /// longer exists has changed too. A back-end or provider that keeps no
  /// versions fails the save with 95 (`EOPNOTSUPP`).
  ///
  /// Native paths and "file" IRIs check the file in its folder (through the
  /// descriptor the save holds) when the save begins, before the backup and
  /// one system call before the rename; a change made between that last check
  /// and the rename, or a write in place that keeps the size within one tick
  /// of the file system's clock, is not seen. Other stores are asked for the
  /// version (one query each time) before anything is written, before the
  /// backup and just before the final rename; a change between that query
  /// and the rename is not seen.
  std::string expectedVersion() const;
  void expectedVersion(std::string version);
  /** @} */

  /** @{ */
  /// Called with the backup's name after a commit that kept one, once the
  /// target holds the new content; empty by default. The getter returns a
  /// copy; an exception the callback throws fails the commit.
  std::function<void(const std::u16string&)> backupCreatedFcn() const;
  void backupCreatedFcn(std::function<void(const std::u16string&)> callback);
  /** @} */

private:
  std::u16string backupExtension_;
  bool removeBackup_;
  bool followLinks_;
  std::string expectedVersion_;
  std::function<void(const std::u16string&)> backupCreatedFcn_;
};

} // namespace opc
