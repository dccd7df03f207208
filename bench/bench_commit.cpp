// SPDX-License-Identifier: Apache-2.0
// The safe save against the hand-written durable save in C (durable_save.c:
// copy_file_range into a new file beside the target, fsync, rename, fsync of
// the folder; a backup a link() renamed into place), interleaved run by run,
// and the peak memory of a large commit measured in a fresh child process.
// A row's ratio is the median of the per-round ratios.
//
// Files live in $OPCFS_BENCH_DIR/commit (default ./bench-work/commit), which
// should be on the file system under test; the page cache is warmed first.
//
// Environment: OPCFS_BENCH_DIR, OPCFS_BENCH_COMMIT_BYTES (256 MiB),
// OPCFS_BENCH_SMALL_BYTES (4096), OPCFS_BENCH_REPS (7 large, 41 small),
// OPCFS_BENCH_WARMUP (1; 0 skips the untimed first round).
//
// stdout receives one line per case:
// ROW <case> <baseline> <baseline value> <subject value> <unit> <goal kind> <goal> [<ratio>]

#include <opc/commit_file.hpp>
#include <opc/commit_options.hpp>
#include <opc/local_file_system_ops.hpp>
#include <opc/text.hpp>
#include <opc/virtual_file_system_ops.hpp>

#include <zorvan/storage/vfs.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "bench_support.hpp"
#include "durable_save.h"

namespace {

using bench::Contender;
using bench::envSize;
using bench::printRow;
using bench::sysFail;
using bench::writeRandomFile;

namespace fs = std::filesystem;

// The baseline save (durable_save.c): a new file beside the target, synced,
// renamed over the target, then the folder synced so that the rename itself
// is durable; with `backup`, the old target linked to that name first.
void durableSave(const std::string& source, const std::string& target,
                 const std::string& backup = "") {
  if (durable_save(source.c_str(), target.c_str(), backup.empty() ? nullptr : backup.c_str()) != 0)
    sysFail("durable_save " + target);
}

// Compares in steps of 1 MiB and stops at the first difference in length or bytes. A file that
// cannot be opened counts as different.
bool sameContent(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary);
  std::ifstream fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
    // A short or empty read of the first file means its end, and the second must end there too.
    // For two files of exactly 1 MiB, the first pass fills both buffers and the second reads 0
    // bytes from each and returns true.
    if (fa.gcount() == 0 || !fa) return !fb || fb.peek() == EOF;
  }
}

// fs::remove does not treat a missing file as an error, so ec is set only when a removal really
// failed.
void removeIfThere(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) throw std::system_error(ec, "remove " + path);
}

// Uses the largest unit that divides the size exactly, so no label is rounded: 268435456 gives
// "256 MiB", 4096 gives "4 KiB" and 1536 gives "1536 B".
std::string sizeLabel(std::size_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " B";
}

std::u16string u16(const std::string& path) {
  return opc::toString(path, true);
}

// The storage-backed commits name their target by a file IRI, while the local ones take the plain
// path. Both forms lead to the same file, so the checks can read it by path in either case.
std::u16string fileIri(const std::string& path) {
  return zorvan::storage::vfs::toAbsoluteIRI(u"file", u16(path)).toString();
}

// ---- the cases ----------------------------------------------------------------

struct Files {
  std::string folder;
  std::string largeSource, largeTarget;
  std::string smallSource, smallTarget;
};

Files prepareFiles(const std::string& root, std::size_t largeBytes, std::size_t smallBytes) {
  Files f;
  f.folder = (fs::absolute(root) / "commit").lexically_normal().string();
  fs::create_directories(f.folder);
  f.largeSource = f.folder + "/source-large.bin";
  f.largeTarget = f.folder + "/target-large.bin";
  f.smallSource = f.folder + "/source-small.bin";
  f.smallTarget = f.folder + "/target-small.bin";
  removeIfThere(f.largeTarget + ".bak");
  writeRandomFile(f.largeSource, largeBytes, 1);
  writeRandomFile(f.largeTarget, largeBytes, 2);
  writeRandomFile(f.smallSource, smallBytes, 3);
  writeRandomFile(f.smallTarget, smallBytes, 4);
  return f;
}

