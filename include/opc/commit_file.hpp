// SPDX-License-Identifier: Apache-2.0
#pragma once

/// \file
/// The save object: new content written through a stream straight into the
/// pending file of a safe save, then committed over the target.

#include <opc/commit_options.hpp>
#include <opc/file_system_ops.hpp>
#include <opc/opcfs_export.hpp>

#include <boost/system/error_code.hpp>

#include <memory>
#include <ostream>
#include <string>

namespace opc {

/// One safe save of `target` in progress. The content written to `stream()`
/// goes into a new, private file of the back-end beside the target (the
/// file the target's links name, unless `CommitOptions::followLinks(false)`);
/// `commit()` completes it and puts it in the target's place with the backup,
/// the attributes, the durability and the guarantees of
/// `FileSystemOps::replaceFileWithBackup`. Until `commit()` succeeds, the
/// target and every other name stay as they were; `discard()` or the
/// destructor drops the new content without a trace.
///
/// The library's own back-ends (and classes derived from them) write the
/// pending file themselves: native paths and "file" IRIs natively, other
/// storage IRIs through their provider's pending file where it has one. Any
/// other back-end gets the content in a private temporary local file, which
/// `commit()` then saves through the back-end's public operations.
///
/// \code
/// opc::CommitFile save(ops, u"/srv/docs/report.docx", options);
/// save.stream() << package;
/// save.commit(); // throws opc::Exception; nothing is replaced on failure
/// \endcode
///
/// Move-only. `ops` must outlive the object. Not for use by several threads
/// at once.
class OPCFS_EXPORT CommitFile {
public:
  /// Starts a save of `target` held by `ops`. Throws opc::Exception ("CommitFile
  /// failed: Could not commit changes:  " and the reason, with its code) when no
  /// pending file can be made, for instance when the target's folder is missing.
  CommitFile(FileSystemOps& ops, std::u16string target,
             const CommitOptions& options = CommitOptions());
  /// As above, but a failure is reported in `ec`; the object then has a stream
  /// that takes nothing, and `commit()` reports the same failure again.
  CommitFile(FileSystemOps& ops, std::u16string target, const CommitOptions& options,
             boost::system::error_code& ec);
  /// Discards the save unless it was committed. Never throws.
  ~CommitFile();
  /// Takes over the save of `other`, which then has none: its stream takes
  /// nothing and its commit() fails with 22 (`EINVAL`).
  CommitFile(CommitFile&& other) noexcept;
  /// Discards the save held so far (as the destructor), then takes over that
  /// of `other`.
  CommitFile& operator=(CommitFile&& other) noexcept;
  /// Not copyable: one object owns the save.
  CommitFile(const CommitFile&) = delete;
  /// Not copyable: one object owns the save.
  CommitFile& operator=(const CommitFile&) = delete;

  /// The target as given.
  const std::u16string& target() const noexcept;

  /// Where the new content goes. A failed write sets the stream's badbit, and
  /// the commit then fails with the write's own code (28, `ENOSPC`, for a full
  /// disk). The reference is valid until `commit()`, `discard()` or the
  /// object's end; after `commit()` or `discard()` the stream it returns
  /// takes nothing.
  std::ostream& stream();

  /// Writes out and completes the content, keeps the backup the options ask
  /// for and puts the new file in the target's place. Throws opc::Exception
  /// ("commit failed: Could not commit changes:  " and the reason; the code of
  /// the first failure). A failed write of the stream, or a failure before the
  /// replacement, leaves the target and its backup name untouched. With
  /// `CommitOptions::expectedVersion`, a target that is no longer that
  /// version fails with 116 (`ESTALE`): already in the constructor where the
  /// store writes the pending file itself (native paths, "file" IRIs), in any
  /// case here. A save is
  /// committed once: a second call, or one after `discard()`, fails with 22
  /// (`EINVAL`).
  void commit();
  /// As `commit()`, reporting a failure in `ec` instead of throwing.
  void commit(boost::system::error_code& ec);

  /// Drops the new content; the target and every other name stay as they
  /// were. Does nothing after `commit()`.
  void discard() noexcept;

private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace opc
