// SPDX-License-Identifier: Apache-2.0
// The safe-save capability of the local back-end: the native layer's
// save_file, with native failures translated as every local operation does.

#include "fsops/safe_save.hpp"
#include "local/translate_native_exception.hpp"
#include "platform/filesystem/filesystem.hpp"

#include <opc/local_file_system_ops.hpp>

#include <ostream>
#include <utility>

namespace opc::detail {

namespace {

namespace fs = qel::filesystem;
using Status = fs::file_status;

// Runs `work`; a native failure leaves as opc::Exception with the
// translated message and code.
template <class Work> auto translated(Work&& work) -> decltype(work()) {
  return translatedBy(&translateNativeException, std::forward<Work>(work));
}

class LocalPendingFile final : public PendingFile {
public:
  explicit LocalPendingFile(const std::u16string& target)
      : target_(target), file_(target), out_(&file_.buffer()) {}

  bool copyFrom(const std::u16string& source) override {
    translated([&] { file_.copy_from(source); });
    return true;
  }

  std::ostream& output() override { return out_; }

  // The native file carries the attributes of the file it replaces itself.
  void finish(const std::u16string&, Perms::Perms_tag, bool) override {
    translated([&] { file_.finish(); });
  }

  // The target itself is installed; any other name is a backup of the
  // file it replaces, kept beside that file.
  void install(const std::u16string& destination) override {
    translated([&] {
      if (destination == target_ || destination == file_.replaced_path()) {
        file_.install();
      } else if (destination.compare(0, target_.size(), target_) == 0) {
        file_.keep_backup(file_.replaced_path() + destination.substr(target_.size()));
      } else {
        file_.keep_backup(destination);
      }
    });
  }

  bool installed() const noexcept override { return file_.installed(); }

private:
  std::u16string target_;
  fs::save_file file_;
  std::ostream out_;
};

class LocalSafeSave final : public SafeSaveSupport {
public:
  bool describeTarget(const std::u16string& target, SaveTargetFacts& facts) override {
    describeNativeTarget(target, facts);
    return true;
  }

  SourceKind sourceKind(const std::u16string& source) noexcept override {
    return nativeSourceKind(source);
  }

  std::unique_ptr<PendingFile> createPendingFile(const std::u16string& target) override {
    return translated([&] { return std::make_unique<LocalPendingFile>(target); });
  }
};

} // namespace

void describeNativeTarget(const std::u16string& path, SaveTargetFacts& facts) {
  translated([&] {
    Status own = fs::symlink_status(path);
    facts.exists = (own.type & Status::file_not_found) == 0;
    if (!facts.exists) return;
    facts.isLink = (own.type & Status::file_type_mask) == Status::symlink_file;
    // A link's own mode reads as 0777: the package's is the linked file's.
    if (facts.isLink) own = fs::status(path);
    facts.hasFile = (own.type & Status::file_type_mask) == Status::regular_file;
    if (facts.hasFile)
      facts.perms = static_cast<Perms::Perms_tag>((own.permissions & Status::perms_all) |
                                                  Status::archive_file);
  });
}

SourceKind nativeSourceKind(const std::u16string& path) noexcept {
  try {
    const Status st = fs::status(path);
    if ((st.type & Status::file_not_found) != 0) return SourceKind::Missing;
    switch (st.type & Status::file_type_mask) {
    case Status::regular_file:
      return SourceKind::RegularFile;
    case Status::directory_file:
      return SourceKind::Folder;
    default:
      return SourceKind::Other;
    }
  } catch (...) {
    return SourceKind::Unknown; // the read of the source reports why
  }
}

std::unique_ptr<SafeSaveSupport> makeLocalSafeSave(LocalFileSystemOps&) {
  return std::make_unique<LocalSafeSave>();
}

} // namespace opc::detail