void expectSame(const std::string& a, const std::string& b, const std::string& what) {
  if (!sameContent(a, b)) throw std::runtime_error(what + ": " + b + " does not hold " + a);
}

// fs::file_size throws if the file is missing, so a vanished target fails here as well.
void expectSize(const std::string& path, std::uintmax_t size) {
  if (fs::file_size(path) != size) throw std::runtime_error("wrong size after commit: " + path);
}

// VmRSS and VmHWM of this process, in KiB.
std::pair<long, long> memoryKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  long rss = -1, hwm = -1;
  while (std::getline(status, line)) {
    // rfind with position 0 tests for a prefix only. strtol then skips the blanks after the
    // six-character label and stops at the unit. A field that is not found stays -1.
    if (line.rfind("VmRSS:", 0) == 0) rss = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return {rss, hwm};
}

// Child mode: one commit and nothing else, printing "MEM <idle KiB> <peak KiB>".
int memoryChild(const std::string& mode, const std::string& folder) {
  opc::LocalFileSystemOps local;
  opc::VirtualFileSystemOps storage{zorvan::storage::vfs::StorageSystemReference()};
  opc::CommitOptions options;
  const std::string source = folder + "/source-large.bin";
  const std::string target = folder + "/target-large.bin";
  const std::u16string source16 = u16(source);
  // Only "stream" selects the storage path; any other mode commits locally.
  const std::u16string target16 = mode == "stream" ? fileIri(target) : u16(target);
  // The peak so far is start-up; reset it to the present size (Linux 4.0+).
  {
    // The inner scope matters: the stream writes its buffer when it is destroyed, so the reset has
    // taken place before memoryKiB reads the idle value.
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
  }
  const auto idle = memoryKiB();
  const long base = idle.first;
  if (mode == "stream")
    storage.replaceFileWithBackup(target16, local, source16, options);
  else
    local.replaceFileWithBackup(target16, local, source16, options);
  // The peak has to be read after the commit, and the idle size before it. Printing comes last, so
  // the output does not count towards either.
  const auto after = memoryKiB();
  std::printf("MEM %ld %ld\n", base, after.second);
  return 0;
}

// Largest growth over a few fresh children: memory is not noisy, so the worst is kept.
std::pair<long, long> measureChildMemory(const std::string& mode, const std::string& folder,
                                         std::size_t runs) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n < 0) sysFail("readlink /proc/self/exe");
  // readlink does not terminate its result, which is why one byte of the buffer was held back.
  self[n] = '\0';
  std::pair<long, long> worst{0, -1};
  for (std::size_t i = 0; i < runs; ++i) {
    const std::string command =
        "'" + std::string(self) + "' --memory-child " + mode + " '" + folder + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) sysFail("popen");
    long idle = -1, peak = -1;
    const int got = std::fscanf(pipe, "MEM %ld %ld", &idle, &peak);
    const int status = ::pclose(pipe);
    // An exception in the child makes main return 1, so a failed commit shows up in the status,
    // and a missing or malformed MEM line in the count of parsed values.
    if (got != 2 || status != 0)
      throw std::runtime_error("memory child failed (" + mode + "), status " +
                               std::to_string(status));
    // Children are compared by growth, not by peak. After 9000 to 12000 KiB, a run from 9500 to
    // 12100 has the higher peak but grew by only 2600, so the first is kept. The initial -1 makes
    // the first child win without a comparison.
    if (worst.second < 0 || peak - idle > worst.second - worst.first) worst = {idle, peak};
  }
  return worst;
}

