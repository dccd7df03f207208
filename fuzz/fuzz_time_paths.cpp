// SPDX-License-Identifier: Apache-2.0
// The fast paths of the time functions against Boost.DateTime's facets: on
// any text, reading must give what the facet gives; on any ordinary time,
// writing must give what the facet writes. Any difference aborts.

#include "fuzz_support.hpp"
#include "util/time_paths.hpp"

#include <opc/time.hpp>

#include <boost/date_time/gregorian/gregorian.hpp>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace {

// A time from the first bytes of the input, over the whole range the format
// can write (years 1400 to 9999), fractions of a second included.
boost::posix_time::ptime timeFrom(const std::uint8_t* data, std::size_t size) {
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < size && i < 8; ++i)
    bits = (bits << 8) | data[i];
  const boost::gregorian::date first(1400, 1, 1);
  const long days = static_cast<long>(bits % 3135000); // 1400-01-01 .. past 9982
  const boost::posix_time::time_duration within =
      boost::posix_time::microseconds(static_cast<std::int64_t>((bits >> 22) % 86400000000ULL));
  return boost::posix_time::ptime(first + boost::gregorian::days(days), within);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::u16string text = opcfs_fuzz::toU16(data, size);
  bool dispatchThrew = false;
  bool facetThrew = false;
  boost::posix_time::ptime dispatched;
  boost::posix_time::ptime byFacet;
  try {
    dispatched = opc::convertStringToTime(text);
  } catch (const std::runtime_error&) {
    dispatchThrew = true; // an unpaired surrogate: the text layer's failure
  }
  try {
    byFacet = opc::detail::convertStringToTimeByFacet(text);
  } catch (const std::runtime_error&) {
    facetThrew = true;
  }
  if (dispatchThrew != facetThrew || (!dispatchThrew && dispatched != byFacet)) std::abort();

  const boost::posix_time::ptime time = timeFrom(data, size);
  if (opc::detail::convertTimeToStringFast(time) != opc::detail::convertTimeToStringByFacet(time))
    std::abort();
  return 0;
}
