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
/// The time in `text`, or not-a-date-time when it cannot be read.
OPCFS_EXPORT boost::posix_time::ptime convertStringToTime(const std::u16string& text);
/// Local time (the system's zone) to UTC. In a gap or an overlap the result
/// is deterministic (see the implementation notes of the time zone layer).
OPCFS_EXPORT boost::posix_time::ptime convertToUTCTime(const boost::posix_time::ptime& time);
/// UTC to local time (the system's zone).
OPCFS_EXPORT boost::posix_time::ptime convertToLocalTime(const boost::posix_time::ptime& time);
/// The current time in UTC, to the whole second.
OPCFS_EXPORT boost::posix_time::ptime getCurrentTime();

} // namespace opc
