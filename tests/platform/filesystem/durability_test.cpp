// SPDX-License-Identifier: Apache-2.0
// What reaches stable storage: the fsync calls of the safe save's file and
// of rename, and that plain copies and streams make none, seen through an fsync of this test
// program that stands in for the C library's and can be told to fail.

#include "platform/filesystem/filesystem.hpp"
#include "support/native_save.hpp"
#include "support/test_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace {

// Shared between the tests and the replacement fsync below. While recording is false, calls go
// straight to the kernel and the other fields have no effect.
struct SyncShim {
  bool recording = false;
  std::vector<std::string> synced; // what each fsync named, in order
  int failFolders = 0;             // errno to fail folder syncs with
  int failFiles = 0;               // errno to fail file syncs with
  // Runs before the real sync or the simulated failure, so a test can look at the files as they
  // are at that moment.
  std::function<void(const std::string&)> onSync;
};

// Built on first use, so an fsync made during the start of the program would also find it ready.
SyncShim& shim() {
  static SyncShim s;
  return s;
}

// Linux shows each open descriptor as a link to its path. readlink adds no terminating zero, hence
// the explicit length; a failure gives an empty name.
std::string nameOf(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

} // namespace

// C linkage gives the function the plain symbol name that the library code calls. A simulated
// failure sets errno and returns -1 without syncing, and the call is recorded all the same. A
// descriptor that fstat cannot examine is treated as a file.
extern "C" int fsync(int fd) {
  SyncShim& s = shim();
  if (s.recording) {
    const std::string name = nameOf(fd);
    s.synced.push_back(name);
    if (s.onSync) s.onSync(name);
    struct stat st;
    const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    const int fail = folder ? s.failFolders : s.failFiles;
    if (fail != 0) {
      errno = fail;
      return -1;
    }
  }
  // The kernel is called directly because a call to fsync would come back to this function.
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace {

namespace fs = qel::filesystem;
using opcfs_test::TempDirTest;

class NativeDurability : public TempDirTest {
protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The recorder is global to the program, so names, callbacks and failures of an earlier test
    // have to be cleared first.
    shim() = SyncShim();
    shim().recording = true;
    // /proc names the folder by its resolved path.
    char* real = ::realpath(path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    real_ = real;
    std::free(real);
  }
  void TearDown() override {
    // Cleared before the base class cleans up: onSync may refer to locals of the test body, which
    // no longer exist.
    shim() = SyncShim();
    TempDirTest::TearDown();
  }
  std::string real(const std::string& name = "") const {
    return name.empty() ? real_ : real_ + "/" + name;
  }
  // Counts exact matches of the full resolved path, so callers pass the result of real().
  int count(const std::string& name) const {
    int n = 0;
    for (const auto& s : shim().synced)
      n += s == name;
    return n;
  }
  std::string real_;
};

// Plain copies and streams cost what cp and std::ofstream cost.
TEST_F(NativeDurability, PlainCopiesAndStreamsDoNotSync) {
  writeFile("src", "content");
  fs::copy_file(upath("src"), upath("copy"), std::filesystem::copy_options::none);
  EXPECT_EQ(readFile("copy"), "content");
  {
    // endl and pubsync only hand buffered text to the system; neither may turn into an fsync.
    fs::basic_ofstream<char> out(upath("stream"));
    out << "line" << std::endl;
    out.close();
  }
  fs::fd_streambuf buf;
  ASSERT_TRUE(buf.open(path("buffer"), std::ios_base::out));
  buf.sputn("x", 1);
  EXPECT_EQ(buf.pubsync(), 0);
  EXPECT_TRUE(buf.close());
  EXPECT_TRUE(shim().synced.empty()) << shim().synced.front();
}

TEST_F(NativeDurability, SaveFileSyncsOnceBeforeTheRenameAndTheFolderAfter) {
  writeFile("target", "old");
  std::size_t syncsBeforeInstall = 0;
  bool renamedBeforeFolderSync = false;
  shim().onSync = [&](const std::string& name) {
    if (name == real()) renamedBeforeFolderSync = readFile("target") == "new";
  };
  {
    fs::save_file file(upath("target"));
    file.buffer().sputn("new", 3);
    file.finish();
    syncsBeforeInstall = shim().synced.size();
    EXPECT_EQ(readFile("target"), "old");
    file.install();
  }
  EXPECT_EQ(syncsBeforeInstall, 1u);
  ASSERT_EQ(shim().synced.size(), 2u);
  EXPECT_EQ(shim().synced[1], real());
  EXPECT_TRUE(renamedBeforeFolderSync);
}

// The backup is the old file under a new name: its data is on disk already,
// so the save syncs the new content once and the folder once, whose sync
// after the rename also keeps the backup's new name.
TEST_F(NativeDurability, ABackupByHardLinkAddsNoSync) {
  writeFile("target", "old");
  bool backupNamedBeforeFolderSync = false;
  shim().onSync = [&](const std::string& name) {
    if (name == real()) backupNamedBeforeFolderSync = readFile("target.bak") == "old";
  };
  opcfs_test::saveNative(path("target"), "new", ".bak");
  ASSERT_EQ(shim().synced.size(), 2u);
  EXPECT_EQ(shim().synced[1], real());
  EXPECT_TRUE(backupNamedBeforeFolderSync);
  EXPECT_EQ(readFile("target"), "new");
}

TEST_F(NativeDurability, FailedSyncFailsTheSaveAndLeavesNothing) {
  writeFile("target", "old");
  shim().failFiles = EIO;
  {
    fs::save_file file(upath("target"));
    file.buffer().sputn("new", 3);
    EXPECT_THROW(file.finish(), fs::SystemError);
  }
  EXPECT_EQ(readFile("target"), "old");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"target"});
}

// Source and destination lie in different folders, which tells a sync of the destination's folder
// from one of the source's.
TEST_F(NativeDurability, RenameSyncsTheDestinationFolderAfterTheRename) {
  ASSERT_EQ(::mkdir(path("sub").c_str(), 0755), 0);
  writeFile("new", "new");
  writeFile("sub/target", "old");
  bool renamedBeforeSync = false;
  shim().onSync = [&](const std::string& name) {
    if (name == real("sub")) renamedBeforeSync = readFile("sub/target") == "new";
  };
  fs::rename(upath("new"), upath("sub/target"));
  EXPECT_EQ(count(real("sub")), 1);
  EXPECT_TRUE(renamedBeforeSync);
}

// An exception from rename does not mean that the old file is still in place: the sync comes after
// the rename, which is not undone. EINVAL is tolerated because some file systems cannot sync a
// folder.
TEST_F(NativeDurability, FolderSyncFailureThrowsAfterTheRenameExceptEinval) {
  struct Case {
    const char* name;
    int err;
    bool throws;
  } cases[] = {{"EIO", EIO, true}, {"EINVAL: cannot sync folders", EINVAL, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row writes its own name as content, so the second row cannot pass on what the first
    // left in target.
    writeFile("new", c.name);
    shim().failFolders = c.err;
    if (c.throws) {
      try {
        fs::rename(upath("new"), upath("target"));
        ADD_FAILURE() << "no failure reported";
      } catch (const fs::SystemError& e) {
        EXPECT_EQ(e.system_error(), static_cast<unsigned>(c.err));
      }
    } else {
      fs::rename(upath("new"), upath("target"));
    }
    EXPECT_EQ(readFile("target"), c.name); // the rename took place either way
  }
}

} // namespace
