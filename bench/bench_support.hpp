#pragma once

// Helpers shared by the benchmark programs.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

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

} // namespace bench
