// SPDX-License-Identifier: Apache-2.0
// The new file of a safe save: private while it is written, given the old
// file's attributes and put on stable storage before it takes the old name.
//
// The folder of the file the save replaces is opened once, and every later
// step (the lookups, the new file, the backup, the rename, the sync and the
// cleanup) is relative to that descriptor: a folder swapped for a link
// meanwhile can make the save fail, never act elsewhere.

#include "platform/filesystem/posix.hpp"

#include <acl/libacl.h>
#include <attr/libattr.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace qel::filesystem {

using native::Fd;

namespace {

constexpr mode_t kPrivateMode = 0600;
constexpr std::uint32_t kNewFileMode = 0644;
constexpr int kNameAttempts = 100;
// The kernel's own limit on the links followed in one lookup.
constexpr int kMaxLinkHops = 40;

bool procFdUsable() {
  return ::access("/proc/self/fd", X_OK) == 0;
}

std::string procPath(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// An unnamed file can be named later through /proc/self/fd (any user) or
// with AT_EMPTY_PATH (which needs CAP_DAC_READ_SEARCH). Without either it
// would stay unnamed for good, so a named file is made instead.
bool canNameUnnamedFiles() {
  return procFdUsable() || ::geteuid() == 0;
}

// Gives the open file `fd` the name `name` in the folder `dir`.
int linkDescriptor(int fd, int dir, const char* name) {
  if (procFdUsable()) return ::linkat(AT_FDCWD, procPath(fd).c_str(), dir, name, AT_SYMLINK_FOLLOW);
  return ::linkat(fd, "", dir, name, AT_EMPTY_PATH);
}

std::string freshName() {
  return detail::to_filesystem(tmpnam(std::u16string(), u".", u".tmp"));
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// ENOTSUP is EOPNOTSUPP on Linux.
bool noSuchAttribute(int err) {
  return err == EOPNOTSUPP;
}

// A path in bytes split at its last "/": the folder ("" for a bare name)
// and the last component; `trailingSlash` tells that it must name a folder.
struct PathParts {
  std::string folder;
  std::string name;
  bool trailingSlash = false;
};

PathParts splitPath(std::string path) {
  PathParts parts;
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
    parts.trailingSlash = true;
  }
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    parts.name = path;
  } else {
    parts.folder = slash == 0 ? std::string("/") : path.substr(0, slash);
    parts.name = path.substr(slash + 1);
  }
  return parts;
}

bool namesAFolder(const PathParts& parts) {
  return parts.name.empty() || parts.name == "." || parts.name == ".." || parts.name == "/";
}

// A folder for the steps of a save: readable where it may be, so that it
// can be synced; a folder that may be written but not read is still
// reached by path (O_PATH) and cannot be synced at all.
Fd openFolder(int at, const std::string& path) {
  const char* p = path.empty() ? "." : path.c_str();
  Fd dir(native::openatRetry(at, p, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid() && (errno == EACCES || errno == EPERM))
    dir = Fd(native::openatRetry(at, p, O_PATH | O_DIRECTORY | O_CLOEXEC));
  return dir;
}

// `text` (UTF-16) joined to the folder `folder` as the kernel would read it.
std::u16string joined(const std::u16string& folder, const std::u16string& text) {
  if (folder.empty() || detail::is_absolute(text)) return detail::make_native_form(text, true);
  std::u16string path = folder;
  detail::concatenate_pathname(path, text, true);
  return detail::make_native_form(path, true);
}

// A readable descriptor of the file `entry` (O_PATH) names: through /proc
// where it is usable, else by name and checked to be that file (EAGAIN when
// it is another one now). Invalid, with errno set, when it cannot be opened.
Fd reopenForReading(const Fd& entry, int dir, const std::string& name, const struct stat& st) {
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (procFdUsable())
    return Fd(native::openRetry(procPath(entry.get()).c_str(), kFlags & ~O_NOFOLLOW));
  Fd fd(native::openatRetry(dir, name.c_str(), kFlags));
  struct stat now;
  if (fd.valid() && (::fstat(fd.get(), &now) != 0 || !sameFile(now, st))) {
    errno = EAGAIN;
    return Fd();
  }
  return fd;
}

// An extended attribute as read from the old file.
struct Attribute {
  std::string name;
  std::string value;
};

// What a save carries over from the file it replaces, read before the new
// file exists so that a failure here comes before anything is written.
struct OldFile {
  Fd fd; // readable, or O_PATH when the process may not read it
  bool readable = false;
  struct stat st {};
  acl_t acl = nullptr; // its access ACL when that says more than the mode
  std::vector<Attribute> attributes;

  ~OldFile() {
    if (acl != nullptr) acl_free(acl);
  }
};

// The xattr calls on the old file: on its descriptor when it is readable,
// else through /proc (an O_PATH descriptor takes none of them).
class AttributeSource {
public:
  explicit AttributeSource(const OldFile& old) : old_(old) {
    if (!old.readable) path_ = procPath(old.fd.get());
  }
  ssize_t list(char* buf, std::size_t n) const {
    return old_.readable ? ::flistxattr(old_.fd.get(), buf, n) : ::listxattr(path_.c_str(), buf, n);
  }
  ssize_t get(const char* name, void* buf, std::size_t n) const {
    return old_.readable ? ::fgetxattr(old_.fd.get(), name, buf, n)
                         : ::getxattr(path_.c_str(), name, buf, n);
  }
  acl_t accessAcl() const {
    return old_.readable ? acl_get_fd(old_.fd.get()) : acl_get_file(path_.c_str(), ACL_TYPE_ACCESS);
  }

private:
  const OldFile& old_;
  std::string path_;
};

// Attributes that are not the file's own to carry over: file capabilities
// (dropped as set-id bits are), ACLs (carried as ACLs) and what the
// system's xattr.conf says to skip or to leave to permissions.
bool carriedAsAttribute(const char* name) {
  if (std::strcmp(name, "security.capability") == 0) return false;
  return attr_copy_check_permissions(name, nullptr) != 0;
}

void readAttributes(OldFile& old, const std::u16string& path) {
  if (!old.readable && !procFdUsable()) {
    // Neither the descriptor nor /proc reach them: refused rather than lost.
    throw AccessDenied(path, EACCES);
  }
  const AttributeSource from(old);
  acl_t acl = from.accessAcl();
  if (acl == nullptr) {
    if (!noSuchAttribute(errno)) throw_errno(errno, path);
  } else if (acl_equiv_mode(acl, nullptr) == 0) {
    acl_free(acl); // the mode says it all
  } else {
    old.acl = acl;
  }

  std::vector<char> names;
  for (;;) {
    const ssize_t n = from.list(nullptr, 0);
    if (n < 0) {
      if (noSuchAttribute(errno)) return;
      throw_errno(errno, path);
    }
    names.resize(static_cast<std::size_t>(n) + 1);
    const ssize_t got = from.list(names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      break;
    }
    if (errno != ERANGE) throw_errno(errno, path); // grown meanwhile: asked again
  }
  for (std::size_t at = 0; at < names.size();) {
    const char* name = names.data() + at;
    at += std::strlen(name) + 1;
    if (!carriedAsAttribute(name)) continue;
    Attribute a{name, std::string()};
    for (;;) {
      const ssize_t n = from.get(name, nullptr, 0);
      if (n < 0) {
        if (errno == ENODATA) break; // removed meanwhile
        throw_errno(errno, path);
      }
      a.value.resize(static_cast<std::size_t>(n));
      const ssize_t got = from.get(name, a.value.data(), a.value.size());
      if (got >= 0) {
        a.value.resize(static_cast<std::size_t>(got));
        old.attributes.push_back(std::move(a));
        break;
      }
      if (errno == ENODATA) break;
      if (errno != ERANGE) throw_errno(errno, path);
    }
  }
}

// Clears the permissions of the ACL entry for the owning group, for a file
// whose owning group could not be carried over.
void withoutOwningGroup(acl_t acl) {
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_permset_t perms;
    if (acl_get_tag_type(entry, &tag) == 0 && tag == ACL_GROUP_OBJ &&
        acl_get_permset(entry, &perms) == 0) {
      acl_clear_perms(perms);
      acl_set_permset(entry, perms);
    }
  }
}

// The group bits a file system without ACLs can keep of `acl` without
// granting more: what the owning group was granted after the mask.
mode_t groupBitsOf(acl_t acl) {
  mode_t group = 07, mask = 07;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_permset_t perms;
    if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &perms) != 0) continue;
    const auto bits = static_cast<mode_t>((acl_get_perm(perms, ACL_READ) == 1 ? 4 : 0) |
                                          (acl_get_perm(perms, ACL_WRITE) == 1 ? 2 : 0) |
                                          (acl_get_perm(perms, ACL_EXECUTE) == 1 ? 1 : 0));
    if (tag == ACL_GROUP_OBJ) group = bits;
    if (tag == ACL_MASK) mask = bits;
  }
  return static_cast<mode_t>((group & mask) << 3);
}

