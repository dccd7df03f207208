// SPDX-License-Identifier: Apache-2.0
// UTF-16 <-> file-system bytes, undecodable names on disk, and path forms.

#include "platform/filesystem/filesystem.hpp"
#include "support/test_support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace fs = qel::filesystem;
namespace fsd = qel::filesystem::detail;
using opcfs_test::TempDirTest;

namespace {

// A byte that is not valid UTF-8 travels as the unit 0xDC00 plus its value, so ff becomes DCFF and
// comes back as ff. Each row is checked in both directions. The literal with the escaped bytes is
// split because "\x80b" would be read as a single, longer hex escape.
TEST(NativeEncoding, RoundTripsValidTextAndEscapes) {
  struct Case {
    const char* name;
    std::u16string text;
    std::string bytes;
  } cases[] = {
      {"ascii", u"/tmp/a b.txt", "/tmp/a b.txt"},
      {"two-byte", u"caf\u00e9", "caf\xc3\xa9"},
      {"three-byte", u"\u65e5\u672c", "\xe6\x97\xa5\xe6\x9c\xac"},
      {"astral pair", u"\U0001F600", "\xf0\x9f\x98\x80"},
      {"escaped bytes", std::u16string{u'a', 0xDCFF, 0xDC80, u'b'},
       "a\xff\x80"
       "b"},
      {"lone lead byte", std::u16string{0xDCC3, u'x'}, "\xc3x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fsd::to_filesystem(c.text), c.bytes);
    EXPECT_EQ(fsd::from_filesystem(c.bytes), c.text);
  }
}

// An invalid sequence is escaped byte by byte, never as one unit: e0 80 af gives DCE0 DC80 DCAF.
// This keeps the original bytes recoverable.
TEST(NativeEncoding, EscapesEveryByteOfInvalidUtf8) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"high byte", "\xff"},
      {"truncated sequence", "\xc3"},
      {"overlong slash", "\xc0\xaf"},
      {"overlong three-byte", "\xe0\x80\xaf"},
      {"encoded surrogate", "\xed\xa0\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80"},
      {"stray continuation", "\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string expected;
    // The bytes must be unsigned: with a signed char ff would be -1 and give DBFF instead of DCFF.
    for (unsigned char b : c.bytes)
      expected.push_back(static_cast<char16_t>(0xDC00 + b));
    const std::u16string decoded = fsd::from_filesystem(c.bytes);
    EXPECT_EQ(decoded, expected);
    EXPECT_EQ(fsd::to_filesystem(decoded), c.bytes);
  }
}

// Only DC80 to DCFF serve as escapes. DC41 would stand for a plain "A", and DD00 is above the
// range of a byte. The explicit lengths keep the NULs, which a literal alone would cut off. DCC3
// DCA9 would produce c3 a9, which reads back as the single unit 00e9, so the round trip would not
// hold.
TEST(NativeEncoding, RefusesWhatNoNativeNameCanHold) {
  struct Case {
    const char* name;
    std::u16string text;
  } cases[] = {
      {"NUL inside", std::u16string(u"a\0b", 3)},
      {"NUL at end", std::u16string(u"a\0", 2)},
      {"lone high surrogate", std::u16string{u'a', 0xD800}},
      {"high surrogate before ASCII", std::u16string{0xD83D, u'x'}},
      {"low surrogate below escapes", std::u16string{0xDC41}},
      {"low surrogate above escapes", std::u16string{0xDD00}},
      {"reversed pair", std::u16string{0xDE00, 0xD83D}},
      // Escapes that spell "\u00e9" would name the file "\u00e9".
      {"escapes forming valid UTF-8", std::u16string{0xDCC3, 0xDCA9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)fsd::to_filesystem(c.text);
      ADD_FAILURE() << "converted";
    } catch (const fs::FileNameConversionFailure& e) {
      EXPECT_STREQ(e.what(), "qel:filesystem:FileNameConversionFailure");
      // The exception carries the text as it was given, including the units that could not be
      // converted.
      EXPECT_EQ(e.path(), c.text);
    }
    // Calls that take a path must refuse it in the same way and not act on a shortened or altered
    // name.
    EXPECT_THROW(fs::symlink_status(c.text), fs::FileNameConversionFailure);
    EXPECT_THROW(fsd::make_native_access_form_with_cleanup_i18n(c.text),
                 fs::FileNameConversionFailure);
  }
}

