// SPDX-License-Identifier: Apache-2.0
// A document save as an editor makes it (2 MiB by default, over an existing
// file whose previous backup is still there), side by side in one
// interleaved run:
//   - the save object (opc::CommitFile: the package written into its
//     stream, then commit()) against GLib's g_file_replace_contents, with
//     and without make_backup (GLib syncs the new file, not the folder);
//   - a save with a backup against the same save without one;
//   - replaceFileWithBackup from an existing file against the durable save a
//     careful C programmer writes (durable_save.c: O_EXCL file beside the
//     target, copy, fsync, rename, fsync of the folder; the backup a link()
//     renamed over the older one);
// and the bytes each route writes per save, counted with strace in a child
// that does one save (without strace: the process's own write count,
// /proc/self/io "wchar", which counts the same system calls).
//
// Every round runs each contender once, in a new random order; a row's ratio
// is the median over the rounds of subject / baseline of the same round.
// After each run the target must hold the new content and a backup the
// previous one.
//
// Environment: OPCFS_BENCH_DIR (files under <dir>/save), OPCFS_BENCH_SAVE_BYTES
// (2 MiB), OPCFS_BENCH_REPS (41), OPCFS_BENCH_WARMUP (1).
//
// stdout receives one line per case (see bench::printRow).

#include <opc/commit_file.hpp>
#include <opc/commit_options.hpp>
#include <opc/local_file_system_ops.hpp>
#include <opc/text.hpp>

#ifdef OPCFS_BENCH_HAVE_GLIB
#include <gio/gio.h>
#endif

#include "bench_support.hpp"
#include "durable_save.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

using bench::Contender;
using bench::envSize;
using bench::printRow;
using bench::sysFail;

std::u16string u16(const std::string& path) {
  return opc::toString(path, true);
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeExisting(const std::string& path, const std::string& content) {
  bench::Fd out = bench::openOrFail(path, O_WRONLY | O_CREAT | O_TRUNC, 0640);
  bench::writeAll(out, content.data(), content.size(), path);
  bench::fsyncOrFail(out, path);
  out.close(path);
}

std::string sizeLabel(std::size_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " B";
}

// ---- the routes ---------------------------------------------------------------

/// The save object: the package goes straight into the pending file.
void saveThroughObject(opc::FileSystemOps& ops, const std::u16string& target,
                       const std::string& content, const opc::CommitOptions& options) {
  opc::CommitFile file(ops, target, options);
  file.stream().write(content.data(), static_cast<std::streamsize>(content.size()));
  file.commit();
}

/// The document already written to `source` by the application.
void saveByReplace(opc::FileSystemOps& ops, const std::u16string& target,
                   const std::u16string& source, const opc::CommitOptions& options) {
  ops.replaceFileWithBackup(target, ops, source, options);
}

#ifdef OPCFS_BENCH_HAVE_GLIB
constexpr bool kHaveGlib = true;
/// GLib's one-call save of a buffer; with `backup` the old file becomes target + "~".
void saveThroughGlib(GFile* file, const std::string& content, bool backup) {
  GError* error = nullptr;
  if (!g_file_replace_contents(file, content.data(), content.size(), nullptr, backup,
                               G_FILE_CREATE_NONE, nullptr, nullptr, &error)) {
    const std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("g_file_replace_contents: " + message);
  }
}
#else
constexpr bool kHaveGlib = false;
#endif

void saveInC(const std::string& source, const std::string& target, const std::string& backup) {
  if (durable_save(source.c_str(), target.c_str(), backup.empty() ? nullptr : backup.c_str()) != 0)
    sysFail("durable_save " + target);
}

// ---- the interleaved run ------------------------------------------------------

/// The state a save starts from, and what it must leave.
struct Setup {
  std::string folder;
  std::string content[2]; // save n writes content[n % 2]
  std::string source[2];  // the same, as the application's files
};

Setup prepare(const std::string& root, std::size_t bytes) {
  Setup s;
  s.folder = (fs::absolute(root) / "save").lexically_normal().string();
  fs::remove_all(s.folder);
  fs::create_directories(s.folder);
  for (int i = 0; i < 2; ++i) {
    s.content[i] = bench::randomBytes(bytes, 11 + i);
    s.source[i] = s.folder + "/source-" + std::to_string(i) + ".bin";
    writeExisting(s.source[i], s.content[i]);
  }
  return s;
}

/// A contender that saves onto its own target, which starts as an existing
/// file with an older backup beside it (the editor's second save). Save n
/// writes content[n % 2], so the target must then hold that and the backup
/// the other one.
Contender saver(const Setup& s, const std::string& name, const std::string& file,
                const std::string& backupSuffix, std::function<void(int which)> save) {
  const std::string target = s.folder + "/" + file;
  const std::string backup = backupSuffix.empty() ? "" : target + backupSuffix;
  writeExisting(target, s.content[1]);
  if (!backup.empty()) writeExisting(backup, s.content[0]);
  auto count = std::make_shared<int>(0);
  Contender c;
  c.name = name;
  c.run = [save, count] { save(*count % 2); };
  c.check = [&s, target, backup, count] {
    const int which = (*count)++ % 2;
    if (readAll(target) != s.content[which])
      throw std::runtime_error(target + " does not hold the saved content");
    if (!backup.empty() && readAll(backup) != s.content[1 - which])
      throw std::runtime_error(backup + " does not hold the previous content");
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) sysFail("stat " + target);
    if ((st.st_mode & 07777) != 0640) throw std::runtime_error(target + ": mode not kept");
  };
  return c;
}