// Gives the new file `fd` what the old file had, never more: owner and
// group where the process may give them (a group it cannot give takes the
// group's permissions away), the mode bits 0777 (set-id bits dropped), the
// ACL, the extended attributes and, with `keepTime`, the modification
// time. A failure throws naming `named`; an attribute the file system
// cannot hold at all is skipped.
void giveAttributes(int fd, const OldFile& old, const std::u16string& named, bool keepTime) {
  struct stat mine;
  if (::fstat(fd, &mine) != 0) throw_errno(errno, named);
  mode_t mode = old.st.st_mode & file_status::perms_all;
  bool groupLost = false;
  if (mine.st_uid != old.st.st_uid || mine.st_gid != old.st.st_gid) {
    if (::fchown(fd, old.st.st_uid, old.st.st_gid) != 0) {
      // Root may give any owner: a refusal is a failure, not a new owner.
      if (::geteuid() == 0) throw_errno(errno, named);
      // Anyone else keeps the file, and gives the group where they belong to it.
      groupLost =
          mine.st_gid != old.st.st_gid && ::fchown(fd, static_cast<uid_t>(-1), old.st.st_gid) != 0;
    }
  }
  if (groupLost) mode &= ~static_cast<mode_t>(070);

  acl_t acl = nullptr;
  if (old.acl != nullptr) {
    acl = acl_dup(old.acl);
    if (acl == nullptr) throw_errno(errno, named);
    if (groupLost) withoutOwningGroup(acl);
  }
  struct AclOwner {
    acl_t& acl;
    ~AclOwner() {
      if (acl != nullptr) acl_free(acl);
    }
  } owner{acl};

  if (acl != nullptr) {
    // The mode's group bits are the ACL's mask; the ACL comes after it.
    if (::fchmod(fd, mode) != 0) throw_errno(errno, named);
    if (acl_set_fd(fd, acl) != 0) {
      if (!noSuchAttribute(errno)) throw_errno(errno, named);
      // No ACLs here: the mode alone, with the owning group's real share.
      mode = (mode & ~static_cast<mode_t>(070)) | (groupBitsOf(acl) & (groupLost ? 0 : 070));
      if (::fchmod(fd, mode) != 0) throw_errno(errno, named);
    }
  } else {
    if (::fchmod(fd, mode) != 0) throw_errno(errno, named);
    // One inherited from the folder's default ACL: the old file had none.
    if (acl_extended_fd(fd) > 0) {
      acl_t plain = acl_from_mode(mode);
      if (plain == nullptr) throw_errno(errno, named);
      const int rc = acl_set_fd(fd, plain);
      const int err = errno;
      acl_free(plain);
      if (rc != 0) throw_errno(err, named);
    }
  }

  for (const Attribute& a : old.attributes) {
    if (::fsetxattr(fd, a.name.c_str(), a.value.data(), a.value.size(), 0) != 0 &&
        !noSuchAttribute(errno))
      throw_errno(errno, named);
  }

  if (keepTime) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = old.st.st_mtim;
    if (::futimens(fd, times) != 0) throw_errno(errno, named);
  }
}

