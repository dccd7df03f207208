// SPDX-License-Identifier: Apache-2.0
// The new file of a safe save: private while it is written, given the old
// file's attributes and put on stable storage before it takes the old name.

#include "platform/filesystem/posix.hpp"

#include <acl/libacl.h>
#include <attr/libattr.h>
#include <sys/acl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qel::filesystem {

namespace {

constexpr mode_t kPrivateMode = 0600;
constexpr int kNameAttempts = 100;

std::u16string folderOf(const std::u16string& path) {
  std::u16string parent = detail::extract_parent_path(path);
  if (parent.empty()) parent.assign(1, u'.');
  return parent;
}

std::u16string freshName(const std::u16string& folder) {
  return tmpnam(folder, u".", u".tmp");
}

bool procFdUsable() {
  return ::access("/proc/self/fd", X_OK) == 0;
}

// An unnamed file can be named later through /proc/self/fd (any user) or
// with AT_EMPTY_PATH (which needs CAP_DAC_READ_SEARCH). Without either it
// would stay unnamed for good, so a named file is made instead.
bool canNameUnnamedFiles() {
  return procFdUsable() || ::geteuid() == 0;
}

// Gives the unnamed file `fd` the name `path`.
int linkUnnamed(int fd, const char* path) {
  if (procFdUsable()) {
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return ::linkat(AT_FDCWD, proc, AT_FDCWD, path, AT_SYMLINK_FOLLOW);
  }
  return ::linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH);
}

// The owner and group of the old file, where the process may give them: a
// user who is not root keeps a group they belong to. Anything else stays as
// created, and the save goes on.
void carryOwner(int fd, const struct stat& model) {
  if (::fchown(fd, model.st_uid, model.st_gid) == 0) return;
  if (::fchown(fd, static_cast<uid_t>(-1), model.st_gid) != 0) {
    // Neither may be given: the file stays the saving user's.
  }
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
    std::fclose(f);
    if (found) return mask & 0777;
  }
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return static_cast<std::uint32_t>(mask) & 0777;
}

struct save_file::State {
  fd_streambuf buf;
  std::u16string target;
  bool hasOld = false;
  std::u16string folder;
  std::u16string name; // empty while the file is unnamed
  std::string nameBytes;
  bool installed = false;
};

save_file::save_file(const std::u16string& target, const save_options&)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.target = target;
  {
    // What the save replaces is known before anything is created; a failed
    // look fails the save rather than pass for a new file.
    const std::string bytes = native::sysPath(target);
    native::Fd old(native::openRetry(bytes.c_str(), O_PATH | O_CLOEXEC));
    struct stat st;
    if (old.valid()) {
      if (::fstat(old.get(), &st) != 0) throw_errno(errno, target);
      s.hasOld = S_ISREG(st.st_mode);
    } else if (errno != ENOENT && errno != ENOTDIR) {
      throw_errno(errno, target);
    }
  }
  s.folder = folderOf(target);
  const std::string folderBytes = native::sysPath(s.folder);
  if (canNameUnnamedFiles()) {
    const int fd =
        native::openRetry(folderBytes.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kPrivateMode);
    if (fd >= 0) {
      adopt(fd, folderBytes);
      return;
    }
    // No unnamed files on this file system (or kernel): a named one below.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) throw_errno(errno, s.folder);
  }
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::u16string name = freshName(s.folder);
    const std::string bytes = native::sysPath(name);
    const int fd = native::openRetry(
        bytes.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateMode);
    if (fd >= 0) {
      s.name = name;
      s.nameBytes = bytes;
      adopt(fd, bytes);
      return;
    }
    if (errno != EEXIST) throw_errno(errno, name);
  }
  throw FileExistsError(s.folder, EEXIST);
}

void save_file::adopt(int fd, const std::string& path) {
  if (state_->buf.attach(fd, path)) return;
  const int err = errno != 0 ? errno : EBADF;
  if (!state_->nameBytes.empty()) (void)::unlink(state_->nameBytes.c_str());
  (void)::close(fd); // the failed hand-over is what gets reported
  throw_errno(err, detail::from_filesystem(path));
}

save_file::~save_file() {
  State& s = *state_;
  const int saved = errno;
  s.buf.close();
  // Best effort: the save's own outcome is what gets reported.
  if (!s.installed && !s.nameBytes.empty()) (void)::unlink(s.nameBytes.c_str());
  errno = saved;
}

fd_streambuf& save_file::buffer() noexcept {
  return state_->buf;
}

bool save_file::installed() const noexcept {
  return state_->installed;
}

const std::u16string& save_file::replaced_path() const noexcept {
  return state_->target;
}

bool save_file::has_old_file() const noexcept {
  return state_->hasOld;
}

