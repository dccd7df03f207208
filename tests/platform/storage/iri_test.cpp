// SPDX-License-Identifier: Apache-2.0
// Absolute IRIs: parsing, normalised printing, parts, joining, the IRI
// prefix test, and the mapping between "file" IRIs and native paths.

#include "platform/filesystem/filesystem.hpp"
#include "platform/storage/iri.hpp"

#include <zorvan/storage/provider.hpp>
#include <zorvan/storage/vfs.hpp>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vfs = zorvan::storage::vfs;
using vfs::AbsoluteIRI;

namespace {

std::string show(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      // Seven places are needed: backslash, u, four hex digits and the terminating NUL. A char16_t
      // never takes more than four digits.
      char buf[10];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

// A scheme of the tests' own, known to the process once a storage system serves it.
class NullProvider : public zorvan::storage::provider::Provider {
public:
  // The answers are constants, empty values or null streams. The tests need the scheme to be
  // served so that its IRIs parse; they open, list and change nothing through it.
  std::uint32_t exists(const AbsoluteIRI&) override { return 2; }
  bool isWritable(const AbsoluteIRI&, bool) override { return false; }
  void setWritable(const AbsoluteIRI&, bool, bool) override {}
  boost::posix_time::ptime getLastModified(const AbsoluteIRI&, bool) override { return {}; }
  void setLastModified(const AbsoluteIRI&, bool, const boost::posix_time::ptime&) override {}
  std::uint64_t getSize(const AbsoluteIRI&) override { return 0; }
  void createFolder(const AbsoluteIRI&, bool) override {}
  std::vector<zorvan::storage::provider::ListItem> list(const AbsoluteIRI&, bool) override {
    return {};
  }
  void remove(const AbsoluteIRI&, bool, vfs::FolderRemovalPolicy) override {}
  void copy(const AbsoluteIRI&, const AbsoluteIRI&, bool,
            zorvan::storage::provider::ReplacementPolicy) override {}
  void move(const AbsoluteIRI&, const AbsoluteIRI&, bool,
            zorvan::storage::provider::ReplacementPolicy) override {}
  std::unique_ptr<std::streambuf> openInput(const AbsoluteIRI&, std::ios_base::openmode) override {
    return nullptr;
  }
  std::unique_ptr<std::streambuf> openOutput(const AbsoluteIRI&, std::ios_base::openmode) override {
    return nullptr;
  }
};

class StorageIri : public ::testing::Test {
public:
  // Runs once, before the first test of the suite. The storage reference ends with this function,
  // so the tests rely on the scheme staying known afterwards. It is registered in mixed case and
  // used as iritest and IRITEST, so the lookup must ignore case.
  static void SetUpTestSuite() {
    vfs::StorageSystemReference storage;
    storage.registerProvider(u"IriTest", std::make_shared<NullProvider>());
  }
};

// Tells a table loop which ending a row must have: a value, InvalidIRIException or
// UnsupportedIRISchemeException.
enum class Outcome { Ok, Invalid, Unsupported };

TEST_F(StorageIri, ParsesAndPrintsTheNormalisedForm) {
  struct Case {
    const char* name;
    std::u16string input;
    Outcome outcome;
    std::u16string printed; // or the scheme reported as unsupported
  } cases[] = {
      {"case of scheme and host", u"IRITEST://Host.EXAMPLE/A/b", Outcome::Ok,
       u"iritest://host.example/A/b"},
      {"dot segments", u"file:///a/./b/../c", Outcome::Ok, u"file:///a/c"},
      {"encoded dot segments", u"file:///a/%2e%2E/etc", Outcome::Ok, u"file:///etc"},
      {"dot segments above the root", u"file:///a/../../../x", Outcome::Ok, u"file:///x"},
      {"unreserved escapes decoded, others upper case", u"file:///%7e%41%3a%2f", Outcome::Ok,
       u"file:///~A%3A%2F"},
      {"escaped UTF-8 printed as characters", u"file:///%c3%a9t%C3%A9", Outcome::Ok,
       u"file:///\u00e9t\u00e9"},
      {"characters kept", u"file:///\u00e9t\u00e9/\U0001F600", Outcome::Ok,
       u"file:///\u00e9t\u00e9/\U0001F600"},
      {"bytes that are not UTF-8 stay escaped", u"file:///%ff%C3x", Outcome::Ok,
       u"file:///%FF%C3x"},
      {"overlong form stays escaped", u"file:///%C0%AF", Outcome::Ok, u"file:///%C0%AF"},
      {"bidi mark stays escaped", u"file:///a%E2%80%8Eb", Outcome::Ok, u"file:///a%E2%80%8Eb"},
      {"bidi mark given literally is escaped", u"file:///a\u200Eb", Outcome::Ok,
       u"file:///a%E2%80%8Eb"},
      {"file without authority", u"file:/a/b", Outcome::Ok, u"file:///a/b"},
      // A path left beginning with "//" must not turn into an authority.
      {"dot segment before a double slash", u"iritest:/.//h/p", Outcome::Ok, u"iritest:/.//h/p"},
      {"the same in a file IRI", u"file:/.//h/p", Outcome::Ok, u"file:////h/p"},
      {"localhost kept", u"file://LOCALHOST/a", Outcome::Ok, u"file://localhost/a"},
      {"query and fragment", u"iritest://h/a/../b?x=%7e#f", Outcome::Ok, u"iritest://h/b?x=~#f"},
      {"rootless path", u"iritest:a/../b", Outcome::Ok, u"iritest:b"},
      {"empty", u"", Outcome::Invalid, u""},
      {"no scheme", u"/a/b", Outcome::Invalid, u""},
      {"relative reference", u"a/b", Outcome::Invalid, u""},
      {"blank", u"file:///a b", Outcome::Invalid, u""},
      {"bad escape", u"file:///%zz", Outcome::Invalid, u""},
      {"scheme starting with a digit", u"1file:///a", Outcome::Invalid, u""},
      {"embedded NUL", std::u16string(u"file:///a\0b", 11), Outcome::Invalid, u""},
      {"unpaired surrogate", std::u16string(u"file:///a") + char16_t(0xD800), Outcome::Invalid,
       u""},
      {"unserved scheme", u"http://example.com/", Outcome::Unsupported, u"http"},
      {"unserved scheme in upper case", u"HTTP://example.com/", Outcome::Unsupported, u"http"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    switch (c.outcome) {
    case Outcome::Ok: {
      const AbsoluteIRI iri(c.input);
      EXPECT_EQ(show(iri.toString()), show(c.printed));
      // Printed text must be a fixed point: parsing it again has to give an equal IRI, or the same
      // entry would have several normalised forms.
      EXPECT_EQ(AbsoluteIRI(iri.toString()), iri) << "printing is not idempotent";
      break;
    }
    case Outcome::Invalid:
      try {
        AbsoluteIRI iri(c.input);
        ADD_FAILURE() << "parsed as " << show(iri.toString());
      } catch (const vfs::InvalidIRIException& e) {
        EXPECT_STREQ(e.what(), "Invalid IRI");
        // The exception hands back the input as it was given, not a partly normalised text; what()
        // holds a fixed message without it.
        EXPECT_EQ(e.getInvalidIRIString(), c.input);
      }
      break;
    case Outcome::Unsupported:
      try {
        AbsoluteIRI iri(c.input);
        ADD_FAILURE() << "parsed as " << show(iri.toString());
      } catch (const vfs::UnsupportedIRISchemeException& e) {
        // The scheme is reported in lower case, so HTTP and http give the same answer.
        EXPECT_EQ(e.getScheme(), c.printed);
      }
      break;
    }
  }
}

TEST_F(StorageIri, PartsAndParent) {
  struct Case {
    const char* name;
    std::u16string iri;
    std::u16string scheme, path, name_;
    std::u16string parent; // empty: no parent
  } cases[] = {
      {"escaped path", u"file:///a%20b/c%25d", u"file", u"/a b/c%d", u"c%d", u"file:///a%20b"},
      {"root", u"file:///", u"file", u"/", u"", u""},
      {"top-level entry", u"file:///a", u"file", u"/a", u"a", u"file:///"},
      {"folder with final slash", u"file:///a/b/", u"file", u"/a/b/", u"b", u"file:///a"},
      {"non-ASCII", u"file:///d/\u00e9t\u00e9", u"file", u"/d/\u00e9t\u00e9", u"\u00e9t\u00e9",
       u"file:///d"},
      {"undecodable byte", u"file:///%FF", u"file", std::u16string{u'/', 0xDCFF},
       std::u16string{0xDCFF}, u"file:///"},
      {"authority kept, query dropped", u"iritest://h/a/b?q", u"iritest", u"/a/b", u"b",
       u"iritest://h/a"},
      {"authority without path", u"iritest://h", u"iritest", u"", u"", u""},
      {"rootless", u"iritest:a/b", u"iritest", u"a/b", u"b", u"iritest:a"},
      {"rootless single segment", u"iritest:a", u"iritest", u"a", u"a", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AbsoluteIRI iri(c.iri);
    EXPECT_EQ(iri.getScheme(), c.scheme);
    EXPECT_EQ(show(iri.getPath()), show(c.path));
    EXPECT_EQ(show(iri.getName()), show(c.name_));
    EXPECT_EQ(iri.hasParent(), !c.parent.empty());
    // getParent is called just when the IRI says it has a parent. A wrong answer is already
    // recorded by the check above, and the loop can go on to the next row.
    if (iri.hasParent()) {
      EXPECT_EQ(show(iri.getParent().toString()), show(c.parent));
    }
  }
}

TEST_F(StorageIri, PlacesPathTextUnderTheBaseFolder) {
  // The relative part is plain path text and not an IRI reference, so its percent signs, hashes,
  // question marks and colons belong to names: 50%41.docx is printed as 50%2541.docx, not decoded
  // to 50A.docx. Unescaped dot segments do count, and ../../../x below /a stops at the root as /x.
  // Leading slashes neither restart at the root nor open a new authority; /x below /a/b gives
  // /a/b/x.
  struct Case {
    const char* name;
    std::u16string base, relative, expected;
  } cases[] = {
      {"name", u"file:///a", u"b", u"file:///a/b"},
      {"base with final slash", u"file:///a/", u"b", u"file:///a/b"},
      {"blank encoded", u"file:///a", u"b c.txt", u"file:///a/b%20c.txt"},
      {"percent stays a percent", u"file:///a", u"50%41.docx", u"file:///a/50%2541.docx"},
      {"lone percent", u"file:///a", u"50%", u"file:///a/50%25"},
      {"colon is no scheme", u"iritest://h/a", u"Re: minutes.docx",
       u"iritest://h/a/Re:%20minutes.docx"},
      {"hash is no fragment", u"file:///a", u"C# notes.docx", u"file:///a/C%23%20notes.docx"},
      {"question mark is no query", u"file:///a", u"what?.docx", u"file:///a/what%3F.docx"},
      {"brackets encoded", u"file:///a", u"b[1]", u"file:///a/b%5B1%5D"},
      {"non-ASCII", u"file:///a", u"\u00e9", u"file:///a/\u00e9"},
      {"undecodable byte", u"file:///a", std::u16string{u'x', 0xDCFF}, u"file:///a/x%FF"},
      {"dot segments as for native paths", u"file:///a/b", u"../c/./d", u"file:///a/c/d"},
      {"never above the root", u"iritest://h/a", u"../../../x", u"iritest://h/x"},
      {"leading slash stays under the base", u"file:///a/b", u"/x", u"file:///a/b/x"},
      {"no new authority", u"iritest://h:1/auth/team", u"//127.0.0.2:18489/x.docx",
       u"iritest://h:1/auth/team/127.0.0.2:18489/x.docx"},
      {"user information kept", u"iritest://u@h/a", u"b", u"iritest://u@h/a/b"},
      {"repeated slashes collapse", u"file:///a", u"c//d", u"file:///a/c/d"},
      {"final slash kept", u"iritest://h/a", u"sub/", u"iritest://h/a/sub/"},
      {"escaped dots are a name", u"file:///a/b", u"%2e%2e", u"file:///a/b/%252e%252e"},
      {"query of the base dropped", u"iritest://h/a?q#f", u"b", u"iritest://h/a/b"},
      {"empty relative", u"file:///a", u"", u"file:///a"},
      {"host without path", u"iritest://h", u"b", u"iritest://h/b"},
      {"another scheme is a name", u"file:///a", u"http://example.com/",
       u"file:///a/http:/example.com/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AbsoluteIRI joined(AbsoluteIRI(c.base), c.relative);
    EXPECT_EQ(show(joined.toString()), show(c.expected));
    // A single name must survive encoding and decoding unchanged. Texts that are empty, hold a
    // slash or are ".." are left out, because the last segment of the result is then not the text
    // that was passed in.
    if (!c.relative.empty() && c.relative.find(u'/') == std::u16string::npos &&
        c.relative != u"..") {
      EXPECT_EQ(show(joined.getName()), show(c.relative)) << "the name comes back";
    }
  }
  // A default-constructed base holds no IRI to join to, and a NUL is refused even though other
  // control characters can be escaped.
  EXPECT_THROW(AbsoluteIRI(AbsoluteIRI(), u"b"), vfs::InvalidIRIException);
  EXPECT_THROW(AbsoluteIRI(AbsoluteIRI(u"file:///a"), std::u16string(1, u'\0')),
               vfs::InvalidIRIException);
}

TEST_F(StorageIri, UserInformationIsNeverKeptInFailures) {
  try {
    // The blank, the control character and the bracket make this text unparsable, so the user
    // information has to be cut out of the raw string. The rest must come back untouched, illegal
    // characters included.
    AbsoluteIRI(u"iritest://bob:hunter2@h/a b\u0001[");
    ADD_FAILURE() << "parsed";
  } catch (const vfs::InvalidIRIException& e) {
    EXPECT_EQ(show(e.getInvalidIRIString()), show(u"iritest://h/a b\u0001["));
  }
  // Here the IRI is valid and parsed, and the exception drops the user information from the
  // location it keeps. Port and query remain.
  const vfs::Exception e(vfs::NotFound, AbsoluteIRI(u"iritest://bob:hunter2@h:8/x?q"));
  EXPECT_EQ(show(e.getLocation().toString()), show(u"iritest://h:8/x?q"));
  struct Case {
    // What goes is the text between "://" and the last @ before the next slash: a@b@h:1/x@y leaves
    // h:1/x@y. An @ in the path stays, and so does text without an authority, which is returned as
    // it is.
    std::u16string text, shown;
  } cases[] = {
      {u"http://bob:pw@h/a", u"http://h/a"}, {u"http://a@b@h:1/x@y", u"http://h:1/x@y"},
      {u"http://h/a@b", u"http://h/a@b"},    {u"file:///x@y", u"file:///x@y"},
      {u"no iri at all", u"no iri at all"},  {u"x://u:p@", u"x://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.text));
    EXPECT_EQ(show(vfs::InvalidIRIException(c.text).getInvalidIRIString()), show(c.shown));
  }
}

TEST(StorageIriPrefix, NeedsASchemeOfTwoCharactersAndASlash) {
  // The text alone decides, so a scheme that nothing serves, such as ab, still counts. One letter
  // is too short for a scheme, which keeps C:\x a native path. The slash must follow the colon
  // directly, and in ab/c:/d a slash comes before the colon, so the text is a relative path.
  struct Case {
    std::u16string text;
    bool expected;
  } cases[] = {
      {u"file:///a", true}, {u"ab:/", true},   {u"x+y.z-9:/a", true}, {u"HTTP://h", true},
      {u"a:/x", false},     {u"C:\\x", false}, {u"C:", false},        {u"a:b", false},
      {u"http:x", false},   {u"1a:/x", false}, {u"a_b:/x", false},    {u"/abs/path", false},
      {u"ab/c:/d", false},  {u"", false},      {u":/x", false},       {u"ab:", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.text));
    EXPECT_EQ(vfs::hasIRIPrefix(c.text), c.expected);
  }
}

TEST_F(StorageIri, FileIrisAndNativePathsAreExactInverses) {
  // Whatever an IRI would read as syntax has to be escaped, the percent sign above all: if /%41
  // were printed unchanged, it would parse back as /A. Undecodable bytes travel as U+DC80 to
  // U+DCFF, so 0xDCC3 prints as %C3 and returns as 0xDCC3.
  struct Case {
    const char* name;
    std::u16string path;
    std::u16string iri;
  } cases[] = {
      {"root", u"/", u"file:///"},
      {"plain", u"/a/b.txt", u"file:///a/b.txt"},
      {"blanks", u"/a b/ c ", u"file:///a%20b/%20c%20"},
      {"delimiters", u"/100%/x#y?z", u"file:///100%25/x%23y%3Fz"},
      {"characters an IRI may not hold", u"/a[b]\\c<d>\"e\"{f}|^`",
       u"file:///a%5Bb%5D%5Cc%3Cd%3E%22e%22%7Bf%7D%7C%5E%60"},
      {"kept literally", u"/a:b@c!$&'()*+,;=-._~", u"file:///a:b@c!$&'()*+,;=-._~"},
      {"control character", u"/\u0001x", u"file:///%01x"},
      {"non-ASCII", u"/\u00e9t\u00e9/\u65e5\U0001F600", u"file:///\u00e9t\u00e9/\u65e5\U0001F600"},
      {"character an IRI does not show", u"/a\u200Eb", u"file:///a%E2%80%8Eb"},
      {"undecodable bytes", std::u16string{u'/', u'a', 0xDCFF, 0xDC80}, u"file:///a%FF%80"},
      {"lone lead byte", std::u16string{u'/', 0xDCC3, u'x'}, u"file:///%C3x"},
      {"escape-like name", u"/%41", u"file:///%2541"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AbsoluteIRI iri = vfs::toAbsoluteIRI(u"file", c.path);
    EXPECT_EQ(show(iri.toString()), show(c.iri));
    EXPECT_EQ(show(vfs::fromAbsoluteIRI(iri)), show(c.path));
    // Goes back through the printed text and the parser, which shows that a path also survives
    // when its IRI is kept as a string.
    EXPECT_EQ(show(vfs::fromAbsoluteIRI(AbsoluteIRI(iri.toString()))), show(c.path));
  }
}

TEST_F(StorageIri, NativePathsAreMadeAbsoluteAndNormalised) {
  namespace fs = qel::filesystem;
  // The expected values are built from the working directory at run time, so the test does not
  // depend on where it is started.
  const std::u16string cwd = fs::get_current_path();
  EXPECT_EQ(vfs::toAbsoluteIRI(u"file", u"rel/x"), vfs::toAbsoluteIRI(u"file", cwd + u"/rel/x"));
  EXPECT_EQ(vfs::fromAbsoluteIRI(vfs::toAbsoluteIRI(u"file", u"rel/x")), cwd + u"/rel/x");
  // Repeated slashes, the dot segment and the final slash all disappear, so different spellings of
  // one path give equal IRIs.
  EXPECT_EQ(vfs::toAbsoluteIRI(u"file", fs::basic_path(u"/a//./b/")).toString(), u"file:///a/b");
  EXPECT_EQ(vfs::toAbsoluteIRI(u"FILE", u"/a/../b").toString(), u"file:///b");
  EXPECT_EQ(vfs::toAbsoluteIRI(u"iritest", u"/a b").toString(), u"iritest:///a%20b");
  // The length 4 keeps the NUL and the b in the string. The next line uses a lone high surrogate,
  // which has no UTF-8 form and, unlike U+DC80 to U+DCFF, stands for no raw byte.
  EXPECT_THROW(vfs::toAbsoluteIRI(u"file", std::u16string(u"/a\0b", 4)), vfs::InvalidIRIException);
  EXPECT_THROW(vfs::toAbsoluteIRI(u"file", std::u16string{u'/', 0xD800}), vfs::InvalidIRIException);
  EXPECT_THROW(vfs::toAbsoluteIRI(u"http", u"/a"), vfs::UnsupportedIRISchemeException);
}

TEST_F(StorageIri, FileIrisMapToThePathTheyShowOrAreRefused) {
  // The outcome is that of the conversion to a path. Each IRI here parses, the refused ones too.
  // %2F is refused since decoding it would turn the single segment a%2Fb into the two-level path
  // /a/b. Dots are different: the parser has already resolved them, so /a/%2e%2e/%2E%2E/etc/x
  // shows as /etc/x and maps to that path.
  struct Case {
    const char* name;
    std::u16string iri;
    Outcome outcome;
    std::u16string path;
  } cases[] = {
      {"localhost", u"file://localhost/a%20b", Outcome::Ok, u"/a b"},
      {"dot segments", u"file:///a/b/../c", Outcome::Ok, u"/a/c"},
      {"encoded dot segments", u"file:///a/%2e%2e/%2E%2E/etc/x", Outcome::Ok, u"/etc/x"},
      {"no authority", u"file:/a", Outcome::Ok, u"/a"},
      {"foreign host", u"file://example.com/a", Outcome::Invalid, u""},
      {"user information", u"file://user@localhost/a", Outcome::Invalid, u""},
      {"encoded NUL", u"file:///a%00b", Outcome::Invalid, u""},
      {"encoded slash", u"file:///a%2Fb", Outcome::Invalid, u""},
      {"encoded slash, lower case", u"file:///a%2fb/c", Outcome::Invalid, u""},
      {"query", u"file:///a?b", Outcome::Invalid, u""},
      {"fragment", u"file:///a#b", Outcome::Invalid, u""},
      {"rootless", u"file:a", Outcome::Invalid, u""},
      {"another scheme", u"iritest:///a", Outcome::Unsupported, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built outside the checks below, so an IRI that failed to parse would fail the test rather
    // than pass for a refused conversion.
    const AbsoluteIRI iri(c.iri);
    switch (c.outcome) {
    case Outcome::Ok:
      EXPECT_EQ(vfs::fromAbsoluteIRI(iri), c.path);
      break;
    case Outcome::Invalid:
      EXPECT_THROW(vfs::fromAbsoluteIRI(iri), vfs::InvalidIRIException);
      break;
    case Outcome::Unsupported:
      EXPECT_THROW(vfs::fromAbsoluteIRI(iri), vfs::UnsupportedIRISchemeException);
      break;
    }
  }
}

// A listed entry's IRI is the folder's printed IRI and the name's own
// segment, without a parse (appendChildIri). Random names drawn from what
// an IRI prints literally, what it escapes, what it shows as characters and
// what it must not show, on folders of several forms: each must give the
// text of the general join and of the IRI of the native path, or be one the
// shortcut leaves to the general way.
TEST_F(StorageIri, ChildOfAFolderIsPrintedAsTheGeneralJoinPrintsIt) {
  std::vector<char16_t> units;
  // Starts at 1, which keeps NUL out of the random names. The slash is in the range, so some names
  // hold one and must be refused.
  for (char16_t c = 1; c < 0x80; ++c)
    units.push_back(c);
  // C1 control, no-break space, é, bidirectional marks and isolates, a
  // non-character, the replacement character, private use, CJK
  // compatibility, a half-width form, the undecodable bytes of a native
  // name (U+DC80..U+DCFF), and a lone high surrogate.
  for (char16_t c : {0x85,   0xA0,   0xE9,   0x200E, 0x200F, 0x202A, 0x202E, 0x2066, 0x2069,
                     0x20AC, 0xD7FF, 0xE000, 0xF8FF, 0xF900, 0xFDCF, 0xFDD0, 0xFDEF, 0xFDF0,
                     0xFFEF, 0xFFFD, 0xFFFE, 0xFFFF, 0xDC80, 0xDCC3, 0xDCFF, 0xD800})
    units.push_back(c);
  // Supplementary characters: an emoji, a tag character (not shown), the
  // start of plane 15 (private use), the last code point.
  const std::vector<std::u16string> pairs = {u"\U0001F600", u"\U000E0001", u"\U000F0000",
                                             u"\U0010FFFF", u"\U00010000", u"\U0001FFFE"};
  // The folders are given as printed text, the form the shortcut expects. Two end in a slash and
  // two do not, so both ways of placing the separator are covered.
  const std::vector<std::u16string> folders = {
      vfs::toAbsoluteIRI(u"file", u"/").toString(),
      vfs::toAbsoluteIRI(u"file", u"/tmp/listing").toString(),
      vfs::toAbsoluteIRI(u"file", u"/a b/%41/\u00e9t\u00e9/x:y@z/\u200e/\xdcff").toString(),
      AbsoluteIRI(u"IriTest://Host:8080/a%20b/").toString(),
  };
  // States independently which names the shortcut must take: not empty, not a dot segment, and
  // made of code points that can be read and are neither NUL nor a slash.
  auto takenByTheShortcut = [](const std::u16string& name) {
    if (name.empty() || name == u"." || name == u"..") return false;
    // The loop has no increment of its own, because nextCodePoint moves i past the one or two
    // units it reads.
    for (std::size_t i = 0; i < name.size();) {
      char32_t cp = 0;
      if (!vfs::detail::nextCodePoint(name, i, cp) || cp == 0 || cp == u'/') return false;
    }
    return true;
  };
  // The fixed seed repeats the same names on each run with a given standard library, so a failure
  // can be reproduced. The distributions may differ between libraries.
  std::mt19937 rng(22);
  std::size_t taken = 0;
  for (int round = 0; round < 4000; ++round) {
    std::u16string name;
    const int length = std::uniform_int_distribution<int>(0, 6)(rng);
    for (int k = 0; k < length; ++k) {
      // There are 127 + 26 = 153 single units and 6 pairs. A pick of 0 to 152 takes a unit and 153
      // to 158 a pair, so 153 is pairs[0]. Neighbours may also combine: 0xD800 followed by 0xDC80
      // is the UTF-16 pair for U+10080.
      const std::size_t pick =
          std::uniform_int_distribution<std::size_t>(0, units.size() + pairs.size() - 1)(rng);
      name += pick < units.size() ? std::u16string(1, units[pick]) : pairs[pick - units.size()];
    }
    if (round < 3) name = std::u16string(round, u'.'); // "", ".", ".."
    // The remainder by 4 takes the folders in turn, 1000 rounds for each.
    const std::u16string& folder = folders[static_cast<std::size_t>(round) % folders.size()];
    SCOPED_TRACE(show(folder) + " + " + show(name));
    // The name as the listing meets it: at the end of its native path.
    const std::u16string path = u"/some/folder/" + name;
    std::u16string listed = u"kept";
    // The third argument is where the name starts, here 13, the length of /some/folder/. That path
    // is unrelated to the folder IRI, so text taken from before the name would show up in the
    // result.
    const bool shortcut =
        vfs::detail::appendChildIri(folder, path, path.size() - name.size(), listed);
    // An assertion, because the rest of the round has no meaning when the shortcut and the rule
    // disagree.
    ASSERT_EQ(shortcut, takenByTheShortcut(name));
    if (!shortcut) {
      // A refusal must leave the output as it was, since the caller then appends the IRI in the
      // general way.
      EXPECT_EQ(listed, u"kept");
      continue;
    }
    ++taken;
    ASSERT_EQ(listed.compare(0, 4, u"kept"), 0) << "appended, not replaced";
    listed.erase(0, 4);
    EXPECT_EQ(listed, AbsoluteIRI(AbsoluteIRI(folder), name).toString());
    EXPECT_EQ(listed, AbsoluteIRI(listed).toString()) << "already in normalised form";
    if (folder.compare(0, 5, u"file:") == 0)
      EXPECT_EQ(listed, vfs::toAbsoluteIRI(u"file", vfs::fromAbsoluteIRI(AbsoluteIRI(folder)) +
                                                        (folder.back() == u'/' ? u"" : u"/") + name)
                            .toString());
  }
  // Guards the test itself: about one round in seven draws length 0 and is refused, and if
  // refusals became the rule, the comparisons above would hardly run.
  EXPECT_GT(taken, 2000u) << "most names take the shortcut";
}

} // namespace
