// SPDX-License-Identifier: Apache-2.0
// convertStringToTime on any UTF-16 text; a time it reads must print and
// read back as the same time.

#include "fuzz_support.hpp"

#include <opc/time.hpp>

#include <cstdlib>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::u16string text = opcfs_fuzz::toU16(data, size);
  boost::posix_time::ptime time;
  try {
    time = opc::convertStringToTime(text);
  } catch (const std::runtime_error&) {
    return 0; // an unpaired surrogate: the text layer's documented failure
  }
  if (time.is_special()) return 0;
  const std::u16string printed = opc::convertTimeToString(time);
  if (printed.empty() || opc::convertStringToTime(printed) != time) std::abort();
  return 0;
}
