// SPDX-License-Identifier: Apache-2.0
#pragma once

/// \file
/// Choosing the back-end for a path.

#include <opc/file_system_ops.hpp>

#include <zorvan/storage/vfs.hpp>

#include <memory>

namespace opc {

/// Owns one `LocalFileSystemOps` and, when built with a storage reference, one
/// `VirtualFileSystemOps`, and hands out the right one for a path. Copies share
/// the same two back-ends, which live until the last copy is destroyed.
class OPCFS_EXPORT FileSystemOpsSelector {
public:
  /// A selector with a local back-end only.
  FileSystemOpsSelector();
  /// A selector with a local back-end and a virtual one on `storage`.
  explicit FileSystemOpsSelector(const zorvan::storage::vfs::StorageSystemReference& storage);

  /// The local back-end.
  FileSystemOps& getPhysical() const;
  /// The same object as `getPhysical()`.
  FileSystemOps& getLocal() const;
  /// The virtual back-end. Throws `opc::Exception` (with a code that does not
  /// count as failure) when the selector was built without a storage reference.
  FileSystemOps& getVirtual() const;
  /// `getVirtual()` for a string with an IRI prefix, otherwise `getPhysical()`.
  FileSystemOps& getForPath(const std::u16string& path) const;

  class Impl;

private:
  std::shared_ptr<Impl> impl_;
};

} // namespace opc
