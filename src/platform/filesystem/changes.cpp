// SPDX-License-Identifier: Apache-2.0
// Changes to single entries: modes, times, links, folders, rename, removal.

#include "platform/filesystem/posix.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/date_time/gregorian/gregorian_types.hpp>

#include <cerrno>
#include <climits>
#include <memory>

namespace qel::filesystem {

using native::sysPath;

namespace {

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452 // Linux 6.6; the same number on every architecture
#endif

// The mode of the entry itself, never through a final link: the kernel's
// fchmodat2 (Linux 6.6). Before it, the C library emulates the flag through
// /proc; a chroot or a minimal container may lack /proc, and there the entry
// is checked with lstat and changed by name.
int chmodNoFollow(const char* path, mode_t mode) {
  const long rc = ::syscall(SYS_fchmodat2, AT_FDCWD, path, mode, AT_SYMLINK_NOFOLLOW);
  if (rc == 0 || errno != ENOSYS) return static_cast<int>(rc);
  if (::access("/proc/self/fd", X_OK) == 0)
    return ::fchmodat(AT_FDCWD, path, mode, AT_SYMLINK_NOFOLLOW);
  struct stat st;
  if (::lstat(path, &st) != 0) return -1;
  if (S_ISLNK(st.st_mode)) {
    errno = EOPNOTSUPP; // a link has no mode of its own on Linux
    return -1;
  }
  return ::chmod(path, mode);
}

} // namespace

void permissions(const std::u16string& path, std::uint32_t perms) {
  const std::string p = sysPath(path);
  const auto mode = static_cast<mode_t>(perms & file_status::perms_all);
  // A link refused with EOPNOTSUPP becomes InvalidOperation.
  const int rc = (perms & file_status::perms_symlink) != 0 ? chmodNoFollow(p.c_str(), mode)
                                                           : ::chmod(p.c_str(), mode);
  if (rc != 0) throw_errno(errno, path);
}

void last_write_time(const std::u16string& path, const boost::posix_time::ptime& time) {
  if (time.is_special()) throw InvalidArgument(path, EINVAL);
  const std::string p = sysPath(path);
  static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
  const std::int64_t us = (time - epoch).total_microseconds();
  std::int64_t sec = us / 1000000;
  std::int64_t rem = us % 1000000;
  if (rem < 0) {
    rem += 1000000;
    --sec;
  }
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT; // the access time is not ours to change
  times[1].tv_sec = static_cast<time_t>(sec);
  times[1].tv_nsec = static_cast<long>(rem * 1000);
  if (::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) throw_errno(errno, path);
}

std::u16string read_symlink(const std::u16string& path) {
  const std::string p = sysPath(path);
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) throw_errno(errno, path);
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return detail::from_filesystem(buf);
    }
    // The text may have been cut to the buffer: try again with more room.
    buf.resize(buf.size() * 2);
  }
}

bool create_directory(const std::u16string& path, std::uint32_t perms) {
  const std::string p = sysPath(path);
  if (::mkdir(p.c_str(), static_cast<mode_t>(perms & file_status::perms_all)) != 0)
    throw_errno(errno, path);
  return true;
}

