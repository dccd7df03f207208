// What reaches stable storage: the fsync calls of copy_file, rename and the
// output stream, seen through an fsync of this test program that stands in
// for the C library's and can be told to fail.

#include "platform/filesystem/filesystem.hpp"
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

struct SyncShim {
  bool recording = false;
  std::vector<std::string> synced; // what each fsync named, in order
  int failFolders = 0;             // errno to fail folder syncs with
  int failFiles = 0;               // errno to fail file syncs with
  std::function<void(const std::string&)> onSync;
};

SyncShim& shim() {
  static SyncShim s;
  return s;
}

std::string nameOf(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

} // namespace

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
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace {

namespace fs = qel::filesystem;
using opcfs_test::TempDirTest;

class NativeDurability : public TempDirTest {
protected:
  void SetUp() override {
    TempDirTest::SetUp();
    shim() = SyncShim();
    shim().recording = true;
    // /proc names the folder by its resolved path.
    char* real = ::realpath(path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    real_ = real;
    std::free(real);
  }
  void TearDown() override {
    shim() = SyncShim();
    TempDirTest::TearDown();
  }
  std::string real(const std::string& name = "") const {
    return name.empty() ? real_ : real_ + "/" + name;
  }
  int count(const std::string& name) const {
    int n = 0;
    for (const auto& s : shim().synced)
      n += s == name;
    return n;
  }
  std::string real_;
};

TEST_F(NativeDurability, CopyFileSyncsTheDestination) {
  writeFile("src", "content");
  fs::copy_file(upath("src"), upath("dst"), std::filesystem::copy_options::none);
  EXPECT_EQ(count(real("dst")), 1);
  EXPECT_EQ(readFile("dst"), "content");
}

TEST_F(NativeDurability, FailedSyncFailsTheCopyAndRemovesWhatItCreated) {
  writeFile("src", "content");
  shim().failFiles = EIO;
  EXPECT_THROW(fs::copy_file(upath("src"), upath("dst"), std::filesystem::copy_options::none),
               fs::SystemError);
  EXPECT_NE(::access(path("dst").c_str(), F_OK), 0);
}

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

TEST_F(NativeDurability, FolderSyncFailureThrowsAfterTheRenameExceptEinval) {
  struct Case {
    const char* name;
    int err;
    bool throws;
  } cases[] = {{"EIO", EIO, true}, {"EINVAL: cannot sync folders", EINVAL, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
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

TEST_F(NativeDurability, StreamFlushAndCloseSync) {
  fs::basic_ofstream<char> out(upath("f"));
  out << "one";
  out.flush();
  EXPECT_EQ(count(real("f")), 1);
  EXPECT_EQ(readFile("f"), "one");
  out.flush(); // nothing new written: nothing to sync
  EXPECT_EQ(count(real("f")), 1);
  out << "two";
  shim().failFiles = EIO;
  out.close();
  EXPECT_TRUE(out.fail());
  EXPECT_EQ(count(real("f")), 2);
}

} // namespace