// A new, private (0600) file in the folder `dir`: unnamed where it can be
// named later, else under a fresh name (stored in `name`). Throws naming
// `named`.
Fd createPrivateFile(int dir, std::string& name, const std::u16string& named) {
  if (canNameUnnamedFiles()) {
    Fd fd(native::openatRetry(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, kPrivateMode));
    if (fd.valid()) return fd;
    // No unnamed files on this file system (or kernel): a named one below.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) throw_errno(errno, named);
  }
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string candidate = freshName();
    Fd fd(native::openatRetry(dir, candidate.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateMode));
    if (fd.valid()) {
      name = std::move(candidate);
      return fd;
    }
    if (errno != EEXIST) throw_errno(errno, named);
  }
  throw FileExistsError(named, EEXIST);
}

// Gives the unnamed file `fd` a fresh name in `dir`; throws naming `named`.
std::string nameUnnamed(int fd, int dir, const std::u16string& named) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string candidate = freshName();
    if (linkDescriptor(fd, dir, candidate.c_str()) == 0) return candidate;
    if (errno != EEXIST) throw_errno(errno, named);
  }
  throw FileExistsError(named, EEXIST);
}

// A fresh entry of the save in its folder, removed unless released.
class FreshEntry {
public:
  explicit FreshEntry(int dir) : dir_(dir) {}
  ~FreshEntry() { remove(); }
  FreshEntry(const FreshEntry&) = delete;
  FreshEntry& operator=(const FreshEntry&) = delete;
  void set(std::string name) { name_ = std::move(name); }
  const std::string& name() const noexcept { return name_; }
  void release() noexcept { name_.clear(); }
  void remove() noexcept {
    // Best effort: the save's own outcome is what gets reported.
    if (!name_.empty()) (void)::unlinkat(dir_, name_.c_str(), 0);
    name_.clear();
  }

private:
  int dir_;
  std::string name_;
};

