// SPDX-License-Identifier: Apache-2.0
// Lower-casing and caseless comparison: no undocumented failure, and the
// comparison is antisymmetric and agrees with ASCII lower-casing.

#include "fuzz_support.hpp"

#include <opc/file_system_ops.hpp>
#include <opc/text.hpp>

#include <cstdlib>
#include <stdexcept>

namespace {
// Maps a result to -1, 0 or 1, so that 5 one way and -3 the other still count as opposite orders;
// negating the raw int could overflow at INT_MIN.
int sign(int v) {
  return (v > 0) - (v < 0);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [a, b] = opcfs_fuzz::toU16Pair(data, size);
  try {
    (void)opc::toLowerString(a);
  } catch (const std::runtime_error&) {
  }
  bool asciiA = true, asciiB = true;
  std::u16string lowerA, lowerB;
  try {
    lowerA = opc::toLowerASCIIString(a);
  } catch (const opc::Exception&) {
    asciiA = false;
  }
  try {
    lowerB = opc::toLowerASCIIString(b);
  } catch (const opc::Exception&) {
    asciiB = false;
  }
  int ab = 0, ba = 0;
  bool okAB = true, okBA = true;
  try {
    ab = opc::caselessCompare(a, b);
  } catch (const opc::Exception&) {
    okAB = false;
  }
  try {
    ba = opc::caselessCompare(b, a);
  } catch (const opc::Exception&) {
    okBA = false;
  }
  // Swapping the arguments must not change whether the comparison throws.
  if (okAB != okBA) std::abort();
  if (okAB && sign(ab) != -sign(ba)) std::abort();
  // The flags matter because a throw leaves lowerA or lowerB empty, and two failed conversions
  // would look equal. Where both succeed, the comparison may not throw, and must give 0 exactly
  // when the lowered strings match.
  if (asciiA && asciiB) {
    if (!okAB) std::abort();
    if ((ab == 0) != (lowerA == lowerB)) std::abort();
  }
  return 0;
}
