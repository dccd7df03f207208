// SPDX-License-Identifier: Apache-2.0
// File streams over an owned descriptor.

#include "platform/filesystem/posix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qel::filesystem {

namespace {

// Buffers reads and writes over one owned descriptor, with a single block of memory serving both
// directions. Reads refill it through underflow(), writes collect in it until a call such as
// overflow(), sync() or close() sends them out, and large transfers go past it. The kernel
// position runs ahead of the reader and behind the writer, so seeks and tells correct for the
// difference. The first failed write is kept in State and fails later flushes until the file is
// closed. The path streams at the end use the standard file streams instead.
constexpr std::size_t kStreamBuffer = std::size_t{64} * 1024;

// The std::filebuf table of open modes; -1 for a combination it refuses.
int openFlags(std::ios_base::openmode mode) {
  using std::ios_base;
  // Neither bit changes the flags: POSIX has no text mode, and open() does the seek for ate
  // itself. So in | binary | ate gives O_RDONLY.
  const ios_base::openmode m = mode & ~(ios_base::binary | ios_base::ate);
  if (m == ios_base::out || m == (ios_base::out | ios_base::trunc))
    return O_WRONLY | O_CREAT | O_TRUNC;
  if (m == ios_base::app || m == (ios_base::out | ios_base::app))
    return O_WRONLY | O_CREAT | O_APPEND;
  if (m == ios_base::in) return O_RDONLY;
  if (m == (ios_base::in | ios_base::out)) return O_RDWR;
  if (m == (ios_base::in | ios_base::out | ios_base::trunc)) return O_RDWR | O_CREAT | O_TRUNC;
  if (m == (ios_base::in | ios_base::app) || m == (ios_base::in | ios_base::out | ios_base::app))
    return O_RDWR | O_CREAT | O_APPEND;
  // Reached by in | trunc or app | trunc, for example.
  return -1;
}

} // namespace

struct fd_streambuf::State {
  native::Fd fd;
  std::string path;
  // Backs both the get and the put area; it stays empty until adopt() sizes it.
  std::vector<char> buf;
  bool readable = false;
  bool writable = false;
  int failure = 0; // first failed write, kept for sync() and close()
};

fd_streambuf::fd_streambuf() : state_(std::make_unique<State>()) {}

fd_streambuf::~fd_streambuf() {
  // close() sets errno even on success, so the caller's value is put back. A write error found
  // here goes unreported; call close() first to see it.
  const int saved = errno;
  close();
  errno = saved;
}

bool fd_streambuf::open(const std::string& path, std::ios_base::openmode mode) {
  if (is_open()) {
    // An errno of 0 tells the caller that the refusal came from the stream's state or the mode,
    // not from a system call.
    errno = 0;
    return false;
  }
  const int flags = openFlags(mode);
  if (flags < 0) {
    errno = 0;
    return false;
  }
  // The local owner closes the descriptor on each early return below. The umask still narrows
  // 0666.
  native::Fd fd(native::openRetry(path.c_str(), flags | O_CLOEXEC, 0666));
  if (!fd.valid()) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    // Linux opens a folder for reading; a file stream on one is a failed open.
    errno = EISDIR;
    return false;
  }
  // O_APPEND moves the position only when a write happens, so app needs this seek too for a tell
  // before the first write to give the end. ESPIPE is let through because a pipe has no position.
  if ((mode & (std::ios_base::ate | std::ios_base::app)) != 0 &&
      ::lseek(fd.get(), 0, SEEK_END) < 0 && errno != ESPIPE)
    return false;
  adopt(fd.release(), path, flags);
  return true;
}

