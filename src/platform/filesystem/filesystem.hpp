// SPDX-License-Identifier: Apache-2.0
#pragma once

// Native file-system layer: POSIX file-system work on UTF-16 paths.
//
// Paths are UTF-16 inside and UTF-8 bytes on disk. A byte of a name on disk
// that is not part of valid UTF-8 (0x80..0xFF) is decoded as U+DC80..U+DCFF
// and encoded back to the same byte, so that every name can be listed,
// opened, renamed and removed. U+0000 and any other unpaired surrogate cannot
// name a native file: they throw FileNameConversionFailure.
//
// Internal to the library: only the exception types are visible outside it,
// so that a caller can still catch what passes through a public operation.
//
// Every failing call throws a member of the FsysExceptionBase family, chosen
// by the errno's meaning; a missing entry is never thrown by symlink_status.

#include <opc/opcfs_export.hpp>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <istream>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace qel::filesystem {

// ---- status ---------------------------------------------------------------

/// What lstat says of one entry. A final symbolic link is not followed.
struct file_status {
  // Type word values. file_not_found is a bit of its own, so that
  // (type & file_not_found) tests for a missing entry.
  static constexpr std::uint32_t status_unknown = 0x0;
  static constexpr std::uint32_t file_not_found = 0x1;
  static constexpr std::uint32_t regular_file = 0x2;
  static constexpr std::uint32_t directory_file = 0x4;
  static constexpr std::uint32_t symlink_file = 0x8;
  static constexpr std::uint32_t block_file = 0x10;
  static constexpr std::uint32_t character_file = 0x20;
  static constexpr std::uint32_t fifo_file = 0x40;
  static constexpr std::uint32_t socket_file = 0x80;
  static constexpr std::uint32_t type_unknown = 0x100;
  static constexpr std::uint32_t file_type_mask = 0x1FF;

  // Permission word: the POSIX mode bits (0777; set-id and sticky bits are
  // not part of the word) plus attribute flags that Linux files do not carry.
  // permissions() applies the mode bits and ignores the attribute flags.
  static constexpr std::uint32_t perms_all = 0777;
  static constexpr std::uint32_t archive_file = 0x1000;
  static constexpr std::uint32_t system_file = 0x2000;
  static constexpr std::uint32_t hidden_file = 0x4000;
  /// Passed to permissions(): act on the entry itself, never through a final link.
  static constexpr std::uint32_t perms_symlink = 0x8000;
  static constexpr std::uint32_t non_indexed_file = 0x10000;

  std::uint32_t type = status_unknown;
  std::uint32_t permissions = 0;
  boost::posix_time::ptime last_write_time; ///< UTC, microseconds
  std::uint64_t size = 0;
};

/// Status of the entry itself (lstat). ENOENT, and ENOTDIR for a path
/// through a file, give type file_not_found; other failures throw.
file_status symlink_status(const std::u16string& path);
/// Status of what the path names, following links (stat); missing as above.
file_status status(const std::u16string& path);

/// The version of the regular file `path` names (links followed): an opaque
/// tag of its device, inode, size and change and modification times (to the
/// nanosecond), which differs once the file is replaced (a rename onto its
/// name) or written. Equal tags mean the same file unchanged, as far as the
/// file system's clock can tell: it ticks every few milliseconds, so a
/// write in place that keeps the size within one tick of the read goes
/// unseen. Nothing there (ENOENT, ENOTDIR) throws PathNotFound, a folder
/// FileIsDirectory, another kind of entry InvalidOperation.
std::string file_version(const std::u16string& path);

// ---- changes --------------------------------------------------------------

