// SPDX-License-Identifier: Apache-2.0
// The "file" provider: storage operations over the native file-system layer.
// Every native failure goes through rethrowAsStorageException.

#include "platform/storage/file_provider.hpp"

#include "platform/filesystem/filesystem.hpp"
#include "platform/storage/errors.hpp"
#include "platform/storage/iri.hpp"

#include <cerrno>
#include <filesystem>

namespace zorvan::storage::provider {

namespace {

namespace fs = qel::filesystem;
using vfs::AbsoluteIRI;
using vfs::Exception;
using Status = fs::file_status;

enum Kind : std::uint32_t { KindFile = 0, KindFolder = 1, KindMissing = 2 };

template <class F> auto guarded(const AbsoluteIRI& iri, F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    vfs::detail::rethrowAsStorageException(iri);
  }
}

bool isType(const Status& st, std::uint32_t type) {
  return (st.type & Status::file_type_mask) == type;
}
bool isMissing(const Status& st) {
  return (st.type & Status::file_not_found) != 0;
}

// A link counts as what it points to; a dangling or looping link is still
// an entry (a file), so that it can be removed.
Kind kindOf(const std::u16string& path) {
  const Status own = fs::symlink_status(path);
  if (isMissing(own)) return KindMissing;
  if (!isType(own, Status::symlink_file))
    return isType(own, Status::directory_file) ? KindFolder : KindFile;
  try {
    const Status target = fs::status(path);
    return !isMissing(target) && isType(target, Status::directory_file) ? KindFolder : KindFile;
  } catch (const fs::FsysExceptionBase&) {
    return KindFile;
  }
}

// Follows links; a missing entry is NotFound.
Status existingStatus(const std::u16string& path, const AbsoluteIRI& iri) {
  const Status st = fs::status(path);
  if (isMissing(st)) throw Exception(vfs::NotFound, iri);
  return st;
}

void removeQuietly(const std::u16string& path) noexcept {
  try {
    fs::remove_all(path);
  } catch (...) {
    // Cleaning up after a failure must not hide that failure.
  }
}

// A safe save of a "file" IRI is the native layer's, so that it keeps what a
// save of the native path keeps: links followed, privacy while written, every
// attribute of the old file, durability. Every failure is this provider's,
// translated once and naming the caller's IRIs.
class FilePendingFile final : public PendingFile {
public:
  FilePendingFile(const AbsoluteIRI& target, const PendingFileOptions& options)
      : file_(vfs::fromAbsoluteIRI(target), nativeOptions(options)),
        replaced_(replacedIri(target, file_)) {}

  std::streambuf& buffer() override { return file_.buffer(); }
  const AbsoluteIRI& replaced() const override { return replaced_; }
  bool replacesFile() const override { return file_.has_old_file(); }

  bool copyFrom(const AbsoluteIRI& source) override {
    if (source.getScheme() != u"file") return false;
    guarded(source, [&] { file_.copy_from(vfs::fromAbsoluteIRI(source)); });
    return true;
  }

  void finish() override {
    guarded(replaced_, [&] { file_.finish(); });
  }

  void keepBackup(const AbsoluteIRI& backup) override {
    guarded(backup, [&] { file_.keep_backup(besideReplaced(vfs::fromAbsoluteIRI(backup))); });
  }

  void install() override {
    guarded(replaced_, [&] { file_.install(); });
  }

  bool installed() const noexcept override { return file_.installed(); }

private:
  static fs::save_options nativeOptions(const PendingFileOptions& options) {
    fs::save_options native;
    native.follow_links = options.followLinks;
    native.expected_version = options.expectedVersion;
    return native;
  }
  // An IRI drops "." and ".." segments that the end of a chain of links may
  // have in its native form ("B/../A/doc"): a name in the folder of
  // replaced() is given in the native form's folder, as the save takes it.
  std::u16string besideReplaced(const std::u16string& path) const {
    const std::u16string own = vfs::fromAbsoluteIRI(replaced_);
    const std::size_t slash = path.rfind(u'/');
    const std::size_t ownSlash = own.rfind(u'/');
    const std::size_t nativeSlash = file_.replaced_path().rfind(u'/');
    if (slash == std::u16string::npos || ownSlash == std::u16string::npos ||
        nativeSlash == std::u16string::npos || path.compare(0, slash, own, 0, ownSlash) != 0 ||
        slash != ownSlash)
      return path;
    return file_.replaced_path().substr(0, nativeSlash) + path.substr(slash);
  }

  // The target's own IRI when the save replaces it, else the end of its links.
  static AbsoluteIRI replacedIri(const AbsoluteIRI& target, const fs::save_file& file) {
    if (file.replaced_path() == vfs::fromAbsoluteIRI(target)) return target;
    return vfs::toAbsoluteIRI(u"file", file.replaced_path());
  }

