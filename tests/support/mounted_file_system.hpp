// SPDX-License-Identifier: Apache-2.0
#pragma once

// The file systems users mount besides the build's own, for the tests of the
// save on them: a file system made on a loop image (xfs, btrfs, ext4), or
// bindfs, a FUSE file system without unnamed files (O_TMPFILE). Each test
// mounts in a mount namespace of its own (mount_namespace.hpp), so nothing
// stays mounted after it, even when it crashes; it skips with the reason
// where that cannot be done (not root, no loop devices, no FUSE, a tool not
// installed, a kernel without the file system). Programs are started with
// posix_spawn, never through a shell, and the FUSE daemon is the test's own
// child, reaped when the test ends.

#include "support/mount_namespace.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace opcfs_test {

/// A file system to mount for a test.
struct FileSystemCase {
  const char* name;  // the test's name suffix
  const char* type;  // a loop image's type; nullptr for bindfs
  const char* mkfs;  // the program that makes the image
  bool unnamedFiles; // whether O_TMPFILE works there
  /// Options of `mkfs` for a feature the tools or the kernel may lack; when
  /// given, their refusal to make or mount the image is a skip.
  std::vector<std::string> features = {};
};

inline void PrintTo(const FileSystemCase& c, std::ostream* out) {
  *out << c.name;
}

inline const FileSystemCase kXfs{"xfs", "xfs", "mkfs.xfs", true};
inline const FileSystemCase kBtrfs{"btrfs", "btrfs", "mkfs.btrfs", true};
inline const FileSystemCase kBindfs{"bindfs", nullptr, nullptr, false};
/// The file systems every save test runs on.
inline const FileSystemCase kMountedFileSystems[] = {kXfs, kBtrfs, kBindfs};

/// The test's name suffix of a case, for INSTANTIATE_TEST_SUITE_P.
inline std::string fileSystemName(const ::testing::TestParamInfo<FileSystemCase>& info) {
  return info.param.name;
}

