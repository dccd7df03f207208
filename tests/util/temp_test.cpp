// SPDX-License-Identifier: Apache-2.0
#include <opc/file_system_ops.hpp>
#include <opc/path.hpp>
#include <opc/temp.hpp>

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace {

using opcfs_test::narrow;
using opcfs_test::u16;
namespace stdfs = std::filesystem;
using opc::util::TempdirGuard;
using opc::util::TempfileGuard;

// Sets TMPDIR for the life of the object.
class ScopedTmpdir {
public:
  // The old value is copied into a string before setenv runs, because setenv may invalidate the
  // pointer that getenv returned.
  explicit ScopedTmpdir(const std::string& value) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    setenv("TMPDIR", value.c_str(), 1);
  }
  // A variable that was unset before is unset again, which differs from leaving it set to an empty
  // value.
  ~ScopedTmpdir() {
    if (old_)
      setenv("TMPDIR", old_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

private:
  // Holds no value when TMPDIR was not set at construction.
  std::optional<std::string> old_;
};

// The base fixture gives each test its own folder and deletes it afterwards, so entries that a
// released guard leaves behind do not outlive the test.
class TempTest : public opcfs_test::TempDirTest {
protected:
  // True when `name` is `prefix` + something + `extension` in `folder`.
  static bool shapedAs(const std::u16string& name, const std::u16string& folder,
                       const std::u16string& prefix, const std::u16string& extension) {
    const std::u16string file = opc::detail::getFilename(name);
    // The strict size comparison demands at least one unit between prefix and extension: with "."
    // and ".tmp" a name needs six units or more. It also has to come before the last compare,
    // whose start position would wrap around for a name shorter than the extension.
    return opc::detail::getParentPath(name) == folder &&
           file.size() > prefix.size() + extension.size() && file.rfind(prefix, 0) == 0 &&
           file.compare(file.size() - extension.size(), extension.size(), extension) == 0;
  }
};

TEST_F(TempTest, TempDirComesFromTmpdirNormalised) {
  // The fixture has already read TMPDIR in SetUp, so changing it here does not move the test
  // folder. The added "//./" must vanish from the result.
  ScopedTmpdir tmpdir(path() + "//./");
  EXPECT_EQ(opc::util::getTempDir(), upath());
}

TEST_F(TempTest, NamesUseTheDefaultsAndAreFreshAndUncreated) {
  ScopedTmpdir tmpdir(path());
  struct Case {
    const char* name;
    std::u16string folder, prefix, extension;
    std::u16string wantFolder, wantPrefix, wantExtension;
  } cases[] = {
      {"all defaults", u"", u"", u"", upath(), u".", u".tmp"},
      {"own prefix and extension", upath(), u"pkg-", u".part", upath(), u"pkg-", u".part"},
      {"folder not normalised first", upath() + u"//sub/", u"", u"", upath("sub"), u".", u".tmp"},
  };
  stdfs::create_directory(path("sub"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two calls with the same arguments must give different names, although no file exists yet
    // that the second call could collide with.
    const std::u16string first = opc::util::getTempName(c.folder, c.prefix, c.extension);
    const std::u16string second = opc::util::getTempName(c.folder, c.prefix, c.extension);
    EXPECT_TRUE(shapedAs(first, c.wantFolder, c.wantPrefix, c.wantExtension)) << narrow(first);
    EXPECT_NE(first, second);
    EXPECT_EQ(first, opc::detail::normalizePath(first));
    // Asking for a name leaves nothing on disk; creating the entry is the caller's or a guard's
    // job.
    EXPECT_FALSE(stdfs::exists(narrow(first)));
  }
}

// Both guards live in an inner block, so their destructors have run by the time the last two
// checks look at the disk.
TEST_F(TempTest, FileGuardOwnsAnEmptyFileUntilReleased) {
  std::u16string kept;
  std::u16string removed;
  {
    TempfileGuard guard(upath(), u"g-", u".x");
    removed = guard.getFileName();
    EXPECT_TRUE(shapedAs(removed, upath(), u"g-", u".x"));
    EXPECT_TRUE(stdfs::is_regular_file(narrow(removed)));
    EXPECT_EQ(stdfs::file_size(narrow(removed)), 0u);

    TempfileGuard released(upath());
    kept = released.getFileName();
    // Releasing gives up the duty to delete but keeps the name, so the caller can still ask where
    // the file is.
    released.release();
    EXPECT_EQ(released.getFileName(), kept);
  }
  EXPECT_FALSE(stdfs::exists(narrow(removed)));
  EXPECT_TRUE(stdfs::exists(narrow(kept)));
}

TEST_F(TempTest, DirGuardRemovesItsFolderWithAllItContains) {
  std::u16string kept;
  std::u16string removed;
  {
    TempdirGuard guard(upath());
    removed = guard.getDirectoryName();
    EXPECT_TRUE(shapedAs(removed, upath(), u".", u".tmp"));
    ASSERT_TRUE(stdfs::is_directory(narrow(removed)));
    // A nested file makes a plain removal of the folder fail, so this passes only if the guard
    // deletes recursively.
    stdfs::create_directories(narrow(removed) + "/a/b");
    std::ofstream(narrow(removed) + "/a/b/f") << "x";

    TempdirGuard released(upath());
    kept = released.getDirectoryName();
    // After this the folder must survive the guard, as with a released file.
    released.release();
  }
  EXPECT_FALSE(stdfs::exists(narrow(removed)));
  EXPECT_TRUE(stdfs::is_directory(narrow(kept)));
}

TEST_F(TempTest, TemporaryFoldersAreOwnerOnly) {
  // A usual umask, which would leave a folder made with 0777 open to all.
  const mode_t oldMask = ::umask(022);
  TempdirGuard guard(upath());
  // Folders made through this call must be as private as the one the constructor makes, so both
  // are checked below.
  const std::u16string made = guard.generateTempDir(upath(), u"", u"");
  ::umask(oldMask);
  for (const std::u16string& folder : {guard.getDirectoryName(), made}) {
    SCOPED_TRACE(narrow(folder));
    // The comparison is exact: 0700 is wanted, while umask 022 alone would turn 0777 into 0755 and
    // fail here.
    EXPECT_EQ(stdfs::status(narrow(folder)).permissions(), stdfs::perms::owner_all);
  }
}

// The inner block destroys the moved-from guard while the new owner is still alive, which shows
// that exactly one of them deletes the file.
TEST_F(TempTest, MovingAGuardHandsOnOwnership) {
  std::u16string outerFile;
  std::u16string innerFile;
  {
    TempfileGuard outer(upath());
    outerFile = outer.getFileName();
    {
      TempfileGuard inner(upath());
      innerFile = inner.getFileName();
      // Assignment has two effects: the file that outer held is deleted, and outer takes over the
      // file of inner.
      outer = std::move(inner);
      // The entry the assigned-to guard owned goes at once.
      EXPECT_FALSE(stdfs::exists(narrow(outerFile)));
      // An empty name marks a guard that owns nothing.
      EXPECT_EQ(inner.getFileName(), u"");
    }
    // The moved-from guard removed nothing.
    EXPECT_TRUE(stdfs::exists(narrow(innerFile)));
    EXPECT_EQ(outer.getFileName(), innerFile);
  }
  EXPECT_FALSE(stdfs::exists(narrow(innerFile)));

  std::u16string folder;
  {
    // The optional lets the test destroy the moved-from guard early with reset(), while second
    // still holds the folder. Move construction is covered here, move assignment above.
    std::optional<TempdirGuard> first(std::in_place, upath());
    folder = first->getDirectoryName();
    TempdirGuard second(std::move(*first));
    first.reset();
    EXPECT_TRUE(stdfs::is_directory(narrow(folder)));
    EXPECT_EQ(second.getDirectoryName(), folder);
  }
  EXPECT_FALSE(stdfs::exists(narrow(folder)));
}

// Cleanup must accept an entry that is already gone or has changed kind. The guards are destroyed
// inside the checked block, so an exception leaving either destructor would not go unnoticed.
TEST_F(TempTest, AnEntryRemovedBySomeoneElseIsNoError) {
  EXPECT_NO_THROW({
    TempfileGuard file(upath());
    stdfs::remove(narrow(file.getFileName()));
    TempdirGuard dir(upath());
    stdfs::remove_all(narrow(dir.getDirectoryName()));
    // Replaced by a file the guard did not make: still removed quietly.
    std::ofstream(narrow(dir.getDirectoryName())) << "x";
  });
}

TEST_F(TempTest, FailedCreationsThrowWithTheDefaultCode) {
  const std::u16string missing = upath("missing");
  try {
    TempfileGuard guard(missing);
    // Reached only if the constructor did not throw; without it a missing exception would pass
    // silently.
    ADD_FAILURE() << "created in a missing folder";
  } catch (const opc::Exception& e) {
    // The file guard reports a fixed message, while the folder guard below appends the cause and
    // the path it tried.
    EXPECT_STREQ(e.what(), "Temp file could not be created");
    EXPECT_FALSE(e.code().failed());
  }
  try {
    TempdirGuard guard(missing, u"p", u".d");
    ADD_FAILURE() << "created in a missing folder";
  } catch (const opc::Exception& e) {
    const std::string what = e.what();
    const std::string start =
        "Temporary directory could not be created. qel:filesystem:PathNotFound: " +
        path("missing") + "/p";
    // The middle of the generated name differs on each run, so only the text up to the prefix and
    // the final ".d" can be compared.
    EXPECT_EQ(what.substr(0, start.size()), start);
    EXPECT_EQ(what.substr(what.size() - 2), ".d");
    EXPECT_FALSE(e.code().failed());
  }
  // A failed creation must not make the missing parent folder as a side effect.
  EXPECT_FALSE(stdfs::exists(path("missing")));
}

} // namespace
