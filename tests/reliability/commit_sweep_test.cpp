// SPDX-License-Identifier: Apache-2.0
// Fault sweep and durable order of the safe save.
//
// The commit driver runs one commit under the preloaded fault injector. For
// N = 1, 2, ... the Nth file-system call of the commit fails (once, or with
// every later call), moves only part of its data, or never happens because
// the process is killed just before it, until the commit no longer makes an
// Nth call. After each run the files tell whether the commit kept its word:
// the complete old content or the complete new one, never anything else.

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* kDriver = OPCFS_COMMIT_DRIVER;
constexpr const char* kInjector = OPCFS_FAULT_INJECTOR;
constexpr mode_t kOldMode = 0440; // read-only: the commit must make it writable and restore it
constexpr mode_t kSourceMode = 0604;

struct Config {
  const char* name;
  const char* driverConfig;
  bool backup;
};

// Shown by gtest in place of the bytes of the parameter.
void PrintTo(const Config& config, std::ostream* os) {
  *os << config.name;
}

const Config kConfigs[] = {
    {"local", "local", false},
    {"local_backup", "local", true},
    {"virtual", "virtual", false},
    {"virtual_backup", "virtual", true},
    {"local_to_virtual", "local-to-virtual", false},
    {"local_to_virtual_backup", "local-to-virtual", true},
    {"virtual_to_local", "virtual-to-local", false},
    {"virtual_to_local_backup", "virtual-to-local", true},
    {"derived", "derived", false},
    {"derived_backup", "derived", true},
    {"object", "object", false},
    {"object_backup", "object", true},
    {"object_virtual", "object-virtual", false},
    {"object_virtual_backup", "object-virtual", true},
};

// Position-dependent patterns: a shifted, truncated or doubled copy differs.
std::string pattern(std::size_t size, unsigned mul, unsigned add, unsigned mod) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    s[i] = static_cast<char>((i * mul + add) % mod);
  return s;
}

const std::string& oldContent() {
  static const std::string s = pattern(20000, 17, 3, 253);
  return s;
}
// Several stream buffers and copy chunks long, so that failures land mid-file.
const std::string& newContent() {
  static const std::string s = pattern(150000, 31, 7, 251);
  return s;
}

std::string slurp(const fs::path& p, bool* present = nullptr) {
  std::ifstream in(p, std::ios::binary);
  if (present) *present = static_cast<bool>(in);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void spit(const fs::path& p, const std::string& content, mode_t mode) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(p, static_cast<fs::perms>(mode));
}

struct LogEntry {
  long index = 0;
  std::string call;
  long result = 0;
  int err = 0;
  bool injected = false;
  std::string a, b;
};

struct Outcome {
  bool exited = false;
  int exitCode = -1;
  int signal = 0;
  bool reported = false; // the driver printed a result
  bool failed = false;
  int code = 0;
  std::string category;
  std::string backup;
  int callbacks = 0;
  std::vector<LogEntry> log;
  long calls = -1; // from the end line; -1 when the process never got there
  long injected = 0;
  bool killed = false;
  std::string stderrText;

  const LogEntry* injectedCall() const {
    for (const LogEntry& e : log)
      if (e.injected) return &e;
    return nullptr;
  }
  bool renamedOnto(const std::string& path) const { return renameIndex(path) >= 0; }
  /// Index of the first successful rename onto `path`; -1 when none.
  long renameIndex(const std::string& path) const {
    for (const LogEntry& e : log)
      if (e.call.rfind("rename", 0) == 0 && e.result == 0 && e.b == path) return e.index;
    return -1;
  }
  /// True when a link gave an unnamed file the name `path`.
  bool linkedOnto(const std::string& path) const {
    for (const LogEntry& e : log)
      if (e.call == "linkat" && e.result == 0 && e.b == path) return true;
    return false;
  }
};

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(line);
  while (std::getline(in, part, sep))
    parts.push_back(part);
  if (!line.empty() && line.back() == sep) parts.emplace_back();
  return parts;
}

