// SPDX-License-Identifier: Apache-2.0
// The safe save over an in-memory back-end: the permission rules, the backup
// attempts, and what a failure at each step leaves behind.

#include "fsops/memory_file_system_ops.hpp"

#include "fsops/commit.hpp"
#include "fsops/safe_save.hpp"
#include "support/save_routes.hpp"

#include <opc/commit_options.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using opcfs_test::keepBackup;
using opcfs_test::MemoryFileSystemOps;
using opcfs_test::OtherMemoryFileSystemOps;
using opcfs_test::SaveOutcome;
using opcfs_test::saveWithBackup;
using u16 = std::u16string;
using boost::system::error_code;
namespace errc = boost::system::errc;

// Runs the safe save through saveWithBackup over files held in memory, then checks contents,
// modes, leftover names and the journal of operations. The fixture seeds an old target and a new
// source. The tests that loop over cases build a fresh back-end for each case, so faults and
// journal entries of one case cannot reach the next. Faults are armed by operation name and must
// be in place before the save, while the journal is read after it. The last tests call
// copyFileAcross, trySetPermissions and CommitOptions directly, without the fixture.
const u16 kTarget = u"/d/pkg";
const u16 kSource = u"/d/new";
const u16 kBackup = u"/d/pkg.bak";
// A fixed past date, so that a backup stamped with any other time fails the comparison of mtime.
const boost::posix_time::ptime kOldTime(boost::gregorian::date(2001, 2, 3));

class CommitTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The target's 0640 differs from the source's 0644 on purpose: after a save, the mode alone
    // tells whether it came from the old file or from the new one.
    ops_.addFile(kTarget, "old", 0640, kOldTime);
    ops_.addFile(kSource, "new", 0644);
  }
  // Each surplus name becomes a failure of its own, so the log says which file was left behind;
  // the returned false then fails the EXPECT_TRUE of the caller as well. It looks for surplus
  // names, and the content checks beside it show that the expected files exist.
  bool only(const std::vector<u16>& names) {
    const auto rest = ops_.othersThan(names);
    for (const auto& name : rest)
      ADD_FAILURE() << "left behind: " << MemoryFileSystemOps::narrow(name);
    return rest.empty();
  }
  MemoryFileSystemOps ops_;
};

TEST_F(CommitTest, DefaultOptionsReplaceWithoutBackup) {
  bool called = false;
  opc::CommitOptions options;
  // Setting a callback does not ask for a backup. The options still have removeBackup at its
  // default of true, so the callback must stay silent.
  options.backupCreatedFcn([&](const u16&) { called = true; });
  const SaveOutcome out = saveWithBackup(ops_, kTarget, ops_, kSource, options);
  ASSERT_EQ(out.what, "");
  EXPECT_EQ(ops_.content(kTarget), "new");
  EXPECT_EQ(ops_.perms(kTarget), 0640u) << "old permissions carried over";
  EXPECT_FALSE(called);
  EXPECT_TRUE(only({kTarget, kSource}));
}

TEST_F(CommitTest, BackupKeepsOldContentTimeAndPermissions) {
  std::vector<u16> reported;
  std::string targetWhenReported;
  opc::CommitOptions options = keepBackup();
  // The target is read inside the callback because the order cannot be seen once the save has
  // returned. Finding "old" here would mean that the backup was reported before the rename.
  options.backupCreatedFcn([&](const u16& name) {
    reported.push_back(name);
    targetWhenReported = ops_.content(kTarget);
  });
  ops_.addFile(kBackup, "stale", 0444); // read-only: made writable, then replaced
  ASSERT_EQ(saveWithBackup(ops_, kTarget, ops_, kSource, options).what, "");
  EXPECT_EQ(ops_.content(kBackup), "old");
  EXPECT_EQ(ops_.perms(kBackup), 0640u);
  EXPECT_EQ(ops_.entries.at(kBackup).mtime, kOldTime);
  EXPECT_EQ(reported, std::vector<u16>{kBackup});
  EXPECT_EQ(targetWhenReported, "new") << "reported only once the target is replaced";
  EXPECT_TRUE(only({kTarget, kSource, kBackup}));
}

