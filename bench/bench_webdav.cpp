// SPDX-License-Identifier: Apache-2.0
// The WebDAV provider's save on an Apache httpd with mod_dav_fs that this
// program starts itself (as the tests do): a commit of a large package
// against curl doing a PUT to a staging name and a MOVE over the target,
// the same steps the provider's save takes, run by run interleaved; the
// row gives the median of the ratios of runs of one round.
//
//   OPCFS_BENCH_DAV_BYTES commit size (default 256 MiB)
//   OPCFS_BENCH_REPS, OPCFS_BENCH_WARMUP, OPCFS_BENCH_DIR as for the others

#include "bench_support.hpp"
#include "providers/webdav/dav_server.hpp"

#include <opc/commit_options.hpp>
#include <opc/local_file_system_ops.hpp>
#include <opc/virtual_file_system_ops.hpp>
#include <zorvan/storage/webdav.hpp>

#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>

namespace {

using bench::envSize;

std::u16string widen(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

int runAll() {
  const char* dir = std::getenv("OPCFS_BENCH_DIR");
  const std::string root = dir && *dir ? dir : "bench-work";
  const std::size_t bytes = envSize("OPCFS_BENCH_DAV_BYTES", std::size_t{256} << 20, 1);
  const std::size_t reps = std::max<std::size_t>(1, envSize("OPCFS_BENCH_REPS", 7));
  const bool warmup = envSize("OPCFS_BENCH_WARMUP", 1) != 0;
  ::mkdir(root.c_str(), 0755);
  const std::string source = root + "/dav-source.bin";
  bench::writeRandomFile(source, bytes, 7);

  opcfs_test::DavServer server(opcfs_test::DavKind::Apache);
  server.makeFolder("dav/bench");
  const std::string url = server.url("dav/bench");
  bench::runProgram({"curl", "-sS", "-f", "-o", "/dev/null", "-T", source, url + "/pkg.zip"});

  zorvan::storage::vfs::StorageSystemReference storage;
  zorvan::storage::provider::registerWebDav(storage, zorvan::storage::provider::WebDavSettings());
  opc::VirtualFileSystemOps ops(storage);
  opc::LocalFileSystemOps local;
  const std::u16string target = widen(url + "/pkg.zip");
  const auto sizeIsRight = [&] {
    if (ops.getSizeInBytes(target) != bytes) throw std::runtime_error("wrong size");
  };

  std::vector<bench::Contender> contenders = {
      {"curl PUT + MOVE", nullptr,
       [&] {
         bench::runProgram(
             {"curl", "-sS", "-f", "-o", "/dev/null", "-T", source, url + "/.pkg.tmp"});
         bench::runProgram({"curl", "-sS", "-f", "-o", "/dev/null", "-X", "MOVE", "-H",
                            "Destination: " + url + "/pkg.zip", "-H", "Overwrite: T",
                            url + "/.pkg.tmp"});
       },
       sizeIsRight},
      {"replaceFileWithBackup onto WebDAV", nullptr,
       [&] { ops.replaceFileWithBackup(target, local, widen(source), opc::CommitOptions()); },
       sizeIsRight},
  };
  std::mt19937 rng(13);
  const bench::RoundTimes times = bench::runRounds(contenders, reps, warmup, rng);
  const std::vector<double> medians = bench::medians(contenders, times);
  bench::printRow("webdav commit, " + std::to_string(bytes >> 20) + " MiB", contenders[0].name,
                  medians[0], medians[1], "ns", "ratio", 1.10,
                  bench::pairedRatio(times[1], times[0]));
  std::remove(source.c_str());
  return 0;
}

} // namespace

int main() {
  return bench::reportingFailures(runAll, "bench_webdav");
}
