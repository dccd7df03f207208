// The safe save shared by both back-ends: the new content is written to a
// temporary file beside the target, which then takes the target's place by a
// rename. Files are reached only through the public throwing operations of
// FileSystemOps, so source and target may live in different back-ends.
//
// Durability lives below this file: the native copy syncs the file it wrote,
// the native rename syncs the destination's folder, and a flush of a native
// (or storage "file") output stream writes and syncs. The stream path here
// therefore flushes and checks before it lets the rename happen.

#include "fsops/commit.hpp"

#include "platform/filesystem/filesystem.hpp"

#include <opc/streams.hpp>
#include <opc/text.hpp>
#include <opc/virtual_file_system_ops.hpp>
#include <zorvan/storage/vfs.hpp>

#include <boost/system/error_code.hpp>

#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <typeinfo>
#include <utility>

namespace opc {

namespace {

using boost::system::errc::make_error_code;
namespace errc = boost::system::errc;

constexpr std::uint32_t kArchiveFlag = 0x1000;
constexpr std::uint32_t kHiddenFlag = 0x4000;
constexpr std::uint32_t kSymlinkFlag = 0x8000;
constexpr Perms::Perms_tag kUnknownPerms = Perms::perms_not_known;
constexpr int kBackupAttempts = 5;
// Longest chain of links followed to find the file a linked target names,
// as the kernel's own limit; a longer chain (or a loop) counts as dangling.
constexpr int kMaxLinkHops = 40;

Perms::Perms_tag asRead(Perms::Perms_tag perms) {
  return static_cast<Perms::Perms_tag>(perms | kArchiveFlag);
}

Perms::Perms_tag asWritten(Perms::Perms_tag perms) {
  return static_cast<Perms::Perms_tag>(perms & ~kSymlinkFlag);
}

// Clearing 0x8000 from "unknown" (0xFFFF) would make it a real mode (0777):
// an unknown value is never written.
void writePerms(FileSystemOps& ops, const std::u16string& path, Perms::Perms_tag perms) {
  if (perms == kUnknownPerms) return;
  ops.setPermissions(path, asWritten(perms));
}

Perms::Perms_tag readPermsOr(FileSystemOps& ops, const std::u16string& path,
                             Perms::Perms_tag fallback) noexcept {
  try {
    const Perms::Perms_tag perms = ops.getPermissions(path);
    return perms == kUnknownPerms ? kUnknownPerms : asRead(perms);
  } catch (...) {
    return fallback;
  }
}

// A back-end that cannot tell (a caller's own may fail the query) has no links
// to follow: not a link.
bool isLink(FileSystemOps& ops, const std::u16string& path) {
  try {
    return ops.isSymlink(path);
  } catch (const Exception&) {
    return false;
  }
}

[[noreturn]] void fail(const std::string& text, boost::system::error_code code) {
  throw Exception(text, code);
}

[[noreturn]] void fail(const std::string& text, errc::errc_t code) {
  fail(text, make_error_code(code));
}

/// A temporary entry of the commit, removed (best effort) unless released.
class TemporaryFile {
public:
  TemporaryFile(FileSystemOps& ops, std::u16string path) : ops_(ops), path_(std::move(path)) {}
  ~TemporaryFile() { discard(); }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::u16string& path() const noexcept { return path_; }
  void release() noexcept { owned_ = false; }
  void discard() noexcept {
    if (!owned_) return;
    owned_ = false;
    try {
      if (ops_.exists(path_)) ops_.remove(path_);
    } catch (...) {
      // Best effort: a leftover temporary never hides the commit's own outcome.
    }
  }

private:
  FileSystemOps& ops_;
  std::u16string path_;
  bool owned_ = true;
};

/// A name for a temporary file beside `target`.
std::u16string temporaryNameFor(FileSystemOps& ops, const std::u16string& target) {
  const std::u16string parent = ops.getParentPath(target);
  if (!parent.empty()) return ops.getTempName(parent);
  std::u16string beside = target + u".tmp";
  // An existing file of that name is someone else's; never overwrite it.
  if (!ops.exists(beside)) return beside;
  return ops.getTempName(u".");
}

/// The file a (possibly linked) target names: the target itself when it is
/// not a link, else the end of its chain of links. Empty when the chain ends
/// nowhere (a dangling link, a loop).
std::u16string fileNamedBy(FileSystemOps& ops, const std::u16string& target) {
  std::u16string current = target;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    if (!ops.exists(current)) return std::u16string();
    if (!isLink(ops, current)) return current;
    std::u16string text = ops.getLinkTarget(current);
    if (text.empty()) return std::u16string();
    if (!ops.isAbsolutePath(text)) {
      // Link text is relative to the folder that holds the link.
      const std::u16string parent = ops.getParentPath(current);
      if (!parent.empty()) text = ops.appendPath(parent, text);
    }
    current = std::move(text);
  }
  return std::u16string();
}

/// One backup attempt: the old content goes into a fresh temporary file that
/// gets the old file's permissions and time, and is then renamed onto the
/// candidate. The rename replaces whatever sits at the candidate's name (a
/// planted link included) instead of writing through it.
void writeBackup(FileSystemOps& ops, const std::u16string& target, const std::u16string& oldFile,
                 const std::u16string& candidate) {
  if (candidate == target)
    fail("The backup name is the package's own name", errc::invalid_argument);

  // Some back-ends cannot replace a read-only file. A link's mode is not the
  // candidate's own, and writing it could reach the file it names.
  if (ops.exists(candidate) && !isLink(ops, candidate)) {
    const Perms::Perms_tag p = readPermsOr(ops, candidate, kUnknownPerms);
    if ((p & Perms::owner_write) == 0) {
      try {
        writePerms(ops, candidate, static_cast<Perms::Perms_tag>(p | Perms::owner_write));
      } catch (...) {
      }
    }
  }

  TemporaryFile copy(ops, temporaryNameFor(ops, target));
  copyFileAcross(ops, oldFile, ops, copy.path());

  const Perms::Perms_tag p = readPermsOr(ops, copy.path(), kUnknownPerms);
  const Perms::Perms_tag t = readPermsOr(ops, oldFile, kUnknownPerms);
  if (t != kUnknownPerms && t != p) {
    try {
      writePerms(ops, copy.path(), t);
    } catch (...) {
    }
  }
  try {
    ops.setLastModifiedTime(copy.path(), ops.getLastModifiedTime(oldFile));
  } catch (const Exception& e) {
    // A store that cannot keep a set time (a share without dead properties)
    // still keeps the old content, which is what a backup is for.
    if (e.code() != make_error_code(errc::operation_not_supported)) throw;
  }
  ops.rename(copy.path(), candidate);
  copy.release();
}

/// Keeps the old content under the first backup name that can be written;
/// the fifth failure is thrown on.
std::u16string makeBackup(FileSystemOps& ops, const std::u16string& target,
                          const std::u16string& oldFile, const std::u16string& extension) {
  for (int attempt = 1;; ++attempt) {
    std::u16string candidate = target + extension;
    if (attempt > 1) candidate += static_cast<char16_t>(u'0' + attempt);
    try {
      writeBackup(ops, target, oldFile, candidate);
      return candidate;
    } catch (const Exception&) {
      if (attempt == kBackupAttempts) throw;
    }
  }
}

void runCommit(FileSystemOps& ops, const std::u16string& target, FileSystemOps& sourceOps,
               const std::u16string& source, const CommitOptions& options) {
  Perms::Perms_tag saved = defaultNewFilePerms;
  std::u16string backup;
  bool targetIsLink = false;

  // 1. The old file's permissions, and the backup.
  if (ops.exists(target)) {
    std::u16string oldFile;
    try {
      // A link's own mode reads as 0777 on Linux; the package's mode is that
      // of the file the link names (the default for a dangling link).
      targetIsLink = isLink(ops, target);
      oldFile = targetIsLink ? fileNamedBy(ops, target) : target;
      if (!oldFile.empty()) saved = asRead(ops.getPermissions(oldFile));
    } catch (...) {
      fail("Could not get attributes or permissions of existing package", errc::permission_denied);
    }
    // A dangling link holds no old content to keep.
    if (!options.removeBackup() && !oldFile.empty())
      backup = makeBackup(ops, target, oldFile, options.backupExtension());
  }

  // 2. Make the target writable, for back-ends that cannot replace a
  // read-only file. A linked target is left alone: changing its mode would
  // change the file it names, and the rename replaces the link itself.
  Perms::Perms_tag orig = kUnknownPerms;
  bool changed = false;
  if (!targetIsLink && ops.exists(target)) {
    orig = readPermsOr(ops, target, kUnknownPerms);
    if (orig != kUnknownPerms) {
      const auto writable =
          static_cast<Perms::Perms_tag>((orig & ~kHiddenFlag) | Perms::owner_write);
      if (writable != orig) {
        try {
          writePerms(ops, target, writable);
          changed = true;
        } catch (...) {
        }
      }
    }
  }
  const auto restorePerms = [&] {
    if (changed) trySetPermissions(ops, target, orig);
  };

  // 3. and 4. The new content, beside the target.
  TemporaryFile content(ops, temporaryNameFor(ops, target));
  try {
    copyFileAcross(sourceOps, source, ops, content.path());
  } catch (...) {
    restorePerms();
    throw;
  }

  // 5. Replace.
  try {
    ops.rename(content.path(), target);
  } catch (...) {
    bool renamed = false;
    try {
      renamed = !ops.exists(content.path());
    } catch (...) {
    }
    if (renamed) {
      // The rename took place but could not be made durable (the folder
      // sync failed). The target already holds the new content: nothing may
      // be removed or restored over it. It gets the permissions a successful
      // commit would give it, and the failure is reported; the backup is not.
      content.release();
      trySetPermissions(ops, target, saved);
    } else {
      content.discard();
      restorePerms();
    }
    throw;
  }
  content.release();

  // 6. Report the backup, now that the target holds the new content.
  if (!backup.empty()) {
    const auto callback = options.backupCreatedFcn();
    if (callback) callback(backup);
  }

  // 7. The old permissions on the new file.
  const Perms::Perms_tag current = readPermsOr(ops, target, kUnknownPerms);
  if (current != saved) {
    try {
      writePerms(ops, target, saved);
    } catch (...) {
      const std::uint32_t ownerReadWrite = Perms::owner_read | Perms::owner_write;
      if ((current & ownerReadWrite) != ownerReadWrite)
        fail("Could not set attributes or permissions of new package", errc::permission_denied);
    }
  }
}

/// True when both objects reach the same files, so that the destination
/// object can read the source path itself.
bool servesSameFiles(FileSystemOps& a, FileSystemOps& b) {
  if (typeid(a) != typeid(b)) return false;
  auto* virtualA = dynamic_cast<VirtualFileSystemOps*>(&a);
  auto* virtualB = dynamic_cast<VirtualFileSystemOps*>(&b);
  if (virtualA && virtualB) return virtualA->getStorageSystem() == virtualB->getStorageSystem();
  return true;
}

// A close whose result matters is called explicitly: a file stream's
// destructor drops a failed final write.
bool closeFileStream(std::ostream& out) {
  if (auto* native = dynamic_cast<qel::filesystem::basic_ofstream<char>*>(&out)) {
    native->close();
    return !native->fail();
  }
  if (auto* file = dynamic_cast<std::ofstream*>(&out)) {
    file->close();
    return !file->fail();
  }
  return true;
}

// The errno behind a failed write where the stream keeps one (the native
// file buffer, which also serves the storage layer's "file" streams), so that
// a full disk reads as ENOSPC rather than a bare I/O error.
boost::system::error_code writeFailure(std::ostream& out) {
  if (auto* buf = dynamic_cast<qel::filesystem::fd_streambuf*>(out.rdbuf()))
    if (buf->error() != 0) return {buf->error(), boost::system::generic_category()};
  return make_error_code(errc::io_error);
}

// A storage stream keeps the provider's own reason for a failed write-out
// (a share's refusal with its HTTP status, say); it goes on as it is, so
// that the back-end reports its code and text rather than a bare EIO.
void rethrowKeptFailure(const std::ostream& out) {
  if (const auto* storage = dynamic_cast<const zorvan::storage::vfs::ofstream*>(&out))
    if (const std::exception_ptr failure = storage->writeFailure()) std::rethrow_exception(failure);
}

void copyThroughStreams(FileSystemOps& fromOps, const std::u16string& from, FileSystemOps& toOps,
                        const std::u16string& to) {
  std::shared_ptr<std::istream> in =
      fromOps.createInputStream(from, std::ios_base::in | std::ios_base::binary);
  std::shared_ptr<std::ostream> out =
      toOps.createOutputStream(to, std::ios_base::out | std::ios_base::binary);
  if (!in || !out) fail("Could not open the streams of the copy", errc::io_error);

  const bool complete = StreamHelper::copyStreamToStream(*in, *out);
  // A failed write also ends the copy early, so it is looked at first. A read
  // error ends it too; only a plain end of file means the whole source was read.
  if (!complete || !out->good()) {
    rethrowKeptFailure(*out);
    fail("The copy was written only in part", writeFailure(*out));
  }
  if (in->bad() || !in->eof()) fail("Could not read the whole source of the copy", errc::io_error);
  out->flush();
  if (!out->good()) {
    rethrowKeptFailure(*out);
    fail("Could not write the copy", writeFailure(*out));
  }
  const boost::system::error_code beforeClose = writeFailure(*out);
  if (!closeFileStream(*out)) fail("Could not close the copy", beforeClose);
  out.reset();
  in.reset();
}

} // namespace

