// SPDX-License-Identifier: Apache-2.0
// System-call wrappers with no dependency beyond POSIX, shared by the native
// layer and by the remote providers' libraries.

#include "base/syscalls.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace qel::filesystem::native {

// Wraps POSIX calls so that callers need not deal with interrupted calls or partial transfers, and
// adds an owner that closes its descriptor when destroyed. Failures are reported through return
// values, mostly with errno left for the caller. The remaining helpers read link texts, find a
// temporary folder and make random names.
Fd::~Fd() {
  if (fd_ >= 0) (void)::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) (void)::close(fd_);
    // Leaves the source at -1, so the descriptor has one owner and is closed once.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int Fd::close() noexcept {
  if (fd_ < 0) return 0;
  // Gives up the number before closing, so the destructor cannot close it a second time.
  const int rc = ::close(std::exchange(fd_, -1));
  // Linux has released the descriptor even when close is interrupted. Trying again could close one
  // that another thread has just opened under the same number.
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

// One successful read, which may return fewer bytes than asked for; 0 is the end of the file.
ssize_t readSome(int fd, void* buf, std::size_t n) noexcept {
  ssize_t got;
  do {
    got = ::read(fd, buf, n);
  } while (got < 0 && errno == EINTR);
  return got;
}

// A count below `n` means the end of the file was reached. An error gives -1 even if some bytes
// had already arrived.
ssize_t preadAll(int fd, void* buf, std::size_t n, std::uint64_t offset) noexcept {
  char* p = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < n) {
    // Continues after the bytes already read, in the buffer and in the file alike, without moving
    // the descriptor's position.
    const ssize_t r = ::pread(fd, p + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

bool writeAll(int fd, const void* buf, std::size_t n) noexcept {
  const char* p = static_cast<const char*>(buf);
  return writeAllWith(
      n, [&](std::size_t done, std::size_t rest) { return ::write(fd, p + done, rest); });
}

bool pwriteAll(int fd, const void* buf, std::size_t n, std::uint64_t offset) noexcept {
  const char* p = static_cast<const char*>(buf);
  return writeAllWith(n, [&](std::size_t done, std::size_t rest) {
    // `done` moves both the source and the file offset, so a partial write resumes where it
    // stopped.
    return ::pwrite(fd, p + done, rest, static_cast<off_t>(offset + done));
  });
}

int fsyncRetry(int fd) noexcept {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// On failure `text` keeps its old value.
bool readLinkAt(int dirfd, const char* name, std::string& text) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dirfd, name, buf.data(), buf.size());
    if (n < 0) return false;
    // A text that fills the buffer may have been cut short.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      text = std::move(buf);
      return true;
    }
    // readlinkat does not report the full length, so the buffer doubles (256, 512, 1024) until the
    // text leaves room to spare.
    buf.resize(buf.size() * 2);
  }
}

namespace {

bool isFolderBytes(const char* path) noexcept {
  // stat follows symbolic links, so a link to a folder counts as one.
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

std::string tempFolderBytes() {
  const char* env = std::getenv("TMPDIR");
  if (env != nullptr && *env != '\0' && isFolderBytes(env)) return env;
  if (isFolderBytes("/tmp")) return "/tmp";
  // Empty tells the caller that neither place is a folder; makeSpoolFile() then uses the current
  // one.
  return {};
}

// Eight random bytes become 16 hexadecimal digits; the result is empty when the system gives no
// random bytes.
std::string randomHexName() {
  unsigned char bytes[8];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    got += static_cast<std::size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

} // namespace qel::filesystem::native
