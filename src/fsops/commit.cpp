// SPDX-License-Identifier: Apache-2.0
// The safe save shared by every back-end: the new content is written to a
// new file beside the file it replaces, which then takes that file's place
// by a rename. The source is read only through the public operations of
// FileSystemOps, so source and target may live in different back-ends.
//
// A store with the save capability (fsops/safe_save.hpp) saves itself, as
// GIO's own replace does: its pending file is private while it is written,
// gets the old file's attributes and reaches stable storage before the
// rename, with the folder synced after it. Where the store answers "not
// supported", or the back-end is a caller's own, the save goes through the
// public operations alone, with the old file's permissions written after the
// rename.

#include "fsops/commit.hpp"
#include "fsops/safe_save.hpp"
#include "base/error_codes.hpp"

#include <opc/streams.hpp>
#include <opc/text.hpp>
#include <zorvan/storage/vfs.hpp>

#include <boost/system/error_code.hpp>

#include <cerrno>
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
using detail::PendingSave;
using detail::SafeSaveSupport;

constexpr std::uint32_t kArchiveFlag = 0x1000;
constexpr std::uint32_t kHiddenFlag = 0x4000;
constexpr std::uint32_t kSymlinkFlag = 0x8000;
constexpr Perms::Perms_tag kUnknownPerms = Perms::perms_not_known;
constexpr int kBackupAttempts = 5;
// Longest chain of links followed to find the file a linked target names,
// as the kernel's own limit.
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

// An IRI's user information (a password) never reaches a message.
std::string shown(const std::u16string& path) {
  return detail::toUTF8String(zorvan::storage::vfs::withoutUserInfo(path), false);
}

boost::system::error_code changedCode() {
  // Boost names no ESTALE.
  return {ESTALE, boost::system::generic_category()};
}

bool isChangedSinceRead(const Exception& e) {
  return e.code() == changedCode();
}

/// Fails with ESTALE, "The file changed since it was read", unless `path`
/// still has the version `expected` (nothing is checked for an empty one):
/// one getVersion query. Nothing at `path` has changed too; a back-end
/// without versions fails with its own reason (95).
void checkVersion(FileSystemOps& ops, const std::u16string& path, const std::string& expected) {
  if (expected.empty()) return;
  std::string now;
  try {
    now = ops.getVersion(path);
  } catch (const Exception& e) {
    if (e.code() != make_error_code(errc::no_such_file_or_directory)) throw;
  }
  if (now != expected)
    fail(std::string(zorvan::storage::vfs::detail::kChangedSinceReadText) + ": " + shown(path),
         changedCode());
}

/// Runs one step of the save; its failure reads as the failure of the public
/// operation the step stands for ("rename failed: ..."), as the throwing
/// flavour of that operation would give it. A target that is no longer the
/// version the caller read is no failure of the step that found it, and is
/// reported in the same words on every route.
template <class Work> auto step(const char* operation, Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const Exception& e) {
    if (isChangedSinceRead(e)) throw;
    throw Exception(std::string(operation) + " failed: " + e.what(), e.code());
  }
}

/// Runs a step on the temporary file of the save through the public
/// operations; its failure names `target`, the caller's path, where the
/// store's text names the temporary file.
template <class Work>
auto namingTarget(const std::u16string& temporary, const std::u16string& target, Work&& work)
    -> decltype(work()) {
  try {
    return work();
  } catch (const Exception& e) {
    const std::string from = shown(temporary);
    std::string text = e.what();
    bool named = false;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
      text.replace(at, from.size(), shown(target));
      named = true;
    }
    if (!named) throw;
    throw Exception(text, e.code());
  }
}

/// The commit's own wrapping of a failure: "Could not commit changes:  ", the
/// text, a blank and the code's text, with a code that counts as a failure.
[[noreturn]] void throwCommitFailure(const Exception& e) {
  // A code that does not count as a failure (a callback's, a caller's
  // back-end's) would make both flavours report success.
  const boost::system::error_code code =
      e.code().failed() ? e.code() : make_error_code(errc::io_error);
  throw Exception(std::string("Could not commit changes:  ") + e.what() + " " + code.message(),
                  code);
}

template <class Work> auto asCommit(Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const Exception& e) {
    throwCommitFailure(e);
  }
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

/// Where the link at `link` points, as a path of `ops`.
std::u16string linkTargetOf(FileSystemOps& ops, const std::u16string& link) {
  std::u16string text = ops.getLinkTarget(link);
  if (!text.empty() && !ops.isAbsolutePath(text)) {
    // Link text is relative to the folder that holds the link.
    const std::u16string parent = ops.getParentPath(link);
    if (!parent.empty()) text = ops.appendPath(parent, text);
  }
  return text;
}