void copyFileAcross(FileSystemOps& fromOps, const std::u16string& from, FileSystemOps& toOps,
                    const std::u16string& to) {
  // A package is a file: the same-type copy would copy a whole folder tree,
  // which no rename can then put in a file's place or clean up.
  if (fromOps.isFolder(from))
    fail("Source is a folder: " + detail::toUTF8String(from, false), errc::is_a_directory);
  // The same-type copy of a link copies the link; the content it names is
  // wanted, and the streams read through the link.
  if (servesSameFiles(fromOps, toOps) && !isLink(fromOps, from)) {
    toOps.copy(from, to, ExistsMode::Overwrite);
    return;
  }
  copyThroughStreams(fromOps, from, toOps, to);
}

bool trySetPermissions(FileSystemOps& ops, const std::u16string& path,
                       Perms::Perms_tag perms) noexcept {
  if (perms == kUnknownPerms) return false;
  try {
    ops.setPermissions(path, asWritten(perms));
    return true;
  } catch (...) {
    return false;
  }
}

void commitWithBackup(FileSystemOps& targetOps, const std::u16string& target,
                      FileSystemOps& sourceOps, const std::u16string& source,
                      const CommitOptions& options) {
  try {
    runCommit(targetOps, target, sourceOps, source, options);
  } catch (const Exception& e) {
    // A code that does not count as a failure (a callback's, a caller's
    // back-end's) would make both flavours report success.
    const boost::system::error_code code =
        e.code().failed() ? e.code() : make_error_code(errc::io_error);
    throw Exception(std::string("Could not commit changes:  ") + e.what() + " " + code.message(),
                    code);
  }
}

} // namespace opc