/// The full path of program `name` on PATH or in the system's folders;
/// empty when it is not installed.
inline std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "";
  folders += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream list(folders);
  std::string folder;
  while (std::getline(list, folder, ':')) {
    const std::string candidate = folder + "/" + name;
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

/// Starts `args` (args[0] a full path) with its output and errors into
/// `log`; returns the child's id, or -1 with `errno`.
inline pid_t startProgram(const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv;
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

/// Runs `args` to its end; the exit status, or -1 when it did not exit.
inline int runToEnd(const std::vector<std::string>& args, const std::string& log) {
  const pid_t pid = startProgram(args, log);
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// What the file at `path` holds; empty when it cannot be read.
inline std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Whether the running kernel has file system `type` (/proc/filesystems).
inline bool kernelHas(const std::string& type) {
  std::ifstream in("/proc/filesystems");
  std::string line;
  while (std::getline(in, line))
    if (line.size() >= type.size() &&
        line.compare(line.size() - type.size(), type.size(), type) == 0 &&
        (line.size() == type.size() || line[line.size() - type.size() - 1] == '\t'))
      return true;
  return false;
}

/// Whether something is mounted at `folder` in this mount namespace.
inline bool mountedAt(const std::string& folder) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    if (point == folder) return true;
  }
  return false;
}

/// A test folder in a mount namespace of the test's own, where mountAt()
/// mounts a file system at mnt_; unmounted, and its FUSE daemon reaped, when
/// the test ends. mountAt() skips or fails the test as gtest does: check
/// IsSkipped() and HasFatalFailure() after it.
class MountTest : public TempDirTest {
protected:
  void SetUp() override {
    TempDirTest::SetUp();
    const std::string why = enterPrivateMountNamespace();
    if (!why.empty()) GTEST_SKIP() << why;
  }

  void TearDown() override {
    if (mounted_ && ::umount2(mnt_.c_str(), 0) != 0) ::umount2(mnt_.c_str(), MNT_DETACH);
    if (fuse_ > 0) {
      // The daemon ends once its file system is unmounted; it gets 5 s.
      int status = 0;
      pid_t done = 0;
      for (int i = 0; i < 250 && (done = ::waitpid(fuse_, &status, WNOHANG)) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (done == 0) {
        ::kill(fuse_, SIGKILL);
        ::waitpid(fuse_, &status, 0);
      }
    }
    TempDirTest::TearDown();
  }

  /// Mounts `c` at mnt_ (the test folder's "mnt").
  void mountAt(const FileSystemCase& c) {
    mnt_ = path("mnt");
    std::filesystem::create_directories(mnt_);
    if (c.type != nullptr)
      mountImage(c);
    else
      mountBindfs();
  }

  std::string mnt_;

private:
  // xfsprogs refuses images under 300 MB; the image is sparse.
  static constexpr off_t kImageBytes = off_t{320} << 20;

  void mountImage(const FileSystemCase& c) {
    if (::access("/dev/loop-control", R_OK | W_OK) != 0)
      GTEST_SKIP() << "no loop devices here (/dev/loop-control: " << std::strerror(errno) << ")";
    const std::string mkfs = findProgram(c.mkfs);
    if (mkfs.empty()) GTEST_SKIP() << c.mkfs << " is not installed";
    const std::string mount = findProgram("mount");
    if (mount.empty()) GTEST_SKIP() << "mount is not installed (util-linux)";
    const std::string image = path("fs.img");
    const std::string log = path("mount.log");
    {
      std::ofstream(image).close();
      ASSERT_EQ(::truncate(image.c_str(), kImageBytes), 0) << std::strerror(errno);
    }
    std::vector<std::string> make{mkfs, "-q"};
    make.insert(make.end(), c.features.begin(), c.features.end());
    make.push_back(image);
    if (runToEnd(make, log) != 0) {
      if (!c.features.empty())
        GTEST_SKIP() << c.mkfs << " cannot make a " << c.name << " image:\n" << contentOf(log);
      FAIL() << c.mkfs << " failed:\n" << contentOf(log);
    }
    if (runToEnd({mount, "-t", c.type, "-o", "loop", image, mnt_}, log) != 0) {
      if (!kernelHas(c.type))
        GTEST_SKIP() << "the kernel has no " << c.type << ":\n" << contentOf(log);
      if (!c.features.empty())
        GTEST_SKIP() << "the kernel cannot mount a " << c.name << " image:\n" << contentOf(log);
      FAIL() << "could not mount the " << c.type << " image:\n" << contentOf(log);
    }
    mounted_ = true;
    ASSERT_TRUE(mountedAt(mnt_)) << "mount succeeded, but nothing is mounted at " << mnt_;
  }

  void mountBindfs() {
    const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) GTEST_SKIP() << "no FUSE here (/dev/fuse: " << std::strerror(errno) << ")";
    ::close(fuse);
    const std::string bindfs = findProgram("bindfs");
    if (bindfs.empty()) GTEST_SKIP() << "bindfs is not installed";
    const std::string backing = path("backing");
    const std::string log = path("bindfs.log");
    std::filesystem::create_directories(backing);
    // In the foreground, so that the daemon is this test's child.
    fuse_ = startProgram({bindfs, "-f", backing, mnt_}, log);
    ASSERT_GT(fuse_, 0) << "cannot start bindfs: " << std::strerror(errno);
    for (int i = 0; i < 500 && !mountedAt(mnt_); ++i) {
      int status = 0;
      if (::waitpid(fuse_, &status, WNOHANG) == fuse_) {
        fuse_ = 0;
        FAIL() << "bindfs ended before mounting:\n" << contentOf(log);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(mountedAt(mnt_)) << "bindfs did not mount in 10 s:\n" << contentOf(log);
    mounted_ = true;
  }

  bool mounted_ = false;
  pid_t fuse_ = 0;
};

/// A MountTest with the file system of its parameter mounted before the
/// test starts.
class MountedFileSystemTest : public MountTest,
                              public ::testing::WithParamInterface<FileSystemCase> {
protected:
  void SetUp() override {
    MountTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    mountAt(GetParam());
  }
};

} // namespace opcfs_test