class NativeUndecodableNames : public TempDirTest {};

// Follows one undecodable name through its life: listed with escapes, then opened, renamed and
// removed by that listed form.
TEST_F(NativeUndecodableNames, AreListedOpenedRenamedAndRemoved) {
  const std::string raw = path("caf\xe9\xff.txt"); // Latin-1 bytes, not UTF-8
  {
    // Created with the system call and raw bytes, so that the library's conversion has no part in
    // making the name.
    const int fd = ::open(raw.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "data", 4), 4);
    ASSERT_EQ(::close(fd), 0);
  }
  std::vector<std::u16string> names;
  for (fsd::upath_directory_iterator_impl it(upath(), 0, false); it.is_open(); it.increment())
    names.push_back(it.entry().full_pathname());
  // Has to stop the test on failure, because the next line reads the first element.
  ASSERT_EQ(names.size(), 1u);
  const std::u16string listed = names[0];
  const std::u16string escapes{0xDCE9, 0xDCFF};
  EXPECT_EQ(listed, upath() + u"/caf" + escapes + u".txt");
  EXPECT_EQ(fsd::to_filesystem(listed), raw);

  EXPECT_EQ(fs::symlink_status(listed).type, fs::file_status::regular_file);
  fs::basic_ifstream<char> in(listed);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "data");
  in.close();

  // Mixes escapes with ordinary text; the two bytes must come out unchanged in front of the added
  // "2".
  const std::u16string renamed = listed + u"2";
  fs::rename(listed, renamed);
  EXPECT_EQ(::access((raw + "2").c_str(), F_OK), 0);
  EXPECT_TRUE(fs::remove(renamed));
  EXPECT_NE(::access((raw + "2").c_str(), F_OK), 0);
}

