// SPDX-License-Identifier: Apache-2.0
// Operations of the virtual back-end on one entry, over a scripted provider.

#include "support/test_support.hpp"
#include "virtual/scripted_provider.hpp"

#include <opc/file_system_ops.hpp>
#include <opc/virtual_file_system_ops.hpp>

#include <gtest/gtest.h>

#include <iterator>
#include <string>

namespace {

using boost::system::error_code;
using boost::system::generic_category;
using opcfs_test::ScriptedStorage;
namespace vfs = zorvan::storage::vfs;

// Calls the virtual back-end one operation at a time over a scripted provider and checks both what
// the caller gets and what reached the provider. SetUp seeds a folder with writable and read-only
// entries; the provider's lists, such as writableSet and removals, record the requests passed
// down, and an empty calls list shows that it was not asked. Some tests set hook or refuseStreams
// beforehand to force a failure. Failures are checked as generic error codes and, for the throwing
// overloads, as the text of opc::Exception, which starts with the operation's name.
class VirtualEntryTest : public ::testing::Test {
protected:
  void SetUp() override {
    provider().addFolder(u"test:///dir");
    // The false makes the entry read-only. A folder and a file of this kind let the permission
    // test cover both.
    provider().addFolder(u"test:///dir/ro", false);
    provider().addFile(u"test:///dir/f", "hello");
    provider().addFile(u"test:///dir/rof", "x", false);
  }
  opcfs_test::ScriptedProvider& provider() { return *s_.provider; }

  // Has to be declared before ops_: members are initialised in the order of declaration, and ops_
  // is built from s_.storage.
  ScriptedStorage s_;
  opc::VirtualFileSystemOps ops_{s_.storage};
};

// A missing entry is an answer, not a failure: all three questions give false and the error code
// stays clear.
TEST_F(VirtualEntryTest, ExistenceKinds) {
  struct Case {
    std::u16string path;
    bool exists, isFile, isFolder;
  } cases[] = {
      {u"test:///dir/f", true, true, false},
      {u"test:///dir", true, false, true},
      {u"test:///dir/none", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(opcfs_test::narrow(c.path));
    error_code ec;
    EXPECT_EQ(ops_.exists(c.path, ec), c.exists);
    EXPECT_EQ(ops_.isFile(c.path, ec), c.isFile);
    EXPECT_EQ(ops_.isFolder(c.path, ec), c.isFolder);
    EXPECT_FALSE(ec.failed());
  }
}

TEST_F(VirtualEntryTest, StoredValuesComeThrough) {
  // "hello" has five bytes.
  EXPECT_EQ(ops_.getSizeInBytes(u"test:///dir/f"), 5u);
  EXPECT_EQ(ops_.getLastModifiedTime(u"test:///dir/f"),
            provider().nodes.at(u"test:///dir/f").modified);

  // Not-a-date-time is handed on like any other time; the provider refuses it.
  boost::system::error_code ec;
  ops_.setLastModifiedTime(u"test:///dir/f", boost::posix_time::ptime(), ec);
  // 95 is EOPNOTSUPP on Linux. Together with the one entry in timesSet it shows that the refusal
  // came from the provider, after the value was passed on.
  EXPECT_EQ(ec.value(), 95);
  ASSERT_EQ(provider().timesSet.size(), 1u);
  EXPECT_TRUE(provider().timesSet[0].is_not_a_date_time());
}

// The provider knows only whether an entry is writable, so there are just two results: 0644 if it
// is, 0444 if not. Folders get the same values, without execute bits.
TEST_F(VirtualEntryTest, PermissionsReadFromTheWritableFlag) {
  struct Case {
    std::u16string path;
    unsigned expected;
  } cases[] = {
      {u"test:///dir/f", 0644},
      {u"test:///dir/rof", 0444},
      {u"test:///dir", 0644},
      {u"test:///dir/ro", 0444},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(opcfs_test::narrow(c.path));
    EXPECT_EQ(static_cast<unsigned>(ops_.getPermissions(c.path)), c.expected);
  }
}

// Any one of the three write bits is enough, as if the value were masked with 0222: 0755 leaves
// 0200, so writable, while 0555 leaves 0, so read-only. 0x1000 lies just above 07777 and must not
// change the outcome.
TEST_F(VirtualEntryTest, SetPermissionsLooksOnlyAtTheWriteBits) {
  struct Case {
    unsigned perms;
    bool writable;
  } cases[] = {{0222, true},  {0200, true}, {0020, true},           {0002, true},
               {0444, false}, {0, false},   {0x1000 | 0555, false}, {0x1000 | 0755, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.perms);
    // Emptied for each row, so the comparison below also proves that exactly one request was made.
    provider().writableSet.clear();
    ops_.setPermissions(u"test:///dir/f", static_cast<opc::Perms::Perms_tag>(c.perms));
    EXPECT_EQ(provider().writableSet, std::vector<bool>{c.writable});
  }
}

TEST_F(VirtualEntryTest, UnknownPermissionsChangeNothing) {
  // Throws on whatever call reaches the provider, so contact with it would show as an error as
  // well as in the calls list.
  provider().hook = [](const std::string&) { throw vfs::Exception(vfs::IOError, {}); };
  // The last path cannot be parsed, yet it must succeed too: the unknown value has to be
  // recognised before the path is looked at.
  for (const std::u16string path : {u"test:///dir/f", u"test:///dir/none", u"not an iri"}) {
    SCOPED_TRACE(opcfs_test::narrow(path));
    // Starts out as an error, so the check below proves that the call clears it and does not
    // merely leave it alone.
    error_code ec(1, generic_category());
    ops_.setPermissions(path, opc::Perms::perms_not_known, ec);
    EXPECT_FALSE(ec.failed());
  }
  EXPECT_TRUE(provider().calls.empty());
}

TEST_F(VirtualEntryTest, RemovalPolicies) {
  ops_.remove(u"test:///dir/ro");
  // Puts the folder back after the first removal, so that removeAll has one to act on.
  provider().addFolder(u"test:///dir/ro");
  ops_.removeAll(u"test:///dir/ro");
  EXPECT_EQ(provider().removals,
            (std::vector<vfs::FolderRemovalPolicy>{vfs::RemoveIfEmpty, vfs::RemoveRecursive}));
}

TEST_F(VirtualEntryTest, FolderCreation) {
  ops_.createFolder(u"test:///dir/one");
  ops_.createFolders(u"test:///dir/two/three");
  // The recorded flag tells whether missing parents are to be made: false for createFolder, true
  // for createFolders, where "two" does not exist yet.
  EXPECT_EQ(provider().foldersCreated, (std::vector<bool>{false, true}));
}

// The answers are the same for a file, a missing entry and text that is no IRI, so they cannot
// depend on parsing or looking up the path. Asking whether something is a link is harmless and
// gives false; reading or making one fails with 95.
TEST_F(VirtualEntryTest, SymlinkOperationsFailWithoutAskingTheStorage) {
  for (const std::u16string path : {u"test:///dir/f", u"test:///dir/none", u"not an iri"}) {
    SCOPED_TRACE(opcfs_test::narrow(path));
    error_code ec;
    EXPECT_FALSE(ops_.isSymlink(path, ec));
    EXPECT_FALSE(ec.failed());

    try {
      ops_.getLinkTarget(path);
      ADD_FAILURE() << "no exception";
    } catch (const opc::Exception& e) {
      EXPECT_EQ(std::string(e.what()), "getLinkTarget failed: Symlinks are not supported");
      EXPECT_EQ(e.code(), error_code(95, generic_category()));
    }
    // The overload with an error code reports the same failure without throwing and returns an
    // empty target.
    EXPECT_EQ(ops_.getLinkTarget(path, ec), u"");
    EXPECT_EQ(ec, error_code(95, generic_category()));

    try {
      ops_.createSymlink(path, u"test:///dir/link");
      ADD_FAILURE() << "no exception";
    } catch (const opc::Exception& e) {
      EXPECT_EQ(std::string(e.what()),
                "createSymlink failed: Creation of symlinks is not supported by "
                "VirtualFileSystemOps");
      EXPECT_EQ(e.code(), error_code(95, generic_category()));
    }
  }
  EXPECT_TRUE(provider().calls.empty());
}

TEST_F(VirtualEntryTest, StreamsWriteAndReadTheFile) {
  {
    // The stream lives in its own block so that it is destroyed, and its content handed over,
    // before the file is opened for reading.
    auto out = ops_.createOutputStream(u"test:///dir/new", std::ios_base::out | std::ios_base::app);
    ASSERT_TRUE(out);
    *out << "written";
  }
  auto in = ops_.createInputStream(u"test:///dir/new", std::ios_base::in);
  ASSERT_TRUE(in);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*in), {}), "written");
  // The mode reaches the storage layer as given: nothing added.
  EXPECT_EQ(provider().outputModes,
            std::vector<std::ios_base::openmode>{std::ios_base::out | std::ios_base::app});
  EXPECT_EQ(provider().inputModes, std::vector<std::ios_base::openmode>{std::ios_base::in});
}

