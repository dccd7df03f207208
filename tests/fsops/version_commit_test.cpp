// SPDX-License-Identifier: Apache-2.0
// The save told which version of the target the caller read, through the
// public operations of a caller's own back-end: a change by another client
// before any of the save's checks fails it with ESTALE and replaces nothing;
// a back-end without versions says "not supported".

#include "fsops/memory_file_system_ops.hpp"
#include "support/save_routes.hpp"

#include <opc/commit_file.hpp>
#include <opc/commit_options.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace {

using opcfs_test::MemoryFileSystemOps;
using opcfs_test::SaveOutcome;
using u16 = std::u16string;
using boost::system::error_code;
namespace errc = boost::system::errc;

const u16 kTarget = u"/d/pkg";
const u16 kSource = u"/d/new";
const u16 kBackup = u"/d/pkg.bak";

/// A back-end of the caller's own with versions: the content, the mode and
/// the time, so that any change gives another. `beforeQuery` runs before
/// each getVersion with the query's number (from 1): another client's turn.
class VersionedMemoryOps : public MemoryFileSystemOps {
public:
  std::function<void(int query)> beforeQuery;
  int failingQuery = 0; ///< the query (from 1) that fails with EIO; 0 for none
  int queries = 0;

protected:
  std::string doGetVersion(const u16& path, std::string& message, error_code& ec) override {
    ++queries;
    if (beforeQuery) beforeQuery(queries);
    if (queries == failingQuery) {
      message = "injected getVersion failure";
      ec = make_error_code(boost::system::errc::io_error);
      return {};
    }
    const u16 file = resolve(path);
    auto it = entries.find(file);
    if (it == entries.end()) {
      notFound(path, message, ec);
      return {};
    }
    const Entry& e = it->second;
    return e.content + "|" + std::to_string(e.perms) + "|" +
           boost::posix_time::to_iso_string(e.mtime);
  }
};

SaveOutcome commit(opc::FileSystemOps& ops, const opc::CommitOptions& options) {
  return opcfs_test::saveWithBackup(ops, kTarget, ops, kSource, options);
}

const error_code kChanged(ESTALE, boost::system::generic_category());

class VersionedCommit : public ::testing::Test {
protected:
  void SetUp() override {
    ops_.beforeQuery = nullptr;
    ops_.failingQuery = 0;
    ops_.entries.clear();
    ops_.addFile(kTarget, "old");
    ops_.addFile(kBackup, "earlier backup");
    ops_.addFile(kSource, "new");
    read_ = ops_.getVersion(kTarget);
    ops_.queries = 0;
  }
  opc::CommitOptions expecting(const std::string& version, bool backup) const {
    opc::CommitOptions options;
    options.expectedVersion(version);
    options.removeBackup(!backup);
    return options;
  }
  VersionedMemoryOps ops_;
  std::string read_;
};

TEST_F(VersionedCommit, TheVersionReadIsReplacedWithItsBackup) {
  const SaveOutcome out = commit(ops_, expecting(read_, true));
  EXPECT_EQ(out.what, "");
  EXPECT_EQ(ops_.content(kTarget), "new");
  EXPECT_EQ(ops_.content(kBackup), "old");
  // Before anything is written, before the backup, before the rename.
  EXPECT_EQ(ops_.queries, 3);
}

// The other client's save lands before each of the save's checks in turn.
TEST_F(VersionedCommit, AChangeBeforeAnyCheckFailsTheSaveAndReplacesNothing) {
  struct Case {
    bool backup;
    int changeBeforeQuery;
  };
  for (const Case c :
       {Case{true, 1}, Case{true, 2}, Case{true, 3}, Case{false, 1}, Case{false, 2}}) {
    SCOPED_TRACE("backup " + std::to_string(c.backup) + ", change before query " +
                 std::to_string(c.changeBeforeQuery));
    SetUp();
    ops_.beforeQuery = [&](int query) {
      if (query == c.changeBeforeQuery) ops_.addFile(kTarget, "theirs");
    };
    const SaveOutcome out = commit(ops_, expecting(read_, c.backup));
    EXPECT_EQ(out.code, kChanged);
    EXPECT_NE(out.what.find("The file changed since it was read: /d/pkg"), std::string::npos)
        << out.what;
    EXPECT_EQ(ops_.content(kTarget), "theirs");
    // A backup is kept only after the check before it: at the last check the
    // old version has been kept already, under the backup's name.
    EXPECT_EQ(ops_.content(kBackup), c.changeBeforeQuery == 3 ? "old" : "earlier backup");
    EXPECT_TRUE(ops_.othersThan({kTarget, kBackup, kSource}).empty());
  }
}

