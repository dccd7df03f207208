// SPDX-License-Identifier: Apache-2.0
// The safe save shared by both back-ends: the new content is written to a
// new file beside the target, which then takes the target's place by a
// rename. The source is read only through the public operations of
// FileSystemOps, so source and target may live in different back-ends.
//
// A target back-end with the safe-save capability (fsops/safe_save.hpp)
// writes the new file itself: private while it is written, given the old
// file's attributes and put on stable storage before the rename, with the
// folder synced after it. Any other back-end is saved through its public
// operations alone, with the old file's permissions written after the rename.

#include "fsops/commit.hpp"
#include "fsops/safe_save.hpp"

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

/// What the commit knows of its target before it writes anything.
struct TargetState {
  detail::SaveTargetFacts facts;
  /// The file with the old content (the target, or for the public operations
  /// the end of its links); empty when there is none.
  std::u16string oldFile;
};

TargetState inspectTarget(FileSystemOps& ops, detail::SafeSaveSupport* support,
                          const std::u16string& target) {
  TargetState state;
  detail::SaveTargetFacts& facts = state.facts;
  if (support && support->describeTarget(target, facts)) {
    // The back-end reads the old file through the link itself.
    if (facts.hasFile) state.oldFile = target;
    return state;
  }
  facts.exists = ops.exists(target);
  if (!facts.exists) return state;
  try {
    // A link's own mode reads as 0777 on Linux; the package's mode is that
    // of the file the link names (the default for a dangling link).
    facts.isLink = isLink(ops, target);
    state.oldFile = facts.isLink ? fileNamedBy(ops, target) : target;
    if (!state.oldFile.empty()) {
      facts.perms = asRead(ops.getPermissions(state.oldFile));
      facts.hasFile = true;
    }
  } catch (...) {
    fail("Could not get attributes or permissions of existing package", errc::permission_denied);
  }
  return state;
}

/// Refuses, before anything is written, a source that cannot be read as one
/// file: a folder, a FIFO (which would keep the save waiting), a device
/// (which would fill the disk) or a socket. A back-end that cannot tell
/// (a caller's own, which may fail the query) is taken to hold a file.
void checkSource(FileSystemOps& sourceOps, const std::u16string& source) {
  detail::SourceKind kind = detail::SourceKind::Unknown;
  if (auto support = detail::findSafeSaveSupport(sourceOps)) kind = support->sourceKind(source);
  if (kind == detail::SourceKind::Unknown) {
    try {
      if (sourceOps.isFolder(source)) kind = detail::SourceKind::Folder;
    } catch (const Exception&) {
    }
  }
  if (kind == detail::SourceKind::Folder)
    fail("Source is a folder: " + detail::toUTF8String(source, false), errc::is_a_directory);
  if (kind == detail::SourceKind::Other)
    fail("Source is not a regular file: " + detail::toUTF8String(source, false),
         errc::invalid_argument);
}

/// True when both objects reach the files of both paths alike, so that the
/// destination's back-end can read the source path itself: one type and,
/// for storage IRIs, one storage system and one provider for both.
bool servesSameFiles(FileSystemOps& fromOps, const std::u16string& from, FileSystemOps& toOps,
                     const std::u16string& to) {
  if (typeid(fromOps) != typeid(toOps)) return false;
  auto* virtualFrom = dynamic_cast<VirtualFileSystemOps*>(&fromOps);
  auto* virtualTo = dynamic_cast<VirtualFileSystemOps*>(&toOps);
  if (!virtualFrom || !virtualTo) return true;
  try {
    const auto storage = virtualTo->getStorageSystem();
    if (virtualFrom->getStorageSystem() != storage) return false;
    namespace vfs = zorvan::storage::vfs;
    return storage.getProvider(vfs::AbsoluteIRI(from).getScheme()) ==
           storage.getProvider(vfs::AbsoluteIRI(to).getScheme());
  } catch (...) {
    return false; // the stream path reports what is wrong with the paths
  }
}

// A close whose result matters is called explicitly: a file stream's
// destructor drops a failed final write.
bool closeFileStream(std::ostream& out) {
  if (auto* file = dynamic_cast<std::ofstream*>(&out)) {
    file->close();
    return !file->fail();
  }
  return true;
}

