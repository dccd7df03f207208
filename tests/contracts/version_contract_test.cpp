// SPDX-License-Identifier: Apache-2.0
// Versions on every back-end: a save told the version the caller read
// replaces that version only. Another client (a process of its own, or curl)
// saves the package after the read, or while the save reads its new
// content, and the save fails with ESTALE and replaces nothing.

#include "contracts/provider_contract.hpp"
#include "contracts/save_contract.hpp"

#include <opc/commit_file.hpp>
#include <opc/virtual_file_system_ops.hpp>

#include <zorvan/storage/vfs.hpp>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <vector>

namespace opcfs_contract {

namespace {

namespace vfs = zorvan::storage::vfs;
using boost::system::error_code;

const error_code kChanged(ESTALE, boost::system::generic_category());
constexpr const char* kChangedText = "The file changed since it was read: ";

/// A local file with the new content, read as a stream from a storage
/// system of its own (a store the target's never reaches, so the save reads
/// it after it has begun), which gives another client its turn when the
/// save opens it.
class SourceWithATurn final : public opc::VirtualFileSystemOps {
public:
  SourceWithATurn(const std::string& content, std::function<void()> turn)
      : VirtualFileSystemOps(vfs::StorageSystemReference()), turn_(std::move(turn)) {
    std::random_device rd;
    const char* base = std::getenv("TMPDIR");
    file_ = std::filesystem::path((base && *base) ? base : "/tmp") /
            ("opcfs-source-" + std::to_string(rd()) + std::to_string(rd()));
    std::ofstream(file_, std::ios::binary) << content;
  }
  ~SourceWithATurn() override {
    std::error_code ec;
    std::filesystem::remove(file_, ec);
  }
  std::u16string iri() const {
    const std::string p = file_.string();
    return vfs::toAbsoluteIRI(u"file", std::u16string(p.begin(), p.end())).toString();
  }
  bool turnTaken() const { return !turn_; }

protected:
  std::shared_ptr<std::istream> doCreateInputStream(const std::u16string& path,
                                                    std::ios_base::openmode mode,
                                                    std::string& message, error_code& ec) override {
    if (turn_) {
      turn_();
      turn_ = nullptr;
    }
    return VirtualFileSystemOps::doCreateInputStream(path, mode, message, ec);
  }

private:
  std::filesystem::path file_;
  std::function<void()> turn_;
};

} // namespace

void SaveContract::readVersion() {
  put("pkg", "old");
  put("pkg.bak", "earlier backup");
  read_ = ops().getVersion(at("pkg"));
  ASSERT_FALSE(read_.empty());
}

void SaveContract::anotherClientSaves(const std::string& content) {
  ASSERT_TRUE(backEnd_->writeAsAnotherClient("pkg", content)) << "the other client failed";
}

opc::CommitOptions SaveContract::expectingRead(bool backup) const {
  opc::CommitOptions options;
  options.expectedVersion(read_);
  options.removeBackup(!backup);
  return options;
}

void SaveContract::expectTheirsKept(const std::string& theirs) {
  EXPECT_EQ(get("pkg"), theirs);
  EXPECT_EQ(get("pkg.bak"), "earlier backup");
  EXPECT_EQ(names(), (std::vector<std::string>{"new", "pkg", "pkg.bak"}));
}

namespace {

TEST_P(SaveContract, VersionStaysUntilTheFileIsSavedAgain) {
  ASSERT_NO_FATAL_FAILURE(readVersion());
  EXPECT_EQ(ops().getVersion(at("pkg")), read_);
  ASSERT_TRUE(backEnd_->writeAsAnotherClient("pkg", "theirs"));
  EXPECT_NE(ops().getVersion(at("pkg")), read_);
}

TEST_P(SaveContract, VersionOfNothingThereIsNotFound) {
  ASSERT_NO_FATAL_FAILURE(readVersion());
  error_code ec;
  EXPECT_EQ(ops().getVersion(at("missing"), ec), "");
  EXPECT_EQ(ec, make_error_code(boost::system::errc::no_such_file_or_directory));
}

TEST_P(SaveContract, VersionReadIsReplaced) {
  ASSERT_NO_FATAL_FAILURE(readVersion());
  put("new", "new");
  const SaveOutcome out = save("pkg", "new", expectingRead(true));
  EXPECT_FALSE(out.failed) << out.what;
  EXPECT_EQ(get("pkg"), "new");
  EXPECT_EQ(get("pkg.bak"), "old");
  EXPECT_NE(ops().getVersion(at("pkg")), read_);
}

TEST_P(SaveContract, VersionAnotherClientSavedAfterTheReadFailsTheSave) {
  ASSERT_NO_FATAL_FAILURE(readVersion());
  put("new", "new");
  anotherClientSaves("theirs");
  for (const bool backup : {false, true}) {
    SCOPED_TRACE(backup ? "with backup" : "without backup");
    const SaveOutcome out = save("pkg", "new", expectingRead(backup));
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(out.code, kChanged);
    EXPECT_NE(out.what.find(kChangedText), std::string::npos) << out.what;
    expectTheirsKept();
  }
}

TEST_P(SaveContract, VersionAnotherClientSavedWhileTheContentIsReadFailsTheSave) {
  ASSERT_NO_FATAL_FAILURE(readVersion());
  put("new", "placeholder"); // the name the listing below expects
  struct Case {
    bool backup;
    const char* theirs; // a content of its own each time: S3's tag is the content's digest
  };
  for (const Case c : {Case{false, "theirs"}, Case{true, "theirs again"}}) {
    SCOPED_TRACE(c.backup ? "with backup" : "without backup");
    read_ = ops().getVersion(at("pkg"));
    SourceWithATurn source("new", [&] { anotherClientSaves(c.theirs); });
    SaveOutcome out;
    try {
      ops().replaceFileWithBackup(at("pkg"), source, source.iri(), expectingRead(c.backup));
    } catch (const opc::Exception& e) {
      out.failed = true;
      out.what = e.what();
      out.code = e.code();
    }
    ASSERT_TRUE(source.turnTaken()) << "the save never read its content";
    EXPECT_EQ(out.code, kChanged) << out.what;
    EXPECT_NE(out.what.find(kChangedText), std::string::npos) << out.what;
    expectTheirsKept(c.theirs);
  }
}

TEST_P(SaveContract, VersionAnotherClientSavedFailsTheSaveObject) {
  ASSERT_NO_FATAL_FAILURE(readVersion());
  put("new", "new");
  error_code ec;
  opc::CommitFile save(ops(), at("pkg"), expectingRead(true), ec);
  ASSERT_FALSE(ec) << ec.message();
  save.stream() << "mine";
  anotherClientSaves("theirs");
  save.commit(ec);
  EXPECT_EQ(ec, kChanged);
  expectTheirsKept();

  // Opened after the other client's save: at once where the store writes
  // the pending file itself, at the commit where the content waits locally.
  opc::CommitFile late(ops(), at("pkg"), expectingRead(false), ec);
  if (!ec) {
    late.stream() << "mine";
    late.commit(ec);
  }
  EXPECT_EQ(ec, kChanged);
  expectTheirsKept();
}

TEST_P(SaveContract, VersionOfAFolderIsRefused) {
  error_code ec;
  EXPECT_EQ(ops().getVersion(backEnd_->folder(), ec), "");
  // The native back-end names the cause, as its getSizeInBytes does; the
  // storage layer calls it "not supported".
  const bool native = dynamic_cast<opc::VirtualFileSystemOps*>(&ops()) == nullptr;
  EXPECT_EQ(ec, make_error_code(native ? boost::system::errc::is_a_directory
                                       : boost::system::errc::operation_not_supported));
}

TEST_P(ProviderContract, VersionsOfFiles) {
  put("doc", "old");
  mkdir("folder");
  if (!can().versions) {
    for (const char* name : {"doc", "folder", "missing"})
      EXPECT_EQ(codeOf([&] { file(name).getVersion(); }), vfs::NotSupported) << name;
    return;
  }
  const std::string first = file("doc").getVersion();
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(file("doc").getVersion(), first);
  put("doc", "new content");
  EXPECT_NE(file("doc").getVersion(), first);
  EXPECT_EQ(codeOf([&] { file("missing").getVersion(); }), vfs::NotFound);
  EXPECT_EQ(codeOf([&] { file("folder").getVersion(); }), vfs::NotSupported);
}

} // namespace

} // namespace opcfs_contract
