// SPDX-License-Identifier: Apache-2.0
// Text forms shared by the remote providers.

#include "common/text_forms.hpp"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/conversion.hpp>
#include <curl/curl.h>

#include <cstdio>
#include <stdexcept>

namespace zorvan::storage::text {

std::string lowerAscii(std::string text) {
  // The range test, unlike std::tolower, does not depend on the locale and takes negative char
  // values, so the bytes of UTF-8 sequences pass unchanged.
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// compare looks at no more characters than there are, so an empty or one-character tag counts as
// different and comes back as it is.
std::string strongEtag(const std::string& etag) {
  return etag.compare(0, 2, "W/") == 0 ? etag.substr(2) : etag;
}

std::string unquotedEtag(std::string etag) {
  etag = strongEtag(etag);
  // Needs two characters, or a lone quote would count as both ends. W/"abc" becomes abc.
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"')
    etag = etag.substr(1, etag.size() - 2);
  return etag;
}

bool parseHttpDate(const std::string& text, boost::posix_time::ptime& time) {
  const std::time_t t = curl_getdate(text.c_str(), nullptr);
  // curl_getdate reports failure as -1; `time` is then left as it was.
  if (t == static_cast<std::time_t>(-1)) return false;
  time = boost::posix_time::from_time_t(t);
  return true;
}

std::string escapeXml(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the source, so the "&" of an entity just written is not escaped again: a<b gives
  // a&lt;b.
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out.push_back(c);
  }
  return out;
}

std::string formatUtcTime(const boost::posix_time::ptime& time) {
  const auto date = time.date();
  const auto day = time.time_of_day();
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ",
                static_cast<int>(date.year()), static_cast<int>(date.month()),
                static_cast<int>(date.day()), static_cast<int>(day.hours()),
                static_cast<int>(day.minutes()), static_cast<int>(day.seconds()),
                static_cast<int>(day.total_microseconds() % 1000000));
  return text;
}

bool parseUtcTime(const std::string& text, boost::posix_time::ptime& time, std::size_t& end) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
  // %n is not counted in sscanf's result: six means that all numbers matched and `used` was set.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6)
    return false;
  auto pos = static_cast<std::size_t>(used);
  long micros = 0;
  if (pos < text.size() && text[pos] == '.') {
    // The weight of the next digit in microseconds: ".25" gives 200000 + 50000. After the sixth
    // digit it is 0, so further digits are passed over but add nothing.
    long scale = 100000;
    for (++pos; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
      micros += (text[pos] - '0') * scale;
      scale /= 10;
    }
  }
  if (pos >= text.size() || text[pos] != 'Z') return false;
  // Set before the date is checked, so it changes even when a date such as 2024-02-30 is refused
  // below.
  end = pos + 1;
  try {
    time = boost::posix_time::ptime(
        boost::gregorian::date(static_cast<unsigned short>(y), static_cast<unsigned short>(mo),
                               static_cast<unsigned short>(d)),
        boost::posix_time::hours(h) + boost::posix_time::minutes(mi) +
            boost::posix_time::seconds(s) + boost::posix_time::microseconds(micros));
  } catch (const std::out_of_range&) {
    // Boost's exceptions for a bad year, month or day derive from std::out_of_range.
    return false;
  }
  return !time.is_special();
}

} // namespace zorvan::storage::text
