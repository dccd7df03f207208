// SPDX-License-Identifier: Apache-2.0
// Recursive getFiles against a readdir loop that takes d_type and builds each
// full path as std::u16string, with std::filesystem's recursive iterator and
// `find -type f` for reference; and getFiles of the virtual back-end on the
// tree's "file" IRI against the local back-end's getFiles. All interleaved
// run by run.
//
// The tree (OPCFS_BENCH_FILES files spread over OPCFS_BENCH_FOLDERS folders,
// 100,000 and 1,000 by default) is made once under $OPCFS_BENCH_DIR/listing
// (default ./bench-work/listing) and kept for later runs.
//
// Environment: OPCFS_BENCH_DIR, OPCFS_BENCH_FILES, OPCFS_BENCH_FOLDERS,
// OPCFS_BENCH_REPS (11), OPCFS_BENCH_WARMUP (1).
//
// stdout receives one line per case:
// ROW <case> <baseline> <baseline median ns> <subject median ns> ns ratio <goal> <paired ratio>

#include <opc/local_file_system_ops.hpp>
#include <opc/text.hpp>
#include <opc/virtual_file_system_ops.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

// POSIX leaves the declaration of environ to the program. It stands at global scope, ahead of the
// bench_support.hpp include, so that code in the header can see it.
extern char** environ;

#include "bench_support.hpp"

namespace {

using bench::Contender;
using bench::envSize;
using bench::sysFail;

namespace fs = std::filesystem;

// ---- the tree -----------------------------------------------------------------

std::string makeTree(const std::string& root, std::size_t files, std::size_t folders) {
  const fs::path base = fs::absolute(root) / "listing";
  const std::string name = "tree-" + std::to_string(files) + "-" + std::to_string(folders);
  const fs::path tree = (base / name).lexically_normal();
  // The marker sits beside the tree, so that no listing sees it.
  const fs::path marker = base / (name + ".complete");
  if (fs::exists(marker)) return tree.string();
  // No marker means that an earlier build stopped halfway. The remains have to go, since the mkdir
  // and O_EXCL calls below fail on names that exist.
  fs::remove_all(tree);
  fs::create_directories(tree);
  char buffer[64];
  for (std::size_t d = 0; d < folders; ++d) {
    std::snprintf(buffer, sizeof(buffer), "folder-%05zu", d);
    const std::string folder = (tree / buffer).string();
    if (::mkdir(folder.c_str(), 0755) != 0) sysFail("mkdir " + folder);
    // The remainder goes to the first folders, one file each, so the counts add up exactly: 10
    // files in 3 folders give 4, 3 and 3.
    const std::size_t count = files / folders + (d < files % folders ? 1 : 0);
    for (std::size_t i = 0; i < count; ++i) {
      std::snprintf(buffer, sizeof(buffer), "/part-%06zu.xml", i);
      const std::string file = folder + buffer;
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) sysFail("create " + file);
      if (::close(fd) != 0) sysFail("close " + file);
    }
  }
  // The marker is created last, so it exists only once all folders and files do.
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::close(fd) != 0) sysFail("create " + marker.string());
  return tree.string();
}

// ---- the baseline and references ----------------------------------------------

void appendName(std::u16string& path, const char* name) {
  const std::size_t length = std::strlen(name);
  bool ascii = true;
  for (std::size_t i = 0; i < length; ++i)
    ascii = ascii && static_cast<unsigned char>(name[i]) < 0x80;
  if (ascii) {
    path.append(name, name + length);
    return;
  }
  const std::size_t at = path.size();
  // A UTF-8 string never needs more UTF-16 units than it has bytes, so length units are enough: a
  // two-byte letter becomes one unit, a four-byte character two. The resize at the end cuts off
  // the unused rest.
  path.resize(at + length);
  std::int32_t written = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(&path[at], static_cast<std::int32_t>(length), &written, name,
                static_cast<std::int32_t>(length), &status);
  if (U_FAILURE(status)) throw std::runtime_error("name is not UTF-8");
  path.resize(at + static_cast<std::size_t>(written));
}

// Lists regular files and links under the open folder `fd`, depth first.
void readdirWalk(int fd, std::u16string& path, std::vector<std::u16string>& out) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    sysFail("fdopendir");
  }
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    unsigned char type = entry->d_type;
    // Some file systems do not fill in d_type, so the type is looked up. Links are not followed,
    // so a link is listed as a link, as it would be with d_type. An entry that cannot be examined
    // is skipped.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISREG(st.st_mode)   ? DT_REG
             : S_ISLNK(st.st_mode) ? DT_LNK
             : S_ISDIR(st.st_mode) ? DT_DIR
                                   : DT_UNKNOWN;
    }
    // Sockets, pipes and devices end here, including those for which the lookup above left
    // DT_UNKNOWN.
    if (type != DT_REG && type != DT_LNK && type != DT_DIR) continue;
    const std::size_t keep = path.size();
    path.push_back(u'/');
    appendName(path, name);
    if (type == DT_DIR) {
      // Opening relative to the current folder spares the kernel from resolving the full path
      // again. One descriptor stays open for each level of depth. A folder that cannot be opened
      // is passed over.
      const int child = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (child >= 0) readdirWalk(child, path, out);
    } else {
      out.push_back(path);
    }
    // Cuts the name off again for the next entry: "/t" grows to "/t/folder-00000" for the descent
    // and is "/t" again afterwards.
    path.resize(keep);
  }
  ::closedir(dir);
}