/// True when an entry exists at `path` (a dangling link counts); never follows.
bool exists(const std::u16string& path);
/// Sets the mode bits (perms & 0777). With perms_symlink in `perms` a final
/// link is never followed: a link fails with InvalidOperation. That takes
/// the kernel's fchmodat2 where it exists; elsewhere the entry is checked
/// with lstat and changed by name, so that no /proc is needed.
void permissions(const std::u16string& path, std::uint32_t perms);
/// Sets the last-modified time of the entry itself, to the microsecond; the
/// access time stays. A special time throws InvalidArgument.
void last_write_time(const std::u16string& path, const boost::posix_time::ptime& time);
/// The text of a symbolic link.
std::u16string read_symlink(const std::u16string& path);
/// mkdir with the mode bits `perms` & 0777 (less the umask): an existing
/// entry at `path` throws FileExistsError. Returns true.
bool create_directory(const std::u16string& path, std::uint32_t perms = file_status::perms_all);
/// mkdir -p: creates every missing folder; an existing folder is fine, an
/// existing non-folder throws. True when something was created.
bool create_directories(const std::u16string& path);
/// Creates the link `link` holding the text `target`. `type` (regular_file or
/// directory_file) is a hint that Linux does not need.
void create_symlink(const std::u16string& target, const std::u16string& link, std::uint32_t type);
/// rename(2), replacing an existing destination file; the destination's
/// folder is then synced, so the rename survives a power loss. A failed
/// folder sync throws after the rename took place (EINVAL, "cannot sync
/// folders here", is ignored, and so is a folder that may be written but not
/// opened for reading, which cannot be synced at all). A failed rename
/// carries the path at fault: `from` when it cannot be reached, or when the
/// refusal is a permission that its folder does not give; `to` otherwise.
void rename(const std::u16string& from, const std::u16string& to);
/// Removes a file, link or empty folder. False when nothing was there. A
/// path with a trailing "/" must name a folder: a file or a link (even one
/// to a folder) there throws NotDirectoryError, as nothing is removed.
bool remove(const std::u16string& path);
/// Removes an entry and everything under it, never following a link into a
/// folder (the walk opens each folder relative to its parent with
/// O_NOFOLLOW; a trailing "/" is dropped, so "link/" removes the link).
/// Returns the number of entries removed (0 when nothing was there).
std::uintmax_t remove_all(const std::u16string& path);
/// Copies a regular file's content and mode with the kernel's copy (reflink,
/// copy_file_range, then a read/write loop), as cp does: nothing is synced.
/// Honours skip_existing, overwrite_existing and
/// update_existing; without them an existing destination throws
/// FileExistsError. A source that is the destination (same device and
/// inode, also through a link) throws InvalidArgument before anything is
/// written: an existing destination is emptied only after that check on the
/// open descriptor. The copy runs to the end of the source as it is then, so
/// a source that shrinks ends it early. A folder as source or destination
/// throws FileIsDirectory, another non-regular file InvalidOperation; a
/// dangling link as destination is never written through (FileExistsError).
/// On failure after the destination was created, the partial destination is
/// removed.
void copy_file(const std::u16string& from, const std::u16string& to,
               std::filesystem::copy_options options);
/// Copies a folder with everything it contains (links copied as links;
/// devices, pipes and sockets skipped) to `to`, which may exist already as a
/// folder; existing files below it are not replaced (FileExistsError). A
/// new `to` gets the source's mode; when the copy fails, a `to` that it
/// created is removed again. Before anything is written, a `to` that is the
/// source, lies inside it or contains it throws InvalidArgument: folders are
/// compared by device and inode, each one up to the root, so links, "..",
/// a trailing "/" and other mounts of the same folder are all seen. `to` is
/// the folder it resolves to (a final link followed only with a trailing
/// "/"); any other entry at `to`, or none, stands for an entry of its parent.
void copy_directory(const std::u16string& from, const std::u16string& to);
/// The checks copy_directory makes before it writes anything (a source
/// folder, no overlap of source and destination), on their own.
void check_directory_copy(const std::u16string& from, const std::u16string& to);
/// Makes the entry at `to` (a trailing "/" dropped, so "link/" names the
/// link) a copy of the folder `from`, whatever it was before. With nothing
/// at `to` this is copy_directory. Otherwise the copy is made under a fresh
/// name beside `to`, swapped with `to` and the old entry then removed; when
/// the copy or the swap fails, `to` stays as it was and the fresh folder is
/// removed. An old entry that cannot be removed after the swap throws, with
/// the new copy in place and the old entry under the fresh name. The same
/// overlap check as copy_directory comes first.
void replace_directory(const std::u16string& from, const std::u16string& to);
/// Creates at `to` a link with the same text as the link `from`.
void copy_symlink(const std::u16string& from, const std::u16string& to);

// ---- temporary names --------------------------------------------------------

/// TMPDIR when it names an existing folder, else "/tmp" when that exists,
/// else empty.
std::u16string temp_directory_name();
/// The current working folder.
std::u16string get_current_path();
/// folder + "/" + prefix + 16 hex digits from getrandom + extension (no
/// second "/" after a folder that ends in one; an empty folder gives a name
/// in the current folder). New on each call; nothing is created.
std::u16string tmpnam(const std::u16string& folder, const std::u16string& prefix,
                      const std::u16string& extension);