// Repeated and trailing separators and "." components go, but ".." stays: when a is a link, a/../b
// need not be b. A path of nothing but dots and separators becomes "." or "/", not empty.
TEST(NativePathForms, NativeFormNormalises) {
  struct Case {
    std::u16string in, out;
  } cases[] = {
      {u"", u""},
      {u"/", u"/"},
      {u"//", u"/"},
      {u"/a/b", u"/a/b"},
      {u"a//b///c", u"a/b/c"},
      {u"/a/b/", u"/a/b"},
      {u"./a/./b/.", u"a/b"},
      {u".", u"."},
      {u"./.", u"."},
      {u"./", u"."},
      {u"/.", u"/"},
      {u"a/../b", u"a/../b"},
      {u"../..", u"../.."},
      {u".hidden/..x", u".hidden/..x"},
      {u"a/.b/", u"a/.b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(opcfs_test::narrow(c.in));
    EXPECT_EQ(fsd::make_native_form(c.in, true), c.out);
    EXPECT_EQ(fsd::make_generic_form(c.in), c.out);
    EXPECT_EQ(fs::basic_path(c.in).string(), c.out);
  }
}

// Component by component, as the rules say; the real one returns a path it
// judges normal unchanged, and this catches any it judges wrongly.
std::u16string normaliseByComponents(const std::u16string& path) {
  if (path.empty()) return path;
  // Only the root separator is kept from the start; further ones produce empty parts, which are
  // skipped, so "//a" gives "/a".
  std::u16string out = path[0] == u'/' ? u"/" : u"";
  bool dropped = false;
  std::size_t start = 0;
  // Including the size itself allows for the empty part after a trailing separator. The start then
  // moves past the size and the loop ends.
  while (start <= path.size()) {
    std::size_t end = path.find(u'/', start);
    if (end == std::u16string::npos) end = path.size();
    const std::u16string part = path.substr(start, end - start);
    if (part == u".") {
      dropped = true;
    } else if (!part.empty()) {
      // No separator is added at the start of a relative path or after the root, so "/" and "a"
      // give "/a", not "//a".
      if (!out.empty() && out.back() != u'/') out.push_back(u'/');
      out += part;
    }
    start = end + 1;
  }
  // Tells "./", which must still name the current folder, from an empty path, which stays empty.
  // "/." already has its root in the output and keeps it.
  return out.empty() && dropped ? u"." : out;
}

TEST(NativePathForms, EveryShortPathNormalisesByComponents) {
  // All paths of up to 7 units over "/", "." and "a": normal and not, each
  // rule at the start, the middle and the end.
  const char16_t alphabet[] = {u'/', u'.', u'a'};
  std::vector<std::u16string> paths = {u""};
  // The list grows while it is walked, hence the index: adding may move the elements and would
  // invalidate iterators. Paths of 7 units are not extended, which ends the loop with 1 + 3 + 9 +
  // ... + 2187 = 3280 paths.
  for (std::size_t first = 0; first < paths.size(); ++first) {
    if (paths[first].size() == 7) continue;
    for (char16_t unit : alphabet)
      paths.push_back(paths[first] + unit);
  }
  for (const auto& path : paths) {
    SCOPED_TRACE(opcfs_test::narrow(path));
    const std::u16string expected = normaliseByComponents(path);
    // Stops at the first mismatch, as one broken rule could otherwise report a great many paths.
    ASSERT_EQ(fsd::make_native_form(path, true), expected);
    ASSERT_EQ(fsd::make_generic_form(path), expected);
  }
}

// Only the last component counts for the extension, so "d.e/f" has none, and only its last dot, so
// "a.tar.gz" gives "gz". A leading dot counts too: ".profile" gives "profile". The parent of "/a"
// is "/", but "/" itself has none.
TEST(NativePathForms, PiecesOfAPath) {
  struct Case {
    std::u16string in, parent, filename, extension;
  } cases[] = {
      {u"", u"", u"", u""},
      {u"/", u"", u"", u""},
      {u"/a", u"/", u"a", u""},
      {u"/a/b.txt", u"/a", u"b.txt", u"txt"},
      {u"a", u"", u"a", u""},
      {u"a/b", u"a", u"b", u""},
      {u"x/a.tar.gz", u"x", u"a.tar.gz", u"gz"},
      {u".profile", u"", u".profile", u"profile"},
      {u"a.", u"", u"a.", u""},
      {u"d.e/f", u"d.e", u"f", u""},
      {u"..", u"", u"..", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(opcfs_test::narrow(c.in));
    EXPECT_EQ(fsd::extract_parent_path(c.in), c.parent);
    EXPECT_EQ(fsd::extract_filename(c.in), c.filename);
    EXPECT_EQ(fsd::extract_extension(c.in), c.extension);
  }
}

// With separate set, one separator stands between two non-empty pieces whichever side brought it,
// so "a/" with "b" and "a" with "/b" both give "a/b". An empty piece adds none, and without
// separate the texts are simply joined.
TEST(NativePathForms, ConcatenateAndAbsolute) {
  struct Case {
    std::u16string work, part;
    bool separate;
    std::u16string out;
  } cases[] = {
      {u"", u"b", true, u"b"},     {u"a", u"", true, u"a"},     {u"a", u"b", true, u"a/b"},
      {u"a/", u"b", true, u"a/b"}, {u"a", u"/b", true, u"a/b"}, {u"/", u"b", true, u"/b"},
      {u"a", u"b", false, u"ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(opcfs_test::narrow(c.work + u"|" + c.part));
    // The function changes its first argument in place, so it works on a copy of the row.
    std::u16string work = c.work;
    fsd::concatenate_pathname(work, c.part, c.separate);
    EXPECT_EQ(work, c.out);
  }
  EXPECT_TRUE(fsd::is_absolute(u"/a"));
  EXPECT_FALSE(fsd::is_absolute(u"a/b"));
  EXPECT_FALSE(fsd::is_absolute(u""));
  EXPECT_EQ(fsd::make_native_access_form_with_cleanup_i18n(u""), "");
  // Normalising and conversion to bytes happen in the one call.
  EXPECT_EQ(fsd::make_native_access_form_with_cleanup_i18n(u"/a//caf\u00e9/./"), "/a/caf\xc3\xa9");
}

} // namespace
