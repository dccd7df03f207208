// SPDX-License-Identifier: Apache-2.0
#pragma once

// The safe save shared by both back-ends. Internal: not exported.

#include <opc/commit_options.hpp>
#include <opc/file_system_ops.hpp>

#include <memory>
#include <ostream>
#include <string>

namespace opc {

/// Replaces `target` (held by `targetOps`) with the content of `source` (held
/// by `sourceOps`) through a temporary file beside the target and a rename.
/// Throws opc::Exception on failure.
void commitWithBackup(FileSystemOps& targetOps, const std::u16string& target,
                      FileSystemOps& sourceOps, const std::u16string& source,
                      const CommitOptions& options);

/// Copies one file from one operations object to another, replacing an
/// existing destination. Throws on failure.
void copyFileAcross(FileSystemOps& fromOps, const std::u16string& from, FileSystemOps& toOps,
                    const std::u16string& to);

/// Writes `perms` (bit 0x8000 cleared) on `path`; true when that worked. Never throws.
bool trySetPermissions(FileSystemOps& ops, const std::u16string& path,
                       Perms::Perms_tag perms) noexcept;

namespace detail {

/// One save in progress, the machinery of opc::CommitFile: the content goes
/// to stream(), commit() completes and installs it; destroying the object
/// before commit() discards it.
class OpenCommit {
public:
  virtual ~OpenCommit();
  virtual std::ostream& stream() = 0;
  /// Throws opc::Exception as commitWithBackup does. Called at most once.
  virtual void commit() = 0;
};

/// A save of `target` held by `ops`: the store's own pending save where it
/// has one, else a private local file saved through the public operations
/// at commit(). Throws opc::Exception as commitWithBackup does.
std::unique_ptr<OpenCommit> openCommit(FileSystemOps& ops, const std::u16string& target,
                                       const CommitOptions& options);

} // namespace detail

/// Permissions of a target that did not exist: 0644 with the flag 0x1000. A
/// save limits them by the process's umask (detail::newFilePerms).
constexpr Perms::Perms_tag defaultNewFilePerms = static_cast<Perms::Perms_tag>(0x11A4);

} // namespace opc