// Renames `from` onto `to`, both in `dir`. Two names of one file make the
// kernel's rename a successful no-op: `from` is then another hard link of
// `to`, which goes, or (one file with one name, on a case-insensitive file
// system) the same entry under another case, renamed through a fresh name.
// 0, or -1 with errno.
int renameInFolder(int dir, const std::string& from, const std::string& to) {
  if (::renameat(dir, from.c_str(), dir, to.c_str()) != 0) return -1;
  struct stat left;
  if (::fstatat(dir, from.c_str(), &left, AT_SYMLINK_NOFOLLOW) != 0) return 0; // the usual case
  struct stat there;
  if (::fstatat(dir, to.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(left, there))
    return 0; // `from` was made again meanwhile: not this rename's
  if (left.st_nlink > 1) return ::unlinkat(dir, from.c_str(), 0);
  return native::renameCaseOnly(dir, from, to);
}

// Throws FileChanged naming `named` unless the file `name` in `dir` names
// (links followed, as file_version reads it) still has the version
// `expected`; nothing is checked without one. A missing file has none.
void checkVersion(int dir, const std::string& name, const std::string& expected,
                  const std::u16string& named) {
  if (expected.empty()) return;
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, 0) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) throw_errno(errno, named);
    throw FileChanged(named, ESTALE);
  }
  if (!S_ISREG(st.st_mode) || native::versionOf(st) != expected) throw FileChanged(named, ESTALE);
}

// fsyncs the folder; EINVAL (no folder sync on this file system) counts as
// success, and a folder reached only by path cannot be synced.
void syncFolder(int dir, bool readable, const std::u16string& named) {
  if (!readable) return;
  if (native::fsyncRetry(dir) != 0 && errno != EINVAL) throw_errno(errno, named);
}

} // namespace

std::uint32_t process_umask() {
  // /proc/self/status reads the mask without changing it (no race with
  // other threads); umask() set-and-restore is the fallback.
  if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f) != nullptr)
      found = std::sscanf(line, "Umask: %o", &mask) == 1;
    (void)std::fclose(f); // read only: nothing to lose
    if (found) return mask & 0777;
  }
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return static_cast<std::uint32_t>(mask) & 0777;
}

