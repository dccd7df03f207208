// SPDX-License-Identifier: Apache-2.0
// File and folder copies.

#include "platform/filesystem/posix.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace qel::filesystem {

using native::Fd;
using native::sysPath;

namespace {

constexpr std::size_t kCopyBuffer = std::size_t{256} * 1024;

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool newerThan(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Removes a destination that this copy created, unless the copy completed.
class PartialFile {
public:
  explicit PartialFile(const std::string& path) : path_(path) {}
  ~PartialFile() {
    // Best effort: the copy's own failure is what gets reported.
    if (armed_) (void)::unlink(path_.c_str());
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  void arm() noexcept { armed_ = true; }
  void release() noexcept { armed_ = false; }

private:
  const std::string& path_;
  bool armed_ = false;
};

void readWriteLoop(int in, int out, const std::u16string& from, const std::u16string& to) {
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    const ssize_t got = native::readSome(in, buf.data(), buf.size());
    if (got < 0) throw_errno(errno, from);
    if (got == 0) return;
    if (!native::writeAll(out, buf.data(), static_cast<std::size_t>(got))) throw_errno(errno, to);
  }
}

// Copies from the current offsets to the end of `in`, as it is now: a file
// that shrinks meanwhile ends the copy early rather than keeping it waiting.
void copyData(int in, int out, const std::u16string& from, const std::u16string& to) {
  if (::ioctl(out, FICLONE, in) == 0) return;
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) {
      total += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) {
      // Some pseudo files report 0 here although they have content; the
      // plain loop below finds out.
      if (total == 0) break;
      return;
    }
    if (errno == EINTR) continue;
    const int err = errno;
    const bool unsupported = err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP ||
                             err == EBADF || err == EPERM;
    if (!unsupported || total != 0) throw_errno(err, to);
    break;
  }
  readWriteLoop(in, out, from, to);
}

} // namespace

void native::copyContent(int in, int out, const std::u16string& from, const std::u16string& to) {
  copyData(in, out, from, to);
}