// The errno behind a failed write where the stream keeps one (the native
// file buffer of a pending file or of the storage layer's "file" streams),
// so that a full disk reads as ENOSPC rather than a bare I/O error.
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

/// Copies `in` to `out` whole; a short copy or a read error throws.
void copyStream(std::istream& in, std::ostream& out) {
  const bool complete = StreamHelper::copyStreamToStream(in, out);
  // A failed write also ends the copy early, so it is looked at first. A read
  // error ends it too; only a plain end of file means the whole source was read.
  if (!complete || !out.good()) {
    rethrowKeptFailure(out);
    fail("The copy was written only in part", writeFailure(out));
  }
  if (in.bad() || !in.eof()) fail("Could not read the whole source of the copy", errc::io_error);
}

std::shared_ptr<std::istream> openSource(FileSystemOps& fromOps, const std::u16string& from) {
  std::shared_ptr<std::istream> in =
      fromOps.createInputStream(from, std::ios_base::in | std::ios_base::binary);
  if (!in) fail("Could not open the source of the copy", errc::io_error);
  return in;
}

void copyThroughStreams(FileSystemOps& fromOps, const std::u16string& from, FileSystemOps& toOps,
                        const std::u16string& to) {
  std::shared_ptr<std::istream> in = openSource(fromOps, from);
  std::shared_ptr<std::ostream> out =
      toOps.createOutputStream(to, std::ios_base::out | std::ios_base::binary);
  if (!out) fail("Could not open the streams of the copy", errc::io_error);
  copyStream(*in, *out);
  out->flush();
  if (!out->good()) {
    rethrowKeptFailure(*out);
    fail("Could not write the copy", writeFailure(*out));
  }
  if (!closeFileStream(*out)) fail("Could not close the copy", errc::io_error);
  out.reset();
  in.reset();
}

/// Fills a pending file of `toOps` from `from`: the back-end copies itself
/// where it reaches the source, otherwise the content is streamed in.
void fillPending(detail::PendingFile& pending, FileSystemOps& fromOps, const std::u16string& from,
                 FileSystemOps& toOps, const std::u16string& to) {
  if (servesSameFiles(fromOps, from, toOps, to) && pending.copyFrom(from)) return;
  std::shared_ptr<std::istream> in = openSource(fromOps, from);
  copyStream(*in, pending.output());
}

/// Keeps the old content under the first backup name that `attempt` can
/// write; the fifth failure is thrown on.
template <class Attempt>
std::u16string makeBackup(const std::u16string& target, const std::u16string& extension,
                          Attempt&& attempt) {
  for (int n = 1;; ++n) {
    std::u16string candidate = target + extension;
    if (n > 1) candidate += static_cast<char16_t>(u'0' + n);
    try {
      if (candidate == target)
        fail("The backup name is the package's own name", errc::invalid_argument);
      attempt(candidate);
      return candidate;
    } catch (const Exception&) {
      if (n == kBackupAttempts) throw;
    }
  }
}

void reportBackup(const std::u16string& backup, const CommitOptions& options) {
  if (backup.empty()) return;
  const auto callback = options.backupCreatedFcn();
  if (callback) callback(backup);
}

/// The save through a pending file of the target's back-end. The new content
/// is written first, then the backup, then the rename: a source that is the
/// backup's own name (a restore) or the target itself is read before
/// anything is replaced. Until the rename nothing of the target changes, its
/// mode included.
void commitThroughPendingFile(FileSystemOps& ops, detail::SafeSaveSupport& support,
                              std::unique_ptr<detail::PendingFile> content,
                              const std::u16string& target, const TargetState& state,
                              FileSystemOps& sourceOps, const std::u16string& source,
                              const CommitOptions& options) {
  fillPending(*content, sourceOps, source, ops, target);
  content->finish(state.oldFile, defaultNewFilePerms, false);

  std::u16string backup;
  if (!state.oldFile.empty() && !options.removeBackup()) {
    backup = makeBackup(target, options.backupExtension(), [&](const std::u16string& candidate) {
      std::unique_ptr<detail::PendingFile> copy = support.createPendingFile(target);
      if (!copy) fail("The back-end offers no file for the backup", errc::io_error);
      fillPending(*copy, ops, state.oldFile, ops, target);
      copy->finish(state.oldFile, defaultNewFilePerms, true);
      copy->install(candidate);
    });
  }

  content->install(target);
  reportBackup(backup, options);
}

