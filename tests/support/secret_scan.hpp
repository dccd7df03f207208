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
#include <sys/wait.h>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace opcfs_test {

/// A private anonymous mapping for secrets and the scan's buffer.
class SecretArena {
public:
  static constexpr std::size_t kTextBytes = std::size_t{64} << 10;
  static constexpr std::size_t kMapsBytes = std::size_t{1} << 20;
  static constexpr std::size_t kReportBytes = std::size_t{64} << 10;
  static constexpr std::size_t kScanBytes = std::size_t{1} << 20;
  static constexpr std::size_t kBytes = kTextBytes + kMapsBytes + kReportBytes + kScanBytes;

  SecretArena() {
    void* at = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) throw std::runtime_error("no arena");
    base_ = static_cast<char*>(at);
  }
  ~SecretArena() { ::munmap(base_, kBytes); }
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
    return begin < b + kBytes && end > b;
  }
  char* mapsBuffer() const { return base_ + kTextBytes; }
  char* reportBuffer() const { return base_ + kTextBytes + kMapsBytes; }
  char* scanBuffer() const { return base_ + kTextBytes + kMapsBytes + kReportBytes; }

private:
  char* base_ = nullptr;
  std::size_t used_ = 0;
};

/// Keeps freed memory in the process, where a scan can see it: the heap is
/// not trimmed, and large blocks are always mapped apart (a fixed threshold),
/// so that freeing one does not move the heap's top over small freed blocks.
inline void keepFreedMemory() {
  ::mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

/// The part of `secret` (of at least 40 characters) to search for: the
/// allocator writes its links over the first 16 bytes of a freed block, so
/// a copy that began a block shows only from there on.
inline const char* tailOf(const char* secret) {
  if (std::strlen(secret) < 40) throw std::invalid_argument("a secret of 40 characters or more");
  return secret + 16;
}

/// Where each of `needles` (strings of `arena`) occurs in the readable
/// memory of the process outside `arena`: one line per hit ("needle 1 at
/// 0x... [heap]"); empty when there is none. Mappings larger than 1 GiB
/// (a sanitizer's shadow) are left out. The scan allocates nothing until it
/// is done (an allocation could reuse, and overwrite, a freed block that
/// holds a copy): the map, the buffer and the report are in the arena.
inline std::string findInMemory(SecretArena& arena, std::initializer_list<const char*> needles) {
  char* maps = arena.mapsBuffer();
  std::size_t mapsSize = 0;
  {
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "cannot open /proc/self/maps";
    for (ssize_t n; mapsSize + 1 < SecretArena::kMapsBytes &&
                    (n = ::read(fd, maps + mapsSize, SecretArena::kMapsBytes - 1 - mapsSize)) > 0;)
      mapsSize += static_cast<std::size_t>(n);
    ::close(fd);
    maps[mapsSize] = '\0';
  }
  const int fd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot open /proc/self/mem";
  std::size_t longest = 1;
  for (const char* n : needles)
    longest = std::max(longest, std::strlen(n));
  char* report = arena.reportBuffer();
  std::size_t reported = 0;
  char* buffer = arena.scanBuffer();
  for (char* line = maps; *line;) {
    char* next = std::strchr(line, '\n');
    if (next) *next = '\0';
    unsigned long long begin = 0, end = 0;
    char perms[8] = {};
    const char* name = std::strrchr(line, ' ');
    name = name ? name + 1 : "";
    const bool scanned = std::sscanf(line, "%llx-%llx %7s", &begin, &end, perms) == 3 &&
                         perms[0] == 'r' && std::strcmp(name, "[vvar]") != 0 &&
                         std::strcmp(name, "[vsyscall]") != 0 && end - begin <= (1ull << 30) &&
                         !arena.holds(begin, end);
    for (std::uintptr_t at = begin; scanned && at < end;) {
      const std::size_t want = std::min<std::uintptr_t>(SecretArena::kScanBytes, end - at);
      const ssize_t got = ::pread(fd, buffer, want, static_cast<off_t>(at));
      if (got <= 0) {
        at += 4096; // a page that cannot be read
        continue;
      }
      const auto n = static_cast<std::size_t>(got);
      std::size_t index = 0;
      for (const char* needle : needles) {
        const std::size_t len = std::strlen(needle);
        for (const char* p = buffer; p + len <= buffer + n;) {
          const void* hit = ::memmem(p, static_cast<std::size_t>(buffer + n - p), needle, len);
          if (!hit) break;
          const auto offset = static_cast<std::size_t>(static_cast<const char*>(hit) - buffer);
          if (reported + 200 < SecretArena::kReportBytes)
            reported += static_cast<std::size_t>(
                std::snprintf(report + reported, 200, "needle %zu at 0x%llx %.100s\n", index,
                              static_cast<unsigned long long>(at + offset), name));
          p = static_cast<const char*>(hit) + 1;
        }
        ++index;
      }
      // Overlap by less than the longest needle: one across the boundary is seen.
      at += n > longest ? n - (longest - 1) : n;
    }
    if (!next) break;
    line = next + 1;
  }
  ::close(fd);
  explicit_bzero(buffer, SecretArena::kScanBytes);
  return std::string(report, reported);
}

/// Runs `body` in a forked child that keeps its freed memory
/// (keepFreedMemory) and returns the text `body` returned there.
inline std::string inChild(const std::function<std::string()>& body) {
  int report[2];
  if (::pipe(report) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    ::close(report[0]);
    keepFreedMemory();
    const std::string message = body();
    for (std::size_t sent = 0; sent < message.size();) {
      const ssize_t n = ::write(report[1], message.data() + sent, message.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  std::string message;
  char buffer[4096];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
    message.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return message;
}

} // namespace opcfs_test
