// SPDX-License-Identifier: Apache-2.0
// IRI path operations of the virtual back-end.

#include "support/test_support.hpp"
#include "virtual/scripted_provider.hpp"

#include <opc/file_system_ops.hpp>
#include <opc/local_file_system_ops.hpp>
#include <opc/text.hpp>
#include <opc/virtual_file_system_ops.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using boost::system::error_code;
using boost::system::generic_category;
using opcfs_test::narrow;
namespace vfs = zorvan::storage::vfs;

class VirtualPathTest : public ::testing::Test {
protected:
  // "test" and "filex" are served so that IRIs of other schemes parse.
  opcfs_test::ScriptedStorage test_{u"test"};
  // Its name begins with "file", which catches a scheme check that looks at the first four letters
  // only.
  opcfs_test::ScriptedStorage filex_{u"filex"};
  // The exposed variant lets a test call doGetLocalPath directly, next to the public operations.
  opcfs_test::ExposedVirtualOps ops_{vfs::StorageSystemReference()};
};

TEST_F(VirtualPathTest, Normalize) {
  struct Case {
    const char* name;
    std::u16string path;
    std::u16string expected;
  } cases[] = {
      {"native absolute path", u"/tmp/a//b/./c.txt", u"file:///tmp/a/b/c.txt"},
      {"native path with a blank", u"/tmp/a b", u"file:///tmp/a%20b"},
      {"IRI in the layer's printed form", u"FILE:///tmp/a/./b/../c", u"file:///tmp/a/c"},
      {"IRI of another scheme", u"test:///x/y", u"test:///x/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ops_.normalizePath(c.path), c.expected);
  }
  // A relative native path is taken against the current folder.
  const std::u16string relative = ops_.normalizePath(u"rel/x");
  // The current folder is not known to the test, so just the two ends are compared: the scheme in
  // front and the six characters of "/rel/x" at the back.
  EXPECT_EQ(relative.rfind(u"file:///", 0), 0u) << narrow(relative);
  EXPECT_EQ(relative.substr(relative.size() - 6), u"/rel/x");
}

TEST_F(VirtualPathTest, NormalizeReportsWhatTheLayerRejects) {
  try {
    // No provider serves this scheme. The middle of the message is the layer's own wording, so the
    // test pins the operation's name in front and the eight characters ": nosuch" at the end.
    ops_.normalizePath(u"nosuch:///x");
    ADD_FAILURE() << "no exception";
  } catch (const opc::Exception& e) {
    EXPECT_EQ(e.code(), error_code(97, generic_category()));
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("normalizePath failed: ", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 8), ": nosuch") << text;
  }
}