/// Creates a new file named as by tmpnam with O_CREAT|O_EXCL and mode 0600,
/// stores its path in `name` and returns it opened for update; a name taken
/// meanwhile (EEXIST) is replaced by a new one, up to 100 times. nullptr
/// (with errno set, `name` untouched) when it cannot be created; a folder,
/// prefix or extension that names no native file throws
/// FileNameConversionFailure.
std::FILE* tmpfile(std::u16string& name, const std::u16string& folder, const std::u16string& prefix,
                   const std::u16string& extension);

// ---- path forms ---------------------------------------------------------------

/// A native path; empty stays empty, anything else is kept in native form.
class basic_path {
public:
  basic_path() = default;
  explicit basic_path(const std::u16string& path);
  const std::u16string& string() const noexcept { return path_; }
  bool empty() const noexcept { return path_.empty(); }

private:
  std::u16string path_;
};

namespace detail {

/// Native form: repeated "/" collapsed, "." components dropped (a path of
/// only "." components becomes "."), a trailing "/" dropped except for the
/// root, ".." kept as it stands. "" stays "". The flag is accepted for the
/// callers' sake and has no effect on Linux.
std::u16string make_native_form(const std::u16string& path, bool flag);
/// Generic form: "/"-separated, normalised as make_native_form.
std::u16string make_generic_form(const std::u16string& path);
/// Everything before the last component: "/a/b" -> "/a", "/a" -> "/",
/// "a" -> "", "/" -> "", "" -> "".
std::u16string extract_parent_path(const std::u16string& path);
/// The last component: "/a/b.txt" -> "b.txt", "/" -> "", "" -> "".
std::u16string extract_filename(const std::u16string& path);
/// What follows the last "." of the last component, without the dot:
/// "a.tar.gz" -> "gz", ".profile" -> "profile", "a." -> "", "a" -> "".
std::u16string extract_extension(const std::u16string& path);
/// Appends `part` to `work`, with one "/" between them when `separate` is
/// true and neither side brings one. An absolute `part` is appended too,
/// not substituted. An empty `work` becomes `part`.
void concatenate_pathname(std::u16string& work, const std::u16string& part, bool separate);
/// True when the path begins with "/".
bool is_absolute(const std::u16string& path);
/// UTF-16 to the bytes of the file system (UTF-8, escapes back to bytes).
/// Throws FileNameConversionFailure for U+0000 or an unpaired surrogate, and
/// for escapes that together spell valid UTF-8 (they would name the file of
/// the decoded characters, so two paths would name one file).
std::string to_filesystem(const std::u16string& path);
/// Bytes of the file system to UTF-16 (undecodable bytes as escapes). Never throws
/// on content.
std::u16string from_filesystem(const std::string& bytes);
/// The form handed to system calls; identity on Linux.
std::string make_access_form(const std::string& path);
/// make_access_form(to_filesystem(make_native_form(path, true))); "" stays "".
std::string make_native_access_form_with_cleanup_i18n(const std::u16string& path);

class upath_directory_iterator_impl;

/// One entry met by the directory iterator.
class upath_directory_entry {
public:
  /// The entry's status. The type comes from readdir's d_type (lstat only
  /// when that is unknown) and a link is reported as symlink_file; the other
  /// fields are filled only when lstat was needed.
  const file_status& status() const noexcept { return status_; }
  /// The folder's path, "/" and the entry's name.
  const std::u16string& full_pathname() const noexcept { return full_pathname_; }

private:
  friend class upath_directory_iterator_impl;
  file_status status_;
  std::u16string full_pathname_;
};

/// Walks one folder (not recursive), skipping "." and "..". A missing folder
/// (ENOENT, ENOTDIR) does not open; one that exists but cannot be read
/// throws (AccessDenied and so on). After construction the iterator stands
/// on the first entry, if any; an empty folder is therefore not open. `mode`
/// and `flag` are accepted for the callers' sake and have no effect.
class upath_directory_iterator_impl {
public:
  upath_directory_iterator_impl(const std::u16string& path, int mode, bool flag);
  ~upath_directory_iterator_impl();
  upath_directory_iterator_impl(const upath_directory_iterator_impl&) = delete;
  upath_directory_iterator_impl& operator=(const upath_directory_iterator_impl&) = delete;

  /// False when there was nothing to open or the last entry has been passed.
  bool is_open() const noexcept;
  /// Moves to the next entry; a read error throws.
  void increment();
  const upath_directory_entry& entry() const noexcept { return entry_; }

private:
  struct State;
  std::unique_ptr<State> state_;
  upath_directory_entry entry_;
};

} // namespace detail

// ---- streams --------------------------------------------------------------------

