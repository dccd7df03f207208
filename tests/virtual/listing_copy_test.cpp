// SPDX-License-Identifier: Apache-2.0
// Listing, copy, move and temporary names of the virtual back-end.

#include "platform/filesystem/filesystem.hpp"
#include "support/test_support.hpp"
#include "virtual/scripted_provider.hpp"

#include <opc/file_system_ops.hpp>
#include <opc/local_file_system_ops.hpp>
#include <opc/temp.hpp>
#include <opc/virtual_file_system_ops.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

namespace {

using boost::system::error_code;
using boost::system::generic_category;
using opcfs_test::narrow;
using opcfs_test::u16;
namespace vfs = zorvan::storage::vfs;
namespace storage_provider = zorvan::storage::provider;

// A small tree on disk, reached through "file" IRIs.
class VirtualListingTest : public opcfs_test::TempDirTest {
protected:
  // The base class must go first, because it makes the folder that path() builds on. "tree" has
  // one file at each of three depths, while "tree/empty" and "folders" hold no files at all, for
  // the listings that must add nothing.
  void SetUp() override {
    TempDirTest::SetUp();
    std::filesystem::create_directories(path("tree/sub/deeper"));
    std::filesystem::create_directories(path("tree/empty"));
    std::filesystem::create_directories(path("folders/a/b"));
    writeFile("tree/top.txt", "1");
    writeFile("tree/sub/mid.txt", "2");
    writeFile("tree/sub/deeper/low.txt", "3");
  }
  std::u16string iri(const std::string& name) const {
    return vfs::toAbsoluteIRI(u"file", upath(name)).toString();
  }
  // A multiset, because the order of a listing is not relied on but an entry listed twice must
  // still show up as a difference.
  static std::multiset<std::u16string> asSet(const std::vector<std::u16string>& v) {
    return {v.begin(), v.end()};
  }

