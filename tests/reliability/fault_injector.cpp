// SPDX-License-Identifier: Apache-2.0
// A system-call fault injector, loaded with LD_PRELOAD into the commit driver.
//
// It counts the file-system calls a program makes between opcfs_fault_begin()
// and opcfs_fault_end(), across all kinds in one count, logs each of them
// with the paths it touched, and can make the Nth one fail:
//
//   OPCFS_FAULT_LOG   file that receives one line per counted call
//   OPCFS_FAULT_MODE  none | error | persistent | short | kill
//   OPCFS_FAULT_AT    N (1-based)
//
//   error       the Nth call fails with the errno its kind would see on a
//               full or failing disk (ENOSPC for writes, EIO for reads,
//               syncs, closes and renames, EACCES for opens, EPERM for mode
//               and time changes)
//   persistent  every call from the Nth on fails so
//   short       the Nth call, when it moves data, moves less than asked
//   kill        the process gets SIGKILL just before the Nth call
//
// A log line is: index, call, result, errno, injected (0/1), first path,
// second path, separated by tabs. Descriptors are logged as the path they
// name at the time of the call. The end line is "end", the number of calls
// and the number of injected faults.
//
// The C library calls some of these functions internally through private
// aliases; only calls that reach the exported symbols (the library's and
// libstdc++'s) are seen, which are the ones the library makes.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum class Mode { None, Error, Persistent, Short, Kill };

struct State {
  bool configured = false;
  bool armed = false;
  Mode mode = Mode::None;
  long at = 0;
  long count = 0;
  long injected = 0;
  int logFd = -1;
};

State& state() {
  static State s;
  return s;
}

thread_local int depth = 0; // calls made by the injector itself pass through

