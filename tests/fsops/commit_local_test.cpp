// SPDX-License-Identifier: Apache-2.0
// The safe save on the native file system: links planted or followed, a
// folder the user cannot write, and the order of the system calls that make
// the new content durable. The save itself (backup, mode, time, failures)
// is the save contract's (tests/contracts).

#include "fsops/memory_file_system_ops.hpp"
#include "support/save_routes.hpp"
#include "support/test_support.hpp"

#include <opc/commit_options.hpp>
#include <opc/local_file_system_ops.hpp>
#include <opc/virtual_file_system_ops.hpp>

#include <zorvan/storage/provider.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using U16 = std::u16string;
using namespace opcfs_test;

// The path is followed through links, so a link gives the mode of the file it names. The mask
// keeps the nine rwx bits, and because a file that is not there has "unknown" permissions, it
// reads as 0777 here rather than 0.
unsigned mode(const std::string& path) {
  return static_cast<unsigned>(fs::status(path).permissions()) & 0777u;
}

// Every test starts with a two-day-old "pkg" of mode 0640 holding "old", the file to be saved
// over, and with "new" as the content to save. Tests that list the folder count on exactly these
// two names.
class LocalCommitTest : public opcfs_test::TempDirTest {
protected:
  void SetUp() override {
    TempDirTest::SetUp();
    writeFile("pkg", "old");
    writeFile("new", "new");
    // Under the common umask 022 a new file gets 0644, so 0640 after a save shows that the mode
    // was taken from the old file.
    fs::permissions(path("pkg"), fs::perms(0640));
    fs::last_write_time(path("pkg"), fs::file_time_type::clock::now() - std::chrono::hours(48));
  }
  opc::LocalFileSystemOps ops_;
};

// The link at the backup name points at another file. A backup written by opening "pkg.bak" would
// go through it and put "old" into "victim"; the name itself has to be replaced instead.
TEST_F(LocalCommitTest, PlantedLinkAtTheBackupNameIsReplaced) {
  writeFile("victim", "victim");
  fs::create_symlink("victim", path("pkg.bak"));
  std::vector<std::u16string> reported;
  ops_.replaceFileWithBackup(upath("pkg"), ops_, upath("new"), keepBackup(&reported));
  EXPECT_EQ(readFile("victim"), "victim");
  EXPECT_FALSE(fs::is_symlink(path("pkg.bak")));
  EXPECT_EQ(readFile("pkg.bak"), "old");
}

TEST_F(LocalCommitTest, LinkedTargetAndLinkedSource) {
  {
    SCOPED_TRACE("linked target: the linked file is saved, the link stays");
    writeFile("real", "real old");
    // This mode differs from the 0640 of "pkg", so the 0600 expected below can only come from the
    // linked file.
    fs::permissions(path("real"), fs::perms(0600));
    fs::create_symlink("real", path("link"));
    std::vector<std::u16string> reported;
    ops_.replaceFileWithBackup(upath("link"), ops_, upath("new"), keepBackup(&reported));
    EXPECT_TRUE(fs::is_symlink(path("link")));
    EXPECT_EQ(readFile("real"), "new");
    EXPECT_EQ(mode(path("real")), 0600u);
    EXPECT_FALSE(fs::exists(path("link.bak")));
    EXPECT_EQ(readFile("real.bak"), "real old") << "the backup beside the linked file";
    fs::remove(path("link"));
    fs::remove(path("real"));
    fs::remove(path("real.bak"));
  }
  {
    SCOPED_TRACE("linked source naming the target itself");
    // Source and target are the same file here. The save has to take the content behind the link:
    // moving or copying the link itself onto "pkg" would leave a link that names itself, and the
    // content would be gone.
    fs::create_symlink("pkg", path("src"));
    ops_.replaceFileWithBackup(upath("pkg"), ops_, upath("src"), opc::CommitOptions());
    EXPECT_FALSE(fs::is_symlink(path("pkg")));
    EXPECT_EQ(readFile("pkg"), "old");
  }
}

// The source belongs to a back-end of another type, so its bytes have to be read from a stream of
// that back-end.
TEST_F(LocalCommitTest, StreamPathFromAnotherBackEnd) {
  opcfs_test::MemoryFileSystemOps memory;
  // 70000 bytes are more than 65536, so even a copy through a 64 KiB buffer needs a second round.
  memory.addFile(u"/m/new", std::string(70000, 's'));
  ops_.replaceFileWithBackup(upath("pkg"), memory, u"/m/new", opc::CommitOptions());
  // A plain comparison keeps a failure from printing 70000 characters twice.
  EXPECT_TRUE(readFile("pkg") == std::string(70000, 's'));
  EXPECT_EQ(mode(path("pkg")), 0640u);
  // The exact list proves two things: no temporary file stays, and default options leave no
  // "pkg.bak".
  EXPECT_EQ(namesIn(path()), (std::vector<std::string>{"new", "pkg"}));
}

