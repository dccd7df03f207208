#pragma once

// Private helpers of the native file-system layer: the owned descriptor and
// the system-call wrappers that every native_*.cpp shares. Each call is
// wrapped once here (EINTR retried, short transfers looped).

#include "platform/filesystem/filesystem.hpp"

#include <sys/stat.h>

#include <cstddef>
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
/// Writes all `n` bytes, looping short writes; false with errno on failure.
bool writeAll(int fd, const void* buf, std::size_t n) noexcept;
/// fsync(2) retried on EINTR; 0 or -1 with errno.
int fsyncRetry(int fd) noexcept;

/// Path bytes for a system call; throws FileNameConversionFailure.
std::string sysPath(const std::u16string& path);

/// Fills a file_status from a stat record.
file_status statusFromStat(const struct stat& st);
/// Maps the S_IFMT bits onto the type word.
std::uint32_t typeFromMode(mode_t mode) noexcept;

/// Appends the UTF-16 form of file-system bytes to `out` (undecodable bytes
/// as U+DC80..U+DCFF). ASCII takes a fast path.
void appendFromFilesystem(std::u16string& out, const char* bytes, std::size_t n);

/// Copies the rest of `in` from its offset to `out` at its offset with the
/// kernel's copy (reflink, copy_file_range, then read/write); throws with
/// `from` or `to` named as the failing side.
void copyContent(int in, int out, const std::u16string& from, const std::u16string& to);

/// fsyncs the folder that holds `path` (its parent, or "." for a bare
/// name). EINVAL (no folder sync on this file system) counts as success.
void syncParentFolder(const std::u16string& path);

} // namespace qel::filesystem::native
