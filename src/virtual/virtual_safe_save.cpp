// SPDX-License-Identifier: Apache-2.0
// The safe-save capability of the virtual back-end: it asks the provider of
// the target's scheme for a pending file. A provider that offers none leaves
// the save to the public operations, as before.

#include "fsops/safe_save.hpp"
#include "platform/storage/file_provider.hpp"
#include "virtual/translate_storage_exception.hpp"

#include <opc/virtual_file_system_ops.hpp>

#include <zorvan/storage/provider.hpp>

#include <ostream>
#include <utility>

namespace opc::detail {

namespace {

namespace vfs = zorvan::storage::vfs;

// Runs `work`; a storage failure leaves as opc::Exception with the
// translated message and code.
template <class Work> auto translated(Work&& work) -> decltype(work()) {
  return translatedBy(&translateStorageException, std::forward<Work>(work));
}

class VirtualPendingFile final : public PendingFile {
public:
  explicit VirtualPendingFile(std::unique_ptr<zorvan::storage::provider::PendingFile> file)
      : file_(std::move(file)), out_(&file_->buffer()) {}

  bool copyFrom(const std::u16string& source) override {
    return translated([&] { return file_->copyFrom(vfs::AbsoluteIRI(source)); });
  }

  std::ostream& output() override { return out_; }

  void finish(const std::u16string& model, Perms::Perms_tag newMode, bool keepTime) override {
    translated([&] {
      file_->finish(model.empty() ? vfs::AbsoluteIRI() : vfs::AbsoluteIRI(model),
                    static_cast<std::uint32_t>(newMode), keepTime);
    });
  }

  void install(const std::u16string& destination) override {
    translated([&] { file_->install(vfs::AbsoluteIRI(destination)); });
  }

  bool installed() const noexcept override { return file_->installed(); }

private:
  std::unique_ptr<zorvan::storage::provider::PendingFile> file_;
  std::ostream out_;
};

class VirtualSafeSave final : public SafeSaveSupport {
public:
  explicit VirtualSafeSave(vfs::StorageSystemReference storage) : storage_(std::move(storage)) {}

  // A "file" IRI is looked at as its native path is; other schemes through
  // the public operations.
  bool describeTarget(const std::u16string& target, SaveTargetFacts& facts) override {
    std::u16string native;
    if (!translated([&] { return nativePathOf(target, native); })) return false;
    describeNativeTarget(native, facts);
    return true;
  }

  // The storage layer counts anything but a folder as a file; for "file"
  // IRIs the native layer tells a FIFO or a device apart.
  SourceKind sourceKind(const std::u16string& source) noexcept override {
    try {
      std::u16string native;
      return nativePathOf(source, native) ? nativeSourceKind(native) : SourceKind::Unknown;
    } catch (...) {
      return SourceKind::Unknown;
    }
  }

  std::unique_ptr<PendingFile> createPendingFile(const std::u16string& target) override {
    return translated([&]() -> std::unique_ptr<PendingFile> {
      const vfs::AbsoluteIRI iri(target);
      auto file = storage_.getProvider(iri.getScheme())->createPendingFile(iri);
      if (!file) return nullptr;
      return std::make_unique<VirtualPendingFile>(std::move(file));
    });
  }

private:
  // The native path of a "file" IRI served by the storage layer's own "file"
  // provider; false for anything else (a caller may serve "file" otherwise).
  bool nativePathOf(const std::u16string& path, std::u16string& native) {
    const vfs::AbsoluteIRI iri(path);
    if (iri.getScheme() != u"file" ||
        storage_.getProvider(iri.getScheme()) != zorvan::storage::provider::makeFileProvider())
      return false;
    native = vfs::fromAbsoluteIRI(iri);
    return true;
  }

  vfs::StorageSystemReference storage_;
};

} // namespace

std::unique_ptr<SafeSaveSupport> makeVirtualSafeSave(VirtualFileSystemOps& ops) {
  return std::make_unique<VirtualSafeSave>(ops.getStorageSystem());
}

} // namespace opc::detail
