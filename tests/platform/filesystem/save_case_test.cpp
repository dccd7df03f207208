// SPDX-License-Identifier: Apache-2.0
// Saves and renames under another spelling of a name on a case-insensitive
// file system: NTFS made on an image file and mounted through FUSE by
// lowntfs-3g with ignore_case, where "one.docx" and "ONE.docx" are one file.
// There the kernel's rename between the two names of one file succeeds and
// changes nothing. Each test mounts in a mount namespace of its own and skips
// with the reason where that cannot be done (not root, no FUSE, ntfs-3g not
// installed).

#include "platform/filesystem/filesystem.hpp"
#include "support/mounted_file_system.hpp"
#include "support/test_support.hpp"

#include <opc/commit_file.hpp>
#include <opc/commit_options.hpp>
#include <opc/local_file_system_ops.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace sfs = std::filesystem;
using opcfs_test::contentOf;
using opcfs_test::findProgram;
using opcfs_test::mountedAt;
using opcfs_test::namesIn;
using opcfs_test::runToEnd;
using opcfs_test::startProgram;
using opcfs_test::u16;

// An NTFS image, mounted case-insensitive for the test and mounted again
// case-sensitive to read the names as they are stored: lowntfs-3g with
// ignore_case lists every name in lower case.
class CaseInsensitiveNtfs : public opcfs_test::TempDirTest {
protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount an NTFS image through FUSE";
    const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) GTEST_SKIP() << "no FUSE here (/dev/fuse: " << std::strerror(errno) << ")";
    ::close(fuse);
    driver_ = findProgram("lowntfs-3g");
    const std::string mkntfs = findProgram("mkntfs");
    if (driver_.empty() || mkntfs.empty()) GTEST_SKIP() << "ntfs-3g is not installed";
    const std::string unavailable = opcfs_test::enterPrivateMountNamespace();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    image_ = path("ntfs.img");
    log_ = path("ntfs.log");
    mnt_ = path("mnt");
    sfs::create_directory(mnt_);
    std::ofstream(image_).close();
    ASSERT_EQ(::truncate(image_.c_str(), off_t{16} << 20), 0) << std::strerror(errno);
    // -F: an image file, not a device; -f: no zeroing of the sparse image.
    ASSERT_EQ(runToEnd({mkntfs, "-F", "-q", "-f", image_}, log_), 0) << "mkntfs failed:\n"
                                                                     << contentOf(log_);
    mount(true);
    if (HasFatalFailure()) return;
    docs_ = mnt_ + "/docs";
    sfs::create_directory(docs_);
  }

  void TearDown() override {
    unmount();
    TempDirTest::TearDown();
  }

  // Not detached (no_detach), so that the daemon is this test's child and
  // ends with the unmount.
  void mount(bool ignoreCase) {
    std::vector<std::string> args{driver_, "-o",
                                  ignoreCase ? "no_detach,ignore_case" : "no_detach"};
    args.insert(args.end(), {image_, mnt_});
    daemon_ = startProgram(args, log_);
    ASSERT_GT(daemon_, 0) << "cannot start lowntfs-3g: " << std::strerror(errno);
    for (int i = 0; i < 500 && !mountedAt(mnt_); ++i) {
      int status = 0;
      if (::waitpid(daemon_, &status, WNOHANG) == daemon_) {
        daemon_ = 0;
        FAIL() << "lowntfs-3g ended before mounting:\n" << contentOf(log_);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(mountedAt(mnt_)) << "lowntfs-3g did not mount in 10 s:\n" << contentOf(log_);
  }

  void unmount() {
    if (daemon_ <= 0) return;
    if (::umount2(mnt_.c_str(), 0) != 0) ::umount2(mnt_.c_str(), MNT_DETACH);
    // The daemon writes the volume out and ends once unmounted; it gets 10 s.
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 500 && (done = ::waitpid(daemon_, &status, WNOHANG)) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done == 0) {
      ::kill(daemon_, SIGKILL);
      ::waitpid(daemon_, &status, 0);
      ADD_FAILURE() << "lowntfs-3g did not end after the unmount";
    }
    daemon_ = 0;
  }

  /// The names in docs as the volume stores them, read after a remount
  /// that keeps case.
  std::vector<std::string> storedNames() {
    unmount();
    mount(false);
    return namesIn(docs_);
  }

  std::string at(const std::string& name) const { return docs_ + "/" + name; }

  std::string driver_, image_, log_, mnt_, docs_;
  pid_t daemon_ = 0;
};

// One save of "ONE.docx" over "one.docx", through each public route, with
// and without a backup.
struct CaseSave {
  const char* name;
  bool throughObject; // CommitFile, else replaceFileWithBackup from a file
  bool backup;
};

const CaseSave kCaseSaves[] = {
    {"ReplaceFileWithBackup", false, false},
    {"ReplaceFileWithBackupKeepingABackup", false, true},
    {"CommitFile", true, false},
    {"CommitFileKeepingABackup", true, true},
};

void PrintTo(const CaseSave& c, std::ostream* os) {
  *os << c.name;
}

