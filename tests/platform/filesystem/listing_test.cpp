// SPDX-License-Identifier: Apache-2.0
// The directory iterator.

#include "platform/filesystem/filesystem.hpp"
#include "support/test_support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

namespace fs = qel::filesystem;
namespace fsd = qel::filesystem::detail;
using opcfs_test::runUnprivileged;
using opcfs_test::TempDirTest;
using Status = fs::file_status;

namespace {

// Checks the directory iterator against real entries made in the fixture's folder. The list helper
// walks one folder and reduces it to a map from full path to type bits, so the order in which the
// file system returns entries plays no part. The tests compare that map with what was created,
// then separate two outcomes: a folder with nothing to give leaves the iterator closed, while one
// that may not be read throws.
class NativeListing : public TempDirTest {
protected:
  std::map<std::u16string, std::uint32_t> list(const std::u16string& folder) const {
    std::map<std::u16string, std::uint32_t> out;
    // Construction already stands on the first entry, so is_open is asked before the first
    // increment, and stepping past the last entry closes the iterator.
    for (fsd::upath_directory_iterator_impl it(folder, 0, false); it.is_open(); it.increment())
      out[it.entry().full_pathname()] = it.entry().status().type & Status::file_type_mask;
    return out;
  }
};

TEST_F(NativeListing, ListsEveryEntryWithItsOwnType) {
  writeFile("file", "x");
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
  writeFile("dir/nested", "not listed: the walk is not recursive");
  ASSERT_EQ(::symlink("dir", path("linkdir").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", path("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  // Links keep their own type, so linkdir is not reported as a folder and the dangling link is
  // still listed. Comparing whole maps also proves that dir/nested, "." and ".." are absent.
  const std::map<std::u16string, std::uint32_t> expected = {
      {upath("file"), Status::regular_file},    {upath("dir"), Status::directory_file},
      {upath("linkdir"), Status::symlink_file}, {upath("dangling"), Status::symlink_file},
      {upath("fifo"), Status::fifo_file},
  };
  EXPECT_EQ(list(upath()), expected);
  // A folder given with a trailing separator gets no second one.
  EXPECT_EQ(list(upath() + u"/").count(upath("file")), 1u);
}

TEST_F(NativeListing, NothingToListDoesNotOpen) {
  writeFile("file", "x");
  ASSERT_EQ(::mkdir(path("empty").c_str(), 0755), 0);
  // A missing folder, a plain file and an empty folder all end in the same closed state without an
  // exception.
  struct Case {
    const char* name;
    std::u16string folder;
  } cases[] = {
      {"missing", upath("missing")}, {"through a file", upath("file/x")}, {"a file", upath("file")},
      {"empty path", u""},           {"empty folder", upath("empty")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fsd::upath_directory_iterator_impl it(c.folder, 0, false);
    EXPECT_FALSE(it.is_open());
    it.increment(); // harmless once closed
    EXPECT_FALSE(it.is_open());
  }
}

TEST_F(NativeListing, UnreadableFolderThrowsForAnUnprivilegedUser) {
  OPCFS_SKIP_UNLESS_ROOT();
  // Mode 0700 gives other users neither read nor search rights; root would bypass the bits, hence
  // the unprivileged run.
  ASSERT_EQ(::mkdir(path("closed").c_str(), 0700), 0);
  writeFile("closed/secret", "x");
  const std::u16string closed = upath("closed");
  const int status = runUnprivileged([&] {
    try {
      fsd::upath_directory_iterator_impl it(closed, 0, false);
      return false; // an unreadable folder passed off as listable
    } catch (const fs::AccessDenied& e) {
      return e.path() == closed && e.system_error() == EACCES;
    }
  });
  EXPECT_EQ(status, 0);
}

} // namespace