int runAll() {
  const std::string root =
      std::getenv("OPCFS_BENCH_DIR") != nullptr && *std::getenv("OPCFS_BENCH_DIR") != '\0'
          ? std::getenv("OPCFS_BENCH_DIR")
          : "bench-work";
  const std::size_t largeBytes = envSize("OPCFS_BENCH_COMMIT_BYTES", 256u << 20);
  const std::size_t smallBytes = envSize("OPCFS_BENCH_SMALL_BYTES", 4096);
  const std::size_t largeReps = std::max<std::size_t>(1, envSize("OPCFS_BENCH_REPS", 7));
  const std::size_t smallReps = std::max<std::size_t>(1, envSize("OPCFS_BENCH_REPS", 41));
  const bool warmup = envSize("OPCFS_BENCH_WARMUP", 1) != 0;
  std::mt19937 rng(7);

  const Files f = prepareFiles(root, largeBytes, smallBytes);
  std::fprintf(stderr, "commit benchmarks in %s (%zu bytes, %zu bytes)\n", f.folder.c_str(),
               largeBytes, smallBytes);

  opc::LocalFileSystemOps local;
  opc::VirtualFileSystemOps storage{zorvan::storage::vfs::StorageSystemReference()};
  const std::u16string largeSource16 = u16(f.largeSource);
  const std::u16string largeTarget16 = u16(f.largeTarget);
  const std::u16string largeTargetIri = fileIri(f.largeTarget);
  const std::u16string smallSource16 = u16(f.smallSource);
  const std::u16string smallTarget16 = u16(f.smallTarget);
  const std::u16string smallTargetIri = fileIri(f.smallTarget);
  const std::string backup = f.largeTarget + ".bak";
  const opc::CommitOptions noBackup;
  std::u16string reported;
  opc::CommitOptions withBackup;
  withBackup.removeBackup(false);
  withBackup.backupCreatedFcn([&reported](const std::u16string& name) { reported = name; });

  // Every round starts from the same state: an existing target, no backup.
  auto resetLarge = [&] { removeIfThere(backup); };
  // Sizes are checked after every run; contents in full on each contender's
  // first run, and on every run at small sizes.
  auto contentCheck = [&](const std::string& source, const std::string& target, std::uintmax_t size,
                          std::function<void()> extra) {
    auto verified = std::make_shared<bool>(false);
    return [=] {
      expectSize(target, size);
      if (!*verified || size <= (1u << 20)) expectSame(source, target, "commit");
      *verified = true;
      if (extra) extra();
    };
  };
  auto checkLarge = [&] { return contentCheck(f.largeSource, f.largeTarget, largeBytes, nullptr); };
  auto checkBackup = [&](bool reportedToo) {
    return contentCheck(f.largeSource, f.largeTarget, largeBytes, [&, reportedToo] {
      expectSize(backup, largeBytes);
      if (reportedToo && reported != u16(backup)) throw std::runtime_error("backup not reported");
    });
  };

  struct Group {
    std::string label;
    double goal;
    std::size_t reps;
    std::vector<Contender> contenders;
  };
  std::vector<Group> groups;
  groups.push_back(
      {"commit " + sizeLabel(largeBytes) + ", no backup",
       1.05,
       largeReps,
       {{"durable save", resetLarge, [&] { durableSave(f.largeSource, f.largeTarget); },
         checkLarge()},
        {"replaceFileWithBackup", resetLarge,
         [&] { local.replaceFileWithBackup(largeTarget16, local, largeSource16, noBackup); },
         checkLarge()}}});
  groups.push_back(
      {"commit " + sizeLabel(largeBytes) + ", backup kept",
       1.10,
       largeReps,
       {{"durable save, link() backup", resetLarge,
         [&] { durableSave(f.largeSource, f.largeTarget, backup); }, checkBackup(false)},
        {"replaceFileWithBackup (backup)",
         [&] {
           resetLarge();
           reported.clear();
         },
         [&] { local.replaceFileWithBackup(largeTarget16, local, largeSource16, withBackup); },
         checkBackup(true)}}});
  groups.push_back(
      {"commit " + sizeLabel(smallBytes) + ", no backup",
       1.20,
       smallReps,
       {{"durable save", nullptr, [&] { durableSave(f.smallSource, f.smallTarget); },
         contentCheck(f.smallSource, f.smallTarget, smallBytes, nullptr)},
        {"replaceFileWithBackup", nullptr,
         [&] { local.replaceFileWithBackup(smallTarget16, local, smallSource16, noBackup); },
         contentCheck(f.smallSource, f.smallTarget, smallBytes, nullptr)}}});
  groups.push_back(
      {"commit " + sizeLabel(smallBytes) + ", stream path (local to storage)",
       1.10,
       smallReps,
       {{"durable save", nullptr, [&] { durableSave(f.smallSource, f.smallTarget); },
         contentCheck(f.smallSource, f.smallTarget, smallBytes, nullptr)},
        {"replaceFileWithBackup (streams)", nullptr,
         [&] { storage.replaceFileWithBackup(smallTargetIri, local, smallSource16, noBackup); },
         contentCheck(f.smallSource, f.smallTarget, smallBytes, nullptr)}}});
  groups.push_back(
      {"commit " + sizeLabel(largeBytes) + ", stream path (local to storage)",
       1.30,
       largeReps,
       {{"durable save", resetLarge, [&] { durableSave(f.largeSource, f.largeTarget); },
         checkLarge()},
        {"replaceFileWithBackup (streams)", resetLarge,
         [&] { storage.replaceFileWithBackup(largeTargetIri, local, largeSource16, noBackup); },
         checkLarge()}}});

  // The save object writes the package from memory straight into the
  // pending file; its backup is a link of the old file, so keeping one costs
  // next to nothing.
  const std::string package = [&] {
    std::ifstream in(f.largeSource, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  const auto saveObject = [&](const opc::CommitOptions& options) {
    opc::CommitFile save(local, largeTarget16, options);
    save.stream().write(package.data(), static_cast<std::streamsize>(package.size()));
    save.commit();
  };
  groups.push_back({"CommitFile " + sizeLabel(largeBytes) + ", backup kept against none",
                    1.05,
                    largeReps,
                    {{"CommitFile", resetLarge, [&] { saveObject(noBackup); }, checkLarge()},
                     {"CommitFile (backup)",
                      [&] {
                        resetLarge();
                        reported.clear();
                      },
                      [&] { saveObject(withBackup); }, checkBackup(true)}}});

  for (const Group& g : groups) {
    std::fprintf(stderr, "%s\n", g.label.c_str());
    const bench::RoundTimes times = bench::runRounds(g.contenders, g.reps, warmup, rng);
    const std::vector<double> medians = bench::medians(g.contenders, times);
    printRow(g.label, g.contenders[0].name, medians[0], medians[1], "ns", "ratio", g.goal,
             bench::pairedRatio(times[1], times[0]));
  }

  // Memory: start from the old target, as the timed rows do.
  const std::size_t memoryRuns = envSize("OPCFS_BENCH_REPS", 3) >= 3 ? 3 : 1;
  for (const char* mode : {"native", "stream"}) {
    resetLarge();
    const auto mem = measureChildMemory(mode, f.folder, memoryRuns);
    expectSame(f.largeSource, f.largeTarget, std::string("memory child ") + mode);
    std::fprintf(stderr, "peak memory (%s): idle %ld KiB, peak %ld KiB\n", mode, mem.first,
                 mem.second);
    printRow("peak memory, " + sizeLabel(largeBytes) + " commit (" + mode + ")", "idle RSS",
             static_cast<double>(mem.first), static_cast<double>(mem.second), "KiB", "growth-MiB",
             16.0);
  }
  removeIfThere(backup);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  return bench::reportingFailures([&] {
    if (argc == 4 && std::strcmp(argv[1], "--memory-child") == 0)
      return memoryChild(argv[2], argv[3]);
    if (argc != 1) {
      std::fprintf(stderr, "usage: %s (sizes and folder from the environment)\n", argv[0]);
      return 2;
    }
    return runAll();
  });
}
