// SPDX-License-Identifier: Apache-2.0
// System-call wrappers shared by the native layer.

#include "platform/filesystem/posix.hpp"

#include <boost/date_time/gregorian/gregorian_types.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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
