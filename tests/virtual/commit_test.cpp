// SPDX-License-Identifier: Apache-2.0
// Replace-with-backup through the virtual back-end across back-ends and
// between storage systems. The save over "file" IRIs alone (with and
// without a backup, read-only and folder targets) is the save contract's
// (tests/contracts).

#include "support/test_support.hpp"
#include "virtual/scripted_provider.hpp"

#include <opc/commit_file.hpp>
#include <opc/commit_options.hpp>
#include <opc/file_system_ops.hpp>
#include <opc/local_file_system_ops.hpp>
#include <opc/virtual_file_system_ops.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace vfs = zorvan::storage::vfs;
namespace fs = std::filesystem;
namespace storage_provider = zorvan::storage::provider;

// Saves a file over another with replaceFileWithBackup or CommitFile and checks what ends up in
// the target, for back-ends of two kinds, for two storage systems and for one. The fixture's test
// works on real files in the temporary folder, while the other tests seed scripted providers, run
// the save, then compare contents with what the provider recorded. PendingProvider stands in for a
// provider that stages saves itself: it logs each step, throws at the step a test names in failAt,
// and can decline to offer a pending file at all.
class VirtualCommitTest : public opcfs_test::TempDirTest {
protected:
  std::u16string iri(const std::string& name) const {
    return vfs::toAbsoluteIRI(u"file", upath(name)).toString();
  }
  // Looks at the top level only. Comparing the whole set, not single names, is what reveals a
  // backup or staging file left behind by a save.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_))
      names.insert(e.path().filename().string());
    return names;
  }

  // The default-constructed reference is enough for "file" IRIs, so this back-end and local_ reach
  // the same files on disk under two spellings.
  opc::VirtualFileSystemOps ops_{vfs::StorageSystemReference()};
  opc::LocalFileSystemOps local_;
};

// Each row pairs a path with the back-end that understands its spelling: IRIs go to ops_, native
// paths to local_. Swapping only one half of a pair would hand a back-end a name it is not meant
// to read.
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
  // Both targets exist beforehand, so each save really replaces something, and the digits differ
  // so that a mix-up between the rows would show in the contents.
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
  // Default options must leave neither a backup nor a temporary file, and s1 and s2 must still be
  // there: the source is copied, not moved.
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
  // A decoy: the target's system has other text under the source's IRI. If the save looked up the
  // source there, dst would read "from the target system" and the first check below would fail.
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
  // Two separate objects over one storage system, so the direct copy must be chosen by comparing
  // the storage systems, not the addresses of the back-ends.
  opc::VirtualFileSystemOps targetOps(side.storage);

  targetOps.replaceFileWithBackup(u"test:///d/dst", sourceOps, u"test:///d/src",
                                  opc::CommitOptions());

  EXPECT_EQ(side.provider->content(u"test:///d/dst"), "new");
  // Fatal on a mismatch, because copies[0] is read next.
  ASSERT_EQ(side.provider->copies.size(), 1u);
  EXPECT_EQ(side.provider->copies[0].from, u"test:///d/src");
  // inputModes gains an entry for each input stream opened, so an empty list shows that the
  // content went through the provider's own copy.
  EXPECT_TRUE(side.provider->inputModes.empty()) << "copied through streams";
}

// A provider with pending files of its own: the save asks for one first and
// runs wholly through it (its own replace first, the public operations only
// where it has none), with the provider's steps in the save's order.
class PendingProvider : public opcfs_test::ScriptedProvider {
public:
  // Keeps growing over successive saves; a test that compares it whole has to clear it in between.
  std::vector<std::string> steps;
  std::string failAt; ///< the pending file's step that throws, if any
  // When false, createPendingFile returns null but still logs "create", so a test can see that the
  // provider was asked first.
  bool offerPending = true;