// Takes ownership of fd only on success; after false the caller still has to close it. The access
// mode is read from the descriptor itself, and its position is left where it is.
bool fd_streambuf::attach(int fd, const std::string& path) {
  if (is_open() || fd < 0) {
    errno = 0;
    return false;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  adopt(fd, path, flags);
  return true;
}

void fd_streambuf::adopt(int fd, const std::string& path, int flags) {
  State& s = *state_;
  s.fd = native::Fd(fd);
  s.path = path;
  s.buf.resize(kStreamBuffer);
  // The access mode is a value within O_ACCMODE, not a set of bits: O_RDONLY is 0 on Linux and
  // cannot be tested with a mask alone. O_RDWR passes both comparisons.
  s.readable = (flags & O_ACCMODE) != O_WRONLY;
  s.writable = (flags & O_ACCMODE) != O_RDONLY;
  s.failure = 0;
  // With both areas null, the first read or write has to go through underflow() or overflow().
  setg(nullptr, nullptr, nullptr);
  setp(nullptr, nullptr);
}

int fd_streambuf::descriptor() const noexcept {
  return state_->fd.get();
}

bool fd_streambuf::is_open() const noexcept {
  return state_->fd.valid();
}

int fd_streambuf::error() const noexcept {
  return state_->failure;
}

namespace {

// Writes out the put area; a failure is remembered and the data dropped.
bool flushPut(native::Fd& fd, char* base, char* ptr, int& failure) {
  // After one failure each later flush reports the same errno and leaves the file alone, so no
  // later block lands behind a gap.
  if (failure != 0) {
    errno = failure;
    return false;
  }
  // The put area itself is not reset here; the callers do that with setp().
  if (ptr > base) {
    if (!native::writeAll(fd.get(), base, static_cast<std::size_t>(ptr - base))) {
      // EIO stands in for an errno of 0, since a failure of 0 means that no write has failed.
      failure = errno != 0 ? errno : EIO;
      return false;
    }
  }
  return true;
}

} // namespace

fd_streambuf::int_type fd_streambuf::underflow() {
  State& s = *state_;
  if (!s.fd.valid() || !s.readable) return traits_type::eof();
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  // Pending output goes out first: the read below reuses its memory and must start after it in the
  // file.
  if (pptr() > pbase()) {
    const bool ok = flushPut(s.fd, pbase(), pptr(), s.failure);
    // A null put area sends the next write through overflow(), which gives back the read-ahead
    // first.
    setp(nullptr, nullptr);
    if (!ok) return traits_type::eof();
  }
  const ssize_t got = native::readSome(s.fd.get(), s.buf.data(), s.buf.size());
  if (got < 0) {
    // The stream turns this into badbit: a read error is not an end of file.
    throw_errno(errno, detail::from_filesystem(s.path));
  }
  if (got == 0) {
    setg(nullptr, nullptr, nullptr);
    return traits_type::eof();
  }
  setg(s.buf.data(), s.buf.data(), s.buf.data() + got);
  return traits_type::to_int_type(*gptr());
}

namespace {

// Gives the unread part of the get area back to the file position.
void dropGetArea(int fd, char* gp, char* eg) {
  // The kernel position matches eg, the reader's matches gp. After a read of 65536 bytes of which
  // 10 were used, this seeks back by 65526.
  if (eg > gp) ::lseek(fd, -static_cast<off_t>(eg - gp), SEEK_CUR);
}

} // namespace

fd_streambuf::int_type fd_streambuf::overflow(int_type ch) {
  State& s = *state_;
  if (!s.fd.valid() || !s.writable) return traits_type::eof();
  // Without this step the write would land after the read-ahead instead of where the reader
  // stopped.
  if (eback() != nullptr) {
    dropGetArea(s.fd.get(), gptr(), egptr());
    setg(nullptr, nullptr, nullptr);
  }
  if (pbase() == nullptr) {
    setp(s.buf.data(), s.buf.data() + s.buf.size());
  } else if (pptr() == epptr()) {
    // The whole buffer is usable: with 65536 bytes stored, the next character triggers this flush
    // and is then stored first.
    const bool ok = flushPut(s.fd, pbase(), pptr(), s.failure);
    setp(s.buf.data(), s.buf.data() + s.buf.size());
    if (!ok) return traits_type::eof();
  }
  // Catches a failure kept from an earlier flush, when the put area was null and nothing was
  // flushed here.
  if (s.failure != 0) return traits_type::eof();
  // Called with eof, this only makes room and stores nothing; not_eof() then still returns a value
  // that means success.
  if (!traits_type::eq_int_type(ch, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
  }
  return traits_type::not_eof(ch);
}

std::streamsize fd_streambuf::xsputn(const char_type* s, std::streamsize n) {
  State& st = *state_;
  // Smaller blocks are copied into the put area by the base class, which calls overflow() when it
  // is full.
  if (n < static_cast<std::streamsize>(st.buf.size())) return std::streambuf::xsputn(s, n);
  if (!st.fd.valid() || !st.writable || st.failure != 0) return 0;
  // A large block goes straight to the file, after what is buffered.
  if (eback() != nullptr) {
    dropGetArea(st.fd.get(), gptr(), egptr());
    setg(nullptr, nullptr, nullptr);
  }
  const bool ok = flushPut(st.fd, pbase(), pptr(), st.failure);
  setp(nullptr, nullptr);
  if (!ok) return 0;
  if (!native::writeAll(st.fd.get(), s, static_cast<std::size_t>(n))) {
    // The result is 0 even if writeAll() wrote part of the block before it failed.
    st.failure = errno != 0 ? errno : EIO;
    return 0;
  }
  return n;
}

std::streamsize fd_streambuf::xsgetn(char_type* s, std::streamsize n) {
  State& st = *state_;
  if (!st.fd.valid() || !st.readable || n <= 0) return 0;
  std::streamsize done = 0;
  const std::streamsize avail = egptr() - gptr();
  if (avail > 0) {
    done = std::min(avail, n);
    std::memcpy(s, gptr(), static_cast<std::size_t>(done));
    gbump(static_cast<int>(done));
  }
  // With 100 bytes buffered, a request for 1000 leaves 900, which go through the buffer; a request
  // for 70000 leaves 69900, which are read directly.
  const std::streamsize rest = n - done;
  if (rest == 0) return done;
  if (rest < static_cast<std::streamsize>(st.buf.size()))
    return done + std::streambuf::xsgetn(s + done, rest);
  // A large block is read straight into the caller's memory.
  if (pptr() > pbase()) {
    const bool ok = flushPut(st.fd, pbase(), pptr(), st.failure);
    setp(nullptr, nullptr);
    if (!ok) return done;
  }
  setg(nullptr, nullptr, nullptr);
  // A single read may return less than asked, as on a pipe, so this goes on until the request is
  // met or the input ends.
  while (done < n) {
    const ssize_t got = native::readSome(st.fd.get(), s + done, static_cast<std::size_t>(n - done));
    if (got < 0) throw_errno(errno, detail::from_filesystem(st.path));
    if (got == 0) break;
    done += got;
  }
  return done;
}

int fd_streambuf::sync() {
  State& s = *state_;
  if (!s.fd.valid()) return -1;
  // A read-only stream has nothing to flush, and its unread input is kept.
  if (!s.writable) return 0;
  const bool ok = flushPut(s.fd, pbase(), pptr(), s.failure);
  if (pbase() != nullptr) setp(s.buf.data(), s.buf.data() + s.buf.size());
  // A flush hands the data to the kernel, as std::filebuf does; putting it
  // on stable storage is the caller's choice (a safe save does it).
  return ok ? 0 : -1;
}

fd_streambuf::pos_type fd_streambuf::seekoff(off_type off, std::ios_base::seekdir dir,
                                             std::ios_base::openmode) {
  State& s = *state_;
  const pos_type failed(off_type(-1));
  if (!s.fd.valid()) return failed;
  // Distance from the kernel position to the stream's own. At 1000 with 200 bytes unread the
  // stream is at 800; with 50 bytes unwritten it is at 1050.
  const off_t pending = static_cast<off_t>(pptr() - pbase()) - static_cast<off_t>(egptr() - gptr());
  if (dir == std::ios_base::cur && off == 0) {
    // A tell: nothing is flushed or moved.
    const off_t here = ::lseek(s.fd.get(), 0, SEEK_CUR);
    return here < 0 ? failed : pos_type(off_type(here + pending));
  }
  if (pptr() > pbase()) {
    const bool ok = flushPut(s.fd, pbase(), pptr(), s.failure);
    setp(nullptr, nullptr);
    if (!ok) return failed;
  }
  // SEEK_CUR counts from the kernel position, past the unread bytes: with 200 unread, a move of
  // +10 becomes -190. This must come before setg(), which clears the areas it measures.
  if (dir == std::ios_base::cur) off -= static_cast<off_type>(egptr() - gptr());
  setg(nullptr, nullptr, nullptr);
  const int whence = dir == std::ios_base::beg   ? SEEK_SET
                     : dir == std::ios_base::cur ? SEEK_CUR
                                                 : SEEK_END;
  const off_t to = ::lseek(s.fd.get(), static_cast<off_t>(off), whence);
  return to < 0 ? failed : pos_type(off_type(to));
}

fd_streambuf::pos_type fd_streambuf::seekpos(pos_type pos, std::ios_base::openmode which) {
  return seekoff(off_type(pos), std::ios_base::beg, which);
}

bool fd_streambuf::close() {
  State& s = *state_;
  if (!s.fd.valid()) {
    errno = 0;
    return false;
  }
  int err = 0;
  // The descriptor is closed even if the flush fails, and the flush error, being the first, is the
  // one reported.
  if (s.writable && !flushPut(s.fd, pbase(), pptr(), s.failure)) err = errno;
  if (s.fd.close() != 0 && err == 0) err = errno;
  setg(nullptr, nullptr, nullptr);
  setp(nullptr, nullptr);
  s.readable = s.writable = false;
  // error() gives 0 from here on; the cause of a failed close is left in errno, set last so that
  // no call above can change it.
  s.failure = 0;
  errno = err;
  return err == 0;
}

// ---- streams on a path ------------------------------------------------------

namespace {

// The bytes for a UTF-16 path; false (errno EINVAL) when it names no file.
bool nativeBytes(const std::u16string& path, std::string& out) {
  try {
    out = detail::make_native_access_form_with_cleanup_i18n(path);
    return true;
  } catch (const FsysExceptionBase&) {
    errno = EINVAL;
    return false;
  }
}

} // namespace

basic_ifstream<char>::basic_ifstream(const std::string& path, std::ios_base::openmode mode)
    : std::ifstream(path, mode | std::ios_base::in) {}

basic_ifstream<char>::basic_ifstream(const std::u16string& path, std::ios_base::openmode mode) {
  std::string bytes;
  // A path that cannot be converted shows as failbit, just like a failed open, so callers have one
  // check to make.
  if (nativeBytes(path, bytes))
    open(bytes, mode | std::ios_base::in);
  else
    setstate(std::ios_base::failbit);
}

basic_ifstream<char>::~basic_ifstream() = default;

basic_ofstream<char>::basic_ofstream(const std::string& path, std::ios_base::openmode mode)
    : std::ofstream(path, mode | std::ios_base::out) {}

basic_ofstream<char>::basic_ofstream(const std::u16string& path, std::ios_base::openmode mode) {
  std::string bytes;
  if (nativeBytes(path, bytes))
    open(bytes, mode | std::ios_base::out);
  else
    setstate(std::ios_base::failbit);
}

basic_ofstream<char>::~basic_ofstream() = default;

} // namespace qel::filesystem
