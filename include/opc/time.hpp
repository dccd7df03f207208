// SPDX-License-Identifier: Apache-2.0
#pragma once

/// \file
/// Time stamps of package metadata: "%Y-%m-%dT%H:%M:%SZ", UTC, whole seconds.

#include <opc/opcfs_export.hpp>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <string>

namespace opc {

/// `time` as "YYYY-MM-DDTHH:MM:SSZ" (the fraction dropped); empty for a
/// special value.
OPCFS_EXPORT std::u16string convertTimeToString(boost::posix_time::ptime time);
/// The time in `text`, or not-a-date-time when it cannot be read. Leading
/// blanks are skipped; month and day take one or two digits, the other
/// fields a fixed number; separators are not compared; hours, minutes and
/// seconds are added up ("T24:00:00" is the next midnight); nothing may
/// follow; text longer than 11 code units needs "T" at index 10 and at least
/// 19 code units. "+infinity" and "-infinity" give those values. Characters
/// above U+007F are neither digits nor blanks. Bad text never throws; an
/// unpaired surrogate fails in the conversion to a wide string, whose
/// exception (a std::runtime_error) passes unchanged.
OPCFS_EXPORT boost::posix_time::ptime convertStringToTime(const std::u16string& text);
/// Local time (the system's zone) to UTC. A wall time shown twice (clocks
/// set back) or never (clocks set forward) is read with the offset in effect
/// before the change: the earlier instant of an overlap; a time in a gap
/// moves forward by the gap. Fractions of a second are kept; special values
/// pass unchanged.
OPCFS_EXPORT boost::posix_time::ptime convertToUTCTime(const boost::posix_time::ptime& time);
/// UTC to local time (the system's zone); fractions kept, special values
/// pass unchanged.
OPCFS_EXPORT boost::posix_time::ptime convertToLocalTime(const boost::posix_time::ptime& time);
/// The current time in UTC, to the whole second. Throws std::runtime_error
/// "could not convert calendar time to UTC time" when the C library cannot
/// break the clock's time down.
OPCFS_EXPORT boost::posix_time::ptime getCurrentTime();

} // namespace opc
