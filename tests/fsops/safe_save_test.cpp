// SPDX-License-Identifier: Apache-2.0
// What a save keeps besides the bytes: privacy while it runs, the mode,
// owner, group, ACLs and extended attributes of the old file, and what it
// refuses or repairs: sources that are not files, a restore from the
// backup, a source back-end that cannot answer, two providers of one
// storage system, and a system without /proc.

#include "fsops/memory_file_system_ops.hpp"
#include "support/save_routes.hpp"
#include "support/test_support.hpp"
#include "virtual/scripted_provider.hpp"

#include <opc/commit_options.hpp>
#include <opc/file_system_ops_selector.hpp>
#include <opc/local_file_system_ops.hpp>
#include <opc/virtual_file_system_ops.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using U16 = std::u16string;
using namespace opcfs_test;

constexpr uid_t kNobody = 65534;

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777u) : 0u;
}

// Where the new content comes from, and so which path of the commit runs.
enum class Path { Copy, Stream, FileIriCopy, FileIriStream };

const char* nameOf(Path p) {
  switch (p) {
  case Path::Copy:
    return "native copy path";
  case Path::Stream:
    return "native stream path";
  case Path::FileIriCopy:
    return "\"file\" IRI copy path";
  case Path::FileIriStream:
    return "\"file\" IRI stream path";
  }
  return "?";
}

class SafeSaveTest : public opcfs_test::TempDirTest {
protected:
  /// Saves `source` (a native file) over the native `target` by `path`.
  boost::system::error_code save(Path path, const std::string& target, const std::string& source,
                                 const opc::CommitOptions& options = opc::CommitOptions()) {
    boost::system::error_code ec;
    switch (path) {
    case Path::Copy:
      local_.replaceFileWithBackup(u16(target), local_, u16(source), options, ec);
      break;
    case Path::Stream:
      local_.replaceFileWithBackup(u16(target), virtual_, iri(source), options, ec);
      break;
    case Path::FileIriCopy:
      virtual_.replaceFileWithBackup(iri(target), virtual_, iri(source), options, ec);
      break;
    case Path::FileIriStream:
      virtual_.replaceFileWithBackup(iri(target), local_, u16(source), options, ec);
      break;
    }
    return ec;
  }
  static U16 iri(const std::string& native) { return u"file://" + u16(native); }

  zorvan::storage::vfs::StorageSystemReference storage_;
  opc::LocalFileSystemOps local_;
  opc::VirtualFileSystemOps virtual_{storage_};
};

const Path kAllPaths[] = {Path::Copy, Path::Stream, Path::FileIriCopy, Path::FileIriStream};

