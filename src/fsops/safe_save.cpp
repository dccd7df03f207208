// SPDX-License-Identifier: Apache-2.0
// Finds the safe-save capability of the library's own back-ends.

#include "fsops/safe_save.hpp"

#include <opc/local_file_system_ops.hpp>
#include <opc/virtual_file_system_ops.hpp>

namespace opc::detail {

PendingFile::~PendingFile() = default;
SafeSaveSupport::~SafeSaveSupport() = default;

std::unique_ptr<SafeSaveSupport> findSafeSaveSupport(FileSystemOps& ops) {
  if (auto* local = dynamic_cast<LocalFileSystemOps*>(&ops)) return makeLocalSafeSave(*local);
  if (auto* storage = dynamic_cast<VirtualFileSystemOps*>(&ops))
    return makeVirtualSafeSave(*storage);
  return nullptr;
}

} // namespace opc::detail
