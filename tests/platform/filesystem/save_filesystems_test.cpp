// SPDX-License-Identifier: Apache-2.0
// What only the native save object shows on file systems users mount: on
// bindfs, a FUSE file system without unnamed files, the pending file between
// the save's steps; on a case-insensitive ext4 folder, another spelling of
// the target's name. The whole save on xfs, btrfs and bindfs, through the
// public operations, is checked by LocalSaveOnFileSystem. Each test mounts in
// a mount namespace of its own (support/mounted_file_system.hpp) and skips
// with the reason where it cannot (not root, no loop devices, no FUSE, a
// tool not installed, a kernel without the file system).

#include "platform/filesystem/filesystem.hpp"
#include "support/mounted_file_system.hpp"
#include "support/test_support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = qel::filesystem;
namespace sfs = std::filesystem;
using namespace opcfs_test;

class NativeSaveOnBindfs : public MountTest {};
class CaseInsensitiveSave : public MountTest {};

// Where there are no unnamed files the new file has a name from the start:
// hidden and owner-only (0600) until finish() gives it the old file's mode,
// and gone once the save is dropped.
TEST_F(NativeSaveOnBindfs, ThePendingFileIsOwnerOnlyUntilFinishAndGoneWhenDropped) {
  mountAt(kBindfs);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string target = mnt_ + "/pkg";
  std::ofstream(target) << "old";
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  {
    fs::save_file file(u16(target));
    file.buffer().sputn("new", 3);
    std::vector<std::string> names = namesIn(mnt_);
    names.erase(std::remove(names.begin(), names.end(), "pkg"), names.end());
    ASSERT_EQ(names.size(), 1u) << "bindfs now has unnamed files: this test no longer sees a "
                                   "named pending file";
    EXPECT_EQ(names[0].front(), '.');
    const std::string pending = mnt_ + "/" + names[0];
    EXPECT_EQ(statOf(pending).st_mode & 07777, 0600u) << "before finish()";
    file.finish();
    EXPECT_EQ(statOf(pending).st_mode & 07777, 0644u) << "after finish()";
  }
  EXPECT_EQ(namesIn(mnt_), std::vector<std::string>{"pkg"});
  EXPECT_EQ(readFile("mnt/pkg"), "old");
}

// On a case-insensitive folder (ext4 with casefold) another spelling of a
// name is the same entry: a save through it updates the one file, and a
// backup under another spelling of the file's own name is refused, as it
// would be the file itself.
TEST_F(CaseInsensitiveSave, AnotherSpellingIsTheSameFile) {
  const FileSystemCase caseFolded{"case-insensitive ext4",
                                  "ext4",
                                  "mkfs.ext4",
                                  true,
                                  {"-O", "casefold", "-E", "encoding=utf8"}};
  mountAt(caseFolded);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string chattr = findProgram("chattr");
  if (chattr.empty()) GTEST_SKIP() << "chattr is not installed (e2fsprogs)";
  const std::string folder = mnt_ + "/folded";
  sfs::create_directory(folder);
  if (runToEnd({chattr, "+F", folder}, path("chattr.log")) != 0)
    GTEST_SKIP() << "no case-insensitive folders here:\n" << contentOf(path("chattr.log"));
  std::ofstream(folder + "/one") << "old";

  {
    fs::save_file file(u16(folder + "/ONE"));
    EXPECT_TRUE(file.has_old_file());
    file.buffer().sputn("new", 3);
    file.finish();
    try {
      file.keep_backup(u16(folder + "/One"));
      ADD_FAILURE() << "a backup onto the file itself";
    } catch (const fs::InvalidArgument& e) {
      EXPECT_EQ(e.path(), u16(folder + "/One"));
    }
    file.keep_backup(u16(folder + "/ONE.bak"));
    file.install();
  }
  EXPECT_EQ(namesIn(folder).size(), 2u);
  EXPECT_EQ(contentOf(folder + "/one"), "new");
  EXPECT_EQ(contentOf(folder + "/one.bak"), "old");
}

} // namespace