// The provider gives no usable stream but throws nothing, so the back-end has to notice this
// itself. It reports 5 (EIO) and returns null, or throws with nothing after the operation's name.
TEST_F(VirtualEntryTest, StreamThatDoesNotOpen) {
  provider().refuseStreams = true;
  error_code ec;
  EXPECT_EQ(ops_.createInputStream(u"test:///dir/f", std::ios_base::in, ec), nullptr);
  EXPECT_EQ(ec, error_code(5, generic_category()));
  EXPECT_EQ(ops_.createOutputStream(u"test:///dir/f", std::ios_base::out, ec), nullptr);
  EXPECT_EQ(ec, error_code(5, generic_category()));
  try {
    ops_.createInputStream(u"test:///dir/f", std::ios_base::in);
    ADD_FAILURE() << "no exception";
  } catch (const opc::Exception& e) {
    EXPECT_EQ(std::string(e.what()), "createInputStream failed: "); // no message of its own
  }
}

TEST_F(VirtualEntryTest, StreamConstructionFailureIsTranslated) {
  provider().hook = [](const std::string& call) {
    // Fails only the opening of the output stream; other calls to the provider go through as
    // usual.
    if (call == "openOutput")
      throw vfs::Exception(vfs::ReadOnly, vfs::AbsoluteIRI(u"test:///dir/f"), "scripted");
  };
  try {
    ops_.createOutputStream(u"test:///dir/f", std::ios_base::out);
    ADD_FAILURE() << "no exception";
  } catch (const opc::Exception& e) {
    // Built from three parts: the operation's prefix, the exception's own text "scripted", and the
    // IRI it carries. ReadOnly becomes 30, which is EROFS.
    EXPECT_EQ(std::string(e.what()), "createOutputStream failed: scripted: test:///dir/f");
    EXPECT_EQ(e.code(), error_code(30, generic_category()));
  }
}

TEST(VirtualBackEnd, KeepsItsStorageSystem) {
  vfs::StorageSystemReference storage;
  opc::VirtualFileSystemOps ops(storage);
  EXPECT_TRUE(ops.getStorageSystem() == storage);
  // A second default-constructed reference is a different system. Without this check, the one
  // above would also pass if == were true for everything.
  EXPECT_FALSE(ops.getStorageSystem() == vfs::StorageSystemReference());
}

} // namespace