void readLog(const fs::path& file, Outcome& run) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const std::vector<std::string> f = split(line, '\t');
    if (f.empty()) continue;
    if (f[0] == "end" && f.size() >= 3) {
      run.calls = std::stol(f[1]);
      run.injected = std::stol(f[2]);
    } else if (f[0] == "kill") {
      run.killed = true;
    } else if (f.size() >= 5) {
      LogEntry e;
      e.index = std::stol(f[0]);
      e.call = f[1];
      e.result = std::stol(f[2]);
      e.err = std::stoi(f[3]);
      e.injected = f[4] == "1";
      if (f.size() > 5) e.a = f[5];
      if (f.size() > 6) e.b = f[6];
      run.log.push_back(e);
    }
  }
}

class CommitRunner {
public:
  explicit CommitRunner(const fs::path& work) : work_(work) {
    fs::create_directories(sourceDir());
    source_ = sourceDir() / "new";
    spit(source_, newContent(), kSourceMode);
  }

  fs::path targetDir() const { return work_ / "t"; }
  fs::path sourceDir() const { return work_ / "s"; }
  fs::path target() const { return targetDir() / "pkg"; }
  const fs::path& source() const { return source_; }

  void reset() const {
    std::error_code ec;
    fs::remove_all(targetDir(), ec);
    fs::create_directories(targetDir());
    spit(target(), oldContent(), kOldMode);
  }

  Outcome run(const Config& config, const std::string& mode, long at) const {
    const fs::path log = work_ / "calls.log";
    const fs::path out = work_ / "driver.out";
    const fs::path err = work_ / "driver.err";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (entry.rfind("LD_PRELOAD=", 0) == 0 || entry.rfind("OPCFS_FAULT_", 0) == 0 ||
          entry.rfind("ASAN_OPTIONS=", 0) == 0)
        continue;
      env.push_back(entry);
    }
    const char* asan = std::getenv("ASAN_OPTIONS");
    // The sanitizer runtime cannot come first when the injector is preloaded.
    env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                  "verify_asan_link_order=0");
    env.push_back(std::string("LD_PRELOAD=") + kInjector);
    env.push_back("OPCFS_FAULT_MODE=" + mode);
    env.push_back("OPCFS_FAULT_AT=" + std::to_string(at));
    env.push_back("OPCFS_FAULT_LOG=" + log.string());
    std::vector<char*> envp;
    for (std::string& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> args = {kDriver, config.driverConfig, config.backup ? "1" : "0",
                                     target().string(), source_.string()};
    std::vector<char*> argv;
    for (std::string& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, kDriver, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Outcome r;
    if (rc != 0) {
      r.stderrText = "posix_spawn failed";
      return r;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.exited = WIFEXITED(status);
    r.exitCode = r.exited ? WEXITSTATUS(status) : -1;
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    readLog(log, r);
    r.stderrText = slurp(err);

    std::istringstream report(slurp(out));
    std::string word;
    while (report >> word) {
      if (word == "result") {
        int failed = 0;
        report >> failed >> r.code >> r.category;
        r.failed = failed != 0;
        r.reported = true;
      } else if (word == "backup") {
        report >> r.backup;
      } else if (word == "callbacks") {
        report >> r.callbacks;
      }
    }
    return r;
  }

  /// Entries beside the target that a commit may leave: the target and, with
  /// a backup, the backup candidates (failed attempts' files stay).
  std::vector<std::string> leftovers(bool backup) const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(targetDir())) {
      const std::string name = e.path().filename().string();
      if (name == "pkg") continue;
      if (backup && (name == "pkg.bak" || (name.size() == 8 && name.rfind("pkg.bak", 0) == 0 &&
                                           name[7] >= '2' && name[7] <= '5')))
        continue;
      found.push_back(name);
    }
    return found;
  }

