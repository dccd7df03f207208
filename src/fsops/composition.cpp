// SPDX-License-Identifier: Apache-2.0
// The composition: the one file of the interface layer that names the
// library's own back-end classes. It builds them for the selector and hands
// each its store's save capability. The capability is found by dynamic_cast,
// so that a class derived from one of them is saved by its store's own save
// too and keeps every guarantee of it; such a class's override point for
// saving is doReplaceFileWithBackup.

#include <opc/file_system_ops_selector.hpp>

#include "fsops/safe_save.hpp"
#include "fsops/save_stores.hpp"

#include <opc/local_file_system_ops.hpp>
#include <opc/virtual_file_system_ops.hpp>

namespace opc {

// ---- the selector -----------------------------------------------------------------

class FileSystemOpsSelector::Impl {
public:
  Impl() : local_(std::make_unique<LocalFileSystemOps>()) {}
  explicit Impl(const zorvan::storage::vfs::StorageSystemReference& storage)
      : local_(std::make_unique<LocalFileSystemOps>()),
        virtual_(std::make_unique<VirtualFileSystemOps>(storage)) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // The virtual back-end goes first, the local one second.
  ~Impl() {
    virtual_.reset();
    local_.reset();
  }

  std::unique_ptr<FileSystemOps> local_;
  std::unique_ptr<FileSystemOps> virtual_;
};

FileSystemOpsSelector::FileSystemOpsSelector() : impl_(std::make_shared<Impl>()) {}

FileSystemOpsSelector::FileSystemOpsSelector(
    const zorvan::storage::vfs::StorageSystemReference& storage)
    : impl_(std::make_shared<Impl>(storage)) {}

FileSystemOps& FileSystemOpsSelector::getPhysical() const {
  return *impl_->local_;
}

FileSystemOps& FileSystemOpsSelector::getLocal() const {
  return getPhysical();
}

FileSystemOps& FileSystemOpsSelector::getVirtual() const {
  if (!impl_->virtual_)
    throw Exception("Virtual file system operations are not supported. A "
                    "StorageSystemReference was not provided.",
                    boost::system::error_code());
  return *impl_->virtual_;
}

FileSystemOps& FileSystemOpsSelector::getForPath(const std::u16string& path) const {
  return zorvan::storage::vfs::hasIRIPrefix(path) ? getVirtual() : getPhysical();
}

// ---- the save capability ----------------------------------------------------------

namespace detail {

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

} // namespace detail

} // namespace opc
