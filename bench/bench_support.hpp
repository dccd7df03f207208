// SPDX-License-Identifier: Apache-2.0
#pragma once

// Helpers shared by the benchmark programs.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <random>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bench {

/// A size from the environment (`name`), or `fallback` when it is not set.
/// Anything but a number of at least `minimum` ends the program with status 2.
inline std::size_t envSize(const char* name, std::size_t fallback, std::size_t minimum = 0) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (*end != '\0' || value < minimum) {
    std::fprintf(stderr, "%s: not a number of at least %zu: %s\n", name, minimum, text);
    std::exit(2);
  }
  return static_cast<std::size_t>(value);
}

/// Throws the current errno as a std::system_error naming `what`.
[[noreturn]] inline void sysFail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

/// One side of a comparison in the file benchmarks.
struct Contender {
  std::string name;
  std::function<void()> prepare; // untimed, before each run
  std::function<void()> run;     // timed
  std::function<void()> check;   // untimed, after each run; throws on a wrong result
};

/// Runs a program found on PATH and waits for it; a failed start or a
/// non-zero exit throws. With `quiet` its standard output goes to /dev/null.
inline void runProgram(std::vector<std::string> args, bool quiet = false) {
  std::vector<char*> argv;
  for (auto& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "spawn " + args[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) sysFail("waitpid");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs every contender `reps` times, in a new random order each round, and
// returns the median wall time of each in nanoseconds.
inline std::vector<double> runInterleaved(const std::vector<Contender>& contenders,
                                          std::size_t reps, bool warmup, std::mt19937& rng) {
  std::vector<std::vector<double>> times(contenders.size());
  std::vector<std::size_t> order(contenders.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  for (std::size_t round = warmup ? 0 : 1; round <= reps; ++round) {
    std::shuffle(order.begin(), order.end(), rng);
    for (const std::size_t i : order) {
      const Contender& c = contenders[i];
      if (c.prepare) c.prepare();
      const auto start = std::chrono::steady_clock::now();
      c.run();
      const auto stop = std::chrono::steady_clock::now();
      if (c.check) c.check();
      if (round > 0)
        times[i].push_back(std::chrono::duration<double, std::nano>(stop - start).count());
    }
  }
  std::vector<double> medians;
  for (std::size_t i = 0; i < contenders.size(); ++i) {
    medians.push_back(median(times[i]));
    std::fprintf(stderr, "  %-40s median %12.3f ms over %zu runs\n", contenders[i].name.c_str(),
                 medians.back() / 1e6, times[i].size());
  }
  return medians;
}

} // namespace bench
