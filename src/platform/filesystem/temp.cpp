// SPDX-License-Identifier: Apache-2.0
// Temporary folder and names, current folder.

#include "platform/filesystem/posix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace qel::filesystem {

namespace {

std::u16string randomHex() {
  const std::string hex = native::randomHexName();
  if (hex.empty()) throw_errno(errno, {});
  return std::u16string(hex.begin(), hex.end());
}

// Attempts of tmpfile before giving up; with 64 random bits a clash is
// already unlikely once.
constexpr int kTmpfileAttempts = 100;

} // namespace

std::u16string temp_directory_name() {
  const std::string folder = native::tempFolderBytes();
  return folder.empty() ? std::u16string() : detail::from_filesystem(folder);
}

std::u16string get_current_path() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      // Cuts the buffer at the terminator; otherwise its unused zero bytes would become part of
      // the path.
      buf.resize(std::char_traits<char>::length(buf.data()));
      return detail::from_filesystem(buf);
    }
    if (errno != ERANGE) throw_errno(errno, {});
    // ERANGE means the path did not fit: 256 bytes, then 512, then 1024.
    buf.resize(buf.size() * 2);
  }
}

std::u16string tmpnam(const std::u16string& folder, const std::u16string& prefix,
                      const std::u16string& extension) {
  std::u16string name = folder;
  // An empty folder gives a name in the current folder, never one in "/".
  if (!name.empty() && name.back() != u'/') name.push_back(u'/');
  name += prefix;
  name += randomHex();
  name += extension;
  return name;
}

std::FILE* tmpfile(std::u16string& name, const std::u16string& folder, const std::u16string& prefix,
                   const std::u16string& extension) {
  for (int attempt = 0; attempt < kTmpfileAttempts; ++attempt) {
    std::u16string candidate = tmpnam(folder, prefix, extension);
    const std::string p = native::sysPath(candidate);
    // O_EXCL makes the check and the creation one step, and fails on an existing name, even a
    // symlink. Only that clash is tried again.
    native::Fd fd(native::openRetry(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return nullptr;
    }
    // fdopen takes over the descriptor only on success, so fd keeps it until release() below.
    std::FILE* file = ::fdopen(fd.get(), "w+b");
    if (file == nullptr) {
      const int err = errno;
      fd.close();
      (void)::unlink(p.c_str()); // best effort: the fdopen failure is reported
      errno = err;
      return nullptr;
    }
    fd.release();
    // The caller's name changes only on success. The file stays on disk after fclose, so the
    // caller needs the name to remove it.
    name = std::move(candidate);
    return file;
  }
  errno = EEXIST;
  return nullptr;
}

} // namespace qel::filesystem
