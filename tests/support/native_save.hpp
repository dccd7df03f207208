// SPDX-License-Identifier: Apache-2.0
#pragma once

// One whole native save, for the tests of the native save object that check
// what a save leaves behind rather than its single steps.

#include "platform/filesystem/filesystem.hpp"
#include "support/test_support.hpp"

#include <ios>
#include <string>

namespace opcfs_test {

/// Saves `content` over the native `target`: content, attributes, a backup
/// named by `backupExt` after the replaced file (when there is an old file),
/// install. Returns the replaced path.
inline std::u16string saveNative(const std::string& target, const std::string& content,
                                 const char* backupExt = nullptr,
                                 qel::filesystem::save_options options = {}) {
  qel::filesystem::save_file file(u16(target), options);
  file.buffer().sputn(content.data(), static_cast<std::streamsize>(content.size()));
  file.finish();
  if (backupExt != nullptr && file.has_old_file())
    file.keep_backup(file.replaced_path() + u16(backupExt));
  file.install();
  return file.replaced_path();
}

} // namespace opcfs_test
