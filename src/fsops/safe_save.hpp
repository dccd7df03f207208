// SPDX-License-Identifier: Apache-2.0
#pragma once

// What a store offers the safe save beyond the public operations: its own
// save, a new file that stays private while it is written, takes the old
// file's attributes and reaches stable storage before it takes the old name.
// Internal: not a part of opc::FileSystemOps, whose fixed set of operations
// callers derive their own back-ends from. A back-end without it (a caller's
// own), or a store that answers "not supported" (a provider without pending
// files), is saved through its public operations alone.

#include "fsops/report_failure.hpp"

#include <opc/file_system_ops.hpp>

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

namespace opc::detail {

/// What kind of entry a source is, links followed.
enum class SourceKind { Unknown, Missing, RegularFile, Folder, Other };

/// How a save treats its target.
struct SaveOptions {
  /// Follow the target's links to the file they name; false replaces a link itself.
  bool followLinks = true;
  /// The version the caller read of the file the save replaces; empty for
  /// none. A pending save then replaces nothing, failing with ESTALE, once
  /// that file no longer has it.
  std::string expectedVersion;
};

/// The new file of one save, in the store's own form of names (native paths
/// or IRIs). Every operation reports failure by throwing opc::Exception with
/// the store's own message and code, naming the caller's paths.
class PendingSave {
public:
  /// Discards the file unless it was installed; never throws.
  virtual ~PendingSave();
  /// The path the save replaces: the target, or the end of its links.
  virtual const std::u16string& replacedPath() const noexcept = 0;
  /// True when a file is at replacedPath() (there is old content to back up).
  virtual bool replacesFile() const noexcept = 0;
  /// Fills the file with the content of `source`, a path of the same store, in
  /// the store's own way; false when it has none (the content then goes
  /// through output()).
  virtual bool copyFrom(const std::u16string& source) = 0;
  /// The stream that takes the content.
  virtual std::ostream& output() = 0;
  /// Writes out the content (a failed write of output() throws with its own
  /// reason), gives the file the old file's attributes (a new file: 0644 less
  /// the umask) and puts it on stable storage.
  virtual void finish() = 0;
  /// Keeps the old file under `backup`, beside replacedPath(), replacing what
  /// is there; nothing changes at `backup` when it throws. Before install().
  virtual void keepBackup(const std::u16string& backup) = 0;
  /// Puts the file at replacedPath(), durably. A failure after the
  /// replacement still throws, with installed() true.
  virtual void install() = 0;
  /// True once install() has replaced the old file.
  virtual bool installed() const noexcept = 0;
};

/// A private local file that takes content for a back-end without a pending
/// file of its own; removed with the object.
class ScratchFile {
public:
  virtual ~ScratchFile();
  /// The stream that takes the content.
  virtual std::ostream& output() = 0;
  /// Writes out what is buffered; throws opc::Exception with the reason (the
  /// failed write's own code) when any write failed.
  virtual void complete() = 0;
  /// The file, as a path of operations().
  virtual const std::u16string& path() const noexcept = 0;
  /// The back-end that reads path().
  virtual FileSystemOps& operations() noexcept = 0;
};

/// The save capability of one store.
class SafeSaveSupport {
public:
  virtual ~SafeSaveSupport();
  /// The kind of `source`, a path of this store; Unknown when it cannot tell.
  /// Never throws.
  virtual SourceKind sourceKind(const std::u16string& source) noexcept = 0;
  /// True when this store reads `source` of the store `sourceStore` itself,
  /// as a path of its own, for a save to `target`. Never throws.
  virtual bool reaches(const SafeSaveSupport& sourceStore, const std::u16string& source,
                       const std::u16string& target) const noexcept = 0;
  /// A new pending save of `target`, or nullptr when the store offers none
  /// ("not supported": the save then goes through the public operations).
  virtual std::unique_ptr<PendingSave> createPendingSave(const std::u16string& target,
                                                         const SaveOptions& options) = 0;
  /// Throws the reason a stream of the store's createOutputStream kept for a
  /// failed write-out; returns when it kept none.
  virtual void rethrowStreamFailure(const std::ostream& out) = 0;
};

/// The capability of `ops`, or nullptr for a back-end without one. Defined by
/// the composition (fsops/composition.cpp), the one place that knows the
/// library's own back-end classes.
std::unique_ptr<SafeSaveSupport> findSafeSaveSupport(FileSystemOps& ops);

/// A new private local file for content on its way to a back-end without a
/// pending file. Throws opc::Exception.
std::unique_ptr<ScratchFile> createScratchFile();

/// The permissions a save gives a new file: 0644 less the process's umask,
/// with the flag 0x1000.
Perms::Perms_tag newFilePerms();

/// Runs `work`; any failure but an opc::Exception leaves as an opc::Exception
/// with the message and code that `translate` gives it.
template <class Work>
auto translatedBy(FailureTranslation translate, Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const Exception&) {
    throw;
  } catch (...) {
    std::string message;
    boost::system::error_code ec;
    translate(message, ec);
    throw Exception(message, ec);
  }
}

} // namespace opc::detail