struct save_file::State {
  explicit State(const std::u16string& t) : target(t) {}
  std::u16string target;
  std::u16string replaced;       // target, or the end of its links
  std::u16string replacedFolder; // its folder as the caller would write it ("" for none)
  Fd dir;                        // the folder of the replaced file
  bool dirReadable = false;
  std::string name; // the replaced file's name in that folder
  bool hasOld = false;
  OldFile old;
  fd_streambuf buf;
  std::unique_ptr<FreshEntry> pending; // the new file's name, once it has one
  std::string expectedVersion;         // the version the caller read, or empty
  bool installed = false;
};

save_file::save_file(const std::u16string& target, const save_options& options)
    : state_(std::make_unique<State>(target)) {
  State& s = *state_;
  if (target.empty()) throw PathNotFound(target, ENOENT);
  const std::string targetBytes = native::sysPath(target);
  // As the kernel refuses it in one lookup: the walk below goes a folder at a
  // time and would otherwise report a missing folder instead.
  if (targetBytes.size() >= PATH_MAX) throw FileNameTooLarge(target, ENAMETOOLONG);
  PathParts parts = splitPath(targetBytes);
  if (namesAFolder(parts)) throw FileIsDirectory(target, EISDIR);
  const bool mustBeFolder = parts.trailingSlash;

  s.dir = openFolder(AT_FDCWD, parts.folder);
  if (!s.dir.valid()) throw_errno(errno, target);
  s.name = parts.name;
  s.replaced = target;
  s.replacedFolder = detail::extract_parent_path(detail::make_native_form(target, true));

  // Links are followed one at a time, each relative to the folder that
  // holds it, and only where the kernel's protected-links rule would follow
  // them in a shared folder: a link owned by this user or by the folder's
  // owner. Another user's link is refused before anything is read through
  // it. Each entry is opened as itself (O_PATH, O_NOFOLLOW), so that its
  // owner, its text and the file read below are one and the same entry.
  Fd entry;
  struct stat st {};
  for (int hops = 0;; ++hops) {
    entry = Fd(native::openatRetry(s.dir.get(), s.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry.valid()) {
      if (errno != ENOENT) throw_errno(errno, s.replaced);
      break; // nothing there; a dangling link names the file to create
    }
    if (::fstat(entry.get(), &st) != 0) throw_errno(errno, s.replaced);
    if (!S_ISLNK(st.st_mode) || !options.follow_links) break;
    if (hops == kMaxLinkHops) throw_errno(ELOOP, target);
    struct stat folder;
    if (::fstat(s.dir.get(), &folder) != 0) throw_errno(errno, s.replaced);
    if (st.st_uid != ::geteuid() && st.st_uid != folder.st_uid)
      throw AccessDenied(s.replaced, EACCES);
    std::string text;
    if (!native::readLinkAt(entry.get(), "", text)) throw_errno(errno, s.replaced);
    if (text.empty()) throw PathNotFound(s.replaced, ENOENT);
    const std::u16string next = joined(s.replacedFolder, detail::from_filesystem(text));
    PathParts link = splitPath(text);
    if (namesAFolder(link) || link.trailingSlash) throw FileIsDirectory(target, EISDIR);
    if (!link.folder.empty()) {
      Fd dir = openFolder(link.folder[0] == '/' ? AT_FDCWD : s.dir.get(), link.folder);
      if (!dir.valid()) throw_errno(errno, next);
      s.dir = std::move(dir);
    }
    s.name = std::move(link.name);
    s.replaced = next;
    s.replacedFolder = detail::extract_parent_path(next);
  }
  // An O_PATH descriptor takes no fsync.
  s.dirReadable = (::fcntl(s.dir.get(), F_GETFL) & O_PATH) != O_PATH;
  if (entry.valid() && S_ISDIR(st.st_mode)) throw FileIsDirectory(target, EISDIR);
  if (mustBeFolder) throw NotDirectoryError(target, ENOTDIR);
  s.expectedVersion = options.expected_version;
  if (entry.valid() && S_ISREG(st.st_mode)) {
    // The entry opened above is the file read below and backed up.
    if (!s.expectedVersion.empty() && native::versionOf(st) != s.expectedVersion)
      throw FileChanged(target, ESTALE);
  } else {
    checkVersion(s.dir.get(), s.name, s.expectedVersion, target);
  }

  if (entry.valid() && S_ISREG(st.st_mode)) {
    // Read through the entry opened above, so that a file swapped in
    // meanwhile is never the one read.
    OldFile& old = s.old;
    old.fd = reopenForReading(entry, s.dir.get(), s.name, st);
    old.readable = old.fd.valid();
    if (!old.readable) {
      if (errno != EACCES && errno != EPERM) throw_errno(errno, s.replaced);
      old.fd = std::move(entry);
    }
    old.st = st;
    readAttributes(old, s.replaced);
    s.hasOld = true;
  }

  s.pending = std::make_unique<FreshEntry>(s.dir.get());
  std::string name;
  Fd fd = createPrivateFile(s.dir.get(), name, s.replaced);
  s.pending->set(std::move(name));
  if (!s.buf.attach(fd.get(), native::sysPath(s.replaced)))
    throw_errno(errno != 0 ? errno : EBADF, s.replaced);
  fd.release();
}

save_file::~save_file() {
  State& s = *state_;
  const int saved = errno;
  s.buf.close();
  if (s.installed && s.pending) s.pending->release();
  s.pending.reset(); // removes a named file that was not installed
  errno = saved;
}

fd_streambuf& save_file::buffer() noexcept {
  return state_->buf;
}

const std::u16string& save_file::replaced_path() const noexcept {
  return state_->replaced;
}

bool save_file::has_old_file() const noexcept {
  return state_->hasOld;
}

bool save_file::installed() const noexcept {
  return state_->installed;
}

void save_file::copy_from(const std::u16string& source) {
  State& s = *state_;
  const std::string bytes = native::sysPath(source);
  // O_NONBLOCK: a FIFO without a writer must not keep the open waiting.
  Fd in(native::openRetry(bytes.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in.valid()) throw_errno(errno, source);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) throw_errno(errno, source);
  if (S_ISDIR(st.st_mode)) throw FileIsDirectory(source, EISDIR);
  if (!S_ISREG(st.st_mode)) throw InvalidOperation(source, EOPNOTSUPP);
  if (s.buf.pubsync() != 0) throw_errno(s.buf.error() != 0 ? s.buf.error() : EIO, s.target);
  native::copyContent(in.get(), s.buf.descriptor(), source, s.target);
}

void save_file::finish() {
  State& s = *state_;
  if (s.buf.pubsync() != 0) throw_errno(s.buf.error() != 0 ? s.buf.error() : EIO, s.target);
  const int fd = s.buf.descriptor();
  if (fd < 0) throw_errno(EBADF, s.target);
  if (s.hasOld) {
    giveAttributes(fd, s.old, s.target, false);
  } else if (::fchmod(fd, static_cast<mode_t>(kNewFileMode & ~process_umask())) != 0) {
    throw_errno(errno, s.target);
  }
  // The content and the attributes reach stable storage before the rename.
  if (native::fsyncRetry(fd) != 0) throw_errno(errno, s.target);
}

void save_file::keep_backup(const std::u16string& backup) {
  State& s = *state_;
  if (s.installed) throw InvalidOperation(backup, EINVAL);
  if (!s.hasOld) throw PathNotFound(s.replaced, ENOENT);
  const std::u16string normal = detail::make_native_form(backup, true);
  if (detail::extract_parent_path(normal) != s.replacedFolder)
    throw InvalidArgument(backup, EINVAL);
  const std::string name = detail::to_filesystem(detail::extract_filename(normal));
  if (name.empty() || name == "." || name == ".." || name == s.name)
    throw InvalidArgument(backup, EINVAL);
  if (name.size() > NAME_MAX) throw FileNameTooLarge(backup, ENAMETOOLONG);
  const int dir = s.dir.get();
  const OldFile& old = s.old;
  // A backup name is not replaced for a save that is bound to fail.
  checkVersion(dir, s.name, s.expectedVersion, s.target);
  {
    // On a case-insensitive file system another spelling of the file's own
    // name is the file itself: the backup would go with the old content.
    struct stat there;
    if (::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(there, old.st) &&
        there.st_nlink == 1)
      throw InvalidArgument(backup, EINVAL);
  }

  // The old file itself under a fresh name: a hard link of the descriptor
  // that was read, so that the backup is exactly that file.
  FreshEntry fresh(dir);
  bool linked = false;
  for (int attempt = 0; attempt < kNameAttempts && !linked; ++attempt) {
    std::string candidate = freshName();
    int rc;
    if (procFdUsable() || ::geteuid() == 0) {
      rc = linkDescriptor(old.fd.get(), dir, candidate.c_str());
    } else {
      // Linked by name, then checked to be the file that was read.
      rc = ::linkat(dir, s.name.c_str(), dir, candidate.c_str(), 0);
      struct stat st;
      if (rc == 0 && (::fstatat(dir, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                      !sameFile(st, old.st))) {
        (void)::unlinkat(dir, candidate.c_str(), 0);
        rc = -1;
        errno = EXDEV; // another file meanwhile: the copy below is of the one read
      }
    }
    if (rc == 0) {
      fresh.set(std::move(candidate));
      linked = true;
    } else if (errno != EEXIST) {
      const int err = errno;
      // No hard links here (or not to this file, for this user): a copy.
      if (err == EPERM || err == EMLINK || err == EOPNOTSUPP || err == EXDEV || err == ENOSYS ||
          err == EACCES || err == ENOENT)
        break;
      throw_errno(err, backup);
    }
  }

  if (!linked) {
    // A private copy with the old file's attributes and time, synced.
    Fd in;
    if (old.readable) {
      in = Fd(::fcntl(old.fd.get(), F_DUPFD_CLOEXEC, 0));
    } else {
      in = Fd(native::openRetry(procPath(old.fd.get()).c_str(),
                                O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    }
    if (!in.valid()) throw_errno(errno, backup);
    std::string copyName;
    Fd out = createPrivateFile(dir, copyName, backup);
    fresh.set(copyName);
    if (::lseek(in.get(), 0, SEEK_SET) != 0) throw_errno(errno, s.replaced);
    native::copyContent(in.get(), out.get(), s.replaced, backup);
    giveAttributes(out.get(), old, backup, true);
    if (native::fsyncRetry(out.get()) != 0) throw_errno(errno, backup);
    if (fresh.name().empty()) fresh.set(nameUnnamed(out.get(), dir, backup));
    if (out.close() != 0) throw_errno(errno, backup);
  }

  // The rename replaces whatever is at the backup name (a planted link
  // included) in one step, and never follows it.
  if (renameInFolder(dir, fresh.name(), name) != 0) throw_errno(errno, backup);
  fresh.release();
  if (linked && !s.expectedVersion.empty()) {
    // The backup's own link and rename moved the file's change time: from
    // here on the version to find at install() is the one the file has now.
    struct stat now;
    if (::fstat(old.fd.get(), &now) != 0) throw_errno(errno, s.replaced);
    s.expectedVersion = native::versionOf(now);
  }
}

void save_file::install() {
  State& s = *state_;
  if (s.installed) return;
  const int dir = s.dir.get();
  if (s.pending->name().empty()) s.pending->set(nameUnnamed(s.buf.descriptor(), dir, s.target));
  // A close can still report a failed write-out (NFS); the target is kept then.
  if (!s.buf.close()) throw_errno(errno != 0 ? errno : EIO, s.target);
  // As late as it can be: one system call before the rename. Another writer
  // between the two is not seen (renameat has no condition).
  checkVersion(dir, s.name, s.expectedVersion, s.target);
  if (renameInFolder(dir, s.pending->name(), s.name) != 0) throw_errno(errno, s.target);
  s.pending->release();
  s.installed = true;
  // Until its folder is on stable storage, a power loss can undo the rename.
  syncFolder(dir, s.dirReadable, s.target);
}

} // namespace qel::filesystem
