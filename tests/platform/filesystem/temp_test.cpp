// SPDX-License-Identifier: Apache-2.0
// Temporary folder and names.

#include "platform/filesystem/filesystem.hpp"
#include "support/test_support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>

namespace fs = qel::filesystem;
using opcfs_test::TempDirTest;

namespace {

// Checks the generated temporary names, the temporary file, the choice of temporary folder and the
// current path. Names are expected to be folder, separator, prefix, 16 lowercase hex digits and
// extension, and isHex16 verifies the random part. The tests that depend on TMPDIR change it
// through a scoped guard, so the process environment is put back after each case.
bool isHex16(const std::u16string& s) {
  if (s.size() != 16) return false;
  for (char16_t c : s)
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return false;
  return true;
}

class NativeTemp : public TempDirTest {};

TEST_F(NativeTemp, TmpnamIsFolderPrefixRandomExtension) {
  std::set<std::u16string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::u16string name = fs::tmpnam(upath(), u".pre", u".tmp");
    const std::u16string head = upath() + u"/.pre";
    ASSERT_EQ(name.compare(0, head.size(), head), 0);
    ASSERT_EQ(name.substr(name.size() - 4), u".tmp");
    // Taking off the head and the 4 characters of ".tmp" must leave exactly the random digits.
    EXPECT_TRUE(isHex16(name.substr(head.size(), name.size() - head.size() - 4)));
    seen.insert(name);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_FALSE(fs::exists(*seen.begin())); // nothing is created
  EXPECT_EQ(fs::tmpnam(u"/", u"", u"").substr(0, 1), u"/");
  // The root folder already ends in a separator, so the name is that one character plus 16 digits.
  EXPECT_EQ(fs::tmpnam(u"/", u"", u"").size(), 17u);
}

TEST_F(NativeTemp, TmpfileCreatesAPrivateFileOpenForUpdate) {
  std::u16string name;
  std::FILE* f = fs::tmpfile(name, upath(), u".", u".tmp");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(name.compare(0, upath().size() + 2, upath() + u"/."), 0);
  ASSERT_GE(std::fputs("abc", f), 0);
  // C requires a repositioning call between writing and reading on an update stream.
  std::rewind(f);
  char buf[4] = {};
  EXPECT_EQ(std::fread(buf, 1, 3, f), 3u);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(std::fclose(f), 0);
  struct stat st;
  ASSERT_EQ(::stat(opcfs_test::narrow(name).c_str(), &st), 0);
  // Only the owner may read or write the file, and no group or other bits are set.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 3);

  std::u16string untouched = u"unchanged";
  errno = 0;
  EXPECT_EQ(fs::tmpfile(untouched, upath("missing"), u".", u".tmp"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  // A failed call leaves the output name alone, so it is meaningful only when the returned pointer
  // is not null.
  EXPECT_EQ(untouched, u"unchanged");
}

// Sets TMPDIR for one scope, or removes it when given null, and restores the earlier state on
// destruction.
class TmpdirVariable {
public:
  explicit TmpdirVariable(const char* value) {
    // The text is copied because a later setenv may invalidate the pointer from getenv. An empty
    // optional records that the variable was unset, which differs from being set to nothing.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    if (value)
      ::setenv("TMPDIR", value, 1);
    else
      ::unsetenv("TMPDIR");
  }
  ~TmpdirVariable() {
    if (old_)
      ::setenv("TMPDIR", old_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

private:
  std::optional<std::string> old_;
};

TEST_F(NativeTemp, TempDirectoryFollowsTmpdirWhenItIsAFolder) {
  writeFile("file", "");
  // These strings must outlive the loop, because the cases keep only their c_str pointers.
  const std::string file = path("file");
  const std::string missing = path("missing");
  const std::string folder = path();
  struct Case {
    const char* name;
    const char* value;
    std::u16string expected;
  } cases[] = {
      {"existing folder", folder.c_str(), upath()},
      {"missing folder", missing.c_str(), u"/tmp"},
      {"a file", file.c_str(), u"/tmp"},
      {"empty", "", u"/tmp"},
      {"unset", nullptr, u"/tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Destroyed at the end of each pass, so one case's value does not reach the next.
    TmpdirVariable v(c.value);
    EXPECT_EQ(fs::temp_directory_name(), c.expected);
  }
}

TEST(NativeCurrentPath, IsTheWorkingFolder) {
  char buf[4096];
  ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
  EXPECT_EQ(fs::get_current_path(), qel::filesystem::detail::from_filesystem(buf));
}

} // namespace