void readdirList(const std::string& root, std::vector<std::u16string>& out) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) sysFail("open " + root);
  std::u16string path = opc::toString(root, true);
  readdirWalk(fd, path, out);
}

void filesystemList(const std::string& root, std::vector<std::u16string>& out) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // is_regular_file follows links, so a dangling link or a link to a folder is caught only by
    // is_symlink. This matches what readdirWalk lists. The iterator does not descend into linked
    // folders by default.
    if (entry.is_symlink() || entry.is_regular_file()) out.push_back(entry.path().u16string());
  }
}

// find -type f leaves out symbolic links, unlike the other listers, but makeTree creates none. The
// time includes starting a process.
void runFind(const std::string& root) {
  bench::runProgram({"find", root, "-type", "f"}, true);
}

// ---- interleaved runs ---------------------------------------------------------

int runAll() {
  const char* dirEnv = std::getenv("OPCFS_BENCH_DIR");
  const std::string root = dirEnv != nullptr && *dirEnv != '\0' ? dirEnv : "bench-work";
  const std::size_t files = envSize("OPCFS_BENCH_FILES", 100000);
  const std::size_t folders = std::max<std::size_t>(1, envSize("OPCFS_BENCH_FOLDERS", 1000));
  const std::size_t reps = std::max<std::size_t>(1, envSize("OPCFS_BENCH_REPS", 11));
  const bool warmup = envSize("OPCFS_BENCH_WARMUP", 1) != 0;
  std::mt19937 rng(11);

  const std::string tree = makeTree(root, files, folders);
  const std::u16string tree16 = opc::toString(tree, true);
  std::fprintf(stderr, "listing %zu files in %zu folders under %s\n", files, folders, tree.c_str());

  // The baseline's answer, sorted, is what every lister must give.
  std::vector<std::u16string> expected;
  readdirList(tree, expected);
  std::sort(expected.begin(), expected.end());
  if (expected.size() != files)
    throw std::runtime_error("the tree does not hold the files it should");

  opc::LocalFileSystemOps local;
  opc::VirtualFileSystemOps storage{zorvan::storage::vfs::StorageSystemReference()};
  const std::u16string treeIri = storage.normalizePath(tree16);
  // The IRIs the virtual back-end must list: each expected path turned into
  // an IRI one by one, the slow way.
  std::vector<std::u16string> expectedIris;
  for (const std::u16string& path : expected)
    expectedIris.push_back(storage.normalizePath(path));
  std::sort(expectedIris.begin(), expectedIris.end());
  std::vector<std::u16string> baseOut, subjectOut, stdOut, iriOut;
  auto sameAs = [](const std::vector<std::u16string>& want, std::vector<std::u16string>& got,
                   const char* who) {
    std::sort(got.begin(), got.end());
    if (got != want) throw std::runtime_error(std::string(who) + " listed other files");
    got.clear();
  };
  auto sameAsExpected = [&](std::vector<std::u16string>& got, const char* who) {
    sameAs(expected, got, who);
  };
  const std::vector<Contender> contenders = {
      {"readdir loop", nullptr, [&] { readdirList(tree, baseOut); },
       [&] { sameAsExpected(baseOut, "readdir loop"); }},
      {"getFiles", nullptr, [&] { local.getFiles(tree16, subjectOut, true); },
       [&] { sameAsExpected(subjectOut, "getFiles"); }},
      {"recursive_directory_iterator", nullptr, [&] { filesystemList(tree, stdOut); },
       [&] { sameAsExpected(stdOut, "recursive_directory_iterator"); }},
      {"find -type f", nullptr, [&] { runFind(tree); }, nullptr},
      {"getFiles, \"file\" IRIs", nullptr, [&] { storage.getFiles(treeIri, iriOut, true); },
       [&] { sameAs(expectedIris, iriOut, "getFiles of \"file\" IRIs"); }},
  };
  std::fprintf(stderr, "getFiles recursive\n");
  const bench::RoundTimes times = bench::runRounds(contenders, reps, warmup, rng);
  const std::vector<double> m = bench::medians(contenders, times);
  // Each ratio is paired: the median over the rounds of the two runs of one round.
  const auto row = [&](const std::string& label, const char* baseline, std::size_t base,
                       std::size_t subject, double goal) {
    bench::printRow(label, baseline, m[base], m[subject], "ns", "ratio", goal,
                    bench::pairedRatio(times[subject], times[base]));
  };
  const std::string label = "getFiles recursive, " + std::to_string(files) + " files";
  row(label, "readdir loop (d_type, u16string)", 0, 1, 1.30);
  row(label, "recursive_directory_iterator", 2, 1, 1.00);
  row(label, "find -type f", 3, 1, 1.00);
  row("getFiles recursive, \"file\" IRIs, " + std::to_string(files) + " files",
      "LocalFileSystemOps::getFiles", 1, 4, 2.00);
  return 0;
}

} // namespace

int main() {
  return bench::reportingFailures(runAll);
}