/// One backup attempt through the public operations: the old content goes
/// into a fresh temporary file that gets the old file's permissions and
/// time, and is then renamed onto the candidate. The rename replaces
/// whatever sits at the candidate's name (a planted link included) instead
/// of writing through it.
void writeBackup(FileSystemOps& ops, const std::u16string& target, const std::u16string& oldFile,
                 Perms::Perms_tag oldPerms, const std::u16string& candidate) {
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
  if (oldPerms != kUnknownPerms && oldPerms != p) {
    try {
      writePerms(ops, copy.path(), oldPerms);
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

/// The save through the public operations alone, for a back-end without the
/// capability (a caller's own, or a storage provider that offers no pending
/// file). The new content is written first, then the backup, then the
/// rename, as above; the old permissions are written after the rename.
void commitThroughOperations(FileSystemOps& ops, const std::u16string& target,
                             const TargetState& state, FileSystemOps& sourceOps,
                             const std::u16string& source, const CommitOptions& options) {
  const Perms::Perms_tag saved = state.facts.hasFile ? state.facts.perms : defaultNewFilePerms;

  // Make the target writable, for back-ends that cannot replace a read-only
  // file. A linked target is left alone: changing its mode would change the
  // file it names, and the rename replaces the link itself.
  Perms::Perms_tag orig = kUnknownPerms;
  bool changed = false;
  if (!state.facts.isLink && state.facts.exists) {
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
  // Every failure before the replace gives the target its old mode back, so
  // that a failed save never leaves it wider than it was.
  const auto restorePerms = [&] {
    if (changed) trySetPermissions(ops, target, orig);
  };

  std::unique_ptr<TemporaryFile> content;
  std::u16string backup;
  try {
    content = std::make_unique<TemporaryFile>(ops, temporaryNameFor(ops, target));
    copyFileAcross(sourceOps, source, ops, content->path());
    if (!state.oldFile.empty() && !options.removeBackup()) {
      backup = makeBackup(target, options.backupExtension(), [&](const std::u16string& candidate) {
        writeBackup(ops, target, state.oldFile, saved, candidate);
      });
    }
  } catch (...) {
    if (content) content->discard();
    restorePerms();
    throw;
  }

  try {
    ops.rename(content->path(), target);
  } catch (...) {
    bool renamed = false;
    try {
      renamed = !ops.exists(content->path());
    } catch (...) {
    }
    if (renamed) {
      // The rename took place but could not be made durable (the folder
      // sync failed). The target already holds the new content: nothing may
      // be removed or restored over it. It gets the permissions a successful
      // commit would give it, and the failure is reported; the backup is not.
      content->release();
      trySetPermissions(ops, target, saved);
    } else {
      content->discard();
      restorePerms();
    }
    throw;
  }
  content->release();

  reportBackup(backup, options);

  // The old permissions on the new file.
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

void runCommit(FileSystemOps& ops, const std::u16string& target, FileSystemOps& sourceOps,
               const std::u16string& source, const CommitOptions& options) {
  std::unique_ptr<detail::SafeSaveSupport> support = detail::findSafeSaveSupport(ops);
  const TargetState state = inspectTarget(ops, support.get(), target);
  checkSource(sourceOps, source);
  if (support) {
    if (std::unique_ptr<detail::PendingFile> content = support->createPendingFile(target)) {
      commitThroughPendingFile(ops, *support, std::move(content), target, state, sourceOps, source,
                               options);
      return;
    }
  }
  commitThroughOperations(ops, target, state, sourceOps, source, options);
}

} // namespace

void copyFileAcross(FileSystemOps& fromOps, const std::u16string& from, FileSystemOps& toOps,
                    const std::u16string& to) {
  // A package is a file: the same-type copy would copy a whole folder tree,
  // which no rename can then put in a file's place or clean up. A back-end
  // that cannot answer is taken to hold a file.
  bool folder = false;
  try {
    folder = fromOps.isFolder(from);
  } catch (const Exception&) {
  }
  if (folder)
    fail("Source is a folder: " + detail::toUTF8String(from, false), errc::is_a_directory);
  // The same-type copy of a link copies the link; the content it names is
  // wanted, and the streams read through the link.
  if (servesSameFiles(fromOps, from, toOps, to) && !isLink(fromOps, from)) {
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
