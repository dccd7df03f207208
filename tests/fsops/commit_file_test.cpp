// SPDX-License-Identifier: Apache-2.0
// The save object on every route: the library's own back-ends (native
// paths, a class derived from them, "file" IRIs), a share without pending
// files and a caller's own back-end (both through a private local file).
// What it writes, keeps and drops, and how a failed write fails the commit.

#include "fsops/memory_file_system_ops.hpp"
#include "fsops/safe_save.hpp"
#include "support/save_routes.hpp"

#include <opc/commit_file.hpp>
#include <opc/local_file_system_ops.hpp>
#include <opc/virtual_file_system_ops.hpp>

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using U16 = std::u16string;
using boost::system::error_code;
using opcfs_test::keepBackup;
using opcfs_test::u16;

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777u) : 0u;
}

/// One route of the save: the back-end and what it holds, read back through
/// the back-end's own operations.
struct Route {
  const char* name;
  opc::FileSystemOps* ops;
  std::function<U16(const std::string&)> path;
  /// Every name the back-end holds under the test's folder.
  std::function<std::vector<std::string>()> names;
};

class CommitFileTest : public opcfs_test::SaveRoutesTest {
protected:
  std::vector<Route> routes() {
    const auto native = [this](const std::string& n) { return upath(n); };
    const auto nativeNames = [this] { return opcfs_test::namesIn(path()); };
    return {
        {"native path", &local_, native, nativeNames},
        {"derived class", &derived_, native, nativeNames},
        {"\"file\" IRI", &virtual_, [this](const std::string& n) { return u"file://" + upath(n); },
         nativeNames},
        {"share without pending files", &virtual_,
         [](const std::string& n) { return u"share://host/docs/" + u16(n); },
         [this] {
           std::vector<std::string> names;
           for (const auto& [iri, node] : share_->nodes)
             if (iri.rfind(u"share://host/docs/", 0) == 0) names.push_back(opcfs_test::narrow(iri));
           return names;
         }},
        {"caller's own back-end", &memory_, [](const std::string& n) { return u"/m/" + u16(n); },
         [this] {
           std::vector<std::string> names;
           for (const auto& [name, entry] : memory_.entries)
             names.push_back(opcfs_test::narrow(name));
           return names;
         }},
    };
  }

  static std::string read(opc::FileSystemOps& ops, const U16& path) {
    auto in = ops.createInputStream(path, std::ios_base::binary);
    return std::string(std::istreambuf_iterator<char>(*in), std::istreambuf_iterator<char>());
  }
  static void write(opc::FileSystemOps& ops, const U16& path, const std::string& content) {
    auto out = ops.createOutputStream(path, std::ios_base::binary | std::ios_base::trunc);
    *out << content;
    out->flush();
  }

  opcfs_test::MemoryFileSystemOps memory_;
};