/// A stream buffer over a file descriptor that it owns, for the storage
/// layer's "file" streams and the safe save. Writes go out in large blocks;
/// sync() (a flush of the stream) hands what is buffered to the kernel, as
/// std::filebuf does, and does not fsync: stable storage is the safe save's
/// business (save_file). close() writes out and closes, reporting each
/// failure. A read error is thrown from underflow, which the stream turns
/// into badbit, so that it never passes for the end of the file. A failed
/// write is remembered: later flushes and close() report it too.
class fd_streambuf : public std::streambuf {
public:
  fd_streambuf();
  ~fd_streambuf() override;
  fd_streambuf(const fd_streambuf&) = delete;
  fd_streambuf& operator=(const fd_streambuf&) = delete;

  /// Opens `path` (file-system bytes) with the std::filebuf table of modes
  /// (ate and app start at the end). Returns false with errno set on failure
  /// (errno 0 for an impossible mode or an open buffer; EISDIR for a folder).
  bool open(const std::string& path, std::ios_base::openmode mode);
  /// Takes over the open descriptor `fd`, reading and writing as its access
  /// mode allows; `path` names it in messages. False (errno set, `fd` not
  /// taken) when the buffer is open or `fd` is not a descriptor.
  bool attach(int fd, const std::string& path);
  bool is_open() const noexcept;
  /// False when a flush or close failed; errno says why.
  bool close();
  /// The errno of the first failed write since the file was opened, or 0.
  int error() const noexcept;
  /// The descriptor, or -1 when closed. Still owned by the buffer.
  int descriptor() const noexcept;

protected:
  int_type underflow() override;
  int_type overflow(int_type ch) override;
  std::streamsize xsgetn(char_type* s, std::streamsize n) override;
  std::streamsize xsputn(const char_type* s, std::streamsize n) override;
  int sync() override;
  pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                   std::ios_base::openmode which) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

private:
  void adopt(int fd, const std::string& path, int flags);
  struct State;
  std::unique_ptr<State> state_;
};

/// Input file stream on a native path: a std::ifstream (std::filebuf), with
/// in always added to the mode. failbit is set when the open fails; a UTF-16
/// path that names no native file fails it with errno EINVAL.
template <class Char> class basic_ifstream;
template <> class basic_ifstream<char> : public std::ifstream {
public:
  /// `path` in file-system bytes (see make_native_access_form_with_cleanup_i18n).
  basic_ifstream(const std::string& path, std::ios_base::openmode mode = std::ios_base::in);
  basic_ifstream(const std::u16string& path, std::ios_base::openmode mode = std::ios_base::in);
  ~basic_ifstream() override;
};

/// Output file stream on a native path: a std::ofstream, with out always
/// added to the mode. failbit is set when the open fails. Nothing is synced:
/// it costs what a std::ofstream costs.
template <class Char> class basic_ofstream;
template <> class basic_ofstream<char> : public std::ofstream {
public:
  basic_ofstream(const std::string& path, std::ios_base::openmode mode = std::ios_base::out);
  basic_ofstream(const std::u16string& path, std::ios_base::openmode mode = std::ios_base::out);
  ~basic_ofstream() override;
};

// ---- safe save ------------------------------------------------------------------

/// How a save treats its target.
struct save_options {
  /// Follow the target's symbolic links to the file they name (default).
  /// False: a link at the target is itself replaced by the new file.
  bool follow_links = true;
  /// The version (file_version) the caller read of the file the save
  /// replaces; empty for none. When it is given, the save refuses with
  /// FileChanged (ESTALE), replacing nothing, once that file no longer has
  /// it: when the save begins, before a backup is kept, and just before the
  /// rename of install(). A missing file has no version and fails too.
  std::string expected_version;
};

/// The process's file-mode creation mask, read without changing it.
std::uint32_t process_umask();

/// The new file of a safe save, made in the folder of the file it is to
/// replace. It is created owner-only (0600) and exclusively: unnamed
/// (O_TMPFILE) where the file system and the process allow it to be linked
/// later, otherwise under a fresh name ".<16 hex digits>.tmp", never through
/// an existing name. Until install() it is reachable by nobody else. The
/// destructor discards a file that was not installed (an unnamed one
/// simply vanishes, also when the process is killed). Failures throw the
/// FsysExceptionBase family, naming the caller's paths (target, source,
/// backup), never the temporary name.
class save_file {
public:
  /// A new file for `target` (in its parent folder, or "." for a bare name).
  explicit save_file(const std::u16string& target, const save_options& options = {});
  ~save_file();
  save_file(const save_file&) = delete;
  save_file& operator=(const save_file&) = delete;

