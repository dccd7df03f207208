// SPDX-License-Identifier: Apache-2.0
// What only the "file" provider of a default storage system does, over a
// fresh folder: mode bits, names that are not UTF-8, links met by a copy,
// and what another user may not do. The operations it shares with every
// provider are proven by the provider contract (tests/contracts).

#include "support/test_support.hpp"

#include <zorvan/storage/provider.hpp>
#include <zorvan/storage/vfs.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

namespace vfs = zorvan::storage::vfs;
namespace provider = zorvan::storage::provider;
using opcfs_test::TempDirTest;
using vfs::AbsoluteIRI;

namespace {

// Sends operations through the vfs entry objects and functions to the "file" provider, then looks
// at the real files with lstat, std::filesystem or a plain read, so the provider's own answer is
// not the sole evidence. The fixture turns a name relative to the fresh folder into a native path,
// an IRI or an entry, and its entries share storage_. Expected failures pass through codeOf, which
// makes them comparable numbers. The permission test differs: its calls go through runUnprivileged
// with a storage reference of their own, and the caller then inspects the files again.
class StorageFileProvider : public TempDirTest {
protected:
  AbsoluteIRI iri(const std::string& name = "") const {
    return vfs::toAbsoluteIRI(u"file", upath(name));
  }
  vfs::File file(const std::string& name) const { return vfs::File(iri(name), storage_); }
  vfs::Folder folder(const std::string& name) const { return vfs::Folder(iri(name), storage_); }
  // lstat makes a link report its own bits and not its target's. 0xFFFF has bits outside the 07777
  // mask, so a failed lookup cannot equal a mode that a test expects.
  unsigned mode(const std::string& name) const {
    struct stat st {};
    return ::lstat(path(name).c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
  }
  void mkdir(const std::string& name) const { std::filesystem::create_directories(path(name)); }

  // The error code of the storage exception `call` throws; -1 when it throws none.
  static int codeOf(const std::function<void()>& call) {
    try {
      // An exception of another type is not caught here and fails the running test, so a result
      // other than -1 means that a storage exception was thrown.
      call();
    } catch (const vfs::Exception& e) {
      return e.getErrorCode();
    }
    return -1;
  }

  vfs::StorageSystemReference storage_;
};

TEST_F(StorageFileProvider, WritableTogglesWriteBitsAndKeepsTheOthers) {
  // Off clears all three write bits, 0764 & ~0222 = 0544. On sets the owner's bit alone, 0444 |
  // 0200 = 0644, so switching 0764 off and on again gives 0744 and not the old mode.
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
      // chmod ignores the umask and gives the row its exact starting bits, whatever the previous
      // row left on the same file and folder.
      ASSERT_EQ(::chmod(path(name).c_str(), c.before), 0);
      const vfs::FileOrFolder entry = vfs::makeFileOrFolder(iri(name), storage_);
      vfs::setWritable(entry, c.writable);
      EXPECT_EQ(mode(name), c.after);
      EXPECT_EQ(vfs::isWritable(entry), c.writable);
    }
  }
  // A final link is never followed.
  std::filesystem::create_symlink(path("f"), path("link"));
  // The last row left f at 0660, so a known mode is set before the link is tried. The check after
  // the call shows that the target kept it.
  ASSERT_EQ(::chmod(path("f").c_str(), 0644), 0);
  EXPECT_NE(codeOf([&] { vfs::setWritable(file("link"), false); }), -1);
  EXPECT_EQ(mode("f"), 0644u);
}

TEST_F(StorageFileProvider, NamesThatAreNotUtf8) {
  // E9 followed by a blank is no valid UTF-8 sequence. The stream is a temporary, so the file is
  // closed with its seven bytes written before the listing starts.
  std::ofstream(path("caf\xE9 x"), std::ios::binary) << "latin-1";
  const auto listing = folder("").listAll(u"");
  ASSERT_EQ(listing.size(), 1u);
  const vfs::File found = boost::get<vfs::File>(listing.begin()->getFileOrFolder());
  EXPECT_EQ(found.getIRI().toString(), iri().toString() + u"/caf%E9%20x");
  // The raw byte is carried in the name as a lone low surrogate, 0xDC00 + 0xE9 = 0xDCE9, while the
  // printed IRI shows it as %E9.
  EXPECT_EQ(found.getIRI().getName(), (std::u16string{u'c', u'a', u'f', 0xDCE9, u' ', u'x'}));
  EXPECT_EQ(found.getAttributes().getSize(), 7u);
  vfs::ifstream in(found, std::ios::in | std::ios::binary);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "latin-1");
  // Opening and removing both use the listed IRI, so they depend on %E9 mapping back to the same
  // byte on disk.
  vfs::remove(found, vfs::RemoveIfEmpty);
  EXPECT_FALSE(std::filesystem::exists(path("caf\xE9 x")));
}

TEST_F(StorageFileProvider, CopyOntoItselfFailsAndNeverTruncates) {
  writeFile("f", "precious");
  std::filesystem::create_symlink(path("f"), path("alias"));
  mkdir("d");
  writeFile("d/g", "kept");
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
    // Replace is the harsher policy: a copy that opened its target for writing before noticing
    // that it is the source would empty the file. The contents are read after each attempt because
    // the rows share the same files.
    for (auto policy : {provider::DoNotReplace, provider::Replace}) {
      SCOPED_TRACE(std::string(c.name) + (policy == provider::Replace ? " replace" : " keep"));
      EXPECT_NE(codeOf([&] { vfs::copy(c.from, c.to, policy); }), -1);
      EXPECT_EQ(readFile("f"), "precious");
      EXPECT_EQ(readFile("d/g"), "kept");
    }
  }
}

TEST_F(StorageFileProvider, PermissionFailuresUnprivileged) {
  OPCFS_SKIP_UNLESS_ROOT();
  mkdir("locked");
  writeFile("locked/f", "x");
  writeFile("secret", "s");
  // 0555 lets other users list and enter the folder but not add or remove entries. 0600 shuts them
  // out of the contents of secret, and changing its mode is reserved to the owner.
  ASSERT_EQ(::chmod(path("locked").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(path("secret").c_str(), 0600), 0);
  const int status = opcfs_test::runUnprivileged([this] {
    vfs::StorageSystemReference storage;
    auto denied = [](const std::function<void()>& call) {
      return codeOf(call) == vfs::AccessDenied;
    };
    // The chain stops at the first call that is not refused with exactly AccessDenied; status 0
    // stands for all four having been refused.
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