// ---- bytes written ------------------------------------------------------------

std::string findOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    const std::string candidate = (folder.empty() ? "." : folder) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

/// Bytes this process has passed to write-like system calls so far.
long long writtenByThisProcess() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  throw std::runtime_error("no wchar in /proc/self/io");
}

/// The byte results of the write-like calls in an `strace -f -o` log.
long long sumWrites(const std::string& log) {
  static const char* const kCalls[] = {"write",    "pwrite64",        "writev",  "pwritev",
                                       "pwritev2", "copy_file_range", "sendfile"};
  std::ifstream in(log);
  std::string line;
  long long total = 0;
  while (std::getline(in, line)) {
    // "PID name(args) = N", or "PID <... name resumed>...) = N".
    std::size_t at = line.find_first_not_of("0123456789 ");
    if (at == std::string::npos) continue;
    if (line.compare(at, 5, "<... ") == 0) at += 5;
    const std::size_t end = line.find_first_of("( ", at);
    const std::string call = line.substr(at, end - at);
    bool counted = false;
    for (const char* c : kCalls)
      counted = counted || call == c;
    const std::size_t eq = line.rfind(") = ");
    if (!counted || eq == std::string::npos) continue;
    const long long result = std::strtoll(line.c_str() + eq + 4, nullptr, 10);
    if (result > 0) total += result;
  }
  return total;
}

/// One save and nothing else, printing nothing: what the counting child does.
void oneSave(const Setup& s, const std::string& route, bool backup) {
  opc::LocalFileSystemOps local;
  opc::CommitOptions options;
  options.removeBackup(!backup);
  const std::u16string target = u16(s.folder + "/count.bin");
  if (route == "object")
    saveThroughObject(local, target, s.content[0], options);
  else
    saveByReplace(local, target, u16(s.source[0]), options);
}

std::string selfPath() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n < 0) sysFail("readlink /proc/self/exe");
  return std::string(self, static_cast<std::size_t>(n));
}

/// Bytes written by one save of `route`, counted by strace in a child when
/// there is one, else by this process's wchar.
long long bytesPerSave(const Setup& s, const std::string& route, bool backup,
                       const std::string& strace) {
  const std::string target = s.folder + "/count.bin";
  writeExisting(target, s.content[1]);
  writeExisting(target + ".bak", s.content[0]);
  long long bytes = 0;
  if (!strace.empty()) {
    const std::string log = s.folder + "/strace.log";
    bench::runProgram({strace, "-f", "-qq", "-e", "signal=none", "-o", log, "-e",
                       "trace=write,pwrite64,writev,pwritev,pwritev2,copy_file_range,sendfile",
                       "--", selfPath(), "--count-child", route, backup ? "1" : "0", s.folder});
    bytes = sumWrites(log);
    fs::remove(log);
  } else {
    const long long before = writtenByThisProcess();
    oneSave(s, route, backup);
    bytes = writtenByThisProcess() - before;
  }
  if (readAll(target) != s.content[0]) throw std::runtime_error("count save: wrong content");
  if (backup && readAll(target + ".bak") != s.content[1])
    throw std::runtime_error("count save: wrong backup");
  return bytes;
}

