// SPDX-License-Identifier: Apache-2.0
// The save capability of the native file system: the native layer's
// save_file, with native failures translated as every local operation does.

#include "fsops/save_stores.hpp"
#include "local/translate_native_exception.hpp"
#include "platform/filesystem/filesystem.hpp"

#include <opc/local_file_system_ops.hpp>
#include <opc/temp.hpp>

#include <cerrno>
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

// An errno of 0 would make a code that reads as success, so it becomes EIO. ENOSPC, for example,
// is kept as it is.
boost::system::error_code writeError(int err) {
  return {err != 0 ? err : EIO, boost::system::generic_category()};
}

// Carries over the link handling and the version the target is expected to have; other native
// options keep their defaults.
fs::save_options nativeOptions(const SaveOptions& options) {
  fs::save_options native;
  native.follow_links = options.followLinks;
  native.expected_version = options.expectedVersion;
  return native;
}

// One save onto one target, held in a single native `save_file`. The steps that can fail go
// through `translated`, so callers meet `opc::Exception` and not native types. The noexcept
// queries need no translation.
class LocalPendingSave final : public PendingSave {
public:
  // Opening `file_` can throw a native exception, and this constructor does not translate it.
  // `createPendingSave` wraps the construction for that reason.
  LocalPendingSave(const std::u16string& target, const SaveOptions& options)
      : file_(target, nativeOptions(options)), out_(&file_.buffer()) {}

  const std::u16string& replacedPath() const noexcept override { return file_.replaced_path(); }
  bool replacesFile() const noexcept override { return file_.has_old_file(); }

  // Never returns false: a failed copy leaves as an exception.
  bool copyFrom(const std::u16string& source) override {
    translated([&] {
      // The inner catch acts before `translated` sees the failure, so a missing source is reported
      // with its path in the words `doCopy` uses.
      try {
        file_.copy_from(source);
      } catch (const fs::PathNotFound&) {
        // As the local copy says it.
        throw Exception("Source does not exist: " + pathForMessage(source), writeError(ENOENT));
      }
    });
    return true;
  }

  std::ostream& output() override { return out_; }

  void finish() override {
    translated([&] { file_.finish(); });
  }

  void keepBackup(const std::u16string& backup) override {
    translated([&] { file_.keep_backup(backup); });
  }

  void install() override {
    translated([&] { file_.install(); });
  }

  bool installed() const noexcept override { return file_.installed(); }

private:
  // Must stay declared before `out_`, which is built on its buffer. Destruction runs in reverse,
  // so the stream goes first and never outlives the buffer.
  fs::save_file file_;
  std::ostream out_;
};

class LocalSafeSave final : public SafeSaveSupport {
public:
  SourceKind sourceKind(const std::u16string& source) noexcept override {
    return nativeSourceKind(source);
  }

  bool reaches(const SafeSaveSupport& sourceStore, const std::u16string&,
               const std::u16string&) const noexcept override {
    // True for any other local store, whatever the two paths are. A store of another kind makes
    // the cast give null, hence false.
    return dynamic_cast<const LocalSafeSave*>(&sourceStore) != nullptr;
  }

  std::unique_ptr<PendingSave> createPendingSave(const std::u16string& target,
                                                 const SaveOptions& options) override {
    return translated([&] { return std::make_unique<LocalPendingSave>(target, options); });
  }

  // A std::ofstream keeps no reason.
  void rethrowStreamFailure(const std::ostream&) override {}
};

// In a folder of its own (0700), so that nobody else can open it.
class LocalScratchFile final : public ScratchFile {
public:
  // The path needs both `ops_` and `folder_`, so those two members must stay declared ahead of
  // `path_`. The file is created at once, and a failed open leaves as `opc::Exception`.
  LocalScratchFile() : path_(ops_.appendPath(folder_.getDirectoryName(), u"content")) {
    translated([&] {
      if (!buf_.open(fs::detail::make_native_access_form_with_cleanup_i18n(path_),
                     std::ios_base::out | std::ios_base::binary | std::ios_base::trunc))
        fs::throw_errno(errno != 0 ? errno : EIO, path_);
    });
  }

  std::ostream& output() override { return out_; }

  void complete() override {
    // Bytes may still sit in the buffer, so a full disk can show up only at this flush. It has to
    // come before the check below.
    out_.flush();
    // Both are checked: the stream remembers an earlier failed write, and the buffer holds the
    // errno. If the stream is bad but the buffer has no errno, the exception carries EIO.
    if (out_.good() && buf_.error() == 0) return;
    throw Exception("Could not write the new content", writeError(buf_.error()));
  }

  const std::u16string& path() const noexcept override { return path_; }
  FileSystemOps& operations() noexcept override { return ops_; }

private:
  LocalFileSystemOps ops_;
  util::TempdirGuard folder_;
  std::u16string path_;
  // Declared after `folder_`, so it is destroyed before the folder that holds its file.
  fs::fd_streambuf buf_;
  std::ostream out_{&buf_};
};

} // namespace

SourceKind nativeSourceKind(const std::u16string& path) noexcept {
  try {
    // Follows links, unlike the queries of `LocalFileSystemOps`: a link to a regular file is a
    // `RegularFile`, and a dangling link is `Missing`.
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

std::unique_ptr<SafeSaveSupport> makeLocalSafeSave() {
  return std::make_unique<LocalSafeSave>();
}

// The folder and file are made during this call, so it can throw.
std::unique_ptr<ScratchFile> makeLocalScratchFile() {
  return std::make_unique<LocalScratchFile>();
}

std::uint32_t nativeUmask() {
  return fs::process_umask();
}

} // namespace opc::detail