  std::unique_ptr<storage_provider::PendingFile>
  createPendingFile(const vfs::AbsoluteIRI& target,
                    const storage_provider::PendingFileOptions&) override {
    steps.push_back("create");
    if (!offerPending) return nullptr;
    // The pending file keeps a reference to this provider and writes into its nodes, so the
    // provider must outlive it.
    return std::make_unique<File>(*this, target);
  }

private:
  // Collects the new content in memory and leaves the target's node alone until install, which is
  // why a failure in an earlier step cannot change the target.
  class File final : public storage_provider::PendingFile {
  public:
    File(PendingProvider& owner, vfs::AbsoluteIRI target)
        : owner_(owner), target_(std::move(target)) {}
    std::streambuf& buffer() override { return buf_; }
    const vfs::AbsoluteIRI& replaced() const override { return target_; }
    // Looked up at the time of the call, so it reflects the nodes as they are then, not as they
    // were at creation.
    bool replacesFile() const override { return owner_.nodes.count(target_.toString()) != 0; }
    void finish() override { step("finish"); }
    // Must run before install, which overwrites the node copied here: with pkg holding "old",
    // pkg.bak gets "old". The step is logged first, so a scripted failure leaves no backup node.
    // at() throws if the target does not exist, so this is only for a target that replacesFile()
    // reports.
    void keepBackup(const vfs::AbsoluteIRI& backup) override {
      step("keepBackup");
      owner_.nodes[backup.toString()] = owner_.nodes.at(target_.toString());
    }
    // A scripted failure throws before the node is written, so the target keeps its old content
    // and installed_ stays false. The flag is set last, once the new content is in place.
    void install() override {
      step("install");
      owner_.addFile(target_.toString(), buf_.str());
      installed_ = true;
    }
    bool installed() const noexcept override { return installed_; }

  private:
    // Logs before it throws, so a failing step appears in the log too.
    void step(const std::string& name) {
      owner_.steps.push_back(name);
      if (owner_.failAt == name) throw vfs::Exception(vfs::AccessDenied, target_);
    }
    PendingProvider& owner_;
    vfs::AbsoluteIRI target_;
    std::stringbuf buf_{std::ios_base::out};
    bool installed_ = false;
  };
};

TEST(VirtualCommitStorage, AProvidersOwnPendingFileComesFirst) {
  // The test keeps its own pointer after registering the provider, to script failures and read the
  // log while the storage system uses the same object.
  auto provider = std::make_shared<PendingProvider>();
  vfs::StorageSystemReference storage;
  storage.registerProvider(u"pend", provider);
  provider->addFolder(u"pend://h/d");
  provider->addFile(u"pend://h/d/pkg", "old");
  provider->addFile(u"pend://h/d/new", "new");
  opc::VirtualFileSystemOps ops(storage);
  opc::CommitOptions options;
  // Keeping the backup is what makes "keepBackup" part of the expected steps and lets pkg.bak be
  // checked afterwards.
  options.removeBackup(false);

  ops.replaceFileWithBackup(u"pend://h/d/pkg", ops, u"pend://h/d/new", options);
  EXPECT_EQ(provider->steps,
            (std::vector<std::string>{"create", "finish", "keepBackup", "install"}));
  EXPECT_EQ(provider->content(u"pend://h/d/pkg"), "new");
  EXPECT_EQ(provider->content(u"pend://h/d/pkg.bak"), "old");
  EXPECT_TRUE(provider->moves.empty()) << "the public operations were used";

  // A step that fails reads as the operation it stands for, with the
  // provider's code, and nothing is replaced.
  struct Case {
    const char* step;
    const char* text;
  } cases[] = {{"finish", "write failed: "},
               {"keepBackup", "copy failed: "},
               {"install", "rename failed: "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    // The save before this left "new" or a failed attempt behind, so each round starts again from
    // "old".
    provider->addFile(u"pend://h/d/pkg", "old");
    provider->failAt = c.step;
    try {
      // Declared inside the try block, so it is destroyed before the handler runs. The content
      // check after the handler therefore also covers what its destructor does after a failed
      // commit.
      opc::CommitFile save(ops, u"pend://h/d/pkg", options);
      save.stream() << "newer";
      save.commit();
      ADD_FAILURE() << "the save succeeded";
    } catch (const opc::Exception& e) {
      // The AccessDenied thrown by step() has to arrive as EACCES, whichever step failed.
      EXPECT_EQ(e.code().value(), EACCES);
      EXPECT_NE(std::string(e.what()).find(std::string("Could not commit changes:  ") + c.text),
                std::string::npos)
          << e.what();
    }
    EXPECT_EQ(provider->content(u"pend://h/d/pkg"), "old");
  }

  // A provider that answers "not supported" is saved through the public operations.
  provider->failAt.clear();
  provider->offerPending = false;
  // Drops the steps of the four saves above, so that the next comparison sees this save alone.
  provider->steps.clear();
  ops.replaceFileWithBackup(u"pend://h/d/pkg", ops, u"pend://h/d/new", opc::CommitOptions());
  // A single "create" and nothing after it: the provider was asked once, declined, and no pending
  // file step ran.
  EXPECT_EQ(provider->steps, std::vector<std::string>{"create"});
  EXPECT_EQ(provider->content(u"pend://h/d/pkg"), "new");
  EXPECT_FALSE(provider->moves.empty());
}

} // namespace
