// SPDX-License-Identifier: Apache-2.0
#pragma once

// The safe save shared by both back-ends. Internal: not exported.

#include <opc/commit_options.hpp>
#include <opc/file_system_ops.hpp>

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

/// Permissions written on a target that did not exist: 0644 with the flag 0x1000.
constexpr Perms::Perms_tag defaultNewFilePerms = static_cast<Perms::Perms_tag>(0x11A4);

} // namespace opc
