// SPDX-License-Identifier: Apache-2.0
// The public save (replaceFileWithBackup of LocalFileSystemOps) on the file
// systems users mount besides the build's own: xfs and btrfs made on loop
// images, and bindfs, a FUSE file system that has no unnamed files
// (O_TMPFILE), so that the pending file there has a name. The native layer's
// own save is tried on the same file systems by SaveOnFileSystem.
// Each test mounts its file system in a mount namespace of its own, so
// nothing stays mounted after it, and skips with the reason where that
// cannot be done (not root, no loop devices, no FUSE, a tool not installed,
// a kernel without the file system).

#include "support/test_support.hpp"

#include <opc/commit_file.hpp>
#include <opc/commit_options.hpp>
#include <opc/local_file_system_ops.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// POSIX leaves this declaration to the program. start() hands it to posix_spawn, so each child
// runs with the test's own environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using opcfs_test::u16;

// ---- the file systems ---------------------------------------------------------

struct FileSystemCase {
  const char* name;  // the test's name suffix
  // Null makes SetUp() choose mountBindfs() over mountImage(), and mkfs is then not read.
  const char* type;  // a loop image's type; nullptr for bindfs
  const char* mkfs;  // the program that makes the image
  // Compared with the kernel's real behaviour by the first test below; it does not steer the save
  // itself.
  bool unnamedFiles; // whether O_TMPFILE works there
};

const FileSystemCase kFileSystems[] = {
    {"xfs", "xfs", "mkfs.xfs", true},
    {"btrfs", "btrfs", "mkfs.btrfs", true},
    {"bindfs", nullptr, nullptr, false},
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FileSystemCase. Without it a failure would show the parameter as raw bytes.
void PrintTo(const FileSystemCase& c, std::ostream* out) {
  *out << c.name;
}

// xfsprogs refuses images under 300 MB; the image is sparse.
constexpr off_t kImageBytes = off_t{320} << 20;

// Searches PATH first and then the system folders, because mkfs and mount helpers often live in
// sbin folders that a user's PATH lacks. An empty result means not found, which callers turn into
// a skip or a left-out check.
std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "";
  folders += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream list(folders);
  std::string folder;
  while (std::getline(list, folder, ':')) {
    const std::string candidate = folder + "/" + name;
    // With PATH unset the list starts with a colon and yields an empty first entry. Skipping it
    // keeps "/mkfs.xfs" in the root folder from being tried.
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

/// Starts `args` (args[0] a full path) with its output and errors into
/// `log`; returns the child's id, or -1 with `errno`.
pid_t start(const std::vector<std::string>& args, const std::string& log) {
  // The pointers refer into the strings of `args`, which outlive the spawn call. The cast is
  // needed only because the argv type lacks const, and the list must end in a null pointer.
  std::vector<char*> argv;
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Appending lets several runs share one log: mountImage() gives the same file to mkfs and to
  // mount, and a failure message then shows both. Descriptor 1 must be opened before the next
  // action copies it to 2.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // posix_spawn does no PATH search, hence the full path in args[0]. It returns the error number
  // instead of setting errno, so the failure branch copies it there for the callers' strerror.
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

/// Runs `args` to its end; the exit status, or -1 when it did not exit.
int runToEnd(const std::vector<std::string>& args, const std::string& log) {
  const pid_t pid = start(args, log);
  if (pid < 0) return -1;
  int status = 0;
  // A signal may interrupt the wait while the child still runs, so EINTR means wait again. Giving
  // up there would leave the child unreaped.
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  // A child killed by a signal has no exit status and gives -1, so callers that compare with 0
  // count it as failed.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened gives an empty string, the same as an empty file. Comparisons with
// kOld or kNew still fail for it, as neither is empty.
std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Lines read "nodev<tab>name" or "<tab>name", so the type must end the line and follow a tab. For
// "xfs" the line "<tab>xfs" matches, while a longer name that merely ends in xfs does not. Asked
// only after a failed mount, because mounting can itself load the file system's module.
bool kernelHas(const std::string& type) {
  std::ifstream in("/proc/filesystems");
  std::string line;
  while (std::getline(in, line))
    if (line.size() >= type.size() &&
        line.compare(line.size() - type.size(), type.size(), type) == 0 &&
        (line.size() == type.size() || line[line.size() - type.size() - 1] == '\t'))
      return true;
  return false;
}

bool mountedAt(const std::string& folder) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    // The mount point is the fifth field: in "36 35 98:0 / /tmp/t/mnt rw" it is /tmp/t/mnt. The
    // comparison is of text, so `folder` must be spelled just as the kernel lists it.
    fields >> id >> parent >> device >> root >> point;
    if (point == folder) return true;
  }
  return false;
}

// Looks at a link itself, not at its target. The result 0 for a missing file matches no mode
// expected in these tests, so the comparison fails as it should.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777u) : 0u;
}

// Directory order is unspecified, so sorting makes the list comparable. Hidden names are included,
// which is how a leftover pending file would show up.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

/// The value of extended attribute `name` of `path`, or "(none: <reason>)".
std::string attributeOf(const std::string& path, const char* name) {
  // A value longer than the buffer makes getxattr fail with ERANGE and comes back as a "(none:
  // ...)" text, never cut short.
  char value[4096];
  const ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value);
  if (n < 0) return std::string("(none: ") + std::strerror(errno) + ")";
  return std::string(value, static_cast<std::size_t>(n));
}