private:
  fs::path work_;
  fs::path source_;
};

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string describe(const Outcome& r) {
  std::ostringstream s;
  if (const LogEntry* e = r.injectedCall())
    s << "injected into " << e->call << "(" << e->a << (e->b.empty() ? "" : ", " + e->b) << ")";
  if (!r.exited)
    s << "; signal " << r.signal;
  else if (!r.reported)
    s << "; exit " << r.exitCode << " without a report";
  else
    s << "; "
      << (r.failed ? "failed with " + std::to_string(r.code) + " " + r.category
                   : std::string("succeeded"));
  if (!r.stderrText.empty()) s << "; stderr: " << r.stderrText.substr(0, 300);
  return s.str();
}

class CommitSweep : public opcfs_test::TempDirTest, public ::testing::WithParamInterface<Config> {};

TEST_P(CommitSweep, OldOrNewNeverAnythingElse) {
  const Config& config = GetParam();
  const fs::path work = fs::canonical(dir_);
  CommitRunner runner(work);
  const std::string targetPath = runner.target().string();

  runner.reset();
  const Outcome clean = runner.run(config, "none", 0);
  ASSERT_TRUE(clean.reported && !clean.failed) << describe(clean);
  ASSERT_EQ(slurp(runner.target()), newContent());
  ASSERT_GT(clean.calls, 0) << "the injector saw no calls: " << clean.stderrText;
  const mode_t committedMode = modeOf(runner.target());
  // With unnamed temporaries (O_TMPFILE) a kill leaves a file behind only
  // once it has been named, just before the rename.
  bool unnamedTemporaries = false;
  for (const LogEntry& e : clean.log)
    unnamedTemporaries = unnamedTemporaries || e.call == "linkat";

  std::vector<std::string> findings;
  const auto finding = [&](const std::string& mode, long at, const std::string& what,
                           const Outcome& r) {
    findings.push_back(mode + " at call " + std::to_string(at) + ": " + what + " (" + describe(r) +
                       ")");
  };

  struct Tally {
    int points = 0;
    int leftoverRuns = 0;
  };
  std::map<std::string, Tally> tally;
  for (const std::string mode : {"error", "persistent", "short", "kill"}) {
    for (long at = 1;; ++at) {
      runner.reset();
      const Outcome r = runner.run(config, mode, at);
      const bool killed = mode == "kill";
      if (killed) {
        if (r.exited) break; // finished before the Nth call
        if (r.signal != SIGKILL || !r.killed) {
          finding(mode, at, "died on its own", r);
          break;
        }
      } else {
        if (r.calls >= 0 && r.calls < at) break;
        if (!r.reported) {
          finding(mode, at, "crashed or exited without a result", r);
          continue;
        }
        if (mode == "short" && r.injected == 0) continue; // the call moved no data
      }
      ++tally[mode].points;

      bool present = false;
      const std::string content = slurp(runner.target(), &present);
      const bool isOld = present && content == oldContent();
      const bool isNew = present && content == newContent();
      if (slurp(runner.source()) != newContent()) finding(mode, at, "the source changed", r);

      if (killed) {
        if (!isOld && !isNew) finding(mode, at, "target neither complete old nor complete new", r);
      } else if (!r.failed) {
        if (!isNew) finding(mode, at, "reported success but the target lacks the new content", r);
        // The new file gets its mode before the rename: a failure to set it
        // fails the commit, so every success has the mode of a clean one.
        if (modeOf(runner.target()) != committedMode)
          finding(mode, at, "reported success with another mode than a clean commit gives", r);
        if (config.backup && r.callbacks != 1)
          finding(mode, at, "success without exactly one backup report", r);
        if (!config.backup && r.callbacks != 0)
          finding(mode, at, "a backup reported though none was asked for", r);
      } else {
        if (r.code == 0) finding(mode, at, "failure with a code that does not count as failure", r);
        if (isNew && !r.renamedOnto(targetPath))
          finding(mode, at, "failed, and the target holds the new content without a rename", r);
        if (!isOld && !isNew) finding(mode, at, "failed, and the target is neither old nor new", r);
        if (isOld && mode != "persistent" && modeOf(runner.target()) != kOldMode)
          finding(mode, at, "failed, and the old target's mode was not restored", r);
      }
      if (mode == "short" && r.failed) finding(mode, at, "a short transfer failed the commit", r);
      if (r.callbacks > 0 && slurp(runner.targetDir() / r.backup) != oldContent())
        finding(mode, at, "the reported backup " + r.backup + " lacks the old content", r);

      const std::vector<std::string> left = runner.leftovers(config.backup);
      if (!left.empty()) {
        ++tally[mode].leftoverRuns;
        // After a kill, or when every call fails (the removal included),
        // leftovers cannot be avoided: counted, not failed.
        if (!killed && mode != "persistent")
          finding(mode, at, "left " + left.front() + " behind", r);
        if (killed && unnamedTemporaries)
          for (const std::string& name : left)
            if (!r.linkedOnto((runner.targetDir() / name).string()))
              finding(mode, at, "killed, and left " + name + " behind before it was named", r);
      }
    }
  }

  std::printf(
      "[sweep %s] %ld calls per commit; points swept: error %d, persistent %d, short %d, kill %d; "
      "runs with leftovers: after kill %d, after persistent errors %d\n",
      config.name, clean.calls, tally["error"].points, tally["persistent"].points,
      tally["short"].points, tally["kill"].points, tally["kill"].leftoverRuns,
      tally["persistent"].leftoverRuns);
  RecordProperty("calls", static_cast<int>(clean.calls));
  RecordProperty("kill_leftover_runs", tally["kill"].leftoverRuns);
  EXPECT_GE(tally["error"].points, clean.calls);
  EXPECT_GE(tally["kill"].points, clean.calls);

  std::string shown;
  for (std::size_t i = 0; i < findings.size() && i < 12; ++i)
    shown += "\n  " + findings[i];
  EXPECT_TRUE(findings.empty()) << findings.size() << " broken promises:" << shown;
}