void copy_file(const std::u16string& from, const std::u16string& to,
               std::filesystem::copy_options options) {
  using std::filesystem::copy_options;
  const bool skip = (options & copy_options::skip_existing) != copy_options::none;
  const bool overwrite = (options & copy_options::overwrite_existing) != copy_options::none;
  const bool update = (options & copy_options::update_existing) != copy_options::none;

  const std::string f = sysPath(from);
  const std::string t = sysPath(to);
  Fd in(native::openRetry(f.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) throw_errno(errno, from);
  struct stat sst;
  if (::fstat(in.get(), &sst) != 0) throw_errno(errno, from);
  if (S_ISDIR(sst.st_mode)) throw FileIsDirectory(from, EISDIR);
  if (!S_ISREG(sst.st_mode)) throw InvalidOperation(from, EOPNOTSUPP);

  PartialFile partial(t);
  Fd out;
  struct stat dst;
  if (::stat(t.c_str(), &dst) == 0) {
    if (sameFile(sst, dst)) throw InvalidArgument(to, EINVAL);
    if (S_ISDIR(dst.st_mode)) throw FileIsDirectory(to, EISDIR);
    if (!S_ISREG(dst.st_mode)) throw InvalidOperation(to, EOPNOTSUPP);
    if (skip) return;
    if (update && !newerThan(sst.st_mtim, dst.st_mtim)) return;
    if (!overwrite && !update) throw FileExistsError(to, EEXIST);
    // Opened without O_TRUNC: the file is emptied only once the open
    // descriptor is known not to be the source (the name may have changed).
    out = Fd(native::openRetry(t.c_str(), O_WRONLY | O_CLOEXEC));
    if (!out.valid()) throw_errno(errno, to);
    if (::fstat(out.get(), &dst) != 0) throw_errno(errno, to);
    if (sameFile(sst, dst)) throw InvalidArgument(to, EINVAL);
    if (!S_ISREG(dst.st_mode)) throw InvalidOperation(to, EOPNOTSUPP);
    if (::ftruncate(out.get(), 0) != 0) throw_errno(errno, to);
  } else {
    if (errno != ENOENT) throw_errno(errno, to);
    // O_EXCL also refuses a dangling link, which is never written through.
    out = Fd(
        native::openRetry(t.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, sst.st_mode & 0777));
    if (!out.valid()) throw_errno(errno, to);
    partial.arm();
  }

  copyData(in.get(), out.get(), from, to);
  if (::fchmod(out.get(), sst.st_mode & 0777) != 0) throw_errno(errno, to);
  // A plain copy costs what cp costs: syncing is the safe save's business.
  if (out.close() != 0) throw_errno(errno, to);
  partial.release();
}

namespace {

// A folder as the kernel knows it, whatever path names it.
struct FolderId {
  dev_t device;
  ino_t inode;
  bool operator==(const FolderId& other) const noexcept {
    return device == other.device && inode == other.inode;
  }
};

FolderId folderId(int fd, const std::u16string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) throw_errno(errno, path);
  return FolderId{st.st_dev, st.st_ino};
}

// The folder open at `start` and every folder above it, up to the root. Each
// step up is the kernel's "..", so links, ".." components, trailing "/" and
// mounts of one folder at several places are all seen as what they are.
std::vector<FolderId> foldersUpToRoot(Fd start, const std::u16string& path) {
  std::vector<FolderId> chain;
  Fd current = std::move(start);
  for (;;) {
    const FolderId id = folderId(current.get(), path);
    if (!chain.empty() && chain.back() == id) return chain; // ".." of the root is the root
    chain.push_back(id);
    Fd parent(native::openatRetry(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) throw_errno(errno, path);
    current = std::move(parent);
  }
}

bool holds(const std::vector<FolderId>& chain, const FolderId& id) {
  return std::find(chain.begin(), chain.end(), id) != chain.end();
}

Fd openFolderPath(const std::string& p) {
  return Fd(native::openRetry(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Throws InvalidArgument when a folder copy from `from` to `to` would write
// into its own source or replace it: `to` is the source, lies inside it or
// contains it. `to` counts as the folder it resolves to when it is one (a
// final link is followed only with a trailing "/", as the kernel does);
// anything else at `to`, or nothing, stands for an entry of its parent.
void refuseOverlap(const std::string& f, const std::u16string& from, const std::string& t,
                   const std::u16string& to) {
  Fd source = openFolderPath(f);
  if (!source.valid()) throw_errno(errno, from);
  const std::vector<FolderId> sourceChain = foldersUpToRoot(std::move(source), from);

  struct stat dst;
  const bool toIsFolder = ::lstat(t.c_str(), &dst) == 0 && S_ISDIR(dst.st_mode);
  Fd start;
  if (toIsFolder) {
    start = openFolderPath(t);
    if (!start.valid()) throw_errno(errno, to);
  } else {
    std::u16string parent = detail::extract_parent_path(detail::make_native_form(to, true));
    if (parent.empty()) parent.assign(1, u'.');
    start = openFolderPath(sysPath(parent));
    if (!start.valid()) {
      // No folder to copy into: the copy itself fails and reports it.
      if (errno == ENOENT || errno == ENOTDIR) return;
      throw_errno(errno, parent);
    }
  }
  const std::vector<FolderId> destinationChain = foldersUpToRoot(std::move(start), to);
  if (holds(destinationChain, sourceChain.front())) throw InvalidArgument(to, EINVAL);
  if (toIsFolder && holds(sourceChain, destinationChain.front())) throw InvalidArgument(to, EINVAL);
}

struct stat sourceFolderStatus(const std::string& f, const std::u16string& from) {
  struct stat sst;
  if (::lstat(f.c_str(), &sst) != 0) throw_errno(errno, from);
  if (!S_ISDIR(sst.st_mode)) throw NotDirectoryError(from, ENOTDIR);
  return sst;
}

void copyFolder(const std::u16string& from, const std::u16string& to);

// Fills the folder `to` with what `from` holds. A folder that this copy
// created (`created`) gets the source's mode at the end, and is removed
// again when the copy fails.
void copyInto(const std::u16string& from, const std::u16string& to, const struct stat& sst,
              bool created) {
  try {
    detail::upath_directory_iterator_impl it(from, 0, false);
    for (; it.is_open(); it.increment()) {
      const detail::upath_directory_entry& e = it.entry();
      std::u16string target = to;
      detail::concatenate_pathname(target, detail::extract_filename(e.full_pathname()), true);
      switch (e.status().type & file_status::file_type_mask) {
      case file_status::directory_file:
        copyFolder(e.full_pathname(), target);
        break;
      case file_status::regular_file:
        copy_file(e.full_pathname(), target, std::filesystem::copy_options::none);
        break;
      case file_status::symlink_file:
        copy_symlink(e.full_pathname(), target);
        break;
      default:
        // Devices, pipes and sockets are not content to copy.
        break;
      }
    }
    if (created && ::chmod(sysPath(to).c_str(), sst.st_mode & 0777) != 0) throw_errno(errno, to);
  } catch (...) {
    if (created) {
      try {
        remove_all(to);
      } catch (...) {
        // Best effort: the first failure is the one to report.
      }
    }
    throw;
  }
}

// copy_directory without the overlap check, which the outermost call made.
void copyFolder(const std::u16string& from, const std::u16string& to) {
  const struct stat sst = sourceFolderStatus(sysPath(from), from);
  const std::string t = sysPath(to);
  // Made owner-writable first, so that a read-only source can be filled in;
  // the source's mode is applied at the end.
  const bool created = ::mkdir(t.c_str(), 0700) == 0;
  if (!created) {
    const int err = errno;
    struct stat dst;
    if (err != EEXIST) throw_errno(err, to);
    if (::lstat(t.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) throw FileExistsError(to, EEXIST);
  }
  copyInto(from, to, sst, created);
}

// Attempts at a fresh folder name before giving up; with 64 random bits a
// clash is already unlikely once.
constexpr int kFreshNameAttempts = 100;

// Creates a new, empty, owner-only folder under a fresh name in `folder`.
std::u16string makeFreshFolder(const std::u16string& folder) {
  for (int attempt = 0; attempt < kFreshNameAttempts; ++attempt) {
    std::u16string name = tmpnam(folder, u".", u".tmp");
    if (::mkdir(sysPath(name).c_str(), 0700) == 0) return name;
    if (errno != EEXIST) throw_errno(errno, name);
  }
  throw FileExistsError(folder, EEXIST);
}

void removeQuietly(const std::u16string& path) noexcept {
  try {
    remove_all(path);
  } catch (...) {
    // Best effort: the failure that led here is the one to report.
  }
}

// Moves `fresh` to `target` and returns where the entry that was at
// `target` is now. One exchange of the two names where the file system can
// (RENAME_EXCHANGE); elsewhere the old entry is first moved aside under a
// fresh name and put back when the second rename fails.
std::u16string putInPlace(const std::u16string& fresh, const std::u16string& target,
                          const std::u16string& folder) {
  const std::string f = sysPath(fresh);
  const std::string t = sysPath(target);
  if (::renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, t.c_str(), RENAME_EXCHANGE) == 0) return fresh;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) throw_errno(errno, target);
  std::u16string aside = tmpnam(folder, u".", u".tmp");
  const std::string a = sysPath(aside);
  int rc = ::renameat2(AT_FDCWD, t.c_str(), AT_FDCWD, a.c_str(), RENAME_NOREPLACE);
  // Without RENAME_NOREPLACE the fresh random name is taken as free.
  if (rc != 0 && errno == EINVAL) rc = ::rename(t.c_str(), a.c_str());
  if (rc != 0) throw_errno(errno, target);
  if (::rename(f.c_str(), t.c_str()) != 0) {
    const int err = errno;
    (void)::rename(a.c_str(), t.c_str()); // best effort: the old entry goes back
    throw_errno(err, target);
  }
  return aside;
}

} // namespace

void check_directory_copy(const std::u16string& from, const std::u16string& to) {
  const std::string f = sysPath(from);
  sourceFolderStatus(f, from);
  refuseOverlap(f, from, sysPath(to), to);
}

void copy_directory(const std::u16string& from, const std::u16string& to) {
  const std::string f = sysPath(from);
  sourceFolderStatus(f, from);
  refuseOverlap(f, from, sysPath(to), to);
  copyFolder(from, to);
}

void replace_directory(const std::u16string& from, const std::u16string& to) {
  const std::string f = sysPath(from);
  const struct stat sst = sourceFolderStatus(f, from);
  refuseOverlap(f, from, sysPath(to), to);
  // The entry itself is replaced: "link/" replaces the link, as remove_all does.
  const std::u16string target = detail::make_native_form(to, true);
  struct stat dst;
  if (::lstat(sysPath(target).c_str(), &dst) != 0) {
    if (errno != ENOENT) throw_errno(errno, to);
    copyFolder(from, target);
    return;
  }
  std::u16string parent = detail::extract_parent_path(target);
  if (parent.empty()) parent.assign(1, u'.');
  const std::u16string fresh = makeFreshFolder(parent);
  copyInto(from, fresh, sst, true);
  std::u16string old;
  try {
    old = putInPlace(fresh, target, parent);
  } catch (...) {
    removeQuietly(fresh);
    throw;
  }
  // The copy is in place; an old entry that cannot be removed is still
  // reported, under the name it was left at.
  remove_all(old);
}

} // namespace qel::filesystem
