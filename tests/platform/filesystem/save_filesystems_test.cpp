// SPDX-License-Identifier: Apache-2.0
// The native save on file systems users mount: xfs and btrfs on loop
// images, and bindfs, a FUSE file system without unnamed files. Each runs
// when the machine can mount it (root, the mkfs tools, loop devices, FUSE),
// and is skipped with the reason otherwise.

#include "platform/filesystem/filesystem.hpp"
#include "support/native_save.hpp"
#include "support/test_support.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = qel::filesystem;
namespace sfs = std::filesystem;
using namespace opcfs_test;

struct Mounted {
  const char* name;
  const char* tool;      // what must be installed
  const char* imageSize; // for a loop image; nullptr for FUSE
  bool unnamedFiles;     // O_TMPFILE works there
};

const Mounted kFileSystems[] = {
    {"xfs", "mkfs.xfs", "320M", true},
    {"btrfs", "mkfs.btrfs", "256M", true},
    {"bindfs", "bindfs", nullptr, false},
};

void PrintTo(const Mounted& m, std::ostream* os) {
  *os << m.name;
}

bool quiet(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

class SaveOnFileSystem : public opcfs_test::TempDirTest,
                         public ::testing::WithParamInterface<Mounted> {
protected:
  void SetUp() override {
    TempDirTest::SetUp();
    const Mounted& m = GetParam();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount " << m.name;
    if (!haveCommand(m.tool)) GTEST_SKIP() << m.tool << " is not installed";
    mount_ = path("mnt");
    sfs::create_directory(mount_);
    if (m.imageSize != nullptr) {
      const std::string image = path("image");
      if (!quiet("truncate -s " + std::string(m.imageSize) + " '" + image + "' && " + m.tool +
                 " -q '" + image + "'"))
        GTEST_SKIP() << m.tool << " could not make an image";
      if (!quiet("mount -o loop '" + image + "' '" + mount_ + "'"))
        GTEST_SKIP() << "no loop mount of " << m.name << " here";
    } else {
      if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
      const std::string below = path("below");
      sfs::create_directory(below);
      if (!quiet("bindfs '" + below + "' '" + mount_ + "'"))
        GTEST_SKIP() << "bindfs could not mount here";
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_ && !quiet("umount '" + mount_ + "'"))
      ADD_FAILURE() << "could not unmount " << mount_;
    TempDirTest::TearDown();
  }
  std::string at(const std::string& name) const { return mount_ + "/" + name; }

  std::string mount_;
  bool mounted_ = false;
};

class CaseInsensitiveSave : public opcfs_test::TempDirTest {};

TEST_P(SaveOnFileSystem, NewAndReplacedFilesWithTheirBackupAndAttributes) {
  const Mounted& m = GetParam();
  saveNative(at("fresh"), "fresh", ".bak");
  EXPECT_EQ(statOf(at("fresh")).st_mode & 07777, 0644u & ~fs::process_umask());

  std::ofstream(at("pkg")) << "old";
  ASSERT_EQ(::chmod(at("pkg").c_str(), 0640), 0);
  const bool userAttributes = ::setxattr(at("pkg").c_str(), "user.note", "kept", 4, 0) == 0;
  const bool acls = quiet("setfacl -m u:65534:r '" + at("pkg") + "'");
  const ino_t oldInode = statOf(at("pkg")).st_ino;
  saveNative(at("pkg"), "new", ".bak");
  std::ifstream in(at("pkg")), bak(at("pkg.bak"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(bak), {}), "old");
  EXPECT_EQ(statOf(at("pkg")).st_mode & 07777, 0640u);
  EXPECT_EQ(statOf(at("pkg.bak")).st_mode & 07777, 0640u);
  if (m.imageSize != nullptr) {
    EXPECT_EQ(statOf(at("pkg.bak")).st_ino, oldInode);
  }
  for (const char* name : {"pkg", "pkg.bak"}) {
    SCOPED_TRACE(name);
    char value[16] = {};
    if (userAttributes) {
      EXPECT_EQ(::getxattr(at(name).c_str(), "user.note", value, sizeof value), 4);
      EXPECT_EQ(std::string(value, 4), "kept");
    }
    if (acls) {
      EXPECT_TRUE(quiet("getfacl -cpn '" + at(name) + "' | grep -q '^user:65534:r--'"));
    }
  }
  std::printf("[%s] user attributes %s, ACLs %s\n", m.name, userAttributes ? "kept" : "not held",
              acls ? "kept" : "not held");
  EXPECT_EQ(namesIn(mount_), (std::vector<std::string>{"fresh", "pkg", "pkg.bak"}));
}

// Where there are no unnamed files the new file has a name from the start:
// owner-only (0600) until finish() gives it the old file's mode, and gone
// once the save is dropped. With unnamed files nothing shows at all.
TEST_P(SaveOnFileSystem, WhatAnUnfinishedSaveShowsInTheFolder) {
  const Mounted& m = GetParam();
  std::ofstream(at("pkg")) << "old";
  ASSERT_EQ(::chmod(at("pkg").c_str(), 0644), 0);
  {
    fs::save_file file(u16(at("pkg")));
    file.buffer().sputn("new", 3);
    const auto temporaries = [&] {
      std::vector<std::string> names = namesIn(mount_);
      names.erase(std::remove(names.begin(), names.end(), "pkg"), names.end());
      return names;
    };
    if (m.unnamedFiles) {
      EXPECT_TRUE(temporaries().empty());
    } else {
      const std::vector<std::string> names = temporaries();
      ASSERT_EQ(names.size(), 1u);
      EXPECT_EQ(names[0].front(), '.');
      EXPECT_EQ(statOf(at(names[0])).st_mode & 07777, 0600u) << "before finish()";
      file.finish();
      EXPECT_EQ(statOf(at(names[0])).st_mode & 07777, 0644u) << "after finish()";
    }
  }
  EXPECT_EQ(namesIn(mount_), std::vector<std::string>{"pkg"});
}

// On a case-insensitive folder (ext4 with casefold) another spelling of a
// name is the same entry: a save through it updates the one file, and a
// backup under another spelling of the file's own name is refused, as it
// would be the file itself.
TEST_F(CaseInsensitiveSave, AnotherSpellingIsTheSameFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a loop image";
  if (!quiet("command -v mkfs.ext4 && command -v chattr")) GTEST_SKIP() << "e2fsprogs is missing";
  const std::string image = path("image"), mount = path("mnt");
  sfs::create_directory(mount);
  if (!quiet("truncate -s 64M '" + image + "' && mkfs.ext4 -q -O casefold -E encoding=utf8 '" +
             image + "'"))
    GTEST_SKIP() << "mkfs.ext4 cannot make a case-insensitive file system";
  if (!quiet("mount -o loop '" + image + "' '" + mount + "'"))
    GTEST_SKIP() << "the kernel cannot mount a case-insensitive ext4 here";
  struct Unmount {
    std::string at;
    ~Unmount() { quiet("umount '" + at + "'"); }
  } unmount{mount};
  const std::string folder = mount + "/folded";
  sfs::create_directory(folder);
  if (!quiet("chattr +F '" + folder + "'")) GTEST_SKIP() << "no case-insensitive folders here";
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
  std::ifstream in(folder + "/one"), bak(folder + "/one.bak");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(bak), {}), "old");
}

std::string fileSystemName(const ::testing::TestParamInfo<Mounted>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(FileSystems, SaveOnFileSystem, ::testing::ValuesIn(kFileSystems),
                         fileSystemName);

} // namespace
