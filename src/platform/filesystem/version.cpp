// SPDX-License-Identifier: Apache-2.0
// A file's version: a tag that changes whenever the file is replaced or its
// content or attributes are changed, read from what stat reports.

#include "platform/filesystem/posix.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

namespace qel::filesystem {

namespace native {

std::string versionOf(const struct stat& st) {
  // Device and inode tell a file replaced by a rename from the old one; size
  // and the two times with their nanoseconds tell a change in place.
  char text[160];
  const int n = std::snprintf(
      text, sizeof text,
      "%" PRIxMAX "-%" PRIxMAX "-%" PRIxMAX "-%" PRIdMAX ".%09ld-%" PRIdMAX ".%09ld",
      static_cast<std::uintmax_t>(st.st_dev), static_cast<std::uintmax_t>(st.st_ino),
      static_cast<std::uintmax_t>(st.st_size), static_cast<std::intmax_t>(st.st_ctim.tv_sec),
      st.st_ctim.tv_nsec, static_cast<std::intmax_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
  return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

void checkVersionable(const struct stat& st, const std::u16string& path) {
  if (S_ISDIR(st.st_mode)) throw FileIsDirectory(path, EISDIR);
  if (!S_ISREG(st.st_mode)) throw InvalidOperation(path, EOPNOTSUPP);
}

} // namespace native

std::string file_version(const std::u16string& path) {
  const std::string bytes = native::sysPath(path);
  struct stat st;
  if (::stat(bytes.c_str(), &st) != 0) {
    // A path through a file names nothing, as for status().
    if (errno == ENOTDIR) throw PathNotFound(path, ENOENT);
    throw_errno(errno, path);
  }
  native::checkVersionable(st, path);
  return native::versionOf(st);
}

} // namespace qel::filesystem
