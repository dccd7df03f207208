// SPDX-License-Identifier: Apache-2.0
// What the native save carries over from the old file: owner, group, mode,
// ACL and extended attributes, never more than the old file granted, and
// what it does when one of them cannot be read or written. Failures come
// from stand-ins of this test program for the C library's calls, which can
// be told to fail; the real calls are made otherwise.

#include "platform/filesystem/filesystem.hpp"
#include "support/native_save.hpp"
#include "support/test_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct AttributeShim {
  int getErr = 0; // reads of attributes whose name contains getName
  std::string getName;
  int listErr = 0;
  int setErr = 0; // writes of attributes whose name contains setName
  std::string setName;
  int chownErr = 0;
  int linkErr = 0; // links of a file that has a name already (the old file)

  // What a case makes fail, one call each.
  AttributeShim& failReads(int err, const char* name) {
    getErr = err;
    getName = name;
    return *this;
  }
  AttributeShim& failWrites(int err, const char* name) {
    setErr = err;
    setName = name;
    return *this;
  }
  AttributeShim& failLists(int err) {
    listErr = err;
    return *this;
  }
  AttributeShim& failChown(int err) {
    chownErr = err;
    return *this;
  }
  AttributeShim& failLinks(int err) {
    linkErr = err;
    return *this;
  }
};

AttributeShim& shim() {
  static AttributeShim s;
  return s;
}

bool matches(int err, const std::string& filter, const char* name) {
  return err != 0 && std::strstr(name, filter.c_str()) != nullptr;
}

} // namespace

extern "C" ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
  if (matches(shim().getErr, shim().getName, name)) {
    errno = shim().getErr;
    return -1;
  }
  return ::syscall(SYS_fgetxattr, fd, name, value, size);
}

extern "C" ssize_t getxattr(const char* path, const char* name, void* value, size_t size) {
  if (matches(shim().getErr, shim().getName, name)) {
    errno = shim().getErr;
    return -1;
  }
  return ::syscall(SYS_getxattr, path, name, value, size);
}

extern "C" ssize_t flistxattr(int fd, char* list, size_t size) {
  if (shim().listErr != 0) {
    errno = shim().listErr;
    return -1;
  }
  return ::syscall(SYS_flistxattr, fd, list, size);
}

extern "C" int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  if (matches(shim().setErr, shim().setName, name)) {
    errno = shim().setErr;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fsetxattr, fd, name, value, size, flags));
}

extern "C" int fchown(int fd, uid_t owner, gid_t group) {
  if (shim().chownErr != 0) {
    errno = shim().chownErr;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fchown, fd, owner, group));
}

extern "C" int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  if (shim().linkErr != 0) {
    // An unnamed new file has no links yet; the old file has.
    struct stat st {};
    const int statFlags =
        (flags & AT_EMPTY_PATH) | ((flags & AT_SYMLINK_FOLLOW) ? 0 : AT_SYMLINK_NOFOLLOW);
    if (::fstatat(fromDir, from, &st, statFlags) == 0 && st.st_nlink > 0) {
      errno = shim().linkErr;
      return -1;
    }
  }
  return static_cast<int>(::syscall(SYS_linkat, fromDir, from, toDir, to, flags));
}

namespace {

namespace fs = qel::filesystem;
using namespace opcfs_test;

constexpr uid_t kNobody = 65534;

std::string acl(const std::string& path) {
  return commandOutput("getfacl -cpn '" + path + "'");
}

std::string userAttributes(const std::string& path) {
  return commandOutput("getfattr -d -m '^user\\.' --absolute-names '" + path + "' | tail -n +2");
}

bool hasAttribute(const std::string& path, const char* name) {
  return ::getxattr(path.c_str(), name, nullptr, 0) >= 0;
}

class SaveAttributes : public opcfs_test::TempDirTest {
public:
  /// The ACL, user attributes and mode of a file, to compare before and after.
  struct Attributes {
    std::string acl, user;
    mode_t mode;
  };

protected:
  void SetUp() override {
    TempDirTest::SetUp();
    shim() = AttributeShim();
    if (!haveCommand("setfacl") || !haveCommand("getfattr"))
      GTEST_SKIP() << "the acl and attr tools are not installed";
    writeFile("probe", "");
    if (std::system(("setfacl -m u:65534:r '" + path("probe") + "' && setfattr -n user.p -v 1 '" +
                     path("probe") + "'")
                        .c_str()) != 0)
      GTEST_SKIP() << "this file system refuses ACLs or user attributes";
    ::unlink(path("probe").c_str());
  }
  void TearDown() override {
    shim() = AttributeShim();
    TempDirTest::TearDown();
  }

