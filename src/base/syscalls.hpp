// SPDX-License-Identifier: Apache-2.0
#pragma once

// Base (src/base, linked into every library of the project): the owned
// descriptor and the system-call wrappers (EINTR retried, short transfers
// looped). Plain POSIX only, so that the remote providers' own libraries
// share them without the rest of the native layer.

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace qel::filesystem::native {

/// Move-only owner of a file descriptor; closes it on destruction and
/// ignores the result there (call close() where the result matters).
class Fd {
public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  /// Closes and returns 0, or -1 with errno set. EINTR counts as closed:
  /// Linux releases the descriptor before it reports the interruption.
  int close() noexcept;

private:
  int fd_ = -1;
};

/// open(2) retried on EINTR; -1 and errno on failure.
int openRetry(const char* path, int flags, mode_t mode = 0) noexcept;
int openatRetry(int dirfd, const char* path, int flags, mode_t mode = 0) noexcept;
/// Reads up to `n` bytes (one call, EINTR retried): count, 0 at end, -1 on error.
ssize_t readSome(int fd, void* buf, std::size_t n) noexcept;
/// Reads `n` bytes at `offset` (pread(2), EINTR retried, short reads
/// looped): the count, less than `n` only at the end of the file, or -1
/// with errno.
ssize_t preadAll(int fd, void* buf, std::size_t n, std::uint64_t offset) noexcept;
/// Writes all `n` bytes, looping short writes; false with errno on failure
/// (ENOSPC for a write that takes no bytes).
bool writeAll(int fd, const void* buf, std::size_t n) noexcept;
/// writeAll at `offset` (pwrite(2)); the file position does not move.
bool pwriteAll(int fd, const void* buf, std::size_t n, std::uint64_t offset) noexcept;

/// The loop of writeAll and pwriteAll: `put(done, rest)` writes the `rest`
/// bytes from byte `done` on and returns what write(2) returns. EINTR is
/// retried and a short write continued; a write that takes no bytes fails
/// with ENOSPC, as a regular file takes none only when it is full.
template <class Put> bool writeAllWith(std::size_t n, Put&& put) noexcept {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t took = put(done, n - done);
    if (took < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (took == 0) {
      errno = ENOSPC;
      return false;
    }
    done += static_cast<std::size_t>(took);
  }
  return true;
}
/// fsync(2) retried on EINTR; 0 or -1 with errno.
int fsyncRetry(int fd) noexcept;
/// The whole text of the link `name` in the folder `dirfd` (readlinkat(2),
/// the buffer grown until the text fits); false with errno on failure.
bool readLinkAt(int dirfd, const char* name, std::string& text);

/// The temporary folder as file-system bytes: TMPDIR when it names a
/// folder, else "/tmp" when that is one, else empty.
std::string tempFolderBytes();

/// 16 lower-case hex digits of 64 bits from getrandom(2) (EINTR retried),
/// for names no one else takes: the one source of random names of the
/// library and its providers. Empty, with errno set, when the system gives
/// no random bytes.
std::string randomHexName();

} // namespace qel::filesystem::native
