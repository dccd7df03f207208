// SPDX-License-Identifier: Apache-2.0
// The composition of the safe save: the one place that knows the library's
// own back-end classes and hands each its store's save capability. A class
// derived from one of them is found too (dynamic_cast), so that it keeps
// every guarantee of its store's own save; its override point for saving is
// doReplaceFileWithBackup.

#include "fsops/safe_save.hpp"
#include "fsops/save_stores.hpp"

#include <opc/local_file_system_ops.hpp>
#include <opc/virtual_file_system_ops.hpp>

namespace opc::detail {

PendingSave::~PendingSave() = default;
ScratchFile::~ScratchFile() = default;
SafeSaveSupport::~SafeSaveSupport() = default;

std::unique_ptr<SafeSaveSupport> findSafeSaveSupport(FileSystemOps& ops) {
  if (dynamic_cast<LocalFileSystemOps*>(&ops)) return makeLocalSafeSave();
  if (auto* storage = dynamic_cast<VirtualFileSystemOps*>(&ops))
    return makeVirtualSafeSave(storage->getStorageSystem());
  return nullptr;
}

std::unique_ptr<ScratchFile> createScratchFile() {
  return makeLocalScratchFile();
}

Perms::Perms_tag newFilePerms() {
  constexpr std::uint32_t kArchiveFlag = 0x1000;
  return static_cast<Perms::Perms_tag>(kArchiveFlag | (0644u & ~nativeUmask()));
}

} // namespace opc::detail
