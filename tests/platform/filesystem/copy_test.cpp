// SPDX-License-Identifier: Apache-2.0
// copy_file, copy_directory and remove_all.

#include "platform/filesystem/filesystem.hpp"
#include "support/test_support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

namespace fs = qel::filesystem;
namespace fsd = qel::filesystem::detail;
using opcfs_test::TempDirTest;
using Opt = std::filesystem::copy_options;

namespace {

class NativeCopy : public TempDirTest {
protected:
  // access follows links, so a dangling link counts as absent here, and so does a link that has
  // itself been removed.
  bool present(const std::string& name) const { return ::access(path(name).c_str(), F_OK) == 0; }
  void setMtime(const std::string& name, time_t t) const {
    fs::last_write_time(upath(name), boost::posix_time::from_time_t(t));
  }
};

// The times are chosen so that they cannot explain the wrong result: none and skip keep the old
// content although the source is newer, and overwrite replaces it although the source is older.
// With update the times alone decide.
TEST_F(NativeCopy, OptionsDecideAboutAnExistingDestination) {
  struct Case {
    const char* name;
    Opt options;
    time_t sourceTime, destTime;
    bool throwsExists;
    std::string result;
  } cases[] = {
      {"none", Opt::none, 2000, 1000, true, "old"},
      {"skip", Opt::skip_existing, 2000, 1000, false, "old"},
      {"overwrite", Opt::overwrite_existing, 1000, 2000, false, "new content"},
      {"update, source newer", Opt::update_existing, 2000, 1000, false, "new content"},
      {"update, source older", Opt::update_existing, 1000, 2000, false, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row writes both files anew because an earlier row may have replaced dst. The times are
    // set after the writes, since writing would move them to the present.
    writeFile("src", "new content");
    writeFile("dst", "old");
    setMtime("src", c.sourceTime);
    setMtime("dst", c.destTime);
    if (c.throwsExists) {
      EXPECT_THROW(fs::copy_file(upath("src"), upath("dst"), c.options), fs::FileExistsError);
    } else {
      fs::copy_file(upath("src"), upath("dst"), c.options);
    }
    EXPECT_EQ(readFile("dst"), c.result);
  }
}

TEST_F(NativeCopy, NewDestinationGetsContentAndMode) {
  // 3 MiB plus 17 is 3145745 bytes, so a copy made in blocks ends with a short one. The fill
  // repeats only every 256 bytes, which makes most lost or shifted pieces visible.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 31);
  writeFile("src", big);
  // 0640 differs from the usual 0644 of a new file, so the mode seen on dst has to come from the
  // source.
  ASSERT_EQ(::chmod(path("src").c_str(), 0640), 0);
  fs::copy_file(upath("src"), upath("dst"), Opt::none);
  EXPECT_EQ(readFile("dst"), big);
  struct stat st;
  ASSERT_EQ(::stat(path("dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // With no bytes to transfer, the destination must still be created.
  writeFile("empty", "");
  fs::copy_file(upath("empty"), upath("empty2"), Opt::none);
  EXPECT_TRUE(present("empty2"));
  EXPECT_EQ(readFile("empty2"), "");

  // A pseudo file reports size 0 and still has content to copy.
  fs::copy_file(u"/proc/version", upath("version"), Opt::none);
  std::ifstream version("/proc/version");
  const std::string expected((std::istreambuf_iterator<char>(version)),
                             std::istreambuf_iterator<char>());
  // Without this check two empty strings would compare equal and the copy would seem to work.
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(readFile("version"), expected);
}

// All rows reach one inode, three of them under different names, so comparing paths would not be
// enough. InvalidArgument is expected even with none, where an existing destination otherwise
// gives FileExistsError: sameness takes precedence over the option.
TEST_F(NativeCopy, OntoItselfFailsWithoutTruncating) {
  writeFile("f", "precious");
  ASSERT_EQ(::symlink("f", path("link").c_str()), 0);
  ASSERT_EQ(::link(path("f").c_str(), path("hard").c_str()), 0);
  struct Case {
    const char* name;
    std::string from, to;
  } cases[] = {
      {"same path", "f", "f"},
      {"through a link", "f", "link"},
      {"from the link", "link", "f"},
      {"hard link", "hard", "f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (Opt o : {Opt::none, Opt::overwrite_existing, Opt::update_existing}) {
      EXPECT_THROW(fs::copy_file(upath(c.from), upath(c.to), o), fs::InvalidArgument);
      // Opening the destination with truncation before noticing that it is the source would leave
      // an empty file here.
      EXPECT_EQ(readFile("f"), "precious");
    }
  }
}

TEST_F(NativeCopy, RefusesWhatIsNotAFileToFileCopy) {
  writeFile("f", "x");
  ASSERT_EQ(::mkdir(path("d").c_str(), 0755), 0);
  // The link text is relative to the temporary folder, so a write through the link would create
  // victim there.
  ASSERT_EQ(::symlink("victim", path("dangling").c_str()), 0);
  EXPECT_THROW(fs::copy_file(upath("d"), upath("x"), Opt::none), fs::FileIsDirectory);
  EXPECT_THROW(fs::copy_file(upath("f"), upath("d"), Opt::overwrite_existing), fs::FileIsDirectory);
  EXPECT_THROW(fs::copy_file(upath("missing"), upath("x"), Opt::none), fs::PathNotFound);
  EXPECT_THROW(fs::copy_file(upath("f"), upath("nofolder/x"), Opt::none), fs::PathNotFound);
  // A dangling link is never written through.
  EXPECT_THROW(fs::copy_file(upath("f"), upath("dangling"), Opt::overwrite_existing),
               fs::FileExistsError);
  EXPECT_FALSE(present("victim"));
  // The calls that name x as destination fail because of their source, and must do so without
  // leaving an empty x behind.
  EXPECT_FALSE(present("x"));
}

// The source holds a nested folder, a relative link and a mode other than 0755, so recursion, link
// handling and folder mode each have something to show.
TEST_F(NativeCopy, CopyDirectoryCopiesTreeAndLinksAsLinks) {
  ASSERT_EQ(::mkdir(path("src").c_str(), 0750), 0);
  ASSERT_EQ(::mkdir(path("src/sub").c_str(), 0755), 0);
  writeFile("src/a", "A");
  writeFile("src/sub/b", "B");
  ASSERT_EQ(::symlink("a", path("src/l").c_str()), 0);
  fs::copy_directory(upath("src"), upath("dst"));
  EXPECT_EQ(readFile("dst/a"), "A");
  EXPECT_EQ(readFile("dst/sub/b"), "B");
  EXPECT_EQ(fs::symlink_status(upath("dst/l")).type, fs::file_status::symlink_file);
  // The link text is kept as it is, so dst/l now leads to dst/a and not back into the source.
  EXPECT_EQ(fs::read_symlink(upath("dst/l")), u"a");
  EXPECT_EQ(fs::symlink_status(upath("dst")).permissions, 0750u);

  // Onto an existing folder: what is there already is not replaced.
  ASSERT_EQ(::mkdir(path("dst2").c_str(), 0755), 0);
  writeFile("dst2/a", "mine");
  EXPECT_THROW(fs::copy_directory(upath("src"), upath("dst2")), fs::FileExistsError);
  EXPECT_EQ(readFile("dst2/a"), "mine");
  // A failed copy must not clean away a destination folder that it did not create.
  EXPECT_TRUE(present("dst2"));

  // Into itself would never end; nothing is left behind.
  EXPECT_THROW(fs::copy_directory(upath("src"), upath("src/sub/again")), fs::InvalidArgument);
  EXPECT_FALSE(present("src/sub/again"));
  EXPECT_THROW(fs::copy_directory(upath("src"), upath("src")), fs::InvalidArgument);
}

// One link lies deep in the tree and one is given as the argument; both point to a folder whose
// file must survive.
TEST_F(NativeCopy, RemoveAllNeverFollowsALinkIntoAFolder) {
  ASSERT_EQ(::mkdir(path("outside").c_str(), 0755), 0);
  writeFile("outside/keep", "k");
  ASSERT_EQ(::mkdir(path("tree").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("tree/sub").c_str(), 0755), 0);
  writeFile("tree/f", "1");
  writeFile("tree/sub/g", "2");
  ASSERT_EQ(::symlink(path("outside").c_str(), path("tree/sub/into").c_str()), 0);
  ASSERT_EQ(::symlink(path("outside").c_str(), path("toplink").c_str()), 0);

  // tree, f, sub, g, into
  EXPECT_EQ(fs::remove_all(upath("tree")), 5u);
  EXPECT_FALSE(present("tree"));
  EXPECT_EQ(readFile("outside/keep"), "k");
  // A link given itself is removed as a link, also with a trailing separator.
  EXPECT_EQ(fs::remove_all(upath("toplink") + u"/"), 1u);
  EXPECT_FALSE(present("toplink"));
  EXPECT_EQ(readFile("outside/keep"), "k");
  // A missing path is no error here: nothing was removed, so the count is 0.
  EXPECT_EQ(fs::remove_all(upath("missing")), 0u);
  writeFile("single", "");
  EXPECT_EQ(fs::remove_all(upath("single")), 1u);
}

} // namespace