class CaseOnlySave : public CaseInsensitiveNtfs, public ::testing::WithParamInterface<CaseSave> {};

// The saved file is spelled as the caller asked, as a save to a new name
// would store it: the old spelling goes with the old content. The backup
// takes its name from the target as given.
TEST_P(CaseOnlySave, LeavesOneEntrySpelledAsTheTarget) {
  const CaseSave& c = GetParam();
  std::ofstream(at("one.docx"), std::ios::binary) << "old";
  ASSERT_TRUE(sfs::exists(at("ONE.docx"))) << "the mount is not case-insensitive";

  opc::LocalFileSystemOps local;
  opc::CommitOptions options;
  options.removeBackup(!c.backup);
  std::u16string reported;
  options.backupCreatedFcn([&reported](const std::u16string& name) { reported = name; });
  if (c.throughObject) {
    opc::CommitFile save(local, u16(at("ONE.docx")), options);
    save.stream() << "new";
    ASSERT_NO_THROW(save.commit());
  } else {
    const std::string source = path("source");
    std::ofstream(source, std::ios::binary) << "new";
    ASSERT_NO_THROW(local.replaceFileWithBackup(u16(at("ONE.docx")), local, u16(source), options));
  }
  EXPECT_EQ(contentOf(at("one.docx")), "new");
  if (c.backup) {
    EXPECT_EQ(reported, u16(at("ONE.docx.bak")));
  }

  const std::vector<std::string> expected =
      c.backup ? std::vector<std::string>{"ONE.docx", "ONE.docx.bak"}
               : std::vector<std::string>{"ONE.docx"};
  ASSERT_EQ(storedNames(), expected);
  EXPECT_EQ(contentOf(at("ONE.docx")), "new");
  if (c.backup) {
    EXPECT_EQ(contentOf(at("ONE.docx.bak")), "old");
  }
}

INSTANTIATE_TEST_SUITE_P(Ntfs, CaseOnlySave, ::testing::ValuesIn(kCaseSaves),
                         [](const ::testing::TestParamInfo<CaseSave>& info) {
                           return std::string(info.param.name);
                         });

// The native save through another spelling updates the one file and stores
// the spelling asked for; a backup under another spelling of the file's own
// name is refused, as it would be the file itself.
TEST_F(CaseInsensitiveNtfs, NativeBackupUnderAnotherSpellingOfTheFileIsRefused) {
  namespace qfs = qel::filesystem;
  std::ofstream(at("one.docx"), std::ios::binary) << "old";
  {
    qfs::save_file file(u16(at("ONE.docx")));
    EXPECT_TRUE(file.has_old_file());
    file.buffer().sputn("new", 3);
    file.finish();
    try {
      file.keep_backup(u16(at("One.docx")));
      ADD_FAILURE() << "a backup onto the file itself";
    } catch (const qfs::InvalidArgument& e) {
      EXPECT_EQ(e.path(), u16(at("One.docx")));
    }
    file.keep_backup(u16(at("ONE.docx.bak")));
    file.install();
  }
  ASSERT_EQ(storedNames(), (std::vector<std::string>{"ONE.docx", "ONE.docx.bak"}));
  EXPECT_EQ(contentOf(at("ONE.docx")), "new");
  EXPECT_EQ(contentOf(at("ONE.docx.bak")), "old");
}

// A rename that only changes case is a real rename there, not the kernel's
// successful no-op between two names of one entry: the entry, a file or a
// folder, is stored under the new spelling with its content, and nothing
// else is left.
TEST_F(CaseInsensitiveNtfs, CaseOnlyRenameStoresTheNewSpelling) {
  std::ofstream(at("one.docx"), std::ios::binary) << "content";
  sfs::create_directory(at("parts"));
  std::ofstream(at("parts/item.xml"), std::ios::binary) << "part";
  opc::LocalFileSystemOps local;
  for (const auto& rename :
       {std::make_pair("one.docx", "ONE.docx"), std::make_pair("parts", "Parts")}) {
    SCOPED_TRACE(rename.first);
    boost::system::error_code ec;
    local.rename(u16(at(rename.first)), u16(at(rename.second)), ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"ONE.docx", "Parts"}));
  EXPECT_EQ(contentOf(at("ONE.docx")), "content");
  EXPECT_EQ(namesIn(at("Parts")), std::vector<std::string>{"item.xml"});
}

// Two hard links of one file stay two: a rename between them is the
// kernel's no-op, as rename(2) documents, and not a removal.
TEST_F(CaseInsensitiveNtfs, RenameBetweenTwoLinksOfOneFileKeepsBoth) {
  std::ofstream(at("one.docx"), std::ios::binary) << "content";
  ASSERT_EQ(::link(at("one.docx").c_str(), at("two.docx").c_str()), 0) << std::strerror(errno);
  opc::LocalFileSystemOps local;
  boost::system::error_code ec;
  local.rename(u16(at("one.docx")), u16(at("two.docx")), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"one.docx", "two.docx"}));
}

} // namespace
