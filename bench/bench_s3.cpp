// SPDX-License-Identifier: Apache-2.0
// The S3 provider on a single-node Ceph RADOS Gateway that this program
// starts itself (tests/providers/s3/ceph-cluster.sh): a commit of a large
// package against `curl --aws-sigv4` doing a PUT and a server-side copy of
// the same object, a small save against one `curl --aws-sigv4` PUT of the
// same bytes, and the peak memory of a commit of a 1 GiB package.
//
//   OPCFS_BENCH_S3_BYTES     commit size (default 256 MiB)
//   OPCFS_BENCH_S3_SMALL_BYTES size of the small save, against one curl PUT
//                            (default 1 MiB)
//   OPCFS_BENCH_S3_BIG_BYTES size of the memory case (default 1 GiB)
//   OPCFS_BENCH_S3_IN_FLIGHT parts sent at once (default: the provider's)
//   OPCFS_BENCH_REPS, OPCFS_BENCH_WARMUP, OPCFS_BENCH_DIR as for the others

#include "bench_support.hpp"

#include <opc/commit_options.hpp>
#include <opc/local_file_system_ops.hpp>
#include <opc/virtual_file_system_ops.hpp>
#include <zorvan/storage/s3.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef OPCFS_CEPH_CLUSTER_SCRIPT
#error "the build names the cluster script"
#endif

namespace provider = zorvan::storage::provider;

namespace {

using bench::envSize;

// Connection details of the running gateway. `dir` is the cluster's folder, needed for its
// ceph.conf and for the stop command; the memory child leaves it empty, since it only talks to the
// endpoint.
struct Gateway {
  std::string dir, endpoint, access, secret;
};

// Collects the command's stdout until end of file, then reaps it. `status` receives the raw wait
// status, not the exit code (exit 1 reads as 256 on Linux), so compare it only with zero. Without
// `status`, a failing command goes unnoticed, which suits best-effort steps such as `gc`.
std::string shell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) bench::sysFail("popen");
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    out.append(buffer, n);
  const int rc = ::pclose(pipe);
  if (status) *status = rc;
  return out;
}

void mustShell(const std::string& command) {
  int status = 0;
  shell(command, &status);
  if (status != 0) throw std::runtime_error("failed: " + command);
}

// Only builds the command text; the caller runs it. `-f` turns an HTTP error into a non-zero exit,
// which mustShell depends on to throw. With UNSIGNED-PAYLOAD the signature does not cover a hash
// of the body. `args` is pasted in as it stands, so callers quote their own paths and URLs.
std::string curl(const Gateway& g, const std::string& args) {
  return "curl -sS -f -o /dev/null --aws-sigv4 aws:amz:us-east-1:s3 -u '" + g.access + ":" +
         g.secret + "' -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' " + args;
}

// Turns each byte into one UTF-16 unit without decoding, so the input has to be ASCII.
std::u16string widen(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

// `field` includes the colon. The extra 1 steps over the tab behind it and atol stops at the unit,
// so "VmRSS:", a tab and "5120 kB" give 5120. A field that is not found gives -1.
long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, std::strlen(field), field) == 0)
      return std::atol(line.c_str() + std::strlen(field) + 1);
  return -1;
}

provider::S3Settings settingsOf(const Gateway& g) {
  provider::S3Settings s;
  s.endpoint = g.endpoint;
  s.accessKey = g.access;
  s.secretKey = g.secret;
  // The provider's own default goes in as the fallback, so the setting changes only when the
  // variable is given.
  s.partsInFlight = static_cast<int>(
      envSize("OPCFS_BENCH_S3_IN_FLIGHT", static_cast<std::size_t>(s.partsInFlight), 1));
  return s;
}

void makeSource(const std::string& path, std::size_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) bench::sysFail("open " + path);
  std::vector<char> chunk(std::size_t{1} << 20);
  // The fixed seed gives the same bytes on every run, and refilling the chunk keeps one MiB from
  // repeating the last.
  std::mt19937 rng(3);
  for (std::size_t done = 0; done < bytes;) {
    for (char& c : chunk)
      c = static_cast<char>(rng());
    // The last piece is cut to fit: 2.5 MiB is written as 1, 1 and 0.5 MiB. A short write counts
    // as a failure.
    const std::size_t n = std::min(chunk.size(), bytes - done);
    if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) bench::sysFail("write");
    done += n;
  }
  ::close(fd);
}

