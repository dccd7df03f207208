// SPDX-License-Identifier: Apache-2.0
// Replace-with-backup through the virtual back-end across back-ends and
// between storage systems. The save over "file" IRIs alone (with and
// without a backup, read-only and folder targets) is the save contract's
// (tests/contracts).

#include "support/test_support.hpp"
#include "virtual/scripted_provider.hpp"

#include <opc/commit_options.hpp>
#include <opc/file_system_ops.hpp>
#include <opc/local_file_system_ops.hpp>
#include <opc/virtual_file_system_ops.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

namespace {

namespace vfs = zorvan::storage::vfs;
namespace fs = std::filesystem;

class VirtualCommitTest : public opcfs_test::TempDirTest {
protected:
  std::u16string iri(const std::string& name) const {
    return vfs::toAbsoluteIRI(u"file", upath(name)).toString();
  }
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_))
      names.insert(e.path().filename().string());
    return names;
  }

  opc::VirtualFileSystemOps ops_{vfs::StorageSystemReference()};
  opc::LocalFileSystemOps local_;
};

TEST_F(VirtualCommitTest, AcrossBackEnds) {
  struct Case {
    const char* name;
    opc::FileSystemOps& targetOps;
    std::u16string target;
    opc::FileSystemOps& sourceOps;
    std::u16string source;
  } cases[] = {
      {"native source, IRI target", ops_, iri("t1"), local_, upath("s1")},
      {"IRI source, native target", local_, upath("t2"), ops_, iri("s2")},
  };
  writeFile("t1", "old 1");
  writeFile("s1", "new 1");
  writeFile("t2", "old 2");
  writeFile("s2", "new 2");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.targetOps.replaceFileWithBackup(c.target, c.sourceOps, c.source, opc::CommitOptions());
  }
  EXPECT_EQ(readFile("t1"), "new 1");
  EXPECT_EQ(readFile("t2"), "new 2");
  EXPECT_EQ(entries(), (std::set<std::string>{"t1", "s1", "t2", "s2"}));
}

// Two back-ends of one type on different storage systems: the source must be
// read from the source's system, even where both name the same IRI.
TEST(VirtualCommitStorage, SourceIsReadFromItsOwnStorageSystem) {
  opcfs_test::ScriptedStorage sourceSide;
  opcfs_test::ScriptedStorage targetSide;
  sourceSide.provider->addFolder(u"test:///d");
  sourceSide.provider->addFile(u"test:///d/src", "from the source system");
  targetSide.provider->addFolder(u"test:///d");
  targetSide.provider->addFile(u"test:///d/src", "from the target system");
  targetSide.provider->addFile(u"test:///d/dst", "old");
  opc::VirtualFileSystemOps sourceOps(sourceSide.storage);
  opc::VirtualFileSystemOps targetOps(targetSide.storage);

  targetOps.replaceFileWithBackup(u"test:///d/dst", sourceOps, u"test:///d/src",
                                  opc::CommitOptions());

  EXPECT_EQ(targetSide.provider->content(u"test:///d/dst"), "from the source system");
  EXPECT_EQ(sourceSide.provider->content(u"test:///d/src"), "from the source system");
  EXPECT_EQ(targetSide.provider->content(u"test:///d/src"), "from the target system");
}

TEST(VirtualCommitStorage, OneStorageSystemCopiesWithinIt) {
  opcfs_test::ScriptedStorage side;
  side.provider->addFolder(u"test:///d");
  side.provider->addFile(u"test:///d/src", "new");
  side.provider->addFile(u"test:///d/dst", "old");
  opc::VirtualFileSystemOps sourceOps(side.storage);
  opc::VirtualFileSystemOps targetOps(side.storage);

  targetOps.replaceFileWithBackup(u"test:///d/dst", sourceOps, u"test:///d/src",
                                  opc::CommitOptions());

  EXPECT_EQ(side.provider->content(u"test:///d/dst"), "new");
  ASSERT_EQ(side.provider->copies.size(), 1u);
  EXPECT_EQ(side.provider->copies[0].from, u"test:///d/src");
  EXPECT_TRUE(side.provider->inputModes.empty()) << "copied through streams";
}

} // namespace
