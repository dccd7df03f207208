// SPDX-License-Identifier: Apache-2.0
#pragma once

// The two paths of each direction inside the time functions: the fast ones
// for canonical text and ordinary times, and Boost.DateTime's facets for
// everything else. Internal; tests and fuzz targets compare the two.

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <optional>
#include <string>

namespace opc::detail {

std::u16string convertTimeToStringByFacet(boost::posix_time::ptime time);
/// Any time that is not a special value.
std::u16string convertTimeToStringFast(boost::posix_time::ptime time);
boost::posix_time::ptime convertStringToTimeByFacet(const std::u16string& text);
/// The time of text exactly in the canonical 20-character form; nullopt for
/// any other text, which is the facet's.
std::optional<boost::posix_time::ptime> convertCanonicalStringToTime(const std::u16string& text);

} // namespace opc::detail