TEST_F(LocalCommitTest, SaveIntoAReadOnlyFolderFailsAndLosesNothing) {
  OPCFS_SKIP_UNLESS_ROOT();
  fs::create_directory(path("ro"));
  writeFile("ro/pkg", "kept");
  // Anyone may write the file itself, so only the folder's mode stands in the way. A save that
  // fell back to writing in place would succeed and show up as changed content.
  fs::permissions(path("ro/pkg"), fs::perms(0666));
  fs::permissions(path("ro"), fs::perms(0755)); // root's folder: nobody cannot write it
  const U16 target = upath("ro/pkg");
  const U16 source = upath("new");
  const std::string folder = path("ro");
  const int status = opcfs_test::runUnprivileged([&] {
    opc::LocalFileSystemOps ops;
    std::vector<std::u16string> reported;
    boost::system::error_code ec;
    ops.replaceFileWithBackup(target, ops, source, keepBackup(&reported), ec);
    std::ifstream in(folder + "/pkg");
    const std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    // All checks are folded into one result, which the status below stands for: the code names the
    // refusal, the content is intact, no backup was announced, and no temporary name is left.
    return ec == boost::system::errc::permission_denied && content == "kept" && reported.empty() &&
           namesIn(folder) == std::vector<std::string>{"pkg"};
  });
  EXPECT_EQ(status, 0);
}

// Serves one readable file, "mem:/x", in the storage system it is registered with.
class OneFileProvider : public zorvan::storage::provider::Provider {
public:
  using IRI = zorvan::storage::vfs::AbsoluteIRI;
  // Only the path decides, not the scheme; every name but "/x" gets the other answer.
  std::uint32_t exists(const IRI& iri) override { return iri.getPath() == u"/x" ? 0 : 2; }
  bool isWritable(const IRI&, bool) override { return false; }
  void setWritable(const IRI&, bool, bool) override { unused(); }
  boost::posix_time::ptime getLastModified(const IRI&, bool) override { return {}; }
  void setLastModified(const IRI&, bool, const boost::posix_time::ptime&) override { unused(); }
  // This has to stay the length of the "mem!" that openInput serves.
  std::uint64_t getSize(const IRI&) override { return 4; }
  void createFolder(const IRI&, bool) override { unused(); }
  std::vector<zorvan::storage::provider::ListItem> list(const IRI&, bool) override { return {}; }
  void remove(const IRI&, bool, zorvan::storage::vfs::FolderRemovalPolicy) override { unused(); }
  void copy(const IRI&, const IRI&, bool, zorvan::storage::provider::ReplacementPolicy) override {
    unused();
  }
  void move(const IRI&, const IRI&, bool, zorvan::storage::provider::ReplacementPolicy) override {
    unused();
  }
  // Each call makes a fresh buffer, so every reader starts at the first byte.
  std::unique_ptr<std::streambuf> openInput(const IRI&, std::ios_base::openmode) override {
    return std::make_unique<std::stringbuf>("mem!", std::ios_base::in);
  }
  std::unique_ptr<std::streambuf> openOutput(const IRI&, std::ios_base::openmode) override {
    return nullptr;
  }

private:
  // Throwing makes a call the test does not expect visible, where an empty body would let it pass
  // as done.
  [[noreturn]] static void unused() { throw std::logic_error("not used by this test"); }
};

TEST_F(LocalCommitTest, CopyAcrossStorageSystemsReadsTheSourceInItsOwn) {
  zorvan::storage::vfs::StorageSystemReference withMem;
  withMem.registerProvider(u"mem", std::make_shared<OneFileProvider>());
  // Both sides are the same class but hold different storage systems, and "mem" is registered
  // through the source's one. Choosing a direct copy by type alone would ask a single storage
  // system for both names.
  opc::VirtualFileSystemOps source(withMem);
  opc::VirtualFileSystemOps target{zorvan::storage::vfs::StorageSystemReference()};
  const U16 destination = target.normalizePath(upath("copied"));
  opc::copyFileAcross(source, u"mem:/x", target, destination);
  EXPECT_EQ(readFile("copied"), "mem!") << "read in the source's storage system, through streams";
}

// ---- durability: fsync(temporary) < rename < fsync(folder) -------------------

