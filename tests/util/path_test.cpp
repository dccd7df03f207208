// SPDX-License-Identifier: Apache-2.0
#include <opc/path.hpp>

#include "platform/filesystem/filesystem.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace {

using opcfs_test::narrow;

// These tests pin the path helpers as pure text functions, without touching the disk. Each raw
// path goes to all four helpers, so parent, filename and extension must cope with unnormalised
// input themselves: "/a//b/./c.txt" gives parent "/a/b", filename "c.txt" and extension "txt".
// Parent components stay, since "/x/../y.tar.gz" is its own normal form.
TEST(PathHelpers, SplitAndNormaliseByTheNativeRules) {
  struct Case {
    std::u16string path;
    std::u16string normalised, parent, filename, extension;
  } cases[] = {
      {u"", u"", u"", u"", u""},
      {u"/", u"/", u"", u"", u""},
      {u"/a//b/./c.txt", u"/a/b/c.txt", u"/a/b", u"c.txt", u"txt"},
      {u"a/b/", u"a/b", u"a", u"b", u""},
      {u"/a", u"/a", u"/", u"a", u""},
      {u"a", u"a", u"", u"a", u""},
      {u"/x/../y.tar.gz", u"/x/../y.tar.gz", u"/x/..", u"y.tar.gz", u"gz"},
      {u"/home/.profile", u"/home/.profile", u"/home", u".profile", u"profile"},
      {u"/d.dir/file", u"/d.dir/file", u"/d.dir", u"file", u""},
      {u"/a/b.", u"/a/b.", u"/a", u"b.", u""},
      {u"./a//./b", u"a/b", u"a", u"b", u""},
      {u"/a//b//", u"/a/b", u"/a", u"b", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(narrow(c.path));
    EXPECT_EQ(opc::detail::normalizePath(c.path), c.normalised);
    EXPECT_EQ(opc::detail::getParentPath(c.path), c.parent);
    EXPECT_EQ(opc::detail::getFilename(c.path), c.filename);
    EXPECT_EQ(opc::detail::getExtension(c.path), c.extension);
  }
}

TEST(PathHelpers, NativePathIsTheFileSystemBytes) {
  struct Case {
    const char* name;
    std::u16string path;
    std::string bytes;
  } cases[] = {
      {"empty", u"", ""},
      {"normalised first", u"/a//b/./", "/a/b"},
      {"UTF-8", u"/d\u00e9j\u00e0/\U0001F600", "/d\xc3\xa9j\xc3\xa0/\xf0\x9f\x98\x80"},
      {"escaped raw bytes", u"/raw-\xDCFF\xDC80", "/raw-\xff\x80"},
  };
  // The escape rows show that U+DC80 to U+DCFF carry raw bytes: U+DCFF becomes the byte 0xFF.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(opc::detail::makeNativePath(c.path), c.bytes);
  }
  // The length 4 keeps the NUL inside the string. Neither it nor the lone lead surrogate below has
  // a byte form, so both must throw.
  EXPECT_THROW(opc::detail::makeNativePath(std::u16string(u"/a\0b", 4)),
               qel::filesystem::FileNameConversionFailure);
  EXPECT_THROW(opc::detail::makeNativePath(u"/a\xD800"),
               qel::filesystem::FileNameConversionFailure);
}

} // namespace