namespace {

bool isFolder(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir that reports whether it made the folder; an existing folder is fine.
bool makeFolder(const std::string& p, const std::u16string& path) {
  if (::mkdir(p.c_str(), 0777) == 0) return true;
  const int err = errno;
  if (err == EEXIST && isFolder(p)) return false;
  throw_errno(err, path);
}

} // namespace

bool create_directories(const std::u16string& path) {
  const std::u16string native = detail::make_native_form(path, true);
  const std::string p = sysPath(native);
  if (::mkdir(p.c_str(), 0777) == 0) return true;
  const int err = errno;
  if (err == EEXIST) {
    if (isFolder(p)) return false;
    throw FileExistsError(path, EEXIST);
  }
  const std::u16string parent = detail::extract_parent_path(native);
  if (err != ENOENT || parent.empty() || parent == native) throw_errno(err, path);
  create_directories(parent);
  makeFolder(p, path);
  return true;
}

void create_symlink(const std::u16string& target, const std::u16string& link, std::uint32_t) {
  const std::string t = sysPath(target);
  const std::string l = sysPath(link);
  if (::symlink(t.c_str(), l.c_str()) != 0) throw_errno(errno, link);
}

namespace {

// Which of the two paths a failed rename(2) is about. errno alone does not
// say: ENOENT, ENOTDIR, EACCES and others can come from either side.
const std::u16string& renameFault(int err, const std::string& f, const std::u16string& from,
                                  const std::u16string& to) {
  struct stat st;
  if (::lstat(f.c_str(), &st) != 0) return from;
  if (err == EACCES || err == EPERM) {
    std::u16string folder = detail::extract_parent_path(detail::make_native_form(from, true));
    if (folder.empty()) folder.assign(1, u'.');
    if (::faccessat(AT_FDCWD, sysPath(folder).c_str(), W_OK | X_OK, AT_EACCESS) != 0) return from;
  }
  return to;
}

} // namespace

void rename(const std::u16string& from, const std::u16string& to) {
  const std::string f = sysPath(from);
  const std::string t = sysPath(to);
  if (::rename(f.c_str(), t.c_str()) != 0) {
    const int err = errno;
    throw_errno(err, renameFault(err, f, from, to));
  }
  // Another spelling of the same name on a case-insensitive file system:
  // the kernel's rename did nothing.
  if (native::renameCaseOnly(AT_FDCWD, f, t) != 0) throw_errno(errno, to);
  // Until its folder is on stable storage, a power loss can undo the rename.
  native::syncParentFolder(to);
}

bool remove(const std::u16string& path) {
  const std::string p = sysPath(path);
  if (::unlink(p.c_str()) == 0) return true;
  int err = errno;
  if (err == EISDIR) {
    if (::rmdir(p.c_str()) == 0) return true;
    err = errno;
  }
  if (err == ENOTDIR && !path.empty() && path.back() == u'/') {
    // "name/" asks for a folder. When the entry itself is there, it is a
    // file or a link (unlink does not follow it), and nothing is removed.
    struct stat st;
    if (::lstat(sysPath(detail::make_native_form(path, true)).c_str(), &st) == 0)
      throw_errno(err, path);
  }
  if (err == ENOENT || err == ENOTDIR) return false;
  throw_errno(err, path);
}

namespace {

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

std::u16string childPath(const std::u16string& folder, const char* name) {
  std::u16string out = folder;
  out.push_back(u'/');
  native::appendFromFilesystem(out, name, std::char_traits<char>::length(name));
  return out;
}

// Empties the folder open at `fd` (taking ownership of it). Sub-folders are
// opened relative to their parent with O_NOFOLLOW, so a link planted in the
// tree is removed itself and never leads the walk elsewhere.
std::uintmax_t removeContents(int fd, const std::u16string& folder) {
  DirPtr dir(::fdopendir(fd));
  if (!dir) {
    const int err = errno;
    (void)::close(fd); // the fdopendir failure is the one to report
    throw_errno(err, folder);
  }
  const int dfd = ::dirfd(dir.get());
  std::uintmax_t count = 0;
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(dir.get());
    if (ent == nullptr) {
      if (errno != 0) throw_errno(errno, folder);
      break;
    }
    const char* name = ent->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    bool isDir = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        throw_errno(errno, childPath(folder, name));
      }
      isDir = S_ISDIR(st.st_mode);
    }
    if (isDir) {
      const int sub =
          native::openatRetry(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        count += removeContents(sub, childPath(folder, name));
        if (::unlinkat(dfd, name, AT_REMOVEDIR) == 0) {
          ++count;
        } else if (errno != ENOENT) {
          throw_errno(errno, childPath(folder, name));
        }
        continue;
      }
      if (errno == ENOENT) continue;
      // Replaced by a link or a file since readdir: remove that entry itself.
      if (errno != ENOTDIR && errno != ELOOP) throw_errno(errno, childPath(folder, name));
    }
    if (::unlinkat(dfd, name, 0) == 0) {
      ++count;
    } else if (errno != ENOENT) {
      throw_errno(errno, childPath(folder, name));
    }
  }
  return count;
}

} // namespace

std::uintmax_t remove_all(const std::u16string& path) {
  // "link/" would make the kernel follow the link: the trailing separator
  // goes, so that a link is always removed as a link.
  const std::string p = sysPath(detail::make_native_form(path, true));
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return 0;
    throw_errno(errno, path);
  }
  if (S_ISDIR(st.st_mode)) {
    const int fd = native::openRetry(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      std::uintmax_t count = removeContents(fd, path);
      if (::rmdir(p.c_str()) != 0) {
        if (errno == ENOENT) return count;
        throw_errno(errno, path);
      }
      return count + 1;
    }
    if (errno == ENOENT) return 0;
    if (errno != ENOTDIR && errno != ELOOP) throw_errno(errno, path);
  }
  if (::unlink(p.c_str()) != 0) {
    if (errno == ENOENT) return 0;
    throw_errno(errno, path);
  }
  return 1;
}

void copy_symlink(const std::u16string& from, const std::u16string& to) {
  create_symlink(read_symlink(from), to, file_status::regular_file);
}

} // namespace qel::filesystem
