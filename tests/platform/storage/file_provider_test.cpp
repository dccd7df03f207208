// SPDX-License-Identifier: Apache-2.0
// The "file" provider of a default storage system, over a fresh folder.

#include "support/test_support.hpp"

#include <zorvan/storage/provider.hpp>
#include <zorvan/storage/vfs.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

namespace vfs = zorvan::storage::vfs;
namespace provider = zorvan::storage::provider;
using opcfs_test::TempDirTest;
using vfs::AbsoluteIRI;

namespace {

// Drives the "file" provider through the public vfs calls and checks each outcome against the disk
// with direct filesystem calls. A test lays out entries with writeFile, mkdir and symlinks, turns
// their names into "file" IRIs, and passes those together with the storage_ member to the call
// under test. Failures are compared by error code through codeOf, and the state left behind is
// read back with kind, mode and readFile. The permission test builds its own storage reference
// inside the callback that runs unprivileged.
class StorageFileProvider : public TempDirTest {
protected:
  // An empty name gives the IRI of the test folder itself, which the listing tests use as the
  // prefix to strip.
  AbsoluteIRI iri(const std::string& name = "") const {
    return vfs::toAbsoluteIRI(u"file", upath(name));
  }
  vfs::File file(const std::string& name) const { return vfs::File(iri(name), storage_); }
  vfs::Folder folder(const std::string& name) const { return vfs::Folder(iri(name), storage_); }
  // The result is 0 for a file or a dangling link, 1 for a folder or a link to one, and 2 when
  // nothing is there.
  std::uint32_t kind(const std::string& name) const { return vfs::exists(iri(name), storage_); }
  unsigned mode(const std::string& name) const {
    struct stat st {};
    // lstat reports a link's own mode, not its target's. The mask drops the file type bits, so
    // results stay at or below 07777 and 0xFFFF for a failed call can't equal an expected mode.
    return ::lstat(path(name).c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
  }
  void mkdir(const std::string& name) const { std::filesystem::create_directories(path(name)); }

  // The error code of the storage exception `call` throws; -1 when it throws none.
  static int codeOf(const std::function<void()>& call) {
    // Only storage exceptions are turned into a code; another type escapes and fails the test.
    // Checks of the form EXPECT_NE(..., -1) therefore accept whatever storage error was thrown.
    try {
      call();
    } catch (const vfs::Exception& e) {
      return e.getErrorCode();
    }
    return -1;
  }

  vfs::StorageSystemReference storage_;
};

TEST_F(StorageFileProvider, KindsOfEntries) {
  writeFile("f", "x");
  mkdir("d");
  std::filesystem::create_symlink(path("d"), path("link-to-folder"));
  // The first argument is the target and the second the link, so "dangling" points to a name that
  // is never created.
  std::filesystem::create_symlink(path("missing"), path("dangling"));
  EXPECT_EQ(kind("f"), 0u);
  EXPECT_EQ(kind("d"), 1u);
  EXPECT_EQ(kind("link-to-folder"), 1u);
  EXPECT_EQ(kind("dangling"), 0u) << "a dangling link is still an entry that can be removed";
  EXPECT_EQ(kind("missing"), 2u);
  // The parent is a regular file, so the system lookup fails differently from a plain missing
  // name, yet it must count as absent and not throw.
  EXPECT_EQ(kind("f/below-a-file"), 2u);
  EXPECT_EQ(vfs::makeFileOrFolder(iri("d"), storage_).which(), 1);
  EXPECT_EQ(codeOf([&] { vfs::makeFileOrFolder(iri("missing"), storage_); }), vfs::NotFound);
  vfs::remove(vfs::makeFileOrFolder(iri("dangling"), storage_), vfs::RemoveIfEmpty);
  // is_symlink looks at the link itself. A check with exists would be false even before the
  // removal, because the target is missing.
  EXPECT_FALSE(std::filesystem::is_symlink(path("dangling")));
}

TEST_F(StorageFileProvider, AttributesOfAFile) {
  writeFile("f", "12345");
  EXPECT_EQ(file("f").getAttributes().getSize(), 5u);
  const vfs::FileOrFolder entry = file("f");
  // Whole seconds, so the equality check doesn't depend on how finely the filesystem stores times.
  const boost::posix_time::ptime when(boost::gregorian::date(2001, 2, 3),
                                      boost::posix_time::time_duration(4, 5, 6));
  vfs::setLastModified(entry, when);
  EXPECT_EQ(vfs::getLastModified(entry), when);
  // A default ptime is not-a-date-time, so it holds no moment that could be stored.
  EXPECT_EQ(codeOf([&] { vfs::setLastModified(entry, boost::posix_time::ptime()); }),
            vfs::NotSupported);
  EXPECT_EQ(codeOf([&] { file("missing").getAttributes(); }), vfs::NotFound);
  EXPECT_EQ(codeOf([&] { vfs::getLastModified(file("missing")); }), vfs::NotFound);
}

TEST_F(StorageFileProvider, WritableTogglesWriteBitsAndKeepsTheOthers) {
  // Modes are octal. Turning writing off clears 0222, so 0764 becomes 0544; turning it on adds
  // just the owner bit 0200, so 0444 becomes 0644 and 0551 becomes 0751.
  struct Case {
    const char* name;
    unsigned before;
    bool writable;
    unsigned after;
  } cases[] = {
      {"off clears every write bit", 0764, false, 0544},
      {"on gives the owner write access only", 0444, true, 0644},
      {"on keeps other bits", 0551, true, 0751},
      {"on when already writable", 0660, true, 0660},
  };
  writeFile("f", "x");
  mkdir("d");
  for (const auto& c : cases) {
    for (const std::string name : {"f", "d"}) {
      SCOPED_TRACE(std::string(c.name) + " " + name);
      // The previous case left its own mode behind, so each one sets its start explicitly; chmod,
      // unlike file creation, isn't filtered by the umask.
      ASSERT_EQ(::chmod(path(name).c_str(), c.before), 0);
      const vfs::FileOrFolder entry = vfs::makeFileOrFolder(iri(name), storage_);
      vfs::setWritable(entry, c.writable);
      EXPECT_EQ(mode(name), c.after);
      EXPECT_EQ(vfs::isWritable(entry), c.writable);
    }
  }
  // A final link is never followed.
  std::filesystem::create_symlink(path("f"), path("link"));
  // Starts with the owner write bit set, so a call that went through the link would show up as a
  // change to 0444.
  ASSERT_EQ(::chmod(path("f").c_str(), 0644), 0);
  EXPECT_NE(codeOf([&] { vfs::setWritable(file("link"), false); }), -1);
  EXPECT_EQ(mode("f"), 0644u);
}

TEST_F(StorageFileProvider, CreateAndListFolders) {
  folder("a").createFolder();
  EXPECT_EQ(kind("a"), 1u);
  EXPECT_EQ(codeOf([&] { folder("a").createFolder(); }), vfs::AlreadyExists);
  // Parents are not created here: "x" is missing, so the call fails. createFolderRecursive below
  // does make the whole chain.
  EXPECT_EQ(codeOf([&] { folder("x/y").createFolder(); }), vfs::NotFound);
  folder("a/b/c").createFolderRecursive();
  // The repeat must pass silently on folders that already exist, unlike createFolder.
  folder("a/b/c").createFolderRecursive();
  writeFile("a/f1", "1");
  writeFile("a/b/f2", "2");
  writeFile("a/b/c/f3", "3");
  // The link points back to its own ancestor, so a walk that entered it would go through
  // a/b/loop/b/loop without end.
  std::filesystem::create_symlink(path("a"), path("a/b/loop"));

  // Reduces a listing to pairs of path below the test folder and "is a folder". The cut is by
  // length, so an entry's IRI of iri() plus "/a/b" becomes "/a/b".
  auto names = [this](const vfs::FolderListing<vfs::ListEntry>& listing) {
    std::vector<std::pair<std::u16string, bool>> out;
    for (const auto& entry : listing) {
      const vfs::FileOrFolder& e = entry.getFileOrFolder();
      const AbsoluteIRI& where =
          e.which() == 0 ? boost::get<vfs::File>(e).getIRI() : boost::get<vfs::Folder>(e).getIRI();
      out.emplace_back(where.toString().substr(iri().toString().size()), e.which() == 1);
    }
    return out;
  };
  auto flat = names(folder("a").listAll(u""));
  // Sorted first, since the order in which a directory yields its entries is unspecified.
  std::sort(flat.begin(), flat.end());
  EXPECT_EQ(flat,
            (std::vector<std::pair<std::u16string, bool>>{{u"/a/b", true}, {u"/a/f1", false}}));

  // Every entry once, each folder before what it holds; the link is not entered.
  const auto deep = names(folder("a").listAllRecursive(u""));
  // The copy is sorted for comparing contents, while deep keeps the order of the walk for the
  // position checks.
  auto sorted = deep;
  std::sort(sorted.begin(), sorted.end());
  // "loop" counts as a folder because its target is one, but nothing below it appears.
  EXPECT_EQ(sorted, (std::vector<std::pair<std::u16string, bool>>{{u"/a/b", true},
                                                                  {u"/a/b/c", true},
                                                                  {u"/a/b/c/f3", false},
                                                                  {u"/a/b/f2", false},
                                                                  {u"/a/b/loop", true},
                                                                  {u"/a/f1", false}}));
  // Gives the index in walk order; a name that is absent gives deep.size().
  auto position = [&deep](const std::u16string& name) {
    return std::find_if(deep.begin(), deep.end(), [&](const auto& e) { return e.first == name; }) -
           deep.begin();
  };
  EXPECT_LT(position(u"/a/b"), position(u"/a/b/c"));
  EXPECT_LT(position(u"/a/b/c"), position(u"/a/b/c/f3"));
  EXPECT_LT(position(u"/a/b"), position(u"/a/b/f2"));

  EXPECT_EQ(codeOf([&] { folder("missing").listAll(u""); }), vfs::NotFound);
  // A file addressed as a Folder is reported as not found, the same as a missing name.
  EXPECT_EQ(codeOf([&] { folder("a/f1").listAll(u""); }), vfs::NotFound);
}

TEST_F(StorageFileProvider, NamesThatAreNotUtf8) {
  // Byte 0xE9 opens a three-byte sequence in UTF-8, but a blank follows, so the name can't be
  // decoded. The blank also ends the hex escape in the literal.
  std::ofstream(path("caf\xE9 x"), std::ios::binary) << "latin-1";
  const auto listing = folder("").listAll(u"");
  ASSERT_EQ(listing.size(), 1u);
  const vfs::File found = boost::get<vfs::File>(listing.begin()->getFileOrFolder());
  EXPECT_EQ(found.getIRI().toString(), iri().toString() + u"/caf%E9%20x");
  // An undecodable byte appears in names as the lone surrogate 0xDC00 plus its value: 0xE9 gives
  // 0xDCE9. In the printed IRI the same byte is %E9.
  EXPECT_EQ(found.getIRI().getName(), (std::u16string{u'c', u'a', u'f', 0xDCE9, u' ', u'x'}));
  EXPECT_EQ(found.getAttributes().getSize(), 7u);
  vfs::ifstream in(found, std::ios::in | std::ios::binary);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "latin-1");
  // Removing through the listed IRI shows that it leads back to the exact bytes on disk.
  vfs::remove(found, vfs::RemoveIfEmpty);
  EXPECT_FALSE(std::filesystem::exists(path("caf\xE9 x")));
}

TEST_F(StorageFileProvider, RemoveFollowsThePolicy) {
  mkdir("d/sub");
  writeFile("d/sub/f", "x");
  const vfs::FileOrFolder d = folder("d");
  EXPECT_EQ(codeOf([&] { vfs::remove(d, vfs::RemoveIfEmpty); }), vfs::DirectoryNotEmpty);
  // The refused removal must not have deleted part of the tree on its way to the error.
  EXPECT_EQ(kind("d/sub/f"), 0u);
  vfs::remove(d, vfs::RemoveRecursive);
  EXPECT_EQ(kind("d"), 2u);
  // The Folder value outlives the folder on disk; removing it again is an error, not a silent
  // success.
  EXPECT_EQ(codeOf([&] { vfs::remove(d, vfs::RemoveRecursive); }), vfs::NotFound);
  EXPECT_EQ(codeOf([&] { vfs::remove(file("gone"), vfs::RemoveIfEmpty); }), vfs::NotFound);
}

TEST_F(StorageFileProvider, CopyFilesAndFolders) {
  writeFile("src", "new");
  writeFile("dst", "old");
  EXPECT_EQ(codeOf([&] { vfs::copy(file("src"), file("dst"), provider::DoNotReplace); }),
            vfs::AlreadyExists);
  // The refused copy must leave the target's content as it was.
  EXPECT_EQ(readFile("dst"), "old");
  vfs::copy(file("src"), file("dst"), provider::Replace);
  EXPECT_EQ(readFile("dst"), "new");
  vfs::copy(file("src"), file("fresh"), provider::DoNotReplace);
  EXPECT_EQ(readFile("fresh"), "new");
  EXPECT_EQ(codeOf([&] { vfs::copy(file("missing"), file("x"), provider::Replace); }),
            vfs::NotFound);

  mkdir("tree/sub");
  writeFile("tree/sub/f", "deep");
  vfs::copy(folder("tree"), folder("copy"), provider::DoNotReplace);
  EXPECT_EQ(readFile("copy/sub/f"), "deep");
  EXPECT_EQ(codeOf([&] { vfs::copy(folder("tree"), folder("copy"), provider::DoNotReplace); }),
            vfs::AlreadyExists);
  // Exists only in the target, so it tells replacing a folder apart from merging into it.
  writeFile("copy/stale", "s");
  vfs::copy(folder("tree"), folder("copy"), provider::Replace);
  EXPECT_EQ(readFile("copy/sub/f"), "deep");
  EXPECT_EQ(kind("copy/stale"), 2u) << "a replaced folder keeps nothing of its own";
  // The target lies inside the source, so the copy would be adding to the tree it is reading.
  EXPECT_EQ(codeOf([&] { vfs::copy(folder("tree"), folder("tree/sub/inner"), provider::Replace); }),
            vfs::NotSupported);
  // Here the source lies inside the target, so replacing the target would delete what is to be
  // copied.
  EXPECT_EQ(codeOf([&] { vfs::copy(folder("tree/sub"), folder("tree"), provider::Replace); }),
            vfs::NotSupported);
  EXPECT_EQ(readFile("tree/sub/f"), "deep");
  // Nothing was left behind by the staged copies.
  std::size_t entries = 0;
  // The five are src, dst, fresh, tree and copy. The iterator also returns names that start with a
  // dot, so a leftover temporary entry would raise the count.
  for (const auto& e : std::filesystem::directory_iterator(dir_))
    entries += e.exists() ? 1 : 0;
  EXPECT_EQ(entries, 5u);
}

TEST_F(StorageFileProvider, CopyOntoItselfFailsAndNeverTruncates) {
  writeFile("f", "precious");
  std::filesystem::create_symlink(path("f"), path("alias"));
  mkdir("d");
  writeFile("d/g", "kept");
  // Source and target are the same entry in each case. Comparing printed IRIs would miss the link
  // and the localhost spelling, which differ as text.
  struct Case {
    const char* name;
    vfs::FileOrFolder from, to;
  } cases[] = {
      {"same IRI", file("f"), file("f")},
      {"through a link", file("f"), file("alias")},
      {"IRI spelled differently", file("f"),
       vfs::File(AbsoluteIRI(u"file://localhost" + upath("f")), storage_)},
      {"folder", folder("d"), folder("d")},
  };
  for (const auto& c : cases) {
    // Under DoNotReplace the existing target is reason enough to fail. Replace is the risky
    // policy, as truncating the target would destroy the source.
    for (auto policy : {provider::DoNotReplace, provider::Replace}) {
      SCOPED_TRACE(std::string(c.name) + (policy == provider::Replace ? " replace" : " keep"));
      EXPECT_NE(codeOf([&] { vfs::copy(c.from, c.to, policy); }), -1);
      EXPECT_EQ(readFile("f"), "precious");
      EXPECT_EQ(readFile("d/g"), "kept");
    }
  }
}

TEST_F(StorageFileProvider, MoveFollowsThePolicy) {
  writeFile("a", "A");
  writeFile("b", "B");
  EXPECT_EQ(codeOf([&] { vfs::move(file("a"), file("b"), provider::DoNotReplace); }),
            vfs::AlreadyExists);
  // A refused move leaves both ends untouched.
  EXPECT_EQ(readFile("a"), "A");
  EXPECT_EQ(readFile("b"), "B");
  vfs::move(file("a"), file("b"), provider::Replace);
  EXPECT_EQ(kind("a"), 2u);
  EXPECT_EQ(readFile("b"), "A");
  mkdir("d/sub");
  vfs::move(folder("d"), folder("e"), provider::DoNotReplace);
  // The subfolder has to arrive along with the folder that was moved.
  EXPECT_EQ(kind("e/sub"), 1u);
  EXPECT_EQ(codeOf([&] { vfs::move(file("missing"), file("c"), provider::Replace); }),
            vfs::NotFound);
}

TEST_F(StorageFileProvider, StreamsReadAndWriteDurably) {
  {
    // The inner blocks end each stream's life before the file is opened again.
    vfs::ofstream out(file("f"), std::ios::out | std::ios::binary);
    ASSERT_TRUE(out.good());
    out << "hello world";
    out.flush();
    EXPECT_TRUE(out.good());
    // After a flush the data is in the file, before the stream closes.
    EXPECT_EQ(readFile("f"), "hello world");
  }
  {
    vfs::ofstream out(file("f"), std::ios::app | std::ios::binary);
    out << "!";
  }
  vfs::ifstream in(file("f"), std::ios::in | std::ios::binary);
  ASSERT_TRUE(in.good());
  // The extra parentheses keep this from being parsed as a function declaration. Stream iterators
  // also keep the blank, at which >> would stop.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "hello world!");

  // Opening failures are thrown as storage exceptions while the stream is made.
  mkdir("d");
  EXPECT_EQ(codeOf([&] { vfs::ifstream s(file("missing"), std::ios::in); }), vfs::NotFound);
  EXPECT_EQ(codeOf([&] { vfs::ifstream s(file("d"), std::ios::in); }), vfs::NotSupported);
  EXPECT_EQ(codeOf([&] { vfs::ofstream s(file("d"), std::ios::out); }), vfs::NotSupported);
  // Opening for output creates a file but not its missing parent folders.
  EXPECT_EQ(codeOf([&] { vfs::ofstream s(file("no/such/folder"), std::ios::out); }), vfs::NotFound);
}

TEST_F(StorageFileProvider, PermissionFailuresUnprivileged) {
  OPCFS_SKIP_UNLESS_ROOT();
  mkdir("locked");
  writeFile("locked/f", "x");
  writeFile("secret", "s");
  // Creating or removing a name needs write permission on the folder, so 0555 blocks both whatever
  // the mode of the file inside.
  ASSERT_EQ(::chmod(path("locked").c_str(), 0555), 0);
  // Only the owner may read the file, and only the owner or root may change its mode, so both
  // calls on it must be denied to another user.
  ASSERT_EQ(::chmod(path("secret").c_str(), 0600), 0);
  // Root bypasses permission bits, so the calls have to run as another user. The callback is true
  // only if all four are denied, and && stops at the first that isn't.
  const int status = opcfs_test::runUnprivileged([this] {
    vfs::StorageSystemReference storage;
    auto denied = [](const std::function<void()>& call) {
      return codeOf(call) == vfs::AccessDenied;
    };
    return denied([&] { vfs::Folder(iri("locked/new"), storage).createFolder(); }) &&
           denied([&] { vfs::remove(vfs::File(iri("locked/f"), storage), vfs::RemoveIfEmpty); }) &&
           denied([&] { vfs::ifstream s(vfs::File(iri("secret"), storage), std::ios::in); }) &&
           denied([&] { vfs::setWritable(vfs::File(iri("secret"), storage), false); });
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(readFile("locked/f"), "x");
  EXPECT_EQ(mode("secret"), 0600u);
}

} // namespace
