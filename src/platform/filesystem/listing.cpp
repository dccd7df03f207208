// SPDX-License-Identifier: Apache-2.0
// Directory iteration.

#include "platform/filesystem/posix.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace qel::filesystem::detail {

namespace {

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

// The default covers DT_UNKNOWN and values not listed here; increment() stats DT_UNKNOWN entries
// itself and does not pass them in.
std::uint32_t typeFromDirent(unsigned char t) noexcept {
  switch (t) {
  case DT_REG:
    return file_status::regular_file;
  case DT_DIR:
    return file_status::directory_file;
  case DT_LNK:
    return file_status::symlink_file;
  case DT_BLK:
    return file_status::block_file;
  case DT_CHR:
    return file_status::character_file;
  case DT_FIFO:
    return file_status::fifo_file;
  case DT_SOCK:
    return file_status::socket_file;
  default:
    return file_status::status_unknown;
  }
}

} // namespace

// A null dir means the iteration is over or never began. The first prefixLength units of
// entry_.full_pathname_ hold the folder and its slash, which entries share.
struct upath_directory_iterator_impl::State {
  std::unique_ptr<DIR, DirCloser> dir;
  std::u16string path;
  std::size_t prefixLength = 0;
};

upath_directory_iterator_impl::upath_directory_iterator_impl(const std::u16string& path, int, bool)
    : state_(std::make_unique<State>()) {
  const std::string p = native::sysPath(path);
  state_->dir.reset(::opendir(p.c_str()));
  if (!state_->dir) {
    // Nothing to list; anything else (no access, a read error) must not
    // pass for an empty folder.
    if (errno == ENOENT || errno == ENOTDIR) return;
    throw_errno(errno, path);
  }
  state_->path = path;
  // The separator is added only if missing, so "/a" and "/a/" both give the prefix "/a/" with
  // length 3. It must be in place before increment() appends the first name.
  entry_.full_pathname_ = path;
  if (path.empty() || path.back() != u'/') entry_.full_pathname_.push_back(u'/');
  state_->prefixLength = entry_.full_pathname_.size();
  increment();
}

upath_directory_iterator_impl::~upath_directory_iterator_impl() = default;

bool upath_directory_iterator_impl::is_open() const noexcept {
  return state_->dir != nullptr;
}

// Moves to the next entry, or closes the stream at the end, which turns is_open() false. A failed
// stat throws with the stream still open, so another call goes on to the following entry.
void upath_directory_iterator_impl::increment() {
  DIR* dir = state_->dir.get();
  if (dir == nullptr) return;
  for (;;) {
    // readdir returns null both at the end and on failure, and only a changed errno tells them
    // apart.
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      // Saved first, since closing the stream may overwrite errno.
      const int err = errno;
      state_->dir.reset();
      if (err != 0) throw_errno(err, state_->path);
      return;
    }
    const char* name = ent->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;

    if (ent->d_type == DT_UNKNOWN) {
      struct stat st;
      // Not following links reports the link itself, matching what d_type gives.
      if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue; // removed since readdir saw it
        const int err = errno;
        std::u16string failed = state_->path + u"/";
        native::appendFromFilesystem(failed, name, std::strlen(name));
        throw_errno(err, failed);
      }
      entry_.status_ = native::statusFromStat(st);
    } else {
      // Starts from a fresh status so nothing from the previous entry remains; only the type is
      // filled in on this path.
      entry_.status_ = file_status();
      entry_.status_.type = typeFromDirent(ent->d_type);
    }

    // The prefix stays in place between entries; ASCII names are widened
    // byte by byte, and only the rest goes through the decoder.
    std::u16string& full = entry_.full_pathname_;
    // Cuts off the previous name. With prefix "/a/" and name "bé.txt", one ASCII unit is widened,
    // giving length 4, and the decoder appends everything from "é" on.
    full.resize(state_->prefixLength);
    const std::size_t len = std::strlen(name);
    std::size_t ascii = 0;
    while (ascii < len && static_cast<unsigned char>(name[ascii]) < 0x80)
      ++ascii;
    full.resize(state_->prefixLength + ascii);
    char16_t* dst = &full[state_->prefixLength];
    for (std::size_t k = 0; k < ascii; ++k)
      dst[k] = static_cast<char16_t>(name[k]);
    if (ascii < len) native::appendFromFilesystem(full, name + ascii, len - ascii);
    return;
  }
}

} // namespace qel::filesystem::detail
