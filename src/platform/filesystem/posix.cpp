// System-call wrappers shared by the native layer.

#include "platform/filesystem/posix.hpp"

#include <boost/date_time/gregorian/gregorian_types.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qel::filesystem::native {

Fd::~Fd() {
  if (fd_ >= 0) (void)::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) (void)::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int Fd::close() noexcept {
  if (fd_ < 0) return 0;
  const int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno == EINTR) return 0;
  return rc;
}

int openRetry(const char* path, int flags, mode_t mode) noexcept {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int openatRetry(int dirfd, const char* path, int flags, mode_t mode) noexcept {
  int fd;
  do {
    fd = ::openat(dirfd, path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

ssize_t readSome(int fd, void* buf, std::size_t n) noexcept {
  ssize_t got;
  do {
    got = ::read(fd, buf, n);
  } while (got < 0 && errno == EINTR);
  return got;
}

bool writeAll(int fd, const void* buf, std::size_t n) noexcept {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    const ssize_t put = ::write(fd, p, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (put == 0) {
      // A regular file never takes zero bytes unless it is full.
      errno = ENOSPC;
      return false;
    }
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

int fsyncRetry(int fd) noexcept {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

std::string sysPath(const std::u16string& path) {
  return detail::to_filesystem(path);
}

std::uint32_t typeFromMode(mode_t mode) noexcept {
  switch (mode & S_IFMT) {
  case S_IFREG:
    return file_status::regular_file;
  case S_IFDIR:
    return file_status::directory_file;
  case S_IFLNK:
    return file_status::symlink_file;
  case S_IFBLK:
    return file_status::block_file;
  case S_IFCHR:
    return file_status::character_file;
  case S_IFIFO:
    return file_status::fifo_file;
  case S_IFSOCK:
    return file_status::socket_file;
  default:
    return file_status::type_unknown;
  }
}

file_status statusFromStat(const struct stat& st) {
  file_status s;
  s.type = typeFromMode(st.st_mode);
  s.permissions = static_cast<std::uint32_t>(st.st_mode) & file_status::perms_all;
  static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
  s.last_write_time = epoch + boost::posix_time::seconds(static_cast<long>(st.st_mtim.tv_sec)) +
                      boost::posix_time::microseconds(st.st_mtim.tv_nsec / 1000);
  s.size = static_cast<std::uint64_t>(st.st_size);
  return s;
}

void syncParentFolder(const std::u16string& path) {
  std::u16string parent = detail::extract_parent_path(path);
  if (parent.empty()) parent.assign(1, u'.');
  const std::string bytes = sysPath(parent);
  Fd dir(openRetry(bytes.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    // A folder we may write but not read cannot be opened for a sync; the
    // change itself has been made, and there is no other way to sync it.
    if (errno == EACCES || errno == EPERM) return;
    throw_errno(errno, parent);
  }
  if (fsyncRetry(dir.get()) != 0 && errno != EINVAL) throw_errno(errno, parent);
  if (dir.close() != 0) throw_errno(errno, parent);
}

} // namespace qel::filesystem::native
