// SPDX-License-Identifier: Apache-2.0
// Times two programs as whole processes (spawn to exit), alternately in one
// run so that both see the same machine, and prints the ROW line of
// bench/run.sh with the median wall time of each in nanoseconds:
//   process_pairs CASE BASELINE KIND GOAL REPS -- BASE-ARGV... -- SUBJECT-ARGV...
// A program that exits with anything but 0 fails the run.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

double runOnce(const std::vector<char*>& argv) {
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    std::perror(argv[0]);
    std::exit(1);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "process_pairs: %s failed\n", argv[0]);
    std::exit(1);
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 9 || std::strcmp(argv[6], "--") != 0) {
    std::fprintf(stderr, "usage: process_pairs CASE BASELINE KIND GOAL REPS -- A... -- B...\n");
    return 2;
  }
  std::vector<char*> base, subject;
  std::vector<char*>* into = &base;
  for (int i = 7; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      into = &subject;
      continue;
    }
    into->push_back(argv[i]);
  }
  if (base.empty() || subject.empty()) return 2;
  base.push_back(nullptr);
  subject.push_back(nullptr);
  const int reps = std::max(1, std::atoi(argv[5]));
  runOnce(base); // page cache and dynamic loader caches warm for both
  runOnce(subject);
  std::vector<double> baseTimes, subjectTimes;
  for (int i = 0; i < reps; ++i) {
    baseTimes.push_back(runOnce(base));
    subjectTimes.push_back(runOnce(subject));
  }
  std::printf("ROW\t%s\t%s\t%.1f\t%.1f\tns\t%s\t%s\n", argv[1], argv[2], median(baseTimes),
              median(subjectTimes), argv[3], argv[4]);
  return 0;
}