  opc::VirtualFileSystemOps ops_{vfs::StorageSystemReference()};
};

// Sub-folders are not reported themselves: the flat listing gives top.txt alone, and the recursive
// one adds the files below "sub" but neither "sub" nor "deeper".
TEST_F(VirtualListingTest, FilesOnlyAsFullIRIs) {
  std::vector<std::u16string> files;
  ops_.getFiles(iri("tree"), files, false);
  EXPECT_EQ(files, std::vector<std::u16string>{iri("tree/top.txt")});

  // getFiles appends, so the flat result has to be dropped first.
  files.clear();
  ops_.getFiles(iri("tree"), files, true);
  EXPECT_EQ(asSet(files),
            (std::multiset<std::u16string>{iri("tree/top.txt"), iri("tree/sub/mid.txt"),
                                           iri("tree/sub/deeper/low.txt")}));
}

// Listing the same folder twice gives mid.txt twice: earlier content is neither cleared nor
// checked for duplicates.
TEST_F(VirtualListingTest, AppendsToWhatIsThere) {
  std::vector<std::u16string> files{u"kept"};
  ops_.getFiles(iri("tree/sub"), files, false);
  ops_.getFiles(iri("tree/sub"), files, false);
  EXPECT_EQ(files, (std::vector<std::u16string>{u"kept", iri("tree/sub/mid.txt"),
                                                iri("tree/sub/mid.txt")}));
}

TEST_F(VirtualListingTest, FoldersWithoutFilesAddNothing) {
  // "tree/empty" holds nothing, while "folders" holds only folders, so a recursive listing has
  // levels to enter but still no file to report.
  for (const char* name : {"tree/empty", "folders"}) {
    for (bool recursive : {false, true}) {
      SCOPED_TRACE(std::string(name) + (recursive ? " recursive" : ""));
      std::vector<std::u16string> files{u"kept"};
      error_code ec;
      ops_.getFiles(iri(name), files, recursive, ec);
      EXPECT_FALSE(ec.failed());
      EXPECT_EQ(files, std::vector<std::u16string>{u"kept"});
    }
  }
}

TEST_F(VirtualListingTest, AFileOrNothingIsNoFolder) {
  for (const char* name : {"tree/top.txt", "tree/none"}) {
    SCOPED_TRACE(name);
    std::vector<std::u16string> files{u"kept"};
    try {
      ops_.getFiles(iri(name), files, true);
      ADD_FAILURE() << "no exception";
    } catch (const opc::Exception& e) {
      // Both a file and a missing entry give 2 (ENOENT).
      EXPECT_EQ(e.code(), error_code(2, generic_category()));
      const std::string text = e.what();
      const std::string suffix = ": " + narrow(iri(name));
      // Compares the end of the message only. The min keeps the start in range: for a text shorter
      // than the suffix the subtraction would wrap around and substr would throw, whereas now the
      // start is 0 and the check simply fails.
      EXPECT_EQ(text.substr(text.size() - std::min(text.size(), suffix.size())), suffix);
    }
    // The failure must leave the caller's list as it was.
    EXPECT_EQ(files, std::vector<std::u16string>{u"kept"});
  }
}

// Every listed IRI is the one appendPath builds for the same name, and the
// name's segment is printed as pinned here: only what a path may not hold
// literally is escaped ("%" too, so that "%41" stays a name of three
// characters), characters an IRI may show stay characters, those it must not
// show (a bidirectional mark, a C1 control, private use) and bytes that are
// not UTF-8 stay escaped. The same in a folder with such a name, flat and
// recursive, and whichever spelling of the folder's IRI is listed.
TEST_F(VirtualListingTest, AwkwardNamesAreListedAsAppendPathBuildsThem) {
  struct Case {
    const char* name; // the native name's bytes
    const char16_t* segment;
  } cases[] = {
      {"Re: minutes.docx", u"Re:%20minutes.docx"},
      {"C# notes", u"C%23%20notes"},
      {"what?.docx", u"what%3F.docx"},
      {"100%.docx", u"100%25.docx"},
      {"%41", u"%2541"},
      {"user@host:8080", u"user@host:8080"},
      {"a+b=c&d;e,f'g!$()*~_-.", u"a+b=c&d;e,f'g!$()*~_-."},
      {"[x] {y} <z> \"q\" ^`|\\", u"%5Bx%5D%20%7By%7D%20%3Cz%3E%20%22q%22%20%5E%60%7C%5C"},
      {"tab\tline\nend", u"tab%09line%0Aend"},
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac", u"\u00e9t\u00e9%20\u20ac"},
      {"\xf0\x9f\x98\x80.txt", u"\U0001F600.txt"},
      {"\xe2\x80\x8emark", u"%E2%80%8Emark"},
      {"\xc2\x85", u"%C2%85"},
      {"\xee\x80\x80", u"%EE%80%80"},
      {"bad\xff.txt", u"bad%FF.txt"},
      {"\xc3x", u"%C3x"},
      {"...", u"..."},
      {".hidden", u".hidden"},
  };
  // Folders with such names, one of them not UTF-8.
  const struct {
    std::string name;
    std::u16string segment;
  } subs[] = {{"sub dir #1", u"sub%20dir%20%231"}, {"bad\xff dir?", u"bad%FF%20dir%3F"}};
  const std::u16string root = iri("awkward");
  std::vector<std::u16string> subIris;
  for (const auto& sub : subs) {
    std::filesystem::create_directories(path("awkward/" + sub.name));
    // from_filesystem is used here because the second name is not UTF-8; the u16 helper widens
    // byte by byte and suits ASCII only.
    subIris.push_back(ops_.appendPath(root, qel::filesystem::detail::from_filesystem(sub.name)));
    // Fatal, because the expected IRIs of the files inside are built on this one.
    ASSERT_EQ(subIris.back(), root + u"/" + sub.segment);
  }
  // "flat" is what a listing of the root folder alone must give, "all" what a recursive one must
  // give. With 18 names and two sub-folders that makes 18 and 54 entries; the sub-folders
  // themselves are in neither.
  std::vector<std::u16string> flat, all;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is created from the raw bytes, so names that are not valid UTF-8 reach the disk
    // unchanged.
    writeFile("awkward/" + std::string(c.name), "x");
    const std::u16string name = qel::filesystem::detail::from_filesystem(c.name);
    const std::u16string top = ops_.appendPath(root, name);
    EXPECT_EQ(top, root + u"/" + c.segment);
    // A third way to the same IRI: normalising the native path must agree with appendPath, or one
    // file would have two names.
    EXPECT_EQ(top, ops_.normalizePath(upath("awkward") + u"/" + name))
        << "the IRI of the native path";
    flat.push_back(top);
    all.push_back(top);
    for (std::size_t k = 0; k < subIris.size(); ++k) {
      writeFile("awkward/" + subs[k].name + "/" + c.name, "y");
      all.push_back(ops_.appendPath(subIris[k], name));
      EXPECT_EQ(all.back(), subIris[k] + u"/" + c.segment);
    }
  }
  // Both sides are sorted before they are compared, as the order in which the folder is read is
  // not fixed.
  std::sort(flat.begin(), flat.end());
  std::sort(all.begin(), all.end());
  // The folder as the native path gives it, with "localhost", and written
  // with a final "/".
  for (const std::u16string& folder : {root, u"file://localhost" + root.substr(7), root + u"/"}) {
    SCOPED_TRACE(narrow(folder));
    for (const bool recursive : {false, true}) {
      std::vector<std::u16string> files;
      ops_.getFiles(folder, files, recursive);
      std::sort(files.begin(), files.end());
      EXPECT_EQ(files, recursive ? all : flat);
    }
  }
}