  fs::save_file file_;
  AbsoluteIRI replaced_;
};

class FileProvider final : public Provider {
public:
  std::unique_ptr<PendingFile> createPendingFile(const AbsoluteIRI& target,
                                                 const PendingFileOptions& options) override {
    return guarded(target, [&]() -> std::unique_ptr<PendingFile> {
      return std::make_unique<FilePendingFile>(target, options);
    });
  }

  std::uint32_t exists(const AbsoluteIRI& iri) override {
    return guarded(iri,
                   [&] { return static_cast<std::uint32_t>(kindOf(vfs::fromAbsoluteIRI(iri))); });
  }

  bool isWritable(const AbsoluteIRI& iri, bool) override {
    return guarded(iri, [&] {
      return (existingStatus(vfs::fromAbsoluteIRI(iri), iri).permissions & 0200) != 0;
    });
  }

  // Turning writing on gives the owner write access only: adding every
  // write bit would leave the entry writable by everyone.
  void setWritable(const AbsoluteIRI& iri, bool, bool writable) override {
    guarded(iri, [&] {
      const std::u16string path = vfs::fromAbsoluteIRI(iri);
      const Status st = fs::symlink_status(path);
      if (isMissing(st)) throw Exception(vfs::NotFound, iri);
      std::uint32_t perms = st.permissions & Status::perms_all;
      perms = writable ? (perms | 0200) : (perms & ~std::uint32_t{0222});
      fs::permissions(path, perms | Status::perms_symlink);
    });
  }

  boost::posix_time::ptime getLastModified(const AbsoluteIRI& iri, bool) override {
    return guarded(iri,
                   [&] { return existingStatus(vfs::fromAbsoluteIRI(iri), iri).last_write_time; });
  }

  void setLastModified(const AbsoluteIRI& iri, bool,
                       const boost::posix_time::ptime& time) override {
    guarded(iri, [&] {
      if (time.is_special()) throw Exception(vfs::NotSupported, iri, "Not a valid time");
      fs::last_write_time(vfs::fromAbsoluteIRI(iri), time);
    });
  }

  std::uint64_t getSize(const AbsoluteIRI& iri) override {
    return guarded(iri, [&] {
      const Status st = existingStatus(vfs::fromAbsoluteIRI(iri), iri);
      // A size is a file's; a folder's own block count is no answer.
      if ((st.type & Status::file_type_mask) == Status::directory_file)
        throw Exception(vfs::NotSupported, iri, "Not a file");
      return st.size;
    });
  }

  std::string version(const AbsoluteIRI& iri) override {
    return guarded(iri, [&] { return fs::file_version(vfs::fromAbsoluteIRI(iri)); });
  }

  void createFolder(const AbsoluteIRI& iri, bool recursive) override {
    guarded(iri, [&] {
      const std::u16string path = vfs::fromAbsoluteIRI(iri);
      if (recursive)
        fs::create_directories(path);
      else
        fs::create_directory(path);
    });
  }

  std::vector<ListItem> list(const AbsoluteIRI& iri, bool recursive) override {
    return guarded(iri, [&] {
      const std::u16string path = vfs::fromAbsoluteIRI(iri);
      if (kindOf(path) != KindFolder) throw Exception(vfs::NotFound, iri, "Folder not found");
      // Entries are named under the folder's IRI as the native path gives
      // it, whatever spelling `iri` had ("localhost", "%3A" for ":"...).
      const AbsoluteIRI folder = vfs::toAbsoluteIRI(u"file", path);
      std::vector<ListItem> items;
      listInto(path, vfs::detail::IriAccess::text(folder), recursive, items);
      return items;
    });
  }

  void remove(const AbsoluteIRI& iri, bool, vfs::FolderRemovalPolicy policy) override {
    guarded(iri, [&] {
      const std::u16string path = vfs::fromAbsoluteIRI(iri);
      const bool removed =
          policy == vfs::RemoveRecursive ? fs::remove_all(path) != 0 : fs::remove(path);
      if (!removed) throw Exception(vfs::NotFound, iri);
    });
  }

  void copy(const AbsoluteIRI& from, const AbsoluteIRI& to, bool isFolder,
            ReplacementPolicy policy) override {
    guarded(from, [&] {
      copyEntry(vfs::fromAbsoluteIRI(from), vfs::fromAbsoluteIRI(to), to, isFolder, policy);
    });
  }

  void move(const AbsoluteIRI& from, const AbsoluteIRI& to, bool isFolder,
            ReplacementPolicy policy) override {
    guarded(from, [&] {
      const std::u16string source = vfs::fromAbsoluteIRI(from);
      const std::u16string destination = vfs::fromAbsoluteIRI(to);
      // Checked, then renamed: another process may still create the
      // destination in between.
      if (policy == DoNotReplace && !isMissing(fs::symlink_status(destination)))
        throw Exception(vfs::AlreadyExists, to);
      try {
        fs::rename(source, destination);
      } catch (const fs::SystemError& e) {
        if (e.system_error() != EXDEV) throw;
        // Another file system: copy, then remove the source.
        copyEntry(source, destination, to, isFolder, Replace);
        fs::remove_all(source);
      }
    });
  }

