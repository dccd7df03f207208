// SPDX-License-Identifier: Apache-2.0
#pragma once

// Private helpers of the native file-system layer: the owned descriptor and
// the system-call wrappers that every native_*.cpp shares. Each call is
// wrapped once here (EINTR retried, short transfers looped).

#include "platform/filesystem/filesystem.hpp"
#include "base/syscalls.hpp"

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <utility>

namespace qel::filesystem::native {

/// Path bytes for a system call; throws FileNameConversionFailure.
std::string sysPath(const std::u16string& path);

/// Fills a file_status from a stat record.
file_status statusFromStat(const struct stat& st);
/// Maps the S_IFMT bits onto the type word.
std::uint32_t typeFromMode(mode_t mode) noexcept;

/// Appends the UTF-16 form of file-system bytes to `out` (undecodable bytes
/// as U+DC80..U+DCFF). ASCII takes a fast path.
void appendFromFilesystem(std::u16string& out, const char* bytes, std::size_t n);

/// Copies the rest of `in` from its offset to `out` at its offset with the
/// kernel's copy (reflink, copy_file_range, then read/write); throws with
/// `from` or `to` named as the failing side.
void copyContent(int in, int out, const std::u16string& from, const std::u16string& to);

/// The version tag of the file `st` describes (file_version).
std::string versionOf(const struct stat& st);
/// Throws, naming `path`, unless `st` describes a regular file: a folder is
/// FileIsDirectory, anything else InvalidOperation.
void checkVersionable(const struct stat& st, const std::u16string& path);

/// Completes a rename(2) of `from` onto `to` (both relative to `dir`, or
/// AT_FDCWD) that succeeded. Where both names still are one entry with one
/// link, they were two spellings of one name on a case-insensitive file
/// system, which the kernel takes as a no-op; the entry (a file, a folder or
/// a link) then goes through a fresh name beside `to`, so that `to` is the
/// spelling stored. Two hard links of one file are left as they are. 0, or
/// -1 with errno.
int renameCaseOnly(int dir, const std::string& from, const std::string& to);

/// fsyncs the folder that holds `path` (its parent, or "." for a bare
/// name). EINVAL (no folder sync on this file system) counts as success.
void syncParentFolder(const std::u16string& path);

} // namespace qel::filesystem::native
