// SPDX-License-Identifier: Apache-2.0
#include <opc/text.hpp>
#include <opc/time.hpp>

#include "platform/i18n/i18n.hpp"
#include "util/time_paths.hpp"

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstdint>
#include <locale>
#include <optional>
#include <sstream>

namespace opc {

using boost::posix_time::ptime;

namespace {

using OutputFacet = boost::date_time::time_facet<ptime, wchar_t>;
using InputFacet = boost::date_time::time_input_facet<ptime, wchar_t>;

constexpr const wchar_t* kFormat = L"%Y-%m-%dT%H:%M:%SZ";
// Boost's %d reads exactly two digits; %e reads one or two, as %m does.
constexpr const wchar_t* kInputFormat = L"%Y-%m-%eT%H:%M:%SZ";
// Stands in for every character above U+007F before the text reaches the
// input facet, which hands characters to the C library's isdigit and isspace
// (undefined outside their tables). '?' is neither a digit nor a blank nor a
// sign, and no special-value name holds it, so it reads as any such
// character should: it fills a place-holder position or stops a field.
constexpr wchar_t kNonASCIIStandIn = L'?';

constexpr std::size_t kCanonicalLength = 20; // "YYYY-MM-DDTHH:MM:SSZ"

// The locales own their facets (reference count 0).
const std::locale& writingLocale() {
  static const std::locale locale(qel::i18n::facet::get_global_std_locale(),
                                  new OutputFacet(kFormat));
  return locale;
}

const std::locale& readingLocale() {
  static const std::locale locale(qel::i18n::facet::get_global_std_locale(),
                                  new InputFacet(kInputFormat));
  return locale;
}

bool isDigit(char16_t c) {
  return c >= u'0' && c <= u'9';
}

unsigned digits(const std::u16string& text, std::size_t at, std::size_t count) {
  unsigned value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    value = value * 10 + static_cast<unsigned>(text[i] - u'0');
  }
  return value;
}

void putDigits(std::u16string& out, std::size_t at, unsigned value, std::size_t count) {
  for (std::size_t i = at + count; i > at; --i) {
    out[i - 1] = static_cast<char16_t>(u'0' + value % 10);
    value /= 10;
  }
}

// Hours, minutes and seconds are added to the date as they are read, so
// a text can sum past 9999-12-31; Boost builds such a time and throws only
// when its date is taken. It is no time at all.
ptime withinCalendar(const ptime& time) {
  static const ptime last(boost::posix_time::max_date_time);
  return !time.is_special() && time > last ? ptime(boost::posix_time::not_a_date_time) : time;
}

} // namespace

namespace detail {

// The two paths of each direction are kept apart so that tests can compare
// them; the fast ones must give exactly what the facets give.

std::u16string convertTimeToStringByFacet(ptime time) {
  std::wostringstream out;
  out.imbue(writingLocale());
  out << time;
  return toString(out.str());
}

std::u16string convertTimeToStringFast(ptime time) {
  std::u16string out = u"0000-00-00T00:00:00Z";
  const auto ymd = time.date().year_month_day();
  const auto day = time.time_of_day();
  putDigits(out, 0, ymd.year, 4);
  putDigits(out, 5, ymd.month, 2);
  putDigits(out, 8, ymd.day, 2);
  putDigits(out, 11, static_cast<unsigned>(day.hours()), 2);
  putDigits(out, 14, static_cast<unsigned>(day.minutes()), 2);
  putDigits(out, 17, static_cast<unsigned>(day.seconds()), 2);
  return out;
}

ptime convertStringToTimeByFacet(const std::u16string& text) {
  std::wstring wide = toWideString(text);
  for (wchar_t& c : wide) {
    if (static_cast<std::uint32_t>(c) > 0x7F) {
      c = kNonASCIIStandIn;
    }
  }
  std::wistringstream in(wide);
  in.imbue(readingLocale());
  ptime time(boost::posix_time::not_a_date_time);
  in >> time;
  if (in.fail() || in.peek() != std::char_traits<wchar_t>::eof()) {
    return ptime(boost::posix_time::not_a_date_time);
  }
  if (text.size() > 11 && (text[10] != u'T' || text.size() < 19)) {
    return ptime(boost::posix_time::not_a_date_time);
  }
  return withinCalendar(time);
}

// Text exactly of the form "DDDD-DD-DDTDD:DD:DDZ" (D a digit); nullopt for
// anything else, which is left to the facet.
std::optional<ptime> convertCanonicalStringToTime(const std::u16string& text) {
  if (text.size() != kCanonicalLength) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < kCanonicalLength; ++i) {
    const char16_t expected = u"0000-00-00T00:00:00Z"[i];
    if (expected == u'0' ? !isDigit(text[i]) : text[i] != expected) {
      return std::nullopt;
    }
  }
  const unsigned year = digits(text, 0, 4);
  const unsigned month = digits(text, 5, 2);
  const unsigned day = digits(text, 8, 2);
  if (year < 1400 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > boost::gregorian::gregorian_calendar::end_of_month_day(
                static_cast<unsigned short>(year), static_cast<unsigned short>(month))) {
    return ptime(boost::posix_time::not_a_date_time);
  }
  // Hours, minutes and seconds are added up, not held to their ranges.
  return withinCalendar(ptime(
      boost::gregorian::date(static_cast<unsigned short>(year), static_cast<unsigned short>(month),
                             static_cast<unsigned short>(day)),
      boost::posix_time::time_duration(digits(text, 11, 2), digits(text, 14, 2),
                                       digits(text, 17, 2))));
}

} // namespace detail

std::u16string convertTimeToString(ptime time) {
  qel::i18n::initialize();
  writingLocale();
  if (time.is_special()) {
    return std::u16string();
  }
  return detail::convertTimeToStringFast(time);
}

ptime convertStringToTime(const std::u16string& text) {
  qel::i18n::initialize();
  readingLocale();
  if (auto canonical = detail::convertCanonicalStringToTime(text)) {
    return *canonical;
  }
  return detail::convertStringToTimeByFacet(text);
}

ptime convertToUTCTime(const ptime& time) {
  qel::i18n::time_zone::timezone zone("");
  return qel::i18n::time_zone::to_utc(time, zone);
}

ptime convertToLocalTime(const ptime& time) {
  qel::i18n::time_zone::timezone zone("");
  return qel::i18n::time_zone::from_utc(time, zone);
}

ptime getCurrentTime() {
  // time and gmtime_r; a failed breakdown throws std::runtime_error
  // "could not convert calendar time to UTC time".
  return boost::posix_time::second_clock::universal_time();
}

} // namespace opc
