// SPDX-License-Identifier: Apache-2.0
// Real faults instead of injected ones: a small tmpfs that fills up in the
// middle of the new content, and a read-only bind mount. Each test runs in
// its own mount namespace, so nothing stays mounted after it.

#include "support/mount_namespace.hpp"
#include "support/test_support.hpp"

#include <opc/opcfs.hpp>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;
using opcfs_test::u16;

// Members are built in the order of declaration, so `storage` has to stay above `iri`, whose
// initializer uses it. The tests make a new set for every round, which keeps state from one failed
// commit out of the next.
struct Backends {
  zorvan::storage::vfs::StorageSystemReference storage;
  opc::LocalFileSystemOps local;
  opc::VirtualFileSystemOps iri{storage};
};

// One combination of back-ends for target and source; commit() reads the two flags to pick the
// objects and the form of the names.
struct Path {
  const char* name;
  bool virtualTarget;
  bool virtualSource;
};

const Path kPaths[] = {
    {"same-type copy, native paths", false, false},
    {"same-type copy, file IRIs", true, true},
    {"stream path, native source, IRI target", true, false},
    {"stream path, IRI source, native target", false, true},
};

/// Every entry below `root`: type, mode and content.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    // The mode holds the file type along with the permission bits, so a file turned into a link or
    // given another mode changes the entry even if its content is the same.
    std::string value = std::to_string(st.st_mode) + ":";
    // Only regular files are read: a folder has no content to read, and opening a pipe could
    // block.
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(e.path(), std::ios::binary);
      value += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Relative names as keys in a sorted map make two snapshots comparable whatever order the
    // folders were walked in.
    entries[fs::relative(e.path(), root).string()] = value;
  }
  return entries;
}

// Each test gets a private mount namespace before it mounts anything. Mounts made through
// mountOrSkip() are recorded in mounted_ and detached before the base class tears down the folder
// that holds them.
class RealFaults : public opcfs_test::TempDirTest {
protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // An empty string means the namespace was entered; otherwise the text is the reason to skip.
    const std::string unavailable = opcfs_test::enterPrivateMountNamespace();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  }
  void TearDown() override {
    for (const std::string& m : mounted_)
      ::umount2(m.c_str(), MNT_DETACH);
    TempDirTest::TearDown();
  }
  void mountOrSkip(const char* source, const std::string& at, const char* type, unsigned long flags,
                   const char* data) {
    fs::create_directories(at);
    if (::mount(source, at.c_str(), type, flags, data) != 0)
      GTEST_SKIP() << "mounting is not permitted here: " << std::strerror(errno);
    // Recorded only once the mount has succeeded, so TearDown() does not try to detach a plain
    // folder.
    mounted_.push_back(at);
  }

  void commit(Backends& b, const Path& p, const std::string& target, const std::string& source,
              bool backup, boost::system::error_code& ec, std::u16string& reported) {
    // The cast gives both branches of the conditional the same base type; two different derived
    // classes would not combine into one reference.
    opc::FileSystemOps& targetOps =
        p.virtualTarget ? static_cast<opc::FileSystemOps&>(b.iri) : b.local;
    opc::FileSystemOps& sourceOps =
        p.virtualSource ? static_cast<opc::FileSystemOps&>(b.iri) : b.local;
    // The IRI back-end is given names in the form its own normalizePath() returns, the native one
    // the plain path.
    const std::u16string t = p.virtualTarget ? b.iri.normalizePath(u16(target)) : u16(target);
    const std::u16string s = p.virtualSource ? b.iri.normalizePath(u16(source)) : u16(source);
    opc::CommitOptions options;
    options.removeBackup(!backup);
    // Called, if at all, during the commit below, so `reported` stays empty unless a backup was
    // announced.
    options.backupCreatedFcn([&](const std::u16string& name) { reported = name; });
    targetOps.replaceFileWithBackup(t, sourceOps, s, options, ec);
  }

  std::vector<std::string> mounted_;
};

TEST_F(RealFaults, FullDiskMidFileFailsCleanly) {
  const std::string full = path("full");
  // 64 KiB: room for the old file and its backup, not for the new content.
  mountOrSkip("tmpfs", full, "tmpfs", 0, "size=64k,mode=0755");
  // Old file and backup take at most 16 KiB of the 64, which leaves less than 48 KiB for 200 KiB
  // of new content. The space therefore runs out partway through writing, not at the start.
  const std::string oldContent(8 * 1024, 'o');
  const std::string newContent(200 * 1024, 'n');
  writeFile("new", newContent);

  for (const Path& p : kPaths) {
    for (bool backup : {false, true}) {
      SCOPED_TRACE(std::string(p.name) + (backup ? ", with backup" : ", without backup"));
      // Emptying the mount gives every round the same free space; leftovers would make the disk
      // fill at another point.
      for (const auto& e : fs::directory_iterator(full))
        fs::remove_all(e.path());
      writeFile("full/pkg", oldContent);
      Backends b;
      boost::system::error_code ec;
      std::u16string reported;
      commit(b, p, path("full/pkg"), path("new"), backup, ec, reported);

      EXPECT_TRUE(ec.failed()) << "a commit onto a full disk reported success";
      // The caller can act on a full disk only when the commit says so.
      EXPECT_EQ(ec.value(), ENOSPC) << "a full disk reported as " << ec.value() << " ("
                                    << ec.message() << "): the cause of the failure is lost";
      EXPECT_EQ(readFile("full/pkg"), oldContent);
      EXPECT_TRUE(reported.empty()) << "a backup was reported for a failed commit";
      for (const auto& e : fs::directory_iterator(full)) {
        const std::string name = e.path().filename().string();
        // A backup may remain after the failure when one was asked for, but it must then hold the
        // old content in full.
        EXPECT_TRUE(name == "pkg" || (backup && name == "pkg.bak")) << "left behind: " << name;
        if (name == "pkg.bak") {
          EXPECT_EQ(readFile("full/pkg.bak"), oldContent);
        }
      }
    }
  }
}

TEST_F(RealFaults, ReadOnlyMountFailsWithEROFSAndChangesNothing) {
  const std::string rw = path("rw");
  const std::string ro = path("ro");
  fs::create_directories(rw);
  writeFile("rw/pkg", "old content");
  // An older backup is present so that a failed save which removed or overwrote it would show in
  // the snapshot.
  writeFile("rw/pkg.bak", "an older backup");
  writeFile("new", "new content");
  mountOrSkip(rw.c_str(), ro, nullptr, MS_BIND, nullptr);
  // Linux ignores the read-only flag on the first bind call, so a second call has to remount it.
  // Only the view at `ro` becomes read-only, and `rw` still shows the same files.
  if (::mount(nullptr, ro.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
    GTEST_SKIP() << "cannot make the bind mount read-only: " << std::strerror(errno);

  // Taken once, so that every round is compared with the starting state and small changes cannot
  // add up unseen.
  const auto before = snapshot(rw);
  for (const Path& p : kPaths) {
    for (bool backup : {false, true}) {
      SCOPED_TRACE(std::string(p.name) + (backup ? ", with backup" : ", without backup"));
      Backends b;
      boost::system::error_code ec;
      std::u16string reported;
      // The source lies outside the read-only mount and stays readable, so the expected EROFS can
      // come only from the target's side.
      commit(b, p, ro + "/pkg", path("new"), backup, ec, reported);
      EXPECT_TRUE(ec.failed());
      EXPECT_EQ(ec.value(), EROFS) << ec.message();
      EXPECT_TRUE(reported.empty());
      EXPECT_EQ(snapshot(rw), before);
    }
  }
}

} // namespace
