// SPDX-License-Identifier: Apache-2.0
#pragma once

// Shared test helpers: a fresh folder per test, what a folder holds, the
// status of a path, the machine's tools, and running a check as an
// unprivileged user (tests run as root in CI, where permission checks would
// otherwise pass for the wrong reason).

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace opcfs_test {

inline std::u16string u16(const std::string& utf8) {
  // Test paths are ASCII or explicit escapes; a byte-wise widening suffices
  // for ASCII, anything else must be built by the test itself.
  return std::u16string(utf8.begin(), utf8.end());
}

inline std::string narrow(const std::u16string& ascii) {
  std::string out;
  for (char16_t c : ascii)
    out.push_back(static_cast<char>(c));
  return out;
}

/// Makes a fresh folder, named `prefix` and a random part, under the
/// system's temporary folder ($TMPDIR, else /tmp).
inline std::filesystem::path makeScratchFolder(const std::string& prefix) {
  std::random_device rd;
  const char* base = std::getenv("TMPDIR");
  const std::filesystem::path root = (base && *base) ? base : "/tmp";
  std::filesystem::path folder = root / (prefix + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(folder);
  return folder;
}

/// Removes `folder` and all it holds, giving back first the write access to
/// its folders that a test may have taken away.
inline void removeScratchFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(folder, ec);
}

/// A fresh folder under the system's temporary folder, removed afterwards.
/// It is world-accessible (0777) so that an unprivileged child can work in it.
class TempDirTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = makeScratchFolder("opcfs-test-");
    std::filesystem::permissions(dir_, std::filesystem::perms::all);
  }
  void TearDown() override { removeScratchFolder(dir_); }

  /// Native path of `name` inside the test folder.
  std::string path(const std::string& name = "") const {
    return name.empty() ? dir_.string() : (dir_ / name).string();
  }
  std::u16string upath(const std::string& name = "") const { return u16(path(name)); }

  void writeFile(const std::string& name, const std::string& content) const {
    std::ofstream(path(name), std::ios::binary) << content;
  }
  std::string readFile(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::filesystem::path dir_;
};

/// The names in a native folder, sorted.
inline std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

/// The status of `path` itself (a link is not followed); a failure is a
/// failure of the test.
inline struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

/// What a shell command writes to its standard output (its errors dropped);
/// empty when it cannot be started.
inline std::string commandOutput(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
      out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

/// Whether the tool `name` is installed (on PATH).
inline bool haveCommand(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

/// Skips the running test unless the process is root. For tests that check
/// what another user may do to root's files (runUnprivileged): only root can
/// become that user. Use it first in the test body.
#define OPCFS_SKIP_UNLESS_ROOT()                                                                   \
  if (::geteuid() != 0)                                                                            \
  GTEST_SKIP() << "needs root: checks what user 65534 may do to files of another user"

/// Runs `check` in a forked child as user and group "nobody" (65534) and
/// returns its exit status: 0 when `check` returned true. A failure to drop
/// privileges is status 99, so the test cannot pass as root by accident.
/// Only root can do this: call OPCFS_SKIP_UNLESS_ROOT() first.
inline int runUnprivileged(const std::function<bool()>& check) {
  const pid_t pid = fork();
  if (pid < 0) return 98;
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0 || geteuid() == 0) _exit(99);
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return 97;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 96;
}

} // namespace opcfs_test
