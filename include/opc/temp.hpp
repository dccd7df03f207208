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
/// (default ".") , a random part and `extension` (default ".tmp"), that did
/// not exist when it was made. Nothing is created.
OPCFS_EXPORT std::u16string getTempName(const std::u16string& folder = std::u16string(),
                                        const std::u16string& prefix = std::u16string(),
                                        const std::u16string& extension = std::u16string());

/// Creates an empty temporary file (mode 0600) and removes it on destruction
/// unless released. Movable, not copyable: a moved-from guard owns nothing.
class OPCFS_EXPORT TempfileGuard {
public:
  /// Throws `opc::Exception` "Temp file could not be created" on failure.
  TempfileGuard(const std::u16string& folder = std::u16string(),
                const std::u16string& prefix = std::u16string(),
                const std::u16string& extension = std::u16string());
  ~TempfileGuard();
  TempfileGuard(TempfileGuard&& other) noexcept;
  TempfileGuard& operator=(TempfileGuard&& other) noexcept;
  TempfileGuard(const TempfileGuard&) = delete;
  TempfileGuard& operator=(const TempfileGuard&) = delete;

  std::u16string getFileName() const;
  /// Gives up ownership for good; the file stays.
  void release();
  /// Creates a new temporary file and returns its normalised path.
  std::u16string generateTempFile(const std::u16string& folder, const std::u16string& prefix,
                                  const std::u16string& extension) const;

private:
  bool owns_;
  std::u16string name_;
};

/// Creates a temporary folder and removes it with its content on destruction
/// unless released. Movable, not copyable. A folder that already exists at the
/// chosen name is never adopted: creation then fails.
class OPCFS_EXPORT TempdirGuard {
public:
  /// Throws `opc::Exception` "Temporary directory could not be created. " +
  /// the native message [+ ": " + path] on failure.
  TempdirGuard(const std::u16string& folder = std::u16string(),
               const std::u16string& prefix = std::u16string(),
               const std::u16string& extension = std::u16string());
  ~TempdirGuard();
  TempdirGuard(TempdirGuard&& other) noexcept;
  TempdirGuard& operator=(TempdirGuard&& other) noexcept;
  TempdirGuard(const TempdirGuard&) = delete;
  TempdirGuard& operator=(const TempdirGuard&) = delete;

  std::u16string getDirectoryName() const;
  void release();
  std::u16string generateTempDir(const std::u16string& folder, const std::u16string& prefix,
                                 const std::u16string& extension) const;

private:
  bool owns_;
  std::u16string name_;
};

} // namespace opc::util