/// The end of the chain of links at `target`: the target itself when it is
/// no link; the name a dangling chain ends in. Empty for a chain that is too
/// long (a loop) or ends in an empty link.
std::u16string endOfLinks(FileSystemOps& ops, const std::u16string& target) {
  std::u16string current = target;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    if (!isLink(ops, current)) return current;
    current = linkTargetOf(ops, current);
    if (current.empty()) return current;
  }
  return std::u16string();
}

/// True when the store of the destination reads the source itself.
bool reaches(const SafeSaveSupport* toStore, const SafeSaveSupport* fromStore,
             const std::u16string& from, const std::u16string& to) {
  return toStore && fromStore && toStore->reaches(*fromStore, from, to);
}

/// True when the destination's back-end can copy the source path itself: one
/// type and, for the library's own stores, one store that reaches both paths.
bool servesSameFiles(FileSystemOps& fromOps, const SafeSaveSupport* fromStore,
                     const std::u16string& from, FileSystemOps& toOps,
                     const SafeSaveSupport* toStore, const std::u16string& to) {
  if (typeid(fromOps) != typeid(toOps)) return false;
  if (!toStore && !fromStore) return true; // a caller's own back-end
  return reaches(toStore, fromStore, from, to);
}

/// Refuses, before anything is written, a source that cannot be read as one
/// file: a folder, a FIFO (which would keep the save waiting), a device
/// (which would fill the disk) or a socket. A back-end that cannot tell
/// (a caller's own, which may fail the query) is taken to hold a file.
void checkSource(FileSystemOps& sourceOps, SafeSaveSupport* sourceStore,
                 const std::u16string& source) {
  detail::SourceKind kind = detail::SourceKind::Unknown;
  if (sourceStore) kind = sourceStore->sourceKind(source);
  if (kind == detail::SourceKind::Unknown) {
    try {
      if (sourceOps.isFolder(source)) kind = detail::SourceKind::Folder;
    } catch (const Exception&) {
    }
  }
  if (kind == detail::SourceKind::Folder)
    fail("Source is a folder: " + shown(source), errc::is_a_directory);
  if (kind == detail::SourceKind::Other)
    fail("Source is not a regular file: " + shown(source), errc::invalid_argument);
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

/// The reason a stream of `store` failed: the one it kept, else `text` with EIO.
[[noreturn]] void streamFailure(SafeSaveSupport* store, const std::ostream& out,
                                const std::string& text) {
  if (store) store->rethrowStreamFailure(out);
  fail(text, errc::io_error);
}

/// Copies `in` to `out` whole; false when a write failed. A read error throws.
bool copyStream(std::istream& in, std::ostream& out) {
  const bool complete = StreamHelper::copyStreamToStream(in, out);
  // A failed write also ends the copy early, so it is looked at first. A read
  // error ends it too; only a plain end of file means the whole source was read.
  if (!complete || !out.good()) return false;
  if (in.bad() || !in.eof()) fail("Could not read the whole source of the copy", errc::io_error);
  return true;
}

std::shared_ptr<std::istream> openSource(FileSystemOps& fromOps, const std::u16string& from) {
  std::shared_ptr<std::istream> in =
      fromOps.createInputStream(from, std::ios_base::in | std::ios_base::binary);
  if (!in) fail("Could not open the source of the copy", errc::io_error);
  return in;
}

void copyThroughStreams(FileSystemOps& fromOps, const std::u16string& from, FileSystemOps& toOps,
                        SafeSaveSupport* toStore, const std::u16string& to) {
  std::shared_ptr<std::istream> in = openSource(fromOps, from);
  std::shared_ptr<std::ostream> out =
      toOps.createOutputStream(to, std::ios_base::out | std::ios_base::binary);
  if (!out) fail("Could not open the streams of the copy", errc::io_error);
  if (!copyStream(*in, *out)) streamFailure(toStore, *out, "The copy was written only in part");
  out->flush();
  if (!out->good()) streamFailure(toStore, *out, "Could not write the copy");
  if (!closeFileStream(*out)) fail("Could not close the copy", errc::io_error);
  out.reset();
  in.reset();
}

/// copyFileAcross with the stores already known.
void copyAcross(FileSystemOps& fromOps, const SafeSaveSupport* fromStore,
                const std::u16string& from, FileSystemOps& toOps, SafeSaveSupport* toStore,
                const std::u16string& to) {
  // A package is a file: the same-type copy would copy a whole folder tree,
  // which no rename can then put in a file's place or clean up. A back-end
  // that cannot answer is taken to hold a file.
  bool folder = false;
  try {
    folder = fromOps.isFolder(from);
  } catch (const Exception&) {
  }
  if (folder) fail("Source is a folder: " + shown(from), errc::is_a_directory);
  // The same-type copy of a link copies the link; the content it names is
  // wanted, and the streams read through the link.
  if (servesSameFiles(fromOps, fromStore, from, toOps, toStore, to) && !isLink(fromOps, from)) {
    toOps.copy(from, to, ExistsMode::Overwrite);
    return;
  }
  copyThroughStreams(fromOps, from, toOps, toStore, to);
}

/// Keeps the old content under the first backup name that `attempt` can
/// write; the fifth failure is thrown on.
template <class Attempt>
std::u16string makeBackup(const std::u16string& replaced, const std::u16string& extension,
                          Attempt&& attempt) {
  for (int n = 1;; ++n) {
    std::u16string candidate = replaced + extension;
    if (n > 1) candidate += static_cast<char16_t>(u'0' + n);
    try {
      if (candidate == replaced)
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

detail::SaveOptions saveOptionsOf(const CommitOptions& options) {
  detail::SaveOptions save;
  save.followLinks = options.followLinks();
  save.expectedVersion = options.expectedVersion();
  return save;
}

// ---- the store's own save -------------------------------------------------------

/// A pending save of the target's store; nullptr when the store has none. A
/// folder at the target fails as the rename onto it would; anything else as
/// the copy into the new file would.
std::unique_ptr<PendingSave> openPendingSave(FileSystemOps& ops, SafeSaveSupport& store,
                                             const std::u16string& target,
                                             const CommitOptions& options) {
  try {
    return store.createPendingSave(target, saveOptionsOf(options));
  } catch (const Exception& e) {
    if (isChangedSinceRead(e)) throw;
    bool folder = false;
    try {
      folder = ops.isFolder(target);
    } catch (...) {
    }
    throw Exception(std::string(folder ? "rename" : "copy") + " failed: " + e.what(), e.code());
  }
}

/// Fills `save` from `from`: the store copies itself where it reaches the
/// source, otherwise the content is streamed in.
void fillPending(PendingSave& save, SafeSaveSupport& toStore, FileSystemOps& fromOps,
                 const SafeSaveSupport* fromStore, const std::u16string& from,
                 const std::u16string& to) {
  if (reaches(&toStore, fromStore, from, to) && step("copy", [&] { return save.copyFrom(from); }))
    return;
  std::shared_ptr<std::istream> in = openSource(fromOps, from);
  if (!copyStream(*in, save.output())) {
    step("copy", [&] { save.finish(); }); // throws the failed write's own reason
    fail("The copy was written only in part", errc::io_error);
  }
}

/// Completes a filled pending save: the content is finished first, then the
/// backup made, then the rename: a source that is the backup's own name (a
/// restore) or the target itself is read before anything is replaced. Until
/// the rename nothing of the target changes, its mode included.
void completePending(PendingSave& save, const char* contentStep, const CommitOptions& options) {
  std::ostream& out = save.output();
  out.flush();
  const bool written = out.good();
  step(contentStep, [&] {
    save.finish(); // throws a failed write's own reason
    if (!written) fail("The new content was written only in part", errc::io_error);
  });

  std::u16string backup;
  if (save.replacesFile() && !options.removeBackup()) {
    backup = makeBackup(save.replacedPath(), options.backupExtension(),
                        [&](const std::u16string& candidate) {
                          step("copy", [&] { save.keepBackup(candidate); });
                        });
  }

  step("rename", [&] { save.install(); });
  reportBackup(backup, options);
}

// ---- the save through the public operations -------------------------------------

/// What the save through the public operations knows of its target before
/// it writes anything.
struct TargetState {
  /// The entry the save replaces: the target, or with links followed the end
  /// of its links.
  std::u16string replaced;
  bool exists = false; ///< an entry is at `replaced`
  bool isLink = false; ///< that entry is a link, replaced itself
  /// The file with the old content; empty when there is none.
  std::u16string oldFile;
  Perms::Perms_tag perms = kUnknownPerms; ///< its permissions, as read
};

TargetState inspectTarget(FileSystemOps& ops, const std::u16string& target,
                          const CommitOptions& options) {
  TargetState state;
  state.replaced = target;
  if (options.followLinks() && isLink(ops, target)) {
    state.replaced = endOfLinks(ops, target);
    if (state.replaced.empty())
      fail("Too many levels of symbolic links: " + shown(target),
           errc::too_many_symbolic_link_levels);
  }
  state.exists = ops.exists(state.replaced);
  if (!state.exists) return state;
  // A link replaced itself is no file to back up: the file it names keeps
  // its content, and the new file is a new one.
  state.isLink = isLink(ops, state.replaced);
  if (state.isLink) return state;
  try {
    state.oldFile = state.replaced;
    state.perms = asRead(ops.getPermissions(state.oldFile));
  } catch (const Exception& e) {
    // The failure's own code where it has one: a share that is busy (11) or
    // failing (5) may answer the next try, which 13 would hide.
    fail("Could not get attributes or permissions of existing package",
         e.code().failed() ? e.code() : make_error_code(errc::permission_denied));
  } catch (...) {
    fail("Could not get attributes or permissions of existing package", errc::permission_denied);
  }
  return state;
}

/// One backup attempt through the public operations: the old content goes
/// into a fresh temporary file that gets the old file's permissions and
/// time, and is then renamed onto the candidate. The rename replaces
/// whatever sits at the candidate's name (a planted link included) instead
/// of writing through it.
void writeBackup(FileSystemOps& ops, SafeSaveSupport* store, const TargetState& state,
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

  TemporaryFile copy(ops, temporaryNameFor(ops, state.replaced));
  copyAcross(ops, store, state.oldFile, ops, store, copy.path());

  const Perms::Perms_tag p = readPermsOr(ops, copy.path(), kUnknownPerms);
  if (oldPerms != kUnknownPerms && oldPerms != p) {
    try {
      writePerms(ops, copy.path(), oldPerms);
    } catch (...) {
    }
  }
  try {
    ops.setLastModifiedTime(copy.path(), ops.getLastModifiedTime(state.oldFile));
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
void commitThroughOperations(FileSystemOps& ops, SafeSaveSupport* store,
                             const std::u16string& target, FileSystemOps& sourceOps,
                             const SafeSaveSupport* sourceStore, const std::u16string& source,
                             const CommitOptions& options) {
  const TargetState state = inspectTarget(ops, target, options);
  const std::u16string& replaced = state.replaced;
  const Perms::Perms_tag saved = state.oldFile.empty() ? detail::newFilePerms() : state.perms;
  // Checked before anything is written, before the backup and just before
  // the rename: a store without conditions of its own offers no more.
  std::string expected = options.expectedVersion();
  checkVersion(ops, replaced, expected);

  // Make the target writable, for back-ends that cannot replace a read-only
  // file. A link that is replaced itself is left alone: changing its mode
  // would change the file it names.
  Perms::Perms_tag orig = kUnknownPerms;
  bool changed = false;
  if (!state.isLink && state.exists) {
    orig = readPermsOr(ops, replaced, kUnknownPerms);
    if (orig != kUnknownPerms) {
      const auto writable =
          static_cast<Perms::Perms_tag>((orig & ~kHiddenFlag) | Perms::owner_write);
      if (writable != orig) {
        try {
          writePerms(ops, replaced, writable);
          changed = true;
        } catch (...) {
        }
      }
    }
  }
  // Every failure before the replace gives the target its old mode back, so
  // that a failed save never leaves it wider than it was.
  const auto restorePerms = [&] {
    if (changed) trySetPermissions(ops, replaced, orig);
  };

  std::unique_ptr<TemporaryFile> content;
  std::u16string backup;
  try {
    // A store whose versions count the mode has a new one now, of the save's
    // own making.
    if (changed && !expected.empty()) expected = ops.getVersion(replaced);
    content = std::make_unique<TemporaryFile>(ops, temporaryNameFor(ops, replaced));
    namingTarget(content->path(), replaced,
                 [&] { copyAcross(sourceOps, sourceStore, source, ops, store, content->path()); });
    if (!state.oldFile.empty() && !options.removeBackup()) {
      checkVersion(ops, replaced, expected);
      backup =
          makeBackup(replaced, options.backupExtension(), [&](const std::u16string& candidate) {
            writeBackup(ops, store, state, saved, candidate);
          });
    }
    checkVersion(ops, replaced, expected);
  } catch (...) {
    if (content) content->discard();
    restorePerms();
    throw;
  }

  try {
    namingTarget(content->path(), replaced, [&] { ops.rename(content->path(), replaced); });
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
      trySetPermissions(ops, replaced, saved);
    } else {
      content->discard();
      restorePerms();
    }
    throw;
  }
  content->release();

  reportBackup(backup, options);

  // The old permissions on the new file.
  const Perms::Perms_tag current = readPermsOr(ops, replaced, kUnknownPerms);
  if (current != saved) {
    try {
      writePerms(ops, replaced, saved);
    } catch (...) {
      const std::uint32_t ownerReadWrite = Perms::owner_read | Perms::owner_write;
      if ((current & ownerReadWrite) != ownerReadWrite)
        fail("Could not set attributes or permissions of new package", errc::permission_denied);
    }
  }
}

void runCommit(FileSystemOps& ops, const std::u16string& target, FileSystemOps& sourceOps,
               const std::u16string& source, const CommitOptions& options) {
  // Each side's capability, asked once; one object on both sides is one store.
  const std::unique_ptr<SafeSaveSupport> store = detail::findSafeSaveSupport(ops);
  const std::unique_ptr<SafeSaveSupport> otherStore =
      &sourceOps == &ops ? nullptr : detail::findSafeSaveSupport(sourceOps);
  SafeSaveSupport* sourceStore = &sourceOps == &ops ? store.get() : otherStore.get();
  checkSource(sourceOps, sourceStore, source);
  if (store) {
    if (std::unique_ptr<PendingSave> save = openPendingSave(ops, *store, target, options)) {
      fillPending(*save, *store, sourceOps, sourceStore, source, target);
      completePending(*save, "copy", options);
      return;
    }
  }
  commitThroughOperations(ops, store.get(), target, sourceOps, sourceStore, source, options);
}

// ---- the save object's two routes -----------------------------------------------

/// Through the store's own pending save.
class PendingCommit final : public detail::OpenCommit {
public:
  PendingCommit(std::unique_ptr<PendingSave> save, CommitOptions options)
      : save_(std::move(save)), options_(std::move(options)) {}

  std::ostream& stream() override { return save_->output(); }

  void commit() override {
    asCommit([&] { completePending(*save_, "write", options_); });
  }

private:
  std::unique_ptr<PendingSave> save_;
  CommitOptions options_;
};

/// Into a private local file first, then saved through the public operations.
class ScratchCommit final : public detail::OpenCommit {
public:
  ScratchCommit(FileSystemOps& ops, std::unique_ptr<SafeSaveSupport> store, std::u16string target,
                CommitOptions options)
      : ops_(ops), store_(std::move(store)), target_(std::move(target)),
        options_(std::move(options)), scratch_(detail::createScratchFile()) {}

  std::ostream& stream() override { return scratch_->output(); }

  void commit() override {
    asCommit([&] {
      step("write", [&] { scratch_->complete(); });
      FileSystemOps& local = scratch_->operations();
      const std::unique_ptr<SafeSaveSupport> localStore = detail::findSafeSaveSupport(local);
      commitThroughOperations(ops_, store_.get(), target_, local, localStore.get(),
                              scratch_->path(), options_);
    });
  }

private:
  FileSystemOps& ops_;
  std::unique_ptr<SafeSaveSupport> store_;
  std::u16string target_;
  CommitOptions options_;
  std::unique_ptr<detail::ScratchFile> scratch_;
};

} // namespace

namespace detail {

OpenCommit::~OpenCommit() = default;

std::unique_ptr<OpenCommit> openCommit(FileSystemOps& ops, const std::u16string& target,
                                       const CommitOptions& options) {
  return asCommit([&]() -> std::unique_ptr<OpenCommit> {
    std::unique_ptr<SafeSaveSupport> store = findSafeSaveSupport(ops);
    if (store) {
      if (std::unique_ptr<PendingSave> save = openPendingSave(ops, *store, target, options))
        return std::make_unique<PendingCommit>(std::move(save), options);
    }
    return std::make_unique<ScratchCommit>(ops, std::move(store), target, options);
  });
}

} // namespace detail

void copyFileAcross(FileSystemOps& fromOps, const std::u16string& from, FileSystemOps& toOps,
                    const std::u16string& to) {
  const std::unique_ptr<SafeSaveSupport> toStore = detail::findSafeSaveSupport(toOps);
  const std::unique_ptr<SafeSaveSupport> fromStore =
      &fromOps == &toOps ? nullptr : detail::findSafeSaveSupport(fromOps);
  copyAcross(fromOps, &fromOps == &toOps ? toStore.get() : fromStore.get(), from, toOps,
             toStore.get(), to);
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
  asCommit([&] { runCommit(targetOps, target, sourceOps, source, options); });
}

} // namespace opc