void writeWithMode(const std::string& path, const std::string& content, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  // The mode given at creation is reduced by the umask, and an existing file keeps its old one, so
  // it is set explicitly. The temporary stream above is already closed, and its content written,
  // by this point.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path << ": " << std::strerror(errno);
}

// ---- the fixture ----------------------------------------------------------------

class LocalSaveOnFileSystem : public opcfs_test::TempDirTest,
                              public ::testing::WithParamInterface<FileSystemCase> {
protected:
  // Order matters here: the private namespace comes first, then private propagation, then the
  // mount. A step that is not possible skips the test, yet googletest still calls TearDown(),
  // which therefore relies on mounted_ and fuse_ to know what was reached.
  void SetUp() override {
    TempDirTest::SetUp();
    if (::unshare(CLONE_NEWNS) != 0)
      GTEST_SKIP() << "no mount namespace (" << std::strerror(errno)
                   << "): these tests need root or CAP_SYS_ADMIN";
    // A new namespace inherits shared propagation, with which mounts made here would still appear
    // in the parent namespace. Making the whole tree private stops that.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      GTEST_SKIP() << "cannot make mounts private: " << std::strerror(errno);
    mnt_ = path("mnt");
    fs::create_directories(mnt_);
    if (GetParam().type != nullptr)
      mountImage();
    else
      mountBindfs();
    // A skip or a fatal failure inside a helper returns from that helper only. Without this check
    // the set-up would go on and create docs in the bare folder under the mount point.
    if (IsSkipped() || HasFatalFailure()) return;
    // Documents get a folder of their own, so that the exact name lists in the tests are not
    // disturbed by the app and real folders beside it.
    docs_ = mnt_ + "/docs";
    fs::create_directories(docs_);
  }

  void TearDown() override {
    // A plain unmount fails while something still uses the mount; the lazy one then detaches it
    // anyway. Both come before the wait below, since the daemon ends only after its file system is
    // gone.
    if (mounted_ && ::umount2(mnt_.c_str(), 0) != 0) ::umount2(mnt_.c_str(), MNT_DETACH);
    if (fuse_ > 0) {
      // The daemon ends once its file system is unmounted; it gets 5 s.
      int status = 0;
      pid_t done = 0;
      // waitpid gives 0 while the daemon runs, its id once reaped and -1 on error. Only a final 0,
      // after 250 waits of 20 ms, leads to the kill, and the blocking wait after that leaves no
      // zombie.
      for (int i = 0; i < 250 && (done = ::waitpid(fuse_, &status, WNOHANG)) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (done == 0) {
        ::kill(fuse_, SIGKILL);
        ::waitpid(fuse_, &status, 0);
      }
    }
    TempDirTest::TearDown();
  }

  // Missing devices, tools or kernel support skip the test, while a tool that is present and fails
  // makes it fail, so that a real breakage is not hidden as a skip.
  void mountImage() {
    const FileSystemCase& c = GetParam();
    if (::access("/dev/loop-control", R_OK | W_OK) != 0)
      GTEST_SKIP() << "no loop devices here (/dev/loop-control: " << std::strerror(errno) << ")";
    const std::string mkfs = findProgram(c.mkfs);
    if (mkfs.empty()) GTEST_SKIP() << c.mkfs << " is not installed";
    const std::string mount = findProgram("mount");
    if (mount.empty()) GTEST_SKIP() << "mount is not installed (util-linux)";
    const std::string image = path("fs.img");
    const std::string log = path("mount.log");
    {
      std::ofstream(image).close();
      // Extending the empty file gives 335,544,320 bytes of apparent size without allocating the
      // blocks.
      ASSERT_EQ(::truncate(image.c_str(), kImageBytes), 0) << std::strerror(errno);
    }
    ASSERT_EQ(runToEnd({mkfs, "-q", image}, log), 0) << c.mkfs << " failed:\n" << contentOf(log);
    // The mount program is used instead of the system call because "-o loop" has it find and
    // attach a loop device for the image.
    if (runToEnd({mount, "-t", c.type, "-o", "loop", image, mnt_}, log) != 0) {
      if (!kernelHas(c.type))
        GTEST_SKIP() << "the kernel has no " << c.type << ":\n" << contentOf(log);
      FAIL() << "could not mount the " << c.type << " image:\n" << contentOf(log);
    }
    // Set before the check, so that TearDown() unmounts even when the assertion fails.
    mounted_ = true;
    ASSERT_TRUE(mountedAt(mnt_)) << "mount succeeded, but nothing is mounted at " << mnt_;
  }

  void mountBindfs() {
    // Opened rather than tested with access(), since the device node can exist while the driver
    // behind it is absent; only opening shows that.
    const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) GTEST_SKIP() << "no FUSE here (/dev/fuse: " << std::strerror(errno) << ")";
    ::close(fuse);
    const std::string bindfs = findProgram("bindfs");
    if (bindfs.empty()) GTEST_SKIP() << "bindfs is not installed";
    const std::string backing = path("backing");
    const std::string log = path("bindfs.log");
    fs::create_directories(backing);
    // In the foreground, so that the daemon is this test's child.
    fuse_ = start({bindfs, "-f", backing, mnt_}, log);
    ASSERT_GT(fuse_, 0) << "cannot start bindfs: " << std::strerror(errno);
    // start() does not wait for the mount, so it is polled for: 500 rounds of 20 ms make the 10 s
    // of the message below.
    for (int i = 0; i < 500 && !mountedAt(mnt_); ++i) {
      int status = 0;
      if (::waitpid(fuse_, &status, WNOHANG) == fuse_) {
        // The waitpid above has already reaped the daemon. Clearing the id keeps TearDown() from
        // waiting for, or signalling, a process that is no longer ours.
        fuse_ = 0;
        FAIL() << "bindfs ended before mounting:\n" << contentOf(log);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(mountedAt(mnt_)) << "bindfs did not mount in 10 s:\n" << contentOf(log);
    // If the mount never appears this stays false, and TearDown() goes straight to waiting for the
    // daemon and killing it.
    mounted_ = true;
  }

  /// One save through the local back-end, by replaceFileWithBackup from
  /// `source`, or with throughObject_ by the save object given the content
  /// of `source`; the backup's reported name in `reported`.
  boost::system::error_code save(const std::string& target, const std::string& source, bool backup,
                                 std::string* reported = nullptr, bool followLinks = true) {
    opc::LocalFileSystemOps local;
    opc::CommitOptions options;
    // The option has the opposite sense of the parameter: backup true means the old file is not
    // removed.
    options.removeBackup(!backup);
    options.followLinks(followLinks);
    // Holds a copy of the pointer, so the caller's string must live until the save returns. With a
    // null pointer the name is dropped.
    options.backupCreatedFcn([reported](const std::u16string& name) {
      if (reported != nullptr) *reported = opcfs_test::narrow(name);
    });
    boost::system::error_code ec;
    if (!throughObject_) {
      local.replaceFileWithBackup(u16(target), local, u16(source), options, ec);
      return ec;
    }
    opc::CommitFile file(local, u16(target), options, ec);
    if (ec.failed()) return ec;
    // A missing source would read as empty content here and be saved as an empty document, so this
    // route cannot be used to test a missing source file.
    const std::string content = contentOf(source);
    file.stream().write(content.data(), static_cast<std::streamsize>(content.size()));
    file.commit(ec);
    return ec;
  }

  /// The application's file with `content`: beside the documents, on the
  /// same file system, or in the test's folder on another one.
  std::string source(const std::string& content, bool sameFileSystem) {
    // The test's folder lies outside the mount, so a source there cannot be renamed or linked into
    // place and its content has to cross file systems.
    const std::string folder = sameFileSystem ? mnt_ + "/app" : path("app");
    fs::create_directories(folder);
    const std::string file = folder + "/new.docx";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    return file;
  }

  std::string mnt_, docs_;
  // Read by save(). googletest builds a new fixture for each test, so a test that never sets it
  // takes the replaceFileWithBackup route.
  bool throughObject_ = false;
  bool mounted_ = false;
  // Zero when there is no daemon to reap, which is the state for the loop images throughout.
  pid_t fuse_ = 0;
};

/// The two ways an application saves: from its own file, or by writing the
/// package into the save object.
const bool kThroughObject[] = {false, true};
const char* routeName(bool throughObject) {
  return throughObject ? "CommitFile" : "replaceFileWithBackup";
}

const std::string kOld = "the old package\n";
// 307,216 bytes, with the distinctive text at the very end, so a copy that stops early does not
// compare equal.
const std::string kNew = std::string(300 * 1024, 'n') + "the new package\n";

// ---- the tests -------------------------------------------------------------------

TEST_P(LocalSaveOnFileSystem, TheFileSystemHasOrLacksUnnamedFilesAsTheCaseSays) {
  const int fd = ::open(docs_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  // Saved at once, because the close() and the assertions that follow may change errno.
  const int error = errno;
  if (fd >= 0) ::close(fd);
  // For bindfs the open must fail. If it began to succeed, the other tests would still pass but
  // would no longer exercise a pending file with a name.
  if (GetParam().unnamedFiles)
    EXPECT_GE(fd, 0) << "O_TMPFILE: " << std::strerror(error);
  else
    EXPECT_LT(fd, 0) << GetParam().name
                     << " now has unnamed files: this case no longer covers a named pending file";
}

TEST_P(LocalSaveOnFileSystem, ASaveReplacesTheFileKeepsItsModeAndLeavesNothingBehind) {
  for (const bool sameFileSystem : {true, false}) {
    for (const bool object : kThroughObject) {
      throughObject_ = object;
      SCOPED_TRACE(std::string(routeName(object)) + (sameFileSystem
                                                         ? ", source on the same file system"
                                                         : ", source on another one"));
      const std::string target = docs_ + "/doc.docx";
      // Each round starts again from the old content, as the previous one left kNew. Mode 0640
      // differs from both 0600 and 0644, so a default mode left on the new file would be noticed.
      writeWithMode(target, kOld, 0640);
      const auto ec = save(target, source(kNew, sameFileSystem), false);
      ASSERT_FALSE(ec.failed()) << ec.message();
      EXPECT_EQ(contentOf(target), kNew);
      EXPECT_EQ(modeOf(target), 0640u);
      // The exact list rules out a backup as well as a leftover pending file.
      EXPECT_EQ(namesIn(docs_), std::vector<std::string>{"doc.docx"});
    }
  }
}

TEST_P(LocalSaveOnFileSystem, ASaveWithABackupKeepsTheOldFileUnderTheBackupName) {
  for (const bool olderBackup : {false, true}) {
    for (const bool object : kThroughObject) {
      throughObject_ = object;
      SCOPED_TRACE(std::string(routeName(object)) +
                   (olderBackup ? ", over an older backup" : ", no backup yet"));
      const std::string target = docs_ + "/doc.docx";
      const std::string backup = target + ".bak";
      fs::remove(backup);
      writeWithMode(target, kOld, 0640);
      // Content and mode both differ from the old document's, so the checks below can tell a
      // replaced backup from one left alone or only partly updated.
      if (olderBackup) writeWithMode(backup, "an older backup", 0600);
      std::string reported;
      const auto ec = save(target, source(kNew, true), true, &reported);
      ASSERT_FALSE(ec.failed()) << ec.message();
      EXPECT_EQ(contentOf(target), kNew);
      EXPECT_EQ(modeOf(target), 0640u);
      EXPECT_EQ(contentOf(backup), kOld);
      EXPECT_EQ(modeOf(backup), 0640u) << "the backup is not the old file";
      EXPECT_EQ(reported, backup);
      EXPECT_EQ(namesIn(docs_), (std::vector<std::string>{"doc.docx", "doc.docx.bak"}));
    }
  }
}

TEST_P(LocalSaveOnFileSystem, TheNewFileKeepsTheOldAttributesAndTheBackupIsTheOldFile) {
  for (const bool object : kThroughObject) {
    throughObject_ = object;
    SCOPED_TRACE(routeName(object));
    const std::string target = docs_ + "/doc.docx";
    fs::remove(target + ".bak");
    writeWithMode(target, kOld, 0640);
    // The length 4 leaves out the terminating null, matching the text that attributeOf() returns.
    ASSERT_EQ(::setxattr(target.c_str(), "user.opcfs.note", "kept", 4, 0), 0)
        << std::strerror(errno);
    // Optional: without setfacl the ACL checks are left out, and the attribute, mode and backup
    // checks still run.
    const std::string setfacl = findProgram("setfacl");
    if (!setfacl.empty())
      ASSERT_EQ(runToEnd({setfacl, "-m", "u:65534:r", target}, path("setfacl.log")), 0)
          << contentOf(path("setfacl.log"));
    // Set after the content is written, as writing moves the time. A date far in the past cannot
    // equal that of a freshly made copy by chance.
    const timespec times[2] = {{981158400, 0}, {981158400, 0}}; // 2001-02-03
    ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0) << std::strerror(errno);
    // Taken after setfacl, since an ACL's mask shows in the group bits of the mode, and before the
    // save, whose backup must show this same inode number and time.
    struct stat old {};
    ASSERT_EQ(::stat(target.c_str(), &old), 0);
    const std::string acl = attributeOf(target, "system.posix_acl_access");
    if (!setfacl.empty()) ASSERT_NE(acl.rfind("(none", 0), 0u) << "setfacl left no ACL: " << acl;

    const auto ec = save(target, source(kNew, true), true);
    ASSERT_FALSE(ec.failed()) << ec.message();
    EXPECT_EQ(contentOf(target), kNew);
    EXPECT_EQ(modeOf(target), old.st_mode & 07777u);
    EXPECT_EQ(attributeOf(target, "user.opcfs.note"), "kept");
    if (!setfacl.empty()) {
      EXPECT_EQ(attributeOf(target, "system.posix_acl_access"), acl)
          << "the ACL was not carried over";
    }
    // Every file system here has hard links: the backup is the old file itself.
    struct stat backup {};
    ASSERT_EQ(::stat((target + ".bak").c_str(), &backup), 0);
    EXPECT_EQ(backup.st_ino, old.st_ino) << "the backup is a copy, not the old file";
    EXPECT_EQ(backup.st_mtim.tv_sec, old.st_mtim.tv_sec);
    EXPECT_EQ(contentOf(target + ".bak"), kOld);
    EXPECT_EQ(namesIn(docs_), (std::vector<std::string>{"doc.docx", "doc.docx.bak"}));
  }
}

TEST_P(LocalSaveOnFileSystem, ANewDocumentGetsTheDefaultModeUnderTheUmask) {
  const struct {
    mode_t umask;
    unsigned mode;
  } cases[] = {{022, 0644}, {077, 0600}};
  for (const auto& c : cases) {
    for (const bool object : kThroughObject) {
      throughObject_ = object;
      // Prints the umask in octal by its two digits: 022 is 18, which gives 2 and 2; 077 is 63,
      // which gives 7 and 7.
      SCOPED_TRACE(std::string(routeName(object)) + ", umask 0" + std::to_string(c.umask / 8) +
                   std::to_string(c.umask % 8));
      const std::string target = docs_ + "/new.docx";
      fs::remove(target);
      // The umask belongs to the whole process, so it is put back before the first assertion that
      // could leave the test. New files ask for 0666: without the bits of 022 that is 0644,
      // without those of 077 it is 0600.
      const mode_t old = ::umask(c.umask);
      const auto ec = save(target, source(kNew, true), true);
      ::umask(old);
      ASSERT_FALSE(ec.failed()) << ec.message();
      EXPECT_EQ(contentOf(target), kNew);
      EXPECT_EQ(modeOf(target), c.mode);
      EXPECT_EQ(namesIn(docs_), std::vector<std::string>{"new.docx"}) << "no old file, no backup";
    }
  }
}

TEST_P(LocalSaveOnFileSystem, AFailedSaveChangesNothingAndLeavesNothingBehind) {
  const std::string target = docs_ + "/doc.docx";
  writeWithMode(target, kOld, 0640);
  fs::create_directories(docs_ + "/folder.docx");
  struct Case {
    const char* what;
    std::string target, source;
  };
  // Building the second case calls source(), which creates the app folder before the loop starts.
  // In the first case, then, only the file is missing, not its folder.
  const Case cases[] = {
      {"a source that does not exist", target, mnt_ + "/app/missing.docx"},
      {"a folder at the target's name", docs_ + "/folder.docx", source(kNew, true)},
  };
  for (const Case& c : cases) {
    for (const bool backup : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (backup ? ", with backup" : ", without backup"));
      const auto ec = save(c.target, c.source, backup);
      EXPECT_TRUE(ec.failed());
      EXPECT_EQ(contentOf(target), kOld);
      EXPECT_EQ(namesIn(docs_), (std::vector<std::string>{"doc.docx", "folder.docx"}));
      // The empty target folder must survive as it was, with neither the new content nor a pending
      // file put inside it.
      EXPECT_TRUE(fs::is_empty(docs_ + "/folder.docx"));
    }
  }
}

TEST_P(LocalSaveOnFileSystem, ASaveThroughALinkUpdatesTheFileItNames) {
  const std::string real = mnt_ + "/real";
  fs::create_directories(real);
  const std::string file = real + "/doc.docx";
  const std::string link = docs_ + "/link.docx";
  for (const bool object : kThroughObject) {
    for (const bool backup : {false, true}) {
      throughObject_ = object;
      SCOPED_TRACE(std::string(routeName(object)) +
                   (backup ? ", with backup" : ", without backup"));
      fs::remove(file + ".bak");
      writeWithMode(file, kOld, 0640);
      fs::remove(link);
      // The link's text is relative to the link's own folder: from docs it leads to real/doc.docx.
      // Resolving it against the working directory would miss the file.
      fs::create_symlink("../real/doc.docx", link);
      std::string reported;
      const auto ec = save(link, source(kNew, true), backup, &reported);
      ASSERT_FALSE(ec.failed()) << ec.message();
      ASSERT_TRUE(fs::is_symlink(link)) << "the link was replaced by a file";
      EXPECT_EQ(fs::read_symlink(link), "../real/doc.docx");
      EXPECT_EQ(contentOf(file), kNew);
      EXPECT_EQ(modeOf(file), 0640u);
      // Only the link may be here: the backup and any pending file belong beside the real file, in
      // the other folder.
      EXPECT_EQ(namesIn(docs_), std::vector<std::string>{"link.docx"});
      if (backup) {
        // Reported as the link's folder joined with the link's text, which
        // names the same file the kernel finds.
        EXPECT_TRUE(!reported.empty() && fs::equivalent(reported, file + ".bak")) << reported;
        EXPECT_EQ(contentOf(file + ".bak"), kOld);
        EXPECT_EQ(namesIn(real), (std::vector<std::string>{"doc.docx", "doc.docx.bak"}));
      } else {
        EXPECT_EQ(namesIn(real), std::vector<std::string>{"doc.docx"});
      }
    }
  }
  // Asked not to follow, the save replaces the link itself.
  for (const bool object : kThroughObject) {
    throughObject_ = object;
    SCOPED_TRACE(std::string(routeName(object)) + ", followLinks(false)");
    // The rounds above left kNew in the file. Restoring kOld makes the last check show that the
    // save did not reach through the link.
    writeWithMode(file, kOld, 0640);
    fs::remove(link);
    fs::create_symlink("../real/doc.docx", link);
    const auto ec = save(link, source(kNew, true), false, nullptr, false);
    ASSERT_FALSE(ec.failed()) << ec.message();
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(contentOf(link), kNew);
    EXPECT_EQ(contentOf(file), kOld);
  }
}

// The suffix becomes part of the test's name, so each name in the table must be unique and hold
// only characters that googletest accepts.
INSTANTIATE_TEST_SUITE_P(MountedFileSystems, LocalSaveOnFileSystem,
                         ::testing::ValuesIn(kFileSystems),
                         [](const ::testing::TestParamInfo<FileSystemCase>& info) {
                           return std::string(info.param.name);
                         });

} // namespace
