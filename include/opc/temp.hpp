// SPDX-License-Identifier: Apache-2.0
#pragma once

/// \file
/// Temporary folder, fresh names, and guards that remove temporary entries.

#include <opc/opcfs_export.hpp>

#include <string>

namespace opc::util {

/// The folder for temporary files (TMPDIR when it names a folder, else /tmp;
/// the current folder when neither is available), normalised.
/// Throws `opc::Exception` (default code) when no folder can be named.
OPCFS_EXPORT std::u16string getTempDir();

/// A normalised path in `folder` (default: `getTempDir()`) made of `prefix`
/// (default "."), a random part and `extension` (default ".tmp"), that did
/// not exist when it was made. Nothing is created. A folder that cannot be
/// searched, or a name that cannot name a native file (U+0000, an unpaired
/// surrogate), lets the native layer's exception (a std::exception) through;
/// `getTempDir()` may throw as it says.
OPCFS_EXPORT std::u16string getTempName(const std::u16string& folder = std::u16string(),
                                        const std::u16string& prefix = std::u16string(),
                                        const std::u16string& extension = std::u16string());

/// Creates an empty temporary file (mode 0600) and removes it on destruction
/// unless released. Movable, not copyable: a moved-from guard owns nothing.
class OPCFS_EXPORT TempfileGuard {
public:
  /// Throws `opc::Exception` "Temp file could not be created" on failure; a
  /// name that cannot name a native file throws as `getTempName()`.
  TempfileGuard(const std::u16string& folder = std::u16string(),
                const std::u16string& prefix = std::u16string(),
                const std::u16string& extension = std::u16string());
  /// Removes the file when still owned; a failure to remove is ignored.
  ~TempfileGuard();
  /// Takes over what `other` owns; `other` then owns nothing and has no name.
  TempfileGuard(TempfileGuard&& other) noexcept;
  /// Removes the file owned so far (as the destructor), then takes over
  /// what `other` owns. Assigning a guard to itself changes nothing.
  TempfileGuard& operator=(TempfileGuard&& other) noexcept;
  /// Not copyable: one guard owns the file.
  TempfileGuard(const TempfileGuard&) = delete;
  /// Not copyable: one guard owns the file.
  TempfileGuard& operator=(const TempfileGuard&) = delete;

  /// The normalised path of the file; empty after a move from this guard.
  std::u16string getFileName() const;
  /// Gives up ownership for good; the file stays.
  void release();
  /// Creates a new temporary file (as the constructor, with the same
  /// defaults) and returns its normalised path. The guard does not own it:
  /// the caller removes it. Throws as the constructor.
  std::u16string generateTempFile(const std::u16string& folder, const std::u16string& prefix,
                                  const std::u16string& extension) const;

private:
  bool owns_;
  std::u16string name_;
};

/// Creates a temporary folder and removes it with its content on destruction
/// unless released. Movable, not copyable. A folder that already exists at the
/// chosen name is never adopted: creation then fails.
/// The folder is created owner-only (0700), as `mkdtemp` does.
class OPCFS_EXPORT TempdirGuard {
public:
  /// Throws `opc::Exception` "Temporary directory could not be created. " +
  /// the native message [+ ": " + path] on failure.
  TempdirGuard(const std::u16string& folder = std::u16string(),
               const std::u16string& prefix = std::u16string(),
               const std::u16string& extension = std::u16string());
  /// Removes the folder and its content when still owned, never following
  /// a link inside it; what cannot be removed stays, silently.
  ~TempdirGuard();
  /// Takes over what `other` owns; `other` then owns nothing and has no name.
  TempdirGuard(TempdirGuard&& other) noexcept;
  /// Removes the folder owned so far (as the destructor), then takes over
  /// what `other` owns. Assigning a guard to itself changes nothing.
  TempdirGuard& operator=(TempdirGuard&& other) noexcept;
  /// Not copyable: one guard owns the folder.
  TempdirGuard(const TempdirGuard&) = delete;
  /// Not copyable: one guard owns the folder.
  TempdirGuard& operator=(const TempdirGuard&) = delete;

  /// The normalised path of the folder; empty after a move from this guard.
  std::u16string getDirectoryName() const;
  /// Gives up ownership for good; the folder and its content stay.
  void release();
  /// Creates a new temporary folder (as the constructor, with the same
  /// defaults) and returns its normalised path. The guard does not own it:
  /// the caller removes it. Throws as the constructor.
  std::u16string generateTempDir(const std::u16string& folder, const std::u16string& prefix,
                                 const std::u16string& extension) const;

private:
  bool owns_;
  std::u16string name_;
};

} // namespace opc::util
