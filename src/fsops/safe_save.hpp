// SPDX-License-Identifier: Apache-2.0
#pragma once

// What a back-end offers the safe save beyond the public operations: a new
// file that stays private while it is written, takes the old file's
// attributes and reaches stable storage before it takes the old name.
// Internal: not a part of opc::FileSystemOps, whose fixed set of operations
// callers derive their own back-ends from. A back-end without it is saved
// through its public operations alone.

#include <opc/file_system_ops.hpp>

#include <memory>
#include <ostream>
#include <string>

namespace opc {
class LocalFileSystemOps;
class VirtualFileSystemOps;
} // namespace opc

namespace opc::detail {

/// What a save needs to know of its target, asked in one go.
struct SaveTargetFacts {
  bool exists = false;  ///< an entry is at the path (a dangling link included)
  bool isLink = false;  ///< that entry is a symbolic link
  bool hasFile = false; ///< a regular file is there (at the end of the link, for a link)
  /// That file's permissions, as getPermissions reports them; unknown without one.
  Perms::Perms_tag perms = Perms::perms_not_known;
};

/// What kind of entry a source is, links followed.
enum class SourceKind { Unknown, Missing, RegularFile, Folder, Other };

/// The new file of one save. Every operation throws opc::Exception.
class PendingFile {
public:
  /// Discards the file unless it was installed; never throws.
  virtual ~PendingFile();
  /// Fills the file with the content of `source`, a path of the same
  /// back-end, in the back-end's own way; false when it has none (the caller
  /// then writes through output()).
  virtual bool copyFrom(const std::u16string& source) = 0;
  /// The stream that takes the content.
  virtual std::ostream& output() = 0;
  /// Completes the content and gives the file the attributes of `model`
  /// (owner, group, mode, ACLs, extended attributes, as far as the back-end
  /// holds them; with `keepTime` also its time), or `newMode` when `model`
  /// is empty; then puts it on stable storage.
  virtual void finish(const std::u16string& model, Perms::Perms_tag newMode, bool keepTime) = 0;
  /// Puts the file at `destination` in place of whatever is there, durably.
  virtual void install(const std::u16string& destination) = 0;
  /// True once install() has replaced the destination, even if it then threw.
  virtual bool installed() const noexcept = 0;
};

/// The capability itself.
class SafeSaveSupport {
public:
  virtual ~SafeSaveSupport();
  /// Fills `facts` for `target`; false when the back-end leaves that to the
  /// public operations.
  virtual bool describeTarget(const std::u16string& target, SaveTargetFacts& facts) = 0;
  /// The kind of `source`; Unknown when the back-end cannot tell. Never throws.
  virtual SourceKind sourceKind(const std::u16string& source) noexcept = 0;
  /// A new pending file beside `target`, or nullptr when the storage behind
  /// `target` offers none: the save then goes through the public operations.
  virtual std::unique_ptr<PendingFile> createPendingFile(const std::u16string& target) = 0;
};

/// The capability of `ops`, or nullptr for a back-end without it.
std::unique_ptr<SafeSaveSupport> findSafeSaveSupport(FileSystemOps& ops);

/// `describeTarget` for a native path (links followed for the file),
/// shared by the local back-end and "file" IRIs.
void describeNativeTarget(const std::u16string& path, SaveTargetFacts& facts);
/// `sourceKind` for a native path, as `describeNativeTarget`.
SourceKind nativeSourceKind(const std::u16string& path) noexcept;

/// A back-end's translation of the current exception into a message and a code.
using TranslateCurrent = void (*)(std::string& message, boost::system::error_code& ec) noexcept;

/// Runs `work`; any failure but an opc::Exception leaves as an opc::Exception
/// with the message and code that `translate` gives it.
template <class Work>
auto translatedBy(TranslateCurrent translate, Work&& work) -> decltype(work()) {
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

/// The capability of each back-end (in its own folder).
std::unique_ptr<SafeSaveSupport> makeLocalSafeSave(LocalFileSystemOps& ops);
std::unique_ptr<SafeSaveSupport> makeVirtualSafeSave(VirtualFileSystemOps& ops);

} // namespace opc::detail
