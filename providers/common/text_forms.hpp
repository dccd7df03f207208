// SPDX-License-Identifier: Apache-2.0
#pragma once

// Internal: text forms the remote providers write to their servers and
// read back: element content of XML requests, and the time stamps they
// keep in metadata or dead properties.

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstddef>
#include <string>

namespace zorvan::storage::text {

/// `text` with "&", "<" and ">" escaped, for element content.
std::string escapeXml(const std::string& text);

/// "YYYY-MM-DDTHH:MM:SS.ffffffZ" (UTC, microseconds) of a normal time.
std::string formatUtcTime(const boost::posix_time::ptime& time);

/// Reads "YYYY-MM-DDTHH:MM:SS[.f...]Z" at the start of `text` (digits past
/// the sixth of the fraction are ignored); `end` is where the reading
/// stopped. False for anything else or a date that does not exist.
bool parseUtcTime(const std::string& text, boost::posix_time::ptime& time, std::size_t& end);

} // namespace zorvan::storage::text