TEST_F(VersionedCommit, ATargetRemovedOrNeverThereHasChanged) {
  ops_.entries.erase(kTarget);
  const SaveOutcome out = commit(ops_, expecting(read_, false));
  EXPECT_EQ(out.code, kChanged);
  EXPECT_FALSE(ops_.has(kTarget));
  EXPECT_TRUE(ops_.othersThan({kBackup, kSource}).empty());
}

TEST_F(VersionedCommit, AReadOnlyTargetMadeWritableByTheSaveIsNoChangeOfAnotherClient) {
  ops_.addFile(kTarget, "old", 0444);
  const SaveOutcome out = commit(ops_, expecting(ops_.getVersion(kTarget), false));
  EXPECT_EQ(out.what, "");
  EXPECT_EQ(ops_.content(kTarget), "new");
  EXPECT_EQ(ops_.perms(kTarget) & 0777, 0444u);
}

// The version read anew after the save made the target writable fails: the
// target gets its mode back and keeps its content.
TEST_F(VersionedCommit, AFailedQueryAfterTheTargetWasMadeWritableRestoresItsMode) {
  ops_.addFile(kTarget, "old", 0444);
  const std::string read = ops_.getVersion(kTarget);
  ops_.queries = 0;
  ops_.failingQuery = 2;
  const SaveOutcome out = commit(ops_, expecting(read, false));
  EXPECT_EQ(out.code, make_error_code(errc::io_error)) << out.what;
  EXPECT_EQ(ops_.content(kTarget), "old");
  EXPECT_EQ(ops_.perms(kTarget) & 0777, 0444u);
  EXPECT_TRUE(ops_.othersThan({kTarget, kBackup, kSource}).empty());
}

TEST_F(VersionedCommit, TheSaveObjectChecksAtItsCommit) {
  opc::CommitFile save(ops_, kTarget, expecting(read_, false));
  save.stream() << "mine";
  ops_.addFile(kTarget, "theirs");
  error_code ec;
  save.commit(ec);
  EXPECT_EQ(ec, kChanged);
  EXPECT_EQ(ops_.content(kTarget), "theirs");
}

// ---- a back-end of the caller's own without versions --------------------------------

TEST(VersionsNotSupported, GetVersionSaysSoInBothFlavoursAndASaveAskingForOneFails) {
  MemoryFileSystemOps ops; // overrides no doGetVersion
  ops.addFile(kTarget, "old");
  ops.addFile(kSource, "new");
  error_code ec;
  EXPECT_EQ(ops.getVersion(kTarget, ec), "");
  EXPECT_EQ(ec, make_error_code(errc::operation_not_supported));
  try {
    ops.getVersion(kTarget);
    FAIL() << "a version without versions";
  } catch (const opc::Exception& e) {
    EXPECT_STREQ(e.what(), "getVersion failed: Versions are not supported by this back-end");
    EXPECT_EQ(e.code(), make_error_code(errc::operation_not_supported));
  }

  opc::CommitOptions options;
  options.expectedVersion("any");
  const SaveOutcome out = commit(ops, options);
  EXPECT_EQ(out.code, make_error_code(errc::operation_not_supported));
  EXPECT_NE(out.what.find("Versions are not supported"), std::string::npos) << out.what;
  EXPECT_EQ(ops.content(kTarget), "old");
  EXPECT_TRUE(ops.othersThan({kTarget, kSource}).empty());
  // Without a version the same back-end saves as before.
  EXPECT_EQ(commit(ops, opc::CommitOptions()).what, "");
  EXPECT_EQ(ops.content(kTarget), "new");
}

TEST(CommitOptionsVersion, EmptyByDefaultAndKeptAsGiven) {
  opc::CommitOptions options;
  EXPECT_EQ(options.expectedVersion(), "");
  options.expectedVersion("\"abc-123\"");
  const opc::CommitOptions copy = options;
  EXPECT_EQ(copy.expectedVersion(), "\"abc-123\"");
}

} // namespace
