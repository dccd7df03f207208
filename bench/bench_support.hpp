// SPDX-License-Identifier: Apache-2.0
#pragma once

// Helpers shared by the benchmark programs.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <random>
#include <vector>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/types.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bench {

/// Runs a benchmark program's `body`; an exception it throws is told on
/// standard error after `prefix` and ends the program with status 1.
inline int reportingFailures(const std::function<int()>& body, const char* prefix = "FAILED") {
  try {
    return body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", prefix, e.what());
    return 1;
  }
}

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

/// The wall times of every run of each contender, in nanoseconds, one entry
/// a round: `times[c][r]` is contender c in round r. Every contender runs
/// `reps` times, in a new random order each round (after an untimed first
/// round when `warmup`), so that all of them see the same noise.
using RoundTimes = std::vector<std::vector<double>>;

inline RoundTimes runRounds(const std::vector<Contender>& contenders, std::size_t reps, bool warmup,
                            std::mt19937& rng) {
  RoundTimes times(contenders.size());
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
  return times;
}

/// The median of each contender's times, each also written to stderr.
inline std::vector<double> medians(const std::vector<Contender>& contenders,
                                   const RoundTimes& times) {
  std::vector<double> result;
  for (std::size_t i = 0; i < contenders.size(); ++i) {
    result.push_back(median(times[i]));
    std::fprintf(stderr, "  %-48s median %12.3f ms over %zu runs\n", contenders[i].name.c_str(),
                 result.back() / 1e6, times[i].size());
  }
  return result;
}

/// The median of the ratios subject / baseline of runs of the same round:
/// a slow spell of the machine slows both runs of a round, so it cancels out.
inline double pairedRatio(const std::vector<double>& subject, const std::vector<double>& baseline) {
  std::vector<double> ratios;
  for (std::size_t r = 0; r < subject.size() && r < baseline.size(); ++r)
    ratios.push_back(subject[r] / baseline[r]);
  return median(ratios);
}

// Runs every contender `reps` times, in a new random order each round, and
// returns the median wall time of each in nanoseconds.
inline std::vector<double> runInterleaved(const std::vector<Contender>& contenders,
                                          std::size_t reps, bool warmup, std::mt19937& rng) {
  return medians(contenders, runRounds(contenders, reps, warmup, rng));
}

/// One line of bench/run.sh's table:
/// ROW <case> <baseline> <baseline value> <subject value> <unit> <goal kind> <goal> [<ratio>]
/// With `ratio` (a paired ratio, see pairedRatio) the table shows it instead
/// of subject / baseline of the medians.
inline void printRow(const std::string& label, const std::string& baseline, double base,
                     double subject, const char* unit, const char* kind, double goal,
                     double ratio = 0) {
  std::printf("ROW\t%s\t%s\t%.1f\t%.1f\t%s\t%s\t%.2f", label.c_str(), baseline.c_str(), base,
              subject, unit, kind, goal);
  if (ratio > 0) std::printf("\t%.4f", ratio);
  std::printf("\n");
  std::fflush(stdout);
}

// ---- plain POSIX for the baselines and the set-up ---------------------------

/// Owns a file descriptor; close() reports a failed close.
class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void close(const std::string& what) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) sysFail("close " + what);
  }

private:
  int fd_;
};

inline Fd openOrFail(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) sysFail("open " + path);
  return Fd(fd);
}

inline void fsyncOrFail(const Fd& fd, const std::string& what) {
  if (::fsync(fd.get()) != 0) sysFail("fsync " + what);
}

/// Writes all of `size` bytes at `data`, looping over short writes.
inline void writeAll(const Fd& fd, const char* data, std::size_t size, const std::string& what) {
  std::size_t put = 0;
  while (put < size) {
    const ssize_t done = ::write(fd.get(), data + put, size - put);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) sysFail("write " + what);
    put += static_cast<std::size_t>(done);
  }
}

/// `bytes` pseudo-random bytes from `seed`, always the same for one seed.
inline std::string randomBytes(std::size_t bytes, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string data(bytes, '\0');
  for (std::size_t at = 0; at < bytes; at += sizeof(std::uint64_t)) {
    const std::uint64_t word = rng();
    std::memcpy(&data[at], &word, std::min(sizeof word, bytes - at));
  }
  return data;
}

/// A file at `path` holding `bytes` bytes of randomBytes(…, seed), synced.
inline void writeRandomFile(const std::string& path, std::size_t bytes, std::uint64_t seed) {
  Fd out = openOrFail(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::size_t block = std::size_t{1} << 20;
  for (std::size_t at = 0, n = 0; at < bytes; at += block, ++n) {
    const std::string chunk = randomBytes(std::min(block, bytes - at), seed * 1000003 + n);
    writeAll(out, chunk.data(), chunk.size(), path);
  }
  fsyncOrFail(out, path);
  out.close(path);
}

} // namespace bench