void configure() {
  State& s = state();
  if (s.configured) return;
  s.configured = true;
  const char* mode = std::getenv("OPCFS_FAULT_MODE");
  const char* at = std::getenv("OPCFS_FAULT_AT");
  const char* log = std::getenv("OPCFS_FAULT_LOG");
  if (mode) {
    if (std::strcmp(mode, "error") == 0)
      s.mode = Mode::Error;
    else if (std::strcmp(mode, "persistent") == 0)
      s.mode = Mode::Persistent;
    else if (std::strcmp(mode, "short") == 0)
      s.mode = Mode::Short;
    else if (std::strcmp(mode, "kill") == 0)
      s.mode = Mode::Kill;
  }
  if (at) s.at = std::strtol(at, nullptr, 10);
  if (log)
    s.logFd = static_cast<int>(::syscall(
        SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
}

void logRaw(const char* text, std::size_t n) {
  const int fd = state().logFd;
  while (fd >= 0 && n > 0) {
    const long put = ::syscall(SYS_write, fd, text, n);
    if (put <= 0) return;
    text += put;
    n -= static_cast<std::size_t>(put);
  }
}

void fdPath(int fd, char* out, std::size_t size) {
  if (fd == AT_FDCWD) {
    if (::syscall(SYS_getcwd, out, size) < 0) std::snprintf(out, size, "?");
    return;
  }
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const long n = ::syscall(SYS_readlink, link, out, size - 1);
  if (n < 0) {
    std::snprintf(out, size, "fd:%d", fd);
    return;
  }
  out[n] = '\0';
}

// A path relative to a folder descriptor, as an absolute path when it can be.
void atPath(int dirfd, const char* path, char* out, std::size_t size) {
  if (!path) {
    std::snprintf(out, size, "(null)");
  } else if (path[0] == '/' || dirfd == -1) {
    std::snprintf(out, size, "%s", path);
  } else {
    fdPath(dirfd, out, size);
    // Truncation only shortens a log entry.
    std::size_t used = std::strlen(out);
    for (const char* p = "/"; *p && used + 1 < size; ++p)
      out[used++] = *p;
    for (const char* p = path; *p && used + 1 < size; ++p)
      out[used++] = *p;
    out[used] = '\0';
  }
}

enum class Kind {
  Open,
  Read,
  Write,
  Sync,
  Close,
  Rename,
  Chmod,
  Remove,
  Mkdir,
  Truncate,
  Time,
  Stat,
  Other
};

int faultErrno(Kind kind) {
  switch (kind) {
  case Kind::Open:
    return EACCES;
  case Kind::Write:
    return ENOSPC;
  case Kind::Chmod:
    return EPERM;
  case Kind::Time:
    return EPERM;
  case Kind::Mkdir:
    return EACCES;
  default:
    return EIO;
  }
}

/// One intercepted call and what happens to it.
struct Call {
  const char* name;
  Kind kind;
  char a[4096] = "";
  char b[4096] = "";
  long index = 0;
  bool fail = false;    // not made; fails with faultErrno(kind)
  bool shorten = false; // made with less data than asked

  Call(const char* n, Kind k) : name(n), kind(k) {}
};

// Decides a call's fate before it is made. False when it is not counted (not
// armed, or made by the injector itself).
bool enter(Call& c) {
  State& s = state();
  if (!s.armed || depth > 0) return false;
  c.index = ++s.count;
  if (s.mode == Mode::Kill && c.index == s.at) {
    char line[256];
    const int n = std::snprintf(line, sizeof line, "kill\t%ld\t%s\n", c.index, c.name);
    logRaw(line, static_cast<std::size_t>(n));
    ::syscall(SYS_kill, ::getpid(), SIGKILL);
  }
  c.fail =
      (s.mode == Mode::Error && c.index == s.at) || (s.mode == Mode::Persistent && c.index >= s.at);
  c.shorten =
      s.mode == Mode::Short && c.index == s.at && (c.kind == Kind::Read || c.kind == Kind::Write);
  return true;
}

void leave(const Call& c, long result) {
  const int saved = errno;
  State& s = state();
  const bool injected = c.fail || c.shorten;
  if (injected) ++s.injected;
  char line[8400];
  int n = std::snprintf(line, sizeof line, "%ld\t%s\t%ld\t%d\t%d\t%s\t%s\n", c.index, c.name,
                        result, result < 0 ? saved : 0, injected ? 1 : 0, c.a, c.b);
  if (n >= static_cast<int>(sizeof line)) n = sizeof line - 1;
  if (n > 0) logRaw(line, static_cast<std::size_t>(n));
  errno = saved;
}

// The shape every wrapper shares: count, name the paths, fail or make the
// call, log. `body` may clear c.shorten when the call cannot be shortened.
template <class Setup, class Body> long intercept(Call& c, Setup setup, Body body) {
  const bool counted = enter(c);
  if (counted) setup();
  long r;
  if (c.fail) {
    errno = faultErrno(c.kind);
    r = -1;
  } else {
    ++depth;
    r = body();
    --depth;
  }
  if (counted) leave(c, r);
  return r;
}

template <class F> F real(const char* name) {
  ++depth;
  void* f = ::dlsym(RTLD_NEXT, name);
  --depth;
  return reinterpret_cast<F>(f);
}

#define REAL(name) static const auto real_##name = real<decltype(&::name)>(#name)

} // namespace

extern "C" {

__attribute__((visibility("default"))) void opcfs_fault_begin() {
  configure();
  state().count = 0;
  state().injected = 0;
  state().armed = true;
}

__attribute__((visibility("default"))) void opcfs_fault_end() {
  State& s = state();
  s.armed = false;
  char line[128];
  const int n = std::snprintf(line, sizeof line, "end\t%ld\t%ld\n", s.count, s.injected);
  logRaw(line, static_cast<std::size_t>(n));
}

#define AT(dirfd, path, out) atPath(dirfd, path, c.out, sizeof c.out)
#define FD(fd, out) fdPath(fd, c.out, sizeof c.out)

// ---- opens ----------------------------------------------------------------

static mode_t modeArg(int flags, va_list ap) {
  const bool takesMode = (flags & O_CREAT) != 0 || (flags & __O_TMPFILE) == __O_TMPFILE;
  return takesMode ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeArg(flags, ap);
  va_end(ap);
  REAL(open);
  Call c("open", Kind::Open);
  return static_cast<int>(intercept(
      c, [&] { AT(AT_FDCWD, path, a); },
      [&] { return static_cast<long>(real_open(path, flags, mode)); }));
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeArg(flags, ap);
  va_end(ap);
  REAL(open64);
  Call c("open", Kind::Open);
  return static_cast<int>(intercept(
      c, [&] { AT(AT_FDCWD, path, a); },
      [&] { return static_cast<long>(real_open64(path, flags, mode)); }));
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeArg(flags, ap);
  va_end(ap);
  REAL(openat);
  Call c("openat", Kind::Open);
  return static_cast<int>(intercept(
      c, [&] { AT(dirfd, path, a); },
      [&] { return static_cast<long>(real_openat(dirfd, path, flags, mode)); }));
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeArg(flags, ap);
  va_end(ap);
  REAL(openat64);
  Call c("openat", Kind::Open);
  return static_cast<int>(intercept(
      c, [&] { AT(dirfd, path, a); },
      [&] { return static_cast<long>(real_openat64(dirfd, path, flags, mode)); }));
}

int creat(const char* path, mode_t mode) {
  REAL(creat);
  Call c("creat", Kind::Open);
  return static_cast<int>(intercept(
      c, [&] { AT(AT_FDCWD, path, a); },
      [&] { return static_cast<long>(real_creat(path, mode)); }));
}

FILE* fopen(const char* path, const char* mode) {
  REAL(fopen);
  Call c("fopen", Kind::Open);
  FILE* f = nullptr;
  intercept(
      c, [&] { AT(AT_FDCWD, path, a); },
      [&] {
        f = real_fopen(path, mode);
        return f ? 0L : -1L;
      });
  return f;
}

FILE* fopen64(const char* path, const char* mode) {
  REAL(fopen64);
  Call c("fopen", Kind::Open);
  FILE* f = nullptr;
  intercept(
      c, [&] { AT(AT_FDCWD, path, a); },
      [&] {
        f = real_fopen64(path, mode);
        return f ? 0L : -1L;
      });
  return f;
}

DIR* opendir(const char* path) {
  REAL(opendir);
  Call c("opendir", Kind::Open);
  DIR* d = nullptr;
  intercept(
      c, [&] { AT(AT_FDCWD, path, a); },
      [&] {
        d = real_opendir(path);
        return d ? 0L : -1L;
      });
  return d;
}

// ---- data -----------------------------------------------------------------

// Half of what was asked, at least one byte; a one-byte call stays whole.
static size_t shortened(Call& c, size_t n) {
  if (!c.shorten) return n;
  if (n <= 1) {
    c.shorten = false;
    return n;
  }
  return n / 2;
}

ssize_t read(int fd, void* buf, size_t n) {
  REAL(read);
  Call c("read", Kind::Read);
  return intercept(
      c, [&] { FD(fd, a); }, [&] { return real_read(fd, buf, shortened(c, n)); });
}

ssize_t pread(int fd, void* buf, size_t n, off_t off) {
  REAL(pread);
  Call c("pread", Kind::Read);
  return intercept(
      c, [&] { FD(fd, a); }, [&] { return real_pread(fd, buf, shortened(c, n), off); });
}

ssize_t write(int fd, const void* buf, size_t n) {
  REAL(write);
  Call c("write", Kind::Write);
  return intercept(
      c, [&] { FD(fd, a); }, [&] { return real_write(fd, buf, shortened(c, n)); });
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  REAL(pwrite);
  Call c("pwrite", Kind::Write);
  return intercept(
      c, [&] { FD(fd, a); }, [&] { return real_pwrite(fd, buf, shortened(c, n), off); });
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  REAL(writev);
  Call c("writev", Kind::Write);
  return intercept(
      c, [&] { FD(fd, a); },
      [&] {
        if (!c.shorten || count < 1) {
          c.shorten = false;
          return real_writev(fd, iov, count);
        }
        struct iovec first = iov[0];
        first.iov_len = shortened(c, first.iov_len);
        return real_writev(fd, &first, 1);
      });
}

// Shortened to one byte: the caller's loop must carry on.
ssize_t copy_file_range(int in, off64_t* inOff, int out, off64_t* outOff, size_t n,
                        unsigned flags) {
  REAL(copy_file_range);
  Call c("copy_file_range", Kind::Write);
  return intercept(
      c,
      [&] {
        FD(in, a);
        FD(out, b);
      },
      [&] {
        const size_t len = shortened(c, n) < n ? 1 : n;
        return real_copy_file_range(in, inOff, out, outOff, len, flags);
      });
}

ssize_t sendfile(int out, int in, off_t* off, size_t n) {
  REAL(sendfile);
  Call c("sendfile", Kind::Write);
  return intercept(
      c,
      [&] {
        FD(in, a);
        FD(out, b);
      },
      [&] {
        const size_t len = shortened(c, n) < n ? 1 : n;
        return real_sendfile(out, in, off, len);
      });
}

int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  REAL(ioctl);
  if (request != FICLONE && request != FICLONERANGE) return real_ioctl(fd, request, arg);
  Call c("ioctl_ficlone", Kind::Write);
  return static_cast<int>(intercept(
      c,
      [&] {
        FD(static_cast<int>(reinterpret_cast<long>(arg)), a);
        FD(fd, b);
      },
      [&] {
        c.shorten = false;
        return static_cast<long>(real_ioctl(fd, request, arg));
      }));
}

int ftruncate(int fd, off_t len) {
  REAL(ftruncate);
  Call c("ftruncate", Kind::Truncate);
  return static_cast<int>(intercept(
      c, [&] { FD(fd, a); }, [&] { return static_cast<long>(real_ftruncate(fd, len)); }));
}

off_t lseek(int fd, off_t off, int whence) {
  REAL(lseek);
  Call c("lseek", Kind::Other);
  return intercept(
      c, [&] { FD(fd, a); }, [&] { return static_cast<long>(real_lseek(fd, off, whence)); });
}

// ---- sync and close -------------------------------------------------------

int fsync(int fd) {
  REAL(fsync);
  Call c("fsync", Kind::Sync);
  return static_cast<int>(intercept(
      c, [&] { FD(fd, a); }, [&] { return static_cast<long>(real_fsync(fd)); }));
}

int fdatasync(int fd) {
  REAL(fdatasync);
  Call c("fdatasync", Kind::Sync);
  return static_cast<int>(intercept(
      c, [&] { FD(fd, a); }, [&] { return static_cast<long>(real_fdatasync(fd)); }));
}

// A failed close has still released the descriptor, as on Linux.
int close(int fd) {
  REAL(close);
  Call c("close", Kind::Close);
  const bool counted = enter(c);
  if (counted) FD(fd, a);
  ++depth;
  long r = real_close(fd);
  --depth;
  if (c.fail && r == 0) {
    errno = EIO;
    r = -1;
  }
  if (counted) leave(c, r);
  return static_cast<int>(r);
}

int fclose(FILE* f) {
  REAL(fclose);
  Call c("fclose", Kind::Close);
  const bool counted = enter(c);
  if (counted) FD(fileno(f), a);
  ++depth;
  long r = real_fclose(f);
  --depth;
  if (c.fail && r == 0) {
    errno = EIO;
    r = EOF;
  }
  if (counted) leave(c, r);
  return static_cast<int>(r);
}

// ---- names and status -----------------------------------------------------

#define PATH_CALL(ret, fn, kind, params, setup, args)                                              \
  ret fn params {                                                                                  \
    REAL(fn);                                                                                      \
    Call c(#fn, kind);                                                                             \
    return static_cast<ret>(intercept(                                                             \
        c, [&] { setup; }, [&] { return static_cast<long>(real_##fn args); }));                    \
  }

PATH_CALL(int, rename, Kind::Rename, (const char* from, const char* to),
          (AT(AT_FDCWD, from, a), AT(AT_FDCWD, to, b)), (from, to))
PATH_CALL(int, renameat, Kind::Rename, (int fd1, const char* from, int fd2, const char* to),
          (AT(fd1, from, a), AT(fd2, to, b)), (fd1, from, fd2, to))
PATH_CALL(int, renameat2, Kind::Rename,
          (int fd1, const char* from, int fd2, const char* to, unsigned flags),
          (AT(fd1, from, a), AT(fd2, to, b)), (fd1, from, fd2, to, flags))
PATH_CALL(int, fchown, Kind::Chmod, (int fd, uid_t owner, gid_t group), FD(fd, a),
          (fd, owner, group))
PATH_CALL(int, chmod, Kind::Chmod, (const char* path, mode_t mode), AT(AT_FDCWD, path, a),
          (path, mode))
PATH_CALL(int, fchmod, Kind::Chmod, (int fd, mode_t mode), FD(fd, a), (fd, mode))
PATH_CALL(int, fchmodat, Kind::Chmod, (int dirfd, const char* path, mode_t mode, int flags),
          AT(dirfd, path, a), (dirfd, path, mode, flags))
PATH_CALL(int, unlink, Kind::Remove, (const char* path), AT(AT_FDCWD, path, a), (path))
PATH_CALL(int, unlinkat, Kind::Remove, (int dirfd, const char* path, int flags), AT(dirfd, path, a),
          (dirfd, path, flags))
PATH_CALL(int, rmdir, Kind::Remove, (const char* path), AT(AT_FDCWD, path, a), (path))
PATH_CALL(int, mkdir, Kind::Mkdir, (const char* path, mode_t mode), AT(AT_FDCWD, path, a),
          (path, mode))
PATH_CALL(int, mkdirat, Kind::Mkdir, (int dirfd, const char* path, mode_t mode), AT(dirfd, path, a),
          (dirfd, path, mode))
PATH_CALL(int, symlink, Kind::Other, (const char* target, const char* link),
          (AT(-1, target, a), AT(AT_FDCWD, link, b)), (target, link))
PATH_CALL(ssize_t, readlink, Kind::Stat, (const char* path, char* buf, size_t n),
          AT(AT_FDCWD, path, a), (path, buf, n))
PATH_CALL(int, utimensat, Kind::Time,
          (int dirfd, const char* path, const struct timespec times[2], int flags),
          AT(dirfd, path, a), (dirfd, path, times, flags))
PATH_CALL(int, futimens, Kind::Time, (int fd, const struct timespec times[2]), FD(fd, a),
          (fd, times))
PATH_CALL(int, stat, Kind::Stat, (const char* path, struct stat* st), AT(AT_FDCWD, path, a),
          (path, st))
PATH_CALL(int, lstat, Kind::Stat, (const char* path, struct stat* st), AT(AT_FDCWD, path, a),
          (path, st))
PATH_CALL(int, fstat, Kind::Stat, (int fd, struct stat* st), FD(fd, a), (fd, st))
PATH_CALL(int, fstatat, Kind::Stat, (int dirfd, const char* path, struct stat* st, int flags),
          AT(dirfd, path, a), (dirfd, path, st, flags))
PATH_CALL(int, stat64, Kind::Stat, (const char* path, struct stat64* st), AT(AT_FDCWD, path, a),
          (path, st))
PATH_CALL(int, lstat64, Kind::Stat, (const char* path, struct stat64* st), AT(AT_FDCWD, path, a),
          (path, st))
PATH_CALL(int, fstat64, Kind::Stat, (int fd, struct stat64* st), FD(fd, a), (fd, st))
PATH_CALL(int, fstatat64, Kind::Stat, (int dirfd, const char* path, struct stat64* st, int flags),
          AT(dirfd, path, a), (dirfd, path, st, flags))
PATH_CALL(int, statx, Kind::Stat,
          (int dirfd, const char* path, int flags, unsigned mask, struct statx* st),
          AT(dirfd, path, a), (dirfd, path, flags, mask, st))

// Naming an unnamed file: the first path is the file as its descriptor
// names it ("/folder/#inode (deleted)"), reached through /proc/self/fd/N or
// AT_EMPTY_PATH, so that writes and syncs before the link can be matched to
// the name it gets.
void linkSource(int fd, const char* path, int flags, char* out, std::size_t size) {
  const char* proc = "/proc/self/fd/";
  if (path && std::strncmp(path, proc, std::strlen(proc)) == 0)
    fdPath(std::atoi(path + std::strlen(proc)), out, size);
  else if ((flags & AT_EMPTY_PATH) != 0 && path && path[0] == '\0')
    fdPath(fd, out, size);
  else
    atPath(fd, path, out, size);
}

PATH_CALL(int, linkat, Kind::Rename,
          (int fd1, const char* from, int fd2, const char* to, int flags),
          (linkSource(fd1, from, flags, c.a, sizeof c.a), AT(fd2, to, b)),
          (fd1, from, fd2, to, flags))

} // extern "C"
