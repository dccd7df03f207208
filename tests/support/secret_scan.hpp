// SPDX-License-Identifier: Apache-2.0
#pragma once

// Finding secrets in the memory of the process itself, for the tests that
// check that no copy outlives its owner: every readable mapping listed in
// /proc/self/maps is read through /proc/self/mem and searched. The test's
// own copies of the secrets (the needles, commands that carry them) and the
// scan's buffer live in a SecretArena, a mapping of its own that the scan
// leaves out; whatever the test hands the code under test it wipes itself.

#include <sys/mman.h>
#include <sys/random.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace opcfs_test {

/// A private anonymous mapping for secrets and the scan's buffer.
class SecretArena {
public:
  static constexpr std::size_t kTextBytes = std::size_t{64} << 10;
  static constexpr std::size_t kScanBytes = std::size_t{1} << 20;

  SecretArena() {
    void* at = ::mmap(nullptr, kTextBytes + kScanBytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) throw std::runtime_error("no arena");
    base_ = static_cast<char*>(at);
  }
  ~SecretArena() { ::munmap(base_, kTextBytes + kScanBytes); }
  SecretArena(const SecretArena&) = delete;
  SecretArena& operator=(const SecretArena&) = delete;

  /// A NUL-terminated copy of the pieces one after the other, in the arena.
  const char* join(std::initializer_list<const char*> pieces) {
    char* start = base_ + used_;
    for (const char* piece : pieces) {
      const std::size_t n = std::strlen(piece);
      if (used_ + n + 1 > kTextBytes) throw std::runtime_error("arena full");
      std::memcpy(base_ + used_, piece, n);
      used_ += n;
    }
    base_[used_++] = '\0';
    return start;
  }
  /// `prefix` then `bytes` random bytes in hex, in the arena.
  const char* randomText(const char* prefix, std::size_t bytes) {
    unsigned char raw[64];
    if (bytes > sizeof raw || ::getrandom(raw, bytes, 0) != static_cast<ssize_t>(bytes))
      throw std::runtime_error("no random bytes");
    char* start = base_ + used_;
    join({prefix});
    --used_; // over the NUL
    for (std::size_t i = 0; i < bytes; ++i) {
      base_[used_++] = "0123456789abcdef"[raw[i] >> 4];
      base_[used_++] = "0123456789abcdef"[raw[i] & 15];
    }
    base_[used_++] = '\0';
    return start;
  }
  /// The Base64 form of `text`, in the arena.
  const char* base64(const char* text) {
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    const std::size_t n = std::strlen(text);
    char* start = base_ + used_;
    for (std::size_t i = 0; i < n; i += 3) {
      const unsigned v = (unsigned{in[i]} << 16) | (i + 1 < n ? unsigned{in[i + 1]} << 8 : 0) |
                         (i + 2 < n ? unsigned{in[i + 2]} : 0);
      base_[used_++] = kDigits[(v >> 18) & 63];
      base_[used_++] = kDigits[(v >> 12) & 63];
      base_[used_++] = i + 1 < n ? kDigits[(v >> 6) & 63] : '=';
      base_[used_++] = i + 2 < n ? kDigits[v & 63] : '=';
    }
    base_[used_++] = '\0';
    return start;
  }
  /// Overwrites `text` (a string of the arena).
  static void wipe(const char* text) { explicit_bzero(const_cast<char*>(text), std::strlen(text)); }

  bool holds(std::uintptr_t begin, std::uintptr_t end) const {
    const auto b = reinterpret_cast<std::uintptr_t>(base_);
    return begin < b + kTextBytes + kScanBytes && end > b;
  }
  char* scanBuffer() const { return base_ + kTextBytes; }

private:
  char* base_ = nullptr;
  std::size_t used_ = 0;
};

/// Where each of `needles` (strings of `arena`) occurs in the readable
/// memory of the process outside `arena`: one line per hit ("needle 1 at
/// 0x... [heap]"); empty when there is none. Mappings larger than 1 GiB
/// (a sanitizer's shadow) are left out.
inline std::string findInMemory(const SecretArena& arena, const std::vector<const char*>& needles) {
  std::ifstream maps("/proc/self/maps");
  std::vector<std::pair<std::pair<std::uintptr_t, std::uintptr_t>, std::string>> regions;
  for (std::string line; std::getline(maps, line);) {
    unsigned long long begin = 0, end = 0;
    char perms[8] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %7s", &begin, &end, perms) != 3) continue;
    if (perms[0] != 'r') continue;
    if (line.find("[vvar]") != std::string::npos || line.find("[vsyscall]") != std::string::npos)
      continue;
    if (end - begin > (1ull << 30) || arena.holds(begin, end)) continue;
    regions.push_back({{begin, end}, line.substr(line.rfind(' ') + 1)});
  }
  const int fd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot open /proc/self/mem";
  std::size_t longest = 1;
  for (const char* n : needles)
    longest = std::max(longest, std::strlen(n));
  std::ostringstream hits;
  char* buffer = arena.scanBuffer();
  for (const auto& [range, name] : regions) {
    std::uintptr_t at = range.first;
    while (at < range.second) {
      const std::size_t want = std::min<std::uintptr_t>(SecretArena::kScanBytes, range.second - at);
      const ssize_t got = ::pread(fd, buffer, want, static_cast<off_t>(at));
      if (got <= 0) {
        at += 4096; // a page that cannot be read
        continue;
      }
      const auto n = static_cast<std::size_t>(got);
      for (std::size_t i = 0; i < needles.size(); ++i) {
        const std::size_t len = std::strlen(needles[i]);
        for (const char* p = buffer; p + len <= buffer + n;) {
          const void* hit = ::memmem(p, static_cast<std::size_t>(buffer + n - p), needles[i], len);
          if (!hit) break;
          const auto offset = static_cast<std::size_t>(static_cast<const char*>(hit) - buffer);
          hits << "needle " << i << " at 0x" << std::hex << at + offset << std::dec << " " << name
               << "\n";
          p = static_cast<const char*>(hit) + 1;
        }
      }
      // Overlap by less than the longest needle: one across the boundary is seen.
      at += n > longest ? n - (longest - 1) : n;
    }
  }
  ::close(fd);
  explicit_bzero(buffer, SecretArena::kScanBytes);
  return hits.str();
}

} // namespace opcfs_test
