// SPDX-License-Identifier: Apache-2.0
#include <opc/virtual_file_system_ops.hpp>

#include "fsops/commit.hpp"
#include "fsops/report_failure.hpp"
#include "virtual/translate_storage_exception.hpp"

#include <opc/commit_options.hpp>

#include <memory>

namespace opc {

namespace vfs = zorvan::storage::vfs;
using boost::system::errc::errc_t;

namespace {

// Carries out file system operations on a storage system, taking each path as an absolute IRI.
// Most operations pass their work as a lambda to runOrReport together with
// translateStorageException, so that a storage exception ends up in the caller's message and code;
// those with a result also pass the value that stands for failure. The IRI is built inside the
// lambda, which puts a malformed path under the same translation. Symbolic links have no
// counterpart in the storage layer, so those operations answer without touching it. Replacing a
// file with a backup is handed to the shared commit routine and has its own handlers.
constexpr Perms::Perms_tag kWritablePerms = static_cast<Perms::Perms_tag>(0644);
constexpr Perms::Perms_tag kReadOnlyPerms = static_cast<Perms::Perms_tag>(0444);
// The write bits of owner, group and others together; one of them is enough to count as writable.
constexpr std::uint32_t kAnyWrite = 0222;

// These three values are compared with the result of vfs::exists, which tells the kind of entry
// and not merely whether there is one.
constexpr std::uint32_t kKindFile = 0;
constexpr std::uint32_t kKindFolder = 1;
constexpr std::uint32_t kKindNone = 2;

// Opens a storage stream on `path`; a stream that comes up bad or failed is
// no stream at all (code 5, no message).
template <class Stream>
std::shared_ptr<Stream> openStream(const std::u16string& path,
                                   const vfs::StorageSystemReference& storage,
                                   std::ios_base::openmode mode, std::string& message,
                                   boost::system::error_code& ec) noexcept {
  return runOrReport(message, ec, translateStorageException, std::shared_ptr<Stream>(),
                     [&]() -> std::shared_ptr<Stream> {
                       // Both the IRI and the file object are made inside the lambda, so an
                       // invalid IRI or an unsupported scheme is reported like a failed open.
                       const vfs::File file(vfs::AbsoluteIRI(path), storage);
                       auto stream = std::make_shared<Stream>(file, mode);
                       if (stream->fail()) { // badbit or failbit
                         // No exception is in flight at this point, so translateStorageException
                         // would find nothing to translate; the failure is reported directly.
                         reportFailure(message, ec, make_error_code(errc_t::io_error),
                                       std::string_view());
                         return nullptr;
                       }
                       return stream;
                     });
}

} // namespace

VirtualFileSystemOps::VirtualFileSystemOps(vfs::StorageSystemReference storage)
    : storage_(std::move(storage)) {}

VirtualFileSystemOps::~VirtualFileSystemOps() = default;

// Returns the reference by value. The operations below take their storage from here instead of
// reading storage_ themselves.
vfs::StorageSystemReference VirtualFileSystemOps::getStorageSystem() {
  return storage_;
}

bool VirtualFileSystemOps::doExists(const std::u16string& path, std::string& message,
                                    boost::system::error_code& ec) {
  return runOrReport(message, ec, translateStorageException, false, [&] {
    // The comparison is needed because a file has kind 0: used as a truth value, the result would
    // call a file missing and a missing entry present.
    return vfs::exists(vfs::AbsoluteIRI(path), getStorageSystem()) != kKindNone;
  });
}

bool VirtualFileSystemOps::doIsFile(const std::u16string& path, std::string& message,
                                    boost::system::error_code& ec) {
  return runOrReport(message, ec, translateStorageException, false, [&] {
    // A missing entry has kind 2 and so gives plain false here, as a folder does; neither counts
    // as an error.
    return vfs::exists(vfs::AbsoluteIRI(path), getStorageSystem()) == kKindFile;
  });
}

bool VirtualFileSystemOps::doIsFolder(const std::u16string& path, std::string& message,
                                      boost::system::error_code& ec) {
  return runOrReport(message, ec, translateStorageException, false, [&] {
    return vfs::exists(vfs::AbsoluteIRI(path), getStorageSystem()) == kKindFolder;
  });
}

bool VirtualFileSystemOps::doIsSymlink(const std::u16string&, std::string&,
                                       boost::system::error_code&) {
  // Leaves message and code untouched: asking whether something is a link is a valid question,
  // unlike reading or creating one.
  return false; // the storage layer has no symbolic links
}

Perms::Perms_tag VirtualFileSystemOps::doGetPermissions(const std::u16string& path,
                                                        std::string& message,
                                                        boost::system::error_code& ec) {
  return runOrReport(message, ec, translateStorageException, Perms::perms_not_known, [&] {
    const auto storage = getStorageSystem();
    const auto entry = vfs::makeFileOrFolder(vfs::AbsoluteIRI(path), storage);
    // The storage layer offers a single writable flag, so just two modes can come out: 0644 or
    // 0444. The kind of entry makes no difference, and folders get no execute bits.
    return vfs::isWritable(entry) ? kWritablePerms : kReadOnlyPerms;
  });
}

void VirtualFileSystemOps::doSetPermissions(const std::u16string& path, Perms::Perms_tag perms,
                                            std::string& message, boost::system::error_code& ec) {
  // Returns before the path is even parsed, so an invalid path goes unreported when the
  // permissions are unknown.
  if (perms == Perms::perms_not_known) return;
  runOrReport(message, ec, translateStorageException, [&] {
    const auto storage = getStorageSystem();
    const auto entry = vfs::makeFileOrFolder(vfs::AbsoluteIRI(path), storage);
    // Only the write bits survive. 0755 & 0222 is 0200, so the entry becomes writable and later
    // reads back as 0644; 0555 & 0222 is 0, which makes it read-only.
    vfs::setWritable(entry, (static_cast<std::uint32_t>(perms) & kAnyWrite) != 0);
  });
}

boost::posix_time::ptime
VirtualFileSystemOps::doGetLastModifiedTime(const std::u16string& path, std::string& message,
                                            boost::system::error_code& ec) {
  // The failure value is a default ptime, which Boost makes not_a_date_time.
  return runOrReport(message, ec, translateStorageException, boost::posix_time::ptime(), [&] {
    const auto storage = getStorageSystem();
    return vfs::getLastModified(vfs::makeFileOrFolder(vfs::AbsoluteIRI(path), storage));
  });
}

void VirtualFileSystemOps::doSetLastModifiedTime(const std::u16string& path,
                                                 boost::posix_time::ptime time,
                                                 std::string& message,
                                                 boost::system::error_code& ec) {
  runOrReport(message, ec, translateStorageException, [&] {
    const auto storage = getStorageSystem();
    vfs::setLastModified(vfs::makeFileOrFolder(vfs::AbsoluteIRI(path), storage), time);
  });
}

std::uint64_t VirtualFileSystemOps::doGetSizeInBytes(const std::u16string& path,
                                                     std::string& message,
                                                     boost::system::error_code& ec) {
  // The failure value 0 is also the size of an empty file, so callers have to look at the code to
  // tell the two apart.
  return runOrReport(message, ec, translateStorageException, std::uint64_t{0}, [&] {
    // The path is taken as a file outright, without makeFileOrFolder, since size and version are
    // asked of vfs::File.
    return vfs::File(vfs::AbsoluteIRI(path), getStorageSystem()).getAttributes().getSize();
  });
}

std::string VirtualFileSystemOps::doGetVersion(const std::u16string& path, std::string& message,
                                               boost::system::error_code& ec) {
  return runOrReport(message, ec, translateStorageException, std::string(), [&] {
    return vfs::File(vfs::AbsoluteIRI(path), getStorageSystem()).getVersion();
  });
}

std::u16string VirtualFileSystemOps::doGetLinkTarget(const std::u16string&, std::string& message,
                                                     boost::system::error_code& ec) {
  // Reported for every path, whether or not it exists, and the empty string returned goes with the
  // error.
  reportFailure(message, ec, make_error_code(errc_t::operation_not_supported),
                "Symlinks are not supported");
  return {};
}

std::shared_ptr<std::istream>
VirtualFileSystemOps::doCreateInputStream(const std::u16string& path, std::ios_base::openmode mode,
                                          std::string& message, boost::system::error_code& ec) {
  // The mode reaches the storage stream as given. The caller gets null if the stream comes up
  // failed, and should test for that before reading.
  return openStream<vfs::ifstream>(path, getStorageSystem(), mode, message, ec);
}

std::shared_ptr<std::ostream>
VirtualFileSystemOps::doCreateOutputStream(const std::u16string& path, std::ios_base::openmode mode,
                                           std::string& message, boost::system::error_code& ec) {
  return openStream<vfs::ofstream>(path, getStorageSystem(), mode, message, ec);
}

void VirtualFileSystemOps::doCreateFolder(const std::u16string& path, std::string& message,
                                          boost::system::error_code& ec) {
  runOrReport(message, ec, translateStorageException,
              [&] { vfs::Folder(vfs::AbsoluteIRI(path), getStorageSystem()).createFolder(); });
}

void VirtualFileSystemOps::doCreateFolders(const std::u16string& path, std::string& message,
                                           boost::system::error_code& ec) {
  runOrReport(message, ec, translateStorageException, [&] {
    // Differs from doCreateFolder only in the recursive call.
    vfs::Folder(vfs::AbsoluteIRI(path), getStorageSystem()).createFolderRecursive();
  });
}

void VirtualFileSystemOps::doCreateSymlink(const std::u16string&, const std::u16string&,
                                           std::string& message, boost::system::error_code& ec) {
  reportFailure(message, ec, make_error_code(errc_t::operation_not_supported),
                "Creation of symlinks is not supported by VirtualFileSystemOps");
}

void VirtualFileSystemOps::doRemove(const std::u16string& path, std::string& message,
                                    boost::system::error_code& ec) {
  runOrReport(message, ec, translateStorageException, [&] {
    const auto storage = getStorageSystem();
    // The policy is what separates this from doRemoveAll. A DirectoryNotEmpty failure from the
    // storage layer is translated to directory_not_empty.
    const vfs::FolderRemovalPolicy policy = vfs::RemoveIfEmpty;
    vfs::remove(vfs::makeFileOrFolder(vfs::AbsoluteIRI(path), storage), policy);
  });
}

void VirtualFileSystemOps::doRemoveAll(const std::u16string& path, std::string& message,
                                       boost::system::error_code& ec) {
  runOrReport(message, ec, translateStorageException, [&] {
    const auto storage = getStorageSystem();
    // With this policy a folder goes together with its contents.
    const vfs::FolderRemovalPolicy policy = vfs::RemoveRecursive;
    vfs::remove(vfs::makeFileOrFolder(vfs::AbsoluteIRI(path), storage), policy);
  });
}

void VirtualFileSystemOps::doReplaceFileWithBackup(
    const std::u16string& target, FileSystemOps& sourceOps, const std::u16string& source,
    const CommitOptions& options, std::string& message, boost::system::error_code& ec) {
  try {
    // The source is reached through its own FileSystemOps, which may be a different back-end; this
    // object serves the target.
    commitWithBackup(*this, target, sourceOps, source, options);
  } catch (const Exception& e) {
    // This handler has to come first: opc::Exception already carries a code, and
    // translateStorageException has no branch that would read it.
    reportFailure(message, ec, e.code(), e.what());
  } catch (...) {
    // Must be called inside the handler, because it rethrows the current exception to learn its
    // type; outside, it would report only "Unknown error".
    translateStorageException(message, ec);
  }
}

} // namespace opc