// A link is listed as what it points to, and a folder behind a link is not
// entered, so that a link back up the tree cannot make the listing endless.
TEST_F(VirtualListingTest, LinksAreListedAndFoldersBehindThemNotEntered) {
  // Points back at the top of the tree being listed. Following it would reach "tree/sub/loop"
  // again from inside itself.
  std::filesystem::create_symlink(path("tree"), path("tree/sub/loop"));
  std::filesystem::create_symlink(path("tree/top.txt"), path("tree/sub/to-file"));
  // Its target does not exist, so it cannot count as a folder; it is listed like a file.
  std::filesystem::create_symlink(path("tree/none"), path("tree/sub/dangling"));
  std::vector<std::u16string> files;
  ops_.getFiles(iri("tree"), files, true);
  EXPECT_EQ(asSet(files),
            (std::multiset<std::u16string>{iri("tree/top.txt"), iri("tree/sub/mid.txt"),
                                           iri("tree/sub/deeper/low.txt"), iri("tree/sub/to-file"),
                                           iri("tree/sub/dangling")}));
  // Repeats the walk on the storage layer itself, because getFiles leaves folders out and so
  // cannot show how the link to a folder is classed.
  const vfs::Folder sub(vfs::AbsoluteIRI(iri("tree/sub")), vfs::StorageSystemReference());
  std::size_t folders = 0;
  for (const auto& entry : sub.listAllRecursive(u"")) {
    // The pointer form of boost::get gives null when the entry holds a file, so only folders are
    // counted.
    if (const auto* folder = boost::get<vfs::Folder>(&entry.getFileOrFolder())) {
      ++folders;
      EXPECT_TRUE(folder->getIRI().toString() == iri("tree/sub/loop") ||
                  folder->getIRI().toString() == iri("tree/sub/deeper"))
          << narrow(folder->getIRI().toString());
    }
  }
  // The two are "loop" and "deeper". Had the walk entered the link, folders such as
  // "tree/sub/loop/sub" would have been found as well.
  EXPECT_EQ(folders, 2u) << "the link to a folder is a folder";
}

// The only file lies one level down, so the flat listing finds nothing and the recursive one finds
// it. The recorded flags prove that the provider was asked for each kind once, not for a recursive
// listing that was filtered afterwards.
TEST(VirtualListing, AsksForTheListingTheFlagNames) {
  opcfs_test::ScriptedStorage s;
  s.provider->addFolder(u"test:///d");
  s.provider->addFolder(u"test:///d/sub");
  s.provider->addFile(u"test:///d/sub/f");
  opc::VirtualFileSystemOps ops(s.storage);
  std::vector<std::u16string> files;
  ops.getFiles(u"test:///d", files, false);
  EXPECT_TRUE(files.empty());
  ops.getFiles(u"test:///d", files, true);
  EXPECT_EQ(files, std::vector<std::u16string>{u"test:///d/sub/f"});
  EXPECT_EQ(s.provider->listings, (std::vector<bool>{false, true}));

  // A file is no folder, whatever the provider would list for it.
  error_code ec;
  ops.getFiles(u"test:///d/sub/f", files, false, ec);
  EXPECT_EQ(ec, error_code(2, generic_category()));
  // Still two: the entry was found to be a file before a listing was requested.
  EXPECT_EQ(s.provider->listings.size(), 2u);
}