TEST_F(CommitTest, FailedBackupAttemptsMoveOnThenGiveUp) {
  // The first attempt uses the plain backup name and later ones append 2 to 5. With four failures
  // pkg.bak, pkg.bak2, pkg.bak3 and pkg.bak4 are used up and pkg.bak5 holds the backup; a fifth
  // failure ends the commit.
  struct Case {
    const char* name;
    int failures;
    u16 backup; // empty: the commit fails
  } cases[] = {
      {"first name fails", 1, u"/d/pkg.bak2"},
      {"four names fail", 4, u"/d/pkg.bak5"},
      {"all five fail", 5, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFileSystemOps ops;
    ops.addFile(kTarget, "old", 0640, kOldTime);
    ops.addFile(kSource, "new");
    MemoryFileSystemOps::Fault fault;
    // The fault covers the calls up to this number, so with 1 the second attempt already succeeds.
    fault.toCall = c.failures;
    // Backups are copied from the target, the new content from kSource. Matching on the origin
    // lets the copy of the new content through, so that just the backup attempts fail.
    fault.when = [](const u16& from, const u16&) { return from == kTarget; };
    ops.faults["copy"] = fault;
    std::vector<u16> reported;
    const SaveOutcome out = saveWithBackup(ops, kTarget, ops, kSource, keepBackup(&reported));
    if (c.backup.empty()) {
      // The #5 in the text shows that the error of the last attempt is reported, not that of the
      // first.
      EXPECT_EQ(out.what, "replaceFileWithBackup failed: Could not commit changes:  copy failed: "
                          "injected copy failure #5 Input/output error");
      EXPECT_EQ(out.code, errc::make_error_code(errc::io_error));
      EXPECT_EQ(ops.content(kTarget), "old");
      EXPECT_EQ(ops.perms(kTarget), 0640u);
      EXPECT_EQ(ops.othersThan({kTarget, kSource}).size(), 0u) << "no temporary file stays";
    } else {
      EXPECT_EQ(out.what, "");
      EXPECT_EQ(reported, std::vector<u16>{c.backup});
      EXPECT_EQ(ops.content(c.backup), "old");
      EXPECT_EQ(ops.othersThan({kTarget, kSource, c.backup}).size(), 0u);
    }
  }
}

TEST_F(CommitTest, MissingTargetIsCreatedWith0644) {
  ops_.entries.erase(kTarget);
  // With 0600 on the source, the expected 0644 cannot have been taken over from it: a target that
  // did not exist gets the mode of a new file.
  ops_.entries[kSource].perms = 0600;
  std::vector<u16> reported;
  ASSERT_EQ(saveWithBackup(ops_, kTarget, ops_, kSource, keepBackup(&reported)).what, "");
  EXPECT_EQ(ops_.content(kTarget), "new");
  EXPECT_EQ(ops_.perms(kTarget), 0644u);
  // There was no old content, so even a save that asks for a backup has none to report.
  EXPECT_TRUE(reported.empty());
  EXPECT_TRUE(only({kTarget, kSource}));
}

TEST_F(CommitTest, TargetWithoutParentUsesItsTmpNameUnlessTaken) {
  ops_.addFile(u"pkg", "old");
  ASSERT_EQ(saveWithBackup(ops_, u"pkg", ops_, kSource).what, "");
  // journalIndex gives SIZE_MAX when no entry matches, so EXPECT_NE against it means that the
  // operation took place.
  EXPECT_NE(ops_.journalIndex("copy /d/new pkg.tmp"), SIZE_MAX);
  EXPECT_NE(ops_.journalIndex("rename pkg.tmp pkg"), SIZE_MAX);

  ops_.addFile(u"pkg.tmp", "someone's");
  // Without this the entries of the first save would still be in the journal and could answer the
  // checks on the second.
  ops_.journal.clear();
  ASSERT_EQ(saveWithBackup(ops_, u"pkg", ops_, kSource).what, "");
  EXPECT_EQ(ops_.content(u"pkg.tmp"), "someone's");
  EXPECT_EQ(ops_.content(u"pkg"), "new");
  // Just the start of the entry is given, because the rest of the fresh name is not known
  // beforehand. The "./" shows that a target without a parent still gets its temporary file in its
  // own folder.
  EXPECT_NE(ops_.journalIndex("rename ./"), SIZE_MAX) << "a fresh name in the current folder";
  EXPECT_TRUE(only({kTarget, kSource, u"pkg", u"pkg.tmp"}));
}

TEST_F(CommitTest, ReadOnlyTargetIsMadeWritableThenGetsItsModeBack) {
  ops_.entries[kTarget].perms = 0444;
  ASSERT_EQ(saveWithBackup(ops_, kTarget, ops_, kSource).what, "");
  // Adding the owner's write bit gives 0444 | 0200 = 0644, which is the mode looked for here. It
  // has to come before the rename, and the final mode must be 0444 again.
  EXPECT_NE(ops_.journalIndex("setPermissions /d/pkg 644"), SIZE_MAX);
  EXPECT_LT(ops_.journalIndex("setPermissions /d/pkg 644"), ops_.journalIndex("rename"));
  EXPECT_EQ(ops_.perms(kTarget), 0444u);
}

// Through the public operations too: the new content is read before the
// backup is written, and any failure before the rename gives a read-only
// target its mode back.
TEST_F(CommitTest, RestoreFromTheBackupAndNoWiderModeAfterAFailure) {
  ops_.addFile(kBackup, "previous", 0640, kOldTime);
  // The backup is the source and also the place where the old target goes. Writing the backup
  // first would put "old" over "previous" before it was read, and both files would end up as
  // "old". Read in the right order, the two contents change places.
  ASSERT_EQ(saveWithBackup(ops_, kTarget, ops_, kBackup, keepBackup()).what, "");
  EXPECT_EQ(ops_.content(kTarget), "previous");
  EXPECT_EQ(ops_.content(kBackup), "old");

  for (const char* step : {"getTempName", "copy"}) {
    SCOPED_TRACE(step);
    MemoryFileSystemOps ops;
    ops.addFile(kTarget, "old", 0444);
    ops.addFile(kSource, "new");
    ops.faults[step] = MemoryFileSystemOps::Fault();
    EXPECT_NE(saveWithBackup(ops, kTarget, ops, kSource, keepBackup()).what, "");
    EXPECT_EQ(ops.content(kTarget), "old");
    // A mode of 0644 here would mean that the write bit added for the save was not taken away
    // again on the way out.
    EXPECT_EQ(ops.perms(kTarget), 0444u);
  }
}

TEST_F(CommitTest, FailedRenameLeavesNothingAndRestoresPermissions) {
  struct Case {
    const char* name;
    bool removeFails;
  } cases[] = {{"rename fails", false}, {"rename and the removal fail", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFileSystemOps ops;
    ops.addFile(kTarget, "old", 0444);
    ops.addFile(kSource, "new");
    ops.faults["rename"].code = errc::make_error_code(errc::device_or_resource_busy);
    // When the clean-up fails too, the caller must still see the error of the rename, which is the
    // cause, and not that of the removal. The expected text and code are therefore the same in
    // both cases.
    if (c.removeFails) ops.faults["remove"] = MemoryFileSystemOps::Fault();
    const SaveOutcome out = saveWithBackup(ops, kTarget, ops, kSource);
    EXPECT_EQ(out.what, "replaceFileWithBackup failed: Could not commit changes:  rename failed: "
                        "injected rename failure #1 " +
                            errc::make_error_code(errc::device_or_resource_busy).message());
    EXPECT_EQ(out.code, errc::make_error_code(errc::device_or_resource_busy));
    EXPECT_EQ(ops.content(kTarget), "old");
    EXPECT_EQ(ops.perms(kTarget), 0444u) << "restored";
    // A temporary file that cannot be removed has to stay, so leftovers are checked just where the
    // removal works.
    if (!c.removeFails) {
      EXPECT_EQ(ops.othersThan({kTarget, kSource}).size(), 0u);
    }
  }
}

TEST_F(CommitTest, RenameThatTookPlaceButFailedKeepsTheNewContent) {
  // As when the folder sync after the rename fails.
  ops_.entries[kTarget].perms = 0444;
  MemoryFileSystemOps::Fault fault;
  // The rename is carried out first and then reported as failed, so the old content is already
  // gone from the target when the error arrives.
  fault.afterEffect = true;
  // Matching on the destination limits the fault to the rename onto the target; a rename to
  // another name would go through.
  fault.when = [](const u16&, const u16& to) { return to == kTarget; };
  ops_.faults["rename"] = fault;
  std::vector<u16> reported;
  const SaveOutcome out = saveWithBackup(ops_, kTarget, ops_, kSource, keepBackup(&reported));
  EXPECT_EQ(out.code, errc::make_error_code(errc::io_error));
  EXPECT_EQ(ops_.content(kTarget), "new");
  EXPECT_EQ(ops_.perms(kTarget), 0444u) << "the old mode, as a success would leave it";
  // The target now holds the new content, so the backup is the one place where the old content
  // survives. It must be kept although the commit failed and did not report it.
  EXPECT_EQ(ops_.content(kBackup), "old");
  EXPECT_TRUE(reported.empty()) << "a failed commit reports no backup";
  EXPECT_TRUE(only({kTarget, kSource, kBackup}));
}

TEST_F(CommitTest, FailuresOfTheAlgorithmsOwn) {
  const auto denied = errc::make_error_code(errc::permission_denied);
  // The injected and the reported code are separate fields because they differ in the last row:
  // setPermissions fails with an I/O error, but permission_denied is expected. That row also
  // expects the content "new", since its failure comes after the rename and the replaced file is
  // not put back.
  struct Case {
    const char* name;
    const char* op;
    error_code injected;
    std::uint32_t sourcePerms;
    std::string what;
    error_code reported;
    std::string content;
  } cases[] = {
      // Reading the old permissions keeps the failure's own code, so that a
      // caller can tell a refusal from a share that may answer the next try.
      {"old permissions refused", "getPermissions", denied, 0644,
       "Could not get attributes or permissions of existing package", denied, "old"},
      {"old permissions unreadable", "getPermissions", errc::make_error_code(errc::io_error), 0644,
       "Could not get attributes or permissions of existing package",
       errc::make_error_code(errc::io_error), "old"},
      {"old permissions busy", "getPermissions",
       errc::make_error_code(errc::resource_unavailable_try_again), 0644,
       "Could not get attributes or permissions of existing package",
       errc::make_error_code(errc::resource_unavailable_try_again), "old"},
      {"new file not owner read-write keeps no mode", "setPermissions",
       errc::make_error_code(errc::io_error), 0400,
       "Could not set attributes or permissions of new package", denied, "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFileSystemOps ops;
    // 0640 already has the owner's write bit, so the target needs no change of mode before the
    // rename. The setPermissions fault on this path therefore first strikes after it.
    ops.addFile(kTarget, "old", 0640);
    ops.addFile(kSource, "new", c.sourcePerms);
    MemoryFileSystemOps::Fault fault;
    fault.when = [](const u16& path, const u16&) { return path == kTarget; };
    fault.code = c.injected;
    ops.faults[c.op] = fault;
    const SaveOutcome out = saveWithBackup(ops, kTarget, ops, kSource);
    EXPECT_EQ(out.what, "replaceFileWithBackup failed: Could not commit changes:  " + c.what + " " +
                            c.reported.message());
    EXPECT_EQ(out.code, c.reported);
    EXPECT_EQ(ops.content(kTarget), c.content);
    EXPECT_EQ(ops.othersThan({kTarget, kSource}).size(), 0u);
  }
}

TEST_F(CommitTest, ThrowingCallbackFailsTheCommitWithAFailingCode) {
  // An exception may carry a code that means success. Passed on as it is, it would make a failed
  // commit look like a good one to a caller who tests just the error_code, so it is turned into an
  // I/O error.
  struct Case {
    const char* name;
    error_code thrown;
    error_code reported;
  } cases[] = {
      {"success code becomes EIO", error_code(), errc::make_error_code(errc::io_error)},
      {"failing code kept", errc::make_error_code(errc::no_space_on_device),
       errc::make_error_code(errc::no_space_on_device)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFileSystemOps ops;
    ops.addFile(kTarget, "old");
    ops.addFile(kSource, "new");
    opc::CommitOptions options = keepBackup();
    const error_code thrown = c.thrown;
    options.backupCreatedFcn(
        [thrown](const u16&) { throw opc::Exception("callback broke", thrown); });
    error_code ec;
    // The callback runs after the rename, so this failed commit has already installed "new". The
    // second one below then finds "new" as the old content and backs that up.
    ops.replaceFileWithBackup(kTarget, ops, kSource, options, ec);
    EXPECT_EQ(ec, c.reported);
    const SaveOutcome out = saveWithBackup(ops, kTarget, ops, kSource, options);
    EXPECT_EQ(out.what, "replaceFileWithBackup failed: Could not commit changes:  callback broke " +
                            c.reported.message());
    EXPECT_EQ(ops.content(kTarget), "new");
    EXPECT_EQ(ops.content(kBackup), "new") << "the second commit backed up the first one's result";
  }
}

TEST_F(CommitTest, StreamPathBetweenBackEndTypes) {
  OtherMemoryFileSystemOps source;
  source.addFile(kSource, std::string(40000, 'n'));
  ASSERT_EQ(saveWithBackup(ops_, kTarget, source, kSource).what, "");
  EXPECT_EQ(ops_.content(kTarget), std::string(40000, 'n'));
  EXPECT_EQ(ops_.journalIndex("copy"), SIZE_MAX) << "no same-type copy across types";
  // The temporary file lies in the target's folder under a name starting with ".t"; the rest of
  // the name varies, so the prefix is matched.
  const std::size_t flushed = ops_.journalIndex("flush /d/.t");
  ASSERT_NE(flushed, SIZE_MAX);
  EXPECT_LT(flushed, ops_.journalIndex("rename /d/.t")) << "flushed before the rename";
  EXPECT_TRUE(only({kTarget, kSource}));
}

TEST_F(CommitTest, IncompleteStreamCopyLeavesTheTargetUnchanged) {
  // SIZE_MAX switches a limit off. With a limit of 10000 the copy of 40000 bytes breaks off after
  // a quarter, while the flush case lets all bytes through and fails at the very end.
  struct Case {
    const char* name;
    std::size_t writeCapacity;
    std::size_t readFailAfter;
    bool flushFails;
  } cases[] = {
      {"output fails part way", 10000, SIZE_MAX, false},
      {"input fails part way", SIZE_MAX, 10000, false},
      {"final flush fails", SIZE_MAX, SIZE_MAX, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFileSystemOps target;
    target.addFile(kTarget, "old", 0640);
    target.writeCapacity = c.writeCapacity;
    target.flushFails = c.flushFails;
    OtherMemoryFileSystemOps source;
    source.addFile(kSource, std::string(40000, 'n'));
    source.readFailAfter = c.readFailAfter;
    const SaveOutcome out = saveWithBackup(target, kTarget, source, kSource);
    EXPECT_NE(out.what, "");
    EXPECT_TRUE(out.code.failed());
    EXPECT_EQ(target.content(kTarget), "old");
    EXPECT_EQ(target.perms(kTarget), 0640u);
    // The source lives in the other back-end, so the target is the one name expected here.
    EXPECT_EQ(target.othersThan({kTarget}).size(), 0u) << "no temporary file stays";
  }
}

TEST_F(CommitTest, PlantedLinkAtTheBackupNameIsReplacedNotWrittenThrough) {
  ops_.addFile(u"/d/victim", "victim", 0600);
  // The link text is relative and resolves in the link's own folder, to /d/victim. Writing the
  // backup through the link would put "old" into that file.
  ops_.addLink(kBackup, u"victim");
  std::vector<u16> reported;
  ASSERT_EQ(saveWithBackup(ops_, kTarget, ops_, kSource, keepBackup(&reported)).what, "");
  EXPECT_EQ(ops_.content(u"/d/victim"), "victim");
  EXPECT_EQ(ops_.perms(u"/d/victim"), 0600u);
  EXPECT_FALSE(ops_.entries.at(kBackup).link.has_value());
  EXPECT_EQ(ops_.content(kBackup), "old");
  EXPECT_EQ(reported, std::vector<u16>{kBackup});
}

TEST_F(CommitTest, EmptyBackupExtensionNeverNamesTheTarget) {
  opc::CommitOptions options = keepBackup();
  // With no extension the first backup name would be "/d/pkg" + "", the target itself. That
  // attempt has to be passed over, and the next one gives "/d/pkg2".
  options.backupExtension(u"");
  std::vector<u16> reported;
  options.backupCreatedFcn([&](const u16& name) { reported.push_back(name); });
  ASSERT_EQ(saveWithBackup(ops_, kTarget, ops_, kSource, options).what, "");
  EXPECT_EQ(reported, std::vector<u16>{u"/d/pkg2"});
  EXPECT_EQ(ops_.content(u"/d/pkg2"), "old");
  EXPECT_EQ(ops_.content(kTarget), "new");
}

// A back-end with links of its own, saved through its public operations:
// by default the file the link names is replaced in its folder and the link
// stays; with followLinks(false) the link itself is replaced.
TEST_F(CommitTest, LinkedTargetFollowedOrReplacedItself) {
  struct Case {
    const char* name;
    u16 linkText;
    bool dangling;
    bool follow;
  } cases[] = {
      {"relative link, followed", u"real", false, true},
      {"absolute link, followed", u"/d/real", false, true},
      {"dangling link, followed", u"gone", true, true},
      {"relative link, replaced", u"real", false, false},
      {"absolute link, replaced", u"/d/real", false, false},
      {"dangling link, replaced", u"gone", true, false},
  };
  const unsigned newMode = static_cast<unsigned>(opc::detail::newFilePerms()) & 0777u;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFileSystemOps ops;
    ops.addFile(kSource, "new", 0666);
    if (!c.dangling) ops.addFile(u"/d/real", "old", 0600, kOldTime);
    ops.addLink(kTarget, c.linkText);
    std::vector<u16> reported;
    opc::CommitOptions options = keepBackup(&reported);
    options.followLinks(c.follow);
    ASSERT_EQ(saveWithBackup(ops, kTarget, ops, kSource, options).what, "");
    // Both link texts lead to the same file: "real" is resolved against the link's folder /d, and
    // "/d/real" is taken as it is.
    const u16 file = c.dangling ? u16(u"/d/gone") : u16(u"/d/real");
    if (c.follow) {
      EXPECT_TRUE(ops.entries.at(kTarget).link.has_value()) << "the link stays";
      EXPECT_EQ(ops.content(file), "new");
      EXPECT_EQ(ops.perms(file), c.dangling ? newMode : 0600u);
      // Following a dangling link creates the file it names. Nothing was there before, so there is
      // no backup and the mode is that of a new file.
      if (c.dangling) {
        EXPECT_TRUE(reported.empty());
        continue;
      }
      ASSERT_EQ(reported, std::vector<u16>{u"/d/real.bak"}) << "the backup beside the file";
      EXPECT_EQ(ops.content(u"/d/real.bak"), "old");
      EXPECT_EQ(ops.perms(u"/d/real.bak"), 0600u);
      EXPECT_EQ(ops.entries.at(u"/d/real.bak").mtime, kOldTime);
      // The backup takes its name from the file that was replaced, so none may appear beside the
      // link under the link's name.
      EXPECT_FALSE(ops.has(kBackup));
      continue;
    }
    // The link itself is replaced by a new file; the file it named keeps
    // its content, so there is nothing to back up.
    EXPECT_FALSE(ops.entries.at(kTarget).link.has_value()) << "the link is replaced";
    EXPECT_EQ(ops.content(kTarget), "new");
    EXPECT_EQ(ops.perms(kTarget), newMode) << "a new file, never the link's 0777";
    EXPECT_TRUE(reported.empty());
    EXPECT_FALSE(ops.has(kBackup));
    if (c.dangling) {
      EXPECT_FALSE(ops.has(u"/d/gone"));
      continue;
    }
    EXPECT_EQ(ops.content(u"/d/real"), "old");
    EXPECT_EQ(ops.perms(u"/d/real"), 0600u);
    EXPECT_EQ(ops.entries.at(u"/d/real").mtime, kOldTime);
    EXPECT_EQ(ops.journalIndex("setPermissions /d/real"), SIZE_MAX)
        << "no mode change through the link";
  }
}

// A chain of links that never ends in a file (a loop) fails before anything
// is written.
TEST_F(CommitTest, ALoopOfLinksFailsBeforeAnythingIsWritten) {
  MemoryFileSystemOps ops;
  ops.addFile(kSource, "new");
  // The two links name each other, so following them goes from pkg to other and back to pkg
  // without end.
  ops.addLink(kTarget, u"/d/other");
  ops.addLink(u"/d/other", kTarget);
  const SaveOutcome outcome = saveWithBackup(ops, kTarget, ops, kSource);
  EXPECT_EQ(outcome.code.value(), ELOOP) << outcome.what;
  EXPECT_EQ(ops.othersThan({kTarget, u"/d/other", kSource}), std::vector<u16>{});
}

TEST_F(CommitTest, LinkedSourceInstallsTheContentItNames) {
  struct Case {
    const char* name;
    u16 linkText;
    std::string expected;
  } cases[] = {
      {"link to another file", u"/d/new", "new"},
      {"link to the target itself", u"pkg", "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFileSystemOps ops;
    ops.addFile(kTarget, "old");
    ops.addFile(kSource, "new");
    ops.addLink(u"/d/src", c.linkText);
    ASSERT_EQ(saveWithBackup(ops, kTarget, ops, u"/d/src").what, "");
    // Copying the link instead of its content would go wrong in the second case: its text "pkg",
    // placed at /d/pkg, would name itself and the content "old" would be lost.
    EXPECT_FALSE(ops.entries.at(kTarget).link.has_value());
    EXPECT_EQ(ops.content(kTarget), c.expected);
  }
}

TEST(CopyFileAcross, SameTypeCopiesDirectlyOtherTypesThroughStreams) {
  MemoryFileSystemOps a, b;
  OtherMemoryFileSystemOps c;
  a.addFile(u"/x", "data");
  // Both stores hold /x with different text, so the result of the copy shows whose file was read.
  // Between equal types b copies within its own store; for the other type the data streams out of
  // a.
  b.addFile(u"/x", "data in b");
  opc::copyFileAcross(a, u"/x", b, u"/y");
  EXPECT_EQ(b.content(u"/y"), "data in b") << "same type: the destination object copies";
  opc::copyFileAcross(a, u"/x", c, u"/y");
  EXPECT_EQ(c.content(u"/y"), "data");
  EXPECT_NE(c.journalIndex("openOutput /y"), SIZE_MAX);
}

TEST(TrySetPermissions, ClearsTheLinkFlagAndSwallowsFailures) {
  MemoryFileSystemOps ops;
  ops.addFile(u"/f", "");
  // The two high bits lie above the mode bits 07777 and must not reach the file, which ends up
  // with plain 0600.
  EXPECT_TRUE(opc::trySetPermissions(ops, u"/f",
                                     static_cast<opc::Perms::Perms_tag>(0x8000 | 0x1000 | 0600)));
  EXPECT_EQ(ops.perms(u"/f"), 0600u);
  // A missing file gives false and no exception, so a caller can try a change of mode without
  // handling errors.
  EXPECT_FALSE(opc::trySetPermissions(ops, u"/missing", opc::Perms::owner_read));
  EXPECT_FALSE(opc::trySetPermissions(ops, u"/f", opc::Perms::perms_not_known));
  EXPECT_EQ(ops.perms(u"/f"), 0600u) << "unknown is never written";
}

TEST(CommitOptions, DefaultsAndSetters) {
  opc::CommitOptions options;
  EXPECT_EQ(options.backupExtension(), u".bak");
  EXPECT_TRUE(options.removeBackup());
  EXPECT_FALSE(options.backupCreatedFcn());
  options.backupExtension(u"");
  options.removeBackup(false);
  int calls = 0;
  options.backupCreatedFcn([&](const u16&) { ++calls; });
  const opc::CommitOptions copy = options;
  EXPECT_EQ(copy.backupExtension(), u"");
  EXPECT_FALSE(copy.removeBackup());
  // The lambda holds a reference to calls, so invoking it through the copied options raises the
  // same counter. A count of 1 shows that the copy carried the callback along.
  copy.backupCreatedFcn()(u"x");
  EXPECT_EQ(calls, 1);
}

} // namespace
