// SPDX-License-Identifier: Apache-2.0
// The save capability of a storage system: the pending file of the provider
// of the target's scheme, so that one save runs wholly through one provider
// and its failures are translated once, as every storage operation's are. A
// provider that offers none answers "not supported", and the save goes
// through the public operations.

#include "fsops/save_stores.hpp"
#include "platform/storage/file_provider.hpp"
#include "virtual/translate_storage_exception.hpp"

#include <zorvan/storage/provider.hpp>
#include <zorvan/storage/vfs.hpp>

#include <exception>
#include <ostream>
#include <utility>

namespace opc::detail {

namespace {

namespace vfs = zorvan::storage::vfs;
namespace provider = zorvan::storage::provider;

// Runs `work`; a storage failure leaves as opc::Exception with the
// translated message and code.
template <class Work> auto translated(Work&& work) -> decltype(work()) {
  return translatedBy(&translateStorageException, std::forward<Work>(work));
}

class VirtualPendingSave final : public PendingSave {
public:
  explicit VirtualPendingSave(std::unique_ptr<provider::PendingFile> file)
      : file_(std::move(file)), replaced_(file_->replaced().toString()), out_(&file_->buffer()) {}

  const std::u16string& replacedPath() const noexcept override { return replaced_; }
  bool replacesFile() const noexcept override { return file_->replacesFile(); }

  bool copyFrom(const std::u16string& source) override {
    return translated([&] { return file_->copyFrom(vfs::AbsoluteIRI(source)); });
  }

  std::ostream& output() override { return out_; }

  void finish() override {
    translated([&] { file_->finish(); });
  }

  void keepBackup(const std::u16string& backup) override {
    translated([&] { file_->keepBackup(vfs::AbsoluteIRI(backup)); });
  }

  void install() override {
    translated([&] { file_->install(); });
  }

  bool installed() const noexcept override { return file_->installed(); }

private:
  std::unique_ptr<provider::PendingFile> file_;
  std::u16string replaced_;
  std::ostream out_;
};

class VirtualSafeSave final : public SafeSaveSupport {
public:
  explicit VirtualSafeSave(vfs::StorageSystemReference storage) : storage_(std::move(storage)) {}

  // The storage layer counts anything but a folder as a file; for "file"
  // IRIs of the built-in provider the native file system tells a FIFO or a
  // device apart.
  SourceKind sourceKind(const std::u16string& source) noexcept override {
    try {
      const vfs::AbsoluteIRI iri(source);
      if (iri.getScheme() != u"file" ||
          storage_.getProvider(iri.getScheme()) != provider::makeFileProvider())
        return SourceKind::Unknown;
      return nativeSourceKind(vfs::fromAbsoluteIRI(iri));
    } catch (...) {
      return SourceKind::Unknown;
    }
  }

  // One storage system and one provider for both IRIs: the provider then
  // reads the source itself.
  bool reaches(const SafeSaveSupport& sourceStore, const std::u16string& source,
               const std::u16string& target) const noexcept override {
    const auto* other = dynamic_cast<const VirtualSafeSave*>(&sourceStore);
    if (!other) return false;
    try {
      if (other->storage_ != storage_) return false;
      return storage_.getProvider(vfs::AbsoluteIRI(source).getScheme()) ==
             storage_.getProvider(vfs::AbsoluteIRI(target).getScheme());
    } catch (...) {
      return false; // the streams report what is wrong with the paths
    }
  }

  std::unique_ptr<PendingSave> createPendingSave(const std::u16string& target,
                                                 const SaveOptions& options) override {
    return translated([&]() -> std::unique_ptr<PendingSave> {
      const vfs::AbsoluteIRI iri(target);
      provider::PendingFileOptions pending;
      pending.followLinks = options.followLinks;
      pending.expectedVersion = options.expectedVersion;
      auto file = storage_.getProvider(iri.getScheme())->createPendingFile(iri, pending);
      if (!file) return nullptr;
      return std::make_unique<VirtualPendingSave>(std::move(file));
    });
  }

  // A storage stream keeps the provider's own reason for a failed write-out
  // (a share's refusal with its HTTP status, say).
  void rethrowStreamFailure(const std::ostream& out) override {
    if (const auto* stream = dynamic_cast<const vfs::ofstream*>(&out))
      if (const std::exception_ptr failure = stream->writeFailure())
        translated([&] { std::rethrow_exception(failure); });
  }

private:
  vfs::StorageSystemReference storage_;
};

} // namespace

std::unique_ptr<SafeSaveSupport> makeVirtualSafeSave(vfs::StorageSystemReference storage) {
  return std::make_unique<VirtualSafeSave>(std::move(storage));
}

} // namespace opc::detail