// ---- durable order ----------------------------------------------------------

bool writesTo(const LogEntry& e, const std::string& path) {
  if (e.call == "write" || e.call == "pwrite" || e.call == "writev" || e.call == "ftruncate")
    return e.a == path;
  if (e.call == "copy_file_range" || e.call == "sendfile" || e.call == "ioctl_ficlone")
    return e.b == path;
  return false;
}

bool syncs(const LogEntry& e, const std::string& path) {
  return (e.call == "fsync" || e.call == "fdatasync") && e.result == 0 && e.a == path;
}

// For a file renamed onto `dest`: the temporary's content is synced after its
// last write and before the rename, and `dest`'s folder after the rename. An
// unnamed temporary (O_TMPFILE) is written and synced under the name its
// descriptor shows until a link gives it the name that is renamed. A backup
// that is a hard link of the old file `linkedFrom` (when given) holds data
// already on disk: it is never written, and only the rename is synced.
void expectDurableRename(const std::vector<LogEntry>& log, const std::string& dest,
                         const std::string& linkedFrom = std::string()) {
  SCOPED_TRACE("renamed onto " + dest);
  std::size_t rename = log.size();
  for (std::size_t i = 0; i < log.size(); ++i)
    if (log[i].call.rfind("rename", 0) == 0 && log[i].result == 0 && log[i].b == dest) rename = i;
  ASSERT_LT(rename, log.size()) << "no rename onto it";
  std::vector<std::string> names = {log[rename].a};
  for (std::size_t i = 0; i < rename; ++i)
    if (log[i].call == "linkat" && log[i].result == 0 && log[i].b == names.front())
      names.push_back(log[i].a);
  const auto isTemporary = [&](const std::string& path) {
    return std::find(names.begin(), names.end(), path) != names.end();
  };
  const std::string folder = fs::path(dest).parent_path().string();
  const auto expectFolderSyncAfter = [&](std::size_t at) {
    bool folderSynced = false;
    for (std::size_t i = at + 1; i < log.size(); ++i)
      folderSynced = folderSynced || syncs(log[i], folder);
    EXPECT_TRUE(folderSynced) << folder << " is not synced after the rename";
  };
  if (!linkedFrom.empty() && isTemporary(linkedFrom)) {
    for (std::size_t i = 0; i < rename; ++i)
      for (const std::string& name : names)
        EXPECT_FALSE(writesTo(log[i], name))
            << "the linked backup " << name << " is written (call " << log[i].index << ")";
    expectFolderSyncAfter(rename);
    return;
  }
  std::size_t lastWrite = log.size();
  for (std::size_t i = 0; i < rename; ++i)
    for (const std::string& name : names)
      if (writesTo(log[i], name)) lastWrite = i;
  ASSERT_LT(lastWrite, log.size()) << "nothing was written to " << names.front();
  bool synced = false;
  for (std::size_t i = lastWrite + 1; i < rename; ++i)
    synced = synced || ((log[i].call == "fsync" || log[i].call == "fdatasync") &&
                        log[i].result == 0 && isTemporary(log[i].a));
  EXPECT_TRUE(synced) << names.front() << " is not synced between its last write (call "
                      << log[lastWrite].index << ") and the rename (call " << log[rename].index
                      << ")";
  expectFolderSyncAfter(rename);
}