void save_file::finish() {
  State& s = *state_;
  apply(s.hasOld ? s.target : std::u16string(), 0644 & ~process_umask(), false);
}

void save_file::keep_backup(const std::u16string& backup) {
  State& s = *state_;
  save_file copy(s.target);
  copy.copy_from(s.target);
  copy.apply(s.target, 0644, true);
  copy.rename_onto(backup);
}

void save_file::install() {
  rename_onto(state_->target);
}

void save_file::copy_from(const std::u16string& source) {
  State& s = *state_;
  const std::string bytes = native::sysPath(source);
  // O_NONBLOCK: a FIFO without a writer must not keep the open waiting.
  native::Fd in(native::openRetry(bytes.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in.valid()) throw_errno(errno, source);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) throw_errno(errno, source);
  if (S_ISDIR(st.st_mode)) throw FileIsDirectory(source, EISDIR);
  if (!S_ISREG(st.st_mode)) throw InvalidOperation(source, EOPNOTSUPP);
  if (s.buf.pubsync() != 0) throw_errno(s.buf.error() != 0 ? s.buf.error() : EIO, s.folder);
  native::copyContent(in.get(), s.buf.descriptor(), source, s.folder);
}

void save_file::apply(const std::u16string& model, std::uint32_t new_mode, bool keep_time) {
  State& s = *state_;
  const std::u16string& self = s.name.empty() ? s.folder : s.name;
  if (s.buf.pubsync() != 0) throw_errno(s.buf.error() != 0 ? s.buf.error() : EIO, self);
  const int fd = s.buf.descriptor();
  if (model.empty()) {
    if (::fchmod(fd, static_cast<mode_t>(new_mode & file_status::perms_all)) != 0)
      throw_errno(errno, self);
  } else {
    const std::string modelBytes = native::sysPath(model);
    // Opened to read its ACL and extended attributes from the descriptor;
    // a model that may not be read still gives owner and mode.
    native::Fd from(
        native::openRetry(modelBytes.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (from.valid() ? ::fstat(from.get(), &st) != 0 : ::stat(modelBytes.c_str(), &st) != 0)
      throw_errno(errno, model);
    carryOwner(fd, st);
    // After the owner: a change of owner clears set-id bits, which are
    // dropped here anyway.
    if (::fchmod(fd, st.st_mode & file_status::perms_all) != 0) throw_errno(errno, self);
    if (from.valid()) {
      const std::string selfBytes = native::sysPath(self);
      // Refused ACLs and attributes (no support, security.* without the
      // right) are skipped: the mode above already keeps the file private.
      if (acl_extended_fd(from.get()) > 0) {
        (void)perm_copy_fd(modelBytes.c_str(), from.get(), selfBytes.c_str(), fd, nullptr);
      } else if (acl_extended_fd(fd) > 0) {
        // Inherited from the folder's default ACL: the old file had none.
        if (acl_t plain = acl_from_mode(st.st_mode & file_status::perms_all)) {
          (void)acl_set_fd(fd, plain);
          acl_free(plain);
        }
      }
      (void)attr_copy_fd(modelBytes.c_str(), from.get(), selfBytes.c_str(), fd, nullptr, nullptr);
    }
    if (keep_time) {
      struct timespec times[2];
      times[0].tv_sec = 0;
      times[0].tv_nsec = UTIME_OMIT;
      times[1] = st.st_mtim;
      if (::futimens(fd, times) != 0) throw_errno(errno, self);
    }
  }
  // The content and the attributes reach stable storage before the rename.
  if (native::fsyncRetry(fd) != 0) throw_errno(errno, self);
}

void save_file::rename_onto(const std::u16string& destination) {
  State& s = *state_;
  if (s.name.empty()) {
    for (int attempt = 0; s.name.empty(); ++attempt) {
      const std::u16string name = freshName(s.folder);
      const std::string bytes = native::sysPath(name);
      if (linkUnnamed(s.buf.descriptor(), bytes.c_str()) == 0) {
        s.name = name;
        s.nameBytes = bytes;
      } else if (errno != EEXIST || attempt + 1 == kNameAttempts) {
        throw_errno(errno, s.folder);
      }
    }
  }
  // A close can still report a failed write-out (NFS); the target is kept then.
  if (!s.buf.close()) throw_errno(errno != 0 ? errno : EIO, s.name);
  const std::string to = native::sysPath(destination);
  if (::rename(s.nameBytes.c_str(), to.c_str()) != 0) throw_errno(errno, s.name);
  s.installed = true;
  // Until its folder is on stable storage, a power loss can undo the rename.
  native::syncParentFolder(destination);
}

} // namespace qel::filesystem
