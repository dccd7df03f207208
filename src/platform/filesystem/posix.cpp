// SPDX-License-Identifier: Apache-2.0
// System-call wrappers shared by the native layer.

#include "platform/filesystem/posix.hpp"

#include <boost/date_time/gregorian/gregorian_types.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qel::filesystem::native {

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

int renameCaseOnly(int dir, const std::string& from, const std::string& to) {
  struct stat left;
  if (from == to || ::fstatat(dir, from.c_str(), &left, AT_SYMLINK_NOFOLLOW) != 0)
    return 0; // the usual case
  struct stat there;
  if (::fstatat(dir, to.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || left.st_dev != there.st_dev ||
      left.st_ino != there.st_ino || (left.st_nlink > 1 && !S_ISDIR(left.st_mode)))
    return 0; // `from` made again meanwhile, or another link of the file
  const std::string::size_type slash = to.rfind('/');
  const std::string step = (slash == std::string::npos ? std::string() : to.substr(0, slash + 1)) +
                           detail::to_filesystem(tmpnam(std::u16string(), u".", u".tmp"));
  if (::renameat(dir, from.c_str(), dir, step.c_str()) != 0) return -1;
  if (::renameat(dir, step.c_str(), dir, to.c_str()) != 0) {
    const int err = errno;
    (void)::renameat(dir, step.c_str(), dir, from.c_str()); // best effort: back as it was
    errno = err;
    return -1;
  }
  return 0;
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