TEST_F(CommitFileTest, WritesCommitsAndKeepsTheBackupOnEveryRoute) {
  const std::string big(300000, 'x'); // more than any stream buffer
  for (const Route& r : routes()) {
    SCOPED_TRACE(r.name);
    opc::FileSystemOps& ops = *r.ops;
    const U16 target = r.path("pkg");
    write(ops, target, "old");

    std::vector<U16> reported;
    opc::CommitOptions options = keepBackup();
    options.backupCreatedFcn([&](const U16& name) { reported.push_back(name); });
    opc::CommitFile save(ops, target, options);
    EXPECT_EQ(save.target(), target);
    save.stream() << "new " << big;
    EXPECT_EQ(read(ops, target), "old") << "the target changed before the commit";
    save.commit();

    EXPECT_EQ(read(ops, target), "new " + big);
    EXPECT_EQ(read(ops, target + u".bak"), "old");
    EXPECT_EQ(reported, std::vector<U16>{target + u".bak"});
    std::vector<std::string> expected = {opcfs_test::narrow(r.path("pkg")),
                                         opcfs_test::narrow(r.path("pkg.bak"))};
    if (r.ops == &local_ || r.ops == &derived_ || target.rfind(u"file:", 0) == 0)
      expected = {"pkg", "pkg.bak"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(r.names(), expected) << "something of the save was left behind";

    // A new target, without a backup.
    opc::CommitFile fresh(ops, r.path("fresh"));
    fresh.stream() << "fresh";
    fresh.commit();
    EXPECT_EQ(read(ops, r.path("fresh")), "fresh");
    ops.remove(r.path("fresh"));
  }
}

TEST_F(CommitFileTest, DroppedOrDiscardedSavesLeaveEveryNameUntouched) {
  for (const Route& r : routes()) {
    SCOPED_TRACE(r.name);
    opc::FileSystemOps& ops = *r.ops;
    write(ops, r.path("pkg"), "old");
    const auto before = r.names();
    {
      opc::CommitFile dropped(ops, r.path("pkg"), keepBackup());
      dropped.stream() << "never";
      opc::CommitFile fresh(ops, r.path("new-one"));
      fresh.stream() << "never";
    }
    opc::CommitFile discarded(ops, r.path("pkg"), keepBackup());
    discarded.stream() << "never";
    discarded.discard();
    discarded.discard(); // twice is harmless
    EXPECT_EQ(read(ops, r.path("pkg")), "old");
    EXPECT_EQ(r.names(), before);

    // A discarded or committed save cannot be committed (again).
    error_code ec;
    discarded.commit(ec);
    EXPECT_EQ(ec.value(), EINVAL);
    opc::CommitFile once(ops, r.path("pkg"));
    once.stream() << "once";
    once.commit();
    once.commit(ec);
    EXPECT_EQ(ec.value(), EINVAL);
    EXPECT_EQ(read(ops, r.path("pkg")), "once");
    ops.remove(r.path("pkg"));
  }
}

TEST_F(CommitFileTest, MovedSavesCommitOnce) {
  writeFile("pkg", "old");
  opc::CommitFile first(local_, upath("pkg"));
  first.stream() << "moved";
  opc::CommitFile second(std::move(first));
  EXPECT_TRUE(first.stream().bad());
  error_code ec;
  first.commit(ec);
  EXPECT_EQ(ec.value(), EINVAL);
  EXPECT_EQ(readFile("pkg"), "old");
  opc::CommitFile third(local_, upath("other"));
  third = std::move(second); // the save of "other" is dropped
  third.commit();
  EXPECT_EQ(readFile("pkg"), "moved");
  EXPECT_FALSE(fs::exists(path("other")));
}

// A save that cannot start says why in both flavours; the error-code one
// keeps a stream that takes nothing and says it again at commit().
TEST_F(CommitFileTest, ASaveThatCannotStartReportsInBothFlavours) {
  const U16 target = upath("no-such-folder/pkg");
  try {
    opc::CommitFile save(local_, target);
    FAIL() << "no exception";
  } catch (const opc::Exception& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_EQ(std::string(e.what()).rfind("CommitFile failed: Could not commit changes:  ", 0), 0u)
        << e.what();
  }
  error_code ec;
  opc::CommitFile save(local_, target, opc::CommitOptions(), ec);
  EXPECT_EQ(ec.value(), ENOENT);
  save.stream() << "lost";
  EXPECT_TRUE(save.stream().bad());
  error_code again;
  save.commit(again);
  EXPECT_EQ(again, ec);
  try {
    save.commit();
    FAIL() << "no exception";
  } catch (const opc::Exception& e) {
    EXPECT_EQ(e.code(), ec);
    EXPECT_EQ(std::string(e.what()).rfind("commit failed: Could not commit changes:  ", 0), 0u)
        << e.what();
  }
}

// A caller's back-end whose final write-out fails: the commit fails with the
// stream's failure and the target stays.
TEST_F(CommitFileTest, AFailedWriteOutOfACallersBackEndFailsTheCommit) {
  memory_.addFile(u"/m/pkg", "old");
  memory_.writeCapacity = 10;
  opc::CommitFile save(memory_, u"/m/pkg", keepBackup());
  save.stream() << std::string(100, 'n');
  error_code ec;
  save.commit(ec);
  EXPECT_TRUE(ec.failed());
  EXPECT_EQ(memory_.content(u"/m/pkg"), "old");
  EXPECT_EQ(memory_.othersThan({u"/m/pkg", u"/m/pkg.bak"}), std::vector<U16>{});
}

// A new target gets 0644 limited by the umask on every route that holds modes.
TEST_F(CommitFileTest, ANewTargetRespectsTheUmask) {
  for (const mode_t mask : {022u, 077u, 027u}) {
    const mode_t old = ::umask(mask);
    const unsigned expected = 0644u & ~mask;
    for (const Route& r : routes()) {
      if (r.ops == &virtual_ && r.path("x").rfind(u"share:", 0) == 0) continue; // no modes
      SCOPED_TRACE(std::string(r.name) + ", umask " + std::to_string(mask));
      // "file" IRIs show only the writable flag: the native mode is looked at.
      const auto mode = [&] {
        return r.ops == &memory_ ? memory_.perms(u"/m/fresh") : modeOf(path("fresh"));
      };
      opc::CommitFile save(*r.ops, r.path("fresh"));
      save.stream() << "fresh";
      save.commit();
      EXPECT_EQ(mode(), expected);
      r.ops->remove(r.path("fresh"));
      // replaceFileWithBackup alike.
      writeFile("src", "src");
      r.ops->replaceFileWithBackup(r.path("fresh"), local_, upath("src"), opc::CommitOptions());
      EXPECT_EQ(mode(), expected);
      r.ops->remove(r.path("fresh"));
    }
    ::umask(old);
  }
}

// A real full disk: 2 MiB written into a 1 MiB tmpfs fails the commit with
// 28 (ENOSPC) on every route, and nothing is replaced or left behind. For
// the routes through a private local file, it is that file's folder (the
// temporary folder) that fills up, as a small /tmp would.
TEST_F(CommitFileTest, AFullDiskFailsTheCommitWithItsOwnCode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs in a mount namespace";
  const std::string small = path("small");
  fs::create_directories(small);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0)
      _exit(77);
    ::setenv("TMPDIR", small.c_str(), 1);
    const std::string big(2 << 20, 'b');
    int step = 10;
    for (const Route& r : routes()) {
      const bool native = r.ops == &local_ || r.ops == &derived_ || r.ops == &virtual_;
      const bool share = r.path("x").rfind(u"share:", 0) == 0;
      const U16 target = native && !share
                             ? (r.ops == &virtual_ ? u"file://" : u"") + u16(small + "/pkg")
                             : r.path("pkg");
      write(*r.ops, target, "old");
      error_code ec;
      opc::CommitFile save(*r.ops, target, keepBackup(), ec);
      if (ec.failed()) _exit(step);
      save.stream() << big;
      save.commit(ec);
      if (ec.value() != ENOSPC) _exit(step + 1);
      if (read(*r.ops, target) != "old") _exit(step + 2);
      if (r.ops->exists(target + u".bak")) _exit(step + 3);
      r.ops->remove(target);
      if (!fs::is_empty(small)) _exit(step + 4);
      step += 10;
    }
    _exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no tmpfs in a private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "route " << WEXITSTATUS(status) / 10 << " (in the order of routes()), check "
      << WEXITSTATUS(status) % 10;
}

} // namespace

