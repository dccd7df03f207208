// SPDX-License-Identifier: Apache-2.0
#include <opc/local_file_system_ops.hpp>

#include "fsops/commit.hpp"
#include "fsops/report_failure.hpp"
#include "local/translate_native_exception.hpp"
#include "platform/filesystem/filesystem.hpp"

#include <opc/path.hpp>
#include <opc/temp.hpp>

#include <cerrno>
#include <filesystem>
#include <utility>

namespace opc {

namespace fs = qel::filesystem;
using boost::system::error_code;
namespace errc = boost::system::errc;
using Status = fs::file_status;

namespace {

// Strips everything but the file type from `type`, which can carry other flag bits as well. The
// result can then be compared with `==` against a single type such as `regular_file`.
std::uint32_t typeOf(const Status& status) {
  return status.type & Status::file_type_mask;
}

// Compares after masking, so other bits set in `type` do not hide the not-found mark.
// `symlink_status` reports an absent entry through this mark, so absence can be tested without
// catching an exception.
bool isMissing(const Status& status) {
  return (status.type & Status::file_not_found) == Status::file_not_found;
}

// The status of an entry that must be there: a missing one fails as not found.
Status presentStatus(const std::u16string& path) {
  // The entry itself is examined, so for a link the callers get the link's own permissions, time
  // and type, not those of its target.
  Status status = fs::symlink_status(path);
  // The exception carries an empty path, so `reportNative` gives the identifier alone as the
  // message, with no ": path" after it.
  if (status.type == Status::file_not_found) throw fs::PathNotFound(std::u16string(), ENOENT);
  return status;
}

// Opens a native file stream on `path`; one that comes up bad or failed
// reports the errno of its open.
template <class Stream, class Base>
std::shared_ptr<Base> openStream(const std::u16string& path, std::ios_base::openmode mode,
                                 std::string& message, error_code& ec) noexcept {
  // The function is noexcept, so nothing may escape. Whatever the lambda throws goes to
  // `translateNativeException` and the caller gets an empty pointer. A failed allocation, for
  // example, ends as "Unknown error" with EIO.
  return runOrReport(
      message, ec, translateNativeException, std::shared_ptr<Base>(),
      [&]() -> std::shared_ptr<Base> {
        // A path that cannot name a file (U+0000) throws here and ends as EINVAL.
        const std::string native = fs::detail::make_native_access_form_with_cleanup_i18n(path);
        // Cleared after the path conversion and right before the open, so that a value left by an
        // earlier call is not taken for the reason of this one.
        errno = 0;
        // A stream constructor does not throw when the open fails. It only sets state bits, which
        // is why they are tested next.
        auto stream = std::make_shared<Stream>(native, mode);
        if (stream->rdstate() & (std::ios_base::badbit | std::ios_base::failbit)) {
          // Copied at once, because the reporting that follows may itself change errno.
          const int err = errno;
          // A refused mode leaves no errno; it must still count as a failure.
          reportFailure(message, ec,
                        error_code(err != 0 ? err : EIO, boost::system::generic_category()));
          return nullptr;
        }
        // Converts to a pointer to `Base`, but the control block still destroys the object as a
        // `Stream`.
        return stream;
      });
}

} // namespace

LocalFileSystemOps::LocalFileSystemOps() = default;
LocalFileSystemOps::~LocalFileSystemOps() = default;

// ---- paths --------------------------------------------------------------------

std::u16string LocalFileSystemOps::doGetTempName(const std::u16string& folder, std::string& message,
                                                 error_code& ec) {
  return runOrReport(message, ec, translateNativeException, std::u16string(),
                     [&] { return util::getTempName(folder, std::u16string(), std::u16string()); });
}

// Works on the path text through the `detail` helper. It still runs under `runOrReport`, so an
// exception there becomes `message` and `ec` with an empty result.
std::u16string LocalFileSystemOps::doGetParentPath(const std::u16string& path, std::string& message,
                                                   error_code& ec) {
  return runOrReport(message, ec, translateNativeException, std::u16string(),
                     [&] { return detail::getParentPath(path); });
}

// The error parameters are unnamed and stay untouched. Nothing is reported through them, so an
// exception from the helper would reach the caller as it is. `doGetExtension` and
// `doNormalizePath` work the same way.
std::u16string LocalFileSystemOps::doGetFilename(const std::u16string& path, std::string&,
                                                 error_code&) {
  return detail::getFilename(path);
}

std::u16string LocalFileSystemOps::doGetExtension(const std::u16string& path, std::string&,
                                                  error_code&) {
  return detail::getExtension(path);
}

// Joins in native form and converts back to generic form at the end. With base "a/b", both "c" and
// "/c" are added as "c". A `relative` that is empty or just "/" adds nothing, and the result is
// `base` in generic form.
std::u16string LocalFileSystemOps::doAppendPath(const std::u16string& base,
                                                const std::u16string& relative,
                                                std::string& message, error_code& ec) {
  return runOrReport(message, ec, translateNativeException, std::u16string(), [&] {
    // The `true` drops a trailing separator from `base`. An empty base skips the conversion and
    // stays empty.
    std::u16string work = base.empty() ? base : fs::detail::make_native_form(base, true);
    if (!relative.empty()) {
      // One leading separator is dropped so that the part lands under `base`.
      if (relative.front() == u'/') {
        // After the leading separator is dropped, "/" would leave an empty part, so the size check
        // skips the join.
        if (relative.size() > 1) fs::detail::concatenate_pathname(work, relative.substr(1), true);
      } else {
        fs::detail::concatenate_pathname(work, relative, true);
      }
    }
    return fs::detail::make_generic_form(work);
  });
}

std::u16string LocalFileSystemOps::doNormalizePath(const std::u16string& path, std::string&,
                                                   error_code&) {
  return detail::normalizePath(path);
}

// A local path is already its own local path, so it is handed back unchanged and the answer is
// true whether or not the entry exists.
bool LocalFileSystemOps::doGetLocalPath(const std::u16string& path, std::u16string& localPath) {
  localPath = path;
  return true;
}

// Decides from the text alone, without looking at the disk. An empty path goes to `is_absolute`
// without conversion.
bool LocalFileSystemOps::doIsAbsolutePath(const std::u16string& path) {
  return fs::detail::is_absolute(path.empty() ? path : fs::detail::make_native_form(path, true));
}

// Returns the text stored in the link, normalized. The target is not looked up, so a link to a
// missing entry still gives its text. A path that is not a link fails, because readlink(2) refuses
// it.
std::u16string LocalFileSystemOps::doGetLinkTarget(const std::u16string& path, std::string& message,
                                                   error_code& ec) {
  return runOrReport(message, ec, translateNativeException, std::u16string(),
                     [&] { return normalizePath(fs::read_symlink(path)); });
}

// ---- queries ------------------------------------------------------------------

bool LocalFileSystemOps::doExists(const std::u16string& path, std::string& message,
                                  error_code& ec) {
  // Looks at the entry itself, so a link whose target is gone still exists here. A failed lookup
  // gives false too; only `ec` tells the two cases apart.
  return runOrReport(message, ec, translateNativeException, false,
                     [&] { return !isMissing(fs::symlink_status(path)); });
}

// False for a link to a regular file, because the link itself is examined. `doIsFolder` treats a
// link to a folder the same way, so for one path at most one of `doIsFile`, `doIsFolder` and
// `doIsSymlink` is true.
bool LocalFileSystemOps::doIsFile(const std::u16string& path, std::string& message,
                                  error_code& ec) {
  return runOrReport(message, ec, translateNativeException, false,
                     [&] { return typeOf(fs::symlink_status(path)) == Status::regular_file; });
}

bool LocalFileSystemOps::doIsFolder(const std::u16string& path, std::string& message,
                                    error_code& ec) {
  return runOrReport(message, ec, translateNativeException, false,
                     [&] { return typeOf(fs::symlink_status(path)) == Status::directory_file; });
}

bool LocalFileSystemOps::doIsSymlink(const std::u16string& path, std::string& message,
                                     error_code& ec) {
  return runOrReport(message, ec, translateNativeException, false,
                     [&] { return typeOf(fs::symlink_status(path)) == Status::symlink_file; });
}

// A failure, a missing entry included, gives `perms_not_known`. `doSetPermissions` ignores that
// value, so handing a failed result on to it changes nothing.
Perms::Perms_tag LocalFileSystemOps::doGetPermissions(const std::u16string& path,
                                                      std::string& message, error_code& ec) {
  return runOrReport(message, ec, translateNativeException, Perms::perms_not_known, [&] {
    // Besides the permission bits, the archive, system, hidden and non-indexed flags are kept.
    // Other bits are cut off so that they do not leak into the returned value.
    constexpr std::uint32_t kMask = Status::perms_all | Status::archive_file | Status::system_file |
                                    Status::hidden_file | Status::non_indexed_file;
    return static_cast<Perms::Perms_tag>(presentStatus(path).permissions & kMask);
  });
}

void LocalFileSystemOps::doSetPermissions(const std::u16string& path, Perms::Perms_tag perms,
                                          std::string& message, error_code& ec) {
  // Leaves `message` and `ec` as they were, since no change was asked for.
  if (perms == Perms::perms_not_known) return;
  // `perms_symlink` makes the native layer change the entry without following a final link. Linux
  // links have no mode of their own, so a link ends as `operation_not_supported` and its target
  // keeps its mode. The native call applies only the `perms_all` bits, so the attribute flags from
  // `doGetPermissions` are dropped there.
  runOrReport(message, ec, translateNativeException,
              [&] { fs::permissions(path, perms | Status::perms_symlink); });
}

// On failure the result is a default `ptime`, which is not-a-date-time. `doSetLastModifiedTime`
// ignores that value.
boost::posix_time::ptime LocalFileSystemOps::doGetLastModifiedTime(const std::u16string& path,
                                                                   std::string& message,
                                                                   error_code& ec) {
  return runOrReport(message, ec, translateNativeException, boost::posix_time::ptime(),
                     [&] { return presentStatus(path).last_write_time; });
}

void LocalFileSystemOps::doSetLastModifiedTime(const std::u16string& path,
                                               boost::posix_time::ptime time, std::string& message,
                                               error_code& ec) {
  // Only not-a-date-time is skipped. The infinities go on to the native layer, which rejects every
  // special value, so they end as EINVAL.
  if (time.is_not_a_date_time()) return;
  // Sets the time of the entry itself, even when it is a link, and leaves the access time alone.
  runOrReport(message, ec, translateNativeException, [&] { fs::last_write_time(path, time); });
}

std::uint64_t LocalFileSystemOps::doGetSizeInBytes(const std::u16string& path, std::string& message,
                                                   error_code& ec) {
  return runOrReport(message, ec, translateNativeException, std::uint64_t{0}, [&] {
    const Status status = presentStatus(path);
    // Only a regular file gives a size. Every other type that is present, a link included, ends as
    // `is_a_directory` with a result of 0.
    if (typeOf(status) != Status::regular_file) throw fs::FileIsDirectory(std::u16string(), EISDIR);
    return status.size;
  });
}

std::string LocalFileSystemOps::doGetVersion(const std::u16string& path, std::string& message,
                                             error_code& ec) {
  return runOrReport(message, ec, translateNativeException, std::string(),
                     [&] { return fs::file_version(path); });
}

// ---- listing ------------------------------------------------------------------

void LocalFileSystemOps::doGetFiles(const std::u16string& folder,
                                    std::vector<std::u16string>& files, bool recursive,
                                    std::string& message, error_code& ec) {
  // An empty folder name lists nothing and is not an error.
  if (folder.empty()) return;
  runOrReport(message, ec, translateNativeException, [&] {
    // Each level of recursion holds its own iterator until its folder is done, so a deep tree
    // keeps one per level.
    auto it = std::make_shared<fs::detail::upath_directory_iterator_impl>(
        fs::detail::make_native_form(folder, true), 0, false);
    for (; it->is_open(); it->increment()) {
      const auto& entry = it->entry();
      const std::uint32_t type = typeOf(entry.status());
      // An entry that reads as a symbolic link is listed like a file and never entered, so a link
      // back to a parent folder cannot make the walk loop.
      if (type == Status::regular_file || type == Status::symlink_file) {
        files.push_back(normalizePath(entry.full_pathname()));
      } else if (recursive && type == Status::directory_file) {
        // Results are appended to the same vector, so a folder's files appear where the folder was
        // met in the listing.
        doGetFiles(normalizePath(entry.full_pathname()), files, true, message, ec);
        // The nested call turns its exceptions into `ec` instead of throwing, so the failure has
        // to be checked here. Without this, the outer loop would carry on past a folder it could
        // not read. Paths collected before the failure stay in `files`.
        if (ec.failed()) return;
      }
    }
  });
}

// ---- copy ---------------------------------------------------------------------

void LocalFileSystemOps::doCopy(const std::u16string& from, const std::u16string& to,
                                ExistsMode mode, std::string& message, error_code& ec) {
  runOrReport(message, ec, translateNativeException, [&] {
    // Not following links here is what lets a link be copied as a link instead of as the file or
    // folder it names.
    const Status source = fs::symlink_status(from);
    if (isMissing(source)) {
      reportFailure(message, ec, make_error_code(errc::no_such_file_or_directory),
                    "Source does not exist", from);
      return;
    }
    switch (typeOf(source)) {
    case Status::regular_file:
      fs::copy_file(from, to,
                    mode == ExistsMode::Overwrite
                        ? std::filesystem::copy_options::overwrite_existing
                        : std::filesystem::copy_options::none);
      break;
    case Status::directory_file: {
      // A dangling link at `to` also counts as an existing destination.
      const bool destinationExists = !isMissing(fs::symlink_status(to));
      if (mode == ExistsMode::FailIfExists && destinationExists) {
        reportFailure(message, ec, make_error_code(errc::file_exists), "Destination exists", to);
        return;
      }
      // Both refuse a destination that is the source, lies inside it or
      // holds it (EINVAL) before anything is written or removed; the
      // replacement keeps the old destination until the copy is complete.
      if (mode == ExistsMode::Overwrite && destinationExists)
        fs::replace_directory(from, to);
      else
        fs::copy_directory(from, to);
      break;
    }
    case Status::symlink_file:
      // Creates a new link with the same text. A relative target such as "../x" is not adjusted,
      // so it resolves from the folder of the new link.
      fs::copy_symlink(from, to);
      break;
    default:
      break; // devices, pipes and sockets are not copied
    }
  });
}

// ---- streams ------------------------------------------------------------------

std::shared_ptr<std::istream> LocalFileSystemOps::doCreateInputStream(const std::u16string& path,
                                                                      std::ios_base::openmode mode,
                                                                      std::string& message,
                                                                      error_code& ec) {
  // `in` is added to the caller's mode, so a call that passes only `binary` still opens for
  // reading. `doCreateOutputStream` adds `out` in the same way.
  return openStream<fs::basic_ifstream<char>, std::istream>(path, mode | std::ios_base::in, message,
                                                            ec);
}

std::shared_ptr<std::ostream> LocalFileSystemOps::doCreateOutputStream(const std::u16string& path,
                                                                       std::ios_base::openmode mode,
                                                                       std::string& message,
                                                                       error_code& ec) {
  return openStream<fs::basic_ofstream<char>, std::ostream>(path, mode | std::ios_base::out,
                                                            message, ec);
}

// ---- changes ------------------------------------------------------------------

void LocalFileSystemOps::doCreateFolder(const std::u16string& path, std::string& message,
                                        error_code& ec) {
  // Makes one level only. A missing parent fails, and so does an entry already at `path`, even a
  // folder; `doCreateFolders` accepts an existing folder.
  runOrReport(message, ec, translateNativeException, [&] { fs::create_directory(path); });
}

void LocalFileSystemOps::doCreateFolders(const std::u16string& path, std::string& message,
                                         error_code& ec) {
  // Missing parents are made first: for "a/b/c" with only "a" present, "b" is created and then
  // "c". A non-folder already at `path` fails as `file_exists`. Parents made before a failure are
  // left in place.
  runOrReport(message, ec, translateNativeException, [&] { fs::create_directories(path); });
}

void LocalFileSystemOps::doCreateSymlink(const std::u16string& first, const std::u16string& second,
                                         std::string& message, error_code& ec) {
  // `first` is the text stored in the link and `second` is where the link is created, so `first`
  // need not exist. The type argument is ignored by the native layer.
  runOrReport(message, ec, translateNativeException,
              [&] { fs::create_symlink(first, second, Status::regular_file); });
}

void LocalFileSystemOps::doRename(const std::u16string& from, const std::u16string& to,
                                  std::string& message, error_code& ec) {
  // Follows rename(2): an existing file at `to` is replaced, and a move to another file system
  // fails, as there is no fallback to copying. The native layer picks which of the two paths the
  // error names.
  runOrReport(message, ec, translateNativeException, [&] { fs::rename(from, to); });
}

void LocalFileSystemOps::doRemove(const std::u16string& path, std::string& message,
                                  error_code& ec) {
  // The native result, false when nothing was there, is dropped, so removing a missing entry is
  // not an error. A folder is removed only when it is empty.
  runOrReport(message, ec, translateNativeException, [&] { fs::remove(path); });
}

void LocalFileSystemOps::doRemoveAll(const std::u16string& path, std::string& message,
                                     error_code& ec) {
  // A missing path counts as done, and links are removed without entering their targets. A failure
  // part way leaves what was already removed gone.
  runOrReport(message, ec, translateNativeException, [&] { fs::remove_all(path); });
}

void LocalFileSystemOps::doReplaceFileWithBackup(const std::u16string& target,
                                                 FileSystemOps& sourceOps,
                                                 const std::u16string& source,
                                                 const CommitOptions& options, std::string& message,
                                                 error_code& ec) {
  // `runOrReport` is not used here because the commit can throw `Exception` with a code and text
  // of its own, and `translateNativeException` has no clause for that type. This object is the
  // target's store; the source is read through `sourceOps`, which may be a different one.
  try {
    commitWithBackup(*this, target, sourceOps, source, options);
  } catch (const Exception& e) {
    // A commit that failed must not read as success, whatever code it carried.
    reportFailure(message, ec, e.code(), e.what());
  } catch (...) {
    translateNativeException(message, ec);
  }
}

} // namespace opc