  /// An old package with an ACL (a named user, the owning group read-only
  /// under a read-write mask) and a user attribute.
  void makeOld(mode_t mode = 0640) {
    writeFile("pkg", "old");
    ASSERT_EQ(::chmod(path("pkg").c_str(), mode), 0);
    ASSERT_EQ(std::system(("setfacl -m u:65534:rw-,g::r--,m::rw- '" + path("pkg") +
                           "' && setfattr -n user.note -v kept '" + path("pkg") + "'")
                              .c_str()),
              0);
  }

  Attributes attributesOf(const std::string& name) {
    return {acl(path(name)), userAttributes(path(name)), statOf(path(name)).st_mode & 07777};
  }
};

void expectSame(const char* what, const SaveAttributes::Attributes& a,
                const SaveAttributes::Attributes& b) {
  SCOPED_TRACE(what);
  EXPECT_EQ(a.acl, b.acl);
  EXPECT_EQ(a.user, b.user);
  EXPECT_EQ(a.mode, b.mode);
}

TEST_F(SaveAttributes, AclOwnerAndUserAttributesCarryOverToTheFileAndItsBackup) {
  struct Case {
    const char* name;
    bool linksRefused; // a file system without hard links: the backup is a copy
  } cases[] = {{"backup by hard link", false}, {"backup by copy", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path("pkg.bak").c_str());
    makeOld();
    const bool root = ::geteuid() == 0;
    if (root) {
      ASSERT_EQ(::chown(path("pkg").c_str(), kNobody, kNobody), 0);
    }
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path("pkg").c_str(), times, 0), 0);
    const Attributes old = attributesOf("pkg");
    ASSERT_NE(old.acl.find("user:65534:rw-"), std::string::npos) << old.acl;
    ASSERT_NE(old.user.find("user.note=\"kept\""), std::string::npos) << old.user;
    const ino_t oldInode = statOf(path("pkg")).st_ino;

    shim().linkErr = c.linksRefused ? EPERM : 0;
    saveNative(path("pkg"), "new", ".bak");
    shim().linkErr = 0;
    EXPECT_EQ(readFile("pkg"), "new");
    EXPECT_EQ(readFile("pkg.bak"), "old");
    expectSame("the new file", attributesOf("pkg"), old);
    expectSame("the backup", attributesOf("pkg.bak"), old);
    EXPECT_EQ(statOf(path("pkg.bak")).st_ino == oldInode, !c.linksRefused);
    EXPECT_EQ(statOf(path("pkg.bak")).st_mtim.tv_sec, 1000000000);
    if (root) {
      for (const char* name : {"pkg", "pkg.bak"}) {
        EXPECT_EQ(statOf(path(name)).st_uid, kNobody) << name;
        EXPECT_EQ(statOf(path(name)).st_gid, kNobody) << name;
      }
    }
    EXPECT_EQ(namesIn(path()), (std::vector<std::string>{"pkg", "pkg.bak"}));
  }
}