// Run by DurableOrder under strace, never on its own: it saves one package
// named by the environment.
TEST(CommitDurabilityDriver, DISABLED_Save) {
  const char* target = std::getenv("OPCFS_DRIVER_TARGET");
  const char* source = std::getenv("OPCFS_DRIVER_SOURCE");
  // Without both variables there is nothing to save, so running all disabled tests by hand only
  // skips this one.
  if (!target || !source) GTEST_SKIP() << "driver only";
  opc::LocalFileSystemOps local;
  opcfs_test::MemoryFileSystemOps memory;
  memory.addFile(u"/m/new", "streamed");
  // The word "memory" is no path: it selects the in-memory source, which makes the save take the
  // stream path.
  const bool streamed = std::string(source) == "memory";
  std::vector<std::u16string> reported;
  // The cast gives both branches of the conditional the common base type; without it the two
  // back-end classes would not combine.
  local.replaceFileWithBackup(u16(target),
                              streamed ? static_cast<opc::FileSystemOps&>(memory) : local,
                              streamed ? U16(u"/m/new") : u16(source), keepBackup(&reported));
  // A failure here makes the process exit with a non-zero status, which strace passes on to the
  // test that started it.
  ASSERT_EQ(reported.size(), 1u);
}

// One traced call. The order in `paths` matters to the searches below: a rename or link has the
// old name at 0 and the new one at 1, a sync has the synced file at 0.
struct Syscall {
  std::string name;
  std::vector<std::string> paths; // fds resolved by -y, names joined to their folder
  bool ok;
  int fd = -1; // the first argument's descriptor, or for a link through /proc the linked one
  long result = -1;
  std::string opened; // for an open: the path of the descriptor it returned
};

// Turns strace's output into calls in the order they were made. For example, "12 fsync(5</t/a>) =
// 0" becomes name "fsync", fd 5, paths {"/t/a"}, ok. Lines without a complete call and a numeric
// result are dropped.
std::vector<Syscall> readTrace(const std::string& file) {
  std::vector<Syscall> calls;
  std::ifstream in(file);
  const std::regex call(R"re(^(?:\d+\s+)?(\w+)\((.*)\)\s+=\s+(-?\d+)(?:<([^>]*)>)?)re");
  const std::regex fdPath(R"re(\d+<([^>]*)>)re");
  // A folder and a name in it, as the *at calls take them.
  const std::regex atName(R"re((?:AT_FDCWD|\d+)<([^>]*)>, "([^"]*)")re");
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, call)) continue;
    Syscall s{m[1], {}, m[3] == "0"};
    s.result = std::stol(m[3]);
    // A successful open returns a descriptor such as 5, not 0, so success is judged differently,
    // and the path that -y prints after the result is kept.
    if (s.name == "openat") {
      s.ok = m[3] != "-1";
      s.opened = m[4];
    }
    const std::string args = m[2];
    std::smatch fd;
    static const std::regex leadingFd(R"re(^(\d+)<)re");
    static const std::regex procFd(R"re("/proc/self/fd/(\d+)")re");
    // An unnamed file is linked by the name "/proc/self/fd/7", so the 7 is taken from there; other
    // calls give a descriptor only when it is their first argument. Otherwise fd stays -1.
    if (std::regex_search(args, fd, s.name == "linkat" ? procFd : leadingFd))
      s.fd = std::stoi(fd[1]);
    // The prefix covers rename, renameat and renameat2.
    const bool named = s.name.rfind("rename", 0) == 0 || s.name == "linkat";
    if (named) {
      for (auto it = std::sregex_iterator(args.begin(), args.end(), atName);
           it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[2];
        // The kernel ignores the folder for an absolute name; a relative "pkg" in "/t" becomes
        // "/t/pkg", which can be compared with the paths of the syncs.
        s.paths.push_back(name[0] == '/' ? name : std::string((*it)[1]) + "/" + name);
      }
    } else {
      for (auto it = std::sregex_iterator(args.begin(), args.end(), fdPath);
           it != std::sregex_iterator(); ++it)
        s.paths.push_back((*it)[1]);
    }
    calls.push_back(s);
  }
  return calls;
}

// Returns the index of the first successful call at or after `from` whose name starts with
// `prefix` and whose path number `pathIndex` is `path`. SIZE_MAX means there is none.
std::size_t findCall(const std::vector<Syscall>& calls, std::size_t from, const std::string& prefix,
                     const std::string& path, std::size_t pathIndex) {
  for (std::size_t i = from; i < calls.size(); ++i) {
    const Syscall& c = calls[i];
    if (c.ok && c.name.rfind(prefix, 0) == 0 && c.paths.size() > pathIndex &&
        c.paths[pathIndex] == path)
      return i;
  }
  return SIZE_MAX;
}

