// SPDX-License-Identifier: Apache-2.0
// Finds the safe-save capability of the library's own back-ends.

#include "fsops/safe_save.hpp"

#include <opc/local_file_system_ops.hpp>
#include <opc/virtual_file_system_ops.hpp>

#include <typeinfo>

namespace opc::detail {

PendingFile::~PendingFile() = default;
SafeSaveSupport::~SafeSaveSupport() = default;

std::unique_ptr<SafeSaveSupport> findSafeSaveSupport(FileSystemOps& ops) {
  // Only the library's own classes themselves: a caller's class derived
  // from one of them may override the operations a save goes through, and
  // is saved through those operations.
  if (typeid(ops) == typeid(LocalFileSystemOps))
    return makeLocalSafeSave(static_cast<LocalFileSystemOps&>(ops));
  if (typeid(ops) == typeid(VirtualFileSystemOps))
    return makeVirtualSafeSave(static_cast<VirtualFileSystemOps&>(ops));
  return nullptr;
}

} // namespace opc::detail