// File capabilities grant what set-id bits grant: both are dropped from the
// new content; a backup by hard link is the old file, with both.
TEST_F(SaveAttributes, CapabilitiesAndSetIdBitsAreDropped) {
  OPCFS_SKIP_UNLESS_ROOT();
  writeFile("pkg", "old");
  ASSERT_EQ(::chmod(path("pkg").c_str(), 04755), 0);
  // VFS_CAP_REVISION_2 with CAP_NET_RAW (13) permitted and effective.
  const std::uint32_t caps[5] = {0x02000001u, 1u << 13, 0, 0, 0};
  if (::setxattr(path("pkg").c_str(), "security.capability", caps, sizeof caps, 0) != 0)
    GTEST_SKIP() << "this file system refuses file capabilities: " << std::strerror(errno);
  ASSERT_EQ(::chmod(path("pkg").c_str(), 04755), 0); // setting capabilities may clear it
  saveNative(path("pkg"), "new", ".bak");
  EXPECT_FALSE(hasAttribute(path("pkg"), "security.capability"));
  EXPECT_EQ(statOf(path("pkg")).st_mode & 07777, 0755u);
  EXPECT_TRUE(hasAttribute(path("pkg.bak"), "security.capability"));
}

TEST_F(SaveAttributes, AnAttributeThatCannotBeCarriedOverFailsTheSaveBeforeAnythingIsReplaced) {
  struct Case {
    const char* name;
    AttributeShim inject;
    enum Step { Open, Finish, Backup } failsAt;
    bool rootOnly;
  } cases[] = {
      {"reading a user attribute", AttributeShim().failReads(EIO, "user."), Case::Open, false},
      {"listing the attributes", AttributeShim().failLists(EIO), Case::Open, false},
      {"reading the ACL", AttributeShim().failReads(EIO, "posix_acl_access"), Case::Open, false},
      {"writing a user attribute", AttributeShim().failWrites(EIO, "user."), Case::Finish, false},
      {"writing the ACL", AttributeShim().failWrites(EIO, "posix_acl_access"), Case::Finish, false},
      {"giving the owner, as root", AttributeShim().failChown(EPERM), Case::Finish, true},
      {"writing a user attribute on a copied backup",
       AttributeShim().failLinks(EPERM).failWrites(EIO, "user."), Case::Backup, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.rootOnly && ::geteuid() != 0) continue;
    makeOld();
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(path("pkg").c_str(), kNobody, kNobody), 0);
    }
    const Attributes old = attributesOf("pkg");
    const std::vector<std::string> before = namesIn(path());
    shim() = c.inject;
    std::u16string named;
    try {
      fs::save_file file(upath("pkg"));
      EXPECT_NE(c.failsAt, Case::Open) << "opened";
      file.buffer().sputn("new", 3);
      if (c.failsAt == Case::Backup) {
        // The backup comes first here, as with a copy there is something to fail.
        file.keep_backup(upath("pkg.bak"));
        ADD_FAILURE() << "backup made";
      }
      file.finish();
      ADD_FAILURE() << "finished";
      file.install();
    } catch (const fs::FsysExceptionBase& e) {
      named = e.path();
    }
    shim() = AttributeShim();
    EXPECT_EQ(named, upath(c.failsAt == Case::Backup ? "pkg.bak" : "pkg"));
    EXPECT_EQ(readFile("pkg"), "old");
    expectSame("the old file", attributesOf("pkg"), old);
    EXPECT_EQ(namesIn(path()), before) << "something was left behind";
  }
}

// An attribute the file system cannot hold at all is skipped; without ACLs
// the mode keeps what the owning group had, not the mask's wider share.
TEST_F(SaveAttributes, WhatTheFileSystemCannotHoldIsSkippedWithoutWideningTheMode) {
  struct Case {
    const char* name;
    const char* unsupported;
    mode_t mode;
  } cases[] = {
      {"user attributes", "user.", 0660},
      {"ACLs: the owning group keeps r--, not the mask's rw-", "posix_acl_access", 0640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeOld(0660);
    shim() = AttributeShim().failWrites(EOPNOTSUPP, c.unsupported);
    saveNative(path("pkg"), "new");
    shim() = AttributeShim();
    EXPECT_EQ(readFile("pkg"), "new");
    EXPECT_EQ(statOf(path("pkg")).st_mode & 07777, c.mode);
  }
}

} // namespace