// A folder moved into itself or over a file: the codes the local back-end
// gives, on "file" IRIs as on any other provider, and nothing is touched.
TEST_F(VirtualListingTest, FolderMovesRefusedWithTheLocalCodes) {
  // Runs the same moves on native paths, so the expected codes are checked against the local
  // back-end and not just against the table.
  opc::LocalFileSystemOps local;
  struct Case {
    const char* name;
    std::string from, to;
    // 22 is EINVAL, for a folder moved below itself, and 20 is ENOTDIR, for a folder moved onto a
    // file.
    int code;
  } cases[] = {
      {"into itself", "tree", "tree/sub/inside", 22},
      {"into itself, directly", "tree", "tree/inside", 22},
      {"onto a file", "tree/sub", "tree/top.txt", 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    error_code ec;
    ops_.rename(iri(c.from), iri(c.to), ec);
    EXPECT_EQ(ec, error_code(c.code, generic_category())) << ec.message();
    error_code native;
    // Works on the same tree straight after the virtual attempt. This relies on both refusing
    // without a change; otherwise later rows would start from a different tree.
    local.rename(upath(c.from), upath(c.to), native);
    EXPECT_EQ(native.value(), ec.value()) << "the local back-end says " << native.message();
  }
  EXPECT_EQ(readFile("tree/top.txt"), "1");
  EXPECT_EQ(readFile("tree/sub/mid.txt"), "2");
}

// "file" folder copies: the source and the old destination survive whatever
// the spelling, and a replaced folder is swapped in whole.
TEST_F(VirtualListingTest, FolderCopiesNeverDestroyTheSourceOrTheOldDestination) {
  // Gives the tree a second name. "alias/sub/inside" lies within "tree" on disk, though comparing
  // the two paths as text would not show it.
  std::filesystem::create_symlink(path("tree"), path("alias"));
  struct Case {
    const char* name;
    std::string from, to;
  } refused[] = {
      {"into itself through a link", "tree", "alias/sub/inside"},
      {"onto the folder that holds it, through a link", "alias/sub", "tree"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    error_code ec;
    // Overwrite is asked for, so the refusal cannot come from the destination merely existing. In
    // the second row, replacing "tree" would delete the very folder being copied.
    ops_.copy(iri(c.from), iri(c.to), opc::ExistsMode::Overwrite, ec);
    EXPECT_EQ(ec, error_code(95, generic_category())) << ec.message();
    EXPECT_EQ(readFile("tree/sub/deeper/low.txt"), "3");
    // A refusal must come before the destination folder is made.
    EXPECT_FALSE(std::filesystem::exists(path("tree/sub/inside")));
  }

  // Present only in the old destination, so its absence after the copy shows that the folder was
  // replaced and not merged with the new one.
  writeFile("folders/a/old.txt", "old");
  ops_.copy(iri("tree/sub"), iri("folders/a"), opc::ExistsMode::Overwrite);
  EXPECT_EQ(readFile("folders/a/mid.txt"), "2");
  EXPECT_FALSE(std::filesystem::exists(path("folders/a/old.txt")));
  // "folders" held just "a" before the copy, so one entry means that no temporary sibling remains.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path("folders")),
                          std::filesystem::directory_iterator()),
            1)
      << "nothing staged is left beside the destination";
}

class VirtualCopyTest : public ::testing::Test {
protected:
  void SetUp() override {
    provider().addFolder(u"test:///d");
    provider().addFile(u"test:///d/f", "content");
    provider().addFolder(u"test:///d/sub");
  }
  opcfs_test::ScriptedProvider& provider() { return *s_.provider; }

  // Declared before ops_, whose initialiser reads s_.storage.
  opcfs_test::ScriptedStorage s_;
  opc::VirtualFileSystemOps ops_{s_.storage};
};

