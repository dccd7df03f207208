// File and folder copies.

#include "platform/filesystem/posix.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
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

struct FreeDeleter {
  // realpath() allocates with malloc; this deleter is the RAII owner of that buffer.
  void operator()(char* p) const noexcept { std::free(p); } // NOLINT(cppcoreguidelines-no-malloc)
};

std::string realPath(const std::string& p, const std::u16string& path) {
  std::unique_ptr<char, FreeDeleter> r(::realpath(p.c_str(), nullptr));
  if (!r) throw_errno(errno, path);
  return r.get();
}

void copyTree(const std::u16string& from, const std::u16string& to) {
  detail::upath_directory_iterator_impl it(from, 0, false);
  for (; it.is_open(); it.increment()) {
    const detail::upath_directory_entry& e = it.entry();
    std::u16string target = to;
    detail::concatenate_pathname(target, detail::extract_filename(e.full_pathname()), true);
    switch (e.status().type & file_status::file_type_mask) {
    case file_status::directory_file:
      copy_directory(e.full_pathname(), target);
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
}

} // namespace

void copy_directory(const std::u16string& from, const std::u16string& to) {
  const std::string f = sysPath(from);
  const std::string t = sysPath(to);
  struct stat sst;
  if (::lstat(f.c_str(), &sst) != 0) throw_errno(errno, from);
  if (!S_ISDIR(sst.st_mode)) throw NotDirectoryError(from, ENOTDIR);

  // Made owner-writable first, so that a read-only source can be filled in;
  // the source's mode is applied at the end.
  bool created = ::mkdir(t.c_str(), 0700) == 0;
  if (!created) {
    const int err = errno;
    struct stat dst;
    if (err != EEXIST) throw_errno(err, to);
    if (::lstat(t.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) throw FileExistsError(to, EEXIST);
  }
  try {
    const std::string rf = realPath(f, from);
    const std::string rt = realPath(t, to);
    // A copy into the folder itself or below it would never end.
    if (rt == rf || (rt.size() > rf.size() && rt.compare(0, rf.size(), rf) == 0 &&
                     (rf == "/" || rt[rf.size()] == '/')))
      throw InvalidArgument(to, EINVAL);
    copyTree(from, to);
    if (created && ::chmod(t.c_str(), sst.st_mode & 0777) != 0) throw_errno(errno, to);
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

} // namespace qel::filesystem
