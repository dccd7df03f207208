// SPDX-License-Identifier: Apache-2.0
#include <opc/local_file_system_ops.hpp>

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <iterator>
#include <set>

namespace {

using boost::system::error_code;
using opcfs_test::narrow;
using opcfs_test::runUnprivileged;
using opcfs_test::u16;
namespace stdfs = std::filesystem;

// Drives opc::LocalFileSystemOps against a temporary folder on disk and checks results, messages
// and error codes. Most tests build files, folders and links with the standard library or the
// fixture's helpers, call one operation, then look at the disk again, so that a refused call is
// also shown to have changed nothing. Operations come in two flavours, one that throws
// opc::Exception and one that fills an error_code; failureOf turns the first into plain data and
// isGeneric judges the second. Checks on permissions and mounts run in a helper that hands back an
// exit status, so their lambdas return a bool.
struct Failure {
  std::string what;
  error_code code;
};

// What the throwing flavour reports; an empty `what` means it did not throw.
template <class Call> Failure failureOf(Call&& call) {
  // Only opc::Exception is turned into data. An exception of another type passes through and fails
  // the calling test, so a foreign exception cannot be taken for a reported failure.
  try {
    call();
  } catch (const opc::Exception& e) {
    return {e.what(), e.code()};
  }
  return {};
}

// The category is compared as well as the number: a code with the same value in the system
// category does not pass. Callers rely on errno values arriving as generic codes.
bool isGeneric(const error_code& ec, int value) {
  return ec.value() == value && ec.category() == boost::system::generic_category();
}

// GoogleTest builds a new fixture for each test, so no test sees another's `ops_`. path() and
// upath() name the same entry of the test's folder, the first as narrow text for the standard
// library and the second as UTF-16 for the operations.
class LocalOpsTest : public opcfs_test::TempDirTest {
protected:
  opc::LocalFileSystemOps ops_;
};

// ---- queries ------------------------------------------------------------------

TEST_F(LocalOpsTest, QueriesDescribeTheEntryItselfAndNeverFollowLinks) {
  writeFile("f", "hello");
  stdfs::create_directory(path("d"));
  // The link texts are relative, so they resolve from the folder that holds the link. "dangling"
  // leads nowhere, which shows that a link counts as existing even without a target.
  stdfs::create_symlink("f", path("lf"));
  stdfs::create_symlink("d", path("ld"));
  stdfs::create_symlink("missing", path("dangling"));

  // Links answer yes to `link` alone, whatever they point to. Take "lf": its target is a file of 5
  // bytes, yet isFile is false and the size query gives 0 with EISDIR, because the link itself is
  // asked and it is not a regular file.
  struct Case {
    const char* name;
    bool exists, file, folder, link;
    std::uint64_t size;
    const char* sizeFailure; // message after "getSizeInBytes failed: ", or null
    int sizeCode;
  } cases[] = {
      {"f", true, true, false, false, 5, nullptr, 0},
      {"d", true, false, true, false, 0, "qel:filesystem:FileIsDirectory", EISDIR},
      {"lf", true, false, false, true, 0, "qel:filesystem:FileIsDirectory", EISDIR},
      {"ld", true, false, false, true, 0, "qel:filesystem:FileIsDirectory", EISDIR},
      {"dangling", true, false, false, true, 0, "qel:filesystem:FileIsDirectory", EISDIR},
      {"nope", false, false, false, false, 0, "qel:filesystem:PathNotFound", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string p = upath(c.name);
    // Starts out as a failure so that exists() has to clear it. For "nope" the answer is false
    // with no error: a missing path is a valid answer to this question, while the size query
    // further down reports ENOENT for it.
    error_code ec(1, boost::system::generic_category());
    EXPECT_EQ(ops_.exists(p, ec), c.exists);
    EXPECT_FALSE(ec.failed());
    EXPECT_EQ(ops_.isFile(p), c.file);
    EXPECT_EQ(ops_.isFolder(p), c.folder);
    EXPECT_EQ(ops_.isSymlink(p), c.link);
    EXPECT_EQ(ops_.getSizeInBytes(p, ec), c.size);
    if (c.sizeFailure) {
      EXPECT_TRUE(isGeneric(ec, c.sizeCode)) << ec.message();
      EXPECT_EQ(failureOf([&] { ops_.getSizeInBytes(p); }).what,
                std::string("getSizeInBytes failed: ") + c.sizeFailure);
    } else {
      EXPECT_FALSE(ec.failed());
    }
  }
}

TEST_F(LocalOpsTest, PermissionsAndTimesOfAMissingPathFailAsNotFound) {
  const std::u16string missing = upath("nope");
  error_code ec;
  // In the error_code flavour a failed query still returns a value, and it is the "unknown" one:
  // perms_not_known here, not_a_date_time for the time below.
  EXPECT_EQ(ops_.getPermissions(missing, ec), opc::Perms::perms_not_known);
  EXPECT_TRUE(isGeneric(ec, ENOENT));
  EXPECT_EQ(failureOf([&] { ops_.getPermissions(missing); }).what,
            "getPermissions failed: qel:filesystem:PathNotFound");
  EXPECT_TRUE(ops_.getLastModifiedTime(missing, ec).is_not_a_date_time());
  EXPECT_TRUE(isGeneric(ec, ENOENT));
  EXPECT_EQ(failureOf([&] { ops_.getLastModifiedTime(missing); }).what,
            "getLastModifiedTime failed: qel:filesystem:PathNotFound");

  // "Unknown" values change nothing, whether or not the path exists.
  ops_.setPermissions(missing, opc::Perms::perms_not_known, ec);
  // `ec` still held ENOENT from the time query above, so this also shows that a call with nothing
  // to do clears the code. Any attempt to touch the missing path would have given ENOENT again.
  EXPECT_FALSE(ec.failed());
  ops_.setLastModifiedTime(missing, boost::posix_time::ptime(), ec);
  EXPECT_FALSE(ec.failed());
  EXPECT_FALSE(stdfs::exists(path("nope")));
}

TEST_F(LocalOpsTest, PermissionsAndTimesRoundTripOnTheEntryItself) {
  writeFile("f", "x");
  stdfs::create_symlink("f", path("lf"));
  const std::u16string f = upath("f");

  ops_.setPermissions(f, static_cast<opc::Perms::Perms_tag>(0640));
  // Compared whole, because a plain file's value holds just its mode bits here. The check after
  // the next change masks with 0777, as 0x1000 is 010000 in octal and lies outside those nine
  // bits.
  EXPECT_EQ(ops_.getPermissions(f), 0640u);
  EXPECT_EQ(stdfs::status(path("f")).permissions(),
            stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);
  // Attribute flags travel in the value without harm.
  ops_.setPermissions(f, static_cast<opc::Perms::Perms_tag>(0x1000 | 0600));
  EXPECT_EQ(ops_.getPermissions(f) & 0777u, 0600u);

  // A link is never changed through: the file keeps its mode.
  error_code ec;
  ops_.setPermissions(upath("lf"), static_cast<opc::Perms::Perms_tag>(0777), ec);
  // The link is refused with EOPNOTSUPP instead of passing the mode on to its target. Had it been
  // followed, `f` would now have 0777 and not 0600.
  EXPECT_TRUE(isGeneric(ec, EOPNOTSUPP)) << ec.message();
  EXPECT_EQ(ops_.getPermissions(f) & 0777u, 0600u);

  // Only the modification time changes; the access time stays as it was.
  const struct timespec accessed[2] = {{123456789, 0}, {0, UTIME_OMIT}};
  // The first element sets the access time, and UTIME_OMIT in the second leaves the modification
  // time alone. The access time gets a value far from the present so that a later overwrite cannot
  // go unnoticed.
  ASSERT_EQ(::utimensat(AT_FDCWD, path("f").c_str(), accessed, 0), 0);
  // A whole number of seconds, so the equality after the round trip does not depend on how finely
  // the file system or the conversion keeps fractions.
  const auto when = boost::posix_time::ptime(boost::gregorian::date(2001, 2, 3),
                                             boost::posix_time::time_duration(4, 5, 6));
  ops_.setLastModifiedTime(f, when);
  EXPECT_EQ(ops_.getLastModifiedTime(f), when);
  struct stat st;
  ASSERT_EQ(::stat(path("f").c_str(), &st), 0);
  // Setting the modification time goes through a call that takes both times, so the access time
  // has to be left out on purpose. Nothing between the two checks reads the file's content, which
  // could move it.
  EXPECT_EQ(st.st_atim.tv_sec, 123456789);
}

TEST_F(LocalOpsTest, SimpleChangesDoWhatTheySayAndReportNativeFailures) {
  const std::u16string d = upath("d");
  ops_.createFolder(d);
  EXPECT_TRUE(stdfs::is_directory(path("d")));
  error_code ec;
  // An existing folder is an error for createFolder, not a silent success. The throwing flavour
  // adds the path to the message.
  ops_.createFolder(d, ec);
  EXPECT_TRUE(isGeneric(ec, EEXIST));
  EXPECT_EQ(failureOf([&] { ops_.createFolder(d); }).what,
            "createFolder failed: qel:filesystem:FileExistsError: " + path("d"));

  // Only `d` exists at this point, so the one call has to make a, b and c in turn.
  ops_.createFolders(upath("d/a/b/c"));
  EXPECT_TRUE(stdfs::is_directory(path("d/a/b/c")));

  writeFile("d/f", "x");
  // The first argument is the text stored in the link, not a path to look up: "f" is kept as it is
  // and read back unchanged.
  ops_.createSymlink(u"f", upath("d/link"));
  EXPECT_EQ(stdfs::read_symlink(path("d/link")), "f");

  ops_.rename(upath("d/f"), upath("d/g"));
  EXPECT_EQ(readFile("d/g"), "x");
  EXPECT_FALSE(stdfs::exists(path("d/f")));

  ops_.remove(upath("d/g"));
  EXPECT_FALSE(stdfs::exists(path("d/g")));
  // `d` still holds the tree a/b/c and the link, so remove refuses with ENOTEMPTY. removeAll then
  // takes the same folder with its content.
  ops_.remove(d, ec);
  EXPECT_TRUE(isGeneric(ec, ENOTEMPTY));
  ops_.removeAll(d);
  EXPECT_FALSE(stdfs::exists(path("d")));
}

TEST_F(LocalOpsTest, RemoveWithATrailingSlashRemovesOnlyAFolder) {
  stdfs::create_directory(path("d"));
  stdfs::create_directory(path("empty"));
  writeFile("f", "x");
  stdfs::create_directory_symlink("d", path("linkdir"));

  // The cases share one folder and run in order. Each expects every entry except its own `removed`
  // to be present, so the case that really removes something has to stay last; a case added after
  // it would find "empty" gone.
  struct Case {
    const char* name;
    std::string argument;
    int code;            // 0: success
    const char* removed; // the entry that is gone afterwards, or null
  } cases[] = {
      {"link to a folder", "linkdir/", ENOTDIR, nullptr},
      {"file", "f/", ENOTDIR, nullptr},
      {"path through a file names nothing", "f/x", 0, nullptr},
      {"empty folder", "empty/", 0, "empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    error_code ec;
    // A trailing slash asks for a folder. "linkdir/" must therefore remove neither the link nor
    // the folder behind it, and "f/" must leave the file. "f/x" succeeds, because a path that
    // leads through a file names nothing that could be removed.
    ops_.remove(u16(path(c.argument)), ec);
    if (c.code == 0)
      EXPECT_FALSE(ec.failed()) << ec.message();
    else
      EXPECT_TRUE(isGeneric(ec, c.code)) << ec.message();
    for (const char* entry : {"d", "empty", "f", "linkdir"}) {
      const bool gone = c.removed != nullptr && std::string(c.removed) == entry;
      // symlink_status looks at the entry itself, so "linkdir" is counted as the link and not as
      // the folder it leads to.
      EXPECT_EQ(stdfs::exists(stdfs::symlink_status(path(entry))), !gone) << entry;
    }
  }
}

TEST_F(LocalOpsTest, AFailedRenameNamesThePathAtFault) {
  writeFile("f", "x");
  stdfs::create_directories(path("full/inner"));
  stdfs::create_directory(path("locked"));
  writeFile("locked/g", "y");
  // Sets 0755 outright, independent of the umask. Other users can then enter and list the folder
  // but not change it, so the refusal tested at the end comes from the missing write permission
  // and not from a failed lookup.
  stdfs::permissions(path("locked"), stdfs::perms::owner_all | stdfs::perms::group_read |
                                         stdfs::perms::group_exec | stdfs::perms::others_read |
                                         stdfs::perms::others_exec);

  // The first two cases give the same ENOENT, so only the path at the end of the message tells
  // them apart: moving f to no/such/dir/g names the destination, moving nope to g names the
  // source.
  struct Case {
    const char* name;
    std::string from, to;
    const char* kind;
    int code;
    std::string named; // the path the message ends with
  } cases[] = {
      {"into a missing folder", "f", "no/such/dir/g", "PathNotFound", ENOENT, "no/such/dir/g"},
      {"a missing source", "nope", "g", "PathNotFound", ENOENT, "nope"},
      {"a file onto a folder", "f", "full", "FileIsDirectory", EISDIR, "full"},
      {"a folder onto a folder that is not empty", "locked", "full", "DirectoryNotEmpty", ENOTEMPTY,
       "full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Failure failure = failureOf([&] { ops_.rename(upath(c.from), upath(c.to)); });
    EXPECT_EQ(failure.what,
              std::string("rename failed: qel:filesystem:") + c.kind + ": " + path(c.named));
    EXPECT_TRUE(isGeneric(failure.code, c.code)) << failure.code.message();
  }
  EXPECT_EQ(readFile("f"), "x");

  // Refused by the source's folder, which nobody else may write.
  OPCFS_SKIP_UNLESS_ROOT();
  // The file named is the one inside `locked` both ways: the source when moving out, the
  // destination when moving in. Root would not be held back by the mode, hence the unprivileged
  // run, whose status is 0 when the lambda returns true.
  const int status = runUnprivileged([&] {
    const Failure out = failureOf([&] { ops_.rename(upath("locked/g"), upath("g")); });
    const Failure in = failureOf([&] { ops_.rename(upath("f"), upath("locked/f")); });
    return out.what == "rename failed: qel:filesystem:AccessDenied: " + path("locked/g") &&
           in.what == "rename failed: qel:filesystem:AccessDenied: " + path("locked/f");
  });
  EXPECT_EQ(status, 0);
}

// ---- path operations ----------------------------------------------------------

TEST_F(LocalOpsTest, JoiningDropsOneLeadingSeparatorOfTheRelativePart) {
  // One leading slash of the relative part goes before the two are joined, and no more than one.
  // With an empty base "/c" becomes the relative "c", while "//c" becomes "/c" and stays absolute.
  struct Case {
    const char* name;
    std::u16string base, relative, expected;
  } cases[] = {
      {"empty relative gives the normalised base", u"/a//b/./", u"", u"/a/b"},
      {"a single slash is as empty", u"/a//b/./", u"/", u"/a/b"},
      {"a name", u"/a/b", u"c", u"/a/b/c"},
      {"slash and name is the name", u"/a/b", u"/c", u"/a/b/c"},
      {"inner slashes stay", u"/a", u"c/d", u"/a/c/d"},
      {"only one slash is dropped", u"", u"//c", u"/c"},
      {"one slash dropped from an empty base", u"", u"/c", u"c"},
      {"base with trailing slash", u"/a/", u"c", u"/a/c"},
      {"root base", u"/", u"/c", u"/c"},
      {"both empty", u"", u"", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ops_.appendPath(c.base, c.relative), c.expected);
  }
  EXPECT_EQ(ops_.appendPath(u"/a//b/./", u""), ops_.normalizePath(u"/a//b/./"));
}

TEST_F(LocalOpsTest, PathQuestionsForwardToTheHelpers) {
  EXPECT_EQ(ops_.normalizePath(u"a//b/./c/"), u"a/b/c");
  EXPECT_EQ(ops_.getParentPath(u"/a/b/"), u"/a");
  EXPECT_EQ(ops_.getParentPath(u"a"), u"");
  EXPECT_EQ(ops_.getFilename(u"/a/b.txt"), u"b.txt");
  // A leading dot counts as the start of an extension here, so ".profile" gives "profile", where
  // std::filesystem would give none. With several dots the last one decides: "b.tar.gz" gives
  // "gz".
  EXPECT_EQ(ops_.getExtension(u"/a/.profile"), u"profile");
  EXPECT_EQ(ops_.getExtension(u"/a/b.tar.gz"), u"gz");

  // A leading slash decides, whether single or double; "./x" is relative although it starts from a
  // known folder.
  struct Case {
    std::u16string path;
    bool absolute;
  } cases[] = {{u"", false}, {u"/x", true}, {u"x/y", false}, {u"//x", true}, {u"./x", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(narrow(c.path));
    EXPECT_EQ(ops_.isAbsolutePath(c.path), c.absolute);
  }

  // Filled beforehand to show that the result is overwritten even for an empty path. The second
  // call shows that the text comes back as given, with ".." left unresolved.
  std::u16string local = u"left over";
  EXPECT_TRUE(ops_.getLocalPath(u"", local));
  EXPECT_EQ(local, u"");
  EXPECT_TRUE(ops_.getLocalPath(u"/x/../y", local));
  EXPECT_EQ(local, u"/x/../y");
}

TEST_F(LocalOpsTest, TemporaryNamesAreFreshNamesInTheFolder) {
  const std::u16string name = ops_.getTempName(upath());
  EXPECT_EQ(ops_.getParentPath(name), upath());
  const std::u16string file = ops_.getFilename(name);
  EXPECT_EQ(file.substr(0, 1), u".");
  EXPECT_EQ(file.substr(file.size() - 4), u".tmp");
  // getTempName only makes up a name and creates nothing; whoever asks for it has to create the
  // entry.
  EXPECT_FALSE(stdfs::exists(narrow(name)));
  // The second name differs although nothing was created under the first, so freshness cannot rest
  // on looking for existing entries alone.
  EXPECT_NE(ops_.getTempName(upath()), name);
}

TEST_F(LocalOpsTest, LinkTargetIsTheNormalisedLinkText) {
  // Double slashes, "." and the trailing slash go, but ".." stays: "x/..//y/./z/" becomes
  // "x/../y/z". Dropping "x/.." as well could change the meaning, since x may itself be a link to
  // a folder elsewhere.
  stdfs::create_symlink("x/..//y/./z/", path("rel"));
  EXPECT_EQ(ops_.getLinkTarget(upath("rel")), u"x/../y/z");
  stdfs::create_symlink(path("abs") + "//", path("abs-link"));
  EXPECT_EQ(ops_.getLinkTarget(upath("abs-link")), upath("abs"));
}

TEST_F(LocalOpsTest, PathOperationsThatCatchReportFailuresWithAnEmptyResult) {
  writeFile("f", "x");
  // A folder name that cannot name a native file, and whose message text
  // cannot be converted either.
  const std::u16string bad = upath() + u"/\xD800";

  // Each message is compared up to the length of `prefix`, so a case can leave open what follows
  // it, such as the text for a name that cannot be converted.
  struct Case {
    const char* name;
    std::function<std::u16string()> call;
    std::string prefix;
    int code;
  } cases[] = {
      {"getLinkTarget of a missing path", [&] { return ops_.getLinkTarget(upath("nope")); },
       "getLinkTarget failed: qel:filesystem:PathNotFound: " + path("nope"), ENOENT},
      {"getLinkTarget of a file", [&] { return ops_.getLinkTarget(upath("f")); },
       "getLinkTarget failed: qel:filesystem:InvalidArgument", EINVAL},
      {"getTempName in an unusable folder", [&] { return ops_.getTempName(bad); },
       "getTempName failed: qel:filesystem:FileNameConversionFailure", EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A throwing call leaves before the assignment, so this text must survive. The error_code
    // flavour does return, and then gives an empty string, as checked after the loop.
    std::u16string result = u"not called";
    const Failure failure = failureOf([&] { result = c.call(); });
    EXPECT_EQ(failure.what.substr(0, c.prefix.size()), c.prefix) << failure.what;
    EXPECT_TRUE(isGeneric(failure.code, c.code)) << failure.code.message();
    EXPECT_EQ(result, u"not called");
  }
  error_code ec;
  EXPECT_EQ(ops_.getLinkTarget(upath("nope"), ec), u"");
  EXPECT_TRUE(isGeneric(ec, ENOENT));
}

// ---- listing --------------------------------------------------------------------

class ListingTest : public LocalOpsTest {
protected:
  // The tree holds a trap for each rule of the listing: `linkdir` leads to `sub`, so following it
  // would list the files of `sub` twice; `empty` and the other folders must not appear themselves;
  // and `sub` has files beside a subfolder, so breadth-first order could split its entries.
  void SetUp() override {
    LocalOpsTest::SetUp();
    writeFile("a.txt", "a");
    writeFile("b.txt", "b");
    stdfs::create_directories(path("sub/deeper"));
    stdfs::create_directories(path("empty"));
    writeFile("sub/c.txt", "c");
    writeFile("sub/deeper/d.txt", "d");
    writeFile("sub/e.txt", "e");
    stdfs::create_directory_symlink("sub", path("linkdir"));
    stdfs::create_symlink("a.txt", path("link"));
  }

  // A set, because the order in which a folder yields its entries is not specified. Duplicates
  // vanish in it, so the tests compare the size of the list as well.
  std::set<std::u16string> paths(std::initializer_list<const char*> names) const {
    std::set<std::u16string> out;
    for (const char* n : names)
      out.insert(upath(n));
    return out;
  }

  // Entries of `files` that lie under `folder`; true when they stand together.
  bool contiguous(const std::vector<std::u16string>& files, const std::u16string& folder) const {
    // rfind with start 0 can match only at the beginning, which makes it a prefix test. The added
    // slash keeps a sibling such as "sub2" from counting as part of "sub".
    auto under = [&](const std::u16string& f) { return f.rfind(folder + u"/", 0) == 0; };
    const auto first = std::find_if(files.begin(), files.end(), under);
    // base() of the last match found from the back points one past it, so [first, last) runs from
    // the first match to the last. For sub/c.txt, a.txt, sub/e.txt that range includes a.txt and
    // the result is false. At least one entry must lie under `folder`, or the two iterators form
    // no range.
    const auto last = std::find_if(files.rbegin(), files.rend(), under).base();
    return std::all_of(first, last, under);
  }
};

TEST_F(ListingTest, FlatListingHoldsFilesAndLinksAfterWhatWasThere) {
  std::vector<std::u16string> files{u"kept"};
  ops_.getFiles(upath(), files, false);
  // Stops the test on an empty list, since front() and begin() + 1 below need an element.
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(files.front(), u"kept");
  EXPECT_EQ(std::set<std::u16string>(files.begin() + 1, files.end()),
            paths({"a.txt", "b.txt", "linkdir", "link"}));
  // The entry that was there plus the four found. The set above would hide an entry listed twice.
  EXPECT_EQ(files.size(), 5u);
}

TEST_F(ListingTest, RecursiveListingIsDepthFirstAndNeverEntersALinkedFolder) {
  std::vector<std::u16string> files;
  // The slashes at the end of the folder must not show up in the paths found, which are compared
  // with ones built without them.
  ops_.getFiles(upath() + u"//", files, true);
  EXPECT_EQ(
      std::set<std::u16string>(files.begin(), files.end()),
      paths({"a.txt", "b.txt", "linkdir", "link", "sub/c.txt", "sub/e.txt", "sub/deeper/d.txt"}));
  // Seven different paths and seven entries, so nothing is listed twice. `linkdir` appears once as
  // a link, and nothing appears below it.
  EXPECT_EQ(files.size(), 7u);
  EXPECT_TRUE(contiguous(files, upath("sub")));
  EXPECT_TRUE(contiguous(files, upath("sub/deeper")));
}

TEST_F(ListingTest, NothingToListIsNoFailure) {
  // No path at all, a missing folder and a file in place of a folder each leave the list as it was
  // and report success.
  for (const std::u16string& folder : {std::u16string(), upath("missing"), upath("a.txt")}) {
    SCOPED_TRACE(narrow(folder));
    std::vector<std::u16string> files{u"kept"};
    error_code ec;
    ops_.getFiles(folder, files, true, ec);
    EXPECT_FALSE(ec.failed()) << ec.message();
    EXPECT_EQ(files, std::vector<std::u16string>{u"kept"});
  }
}

TEST_F(ListingTest, AnUnreadableSubFolderFailsTheListingAndKeepsWhatWasFound) {
  OPCFS_SKIP_UNLESS_ROOT();
  // Mode none does not stop root from reading, so the listing has to run as another user to fail.
  stdfs::permissions(path("sub/deeper"), stdfs::perms::none);
  const int status = runUnprivileged([&] {
    std::vector<std::u16string> files{u"kept"};
    error_code ec;
    ops_.getFiles(upath(), files, true, ec);
    // How many other files were found before the failure depends on the order in which the folder
    // is read. So only two things are checked: the old entry is still first, and the file that
    // could not be reached is absent.
    const bool keptAndValid =
        files.front() == u"kept" &&
        std::find(files.begin(), files.end(), upath("sub/deeper/d.txt")) == files.end();
    return isGeneric(ec, EACCES) && keptAndValid;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(LocalOpsTest, ANameThatIsNotUtf8RoundTrips) {
  // The bytes FF and FE occur nowhere in valid UTF-8, so this name cannot be decoded in the
  // ordinary way.
  const std::string raw = "raw-\xff\xfe.bin";
  writeFile(raw, "bytes");
  std::vector<std::u16string> files;
  ops_.getFiles(upath(), files, false);
  ASSERT_EQ(files.size(), 1u);
  const std::u16string listed = files[0];
  // Each undecodable byte becomes 0xDC00 plus its value: FF gives DCFF and FE gives DCFE. Lone low
  // surrogates never result from valid UTF-8, so they can be turned back into the same bytes,
  // which the open, copy and remove below depend on.
  EXPECT_EQ(ops_.getFilename(listed), std::u16string(u"raw-\xDCFF\xDCFE.bin"));

  auto in = ops_.createInputStream(listed, std::ios_base::binary);
  // The extra parentheses keep this from being read as a function declaration. Stream buffer
  // iterators take each byte, white space included.
  std::string content((std::istreambuf_iterator<char>(*in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "bytes");
  // Closes the file before it is copied and removed.
  in.reset();

  ops_.copy(listed, listed + u".copy", opc::ExistsMode::Default);
  EXPECT_EQ(readFile(raw + ".copy"), "bytes");
  ops_.remove(listed);
  EXPECT_FALSE(stdfs::exists(path(raw)));
  EXPECT_TRUE(stdfs::exists(path(raw + ".copy")));
}

// ---- copy -----------------------------------------------------------------------

TEST_F(LocalOpsTest, CopyOfFilesAndLinks) {
  writeFile("src", "new");
  writeFile("dst", "old");
  stdfs::create_symlink("somewhere", path("link"));
  stdfs::create_symlink("elsewhere", path("link2"));

  // The refusals come before the two successes, so `dst` still has its old content while they run.
  // For files Default refuses an existing destination just as FailIfExists does, and a link onto
  // an existing link is refused even with Overwrite.
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    opc::ExistsMode mode;
    std::string what; // empty: success
    int code;
  } cases[] = {
      {"file onto a file with Default", "src", "dst", opc::ExistsMode::Default,
       "copy failed: qel:filesystem:FileExistsError", EEXIST},
      {"file onto a file with FailIfExists", "src", "dst", opc::ExistsMode::FailIfExists,
       "copy failed: qel:filesystem:FileExistsError", EEXIST},
      {"missing source", "nope", "x", opc::ExistsMode::Overwrite,
       "copy failed: Source does not exist: " + path("nope"), ENOENT},
      {"link onto an existing link", "link", "link2", opc::ExistsMode::Overwrite,
       "copy failed: qel:filesystem:FileExistsError", EEXIST},
      {"file onto a file with Overwrite", "src", "dst", opc::ExistsMode::Overwrite, "", 0},
      {"link copied as a link", "link", "link3", opc::ExistsMode::Default, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Failure failure = failureOf([&] { ops_.copy(upath(c.from), upath(c.to), c.mode); });
    // For a success case `what` is empty, and an empty prefix matches any text. The next check,
    // that both are empty or neither is, is the one that catches an unexpected failure.
    EXPECT_EQ(failure.what.substr(0, c.what.size()), c.what) << failure.what;
    EXPECT_EQ(failure.what.empty(), c.what.empty()) << failure.what;
    if (!c.what.empty()) {
      EXPECT_TRUE(isGeneric(failure.code, c.code)) << failure.code.message();
      // "Destination exists" is the wording for folders; a clash between files or links must keep
      // the native text.
      EXPECT_EQ(failure.what.find("Destination exists"), std::string::npos);
    }
  }
  EXPECT_EQ(readFile("dst"), "new");
  // The copy carries the link's text although "somewhere" does not exist, so the link was not
  // followed.
  EXPECT_EQ(stdfs::read_symlink(path("link3")), "somewhere");
  EXPECT_FALSE(stdfs::exists(path("x")));
}

TEST_F(LocalOpsTest, CopyOfAFolderFollowsTheMode) {
  // Builds both trees from nothing, because each copy that succeeds changes `to` and would spoil
  // the start of the next one.
  auto makeTree = [&] {
    stdfs::remove_all(path("from"));
    stdfs::remove_all(path("to"));
    stdfs::create_directories(path("from/inner"));
    writeFile("from/f", "from");
    writeFile("from/inner/g", "g");
    stdfs::create_directory(path("to"));
    writeFile("to/old", "old");
  };

  makeTree();
  const Failure refused =
      failureOf([&] { ops_.copy(upath("from"), upath("to"), opc::ExistsMode::FailIfExists); });
  EXPECT_EQ(refused.what, "copy failed: Destination exists: " + path("to"));
  EXPECT_TRUE(isGeneric(refused.code, EEXIST));
  EXPECT_FALSE(stdfs::exists(path("to/f")));

  makeTree();
  ops_.copy(upath("from"), upath("to"), opc::ExistsMode::Overwrite);
  // Overwrite replaces the folder as a whole; a file that exists only in the old destination does
  // not survive. With Default, further down, the same file stays, because the trees are merged.
  EXPECT_FALSE(stdfs::exists(path("to/old")));
  EXPECT_EQ(readFile("to/f"), "from");
  EXPECT_EQ(readFile("to/inner/g"), "g");
  // The old destination went with the copy's temporary name.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir_), stdfs::directory_iterator()), 2);

  makeTree();
  ops_.copy(upath("from"), upath("to"), opc::ExistsMode::Default);
  EXPECT_EQ(readFile("to/old"), "old");
  EXPECT_EQ(readFile("to/f"), "from");
  error_code ec;
  // The trees are left as they are on purpose: `to/f` now exists from the first merge, and Default
  // does not replace a file it meets, so the second merge fails with EEXIST.
  ops_.copy(upath("from"), upath("to"), opc::ExistsMode::Default, ec);
  EXPECT_TRUE(isGeneric(ec, EEXIST)) << ec.message();

  ops_.copy(upath("from"), upath("fresh"), opc::ExistsMode::FailIfExists);
  EXPECT_EQ(readFile("fresh/inner/g"), "g");
}

TEST_F(LocalOpsTest, CopyOfAFolderThatMeetsItsSourceIsRefusedBeforeAnythingIsRemoved) {
  stdfs::create_directories(path("src/inner"));
  writeFile("src/f", "keep");
  writeFile("src/inner/g", "keep too");
  stdfs::create_directory_symlink("src", path("alias"));

  // Overwrite does away with the destination, so one that is the source, or holds it, would take
  // the source along. A destination inside the source would be copied into itself. The spellings
  // matter because text alone does not show the overlap: "alias/inner/.." goes through the link to
  // src/inner and up to src, so that case copies src into its own subfolder.
  struct Case {
    const char* name;
    std::u16string from, to;
    opc::ExistsMode mode;
  } cases[] = {
      {"onto itself", upath("src"), upath("src"), opc::ExistsMode::Overwrite},
      {"onto itself, spelt otherwise", upath("src"), upath("./src/inner/.."),
       opc::ExistsMode::Overwrite},
      {"onto itself with a trailing slash", upath("src"), upath("src") + u"/",
       opc::ExistsMode::Overwrite},
      {"onto a folder inside it", upath("src"), upath("src/inner"), opc::ExistsMode::Overwrite},
      {"into a new folder inside it", upath("src"), upath("src/new"), opc::ExistsMode::Default},
      {"inside it through a link", upath("src"), upath("alias/inner"), opc::ExistsMode::Overwrite},
      {"onto a link to it named with a trailing slash", upath("src"), upath("alias") + u"/",
       opc::ExistsMode::Overwrite},
      {"from a link's path onto the real one", upath("alias/inner/.."), upath("src/inner"),
       opc::ExistsMode::Overwrite},
      {"from a link named with a trailing slash", upath("alias") + u"/", upath("src"),
       opc::ExistsMode::Overwrite},
      {"onto the folder that holds it", upath("src/inner"), upath("src"),
       opc::ExistsMode::Overwrite},
      {"merged into the folder that holds it", upath("src/inner"), upath("src"),
       opc::ExistsMode::Default},
      {"onto a folder further up, spelt with ..", upath("src/inner"), upath("src/inner/../.."),
       opc::ExistsMode::Overwrite},
      {"onto the folder that holds it, through a link", upath("src/inner"), upath("alias") + u"/",
       opc::ExistsMode::Overwrite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    error_code ec;
    ops_.copy(c.from, c.to, c.mode, ec);
    // One code for all the overlaps, told apart from the EEXIST of an ordinary clash. The checks
    // below run after each case because the cases share the tree, and a case that got through
    // would spoil the later ones.
    EXPECT_TRUE(isGeneric(ec, EINVAL)) << ec.message();
    EXPECT_EQ(readFile("src/f"), "keep");
    EXPECT_EQ(readFile("src/inner/g"), "keep too");
    EXPECT_FALSE(stdfs::exists(path("src/new")));
    // This is what copying `src` into `src/inner` would leave behind if the copy began before the
    // overlap was noticed.
    EXPECT_FALSE(stdfs::exists(path("src/inner/inner")));
    EXPECT_TRUE(stdfs::is_symlink(path("alias")));
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir_), stdfs::directory_iterator()), 2);
  }

  // Overwrite replaces a link at the destination without following it, so
  // a link to the source is no reason to refuse.
  ops_.copy(upath("src"), upath("alias"), opc::ExistsMode::Overwrite);
  // Without a trailing slash the destination is the link itself, which may be replaced. With one,
  // as in the table, it is the folder behind the link, which is the source.
  EXPECT_FALSE(stdfs::is_symlink(path("alias")));
  EXPECT_EQ(readFile("alias/f"), "keep");
  EXPECT_EQ(readFile("src/f"), "keep");
}

// Runs `check` in a forked child that has a mount namespace of its own, in
// which `view` is a bind mount of `folder`. kCannotMount when this system
// does not let the test mount (not root, or no mount namespaces).
constexpr int kCannotMount = 77;
// Returns 0 or 1 for the outcome of `check`; 96, 97 and 98 stand for a child that did not exit
// normally, a failed wait and a failed fork, so trouble in the helper is not mistaken for a failed
// check.
int runWithBindMount(const std::string& folder, const std::string& view,
                     const std::function<bool()>& check) {
  const pid_t pid = fork();
  if (pid < 0) return 98;
  if (pid == 0) {
    // The order matters. The child first gets its own mount namespace, then marks every mount in
    // it as private, and only then binds. Without the middle step a shared root could pass the new
    // mount on to the rest of the system. The mount goes away with the namespace when the child
    // ends.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(folder.c_str(), view.c_str(), nullptr, MS_BIND, nullptr) != 0)
      _exit(kCannotMount);
    // _exit leaves without running exit handlers or static destructors, which belong to the
    // parent's copy of the test program.
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return 97;
  // The exit status has a meaning only for a child that exited by itself, not for one ended by a
  // signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 96;
}

TEST_F(LocalOpsTest, CopyOntoAnotherMountOfTheSourceIsRefused) {
  stdfs::create_directories(path("src/inner"));
  writeFile("src/f", "keep");
  // The mount point has to exist before the bind. In the parent this folder stays empty
  // throughout.
  stdfs::create_directory(path("view"));

  const int status = runWithBindMount(path("src"), path("view"), [&] {
    // A bind mount is not a link: resolving "view" gives "view" again, although both names lead to
    // the same folder. Comparing resolved paths therefore finds no overlap in these cases, and the
    // refusal has to come from the identity of the folders.
    struct Case {
      const char* name;
      const char* from;
      const char* to;
      opc::ExistsMode mode;
    } cases[] = {
        {"source onto its other mount", "src", "view", opc::ExistsMode::Overwrite},
        {"other mount onto the source", "view", "src", opc::ExistsMode::Overwrite},
        {"source into its other mount", "src", "view/new", opc::ExistsMode::Default},
        {"source onto a folder inside its other mount", "src", "view/inner",
         opc::ExistsMode::Overwrite},
        {"inside the other mount onto the source", "view/inner", "src", opc::ExistsMode::Overwrite},
    };
    bool ok = true;
    for (const auto& c : cases) {
      error_code ec;
      ops_.copy(upath(c.from), upath(c.to), c.mode, ec);
      const bool refused = isGeneric(ec, EINVAL) && readFile("src/f") == "keep" &&
                           stdfs::is_directory(path("src/inner")) &&
                           !stdfs::exists(path("src/new"));
      // A GoogleTest failure recorded in the child would be lost with it, so the case is named on
      // stderr, which is not buffered, and the result travels in the return value. The loop goes
      // on to name further cases.
      if (!refused) std::fprintf(stderr, "not refused: %s: %s\n", c.name, ec.message().c_str());
      ok = ok && refused;
    }
    return ok;
  });
  if (status == kCannotMount) GTEST_SKIP() << "bind mounts are not allowed here (needs root)";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(readFile("src/f"), "keep");
}

TEST_F(LocalOpsTest, AFailedOverwriteOfAFolderKeepsTheOldDestination) {
  OPCFS_SKIP_UNLESS_ROOT();
  stdfs::create_directories(path("src/sub"));
  writeFile("src/a", "new a");
  writeFile("src/sub/b", "new b");
  writeFile("src/sub/secret", "s");
  // Owner only, and the owner is root, so the copy is able to read some of the source but not this
  // file.
  stdfs::permissions(path("src/sub/secret"), stdfs::perms::owner_read | stdfs::perms::owner_write);
  stdfs::create_directories(path("dst/old"));
  writeFile("dst/a", "old a");
  writeFile("dst/old/c", "old c");
  // The unprivileged user may remove the old destination: only the copy fails.
  stdfs::permissions(path("dst"), stdfs::perms::all);
  stdfs::permissions(path("dst/old"), stdfs::perms::all);

  // The secret cannot be read by an unprivileged user: the copy fails part way.
  const int status = runUnprivileged([&] {
    error_code ec;
    // The replacement must be complete before the old destination is given up. Here it never is,
    // so `dst` has to stay untouched, with neither the new `a` nor a partial `sub` in it.
    ops_.copy(upath("src"), upath("dst"), opc::ExistsMode::Overwrite, ec);
    return isGeneric(ec, EACCES);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(readFile("dst/a"), "old a");
  EXPECT_EQ(readFile("dst/old/c"), "old c");
  EXPECT_FALSE(stdfs::exists(path("dst/sub")));
  // Lists the folder that holds `dst`, because a half-made copy or a set-aside destination would
  // lie beside it under another name.
  std::set<std::string> entries;
  for (const auto& entry : stdfs::directory_iterator(dir_))
    entries.insert(entry.path().filename().string());
  EXPECT_EQ(entries, (std::set<std::string>{"dst", "src"})); // nothing temporary left
}

TEST_F(LocalOpsTest, CopyOfAPipeDoesNothing) {
  // Opening a pipe for reading waits for a writer, and there is none here, so a copy that treated
  // the pipe as a file would hang. It is passed over with success and no destination appears.
  ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
  error_code ec;
  ops_.copy(upath("pipe"), upath("copy"), opc::ExistsMode::Overwrite, ec);
  EXPECT_FALSE(ec.failed()) << ec.message();
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(path("copy"))));
}

// ---- streams --------------------------------------------------------------------

TEST_F(LocalOpsTest, StreamFailuresReportTheErrno) {
  writeFile("f", "abc");
  stdfs::create_directory(path("d"));
  // The length is given because the constructor would otherwise stop at the U+0000 and leave "/a".
  // A native call would cut the name in the same place and reach a different file, so such a path
  // has to be refused with EINVAL.
  const std::u16string withNul = upath() + std::u16string(u"/a\0b", 4);

  struct Case {
    const char* name;
    std::u16string path;
    bool input;
    std::ios_base::openmode mode;
    int code;
    std::string what;
  } cases[] = {
      {"missing input", upath("nope"), true, std::ios_base::binary, ENOENT,
       "createInputStream failed: No such file or directory"},
      {"output into a missing folder", upath("nope/x"), false, std::ios_base::binary, ENOENT,
       "createOutputStream failed: No such file or directory"},
      {"output onto a folder", upath("d"), false, std::ios_base::binary, EISDIR,
       "createOutputStream failed: Is a directory"},
      {"input path with U+0000", withNul, true, std::ios_base::binary, EINVAL,
       "createInputStream failed: qel:filesystem:FileNameConversionFailure"},
      {"output path with U+0000", withNul, false, std::ios_base::binary, EINVAL,
       "createOutputStream failed: qel:filesystem:FileNameConversionFailure"},
      // Truncating without writing is no mode a file can be opened with, and
      // leaves no errno behind.
      {"impossible mode", upath("f"), true, std::ios_base::trunc, EIO,
       "createInputStream failed: Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    error_code ec;
    // Only whether a stream came back is kept; the stream itself closes at the end of the
    // statement.
    const bool opened = c.input ? !!ops_.createInputStream(c.path, c.mode, ec)
                                : !!ops_.createOutputStream(c.path, c.mode, ec);
    EXPECT_FALSE(opened);
    EXPECT_TRUE(isGeneric(ec, c.code)) << ec.message();
    const Failure failure = failureOf([&] {
      if (c.input)
        ops_.createInputStream(c.path, c.mode);
      else
        ops_.createOutputStream(c.path, c.mode);
    });
    // Compared as a prefix, so the table need not spell out what a conversion failure appends
    // after its kind.
    EXPECT_EQ(failure.what.substr(0, c.what.size()), c.what) << failure.what;
  }
  // The case with trunc named this file, so its content shows that the refused open did not
  // truncate it.
  EXPECT_EQ(readFile("f"), "abc");
}

TEST_F(LocalOpsTest, StreamsAlwaysOpenForTheirDirection) {
  writeFile("f", "abc");
  {
    // in added to an output stream's mode: the file must exist and is not truncated.
    auto out = ops_.createOutputStream(upath("f"), std::ios_base::in | std::ios_base::binary);
    ASSERT_TRUE(out);
    *out << "X";
  }
  EXPECT_EQ(readFile("f"), "Xbc");
  error_code ec;
  // The same combination on a file that does not exist: it is not created, and ENOENT is reported.
  EXPECT_FALSE(ops_.createOutputStream(upath("g"), std::ios_base::in, ec));
  EXPECT_TRUE(isGeneric(ec, ENOENT));

  {
    // No mode at all still writes a new file.
    auto out = ops_.createOutputStream(upath("g"), std::ios_base::openmode());
    ASSERT_TRUE(out);
    *out << "new";
  }
  EXPECT_EQ(readFile("g"), "new");

  auto in = ops_.createInputStream(upath("g"), std::ios_base::openmode());
  ASSERT_TRUE(in);
  std::string content;
  *in >> content;
  EXPECT_EQ(content, "new");
}

TEST_F(LocalOpsTest, AStreamOnAFileWithoutAccessFailsForAnUnprivilegedUser) {
  OPCFS_SKIP_UNLESS_ROOT();
  writeFile("locked", "secret");
  stdfs::permissions(path("locked"), stdfs::perms::owner_read | stdfs::perms::owner_write);
  const int status = runUnprivileged([&] {
    error_code readCode, writeCode;
    // The attempt to write matters as much as the one to read: opening for output would empty the
    // file, so the content checked at the end shows that it was stopped at the open.
    const bool noInput = !ops_.createInputStream(upath("locked"), std::ios_base::binary, readCode);
    const bool noOutput =
        !ops_.createOutputStream(upath("locked"), std::ios_base::binary, writeCode);
    return noInput && noOutput && isGeneric(readCode, EACCES) && isGeneric(writeCode, EACCES);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(readFile("locked"), "secret");
}

} // namespace

// ---- every operation's failure ---------------------------------------------------

// The exact text and code each operation reports for a name the system refuses
// (longer than NAME_MAX), through both flavours: the failures of every
// operation go through one funnel, and none may change on the way.
TEST_F(LocalOpsTest, EveryOperationReportsItsExactMessageAndCode) {
  writeFile("f", "x");
  // NAME_MAX is 255 on Linux, so 300 characters are refused by the system as a single name,
  // whatever the operation wants with it.
  const std::string longName(300, 'n');
  const std::u16string tooLong = upath(longName);
  const std::string shown = path(longName);
  const std::string nativeText = "qel:filesystem:FileNameTooLarge: " + shown;
  const error_code tooLongCode(ENAMETOOLONG, boost::system::generic_category());
  const std::u16string f = upath("f");

  // Each row holds the same call in both flavours, and both must give the same code. `message` is
  // the part after "<operation> failed: ". The two stream calls use the system's plain error text
  // without a path, while the other operations give their own kind and the path.
  struct Case {
    const char* name;
    std::function<void()> throwing;
    std::function<void(error_code&)> withCode;
    std::string message;
    error_code code;
  } cases[] = {
      {"exists", [&] { ops_.exists(tooLong); }, [&](error_code& ec) { ops_.exists(tooLong, ec); },
       nativeText, tooLongCode},
      {"isFile", [&] { ops_.isFile(tooLong); }, [&](error_code& ec) { ops_.isFile(tooLong, ec); },
       nativeText, tooLongCode},
      {"isFolder", [&] { ops_.isFolder(tooLong); },
       [&](error_code& ec) { ops_.isFolder(tooLong, ec); }, nativeText, tooLongCode},
      {"isSymlink", [&] { ops_.isSymlink(tooLong); },
       [&](error_code& ec) { ops_.isSymlink(tooLong, ec); }, nativeText, tooLongCode},
      {"getPermissions", [&] { ops_.getPermissions(tooLong); },
       [&](error_code& ec) { ops_.getPermissions(tooLong, ec); }, nativeText, tooLongCode},
      {"setPermissions", [&] { ops_.setPermissions(tooLong, opc::Perms::owner_read); },
       [&](error_code& ec) { ops_.setPermissions(tooLong, opc::Perms::owner_read, ec); },
       nativeText, tooLongCode},
      {"getLastModifiedTime", [&] { ops_.getLastModifiedTime(tooLong); },
       [&](error_code& ec) { ops_.getLastModifiedTime(tooLong, ec); }, nativeText, tooLongCode},
      {"setLastModifiedTime",
       [&] {
         // Has to be a real time. A not-a-date value would count as nothing to change and succeed
         // without reaching the name, just as perms_not_known would for setPermissions.
         ops_.setLastModifiedTime(tooLong,
                                  boost::posix_time::ptime(boost::gregorian::date(2021, 3, 4)));
       },
       [&](error_code& ec) {
         ops_.setLastModifiedTime(tooLong,
                                  boost::posix_time::ptime(boost::gregorian::date(2021, 3, 4)), ec);
       },
       nativeText, tooLongCode},
      {"getSizeInBytes", [&] { ops_.getSizeInBytes(tooLong); },
       [&](error_code& ec) { ops_.getSizeInBytes(tooLong, ec); }, nativeText, tooLongCode},
      {"getSizeInBytes of a folder", [&] { ops_.getSizeInBytes(upath()); },
       [&](error_code& ec) { ops_.getSizeInBytes(upath(), ec); }, "qel:filesystem:FileIsDirectory",
       error_code(EISDIR, boost::system::generic_category())},
      {"getLinkTarget", [&] { ops_.getLinkTarget(tooLong); },
       [&](error_code& ec) { ops_.getLinkTarget(tooLong, ec); }, nativeText, tooLongCode},
      {"createInputStream", [&] { ops_.createInputStream(tooLong, std::ios_base::binary); },
       [&](error_code& ec) { ops_.createInputStream(tooLong, std::ios_base::binary, ec); },
       "File name too long", tooLongCode},
      {"createOutputStream", [&] { ops_.createOutputStream(tooLong, std::ios_base::binary); },
       [&](error_code& ec) { ops_.createOutputStream(tooLong, std::ios_base::binary, ec); },
       "File name too long", tooLongCode},
      {"createFolder", [&] { ops_.createFolder(tooLong); },
       [&](error_code& ec) { ops_.createFolder(tooLong, ec); }, nativeText, tooLongCode},
      {"createFolders", [&] { ops_.createFolders(tooLong); },
       [&](error_code& ec) { ops_.createFolders(tooLong, ec); }, nativeText, tooLongCode},
      {"createSymlink", [&] { ops_.createSymlink(f, tooLong); },
       [&](error_code& ec) { ops_.createSymlink(f, tooLong, ec); }, nativeText, tooLongCode},
      {"copy", [&] { ops_.copy(tooLong, f, opc::ExistsMode::Overwrite); },
       [&](error_code& ec) { ops_.copy(tooLong, f, opc::ExistsMode::Overwrite, ec); }, nativeText,
       tooLongCode},
      {"copy of a missing source", [&] { ops_.copy(upath("nope"), f, opc::ExistsMode::Default); },
       [&](error_code& ec) { ops_.copy(upath("nope"), f, opc::ExistsMode::Default, ec); },
       "Source does not exist: " + path("nope"),
       error_code(ENOENT, boost::system::generic_category())},
      {"rename", [&] { ops_.rename(f, tooLong); },
       [&](error_code& ec) { ops_.rename(f, tooLong, ec); }, nativeText, tooLongCode},
      {"remove", [&] { ops_.remove(tooLong); }, [&](error_code& ec) { ops_.remove(tooLong, ec); },
       nativeText, tooLongCode},
      {"removeAll", [&] { ops_.removeAll(tooLong); },
       [&](error_code& ec) { ops_.removeAll(tooLong, ec); }, nativeText, tooLongCode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The operation is the part of the case's name before the first space: "copy of a missing
    // source" gives "copy". Without a space find returns npos and the whole name is used. A new
    // row must therefore begin with the operation's exact name.
    const std::string operation = std::string(c.name).substr(0, std::string(c.name).find(' '));
    const Failure failure = failureOf(c.throwing);
    EXPECT_EQ(failure.what, operation + " failed: " + c.message);
    EXPECT_EQ(failure.code, c.code) << failure.code.message();
    error_code ec(EBADF, boost::system::system_category()); // cleared first
    c.withCode(ec);
    // Equality covers value and category, so the generic category is checked along with the
    // number.
    EXPECT_EQ(ec, c.code) << ec.message();
  }
  // `f` was the destination of two overwriting or merging copies, the source of a rename and the
  // target of a link; none of the failed calls may have touched it.
  EXPECT_EQ(readFile("f"), "x");
}