  /// The buffer that takes the content; its error() tells why a write failed.
  fd_streambuf& buffer() noexcept;
  /// The path of the file the save replaces: the target, or the end of its links.
  const std::u16string& replaced_path() const noexcept;
  /// True when a regular file is at replaced_path() (old content to back up).
  bool has_old_file() const noexcept;
  /// Writes the content of the regular file `source` (links followed) with
  /// the kernel's copy. A folder throws FileIsDirectory, a FIFO, device or
  /// socket InvalidOperation, before anything is read.
  void copy_from(const std::u16string& source);
  /// Writes out what is buffered, gives the file the old file's attributes
  /// (owner and group where the process may set them, the mode bits 0777,
  /// POSIX ACLs, extended attributes), or 0644 less the umask for a new
  /// file, then puts it on stable storage.
  void finish();
  /// Keeps the old file under `backup`, replacing whatever is there. Before
  /// install().
  void keep_backup(const std::u16string& backup);
  /// Renames the file onto replaced_path() and syncs its folder. A failure
  /// before the rename leaves everything untouched; one after it (the
  /// folder sync) throws with installed() already true.
  void install();
  /// True once the rename of install() took place.
  bool installed() const noexcept;

private:
  void adopt(int fd, const std::string& path);
  void apply(const std::u16string& model, std::uint32_t new_mode, bool keep_time);
  void rename_onto(const std::u16string& destination);
  struct State;
  std::unique_ptr<State> state_;
};

// ---- errors ---------------------------------------------------------------------

/// Base of the native layer's exceptions. what() is the message identifier
/// "qel:filesystem:" + kind.
class OPCFS_EXPORT FsysExceptionBase : public std::exception {
public:
  FsysExceptionBase(const char* identifier, int kind, std::u16string path = {},
                    unsigned system_error = 0, std::vector<std::u16string> arguments = {});
  ~FsysExceptionBase() override;
  const char* what() const noexcept override { return identifier_; }
  int kind() const noexcept { return kind_; }
  const std::u16string& path() const noexcept { return path_; }
  const std::vector<std::u16string>& arguments() const noexcept { return arguments_; }
  /// The errno behind the failure, or 0.
  unsigned system_error() const noexcept { return system_error_; }

private:
  const char* identifier_;
  int kind_;
  std::u16string path_;
  unsigned system_error_;
  std::vector<std::u16string> arguments_;
};

#define QEL_FSYS_EXCEPTION(Name, Kind)                                                             \
  class OPCFS_EXPORT Name : public FsysExceptionBase {                                             \
  public:                                                                                          \
    explicit Name(std::u16string path = {}, unsigned system_error = 0,                             \
                  std::vector<std::u16string> arguments = {})                                      \
        : FsysExceptionBase("qel:filesystem:" #Name, Kind, std::move(path), system_error,          \
                            std::move(arguments)) {}                                               \
    ~Name() override;                                                                              \
  };

QEL_FSYS_EXCEPTION(AccessDenied, 1)
QEL_FSYS_EXCEPTION(PathNotFound, 2)
QEL_FSYS_EXCEPTION(FileExistsError, 3)
QEL_FSYS_EXCEPTION(FileNameTooLarge, 4)
QEL_FSYS_EXCEPTION(NotDirectoryError, 5)
QEL_FSYS_EXCEPTION(DirectoryNotEmpty, 6)
QEL_FSYS_EXCEPTION(FileIsDirectory, 7)
QEL_FSYS_EXCEPTION(InvalidOperation, 8)
QEL_FSYS_EXCEPTION(InvalidArgument, 9)
QEL_FSYS_EXCEPTION(FileNameConversionFailure, 10)
QEL_FSYS_EXCEPTION(SystemError, 11)
/// The file is no longer the version a save was told to replace (ESTALE).
QEL_FSYS_EXCEPTION(FileChanged, 12)

#undef QEL_FSYS_EXCEPTION

/// Throws the member of the family that matches `err` (EACCES/EPERM
/// AccessDenied, ENOENT PathNotFound, EEXIST FileExistsError, ENAMETOOLONG
/// FileNameTooLarge, ENOTDIR NotDirectoryError, ENOTEMPTY DirectoryNotEmpty,
/// EISDIR FileIsDirectory, EOPNOTSUPP InvalidOperation, EINVAL
/// InvalidArgument, anything else SystemError), carrying `path` and `err`.
[[noreturn]] void throw_errno(int err, const std::u16string& path);

} // namespace qel::filesystem