// A child commits `source` onto the gateway and reports its resident memory
// before and at the peak.
int memoryChild(const Gateway& g, const std::string& bucket, const std::string& source) {
  // Read before the provider is registered, so the growth includes its setup as well as the
  // commit.
  const long idle = statusKiB("VmRSS:");
  zorvan::storage::vfs::StorageSystemReference storage;
  provider::registerS3(storage, settingsOf(g));
  opc::VirtualFileSystemOps ops(storage);
  opc::LocalFileSystemOps local;
  ops.replaceFileWithBackup(widen("s3://" + bucket + "/big.zip"), local, widen(source),
                            opc::CommitOptions());
  // VmHWM is the highest resident size so far, so it must be read after the commit. runAll parses
  // this line with sscanf, so nothing may be printed to stdout ahead of it.
  std::printf("MEM %ld %ld\n", idle, statusKiB("VmHWM:"));
  return 0;
}

int runAll(const Gateway& g) {
  const std::string root = std::getenv("OPCFS_BENCH_DIR") && *std::getenv("OPCFS_BENCH_DIR")
                               ? std::getenv("OPCFS_BENCH_DIR")
                               : "bench-work";
  const std::size_t bytes = envSize("OPCFS_BENCH_S3_BYTES", std::size_t{256} << 20, 1);
  const std::size_t bigBytes = envSize("OPCFS_BENCH_S3_BIG_BYTES", std::size_t{1} << 30, 1);
  const std::size_t reps = std::max<std::size_t>(1, envSize("OPCFS_BENCH_REPS", 5));
  const bool warmup = envSize("OPCFS_BENCH_WARMUP", 1) != 0;
  ::mkdir(root.c_str(), 0755);
  const std::string source = root + "/s3-source.bin";
  makeSource(source, bytes);
  const std::string bucket = "bench";
  // The bucket must exist before the first upload below.
  mustShell(curl(g, "-X PUT '" + g.endpoint + "/" + bucket + "'"));
  const std::string url = g.endpoint + "/" + bucket;
  // The gateway frees the data of replaced objects later, in garbage collection; `--include-all`
  // also takes entries that are not yet due. Running this before each large commit keeps leftovers
  // from filling the store.
  const std::string gc = "timeout 120 radosgw-admin -c '" + g.dir +
                         "/ceph.conf' gc process --include-all >/dev/null 2>&1";

  zorvan::storage::vfs::StorageSystemReference storage;
  provider::registerS3(storage, settingsOf(g));
  opc::VirtualFileSystemOps ops(storage);
  opc::LocalFileSystemOps local;
  const std::u16string target = widen("s3://" + bucket + "/pkg.zip");
  // Puts an object at the target first, so that even the first round replaces an existing one.
  mustShell(curl(g, "-T '" + source + "' '" + url + "/pkg.zip'"));

  const std::string label = std::to_string(bytes >> 20) + " MiB";
  // Order matters: entry 0 is the baseline and entry 1 the subject, and the medians come back in
  // that order.
  std::vector<bench::Contender> contenders = {
      {"curl --aws-sigv4 PUT + server-side copy", [&] { shell(gc); },
       [&] {
         // The upload goes to a temporary key and the copy then replaces the target; the last step
         // deletes the temporary key.
         mustShell(curl(g, "-T '" + source + "' '" + url + "/.pkg.tmp'"));
         mustShell(curl(g, "-X PUT -H 'x-amz-copy-source: /" + bucket + "/.pkg.tmp' '" + url +
                               "/pkg.zip'"));
       },
       [&] { mustShell(curl(g, "-X DELETE '" + url + "/.pkg.tmp'")); }},
      {"replaceFileWithBackup onto s3", [&] { shell(gc); },
       [&] { ops.replaceFileWithBackup(target, local, widen(source), opc::CommitOptions()); },
       [&] {
         if (ops.getSizeInBytes(target) != bytes) throw std::runtime_error("wrong size");
       }},
  };
  std::mt19937 rng(11);
  const std::vector<double> medians = bench::runInterleaved(contenders, reps, warmup, rng);
  std::printf("ROW\t%s\t%s\t%.1f\t%.1f\t%s\t%s\t%.2f\n", ("s3 commit, " + label).c_str(),
              contenders[0].name.c_str(), medians[0], medians[1], "ns", "ratio", 1.15);

  // A small save is a few requests on kept connections: one curl PUT (a
  // process of its own, a connection of its own) is the baseline.
  const std::size_t smallBytes = envSize("OPCFS_BENCH_S3_SMALL_BYTES", std::size_t{1} << 20, 1);
  const std::string smallSource = root + "/s3-small.bin";
  makeSource(smallSource, smallBytes);
  const std::u16string smallTarget = widen("s3://" + bucket + "/small.zip");
  mustShell(curl(g, "-T '" + smallSource + "' '" + url + "/small.zip'"));
  std::vector<bench::Contender> small = {
      {"curl --aws-sigv4 PUT", nullptr,
       [&] { mustShell(curl(g, "-T '" + smallSource + "' '" + url + "/small-curl.zip'")); },
       nullptr},
      {"replaceFileWithBackup onto s3", nullptr,
       [&] {
         ops.replaceFileWithBackup(smallTarget, local, widen(smallSource), opc::CommitOptions());
       },
       [&] {
         if (ops.getSizeInBytes(smallTarget) != smallBytes) throw std::runtime_error("wrong size");
       }},
  };
  // Small saves get four times the rounds, 20 by default instead of 5, to steady the median of
  // such short runs.
  const std::vector<double> smallMedians = bench::runInterleaved(small, reps * 4, warmup, rng);
  std::printf("ROW\t%s\t%s\t%.1f\t%.1f\t%s\t%s\t%.2f\n",
              ("s3 save, " + std::to_string(smallBytes >> 10) + " KiB").c_str(),
              small[0].name.c_str(), smallMedians[0], smallMedians[1], "ns", "ratio", 1.5);
  std::fflush(stdout);
  std::remove(smallSource.c_str());

  // Memory: a sparse 1 GiB package, committed by a child of its own.
  shell(gc);
  const std::string big = root + "/s3-big.bin";
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // ftruncate sets the length without writing data, and the holes read as zeros.
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bigBytes)) != 0) bench::sysFail("ftruncate");
    ::close(fd);
  }
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n < 0) bench::sysFail("readlink");
  // readlink adds no terminator; the byte held back from its size leaves room for one.
  self[n] = '\0';
  // A fresh process is needed because the peak never falls and this one has already made commits.
  // The argument order must match what main reads: endpoint, access, secret, bucket, source.
  std::ostringstream command;
  command << "'" << self << "' --memory-child '" << g.endpoint << "' '" << g.access << "' '"
          << g.secret << "' " << bucket << " '" << big << "'";
  long idle = -1, peak = -1;
  const std::string out = shell(command.str());
  // A child that throws prints no MEM line, so the parse fails here.
  if (std::sscanf(out.c_str(), "MEM %ld %ld", &idle, &peak) != 2)
    throw std::runtime_error("memory child failed");
  std::fprintf(stderr, "peak memory (s3, %zu MiB): idle %ld KiB, peak %ld KiB\n", bigBytes >> 20,
               idle, peak);
  // The goal is in MiB but the values are in KiB: idle 8192 and peak 40960 mean a growth of 32
  // MiB.
  std::printf("ROW\t%s\t%s\t%.1f\t%.1f\t%s\t%s\t%.2f\n",
              ("peak memory, " + std::to_string(bigBytes >> 20) + " MiB commit (s3)").c_str(),
              "idle RSS", static_cast<double>(idle), static_cast<double>(peak), "KiB", "growth-MiB",
              40.0);
  std::fflush(stdout);
  std::remove(big.c_str());
  std::remove(source.c_str());
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  try {
    // Checked first, so that the child uses its parent's gateway and starts no cluster. Six
    // arguments and the program name make 7.
    if (argc == 7 && std::strcmp(argv[1], "--memory-child") == 0) {
      Gateway g{"", argv[2], argv[3], argv[4]};
      return memoryChild(g, argv[5], argv[6]);
    }
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char folder[] = "/tmp/ocb-XXXXXX";
    if (!::mkdtemp(folder)) bench::sysFail("mkdtemp");
    Gateway g;
    g.dir = folder;
    const std::string script = std::string("'") + OPCFS_CEPH_CLUSTER_SCRIPT + "' ";
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    // Room for the commits and what the gateway has not yet collected.
    const std::string out =
        shell("OPCFS_CEPH_OWNER_PID=" + std::to_string(::getpid()) +
                  " OPCFS_S3_MEMSTORE_BYTES=${OPCFS_S3_MEMSTORE_BYTES:-6442450944} " + script +
                  "start " + g.dir + " 2>/dev/null",
              &status);
    if (status != 0) {
      // A failed start may leave some processes behind, so stop is called here too.
      shell(script + "stop " + g.dir + " >/dev/null 2>&1");
      std::fprintf(stderr, "bench_s3: the Ceph cluster did not start\n");
      return 1;
    }
    std::fprintf(stderr, "cluster up in %.2f s\n",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      // The script's lines may come in any order and others are ignored; "port=8000" yields a
      // loopback URL ending in 8000.
      if (line.compare(0, 5, "port=") == 0) g.endpoint = "http://127.0.0.1:" + line.substr(5);
      if (line.compare(0, 7, "access=") == 0) g.access = line.substr(7);
      if (line.compare(0, 7, "secret=") == 0) g.secret = line.substr(7);
    }
    // Stays 1 if runAll throws. The inner try catches that, so the cluster is still stopped below
    // before the result is returned.
    int rc = 1;
    try {
      rc = runAll(g);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench_s3: %s\n", e.what());
    }
    shell(script + "stop " + g.dir + " >/dev/null 2>&1");
    return rc;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_s3: %s\n", e.what());
    return 1;
  }
}
