// SPDX-License-Identifier: Apache-2.0
#include "platform/i18n/i18n.hpp"

#include <ctime>

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace qel::i18n::time_zone {

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;

const std::int64_t kTicksPerSecond = time_duration::ticks_per_second();
constexpr std::int64_t kDay = 86400;

ptime epoch() {
  return ptime(boost::gregorian::date(1970, 1, 1));
}

// Whole seconds since the epoch (rounded down) and the remaining ticks.
struct Seconds {
  std::int64_t whole;
  std::int64_t fraction;
};

Seconds split(const ptime& time) {
  std::int64_t ticks = (time - epoch()).ticks();
  Seconds s{ticks / kTicksPerSecond, ticks % kTicksPerSecond};
  if (s.fraction < 0) {
    s.fraction += kTicksPerSecond;
    --s.whole;
  }
  return s;
}

// A time past either end of the calendar (1400-01-01 to 9999-12-31) is
// not-a-date-time: Boost would build it and throw only when its date is read.
ptime join(std::int64_t whole, std::int64_t fraction) {
  static const ptime first(boost::posix_time::min_date_time);
  static const ptime last(boost::posix_time::max_date_time);
  const ptime time = epoch() + time_duration(0, 0, 0, whole * kTicksPerSecond + fraction);
  return time < first || time > last ? ptime(boost::posix_time::not_a_date_time) : time;
}

// UTC offset of the local zone at an instant.
std::int64_t offsetAt(std::int64_t instant) {
  const auto t = static_cast<time_t>(instant);
  struct tm broken {};
  if (!localtime_r(&t, &broken)) {
    throw CvtExceptionBase("qel:i18n:TimeConversionFailure");
  }
  return broken.tm_gmtoff;
}

} // namespace

timezone::timezone(const std::string& name) : utc_(name == "UTC") {
  if (!utc_ && !name.empty()) {
    throw CvtExceptionBase("qel:i18n:UnknownTimeZone");
  }
  if (!utc_) {
    // localtime_r need not read TZ itself. Read it once, before any
    // conversion, so that no thread changes the zone state under another.
    static std::once_flag read;
    std::call_once(read, [] { tzset(); });
  }
}

ptime to_utc(const ptime& time, const timezone& zone) {
  if (time.is_special() || zone.is_utc()) {
    return time;
  }
  const Seconds wall = split(time);
  // Zone offsets stay within a day, so the offsets a day before, at and a day
  // after the wall time (read as UTC) include every offset that can give it.
  const std::int64_t before = offsetAt(wall.whole - kDay);
  const std::int64_t candidates[] = {before, offsetAt(wall.whole), offsetAt(wall.whole + kDay)};
  bool found = false;
  std::int64_t offset = 0;
  for (std::int64_t candidate : candidates) {
    if (offsetAt(wall.whole - candidate) == candidate && (!found || candidate > offset)) {
      // The largest fitting offset is the earlier instant of an overlap.
      offset = candidate;
      found = true;
    }
  }
  if (!found) {
    // A gap: the offset before the change moves the time forward by the gap.
    offset = before;
  }
  return join(wall.whole - offset, wall.fraction);
}

ptime from_utc(const ptime& time, const timezone& zone) {
  if (time.is_special() || zone.is_utc()) {
    return time;
  }
  const Seconds utc = split(time);
  return join(utc.whole + offsetAt(utc.whole), utc.fraction);
}

} // namespace qel::i18n::time_zone
