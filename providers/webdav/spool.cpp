// SPDX-License-Identifier: Apache-2.0
// Spool files of the WebDAV streams.

#include "webdav/spool.hpp"

#include "base/error_codes.hpp"

#include <fcntl.h>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ios>

namespace zorvan::storage::webdav {

namespace {

namespace native = qel::filesystem::native;
using streams::seekTarget;

// Puts a local file behind the two ends of a WebDAV stream: one buffer reads it back, the other
// collects what is written and hands the whole file to an upload callback. Both track their file
// offsets themselves and use positioned reads and writes, so they do not depend on the
// descriptor's own position. Written bytes go from the put area through drain() to the file, and
// from the file to the server in sync(), which the destructor also runs for unsent content.
constexpr std::size_t kBufferSize = std::size_t{64} * 1024;

std::uint64_t sizeOf(int fd) {
  // A failed fstat counts as an empty file.
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

} // namespace

Fd makeSpoolFile(const std::string& folder) {
  std::string dir = folder;
  if (dir.empty()) {
    dir = native::tempFolderBytes();
    if (dir.empty()) dir = ".";
  }
  Fd fd(native::openRetry(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd.valid()) return fd;
  // These codes say that O_TMPFILE is not available here; a kernel that does not know the flag
  // answers EISDIR. Any other error is returned as it is, with errno still set for the caller.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fd;
  // No unnamed files on this file system: a named one, removed at once.
  std::string name = dir + "/.webdav-spool-XXXXXX";
  // mkostemp writes the chosen name over the X's in place, which is why the unlink below can use
  // the same string.
  Fd named(::mkostemp(name.data(), O_CLOEXEC));
  if (named.valid() && ::unlink(name.c_str()) != 0) {
    // Closing the descriptor may overwrite errno, so the unlink's error is put back for the
    // caller.
    const int err = errno;
    named = Fd();
    errno = err;
  }
  return named;
}

// ---- input -------------------------------------------------------------------------

SpoolInputBuf::SpoolInputBuf(Fd fd) : fd_(std::move(fd)), buffer_(kBufferSize) {
  // Taken once: size_ only serves seeks, while the end of reading is found by a read that returns
  // nothing.
  size_ = sizeOf(fd_.get());
  setg(buffer_.data(), buffer_.data(), buffer_.data());
}

SpoolInputBuf::int_type SpoolInputBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  // The next block starts where the current one ends: with bufferPos_ 0 and a full 65536-byte
  // block, at 65536. After a seek the get area is empty, so this is the seek target itself.
  const std::uint64_t next = bufferPos_ + static_cast<std::uint64_t>(egptr() - eback());
  const ssize_t got = native::preadAll(fd_.get(), buffer_.data(), buffer_.size(), next);
  if (got < 0) throw std::ios_base::failure("Could not read the downloaded file");
  bufferPos_ = next;
  setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
  return got == 0 ? traits_type::eof() : traits_type::to_int_type(*gptr());
}

SpoolInputBuf::pos_type SpoolInputBuf::seekoff(off_type off, std::ios_base::seekdir dir,
                                               std::ios_base::openmode which) {
  if ((which & std::ios_base::in) == 0) return pos_type(off_type(-1));
  const std::uint64_t current = bufferPos_ + static_cast<std::uint64_t>(gptr() - eback());
  const std::streamoff target = seekTarget(off, dir, current, size_);
  if (target < 0) return pos_type(off_type(-1));
  // The buffered block is dropped even when only the position is asked for; the next read fetches
  // it again from this offset.
  bufferPos_ = static_cast<std::uint64_t>(target);
  setg(buffer_.data(), buffer_.data(), buffer_.data());
  return pos_type(target);
}

SpoolInputBuf::pos_type SpoolInputBuf::seekpos(pos_type pos, std::ios_base::openmode which) {
  return seekoff(off_type(pos), std::ios_base::beg, which);
}

// ---- output ------------------------------------------------------------------------

SpoolOutputBuf::SpoolOutputBuf(Fd fd, std::uint64_t size, bool append, bool dirty,
                               vfs::AbsoluteIRI location, Upload upload)
    : fd_(std::move(fd)), buffer_(kBufferSize), bufferPos_(append ? size : 0), size_(size),
      append_(append), dirty_(dirty), location_(std::move(location)), upload_(std::move(upload)) {
  // The put area spans the whole buffer: overflow() empties it first and then stores its
  // character, so no spare slot is needed.
  setp(buffer_.data(), buffer_.data() + buffer_.size());
}

// As a file stream's close writes its buffer, what was written and not yet
// sent goes now. A failure here reaches no one; a caller who must know
// flushes first.
SpoolOutputBuf::~SpoolOutputBuf() {
  if (writeFailure() || failed_) return;
  if (!dirty_ && pptr() == pbase()) return;
  try {
    sync();
  } catch (...) {
    // A destructor never throws.
  }
}

bool SpoolOutputBuf::writeLocally(const char* data, std::size_t n) {
  // Does not move bufferPos_; the callers do so after success.
  if (native::pwriteAll(fd_.get(), data, n, bufferPos_)) return true;
  const int err = errno;
  failed_ = true;
  // Building the exception may itself throw, for example for lack of memory; then that exception
  // is kept instead, so a failure is recorded either way.
  try {
    keepFailure(std::make_exception_ptr(vfs::Exception(
        vfs::detail::storageCodeOfErrno(err), location_, "Could not write the local spool file")));
  } catch (...) {
    keepFailure(std::current_exception());
  }
  return false;
}

// Moves the put area into the file at bufferPos_. On failure the put area and the offsets stay as
// they were, and failed_ makes later calls give up at once.
bool SpoolOutputBuf::drain() {
  if (failed_) return false;
  const auto n = static_cast<std::size_t>(pptr() - pbase());
  if (n == 0) return true;
  if (!writeLocally(pbase(), n)) return false;
  bufferPos_ += n;
  // Overwriting inside the file must not shrink it: 10 bytes written at offset 0 of a 1000-byte
  // file leave size_ at 1000.
  size_ = std::max(size_, bufferPos_);
  dirty_ = true;
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  return true;
}

SpoolOutputBuf::int_type SpoolOutputBuf::overflow(int_type ch) {
  if (!drain()) return traits_type::eof();
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  *pptr() = traits_type::to_char_type(ch);
  pbump(1);
  return ch;
}

std::streamsize SpoolOutputBuf::xsputn(const char_type* s, std::streamsize n) {
  // Short writes are gathered in the put area by the base class, which calls overflow() when it is
  // full. From 64 KiB on the data goes straight to the file.
  if (n < static_cast<std::streamsize>(buffer_.size())) return std::streambuf::xsputn(s, n);
  // Buffered bytes come first, or the file would be out of order: with 100 bytes pending at offset
  // 0, a 70000-byte write lands at 100 and size_ becomes 70100.
  if (!drain()) return 0;
  if (!writeLocally(s, static_cast<std::size_t>(n))) return 0;
  bufferPos_ += static_cast<std::uint64_t>(n);
  size_ = std::max(size_, bufferPos_);
  dirty_ = true;
  return n;
}

int SpoolOutputBuf::sync() {
  if (!drain()) return -1;
  if (!dirty_) return 0;
  try {
    // The upload covers the file from its start to size_, not just the new part, so drain() has to
    // come before it.
    upload_(fd_.get(), size_);
  } catch (...) {
    // dirty_ stays true, which is what makes a later sync() send the content again.
    keepFailure(std::current_exception());
    return -1;
  }
  // Clears the failure of an earlier upload, which would otherwise keep the destructor from
  // sending later writes.
  keepFailure(nullptr);
  dirty_ = false;
  return 0;
}

SpoolOutputBuf::pos_type SpoolOutputBuf::seekoff(off_type off, std::ios_base::seekdir dir,
                                                 std::ios_base::openmode which) {
  if ((which & std::ios_base::out) == 0) return pos_type(off_type(-1));
  // In append mode bufferPos_ starts at the file's size and only grows, so the current position
  // and the end are the same.
  if (append_) {
    // Every write goes to the end; only asking where that is makes sense.
    if (off == 0 && dir != std::ios_base::beg)
      return pos_type(
          static_cast<off_type>(bufferPos_ + static_cast<std::uint64_t>(pptr() - pbase())));
    return pos_type(off_type(-1));
  }
  const std::uint64_t current = bufferPos_ + static_cast<std::uint64_t>(pptr() - pbase());
  // A position query is answered without writing the buffer out.
  if (off == 0 && dir == std::ios_base::cur) return pos_type(static_cast<off_type>(current));
  // Pending bytes belong at the old position; moving bufferPos_ before they are written would put
  // them at the target. It also brings size_ up to date for seeks from the end.
  if (!drain()) return pos_type(off_type(-1));
  const std::streamoff target = seekTarget(off, dir, bufferPos_, size_);
  if (target < 0) return pos_type(off_type(-1));
  bufferPos_ = static_cast<std::uint64_t>(target);
  return pos_type(target);
}

SpoolOutputBuf::pos_type SpoolOutputBuf::seekpos(pos_type pos, std::ios_base::openmode which) {
  return seekoff(off_type(pos), std::ios_base::beg, which);
}

} // namespace zorvan::storage::webdav
