// SPDX-License-Identifier: Apache-2.0
// The native safe save: the links it follows and refuses, the one folder it
// acts in, the backup that is the old file itself, the mode of a new file,
// and the paths its failures name.

#include "platform/filesystem/filesystem.hpp"
#include "support/native_save.hpp"
#include "support/test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = qel::filesystem;
namespace sfs = std::filesystem;
using namespace opcfs_test;

// The same number serves as user and group ID of the second user: the root-only tests pass it to
// chown() for both and to setgid() and setuid() in the swapping child.
constexpr uid_t kNobody = 65534;

// A file that cannot be opened reads as an empty string, so a comparison with real content also
// fails when the file is missing. The free race below relies on this for a name that may not
// exist.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream is destroyed at the end of its statement, so the content is on file before
// chmod() runs. Setting the mode by chmod() gives exactly `mode`, whatever the umask. An existing
// file is truncated in place and keeps its inode.
void spit(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

class NativeSave : public TempDirTest {
protected:
  // Missing parents are made too and an existing folder is accepted, so sub("pkg/inside") makes
  // both pkg and the folder in it with one call.
  std::string sub(const std::string& name) {
    const std::string p = path(name);
    sfs::create_directories(p);
    return p;
  }
};

// ---- links ------------------------------------------------------------------

TEST_F(NativeSave, FollowsLinksToTheFileTheyNameAndKeepsThem) {
  // A link text that begins with '@' stands for an absolute path below the case's folder, which is
  // known only at run time. `replaced` keeps the link's folder and the ".." unresolved: B/link
  // with the text ../A/doc gives B/../A/doc, since the save reports the joined path, not a
  // normalized one.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links; // link (in B) -> text
    const char* replaced;                                   // under the case's folder
    bool old;
  } cases[] = {
      {"relative, into another folder", {{"B/link", "../A/doc"}}, "B/../A/doc", true},
      {"a chain: relative, absolute, relative",
       {{"B/link", "hop1"}, {"B/hop1", "@/B/hop2"}, {"B/hop2", "../A/doc"}},
       "B/../A/doc",
       true},
      {"dangling: names the file to create", {{"B/link", "../A/fresh"}}, "B/../A/fresh", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pointer difference is the index of the case, so the cases work in case0, case1 and case2
    // and cannot see each other's files.
    const std::string base = sub(std::string("case") + std::to_string(&c - cases));
    sfs::create_directories(base + "/A");
    sfs::create_directories(base + "/B");
    spit(base + "/A/doc", "old", 0640);
    for (const auto& link : c.links) {
      std::string text = link.second;
      if (text[0] == '@') text = base + text.substr(1);
      ASSERT_EQ(::symlink(text.c_str(), (base + "/" + link.first).c_str()), 0);
    }
    const std::u16string replaced = saveNative(base + "/B/link", "new", ".bak");
    const std::string expected = base + "/" + c.replaced;
    EXPECT_EQ(replaced, u16(expected));
    EXPECT_EQ(slurp(expected), "new");
    EXPECT_TRUE(sfs::is_symlink(base + "/B/link")) << "the link stays";
    std::vector<std::string> inB;
    for (const auto& link : c.links)
      inB.push_back(sfs::path(link.first).filename().string());
    // The vectors are compared position by position, so the order in which the links are followed
    // has to become name order: link, hop1, hop2 turns into hop1, hop2, link.
    std::sort(inB.begin(), inB.end());
    EXPECT_EQ(namesIn(base + "/B"), inB) << "nothing beside the link";
    if (c.old) {
      EXPECT_EQ(namesIn(base + "/A"), (std::vector<std::string>{"doc", "doc.bak"}));
      EXPECT_EQ(slurp(base + "/A/doc.bak"), "old");
      // The new file takes over the mode that spit() gave the old one, 0640, not the default for a
      // new file.
      EXPECT_EQ(statOf(base + "/A/doc").st_mode & 07777, 0640u);
    } else {
      // A backup suffix was passed here as well, but the dangling link had no old file behind it,
      // so no fresh.bak appears. The doc beside it is a bystander that must stay untouched.
      EXPECT_EQ(namesIn(base + "/A"), (std::vector<std::string>{"doc", "fresh"}));
      EXPECT_EQ(slurp(base + "/A/doc"), "old");
    }
  }
}

TEST_F(NativeSave, LoopsAndOverlongChainsFailWithEloopBeforeAnythingIsMade) {
  // Each of the two links names the other, so following them never reaches a file.
  ASSERT_EQ(::symlink("b", path("a").c_str()), 0);
  ASSERT_EQ(::symlink("a", path("b").c_str()), 0);
  // 41 links before the file: one more than the kernel follows.
  for (int i = 0; i < 41; ++i)
    ASSERT_EQ(
        ::symlink(("l" + std::to_string(i + 1)).c_str(), path("l" + std::to_string(i)).c_str()), 0);
  // The end of the chain is a plain file. A save to l0 crosses the links l0 to l40, which is 41 of
  // them; a save to l1 crosses 40.
  spit(path("l41"), "old");
  // Taken after the links are planted, so an equal listing at the end shows that neither failed
  // attempt left a temporary file.
  const std::vector<std::string> before = namesIn(path());
  for (const char* target : {"a", "l0"}) {
    SCOPED_TRACE(target);
    try {
      // The constructor itself has to throw, before any content is given. ADD_FAILURE() does not
      // leave the test, so the second target is still tried.
      fs::save_file file(upath(target));
      ADD_FAILURE() << "followed";
    } catch (const fs::SystemError& e) {
      EXPECT_EQ(e.system_error(), static_cast<unsigned>(ELOOP));
      EXPECT_EQ(e.path(), upath(target));
    }
  }
  EXPECT_EQ(namesIn(path()), before);
  // 40 links are followed, as the kernel follows them.
  EXPECT_EQ(saveNative(path("l1"), "new"), upath("l41"));
  EXPECT_EQ(slurp(path("l41")), "new");
}

TEST_F(NativeSave, WithoutFollowingLinksTheLinkItselfIsReplaced) {
  spit(path("real"), "old", 0600);
  ASSERT_EQ(::symlink("real", path("link").c_str()), 0);
  fs::save_options options;
  // The last part of the path is then not resolved, so the link counts as the thing to replace and
  // the file behind it is not involved.
  options.follow_links = false;
  fs::save_file file(upath("link"), options);
  EXPECT_EQ(file.replaced_path(), upath("link"));
  EXPECT_FALSE(file.has_old_file()) << "a link is no file to back up";
  file.buffer().sputn("new", 3);
  // The steps build on each other: content goes into the buffer, finish() ends it, keep_backup()
  // follows where a backup is wanted, and install() puts the new file at the name.
  file.finish();
  file.install();
  EXPECT_FALSE(sfs::is_symlink(path("link")));
  EXPECT_EQ(slurp(path("link")), "new");
  EXPECT_EQ(slurp(path("real")), "old");
  EXPECT_EQ(statOf(path("real")).st_mode & 07777, 0600u);
}

TEST_F(NativeSave, AFolderAtTheTargetFailsBeforeAnythingIsMade) {
  sub("folder");
  ASSERT_EQ(::symlink("folder", path("to-folder").c_str()), 0);
  ASSERT_EQ(::symlink("folder/", path("to-folder-slash").c_str()), 0);
  const std::vector<std::string> before = namesIn(path());
  // The same folder is reached by its name, through a link, through a link whose text ends in a
  // slash, and with a final "/.". The last two do not end in a plain file name. The failure has to
  // repeat the caller's spelling, not the folder the link leads to.
  for (const char* target : {"folder", "to-folder", "to-folder-slash", "folder/."}) {
    SCOPED_TRACE(target);
    try {
      fs::save_file file(upath(target));
      ADD_FAILURE() << "no failure";
    } catch (const fs::FileIsDirectory& e) {
      EXPECT_EQ(e.path(), upath(target));
      EXPECT_EQ(e.system_error(), static_cast<unsigned>(EISDIR));
    }
  }
  EXPECT_EQ(namesIn(path()), before);
  // The listing of the parent would not show a temporary file made inside the folder, so the
  // folder is looked at separately.
  EXPECT_TRUE(namesIn(path("folder")).empty());
}

// ---- backup -----------------------------------------------------------------

TEST_F(NativeSave, TheBackupIsTheOldFileItselfAndReplacesWhatIsAtItsName) {
  struct Case {
    const char* name;
    // Runs once pkg is complete, since the hard link case needs the finished file. An ASSERT in
    // one of these functions leaves only that function, not the test.
    std::function<void(const std::string&)> plant; // what is at pkg.bak before the save
  } cases[] = {
      {"nothing", [](const std::string&) {}},
      {"an older backup", [](const std::string& d) { spit((d + "/pkg.bak"), "older", 0444); }},
      {"a link to another file, which stays as it is",
       [](const std::string& d) {
         spit((d + "/elsewhere"), "elsewhere", 0600);
         ASSERT_EQ(::symlink("elsewhere", (d + "/pkg.bak").c_str()), 0);
       }},
      {"a hard link of the old file",
       [](const std::string& d) {
         // Both names then belong to one inode. POSIX rename() does nothing when source and
         // destination are links to the same file and leaves both names, so a temporary link
         // renamed onto pkg.bak would stay behind; the listing at the end would show it.
         ASSERT_EQ(::link((d + "/pkg").c_str(), (d + "/pkg.bak").c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder. Removing pkg also makes spit() create a new inode instead of
    // truncating the one that the last case left. Names that do not exist make unlink() fail,
    // which is harmless here.
    for (const char* name : {"pkg", "pkg.bak", "elsewhere"})
      ::unlink(path(name).c_str());
    spit(path("pkg"), "old", 0640);
    // UTIME_OMIT leaves the access time alone. The modification time is set far into the past, so
    // a backup written afresh during the save would show a different one.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path("pkg").c_str(), times, 0), 0);
    c.plant(path());
    // Read after plant(), because the inode and times to compare with are those of pkg just before
    // the save.
    const struct stat old = statOf(path("pkg"));
    saveNative(path("pkg"), "new", ".bak");
    const struct stat backup = statOf(path("pkg.bak"));
    EXPECT_EQ(backup.st_ino, old.st_ino) << "the old file itself, not a copy";
    EXPECT_EQ(backup.st_mode & 07777, 0640u);
    EXPECT_EQ(backup.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(slurp(path("pkg.bak")), "old");
    EXPECT_EQ(slurp(path("pkg")), "new");
    EXPECT_EQ(statOf(path("pkg")).st_mode & 07777, 0640u);
    std::vector<std::string> expected = {"pkg", "pkg.bak"};
    // Only the link case makes this file. Its unchanged content shows that the link at pkg.bak was
    // replaced and not written through. It sorts before pkg, so it goes to the front of the
    // expected names.
    if (sfs::exists(path("elsewhere"))) {
      EXPECT_EQ(slurp(path("elsewhere")), "elsewhere");
      expected.insert(expected.begin(), "elsewhere");
    }
    EXPECT_EQ(namesIn(path()), expected) << "nothing left behind";
  }
}

TEST_F(NativeSave, AFailedBackupNamesTheBackupAndLeavesEverythingAsItWas) {
  sub("bak-folder");
  sub("other");
  const std::string longName(300, 'b');
  struct Case {
    const char* name;
    std::string backup;
    int err;
  } cases[] = {
      {"a folder at the backup name", path("bak-folder"), EISDIR},
      {"a name over 255 bytes", path(longName), ENAMETOOLONG},
      {"another folder", path("other/pkg.bak"), EINVAL},
      {"the package's own name", path("pkg"), EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spit(path("pkg"), "old");
    {
      // The save is destroyed at the end of this block without install(), so the listing after it
      // also shows that an abandoned save removes its temporary file.
      fs::save_file file(upath("pkg"));
      file.buffer().sputn("new", 3);
      file.finish();
      try {
        file.keep_backup(u16(c.backup));
        ADD_FAILURE() << "no failure";
      } catch (const fs::FsysExceptionBase& e) {
        EXPECT_EQ(e.path(), u16(c.backup)) << e.what();
        EXPECT_EQ(e.system_error(), static_cast<unsigned>(c.err)) << e.what();
      }
    }
    EXPECT_EQ(slurp(path("pkg")), "old");
    EXPECT_EQ(namesIn(path()), (std::vector<std::string>{"bak-folder", "other", "pkg"}));
    EXPECT_TRUE(namesIn(path("bak-folder")).empty());
    EXPECT_TRUE(namesIn(path("other")).empty());
  }
}

// ---- a new file ---------------------------------------------------------------

TEST_F(NativeSave, ANewFileGets0644LessTheUmask) {
  // The expected mode is 0644 with the bits of the mask cleared: 027 takes away group write and
  // all rights of others, which leaves 0640. A mask of 0 still gives 0644, not 0666.
  const struct {
    mode_t mask;
    mode_t mode;
  } cases[] = {{022, 0644}, {077, 0600}, {027, 0640}, {0, 0644}};
  for (const auto& c : cases) {
    // The mask is printed in decimal, so the case 022 shows as 18 and its file is named new18.
    SCOPED_TRACE(std::to_string(c.mask));
    const std::string target = path("new" + std::to_string(c.mask));
    // The umask belongs to the whole process, so it is changed in a child and the test process
    // keeps its own.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::umask(c.mask);
      bool ok = fs::process_umask() == c.mask;
      try {
        saveNative(target, "new");
      } catch (...) {
        // An exception that left this block would carry the child on into the test framework as a
        // second test run. It becomes an exit code instead, which the parent checks.
        ok = false;
      }
      // The mask is read, not changed.
      ok = ok && ::umask(0) == c.mask;
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(statOf(target).st_mode & 07777, c.mode);
  }
}

// ---- what failures name -----------------------------------------------------------

TEST_F(NativeSave, FailuresNameTheCallersPathsNeverTheTemporaryFile) {
  spit(path("pkg"), "old");
  {
    SCOPED_TRACE("a missing source");
    fs::save_file file(upath("pkg"));
    try {
      file.copy_from(upath("missing"));
      ADD_FAILURE();
    } catch (const fs::PathNotFound& e) {
      EXPECT_EQ(e.path(), upath("missing"));
    }
  }
  {
    SCOPED_TRACE("a target in a missing folder");
    try {
      fs::save_file file(upath("nowhere/pkg"));
      ADD_FAILURE();
    } catch (const fs::PathNotFound& e) {
      EXPECT_EQ(e.path(), upath("nowhere/pkg"));
    }
  }
  {
    SCOPED_TRACE("a folder put at the target while the content is written");
    ::unlink(path("pkg").c_str());
    fs::save_file file(upath("pkg"));
    file.buffer().sputn("new", 3);
    file.finish();
    // This makes pkg a folder with something in it, at a name that was free when the save began. A
    // file cannot be renamed over a folder, so install() must fail, and with the caller's path
    // although a temporary file took part in the step.
    sub("pkg/inside");
    try {
      file.install();
      ADD_FAILURE();
    } catch (const fs::FsysExceptionBase& e) {
      EXPECT_EQ(e.path(), upath("pkg")) << e.what();
      EXPECT_FALSE(file.installed());
    }
  }
  // By now each save above has been destroyed. The pkg that remains is the folder made in the last
  // block.
  EXPECT_EQ(namesIn(path()), std::vector<std::string>{"pkg"}) << "no temporary file left";
}

// A folder that its user may write but not read (0300) is reached by path:
// the save works there, without the folder sync it cannot make.
TEST_F(NativeSave, AFolderThatMayBeWrittenButNotReadStillTakesASave) {
  // Root is needed to give the folder away, but the save has to run as the other user, because
  // root is not held back by the permission bits.
  OPCFS_SKIP_UNLESS_ROOT();
  const std::string folder = sub("drop");
  spit(folder + "/pkg", "old", 0600);
  ASSERT_EQ(::chown((folder + "/pkg").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
  // 0300 gives the owner write and search but no read: names in the folder can be created, opened
  // and renamed, while opening the folder itself for reading or listing it fails.
  ASSERT_EQ(::chmod(folder.c_str(), 0300), 0);
  EXPECT_EQ(opcfs_test::runUnprivileged([&] {
              try {
                saveNative(folder + "/pkg", "new", ".bak");
                return true;
              } catch (...) {
                return false;
              }
            }),
            0);
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  EXPECT_EQ(slurp(folder + "/pkg"), "new");
  EXPECT_EQ(slurp(folder + "/pkg.bak"), "old");
  EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"pkg", "pkg.bak"}));
}

// ---- other users' links and folders (root only) ----------------------------------

// Everything that happens to a folder and the files in it, seen by inotify.
class Watch {
public:
  // Without IN_NONBLOCK the read in events() would wait for ever once the queue is empty. Watching
  // begins here, so what the test did to the files earlier is not counted.
  explicit Watch(const std::vector<std::string>& paths)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const std::string& p : paths)
      EXPECT_GE(::inotify_add_watch(fd_, p.c_str(), IN_ALL_EVENTS), 0) << p;
  }
  ~Watch() { ::close(fd_); }
  /// The number of events so far.
  int events() const {
    // The buffer is read as inotify_event structures and must be aligned for them. It has to hold
    // at least one event with the longest name, or read() would fail.
    alignas(struct inotify_event) char buf[4096];
    int n = 0;
    for (;;) {
      // Reading removes the events from the queue, so a second call would count only those that
      // came after the first.
      const ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got <= 0) return n;
      for (char* p = buf; p < buf + got;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(p);
        ++n;
        // An event is a fixed header followed by `len` bytes of name, padding included; the next
        // one starts after both.
        p += sizeof(struct inotify_event) + e->len;
      }
    }
  }

private:
  int fd_;
};

TEST_F(NativeSave, ALinkAnotherUserPlantedIsRefusedAndNothingIsTouched) {
  OPCFS_SKIP_UNLESS_ROOT();
  // Root's secret in a root-only folder, and the second user's own file.
  const std::string vault = sub("vault");
  ASSERT_EQ(::chmod(vault.c_str(), 0700), 0);
  spit(vault + "/secret", "secret", 0600);
  const std::string theirs = sub("theirs");
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
  spit(theirs + "/mine", "mine", 0666);
  ASSERT_EQ(::chown((theirs + "/mine").c_str(), kNobody, kNobody), 0);

  // Two kinds of root-owned folder that the second user can write to are combined with two link
  // targets. The links to the user's own file show that the refusal depends on who planted the
  // link, not on where it leads.
  struct Case {
    const char* name;
    mode_t mode;
    gid_t group;
    std::string linkTo;
  } cases[] = {
      {"sticky shared folder, link to root's secret", 01777, 0, vault + "/secret"},
      {"group-writable folder, link to root's secret", 0770, kNobody, vault + "/secret"},
      {"sticky shared folder, link to the user's own file", 01777, 0, theirs + "/mine"},
      {"group-writable folder, link to the user's own file", 0770, kNobody, theirs + "/mine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shared = sub("shared" + std::to_string(&c - cases));
    ASSERT_EQ(::chown(shared.c_str(), 0, c.group), 0);
    ASSERT_EQ(::chmod(shared.c_str(), c.mode), 0);
    const std::string target = shared + "/pkg";
    // The link has to be created as the second user so that it belongs to them. A link made by
    // root in the same sticky folder is followed, as the next test shows.
    ASSERT_EQ(opcfs_test::runUnprivileged(
                  [&] { return ::symlink(c.linkTo.c_str(), target.c_str()) == 0; }),
              0);
    const std::string linked = c.linkTo;
    const struct stat before = statOf(linked);
    const Watch watch({vault, vault + "/secret", theirs, theirs + "/mine"});
    try {
      // This runs as root, who could read and replace both linked files, so the permission bits
      // would not stop the save.
      saveNative(target, "root's new content", ".bak");
      ADD_FAILURE() << "the planted link was followed";
    } catch (const fs::AccessDenied& e) {
      EXPECT_EQ(e.path(), u16(target)) << "names the link";
      EXPECT_EQ(e.system_error(), static_cast<unsigned>(EACCES));
    }
    // Counted before the test itself lists or reads these folders, which would add events of its
    // own. That is also why the checks of their content wait until after the loop.
    EXPECT_EQ(watch.events(), 0) << "something was read, written or changed there";
    const struct stat after = statOf(linked);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_size, before.st_size);
    // The change time moves with a write, a new mode, a new owner or a new hard link, even if the
    // other values were put back.
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    EXPECT_EQ(namesIn(shared), std::vector<std::string>{"pkg"});
    EXPECT_TRUE(sfs::is_symlink(target));
  }
  EXPECT_EQ(namesIn(vault), std::vector<std::string>{"secret"});
  EXPECT_EQ(namesIn(theirs), std::vector<std::string>{"mine"});
  EXPECT_EQ(slurp(vault + "/secret"), "secret");
  EXPECT_EQ(slurp(theirs + "/mine"), "mine");
}

TEST_F(NativeSave, LinksOfTheUserOrOfTheFoldersOwnerAreFollowed) {
  OPCFS_SKIP_UNLESS_ROOT();
  struct Case {
    const char* name;
    uid_t folderOwner;
    uid_t linkOwner;
  } cases[] = {
      {"root's own link in a shared sticky folder", 0, 0},
      {"the folder owner's link in their folder", kNobody, kNobody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = sub("f" + std::to_string(&c - cases));
    ASSERT_EQ(::chown(folder.c_str(), c.folderOwner, c.folderOwner), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folderOwner == 0 ? 01777 : 0755), 0);
    spit(folder + "/doc", "old", 0644);
    ASSERT_EQ(::symlink("doc", (folder + "/pkg").c_str()), 0);
    // lchown() changes the link itself; chown() would follow it and give away doc instead.
    ASSERT_EQ(::lchown((folder + "/pkg").c_str(), c.linkOwner, c.linkOwner), 0);
    EXPECT_EQ(saveNative(folder + "/pkg", "new"), u16(folder + "/doc"));
    EXPECT_EQ(slurp(folder + "/doc"), "new");
    EXPECT_TRUE(sfs::is_symlink(folder + "/pkg"));
  }
}

// A link to a file whose folder the user may not write fails as a save in
// that folder would, naming the file the link leads to; nothing changes.
TEST_F(NativeSave, ALinkIntoAFolderTheUserMayNotWriteFailsAsThatFolderWould) {
  OPCFS_SKIP_UNLESS_ROOT();
  const std::string closed = sub("closed");
  // The file is writable by everyone, yet that does not help: a save replaces the file by a new
  // one, which takes write permission on the folder.
  spit(closed + "/doc", "root's", 0666);
  const std::string own = sub("own");
  ASSERT_EQ(::chown(own.c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(opcfs_test::runUnprivileged([&] {
              if (::symlink((closed + "/doc").c_str(), (own + "/link").c_str()) != 0) return false;
              try {
                saveNative(own + "/link", "theirs", ".bak");
              } catch (const fs::AccessDenied& e) {
                // The link was made by the user in their own folder, so following it is allowed
                // and the failure belongs to the place it leads to. Any other exception falls
                // through to `return false`.
                return e.path() == u16(closed + "/doc") && e.system_error() == EACCES;
              } catch (...) {
              }
              return false;
            }),
            0);
  EXPECT_EQ(slurp(closed + "/doc"), "root's");
  EXPECT_EQ(namesIn(closed), std::vector<std::string>{"doc"});
  EXPECT_EQ(namesIn(own), std::vector<std::string>{"link"});
}

// The second user owns the folder that holds the target's folder and swaps
// that folder for a link to a root-only folder, again and again, while root
// saves. Every step of a save is relative to the folder it opened first:
// with the swaps starting once it is open, every save lands there; with
// swaps at any time, a save lands whole in one folder or fails, and no
// temporary file is ever left anywhere.
TEST_F(NativeSave, AFolderSwappedForALinkNeverMovesASave) {
  OPCFS_SKIP_UNLESS_ROOT();
  const std::string home = sub("home");
  ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
  const std::string proj = sub("home/proj");
  ASSERT_EQ(::chown(proj.c_str(), kNobody, kNobody), 0);
  const std::string evil = home + "/evil";
  const std::string vault = sub("vault");
  ASSERT_EQ(::chmod(vault.c_str(), 0700), 0);
  spit(vault + "/keep", "keep", 0600);
  // Exchanging the names proj and evil makes home/proj the link to the vault and home/evil the
  // real folder; a second exchange restores both.
  ASSERT_EQ(::symlink(vault.c_str(), evil.c_str()), 0);
  ASSERT_EQ(::lchown(evil.c_str(), kNobody, kNobody), 0);
  const std::string target = proj + "/T";
  spit(target, "old");

  int command[2], reply[2];
  ASSERT_EQ(::pipe(command), 0);
  ASSERT_EQ(::pipe(reply), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // In the child the group is changed before the user, since a process that has given up root may
  // no longer change its group. It also closes its copy of the command pipe's write end, or it
  // would never see the end of that pipe.
  if (child == 0) {
    // Races on 'r' until 's', then puts the real folder back and reports
    // how many swaps it made; ends on 'q' or a closed pipe.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(99);
    ::close(command[1]);
    ::close(reply[0]);
    char c;
    while (::read(command[0], &c, 1) == 1 && c == 'r') {
      long swaps = 0;
      struct pollfd stop = {command[0], POLLIN, 0};
      // poll() with a timeout of 0 only looks whether a command is waiting. The limit ends the
      // spinning if none comes; the read after the loop then waits for the 's'.
      for (long i = 0; i < 2000000 && ::poll(&stop, 1, 0) == 0; ++i)
        swaps += ::renameat2(AT_FDCWD, proj.c_str(), AT_FDCWD, evil.c_str(), RENAME_EXCHANGE) == 0;
      if (::read(command[0], &c, 1) != 1) break;
      // An even number of exchanges leaves the names as they were. After an odd number, say 7, one
      // more is needed; it is not included in the reported count.
      if (swaps % 2 != 0 &&
          ::renameat2(AT_FDCWD, proj.c_str(), AT_FDCWD, evil.c_str(), RENAME_EXCHANGE) != 0)
        ::_exit(98);
      if (::write(reply[1], &swaps, sizeof swaps) != static_cast<ssize_t>(sizeof swaps))
        ::_exit(97);
    }
    ::_exit(0);
  }
  ::close(command[0]);
  ::close(reply[1]);
  long totalSwaps = 0;
  // Waiting for the reply guarantees that the real folder is back at proj, so the checks after a
  // race can use plain paths. If `during` threw, the 's' would not be sent, which is why the free
  // race catches the save's failures inside its callback.
  const auto race = [&](const std::function<void()>& during) {
    ASSERT_EQ(::write(command[1], "r", 1), 1);
    during();
    ASSERT_EQ(::write(command[1], "s", 1), 1);
    long swaps = 0;
    ASSERT_EQ(::read(reply[0], &swaps, sizeof swaps), static_cast<ssize_t>(sizeof swaps));
    totalSwaps += swaps;
  };
  // Looks through the three real folders that a save could reach, for names that end in ".tmp"
  // with something before it.
  const auto temporaries = [&] {
    std::vector<std::string> found;
    for (const std::string& folder : {home, proj, vault})
      for (const std::string& name : namesIn(folder))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0)
          found.push_back(folder + "/" + name);
    return found;
  };
  const std::string content(256 * 1024, 'n');

  // Swaps once the folder is open: every save acts in it.
  std::string previous = "old";
  for (int i = 0; i < 40; ++i) {
    // The number in front makes the content of each save different, so an equal file can only come
    // from this one.
    const std::string mine = std::to_string(i) + content;
    // The save is created before the race starts, while proj is still the real folder. Created
    // inside the callback, it could open the vault instead, as in the second loop.
    fs::save_file file(u16(target));
    race([&] {
      file.buffer().sputn(mine.data(), static_cast<std::streamsize>(mine.size()));
      file.finish();
      file.keep_backup(u16(target + ".bak"));
      file.install();
    });
    // ASSERT_TRUE with == keeps the 256 KiB strings out of a failure message, where ASSERT_EQ
    // would print them.
    ASSERT_TRUE(slurp(target) == mine) << "save " << i << " is not in the folder it opened";
    ASSERT_TRUE(slurp(target + ".bak") == previous) << "save " << i << ": no backup beside it";
    ASSERT_EQ(namesIn(vault), std::vector<std::string>{"keep"}) << "save " << i;
    ASSERT_EQ(namesIn(proj), (std::vector<std::string>{"T", "T.bak"})) << "save " << i;
    // The next backup must hold exactly this content; the first one holds "old".
    previous = mine;
  }

  // Swaps at any time: whole in one folder, or failed.
  int landed = 0, failed = 0;
  for (int i = 0; i < 40; ++i) {
    const std::string mine = "free" + std::to_string(i) + content;
    bool ok = false;
    race([&] {
      try {
        saveNative(target, mine, ".bak");
        ok = true;
      } catch (const fs::FsysExceptionBase&) {
      }
    });
    // The folders are back in place, so `target` is the real folder again, and a T in the vault
    // comes from a save that found the link when it opened its folder.
    const bool inProj = slurp(target) == mine;
    const bool inVault = slurp(vault + "/T") == mine;
    EXPECT_EQ(ok, inProj || inVault) << "save " << i << " reported what did not happen";
    EXPECT_FALSE(inProj && inVault);
    landed += inVault;
    failed += !ok;
    // The message is evaluated only when the assertion fails, so front() is not called on an empty
    // list.
    ASSERT_TRUE(temporaries().empty()) << temporaries().front();
  }
  ::close(command[1]);
  // The command pipe is closed by now, so the child's read() returns 0, its loop ends and
  // waitpid() does not hang.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // If no exchange ever succeeded, for example on a file system without RENAME_EXCHANGE, the
  // checks above would pass without having tested a race.
  EXPECT_GT(totalSwaps, 0) << "the race never ran";
  std::printf("[race] %ld swaps; free race: %d saves opened the linked folder, %d failed\n",
              totalSwaps, landed, failed);
}

} // namespace
