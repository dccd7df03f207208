// SPDX-License-Identifier: Apache-2.0
// A file's version, and the save that is told which version it replaces:
// another process that writes between the read of the version and the save
// makes the save fail with FileChanged at every step, replacing nothing.

#include "platform/filesystem/filesystem.hpp"
#include "support/test_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = qel::filesystem;
namespace sfs = std::filesystem;
using opcfs_test::TempDirTest;
using opcfs_test::u16;

// Writes in place: an existing file keeps its inode and only its content and times change. The
// stream is closed before the function returns.
void spit(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

/// Runs `work` in a child process, the second client, and waits for it.
void inAnotherProcess(const std::function<void()>& work) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit() skips destructors, so the child's copies of the fixture and of a save still open in
  // the parent do not remove files the parent needs. It flushes no streams either, so `work` must
  // close what it writes.
  if (child == 0) {
    work();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The file system's clock ticks every few milliseconds: a change that only
// moves the change time is seen once a tick has passed.
void pastOneClockTick() {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// directory_iterator has no defined order; sorting lets listings be compared directly. Links count
// as names like any other entry.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : sfs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class FileVersion : public TempDirTest {};

TEST_F(FileVersion, StaysWhileTheFileIsOnlyReadAndFollowsLinks) {
  spit(path("doc"), "content");
  const std::string first = fs::file_version(upath("doc"));
  EXPECT_FALSE(first.empty());
  // Reading may move the access time, so the version must not depend on it.
  std::ifstream(path("doc")).get();
  EXPECT_EQ(fs::file_version(upath("doc")), first);
  sfs::create_symlink("doc", path("link"));
  EXPECT_EQ(fs::file_version(upath("link")), first);
}

struct Change {
  const char* name;
  // Nothing checks whether the change itself worked, but a failed one leaves the version as it
  // was, and the test then fails.
  std::function<void(const std::string& file)> apply;
};

class FileVersionChanges : public TempDirTest, public ::testing::WithParamInterface<Change> {};

TEST_P(FileVersionChanges, AChangeByAnotherProcessGivesAnotherVersion) {
  spit(path("doc"), "content");
  const std::string before = fs::file_version(upath("doc"));
  pastOneClockTick();
  const std::string file = path("doc");
  inAnotherProcess([&] { GetParam().apply(file); });
  EXPECT_NE(fs::file_version(upath("doc")), before) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Changes, FileVersionChanges,
    ::testing::Values(
        // The same bytes under a new inode: what an editor's own save does.
        Change{"replaced by a rename",
               [](const std::string& f) {
                 // The new file is complete before the rename, and name, bytes and size end up the
                 // same as before; the inode and the times are what differ.
                 spit(f + ".new", "content");
                 std::rename((f + ".new").c_str(), f.c_str());
               }},
        Change{"written in place, same size", [](const std::string& f) { spit(f, "CONTENT"); }},
        Change{"appended to",
               [](const std::string& f) { std::ofstream(f, std::ios::app) << "more"; }},
        Change{"its time set back",
               [](const std::string& f) {
                 // Only the modification time is set, to 1000 seconds after the epoch. Content,
                 // size and inode stay, and a check for a newer time alone would miss it.
                 const struct timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
                 ::utimensat(AT_FDCWD, f.c_str(), times, 0);
               }},
        Change{"its mode changed", [](const std::string& f) { ::chmod(f.c_str(), 0600); }}),
    [](const ::testing::TestParamInfo<Change>& info) {
      // GoogleTest accepts only letters, digits and underscores in these names, so "replaced by a
      // rename" becomes replaced_by_a_rename.
      std::string name = info.param.name;
      std::replace_if(
          name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
      return name;
    });

TEST_F(FileVersion, NothingThereAFolderOrAFifoHasNone) {
  EXPECT_THROW(fs::file_version(upath("missing")), fs::PathNotFound);
  spit(path("file"), "x");
  // Here a plain file stands where a folder is needed. That is reported like a missing file, not
  // as an error of its own.
  EXPECT_THROW(fs::file_version(upath("file/below")), fs::PathNotFound);
  sfs::create_symlink("missing", path("dangling"));
  EXPECT_THROW(fs::file_version(upath("dangling")), fs::PathNotFound);
  sfs::create_directory(path("folder"));
  EXPECT_THROW(fs::file_version(upath("folder")), fs::FileIsDirectory);
  // Opening a FIFO for reading normally waits for a writer, so a version taken by a plain open
  // would hang here instead of failing.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  EXPECT_THROW(fs::file_version(upath("fifo")), fs::InvalidOperation);
}

// ---- the save told which version it replaces -------------------------------------

fs::save_options expecting(const std::string& version) {
  // The other options keep their defaults.
  fs::save_options options;
  options.expected_version = version;
  return options;
}

class VersionedSave : public TempDirTest {
protected:
  // The version is read first and the tick passes afterwards, so a change made by a test falls
  // into a later tick than the one the version saw.
  void SetUp() override {
    TempDirTest::SetUp();
    spit(path("doc"), "old");
    read_ = fs::file_version(upath("doc"));
    pastOneClockTick();
  }
  /// The second client saves its own content over the file, as an editor does.
  void otherClientSaves(const std::string& content) {
    const std::string file = path("doc");
    inAnotherProcess([&] {
      // The helper name is gone again after the rename, so the listings in the tests show only
      // what the save under test leaves.
      spit(file + ".theirs", content);
      std::rename((file + ".theirs").c_str(), file.c_str());
    });
  }
  std::string read_;
};

TEST_F(VersionedSave, TheVersionReadIsReplaced) {
  fs::save_file file(upath("doc"), expecting(read_));
  file.buffer().sputn("new", 3);
  file.finish();
  // The backup is a hard link to the old file and so moves its change time. The install that
  // follows must not take this for a change by someone else.
  file.keep_backup(upath("doc.bak"));
  file.install();
  EXPECT_EQ(readFile("doc"), "new");
  EXPECT_EQ(readFile("doc.bak"), "old");
}

TEST_F(VersionedSave, AChangeBeforeTheSaveBeginsFailsBeforeAnythingIsMade) {
  otherClientSaves("theirs");
  // Taken after the other client's save, so that an equal listing shows what the failed
  // constructor left: nothing.
  const auto before = namesIn(path());
  try {
    fs::save_file file(upath("doc"), expecting(read_));
    FAIL() << "the save began over another version";
  } catch (const fs::FileChanged& e) {
    EXPECT_EQ(e.system_error(), static_cast<unsigned>(ESTALE));
    EXPECT_EQ(e.path(), upath("doc"));
  }
  EXPECT_EQ(namesIn(path()), before);
  EXPECT_EQ(readFile("doc"), "theirs");
}

TEST_F(VersionedSave, AChangeWhileTheContentIsWrittenFailsTheInstallAndKeepsTheirs) {
  fs::save_file file(upath("doc"), expecting(read_));
  file.buffer().sputn("mine", 4);
  file.finish();
  // The constructor has already accepted the version by now, so only a second check in install()
  // can notice this change.
  otherClientSaves("theirs");
  EXPECT_THROW(file.install(), fs::FileChanged);
  EXPECT_FALSE(file.installed());
  EXPECT_EQ(readFile("doc"), "theirs");
}

TEST_F(VersionedSave, AnInPlaceWriteIsSeenToo) {
  fs::save_file file(upath("doc"), expecting(read_));
  file.finish();
  const std::string doc = path("doc");
  // Appending keeps the inode, so comparing inodes alone would miss it. The file grows from "old"
  // to "old and theirs", and install() must not replace it.
  inAnotherProcess([&] { std::ofstream(doc, std::ios::app) << " and theirs"; });
  EXPECT_THROW(file.install(), fs::FileChanged);
  EXPECT_EQ(readFile("doc"), "old and theirs");
}

TEST_F(VersionedSave, AChangeBeforeTheBackupLeavesTheBackupNameAsItWas) {
  spit(path("doc.bak"), "earlier backup");
  fs::save_file file(upath("doc"), expecting(read_));
  file.finish();
  // keep_backup() has to check before it touches the name. Otherwise the earlier backup would be
  // lost and the other client's file would be kept as the version this save replaces.
  otherClientSaves("theirs");
  EXPECT_THROW(file.keep_backup(upath("doc.bak")), fs::FileChanged);
  EXPECT_EQ(readFile("doc.bak"), "earlier backup");
  EXPECT_EQ(readFile("doc"), "theirs");
}

// The backup's own hard link moves the file's change time; a change by
// another client after it is still seen.
TEST_F(VersionedSave, AChangeAfterTheBackupStillFailsTheInstall) {
  fs::save_file file(upath("doc"), expecting(read_));
  file.finish();
  file.keep_backup(upath("doc.bak"));
  // Without the wait, the hard link and the chmod() could fall into the same tick and leave the
  // same change time.
  pastOneClockTick();
  const std::string doc = path("doc");
  inAnotherProcess([&] { ::chmod(doc.c_str(), 0600); });
  EXPECT_THROW(file.install(), fs::FileChanged);
  EXPECT_EQ(readFile("doc"), "old");
  EXPECT_EQ(readFile("doc.bak"), "old");
}

TEST_F(VersionedSave, ARemovedFileHasChangedAndAMissingOneWasNeverRead) {
  {
    fs::save_file file(upath("doc"), expecting(read_));
    file.finish();
    const std::string doc = path("doc");
    inAnotherProcess([&] { ::unlink(doc.c_str()); });
    EXPECT_THROW(file.install(), fs::FileChanged);
  }
  // The failed save was destroyed at the end of the block, and its temporary file went with it.
  EXPECT_TRUE(namesIn(path()).empty());
  // Given an expected version, a missing target counts as changed; without one, a save would
  // simply create the file.
  EXPECT_THROW(fs::save_file(upath("doc"), expecting(read_)), fs::FileChanged);
  EXPECT_TRUE(namesIn(path()).empty());
}

TEST_F(VersionedSave, ALinkedTargetIsCheckedAtTheFileItNames) {
  sfs::create_symlink("doc", path("link"));
  const std::string throughLink = fs::file_version(upath("link"));
  {
    fs::save_file file(upath("link"), expecting(throughLink));
    file.finish();
    // The rename replaces doc and leaves the link as it was, so a check of the link itself would
    // see no difference.
    otherClientSaves("theirs");
    EXPECT_THROW(file.install(), fs::FileChanged);
  }
  EXPECT_EQ(readFile("doc"), "theirs");
  // A version read anew through the link matches the other client's file, so this save may replace
  // it.
  fs::save_file file(upath("link"), expecting(fs::file_version(upath("link"))));
  file.buffer().sputn("mine", 4);
  file.finish();
  file.install();
  EXPECT_EQ(readFile("doc"), "mine");
  EXPECT_TRUE(sfs::is_symlink(path("link")));
}

TEST_F(VersionedSave, WithoutAVersionAnyFileIsReplaced) {
  otherClientSaves("theirs");
  // With no version given there is nothing to compare, and the last writer wins.
  fs::save_file file(upath("doc"));
  file.buffer().sputn("mine", 4);
  file.finish();
  file.install();
  EXPECT_EQ(readFile("doc"), "mine");
}

} // namespace