int runAll() {
  const char* dir = std::getenv("OPCFS_BENCH_DIR");
  const std::string root = dir != nullptr && *dir != '\0' ? dir : "bench-work";
  const std::size_t bytes = envSize("OPCFS_BENCH_SAVE_BYTES", 2u << 20, 1);
  const std::size_t reps = std::max<std::size_t>(1, envSize("OPCFS_BENCH_REPS", 41));
  const bool warmup = envSize("OPCFS_BENCH_WARMUP", 1) != 0;
  std::mt19937 rng(20);
  const std::string size = sizeLabel(bytes);

  const Setup s = prepare(root, bytes);
  std::fprintf(stderr, "save benchmarks in %s (%zu bytes)\n", s.folder.c_str(), bytes);
  if (!kHaveGlib)
    std::fprintf(stderr, "  GLib (gio-2.0) was not found at build time: its rows are left out\n");

  opc::LocalFileSystemOps local;
  opc::CommitOptions none;
  opc::CommitOptions keep;
  keep.removeBackup(false);
  auto options = [&](bool backup) -> const opc::CommitOptions& { return backup ? keep : none; };

  std::vector<Contender> contenders;
  std::map<std::string, std::size_t> index;
  auto add = [&](const std::string& key, Contender c) {
    index[key] = contenders.size();
    contenders.push_back(std::move(c));
  };
#ifdef OPCFS_BENCH_HAVE_GLIB
  std::vector<std::unique_ptr<GFile, void (*)(gpointer)>> files;
  for (const bool backup : {false, true}) {
    const std::string file = backup ? "glib-backup.bin" : "glib.bin";
    files.emplace_back(g_file_new_for_path((s.folder + "/" + file).c_str()), g_object_unref);
    GFile* g = files.back().get();
    add(backup ? "glib-backup" : "glib",
        saver(s, backup ? "g_file_replace_contents, make_backup" : "g_file_replace_contents", file,
              backup ? "~" : "",
              [&s, g, backup](int which) { saveThroughGlib(g, s.content[which], backup); }));
  }
#endif
  for (const bool backup : {false, true}) {
    const std::string suffix = backup ? "-backup" : "";
    const std::u16string object = u16(s.folder + "/object" + suffix + ".bin");
    add("object" + suffix,
        saver(s, std::string("opc::CommitFile") + (backup ? ", backup" : ""),
              "object" + suffix + ".bin", backup ? ".bak" : "", [&, object, backup](int which) {
                saveThroughObject(local, object, s.content[which], options(backup));
              }));
    const std::u16string target = u16(s.folder + "/replace" + suffix + ".bin");
    add("replace" + suffix,
        saver(s, std::string("replaceFileWithBackup") + (backup ? ", backup" : ""),
              "replace" + suffix + ".bin", backup ? ".bak" : "", [&, target, backup](int which) {
                saveByReplace(local, target, u16(s.source[which]), options(backup));
              }));
    const std::string cTarget = s.folder + "/c" + suffix + ".bin";
    add("c" + suffix,
        saver(s, std::string("C durable save") + (backup ? ", link() backup" : ""),
              "c" + suffix + ".bin", backup ? ".bak" : "", [&s, cTarget, backup](int which) {
                saveInC(s.source[which], cTarget, backup ? cTarget + ".bak" : "");
              }));
  }

  std::fprintf(stderr, "%zu contenders, %zu rounds\n", contenders.size(), reps);
  const bench::RoundTimes times = bench::runRounds(contenders, reps, warmup, rng);
  const std::vector<double> medians = bench::medians(contenders, times);
  auto row = [&](const std::string& label, const std::string& subject, const std::string& baseline,
                 const std::string& baselineText, double goal) {
    if (index.count(subject) == 0 || index.count(baseline) == 0) return;
    const std::size_t si = index[subject], bi = index[baseline];
    printRow(label, baselineText, medians[bi], medians[si], "ns", "ratio", goal,
             bench::pairedRatio(times[si], times[bi]));
  };
  row("save " + size + ", save object, no backup", "object", "glib", "g_file_replace_contents",
      1.20);
  row("save " + size + ", save object, backup", "object-backup", "glib-backup",
      "g_file_replace_contents, make_backup", 1.20);
  row("save " + size + ", save object: backup against none", "object-backup", "object",
      "the same save without backup", 1.05);
  row("save " + size + ", replaceFileWithBackup: backup against none", "replace-backup", "replace",
      "the same save without backup", 1.05);
  row("save " + size + " from a file, replaceFileWithBackup, no backup", "replace", "c",
      "C durable save", 1.10);
  row("save " + size + " from a file, replaceFileWithBackup, backup", "replace-backup", "c-backup",
      "C durable save, link() backup", 1.10);

  // Bytes written: the package once, backup or not.
  const std::string strace = findOnPath("strace");
  std::fprintf(stderr, "bytes written per save, counted by %s\n",
               strace.empty() ? "/proc/self/io wchar (no strace on PATH)" : "strace");
  for (const std::string route : {"object", "replace"}) {
    for (const bool backup : {false, true}) {
      const long long written = bytesPerSave(s, route, backup, strace);
      std::fprintf(stderr, "  %-8s %-10s %lld bytes\n", route.c_str(),
                   backup ? "backup" : "no backup", written);
      printRow("bytes written per save " + size + ", " +
                   (route == "object" ? "save object" : "replaceFileWithBackup") +
                   (backup ? ", backup" : ", no backup"),
               "package size", static_cast<double>(bytes), static_cast<double>(written), "B",
               "ratio", 1.00);
    }
  }
  fs::remove_all(s.folder);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  return bench::reportingFailures([&] {
    if (argc == 5 && std::strcmp(argv[1], "--count-child") == 0) {
      // The parent made the files; a child of the same size and folder sees the same content.
      Setup s;
      s.folder = argv[4];
      const std::size_t bytes = envSize("OPCFS_BENCH_SAVE_BYTES", 2u << 20, 1);
      for (int i = 0; i < 2; ++i) {
        s.content[i] = bench::randomBytes(bytes, 11 + i);
        s.source[i] = s.folder + "/source-" + std::to_string(i) + ".bin";
      }
      oneSave(s, argv[2], std::strcmp(argv[3], "1") == 0);
      return 0;
    }
    if (argc != 1) {
      std::fprintf(stderr, "usage: %s (sizes and folder from the environment)\n", argv[0]);
      return 2;
    }
    return runAll();
  });
}