  std::unique_ptr<std::streambuf> openInput(const AbsoluteIRI& iri,
                                            std::ios_base::openmode mode) override {
    return guarded(iri, [&] {
      const std::u16string path = vfs::fromAbsoluteIRI(iri);
      // A folder opens for reading on Linux and fails only at the first read.
      if (kindOf(path) == KindFolder)
        throw Exception(vfs::NotSupported, iri, "A folder cannot be read as a file");
      return open(path, iri, mode | std::ios_base::in);
    });
  }

  std::unique_ptr<std::streambuf> openOutput(const AbsoluteIRI& iri,
                                             std::ios_base::openmode mode) override {
    return guarded(iri,
                   [&] { return open(vfs::fromAbsoluteIRI(iri), iri, mode | std::ios_base::out); });
  }

private:
  static std::unique_ptr<std::streambuf> open(const std::u16string& path, const AbsoluteIRI& iri,
                                              std::ios_base::openmode mode) {
    auto buf = std::make_unique<fs::fd_streambuf>();
    if (!buf->open(fs::detail::make_native_access_form_with_cleanup_i18n(path), mode)) {
      const int err = errno;
      if (err == 0) throw Exception(vfs::NotSupported, iri, "Unsupported open mode");
      fs::throw_errno(err, path);
    }
    return buf;
  }

  // A folder's entries, each folder followed by its own entries. Links to
  // folders are listed as folders but not entered, so a link cycle cannot
  // make the listing endless. `folderIri` is the printed IRI of `folder`;
  // an entry's IRI is built from it and the entry's name (appendChildIri),
  // the general way only for a name the shortcut does not take.
  static void listInto(const std::u16string& folder, const std::u16string& folderIri,
                       bool recursive, std::vector<ListItem>& out) {
    struct Found {
      std::u16string iri;
      std::u16string path; // only of a folder to enter
      bool isFolder;
      bool isLink;
    };
    std::vector<Found> found;
    {
      fs::detail::upath_directory_iterator_impl it(folder, 0, false);
      // The iterator gives each entry as the folder, "/" and the name.
      const std::size_t nameAt = folder.size() + (!folder.empty() && folder.back() == u'/' ? 0 : 1);
      for (; it.is_open(); it.increment()) {
        const Status& st = it.entry().status();
        const std::u16string& path = it.entry().full_pathname();
        Found f{{}, {}, isType(st, Status::directory_file), isType(st, Status::symlink_file)};
        if (!vfs::detail::appendChildIri(folderIri, path, nameAt, f.iri))
          f.iri = vfs::toAbsoluteIRI(u"file", path).toString();
        if (f.isLink) f.isFolder = kindOf(path) == KindFolder;
        if (recursive && f.isFolder && !f.isLink) f.path = path;
        found.push_back(std::move(f));
      }
    }
    for (Found& f : found) {
      if (f.path.empty()) {
        out.push_back(
            ListItem{vfs::detail::IriAccess::fromNormalised(std::move(f.iri)), f.isFolder});
        continue;
      }
      out.push_back(ListItem{vfs::detail::IriAccess::fromNormalised(f.iri), true});
      listInto(f.path, f.iri, true, out);
    }
  }

  static void copyEntry(const std::u16string& source, const std::u16string& destination,
                        const AbsoluteIRI& to, bool isFolder, ReplacementPolicy policy) {
    if (!isFolder) {
      try {
        fs::copy_file(source, destination,
                      policy == Replace ? std::filesystem::copy_options::overwrite_existing
                                        : std::filesystem::copy_options::none);
      } catch (const fs::InvalidArgument&) {
        // The native copy refuses a destination that is the source itself.
        throw Exception(vfs::AlreadyExists, to, "Source and destination are the same file");
      }
      return;
    }
    try {
      fs::check_directory_copy(source, destination);
    } catch (const fs::InvalidArgument&) {
      // Compared by device and inode: links and other mounts of the folder
      // are seen too.
      throw Exception(vfs::NotSupported, to,
                      "A folder cannot be copied into itself or onto a folder that holds it");
    }
    const Kind existing = kindOf(destination);
    if (existing == KindMissing) {
      try {
        fs::copy_directory(source, destination);
      } catch (...) {
        removeQuietly(destination);
        throw;
      }
      return;
    }
    if (policy == DoNotReplace) throw Exception(vfs::AlreadyExists, to);
    // Copied beside the destination and swapped in: a failed copy leaves the
    // old destination as it was, and there is no moment without one.
    fs::replace_directory(source, destination);
  }
};

} // namespace

std::shared_ptr<Provider> makeFileProvider() {
  // Stateless: every storage system shares one.
  static const std::shared_ptr<Provider> instance = std::make_shared<FileProvider>();
  return instance;
}

} // namespace zorvan::storage::provider