TEST_F(VirtualPathTest, Append) {
  const std::u16string base = u"file:///tmp/a";
  const vfs::AbsoluteIRI baseIRI(base);
  struct Case {
    const char* name;
    std::u16string relative;
    std::u16string handedOn; // what the layer places under the base
  } cases[] = {
      {"name", u"b.txt", u"b.txt"},
      {"one leading slash dropped", u"/b.txt", u"b.txt"},
      {"only one slash dropped", u"//b.txt", u"/b.txt"},
      {"nested", u"/c/d.txt", u"c/d.txt"},
      {"empty", u"", u""},
      {"slash inside kept", u"c//d", u"c//d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected value is joined by the layer from handedOn. This isolates what appendPath
    // itself adds, the dropping of one leading slash: "//b.txt" is handed on as "/b.txt".
    EXPECT_EQ(ops_.appendPath(base, c.relative), vfs::AbsoluteIRI(baseIRI, c.handedOn).toString());
  }
  // A literal result backs up the table, whose expected values come from the same layer as the
  // results.
  EXPECT_EQ(ops_.appendPath(base, u"/b.txt"), u"file:///tmp/a/b.txt");

  try {
    ops_.appendPath(u"not an iri", u"b");
    ADD_FAILURE() << "no exception";
  } catch (const opc::Exception& e) {
    EXPECT_EQ(e.code(), error_code(14, generic_category()));
  }
}

// The extension is what follows the last dot, without the dot: "report.tar.gz" gives "gz" and
// "name." gives nothing. Unlike std::filesystem, ".profile" has the extension "profile". File
// names come back decoded, so "a%20b.c" is "a b.c".
TEST_F(VirtualPathTest, ParentFilenameExtension) {
  struct Case {
    std::u16string path;
    std::u16string parent, filename, extension;
  } cases[] = {
      {u"file:///tmp/a/report.tar.gz", u"file:///tmp/a", u"report.tar.gz", u"gz"},
      {u"file:///tmp/a/name.", u"file:///tmp/a", u"name.", u""},
      {u"file:///tmp/.profile", u"file:///tmp", u".profile", u"profile"},
      {u"file:///tmp/README", u"file:///tmp", u"README", u""},
      {u"file:///tmp/a%20b.c", u"file:///tmp", u"a b.c", u"c"},
      {u"test:///x/y.z", u"test:///x", u"y.z", u"z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(narrow(c.path));
    EXPECT_EQ(ops_.getParentPath(c.path), c.parent);
    EXPECT_EQ(ops_.getFilename(c.path), c.filename);
    EXPECT_EQ(ops_.getExtension(c.path), c.extension);
  }
}

TEST_F(VirtualPathTest, RootHasNoParentAndNoFailure) {
  // Checks the precondition first: the layer itself must see no parent here. getParentPath then
  // answers with an empty string, which callers must tell apart from a folder.
  ASSERT_FALSE(vfs::AbsoluteIRI(u"file:///").hasParent());
  EXPECT_EQ(ops_.getParentPath(u"file:///"), u"");
  EXPECT_EQ(ops_.getExtension(u"file:///"), u"");

  try {
    // Text that is no IRI is a real failure, unlike the root, and arrives as an opc::Exception
    // with code 14.
    ops_.getParentPath(u"not an iri");
    ADD_FAILURE() << "no exception";
  } catch (const opc::Exception& e) {
    EXPECT_EQ(e.code(), error_code(14, generic_category()));
  }
}

// These two queries do not translate the layer's exception as getParentPath does. A caller that
// catches opc::Exception must also expect InvalidIRIException from them.
TEST_F(VirtualPathTest, NameQueriesLetTheLayersExceptionThrough) {
  EXPECT_THROW(ops_.getFilename(u"not an iri"), vfs::InvalidIRIException);
  EXPECT_THROW(ops_.getExtension(u"not an iri"), vfs::InvalidIRIException);
}

TEST_F(VirtualPathTest, IsAbsolutePath) {
  struct Case {
    std::u16string path;
    bool expected;
  } cases[] = {
      {u"file:///tmp/a", true}, {u"test:///x", true}, {u"/tmp/a", false},
      {u"relative/a", false},   {u"", false},         {u"nosuch:///x", false},
      {u"c:/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(narrow(c.path));
    EXPECT_EQ(ops_.isAbsolutePath(c.path), c.expected);
  }
}

TEST_F(VirtualPathTest, LocalPathOfFileIRIsOnly) {
  struct Case {
    const char* name;
    std::u16string path;
    bool mapped;
    std::u16string local;
  } cases[] = {
      {"file IRI", u"file:///tmp/a%20b/c", true, u"/tmp/a b/c"},
      {"scheme printed in lower case by the layer", u"FILE:///tmp/x", true, u"/tmp/x"},
      {"other scheme", u"test:///tmp/x", false, u""},
      {"scheme that starts like file", u"filex:///tmp/x", false, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old text shows that the output is overwritten in both outcomes: with the local path when
    // the IRI maps to one, and with an empty string when it does not.
    std::u16string local = u"stale";
    EXPECT_EQ(ops_.doGetLocalPath(c.path, local), c.mapped);
    EXPECT_EQ(local, c.local);
  }
  std::u16string local;
  // Not being mapped is a plain false, but text that is no IRI throws the layer's own exception.
  EXPECT_THROW(ops_.getLocalPath(u"not an iri", local), vfs::InvalidIRIException);
}

} // namespace

namespace {

class VirtualNameRoundTrip : public opcfs_test::TempDirTest {};

// Ordinary names are path text: each one written under a "file" folder IRI
// is listed back under that name, and the native file is called exactly so.
TEST_F(VirtualNameRoundTrip, OrdinaryNamesComeBackUnchanged) {
  opc::VirtualFileSystemOps ops{vfs::StorageSystemReference()};
  // The folder is brought into its IRI form once, so that parents and listed files can be compared
  // with it as plain strings.
  const std::u16string folder = ops.normalizePath(upath());
  // The names hold characters with a meaning in IRIs, such as '#', '?', ':' and '%'. In
  // "50%41.docx" the %41 is part of the name: decoded once too often, it would come back as
  // "50A.docx".
  for (const std::string name :
       {"Re: minutes.docx", "C# notes.docx", "what?.docx", "50%41.docx", "100%.docx",
        "a;b=c&d.docx", "\xc3\xa9t\xc3\xa9 #1.docx", "[draft] {v2}.docx"}) {
    SCOPED_TRACE(name);
    const std::u16string u = opc::detail::toStringFromUTF8String(name, false);
    const std::u16string iri = ops.appendPath(folder, u);
    EXPECT_EQ(ops.getParentPath(iri), folder);
    auto out = ops.createOutputStream(iri, std::ios_base::out);
    ASSERT_TRUE(out);
    *out << name;
    // Closes the stream, so that the content is on disk before the native read.
    out.reset();
    EXPECT_EQ(readFile(name), name) << "the native file carries the name exactly";
    std::vector<std::u16string> files;
    ops.getFiles(folder, files, false);
    // A listed file counts only if its IRI equals the one written and its decoded name equals the
    // original, so both directions are checked on the same entry.
    bool listed = false;
    for (const auto& f : files)
      listed = listed || (f == iri && ops.getFilename(f) == u);
    EXPECT_TRUE(listed);
    ops.remove(iri);
  }
}

TEST_F(VirtualNameRoundTrip, DotSegmentsActAsForNativePaths) {
  opc::VirtualFileSystemOps ops{vfs::StorageSystemReference()};
  opc::LocalFileSystemOps local;
  // "a" is never created: appending and normalising work on the text of the path, not on what is
  // on disk.
  const std::u16string folder = ops.normalizePath(upath("a"));
  for (const char16_t* part : {u"../b.txt", u"./c/../d.txt", u"x/./y", u"../../../../../e"}) {
    SCOPED_TRACE(narrow(part));
    // The expected value takes the native route, appending and normalising locally before turning
    // the result into an IRI. "../b.txt" under "a" thus names "b.txt" beside "a", and the five
    // steps up must end at the same place on both routes.
    EXPECT_EQ(ops.appendPath(folder, part),
              ops.normalizePath(local.normalizePath(local.appendPath(upath("a"), part))));
  }
}

} // namespace
