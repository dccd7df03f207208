// SPDX-License-Identifier: Apache-2.0
// Status, permissions, simple changes and the errno translation.

#include "platform/filesystem/filesystem.hpp"
#include "support/test_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <typeinfo>

namespace fs = qel::filesystem;
using opcfs_test::runUnprivileged;
using opcfs_test::TempDirTest;
using Status = fs::file_status;

namespace {

// Checks status queries, permission changes, folder, link, rename and remove operations, and the
// mapping from errno to exception types. Most tests create entries with plain system calls in the
// fixture's folder, act through the library, and then look at the result with lstat or by reading
// the file back, so the library is not its own witness there. The errno table needs no files, and
// the denied-access test does its work in an unprivileged run and reports back through a status
// number.
class NativeStatus : public TempDirTest {
protected:
  mode_t modeOf(const std::string& name) const {
    struct stat st;
    // lstat reads the link itself rather than its target. The mask 07777 keeps the set-id and
    // sticky bits beside the permission bits, and a failed call gives 0, which none of the
    // expected modes equals.
    return ::lstat(path(name).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
};

TEST_F(NativeStatus, TypesOfEntriesWithoutFollowingLinks) {
  writeFile("file", "12345");
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("file", path("link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", path("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  // Each name is queried both ways. For "link" the answers differ: symlink_file without following,
  // regular_file with following. For "dangling" the followed type is file_not_found, yet exists is
  // true, because the link itself is there. A missing parent and a plain file used as a folder
  // both count as not found instead of throwing.
  struct Case {
    const char* name;
    std::uint32_t lstatType, statType;
    bool exists;
  } cases[] = {
      {"file", Status::regular_file, Status::regular_file, true},
      {"dir", Status::directory_file, Status::directory_file, true},
      {"link", Status::symlink_file, Status::regular_file, true},
      {"dangling", Status::symlink_file, Status::file_not_found, true},
      {"fifo", Status::fifo_file, Status::fifo_file, true},
      {"missing", Status::file_not_found, Status::file_not_found, false},
      {"missing/deeper", Status::file_not_found, Status::file_not_found, false},
      {"file/through", Status::file_not_found, Status::file_not_found, false}, // ENOTDIR
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::symlink_status(upath(c.name)).type, c.lstatType);
    EXPECT_EQ(fs::status(upath(c.name)).type, c.statType);
    EXPECT_EQ(fs::exists(upath(c.name)), c.exists);
  }
}

TEST_F(NativeStatus, SizeModeAndTimeWithMicroseconds) {
  writeFile("f", std::string(70000, 'x'));
  // The leading 4 sets the set-user-ID bit, so the expected 0751 shows that it is masked out of
  // the reported permissions.
  ASSERT_EQ(::chmod(path("f").c_str(), 04751), 0);
  // The six fractional digits would be lost if the time were set or read in whole seconds.
  const auto when = boost::posix_time::time_from_string("2021-03-04 05:06:07.123456");
  fs::last_write_time(upath("f"), when);
  const Status s = fs::symlink_status(upath("f"));
  EXPECT_EQ(s.size, 70000u);
  EXPECT_EQ(s.permissions, 0751u); // set-id bits are not part of the word
  EXPECT_EQ(s.last_write_time, when);
  // A default ptime is not_a_date_time, which has no file time to stand for, so it is refused.
  EXPECT_THROW(fs::last_write_time(upath("f"), boost::posix_time::ptime()), fs::InvalidArgument);
}

TEST_F(NativeStatus, PermissionsApplyModeBitsOnly) {
  writeFile("f", "");
  ASSERT_EQ(::symlink("f", path("link").c_str()), 0);
  // The attribute flags travel in the same word as the mode bits, so they must be stripped before
  // the mode is applied; 0640 alone may reach the file.
  fs::permissions(upath("f"), 0640 | Status::archive_file | Status::hidden_file |
                                  Status::system_file | Status::non_indexed_file);
  EXPECT_EQ(modeOf("f"), 0640u);
  // On an entry that is no link the flag changes nothing, and the mode is applied as usual.
  fs::permissions(upath("f"), 0600 | Status::perms_symlink);
  EXPECT_EQ(modeOf("f"), 0600u);
  // Without the flag a link is followed ...
  fs::permissions(upath("link"), 0644);
  EXPECT_EQ(modeOf("f"), 0644u);
  // ... with it the link is refused and what it names stays untouched.
  EXPECT_THROW(fs::permissions(upath("link"), 0777 | Status::perms_symlink), fs::InvalidOperation);
  EXPECT_EQ(modeOf("f"), 0644u);
  EXPECT_THROW(fs::permissions(upath("missing"), 0600), fs::PathNotFound);
}

TEST_F(NativeStatus, FoldersLinksRenameAndRemove) {
  EXPECT_TRUE(fs::create_directory(upath("d")));
  // create_directory treats an existing folder as an error, while create_directories below returns
  // false for one.
  EXPECT_THROW(fs::create_directory(upath("d")), fs::FileExistsError);
  EXPECT_THROW(fs::create_directory(upath("none/d")), fs::PathNotFound);
  EXPECT_TRUE(fs::create_directories(upath("a/b/c")));
  EXPECT_EQ(fs::symlink_status(upath("a/b/c")).type, Status::directory_file);
  EXPECT_FALSE(fs::create_directories(upath("a/b/c")));
  writeFile("file", "x");
  // The position of the plain file decides the exception: as the last component it is
  // FileExistsError, as a parent of something to be created it is NotDirectoryError.
  EXPECT_THROW(fs::create_directories(upath("file")), fs::FileExistsError);
  EXPECT_THROW(fs::create_directories(upath("file/sub")), fs::NotDirectoryError);

  // The target is stored as text and need not exist, so reading the link must return exactly these
  // characters.
  fs::create_symlink(u"some/target", upath("l"), Status::regular_file);
  EXPECT_EQ(fs::read_symlink(upath("l")), u"some/target");
  // A target this long must come back whole, which a small fixed read buffer would cut off.
  const std::u16string longText(1000, u'x');
  fs::create_symlink(longText, upath("long"), Status::regular_file);
  EXPECT_EQ(fs::read_symlink(upath("long")), longText);
  // readlink reports EINVAL for an entry that is not a link, which maps to InvalidArgument.
  EXPECT_THROW(fs::read_symlink(upath("file")), fs::InvalidArgument);
  fs::copy_symlink(upath("l"), upath("l2"));
  EXPECT_EQ(fs::read_symlink(upath("l2")), u"some/target");

  writeFile("new", "new");
  // The destination already holds "x", so this shows that rename replaces an existing file.
  fs::rename(upath("new"), upath("file"));
  EXPECT_EQ(readFile("file"), "new");
  EXPECT_THROW(fs::rename(upath("missing"), upath("x")), fs::PathNotFound);

  EXPECT_TRUE(fs::remove(upath("file")));
  // Removing something that is already gone is an ordinary false, not an exception.
  EXPECT_FALSE(fs::remove(upath("file")));
  EXPECT_TRUE(fs::remove(upath("a/b/c")));
  // Only the innermost folder c was removed; a still contains b, so a non-recursive remove has to
  // refuse.
  EXPECT_THROW(fs::remove(upath("a")), fs::DirectoryNotEmpty);
  EXPECT_TRUE(fs::remove(upath("l"))); // the link, not its target
}

TEST(NativeErrors, ThrowErrnoChoosesByMeaning) {
  // Each row ties an errno value to the identifier returned by what() and to the number from
  // kind(). EACCES and EPERM share one exception, while EIO and ENOSPC have no type of their own
  // and end in SystemError with kind 11.
  struct Case {
    int err;
    const char* identifier;
    int kind;
  } cases[] = {
      {EACCES, "qel:filesystem:AccessDenied", 1},
      {EPERM, "qel:filesystem:AccessDenied", 1},
      {ENOENT, "qel:filesystem:PathNotFound", 2},
      {EEXIST, "qel:filesystem:FileExistsError", 3},
      {ENAMETOOLONG, "qel:filesystem:FileNameTooLarge", 4},
      {ENOTDIR, "qel:filesystem:NotDirectoryError", 5},
      {ENOTEMPTY, "qel:filesystem:DirectoryNotEmpty", 6},
      {EISDIR, "qel:filesystem:FileIsDirectory", 7},
      {EOPNOTSUPP, "qel:filesystem:InvalidOperation", 8},
      {EINVAL, "qel:filesystem:InvalidArgument", 9},
      {EIO, "qel:filesystem:SystemError", 11},
      {ENOSPC, "qel:filesystem:SystemError", 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identifier);
    // Catching by the common base shows that the path and the raw errno are readable without
    // knowing the concrete type.
    try {
      fs::throw_errno(c.err, u"/some/path");
    } catch (const fs::FsysExceptionBase& e) {
      EXPECT_STREQ(e.what(), c.identifier);
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.path(), u"/some/path");
      EXPECT_EQ(e.system_error(), static_cast<unsigned>(c.err));
    }
  }
  // A default-constructed exception carries the same identifier as one raised from an errno.
  EXPECT_STREQ(fs::PathNotFound().what(), "qel:filesystem:PathNotFound");
  EXPECT_STREQ(fs::FileIsDirectory().what(), "qel:filesystem:FileIsDirectory");
}

TEST_F(NativeStatus, DeniedAccessThrowsForAnUnprivilegedUser) {
  OPCFS_SKIP_UNLESS_ROOT();
  // Looking up "inside" needs search permission on its parent, which mode 0700 denies to other
  // users, so even reading the status fails with EACCES.
  ASSERT_EQ(::mkdir(path("closed").c_str(), 0700), 0);
  writeFile("closed/inside", "x");
  writeFile("rootfile", "x");
  ASSERT_EQ(::chmod(path("rootfile").c_str(), 0644), 0);
  const std::u16string inside = upath("closed/inside");
  const std::u16string rootFile = upath("rootfile");
  const int status = runUnprivileged([&] {
    bool statDenied = false, chmodDenied = false;
    try {
      fs::symlink_status(inside);
    } catch (const fs::AccessDenied& e) {
      statDenied = e.system_error() == EACCES && e.path() == inside;
    }
    try {
      // The file is readable by everybody, but only its owner or a privileged process may change
      // the mode, so this fails with EPERM rather than EACCES. Both errno values must arrive as
      // AccessDenied.
      fs::permissions(rootFile, 0600 | Status::perms_symlink);
    } catch (const fs::AccessDenied& e) {
      chmodDenied = e.system_error() == EPERM;
    }
    return statDenied && chmodDenied;
  });
  EXPECT_EQ(status, 0);
  // The refused call must leave the mode as it was set above.
  EXPECT_EQ(modeOf("rootfile"), 0644u);
}

} // namespace
