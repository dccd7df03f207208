// SPDX-License-Identifier: Apache-2.0
#include <opc/file_system_ops_selector.hpp>

#include <opc/local_file_system_ops.hpp>
#include <opc/virtual_file_system_ops.hpp>

namespace opc {

// Owns a local back-end and, when built with a storage reference, a virtual one, and chooses
// between them by path. Paths with an IRI prefix go to the virtual back-end, the rest to the local
// one. The getters return references into this shared object, so they must not outlive it.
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
  // Null after default construction. The exception carries a code that signals no failure, so
  // handlers cannot rely on the code here.
  if (!impl_->virtual_)
    throw Exception("Virtual file system operations are not supported. A "
                    "StorageSystemReference was not provided.",
                    boost::system::error_code());
  return *impl_->virtual_;
}

FileSystemOps& FileSystemOpsSelector::getForPath(const std::u16string& path) const {
  // An IRI without a virtual back-end throws; it does not fall back to the local one.
  return zorvan::storage::vfs::hasIRIPrefix(path) ? getVirtual() : getPhysical();
}

} // namespace opc
