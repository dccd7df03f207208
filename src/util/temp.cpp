// SPDX-License-Identifier: Apache-2.0
#include <opc/temp.hpp>

#include "platform/filesystem/filesystem.hpp"

#include <opc/file_system_ops.hpp>
#include <opc/path.hpp>
#include <opc/text.hpp>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>

namespace opc::util {

namespace fs = qel::filesystem;

namespace {

// Creates temporary files and folders and ties each to a guard object that deletes it when the
// guard goes out of scope. Empty arguments are first replaced by defaults; a file is then created
// directly under its new name, while a folder gets a free name from getTempName and is created in
// a separate step. A guard holds a name and an ownership flag, and its destructor acts only while
// the flag is set. Moving a guard hands both over, and release() drops the duty to delete but
// keeps the name.
struct TempArgs {
  std::u16string folder;
  std::u16string prefix;
  std::u16string extension;
};

// Each argument falls back on its own, so three empty strings give the temp folder, "." and
// ".tmp". getTempDir() runs only when folder is empty, and its Exception then passes through to
// the caller.
TempArgs withDefaults(const std::u16string& folder, const std::u16string& prefix,
                      const std::u16string& extension) {
  return TempArgs{folder.empty() ? getTempDir() : folder, prefix.empty() ? u"." : prefix,
                  extension.empty() ? u".tmp" : extension};
}

constexpr std::uint32_t kOwnerOnly = 0700;

struct FileCloser {
  // Only the failure paths get here; a successful creation closes explicitly.
  void operator()(std::FILE* file) const noexcept { (void)std::fclose(file); }
};

} // namespace

std::u16string getTempDir() {
  try {
    std::u16string folder = fs::temp_directory_name();
    if (folder.empty()) folder = fs::get_current_path();
    return detail::normalizePath(folder);
  } catch (const fs::FsysExceptionBase& e) {
    throw Exception(e.what(), boost::system::error_code());
  }
}

// Nothing is created here: the name is known to be free only at the moment exists() was asked, so
// whoever uses it must create the entry in a way that fails if it is already there.
std::u16string getTempName(const std::u16string& folder, const std::u16string& prefix,
                           const std::u16string& extension) {
  const TempArgs args = withDefaults(folder, prefix, extension);
  std::u16string candidate;
  do {
    candidate = fs::tmpnam(args.folder, args.prefix, args.extension);
  } while (fs::exists(candidate));
  return detail::normalizePath(candidate);
}

// ---- TempfileGuard ------------------------------------------------------------

TempfileGuard::TempfileGuard(const std::u16string& folder, const std::u16string& prefix,
                             const std::u16string& extension)
    : owns_(false), name_() {
  name_ = generateTempFile(folder, prefix, extension);
  // Set last, so the guard claims a file only once one exists. If generateTempFile throws, the
  // constructor fails, no destructor runs, and that function has done its own cleanup.
  owns_ = true;
}

TempfileGuard::~TempfileGuard() {
  if (!owns_) return;
  try {
    fs::remove(name_);
  } catch (...) {
    // Nothing to report from a destructor; the file stays.
  }
}

TempfileGuard::TempfileGuard(TempfileGuard&& other) noexcept
    : owns_(std::exchange(other.owns_, false)), name_(std::move(other.name_)) {
  // A moved-from string has an unspecified value; clearing it makes getFileName() on the emptied
  // guard return an empty string.
  other.name_.clear();
}

TempfileGuard& TempfileGuard::operator=(TempfileGuard&& other) noexcept {
  if (this != &other) {
    // old takes over the file held so far and deletes it at the end of this block. Without the
    // self-check above, a self-assignment would delete the guard's own file here.
    TempfileGuard old(std::move(*this));
    owns_ = std::exchange(other.owns_, false);
    name_ = std::move(other.name_);
    other.name_.clear();
  }
  return *this;
}

std::u16string TempfileGuard::getFileName() const {
  return name_;
}

void TempfileGuard::release() {
  owns_ = false;
}

std::u16string TempfileGuard::generateTempFile(const std::u16string& folder,
                                               const std::u16string& prefix,
                                               const std::u16string& extension) const {
  const TempArgs args = withDefaults(folder, prefix, extension);
  std::u16string name;
  std::unique_ptr<std::FILE, FileCloser> file(
      fs::tmpfile(name, args.folder, args.prefix, args.extension));
  if (!file) throw Exception("Temp file could not be created", boost::system::error_code());
  // The pointer is released before fclose because the stream is gone afterwards even if closing
  // fails, and the deleter must not close it again.
  try {
    // A file that could not even be closed is no usable temporary file.
    if (std::fclose(file.release()) != 0)
      throw Exception("Temp file could not be created", boost::system::error_code());
    return detail::normalizePath(name);
  } catch (...) {
    try {
      // Uses the name as tmpfile gave it, since normalizePath may be the call that failed. A
      // failure here is swallowed so that the throw below passes on the first error.
      fs::remove(name);
    } catch (...) {
    }
    throw;
  }
}

// ---- TempdirGuard -------------------------------------------------------------

TempdirGuard::TempdirGuard(const std::u16string& folder, const std::u16string& prefix,
                           const std::u16string& extension)
    : owns_(false), name_() {
  name_ = generateTempDir(folder, prefix, extension);
  owns_ = true;
}

TempdirGuard::~TempdirGuard() {
  if (!owns_) return;
  try {
    // Unlike the file guard, this also deletes whatever was put into the folder since.
    fs::remove_all(name_);
  } catch (...) {
    // Nothing to report from a destructor; what could not be removed stays.
  }
}

TempdirGuard::TempdirGuard(TempdirGuard&& other) noexcept
    : owns_(std::exchange(other.owns_, false)), name_(std::move(other.name_)) {
  other.name_.clear();
}

TempdirGuard& TempdirGuard::operator=(TempdirGuard&& other) noexcept {
  if (this != &other) {
    TempdirGuard old(std::move(*this));
    owns_ = std::exchange(other.owns_, false);
    name_ = std::move(other.name_);
    other.name_.clear();
  }
  return *this;
}

std::u16string TempdirGuard::getDirectoryName() const {
  return name_;
}

void TempdirGuard::release() {
  owns_ = false;
}

std::u16string TempdirGuard::generateTempDir(const std::u16string& folder,
                                             const std::u16string& prefix,
                                             const std::u16string& extension) const {
  std::u16string name = getTempName(folder, prefix, extension);
  try {
    // The native call refuses an existing entry, so a folder that someone
    // made at this name in the meantime is never adopted and later removed.
    // Owner-only, as mkdtemp makes it: the folder is often in a shared /tmp.
    fs::create_directory(name, kOwnerOnly);
  } catch (const fs::FsysExceptionBase& e) {
    std::string message = std::string("Temporary directory could not be created. ") + e.what();
    if (!e.path().empty()) {
      // The path may not convert to the default encoding. The UTF-8 fallback keeps that second
      // failure from replacing the report about the folder.
      try {
        message += ": " + toUDEString(e.path());
      } catch (...) {
        message += ": " + detail::toUTF8String(e.path(), false);
      }
    }
    throw Exception(message, boost::system::error_code());
  }
  return name;
}

} // namespace opc::util
