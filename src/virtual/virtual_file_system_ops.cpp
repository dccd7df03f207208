// SPDX-License-Identifier: Apache-2.0
#include <opc/virtual_file_system_ops.hpp>

#include "fsops/commit.hpp"
#include "virtual/translate_storage_exception.hpp"

#include <opc/commit_options.hpp>

#include <memory>

namespace opc {

namespace vfs = zorvan::storage::vfs;
using virtual_backend::setMessage;

namespace {

// Serves file-system operations by parsing each path it uses as an absolute IRI and passing it to
// the storage system that getStorageSystem returns. Operations that reach storage do so inside a
// try block; on an exception, translateStorageException fills message and ec and a neutral value
// such as false, 0 or a null stream is returned. The methods write ec only on failure, so it must
// be clear on entry for a neutral result to be told from an error. Symbolic links are answered
// without asking storage, and the safe save is delegated to commitWithBackup, which works through
// this object.
constexpr Perms::Perms_tag kWritablePerms = static_cast<Perms::Perms_tag>(0644);
constexpr Perms::Perms_tag kReadOnlyPerms = static_cast<Perms::Perms_tag>(0444);
// The write bits of owner, group and others together. One set bit is enough to count as writable:
// 0644 & 0222 is 0200, while 0444 & 0222 is 0.
constexpr std::uint32_t kAnyWrite = 0222;

// These must match the numbers vfs::exists returns. A file is 0, so the result has to be compared
// and not tested as a bool, or an existing file would read as false.
constexpr std::uint32_t kKindFile = 0;
constexpr std::uint32_t kKindFolder = 1;
constexpr std::uint32_t kKindNone = 2;

void assignGeneric(boost::system::error_code& ec, boost::system::errc::errc_t value) noexcept {
  ec.assign(static_cast<int>(value), boost::system::generic_category());
}

// Opens a storage stream on `path`; a stream that comes up bad or failed is
// no stream at all (code 5, no message).
template <class Stream>
std::shared_ptr<Stream> openStream(const std::u16string& path,
                                   const vfs::StorageSystemReference& storage,
                                   std::ios_base::openmode mode, std::string& message,
                                   boost::system::error_code& ec) noexcept {
  // The function is noexcept, so parsing the IRI, building the file and allocating the stream all
  // sit inside the try; an exception that left the function would end the program.
  try {
    const vfs::File file(vfs::AbsoluteIRI(path), storage);
    auto stream = std::make_shared<Stream>(file, mode);
    // A stream can fail to open without throwing, and then only its state shows it. Returning here
    // also destroys the failed stream.
    if (stream->fail()) { // badbit or failbit
      assignGeneric(ec, boost::system::errc::io_error);
      return {};
    }
    return stream;
  } catch (...) {
    translateStorageException(message, ec);
    return {};
  }
}

} // namespace

VirtualFileSystemOps::VirtualFileSystemOps(vfs::StorageSystemReference storage)
    : storage_(std::move(storage)) {}

VirtualFileSystemOps::~VirtualFileSystemOps() = default;

// The operations in this file ask here instead of reading storage_, so the value returned decides
// which storage system they work on.
vfs::StorageSystemReference VirtualFileSystemOps::getStorageSystem() {
  return storage_;
}

bool VirtualFileSystemOps::doExists(const std::u16string& path, std::string& message,
                                    boost::system::error_code& ec) {
  try {
    // Tests for "not none", so a kind other than file or folder would also count as existing.
    return vfs::exists(vfs::AbsoluteIRI(path), getStorageSystem()) != kKindNone;
  } catch (...) {
    translateStorageException(message, ec);
    return false;
  }
}

bool VirtualFileSystemOps::doIsFile(const std::u16string& path, std::string& message,
                                    boost::system::error_code& ec) {
  try {
    // A missing path has kind 2 and gives false without an error, just as a folder does.
    return vfs::exists(vfs::AbsoluteIRI(path), getStorageSystem()) == kKindFile;
  } catch (...) {
    translateStorageException(message, ec);
    return false;
  }
}

bool VirtualFileSystemOps::doIsFolder(const std::u16string& path, std::string& message,
                                      boost::system::error_code& ec) {
  try {
    return vfs::exists(vfs::AbsoluteIRI(path), getStorageSystem()) == kKindFolder;
  } catch (...) {
    translateStorageException(message, ec);
    return false;
  }
}

bool VirtualFileSystemOps::doIsSymlink(const std::u16string&, std::string&,
                                       boost::system::error_code&) {
  return false; // the storage layer has no symbolic links
}

// The mode is built from a single writable flag, so just two values can come back besides
// perms_not_known, which stands for a failure.
Perms::Perms_tag VirtualFileSystemOps::doGetPermissions(const std::u16string& path,
                                                        std::string& message,
                                                        boost::system::error_code& ec) {
  try {
    const auto storage = getStorageSystem();
    const auto entry = vfs::makeFileOrFolder(vfs::AbsoluteIRI(path), storage);
    return vfs::isWritable(entry) ? kWritablePerms : kReadOnlyPerms;
  } catch (...) {
    translateStorageException(message, ec);
    return Perms::perms_not_known;
  }
}

void VirtualFileSystemOps::doSetPermissions(const std::u16string& path, Perms::Perms_tag perms,
                                            std::string& message, boost::system::error_code& ec) {
  // An unknown mode leaves the entry alone. Without this return its numeric value would be masked
  // below as if it were real permission bits.
  if (perms == Perms::perms_not_known) return;
  try {
    const auto storage = getStorageSystem();
    const auto entry = vfs::makeFileOrFolder(vfs::AbsoluteIRI(path), storage);
    // Only the presence of a write bit is passed on: 0600 & 0222 is 0200, which means writable and
    // is what doGetPermissions shows as 0644, and 0555 & 0222 is 0, which means read-only.
    vfs::setWritable(entry, (static_cast<std::uint32_t>(perms) & kAnyWrite) != 0);
  } catch (...) {
    translateStorageException(message, ec);
  }
}

boost::posix_time::ptime
VirtualFileSystemOps::doGetLastModifiedTime(const std::u16string& path, std::string& message,
                                            boost::system::error_code& ec) {
  try {
    const auto storage = getStorageSystem();
    return vfs::getLastModified(vfs::makeFileOrFolder(vfs::AbsoluteIRI(path), storage));
  } catch (...) {
    translateStorageException(message, ec);
    // A default ptime is not_a_date_time, so a failure cannot be mistaken for a real time.
    return boost::posix_time::ptime();
  }
}

void VirtualFileSystemOps::doSetLastModifiedTime(const std::u16string& path,
                                                 boost::posix_time::ptime time,
                                                 std::string& message,
                                                 boost::system::error_code& ec) {
  try {
    const auto storage = getStorageSystem();
    vfs::setLastModified(vfs::makeFileOrFolder(vfs::AbsoluteIRI(path), storage), time);
  } catch (...) {
    translateStorageException(message, ec);
  }
}

std::uint64_t VirtualFileSystemOps::doGetSizeInBytes(const std::u16string& path,
                                                     std::string& message,
                                                     boost::system::error_code& ec) {
  try {
    return vfs::File(vfs::AbsoluteIRI(path), getStorageSystem()).getAttributes().getSize();
  } catch (...) {
    translateStorageException(message, ec);
    // An empty file also has size 0; ec tells the two apart.
    return 0;
  }
}

std::u16string VirtualFileSystemOps::doGetLinkTarget(const std::u16string&, std::string& message,
                                                     boost::system::error_code& ec) {
  setMessage(message, "Symlinks are not supported");
  assignGeneric(ec, boost::system::errc::operation_not_supported);
  return {};
}

std::shared_ptr<std::istream>
VirtualFileSystemOps::doCreateInputStream(const std::u16string& path, std::ios_base::openmode mode,
                                          std::string& message, boost::system::error_code& ec) {
  // The shared_ptr converts to std::istream but keeps the deleter made for vfs::ifstream. A null
  // pointer means message and ec describe the failure.
  return openStream<vfs::ifstream>(path, getStorageSystem(), mode, message, ec);
}

std::shared_ptr<std::ostream>
VirtualFileSystemOps::doCreateOutputStream(const std::u16string& path, std::ios_base::openmode mode,
                                           std::string& message, boost::system::error_code& ec) {
  return openStream<vfs::ofstream>(path, getStorageSystem(), mode, message, ec);
}

void VirtualFileSystemOps::doCreateFolder(const std::u16string& path, std::string& message,
                                          boost::system::error_code& ec) {
  try {
    vfs::Folder(vfs::AbsoluteIRI(path), getStorageSystem()).createFolder();
  } catch (...) {
    translateStorageException(message, ec);
  }
}

void VirtualFileSystemOps::doCreateFolders(const std::u16string& path, std::string& message,
                                           boost::system::error_code& ec) {
  try {
    // Unlike doCreateFolder, this asks the layer for the recursive form, so missing parent folders
    // are created too.
    vfs::Folder(vfs::AbsoluteIRI(path), getStorageSystem()).createFolderRecursive();
  } catch (...) {
    translateStorageException(message, ec);
  }
}

void VirtualFileSystemOps::doCreateSymlink(const std::u16string&, const std::u16string&,
                                           std::string& message, boost::system::error_code& ec) {
  setMessage(message, "Creation of symlinks is not supported by VirtualFileSystemOps");
  assignGeneric(ec, boost::system::errc::operation_not_supported);
}

void VirtualFileSystemOps::doRemove(const std::u16string& path, std::string& message,
                                    boost::system::error_code& ec) {
  try {
    const auto storage = getStorageSystem();
    // With this policy a folder that still has entries is not deleted; doRemoveAll makes the same
    // call with the recursive policy.
    const vfs::FolderRemovalPolicy policy = vfs::RemoveIfEmpty;
    vfs::remove(vfs::makeFileOrFolder(vfs::AbsoluteIRI(path), storage), policy);
  } catch (...) {
    translateStorageException(message, ec);
  }
}

void VirtualFileSystemOps::doRemoveAll(const std::u16string& path, std::string& message,
                                       boost::system::error_code& ec) {
  try {
    const auto storage = getStorageSystem();
    const vfs::FolderRemovalPolicy policy = vfs::RemoveRecursive;
    vfs::remove(vfs::makeFileOrFolder(vfs::AbsoluteIRI(path), storage), policy);
  } catch (...) {
    translateStorageException(message, ec);
  }
}

void VirtualFileSystemOps::doReplaceFileWithBackup(
    const std::u16string& target, FileSystemOps& sourceOps, const std::u16string& source,
    const CommitOptions& options, std::string& message, boost::system::error_code& ec) {
  try {
    // The commit has its own exception type, whose code and text are kept as they are. That
    // handler has to stand before the catch-all, which would otherwise run the exception through
    // the storage translation.
    commitWithBackup(*this, target, sourceOps, source, options);
  } catch (const Exception& e) {
    ec = e.code();
    setMessage(message, e.what());
  } catch (...) {
    translateStorageException(message, ec);
  }
}

} // namespace opc
