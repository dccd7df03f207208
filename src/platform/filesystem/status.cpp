// SPDX-License-Identifier: Apache-2.0
// Status queries.

#include "platform/filesystem/posix.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace qel::filesystem {

namespace {

// Turns an lstat or stat call on a UTF-16 path into a file_status, through one shared query.
// ENOENT and ENOTDIR become a file_not_found status; other errors are thrown together with the
// path.
template <class StatCall> file_status query(const std::u16string& path, StatCall call) {
  const std::string bytes = native::sysPath(path);
  struct stat st;
  if (call(bytes.c_str(), &st) != 0) {
    // ENOTDIR: a path through a file names nothing.
    if (errno == ENOENT || errno == ENOTDIR) {
      file_status missing;
      missing.type = file_status::file_not_found;
      return missing;
    }
    throw_errno(errno, path);
  }
  return native::statusFromStat(st);
}

} // namespace

file_status symlink_status(const std::u16string& path) {
  return query(path, [](const char* p, struct stat* st) { return ::lstat(p, st); });
}

file_status status(const std::u16string& path) {
  return query(path, [](const char* p, struct stat* st) { return ::stat(p, st); });
}

bool exists(const std::u16string& path) {
  // lstat does not follow a final link, so a dangling symlink exists here although status()
  // reports it as not found.
  return (symlink_status(path).type & file_status::file_not_found) == 0;
}

} // namespace qel::filesystem