// The descriptor that a link before call `before` gave the name `path`
// (-1 when none), and in `opened` the path that descriptor was opened as.
int linkedDescriptor(const std::vector<Syscall>& calls, std::size_t before, const std::string& path,
                     std::string& opened) {
  // The last link before the call wins, since a temporary name may have been used earlier.
  int linkedFd = -1;
  std::size_t at = 0;
  for (std::size_t i = 0; i < before && i < calls.size(); ++i)
    if (calls[i].ok && calls[i].name == "linkat" && calls[i].paths.size() > 1 &&
        calls[i].paths.back() == path) {
      linkedFd = calls[i].fd;
      at = i;
    }
  // Descriptor numbers are reused after a close, so the latest open before the link is the one
  // that counts. With no such open, `opened` keeps the caller's value.
  for (std::size_t i = 0; i < at; ++i)
    if (calls[i].ok && calls[i].name == "openat" && calls[i].result == linkedFd)
      opened = calls[i].opened;
  return linkedFd;
}

// A sync of `path` before call `before`; an unnamed file (O_TMPFILE) is
// synced through the descriptor that a later link gives the name.
std::size_t findSyncBefore(const std::vector<Syscall>& calls, std::size_t before,
                           const std::string& path) {
  std::string opened;
  const int linkedFd = linkedDescriptor(calls, before, path, opened);
  // Either kind of sync counts for content. The test for linkedFd >= 0 is needed because -1 also
  // marks a call without a descriptor, and the two would match.
  for (std::size_t i = 0; i < before && i < calls.size(); ++i)
    if (calls[i].ok && (calls[i].name == "fsync" || calls[i].name == "fdatasync") &&
        !calls[i].paths.empty() &&
        (calls[i].paths[0] == path || (linkedFd >= 0 && calls[i].fd == linkedFd)))
      return i;
  return SIZE_MAX;
}

class DurableOrder : public opcfs_test::TempDirTest {};

TEST_F(DurableOrder, SyncTemporaryThenRenameThenSyncFolder) {
  if (std::system("command -v strace >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "strace is not installed";
  // Resolved in this process: inside the command, /proc/self/exe would name the program that reads
  // it, not this test binary.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  struct Case {
    const char* name;
    const char* folder;
    bool streamed; // the source lives in another back-end type
  } cases[] = {{"same-type copy", "same", false}, {"stream path", "stream", true}};
  std::ofstream(path("new")) << "new";
  // Each case has its own folder and its own log, so neither files nor traces of one save can
  // satisfy the checks of the other.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = path(c.folder);
    fs::create_directory(folder);
    const std::string target = folder + "/pkg";
    const std::string backup = target + ".bak";
    std::ofstream(target) << "old";
    const std::string source = c.streamed ? "memory" : path("new");
    const std::string log = path(std::string("trace-") + c.folder);
    // LeakSanitizer cannot run under ptrace; the sanitizer build still checks the rest.
    const std::string command =
        "ASAN_OPTIONS=detect_leaks=0 OPCFS_DRIVER_TARGET='" + target + "' OPCFS_DRIVER_SOURCE='" +
        source +
        "' strace -f -qq -y -e signal=none -e "
        "trace=fsync,fdatasync,rename,renameat,renameat2,linkat,openat"
        " -o '" +
        log + "' '" + self +
        "' --gtest_also_run_disabled_tests --gtest_filter=CommitDurabilityDriver.DISABLED_Save"
        " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::vector<Syscall> calls = readTrace(log);
    // The backup and the new content each arrive by a rename, and each has to meet the same order.
    for (const std::string& renamed : {backup, target}) {
      SCOPED_TRACE(renamed);
      // Path 1 is the name renamed onto; path 0 of the same call then gives the temporary name
      // whose sync is looked for.
      const std::size_t rename = findCall(calls, 0, "rename", renamed, 1);
      ASSERT_NE(rename, SIZE_MAX) << "no rename onto it";
      const std::string temporary = calls[rename].paths[0];
      std::string opened;
      linkedDescriptor(calls, rename, temporary, opened);
      if (renamed == backup && opened == target) {
        // A hard link of the old file: its content is on disk already.
      } else {
        EXPECT_NE(findSyncBefore(calls, rename, temporary), SIZE_MAX)
            << "content not synced before the rename";
      }
      // The search starts after this rename, so an earlier folder sync does not count. One sync
      // after both renames satisfies both rounds.
      EXPECT_NE(findCall(calls, rename + 1, "fsync", folder, 0), SIZE_MAX)
          << "folder not synced after the rename";
    }
    // The content shows that the traced process took the intended source, and so that the trace
    // belongs to the intended route.
    std::ifstream in(target);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
              c.streamed ? "streamed" : "new");
  }
}

} // namespace
