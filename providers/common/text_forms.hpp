// SPDX-License-Identifier: Apache-2.0
#pragma once

// Internal: text forms the remote providers write to their servers and
// read back: element content of XML requests, the time stamps they keep in
// metadata or dead properties, entity tags, and names compared without
// regard to ASCII case.

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstddef>
#include <string>

namespace zorvan::storage::text {

/// `text` with the ASCII letters A to Z in lower case, every other byte as
/// it is (scheme and host names, header field names).
std::string lowerAscii(std::string text);

/// An entity tag without its weak mark ("W/"): the form a condition sends.
std::string strongEtag(const std::string& etag);
/// An entity tag without its weak mark and its quotes: the form kept and compared.
std::string unquotedEtag(std::string etag);

/// The time of an HTTP date ("Thu, 01 Feb 2024 10:00:00 GMT", and the
/// older forms servers still send); false for anything else.
bool parseHttpDate(const std::string& text, boost::posix_time::ptime& time);

/// `text` with "&", "<" and ">" escaped, for element content.
std::string escapeXml(const std::string& text);

/// "YYYY-MM-DDTHH:MM:SS.ffffffZ" (UTC, microseconds) of a normal time.
std::string formatUtcTime(const boost::posix_time::ptime& time);

/// Reads "YYYY-MM-DDTHH:MM:SS[.f...]Z" at the start of `text` (digits past
/// the sixth of the fraction are ignored); `end` is where the reading
/// stopped. False for anything else or a date that does not exist.
bool parseUtcTime(const std::string& text, boost::posix_time::ptime& time, std::size_t& end);

} // namespace zorvan::storage::text
