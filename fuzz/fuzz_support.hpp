// SPDX-License-Identifier: Apache-2.0
#pragma once

// Turning fuzzer bytes into the library's inputs.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace opcfs_fuzz {

/// Pairs of bytes, little-endian, as UTF-16 code units; an odd last byte is dropped.
inline std::u16string toU16(const std::uint8_t* data, std::size_t size) {
  std::u16string s;
  s.reserve(size / 2);
  for (std::size_t i = 0; i + 1 < size; i += 2)
    s.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  return s;
}

/// Two UTF-16 strings: the first byte says where the rest is split.
inline std::pair<std::u16string, std::u16string> toU16Pair(const std::uint8_t* data,
                                                           std::size_t size) {
  if (size == 0) return {};
  const std::size_t rest = size - 1;
  const std::size_t cut = rest == 0 ? 0 : (data[0] * rest / 255) & ~std::size_t{1};
  return {toU16(data + 1, cut), toU16(data + 1 + cut, rest - cut)};
}

} // namespace opcfs_fuzz