// A second, unprivileged user watches the shared folder (0777, as /tmp is)
// and opens every entry that appears there while a 0600 package owned by
// root is saved; it must never get at the new content.
TEST_F(SafeSaveTest, NoOtherUserCanOpenTheNewContentWhileItIsSaved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to a second user";
  const std::string big(4 << 20, 'n');
  writeFile("new", big);
  ::chmod(path("new").c_str(), 0644);
  for (const Path p : kAllPaths) {
    SCOPED_TRACE(nameOf(p));
    writeFile("pkg", "old");
    ::chmod(path("pkg").c_str(), 0600);

    int ready[2], stop[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(stop), 0);
    const std::string folder = path();
    const pid_t watcher = ::fork();
    ASSERT_GE(watcher, 0);
    if (watcher == 0) {
      ::close(ready[0]);
      ::close(stop[1]);
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(99);
      const int in = ::inotify_init1(IN_CLOEXEC);
      if (in < 0 || ::inotify_add_watch(in, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) _exit(98);
      (void)!::write(ready[1], "r", 1);
      bool opened = false;
      for (;;) {
        pollfd fds[2] = {{in, POLLIN, 0}, {stop[0], POLLIN, 0}};
        ::poll(fds, 2, -1);
        if (fds[0].revents & POLLIN) {
          alignas(inotify_event) char buf[4096];
          const ssize_t n = ::read(in, buf, sizeof buf);
          for (ssize_t off = 0; off < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
            if (e->len > 0 && std::string(e->name) != "pkg") {
              const int fd = ::open((folder + "/" + e->name).c_str(), O_RDONLY);
              if (fd >= 0) {
                opened = true;
                ::close(fd);
              }
            }
            off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
          }
        } else if (fds[1].revents) {
          _exit(opened ? 1 : 0);
        }
      }
    }
    ::close(ready[1]);
    ::close(stop[0]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the watcher did not start";
    for (int i = 0; i < 5; ++i)
      ASSERT_FALSE(save(p, path("pkg"), path("new"), keepBackup()).failed());
    ::close(stop[1]);
    int status = 0;
    ::waitpid(watcher, &status, 0);
    ::close(ready[0]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the second user opened a file of the save";
    EXPECT_EQ(modeOf(path("pkg")), 0600u);
    EXPECT_EQ(modeOf(path("pkg.bak")), 0600u);
    EXPECT_EQ(readFile("pkg"), big);
  }
}

TEST_F(SafeSaveTest, EveryModeBitStaysOnEveryPath) {
  writeFile("new", "new");
  ::chmod(path("new").c_str(), 0604);
  for (const Path p : kAllPaths) {
    for (const unsigned mode : {0600u, 0640u, 0660u, 0755u, 0400u, 0444u}) {
      SCOPED_TRACE(std::string(nameOf(p)) + ", mode " + std::to_string(mode));
      writeFile("pkg", "old");
      ::chmod(path("pkg").c_str(), mode);
      ASSERT_FALSE(save(p, path("pkg"), path("new"), keepBackup()).failed());
      EXPECT_EQ(modeOf(path("pkg")), mode);
      EXPECT_EQ(modeOf(path("pkg.bak")), mode);
      EXPECT_EQ(readFile("pkg"), "new");
    }
  }
  // A new package gets 0644, set-id bits of an old one are dropped.
  fs::remove(path("pkg"));
  ASSERT_FALSE(save(Path::Copy, path("pkg"), path("new")).failed());
  EXPECT_EQ(modeOf(path("pkg")), 0644u);
  ::chmod(path("pkg").c_str(), 06755);
  ASSERT_FALSE(save(Path::Stream, path("pkg"), path("new")).failed());
  EXPECT_EQ(modeOf(path("pkg")), 0755u);
}

// A file of another user saved by root keeps its owner and group, its POSIX
// ACL and its extended attributes, on the new file and on the backup.
TEST_F(SafeSaveTest, OwnerGroupAclAndExtendedAttributesStay) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to save another user's file";
  if (!haveCommand("setfacl") || !haveCommand("setfattr"))
    GTEST_SKIP() << "the acl and attr tools are not installed";
  writeFile("new", "new");
  for (const Path p : kAllPaths) {
    SCOPED_TRACE(nameOf(p));
    writeFile("pkg", "old");
    ASSERT_EQ(::chown(path("pkg").c_str(), kNobody, kNobody), 0);
    ::chmod(path("pkg").c_str(), 0640);
    const std::string q = "'" + path("pkg") + "'";
    if (std::system(
            ("setfacl -m u:1234:rw " + q + " && setfattr -n user.origin -v kept " + q).c_str()) !=
        0)
      GTEST_SKIP() << "this file system refuses ACLs or user attributes";
    const std::string acl = commandOutput("getfacl -cp " + q);
    ASSERT_NE(acl.find("user:1234:rw-"), std::string::npos) << acl;

    ASSERT_FALSE(save(p, path("pkg"), path("new"), keepBackup()).failed());
    for (const char* name : {"pkg", "pkg.bak"}) {
      SCOPED_TRACE(name);
      struct stat st {};
      ASSERT_EQ(::stat(path(name).c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, kNobody);
      EXPECT_EQ(st.st_gid, kNobody);
      const std::string f = "'" + path(name) + "'";
      EXPECT_EQ(commandOutput("getfacl -cp " + f), acl);
      EXPECT_EQ(commandOutput("getfattr --only-values -n user.origin " + f), "kept");
    }
    EXPECT_EQ(readFile("pkg"), "new");
    EXPECT_EQ(readFile("pkg.bak"), "old");
  }
}

// A folder's default ACL reaches a new file, not the saved one: the new
// file has exactly the old file's ACL, here none beyond its mode.
TEST_F(SafeSaveTest, AFoldersDefaultAclDoesNotWidenTheSavedFile) {
  if (!haveCommand("setfacl")) GTEST_SKIP() << "the acl tools are not installed";
  writeFile("new", "new");
  writeFile("pkg", "old");
  ::chmod(path("pkg").c_str(), 0640);
  if (std::system(("setfacl -d -m u:1234:rwx '" + path() + "'").c_str()) != 0)
    GTEST_SKIP() << "this file system refuses ACLs";
  const std::string before = commandOutput("getfacl -cp '" + path("pkg") + "'");
  for (const Path p : kAllPaths) {
    SCOPED_TRACE(nameOf(p));
    ASSERT_FALSE(save(p, path("pkg"), path("new"), keepBackup()).failed());
    EXPECT_EQ(commandOutput("getfacl -cp '" + path("pkg") + "'"), before);
    EXPECT_EQ(commandOutput("getfacl -cp '" + path("pkg.bak") + "'"), before);
  }
}

// Restoring from the backup, or saving a file onto itself, never loses what
// either held: the target gets the source's content, the backup the
// target's old content.
TEST_F(SafeSaveTest, RestoreFromTheBackupAndSaveOntoItself) {
  for (const Path p : {Path::Copy, Path::FileIriCopy}) {
    SCOPED_TRACE(nameOf(p));
    writeFile("pkg", "current");
    writeFile("pkg.bak", "previous");
    ASSERT_FALSE(save(p, path("pkg"), path("pkg.bak"), keepBackup()).failed());
    EXPECT_EQ(readFile("pkg"), "previous");
    EXPECT_EQ(readFile("pkg.bak"), "current");

    fs::create_symlink(path("pkg"), path("link"));
    ASSERT_FALSE(save(p, path("pkg"), path("link"), keepBackup()).failed());
    EXPECT_EQ(readFile("pkg"), "previous");
    EXPECT_EQ(readFile("pkg.bak"), "previous");
    fs::remove(path("link"));
    EXPECT_EQ(namesIn(path()), (std::vector<std::string>{"pkg", "pkg.bak"}));
  }
}

// A FIFO would keep the save waiting for a writer, a device would fill the
// disk: both are refused, also through a link, before anything is created.
TEST_F(SafeSaveTest, SourcesThatAreNoFilesAreRefusedBeforeAnythingIsCreated) {
  writeFile("pkg", "old");
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
  fs::create_symlink(path("fifo"), path("to-fifo"));
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = path("sock");
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sockPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const auto before = namesIn(path());
  for (const Path p : kAllPaths) {
    for (const std::string& source :
         {path("fifo"), path("to-fifo"), std::string("/dev/zero"), sockPath}) {
      SCOPED_TRACE(std::string(nameOf(p)) + ", " + source);
      ::alarm(20); // a hang fails the test instead of the whole run
      const boost::system::error_code ec = save(p, path("pkg"), source, keepBackup());
      ::alarm(0);
      EXPECT_EQ(ec.value(), EINVAL) << ec.message();
      EXPECT_EQ(readFile("pkg"), "old");
      EXPECT_EQ(namesIn(path()), before);
    }
  }
  ::close(sock);
}

// A caller's own back-end that serves streams but fails every query.
class StreamsOnlyOps : public opcfs_test::MemoryFileSystemOps {
protected:
  bool doIsFolder(const u16&, std::string& m, error_code& ec) override {
    return unsupported(m, ec);
  }
  bool doIsSymlink(const u16&, std::string& m, error_code& ec) override {
    return unsupported(m, ec);
  }
  bool doIsFile(const u16&, std::string& m, error_code& ec) override { return unsupported(m, ec); }

private:
  static bool unsupported(std::string& m, error_code& ec) {
    m = "not implemented";
    ec = boost::system::errc::make_error_code(boost::system::errc::function_not_supported);
    return false;
  }
};

TEST_F(SafeSaveTest, ASourceBackEndThatCannotAnswerQueriesStillServes) {
  StreamsOnlyOps source;
  source.addFile(u"/m/new", "streamed");
  writeFile("pkg", "old");
  for (opc::FileSystemOps* target :
       {static_cast<opc::FileSystemOps*>(&local_), static_cast<opc::FileSystemOps*>(&virtual_)}) {
    const U16 name = target == &local_ ? upath("pkg") : iri(path("pkg"));
    boost::system::error_code ec;
    target->replaceFileWithBackup(name, source, u"/m/new", opc::CommitOptions(), ec);
    EXPECT_FALSE(ec.failed()) << ec.message();
    EXPECT_EQ(readFile("pkg"), "streamed");
    writeFile("pkg", "old");
  }
}

// A caller's class derived from the local back-end may change what its
// operations do (here: count renames and copies). A save through it is its
// store's own save, with every guarantee of the local back-end: the
// overrides of the operations a save would use are not called. The
// override point for saving is doReplaceFileWithBackup, which is honoured.
class CountingOps : public opc::LocalFileSystemOps {
public:
  int renames = 0;
  int copies = 0;
  int replaces = 0;
  bool ownReplace = false;

protected:
  void doRename(const U16& from, const U16& to, std::string& m,
                boost::system::error_code& ec) override {
    ++renames;
    LocalFileSystemOps::doRename(from, to, m, ec);
  }
  void doCopy(const U16& from, const U16& to, opc::ExistsMode mode, std::string& m,
              boost::system::error_code& ec) override {
    ++copies;
    LocalFileSystemOps::doCopy(from, to, mode, m, ec);
  }
  void doReplaceFileWithBackup(const U16& target, opc::FileSystemOps& sourceOps, const U16& source,
                               const opc::CommitOptions& options, std::string& m,
                               boost::system::error_code& ec) override {
    ++replaces;
    if (ownReplace) {
      m = "saved elsewhere";
      ec = boost::system::errc::make_error_code(boost::system::errc::read_only_file_system);
      return;
    }
    LocalFileSystemOps::doReplaceFileWithBackup(target, sourceOps, source, options, m, ec);
  }
};

TEST_F(SafeSaveTest, ADerivedBackEndIsSavedByItsStoreAndMayOverrideTheSave) {
  CountingOps derived;
  writeFile("pkg", "old");
  ::chmod(path("pkg").c_str(), 0640);
  writeFile("new", "new content");
  derived.replaceFileWithBackup(upath("pkg"), derived, upath("new"), keepBackup());
  EXPECT_EQ(readFile("pkg"), "new content");
  EXPECT_EQ(readFile("pkg.bak"), "old");
  EXPECT_EQ(modeOf(path("pkg")), 0640u);
  EXPECT_EQ(derived.replaces, 1);
  EXPECT_EQ(derived.renames, 0) << "the save went through an overridden operation";
  EXPECT_EQ(derived.copies, 0) << "the save went through an overridden operation";
  EXPECT_EQ(namesIn(path()), (std::vector<std::string>{"new", "pkg", "pkg.bak"}));

  // Both sides derived: the store reads the source itself, and a FIFO is
  // refused as on the library's own class.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
  boost::system::error_code ec;
  derived.replaceFileWithBackup(upath("pkg"), derived, upath("fifo"), keepBackup(), ec);
  EXPECT_EQ(ec.value(), EINVAL) << ec.message();
  EXPECT_EQ(readFile("pkg.bak"), "old");

  derived.ownReplace = true;
  derived.replaceFileWithBackup(upath("pkg"), derived, upath("new"), keepBackup(), ec);
  EXPECT_EQ(ec.value(), EROFS) << "the override of the save itself is the caller's";
}

// A "file" IRI and a share of another provider in one storage system: the
// save streams between them, in both directions, also through the selector.
TEST_F(SafeSaveTest, FileIriAndAShareOfOneStorageSystem) {
  auto share = std::make_shared<opcfs_test::ScriptedProvider>();
  storage_.registerProvider(u"share", share);
  share->addFolder(u"share://host/docs");
  share->addFile(u"share://host/docs/pkg", "on the share");
  writeFile("pkg", "local");
  opc::FileSystemOpsSelector selector(storage_);
  for (opc::FileSystemOps* ops : {static_cast<opc::FileSystemOps*>(&virtual_),
                                  &selector.getForPath(u"share://host/docs/pkg")}) {
    boost::system::error_code ec;
    ops->replaceFileWithBackup(u"share://host/docs/pkg", *ops, iri(path("pkg")),
                               opc::CommitOptions(), ec);
    ASSERT_FALSE(ec.failed()) << ec.message();
    EXPECT_EQ(share->content(u"share://host/docs/pkg"), "local");

    share->addFile(u"share://host/docs/pkg", "from the share");
    ops->replaceFileWithBackup(iri(path("pkg")), *ops, u"share://host/docs/pkg",
                               opc::CommitOptions(), ec);
    ASSERT_FALSE(ec.failed()) << ec.message();
    EXPECT_EQ(readFile("pkg"), "from the share");
    writeFile("pkg", "local");
  }
}

// A backup callback that throws fails the commit after the rename; the new
// file already has the old mode, never a wider one.
TEST_F(SafeSaveTest, AThrowingCallbackLeavesThePackagePrivate) {
  writeFile("new", "new");
  opc::CommitOptions options = keepBackup();
  options.backupCreatedFcn([](const U16&) {
    throw opc::Exception("callback refused",
                         boost::system::errc::make_error_code(boost::system::errc::io_error));
  });
  for (const Path p : kAllPaths) {
    SCOPED_TRACE(nameOf(p));
    writeFile("pkg", "old");
    ::chmod(path("pkg").c_str(), 0600);
    EXPECT_TRUE(save(p, path("pkg"), path("new"), options).failed());
    EXPECT_EQ(readFile("pkg"), "new");
    EXPECT_EQ(modeOf(path("pkg")), 0600u);
  }
}

// In a chroot or minimal container without /proc, modes still change and a
// save keeps them; a link still refuses a mode of its own.
TEST_F(SafeSaveTest, ModesWithoutProc) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  writeFile("pkg", "old");
  writeFile("new", "new");
  ::chmod(path("pkg").c_str(), 0600);
  writeFile("own", "old");
  ASSERT_EQ(::chown(path("own").c_str(), kNobody, kNobody), 0);
  ::chmod(path("own").c_str(), 0640);
  writeFile("pub", "public");
  ::chmod(path("pub").c_str(), 0644);
  fs::create_symlink(path("new"), path("link"));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0)
      _exit(77);
    if (::access("/proc/self/fd", F_OK) == 0) _exit(10);
    opc::LocalFileSystemOps ops;
    boost::system::error_code ec;
    ops.setPermissions(u16(path("new")), static_cast<opc::Perms::Perms_tag>(0640), ec);
    if (ec.failed() || modeOf(path("new")) != 0640u) _exit(11);
    ops.setPermissions(u16(path("link")), static_cast<opc::Perms::Perms_tag>(0600), ec);
    if (!ec.failed() || modeOf(path("new")) != 0640u) _exit(12);
    ops.replaceFileWithBackup(u16(path("pkg")), ops, u16(path("new")), keepBackup(), ec);
    if (ec.failed() || modeOf(path("pkg")) != 0600u || modeOf(path("pkg.bak")) != 0600u) _exit(13);
    // Without /proc a user who is not root cannot name an unnamed file
    // later: the save takes a named owner-only temporary file instead.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(14);
    ops.replaceFileWithBackup(u16(path("own")), ops, u16(path("pub")), keepBackup(), ec);
    if (ec.failed() || modeOf(path("own")) != 0640u || modeOf(path("own.bak")) != 0640u) _exit(15);
    _exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the step numbers in the test";
  EXPECT_EQ(readFile("pkg"), "new");
  EXPECT_EQ(readFile("own"), "public");
  EXPECT_EQ(namesIn(path()),
            (std::vector<std::string>{"link", "new", "own", "own.bak", "pkg", "pkg.bak", "pub"}));
}

// ---- links, other users' links, the umask ------------------------------------

// A save through a link updates the file the link names, in that file's own
// folder with its backup beside it (the old file itself, not a copy); the
// link stays, and nothing else appears beside it.
TEST_F(SafeSaveTest, ASaveThroughALinkUpdatesTheFileItNamesOnEveryPath) {
  writeFile("new", "new");
  fs::create_directory(path("A"));
  fs::create_directory(path("B"));
  fs::create_symlink("../A/doc", path("B/link"));
  for (const Path p : kAllPaths) {
    SCOPED_TRACE(nameOf(p));
    fs::remove(path("A/doc.bak"));
    writeFile("A/doc", "old");
    ::chmod(path("A/doc").c_str(), 0640);
    struct stat old {};
    ASSERT_EQ(::stat(path("A/doc").c_str(), &old), 0);
    ASSERT_FALSE(save(p, path("B/link"), path("new"), keepBackup()).failed());
    EXPECT_TRUE(fs::is_symlink(path("B/link")));
    EXPECT_EQ(readFile("A/doc"), "new");
    EXPECT_EQ(modeOf(path("A/doc")), 0640u);
    EXPECT_EQ(readFile("A/doc.bak"), "old");
    struct stat backup {};
    ASSERT_EQ(::stat(path("A/doc.bak").c_str(), &backup), 0);
    EXPECT_EQ(backup.st_ino, old.st_ino) << "the backup is the old file itself";
    EXPECT_EQ(namesIn(path("A")), (std::vector<std::string>{"doc", "doc.bak"}));
    EXPECT_EQ(namesIn(path("B")), std::vector<std::string>{"link"});
  }
}

// A link that another user planted at the package's name in a shared folder
// is refused with EACCES and a message naming it; nothing is read through
// it, and nothing is written anywhere.
TEST_F(SafeSaveTest, ALinkAnotherUserPlantedIsRefusedOnEveryPath) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a link as a second user";
  writeFile("new", "root's new content");
  fs::create_directory(path("vault"));
  ::chmod(path("vault").c_str(), 0700);
  writeFile("vault/secret", "secret");
  ::chmod(path("vault/secret").c_str(), 0600);
  fs::create_directory(path("shared"));
  ::chmod(path("shared").c_str(), 01777);
  const std::string link = path("shared/pkg");
  ASSERT_EQ(opcfs_test::runUnprivileged(
                [&] { return ::symlink(path("vault/secret").c_str(), link.c_str()) == 0; }),
            0);
  for (const Path p : kAllPaths) {
    SCOPED_TRACE(nameOf(p));
    const boost::system::error_code ec = save(p, link, path("new"), keepBackup());
    EXPECT_EQ(ec, boost::system::errc::make_error_code(boost::system::errc::permission_denied));
    std::string message;
    try {
      opc::CommitOptions options = keepBackup();
      if (p == Path::Copy)
        local_.replaceFileWithBackup(u16(link), local_, u16(path("new")), options);
      else
        virtual_.replaceFileWithBackup(iri(link), virtual_, iri(path("new")), options);
    } catch (const opc::Exception& e) {
      message = e.what();
    }
    EXPECT_NE(message.find("shared/pkg"), std::string::npos) << message;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(namesIn(path("shared")), std::vector<std::string>{"pkg"});
    EXPECT_EQ(namesIn(path("vault")), std::vector<std::string>{"secret"});
    EXPECT_EQ(readFile("vault/secret"), "secret");
    EXPECT_EQ(modeOf(path("vault/secret")), 0600u);
  }
}

// A new package gets 0644 less the process's umask, on every path.
TEST_F(SafeSaveTest, ANewPackageRespectsTheUmask) {
  writeFile("new", "new");
  for (const Path p : kAllPaths) {
    for (const mode_t mask : {022, 077, 027}) {
      SCOPED_TRACE(std::string(nameOf(p)) + ", umask " + std::to_string(mask));
      fs::remove(path("pkg"));
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::umask(mask);
        _exit(save(p, path("pkg"), path("new")).failed() ? 1 : 0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      EXPECT_EQ(modeOf(path("pkg")), 0644u & ~mask);
    }
  }
}

} // namespace