namespace {

// A save through a link updates the file it names, in that file's folder,
// with the backup beside it, and the link stays; followLinks(false) replaces
// the link itself. Both ways of saving, on every route over native files.
TEST_F(CommitFileTest, LinksAreFollowedUnlessAskedNot) {
  fs::create_directories(path("A"));
  fs::create_directories(path("B"));
  writeFile("src", "new");
  struct Native {
    const char* name;
    opc::FileSystemOps* ops;
    bool iri;
  } natives[] = {{"native path", &local_, false},
                 {"derived class", &derived_, false},
                 {"\"file\" IRI", &virtual_, true}};
  for (const Native& n : natives) {
    for (const bool follow : {true, false}) {
      for (const bool object : {true, false}) {
        SCOPED_TRACE(std::string(n.name) + (follow ? ", followed" : ", replaced") +
                     (object ? ", CommitFile" : ", replaceFileWithBackup"));
        const auto at = [&](const std::string& name) {
          return n.iri ? u"file://" + upath(name) : upath(name);
        };
        writeFile("A/doc", "old");
        ::chmod(path("A/doc").c_str(), 0640);
        fs::remove(path("B/link"));
        fs::create_symlink("../A/doc", path("B/link"));
        std::vector<U16> reported;
        opc::CommitOptions options = keepBackup();
        options.followLinks(follow);
        options.backupCreatedFcn([&](const U16& name) { reported.push_back(name); });
        if (object) {
          opc::CommitFile save(*n.ops, at("B/link"), options);
          save.stream() << "new";
          save.commit();
        } else {
          n.ops->replaceFileWithBackup(at("B/link"), local_, upath("src"), options);
        }
        if (follow) {
          EXPECT_TRUE(fs::is_symlink(path("B/link")));
          EXPECT_EQ(readFile("A/doc"), "new");
          EXPECT_EQ(modeOf(path("A/doc")), 0640u);
          EXPECT_EQ(readFile("A/doc.bak"), "old");
          ASSERT_EQ(reported.size(), 1u);
          // The name the save reached the file by: the link's folder, then its text.
          std::u16string native = reported[0];
          if (n.iri)
            native = zorvan::storage::vfs::fromAbsoluteIRI(
                zorvan::storage::vfs::AbsoluteIRI(reported[0]));
          EXPECT_TRUE(fs::equivalent(opcfs_test::narrow(native), path("A/doc.bak")))
              << opcfs_test::narrow(reported[0]);
          EXPECT_FALSE(fs::exists(path("B/link.bak")));
        } else {
          // The link itself is replaced by a new file; the file it named
          // keeps its content, so there is nothing to back up.
          EXPECT_FALSE(fs::is_symlink(path("B/link")));
          EXPECT_EQ(readFile("B/link"), "new");
          EXPECT_EQ(modeOf(path("B/link")),
                    static_cast<unsigned>(opc::detail::newFilePerms()) & 0777u);
          EXPECT_EQ(readFile("A/doc"), "old");
          EXPECT_TRUE(reported.empty());
          EXPECT_FALSE(fs::exists(path("B/link.bak")));
        }
        fs::remove(path("A/doc.bak"));
        fs::remove(path("B/link.bak"));
      }
    }
  }
}

} // namespace
