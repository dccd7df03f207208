// SPDX-License-Identifier: Apache-2.0
#include <opc/time.hpp>

#include "platform/i18n/i18n.hpp"

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "util/time_paths.hpp"

namespace {

using boost::gregorian::date;
using boost::posix_time::ptime;
using boost::posix_time::time_duration;

// The value that reading gives for text it cannot accept, so most failure rows below compare
// against it instead of expecting an exception. The tests first fix the reading and writing rules
// by table, then compare the fast paths with the facet-based functions over many generated inputs.
// Both checks are needed: agreement alone would not notice a mistake that the two ways share.
const ptime kNotATime(boost::posix_time::not_a_date_time);

// The date constructor throws for a day that does not exist, so pass real dates within the years
// 1400 to 9999.
ptime at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return ptime(date(y, mo, d), time_duration(h, mi, s));
}

// Widens byte by byte, which is right for ASCII only.
std::u16string ascii(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

// The fraction is cut off and not rounded: 14:07:09.750 is written with second 09. Infinities and
// not-a-date-time have no text form and give an empty string, so they cannot be told apart
// afterwards.
TEST(TimeToString, WritesTheFixedFormat) {
  struct Case {
    const char* name;
    ptime time;
    std::u16string expected;
  } cases[] = {
      {"fraction dropped", at(2024, 3, 5, 14, 7, 9) + boost::posix_time::milliseconds(750),
       u"2024-03-05T14:07:09Z"},
      {"not-a-date-time", kNotATime, u""},
      {"positive infinity", ptime(boost::posix_time::pos_infin), u""},
      {"negative infinity", ptime(boost::posix_time::neg_infin), u""},
      {"earliest", ptime(boost::posix_time::min_date_time), u"1400-01-01T00:00:00Z"},
      {"latest", ptime(boost::posix_time::max_date_time), u"9999-12-31T23:59:59Z"},
      {"before the epoch", at(1969, 12, 31, 23, 59, 59), u"1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(opc::convertTimeToString(c.time), c.expected);
  }
}

// In the full form ending in one extra character, digits are taken by position and separators are
// not compared. Clock fields are added to the date without a range check, so 99:99:99 on
// 2024-03-05 means 2024-03-09T04:40:39. The date itself must exist, and a sum beyond 9999-12-31 is
// refused. For long text the "T" must stand at index 10 of the text as given; two leading blanks
// move it to 12.
TEST(StringToTime, ReadsAsTheRulesSay) {
  struct Case {
    const char* name;
    std::u16string text;
    ptime expected;
  } cases[] = {
      {"canonical", u"2024-03-05T14:07:09Z", at(2024, 3, 5, 14, 7, 9)},
      {"without Z", u"2024-03-05T14:07:09", at(2024, 3, 5, 14, 7, 9)},
      {"date only", u"2024-03-05", at(2024, 3, 5)},
      {"one-digit month and day", u"2024-3-5", at(2024, 3, 5)},
      {"date and T", u"2024-03-05T", at(2024, 3, 5)},
      {"leading blank", u" 2024-03-05", at(2024, 3, 5)},
      {"fraction left over", u"2024-03-05T14:07:09.5Z", kNotATime},
      {"offset left over", u"2024-03-05T14:07:09+01:00", kNotATime},
      {"trailing blank", u"2024-03-05T14:07:09Z ", kNotATime},
      {"blank for T", u"2024-03-05 14:07:09Z", kNotATime},
      {"lower-case t", u"2024-03-05t14:07:09Z", kNotATime},
      {"short date with time", u"2024-3-5T14:07:09Z", kNotATime},
      {"no seconds", u"2024-03-05T14:07", kNotATime},
      {"index 10 of the text itself", u"  2024-03-05T14:07:09Z", kNotATime},
      {"one-digit seconds", u"2024-03-05T14:07:9Z", kNotATime},
      {"separators not compared", u"2024/03/05T14.07.09X", at(2024, 3, 5, 14, 7, 9)},
      {"hours added up", u"2024-03-05T24:00:00Z", at(2024, 3, 6)},
      {"all added up", u"2024-03-05T99:99:99Z", at(2024, 3, 5) + time_duration(99, 99, 99)},
      {"the last second", u"9999-12-31T23:59:59Z", at(9999, 12, 31, 23, 59, 59)},
      {"added up past the last day", u"9999-12-31T24:00:00Z", kNotATime},
      {"one second past the last day", u"9999-12-31T23:59:60Z", kNotATime},
      {"past the last day, read by the facet", u"9999-12-31T24:00:00", kNotATime},
      {"the last day, read by the facet", u"9999-12-31T23:00:00", at(9999, 12, 31, 23)},
      {"leap day", u"2024-02-29T00:00:00Z", at(2024, 2, 29)},
      {"no leap day", u"2023-02-29T00:00:00Z", kNotATime},
      {"day the month lacks", u"2024-02-30T00:00:00Z", kNotATime},
      {"month 13", u"2024-13-01T00:00:00Z", kNotATime},
      {"month 0", u"2024-00-01T00:00:00Z", kNotATime},
      {"day 32", u"2024-01-32T00:00:00Z", kNotATime},
      {"year 1399", u"1399-12-31T00:00:00Z", kNotATime},
      {"two-digit year", u"24-03-05", kNotATime},
      {"+infinity", u"+infinity", ptime(boost::posix_time::pos_infin)},
      {"-infinity", u"-infinity", ptime(boost::posix_time::neg_infin)},
      {"upper case name", u"+INFINITY", ptime(boost::posix_time::pos_infin)},
      // Longer than 11 units without "T" at index 10, whatever the facet reads.
      {"maximum-date-time", u"maximum-date-time", kNotATime},
      {"MINIMUM-DATE-TIME", u"MINIMUM-DATE-TIME", kNotATime},
      {"not-a-date-time", u"not-a-date-time", kNotATime},
      {"empty", u"", kNotATime},
      {"blanks only", u"   ", kNotATime},
      {"garbage", u"yesterday", kNotATime},
      // Characters above U+007F are neither digits nor blanks.
      {"leading U+10FFFF", u"\U0010FFFF2024-03-05", kNotATime},
      {"leading no-break space", u"\u00A02024-03-05", kNotATime},
      {"leading em space", u"\u20032024-03-05", kNotATime},
      {"Arabic-Indic digit", u"2024-0\u0663-05", kNotATime},
      {"Arabic-Indic year", u"\u0662\u0660\u0662\u0664-03-05", kNotATime},
      {"dotted I in a name", u"+\u0130nfinity", kNotATime},
      {"non-ASCII separators", u"2024\u00E903\u00E905", at(2024, 3, 5)},
      {"non-ASCII for Z", u"2024-03-05T14:07:09\u00E9", at(2024, 3, 5, 14, 7, 9)},
      {"non-BMP for Z", u"2024-03-05T14:07:09\U0001F600", at(2024, 3, 5, 14, 7, 9)},
      {"non-ASCII left over", u"2024-03-05T14:07:09Z\u00E9", kNotATime},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ptime read = opc::convertStringToTime(c.text);
    // Two not-a-date-time values compare equal here, so the failure rows need no separate check.
    EXPECT_EQ(read, c.expected);
    // Whatever is read can be written.
    EXPECT_NO_THROW(opc::convertTimeToString(read));
  }
}

// Text that cannot be converted at all is reported by an exception of the text layer, unlike
// readable text that is merely not a time.
TEST(StringToTime, UnpairedSurrogateFailsInTheTextLayer) {
  EXPECT_THROW(opc::convertStringToTime(u"2024-03-05\xD800"), qel::i18n::CvtExceptionBase);
}

// Combines 11 years, 12 months, 3 days and 4 times of day, which with the two extremes makes 1586
// values. The years include 1900 and 2100, which are not leap years, and 2000, which is.
std::vector<ptime> sampleTimes() {
  std::vector<ptime> times{ptime(boost::posix_time::min_date_time),
                           ptime(boost::posix_time::max_date_time)};
  // The last entry would carry into the next day if a writer rounded its fraction, and on
  // 9999-12-31 there is no next day.
  const time_duration daytimes[] = {time_duration(0, 0, 0), time_duration(9, 5, 7),
                                    time_duration(12, 34, 56, 789000),
                                    time_duration(23, 59, 59, 999999)};
  for (int year : {1400, 1401, 1899, 1900, 1969, 1970, 2000, 2024, 2038, 2100, 9999}) {
    for (int month = 1; month <= 12; ++month) {
      // Asking the calendar for the last day keeps the date constructor from throwing and brings
      // in 29 February where it exists.
      const int last = boost::gregorian::gregorian_calendar::end_of_month_day(year, month);
      for (int day : {1, 10, last}) {
        for (const auto& daytime : daytimes) {
          times.push_back(ptime(date(year, month, day), daytime));
        }
      }
    }
  }
  return times;
}

TEST(TimeRoundTrip, WrittenTextReadsBackToTheSecond) {
  for (const ptime& time : sampleTimes()) {
    SCOPED_TRACE(boost::posix_time::to_simple_string(time));
    // Writing drops the fraction, so the value read back can equal only the time cut to whole
    // seconds.
    const ptime whole(time.date(), boost::posix_time::seconds(time.time_of_day().total_seconds()));
    ASSERT_EQ(opc::convertStringToTime(opc::convertTimeToString(time)), whole);
  }
}

TEST(TimeFastPath, WritingMatchesTheFacet) {
  for (const ptime& time : sampleTimes()) {
    SCOPED_TRACE(boost::posix_time::to_simple_string(time));
    // Both writers are called directly, because the public function would not show which of them
    // produced the text.
    ASSERT_EQ(opc::detail::convertTimeToStringFast(time),
              opc::detail::convertTimeToStringByFacet(time));
  }
}

TEST(TimeFastPath, ReadingCanonicalTextMatchesTheFacet) {
  // The values lie on both sides of each limit, with years below 1400, month 13 and day 32 among
  // them, so rejection is compared as well as acceptance.
  const char* years[] = {"0000", "1399", "1400", "1970", "2024", "2100", "9999"};
  const char* months[] = {"00", "01", "02", "09", "12", "13", "99"};
  const char* days[] = {"00", "01", "28", "29", "30", "31", "32", "99"};
  const char* clock[] = {"00", "23", "24", "59", "60", "99"};
  int compared = 0;
  for (const char* y : years)
    for (const char* mo : months)
      for (const char* d : days)
        for (const char* h : clock)
          for (const char* mi : {"00", "59", "99"})
            for (const char* s : {"00", "60", "99"}) {
              const std::u16string text =
                  ascii(std::string(y) + "-" + mo + "-" + d + "T" + h + ":" + mi + ":" + s + "Z");
              const auto fast = opc::detail::convertCanonicalStringToTime(text);
              // Having a value means that the text has the canonical shape, not that the time is
              // valid: for month 13 the optional holds not-a-date-time.
              ASSERT_TRUE(fast.has_value()) << std::string(text.begin(), text.end());
              ASSERT_EQ(*fast, opc::detail::convertStringToTimeByFacet(text))
                  << std::string(text.begin(), text.end());
              ++compared;
            }
  // The product is 21168; a loop that was cut short or skipped would leave the comparison looking
  // successful with fewer cases.
  EXPECT_EQ(compared, 7 * 7 * 8 * 6 * 3 * 3);
}

TEST(TimeFastPath, TextOffTheCanonicalFormGivesWhatTheFacetGives) {
  // Every single-character change, cut and extension of a canonical stamp:
  // the dispatch must never take the fast path for text the facet reads
  // otherwise.
  const std::u16string base = u"2024-03-05T14:07:09Z";
  // The list mixes characters that are right at some position with near misses, such as "t" for
  // "T", and with non-ASCII ones. Where a replacement equals the original, the canonical text
  // itself is compared.
  const char16_t replacements[] = {u'0', u'9', u'-', u'T', u':',      u'Z',      u't', u' ',
                                   u'/', u'+', u'.', u'a', u'\u00E9', u'\u0663', u'\t'};
  std::vector<std::u16string> texts;
  for (std::size_t i = 0; i < base.size(); ++i) {
    for (char16_t c : replacements) {
      std::u16string text = base;
      text[i] = c;
      texts.push_back(text);
    }
    // With i from 0 to 19 this gives each shorter beginning, the empty text included. The next
    // line inserts a digit before position i, which shifts all later fields by one.
    texts.push_back(base.substr(0, i));
    texts.push_back(base.substr(0, i) + u"0" + base.substr(i));
  }
  // The loop inserts in front of existing units only, so a digit after the "Z" has to be added
  // here.
  texts.push_back(base + u"0");
  texts.push_back(u" " + base);
  for (const auto& text : texts) {
    // Narrowing may mangle a non-ASCII unit, which is harmless because this string only labels a
    // failure.
    SCOPED_TRACE(std::string(text.begin(), text.end()));
    EXPECT_EQ(opc::convertStringToTime(text), opc::detail::convertStringToTimeByFacet(text));
  }
}

TEST(TimeZones, LocalAndUTCRoundTripAndSpecialValuesPass) {
  const ptime time = at(2024, 1, 15, 12, 0, 0) + boost::posix_time::microseconds(250);
  // The offset depends on the time zone of the machine, so no fixed local time is expected. What
  // holds in any zone is that the fraction is kept and that converting back gives the start value.
  const ptime local = opc::convertToLocalTime(time);
  EXPECT_EQ(local.time_of_day().fractional_seconds(), 250);
  EXPECT_EQ(opc::convertToUTCTime(local), time);
  // Special values have no clock time to shift, so they must come back unchanged in both
  // directions.
  for (const ptime special :
       {kNotATime, ptime(boost::posix_time::pos_infin), ptime(boost::posix_time::neg_infin)}) {
    EXPECT_EQ(opc::convertToUTCTime(special), special);
    EXPECT_EQ(opc::convertToLocalTime(special), special);
  }
}

TEST(CurrentTime, IsUTCToTheWholeSecond) {
  // The clock may tick between the calls, so the result is bounded from both sides instead of
  // compared with a single reading. The bounds are whole seconds too, which lets all three be
  // equal.
  const ptime before = boost::posix_time::second_clock::universal_time();
  const ptime now = opc::getCurrentTime();
  const ptime after = boost::posix_time::second_clock::universal_time();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  // The bounds alone would accept a fraction whenever a second passes between them, so its absence
  // is checked separately.
  EXPECT_EQ(now.time_of_day().fractional_seconds(), 0);
}

} // namespace