// Three modes map to two policies: Default is passed on exactly like FailIfExists, and only
// Overwrite allows a replacement.
TEST_F(VirtualCopyTest, CopyPolicies) {
  struct Case {
    const char* name;
    opc::ExistsMode mode;
    storage_provider::ReplacementPolicy policy;
  } cases[] = {
      {"Default", opc::ExistsMode::Default, storage_provider::DoNotReplace},
      {"FailIfExists", opc::ExistsMode::FailIfExists, storage_provider::DoNotReplace},
      {"Overwrite", opc::ExistsMode::Overwrite, storage_provider::Replace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider().copies.clear();
    error_code ec;
    // A copy from an earlier row may already have put "g" there, and then a refusal is legitimate.
    // The overload with an error code keeps that from throwing; the row is about the request
    // recorded, not its outcome.
    ops_.copy(u"test:///d/f", u"test:///d/g", c.mode, ec);
    ASSERT_EQ(provider().copies.size(), 1u);
    EXPECT_EQ(provider().copies[0].policy, c.policy);
    EXPECT_EQ(provider().copies[0].to, u"test:///d/g");
  }
}

TEST_F(VirtualCopyTest, RefusalOfTheLayerIsReported) {
  provider().addFile(u"test:///d/g", "old");
  try {
    ops_.copy(u"test:///d/f", u"test:///d/g", opc::ExistsMode::Default);
    ADD_FAILURE() << "no exception";
  } catch (const opc::Exception& e) {
    // 17 is EEXIST. The refusal comes from the layer below and has to reach the caller as this
    // code, with the old content kept.
    EXPECT_EQ(e.code(), error_code(17, generic_category()));
  }
  EXPECT_EQ(provider().content(u"test:///d/g"), "old");
}

// The kind of the destination follows the source, not what is there already: "taken" is a file,
// yet the copy of a folder onto it is requested as a folder. For a file source, the missing "sub2"
// is requested as a file.
TEST_F(VirtualCopyTest, FolderSourceMakesAFolderDestination) {
  provider().addFile(u"test:///d/taken", "a file");
  ops_.copy(u"test:///d/sub", u"test:///d/taken", opc::ExistsMode::Overwrite);
  ops_.copy(u"test:///d/f", u"test:///d/sub2", opc::ExistsMode::Default);
  ASSERT_EQ(provider().copies.size(), 2u);
  EXPECT_TRUE(provider().copies[0].isFolder);
  EXPECT_FALSE(provider().copies[1].isFolder);
}

// The same codes as on "file" IRIs, here with the proof that they are decided above the provider:
// no move is recorded, and the file in the way keeps its content.
TEST_F(VirtualCopyTest, FolderMovesRefusedBeforeTheProvider) {
  provider().addFile(u"test:///d/g", "old");
  error_code ec;
  ops_.rename(u"test:///d/sub", u"test:///d/sub/x", ec);
  EXPECT_EQ(ec, error_code(22, generic_category()));
  ops_.rename(u"test:///d/sub", u"test:///d/g", ec);
  EXPECT_EQ(ec, error_code(20, generic_category()));
  EXPECT_TRUE(provider().moves.empty());
  EXPECT_EQ(provider().content(u"test:///d/g"), "old");
}

// rename takes no mode, so an existing destination is replaced. Afterwards "g" has the source's
// content and the source is gone.
TEST_F(VirtualCopyTest, RenameAlwaysReplaces) {
  provider().addFile(u"test:///d/g", "old");
  ops_.rename(u"test:///d/f", u"test:///d/g");
  ASSERT_EQ(provider().moves.size(), 1u);
  EXPECT_EQ(provider().moves[0].policy, storage_provider::Replace);
  EXPECT_EQ(provider().content(u"test:///d/g"), "content");
  EXPECT_FALSE(ops_.exists(u"test:///d/f"));
}

TEST(VirtualTempName, InTheTemporaryFolderWhenNoneIsGiven) {
  opc::VirtualFileSystemOps ops{vfs::StorageSystemReference()};
  // The "/." at the end makes the check cover the leading dot of the name as well as its folder.
  const std::u16string prefix =
      vfs::toAbsoluteIRI(u"file", opc::util::getTempDir()).toString() + u"/.";
  const std::u16string name = ops.getTempName(u"");
  // rfind with position 0 can match at the start only, so a result of 0 means "begins with".
  EXPECT_EQ(name.rfind(prefix, 0), 0u) << narrow(name);
  // More than the prefix and the four characters of ".tmp", so at least one character lies between
  // them.
  EXPECT_GT(name.size(), prefix.size() + 4);
  EXPECT_EQ(name.substr(name.size() - 4), u".tmp");
  // Only a name is handed out; no file is created for it. A caller has to create the file itself,
  // and the name is not reserved until then.
  EXPECT_FALSE(ops.exists(name));
  EXPECT_NE(ops.getTempName(u""), name);
}

// The name is built on the IRI of the given folder, so it stays in the same storage, under "test:"
// and not "file:".
TEST(VirtualTempName, KeepsTheFolderScheme) {
  opcfs_test::ScriptedStorage s;
  s.provider->addFolder(u"test:///d");
  opc::VirtualFileSystemOps ops(s.storage);
  const std::u16string name = ops.getTempName(u"test:///d");
  EXPECT_EQ(name.rfind(u"test:///d/.", 0), 0u) << narrow(name);
  EXPECT_EQ(name.substr(name.size() - 4), u".tmp");
}

TEST(VirtualTempName, TriesAgainWhileTheNameIsTaken) {
  opcfs_test::ScriptedStorage s;
  s.provider->scriptedExists = {0, 1}; // a file, then a folder, then free
  opc::VirtualFileSystemOps ops(s.storage);
  const std::u16string name = ops.getTempName(u"test:///d");
  // Two names are refused and the third is free, so there are three queries. Fatal, because back()
  // is read next.
  ASSERT_EQ(s.provider->existsAsked.size(), 3u);
  EXPECT_EQ(s.provider->existsAsked.back(), name);
  // The set drops duplicates, so a size of 3 proves that each attempt used a new name and did not
  // ask again for a taken one.
  EXPECT_EQ(std::set<std::u16string>(s.provider->existsAsked.begin(), s.provider->existsAsked.end())
                .size(),
            3u);
}

// A store that calls every name taken (a hostile server) ends the search
// with a failure instead of keeping it going for ever.
TEST(VirtualTempName, AStoreThatTakesEveryNameEndsTheSearch) {
  opcfs_test::ScriptedStorage s;
  // Far more answers than the search may use, so that it ends by its own limit and not because the
  // script ran out.
  s.provider->scriptedExists.assign(1000, 0); // every name "is a file"
  opcfs_test::ExposedVirtualOps ops(s.storage);
  std::string message;
  error_code ec;
  const std::u16string name = ops.doGetTempName(u"test:///d", message, ec);
  // When the tries are used up no name is returned, so a caller cannot go on with a taken one. The
  // code is 17 (EEXIST).
  EXPECT_TRUE(name.empty());
  EXPECT_EQ(ec, error_code(17, generic_category()));
  EXPECT_EQ(message, "No free temporary name: every name tried is taken: test:///d");
  // The limit is 100 tries, with one query for each.
  EXPECT_EQ(s.provider->existsAsked.size(), 100u);
}

TEST(VirtualTempName, AFailedQueryEndsTheSearch) {
  opcfs_test::ScriptedStorage s;
  s.provider->hook = [](const std::string& call) {
    // Fails only the existence query. TryAgain arrives as 11 (EAGAIN), with the exception's text
    // as the message.
    if (call == "exists") throw vfs::Exception(vfs::TryAgain, {}, "busy");
  };
  opcfs_test::ExposedVirtualOps ops(s.storage);
  std::string message;
  error_code ec;
  const std::u16string name = ops.doGetTempName(u"test:///d", message, ec);
  // The candidate is still returned although nobody could say whether it is free. Callers must
  // therefore judge by the error code, not by whether the name is empty.
  EXPECT_EQ(name.rfind(u"test:///d/.", 0), 0u) << narrow(name);
  EXPECT_EQ(ec, error_code(11, generic_category()));
  EXPECT_EQ(message, "busy");
  // One query only: an error ends the search at once, unlike a taken name, which leads to another
  // try.
  EXPECT_EQ(std::count(s.provider->calls.begin(), s.provider->calls.end(), "exists"), 1);
}

TEST(VirtualTempName, FolderThatIsNoIRI) {
  opcfs_test::ExposedVirtualOps ops{vfs::StorageSystemReference()};
  std::string message;
  error_code ec;
  // The folder cannot be parsed, so no name can be built on it; the result is empty and the code
  // is 14 (EFAULT).
  EXPECT_EQ(ops.doGetTempName(u"not an iri", message, ec), u"");
  EXPECT_EQ(ec, error_code(14, generic_category()));
  // The public overload without an error code turns the same failure into an exception.
  EXPECT_THROW(ops.getTempName(u"not an iri"), opc::Exception);
}

} // namespace