class DurableOrder : public opcfs_test::TempDirTest,
                     public ::testing::WithParamInterface<Config> {};

TEST_P(DurableOrder, SyncAfterLastWriteBeforeRenameFolderAfter) {
  const Config& config = GetParam();
  CommitRunner runner(fs::canonical(dir_));
  runner.reset();
  const Outcome r = runner.run(config, "none", 0);
  ASSERT_TRUE(r.reported && !r.failed) << describe(r);
  expectDurableRename(r.log, runner.target().string());
  if (config.backup) {
    ASSERT_EQ(r.callbacks, 1);
    // Where the file system has hard links the backup is the old file itself.
    expectDurableRename(r.log, (runner.targetDir() / r.backup).string(), runner.target().string());
  }
}

// The native back-end looks at the target and the source by name at most
// once each (the target may be looked at through a descriptor it opened, and
// an open descriptor is asked again, for what it really opened); a "file"
// IRI source is looked at once more by the storage layer as it opens.
TEST_F(DurableOrder, NativeTargetAndSourceAreStattedByNameOnce) {
  struct Case {
    Config config;
    int sourceStats;
  } cases[] = {{kConfigs[0], 1}, {kConfigs[1], 1}, {kConfigs[6], 2}, {kConfigs[8], 1}};
  CommitRunner runner(fs::canonical(dir_));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.name);
    runner.reset();
    const Outcome r = runner.run(c.config, "none", 0);
    ASSERT_TRUE(r.reported && !r.failed) << describe(r);
    const auto byName = [&](const std::string& path) {
      int n = 0;
      for (const LogEntry& e : r.log)
        n += e.call != "fstat" && e.call != "fstat64" && e.call.find("stat") != std::string::npos &&
             e.a == path;
      return n;
    };
    EXPECT_LE(byName(runner.target().string()), 1);
    EXPECT_EQ(byName(runner.source().string()), c.sourceStats);
  }
}

std::string configName(const ::testing::TestParamInfo<Config>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Configs, CommitSweep, ::testing::ValuesIn(kConfigs), configName);

// The local same-type commit with a backup is traced with strace by the
// commit's own tests; these are the other back-end pairs.
const Config kOrderConfigs[] = {kConfigs[0],  kConfigs[2],  kConfigs[3], kConfigs[4], kConfigs[5],
                                kConfigs[6],  kConfigs[7],  kConfigs[8], kConfigs[9], kConfigs[10],
                                kConfigs[11], kConfigs[12], kConfigs[13]};
INSTANTIATE_TEST_SUITE_P(Configs, DurableOrder, ::testing::ValuesIn(kOrderConfigs), configName);

} // namespace
