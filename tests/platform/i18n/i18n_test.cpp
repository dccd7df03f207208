// SPDX-License-Identifier: Apache-2.0
#include "platform/i18n/i18n.hpp"
#include "platform/i18n/ustring.hpp"

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <locale>
#include <optional>
#include <string>

namespace {

namespace i18n = qel::i18n;
namespace tz = qel::i18n::time_zone;
using boost::gregorian::date;
using boost::posix_time::ptime;
using boost::posix_time::time_duration;

// Compares the whole message, so the error code must match exactly. An exception of another type
// is not caught here and fails the calling test.
void expectCvtFailure(const std::function<void()>& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no exception";
  } catch (const i18n::CvtExceptionBase& e) {
    EXPECT_EQ(e.what(), message);
  }
}

TEST(I18nConverters, OtherEncodingsByName) {
  i18n::initialize();
  // The second argument chooses strict conversion: true throws on input that cannot be converted,
  // false puts a substitute in its place. Latin-1 bytes equal their code points, so E9 becomes
  // U+00E9.
  const i18n::codecvt_string_to_ustring latin1("ISO-8859-1", true);
  EXPECT_EQ(i18n::to_ustring(std::string("caf\xE9"), latin1), u"caf\u00E9");
  // The same converter object serves several calls.
  EXPECT_EQ(i18n::to_ustring(std::string("\xFF"), latin1), u"\u00FF");

  const i18n::codecvt_ustring_to_string toLatin1("latin1", true);
  EXPECT_EQ(i18n::to_string(u"caf\u00E9", toLatin1), "caf\xE9");
  expectCvtFailure([&] { i18n::to_string(u"\u20AC", toLatin1); }, "qel:i18n:UnmappableCharacter");
  const i18n::codecvt_ustring_to_string toLatin1Lenient("latin1", false);
  const std::string substituted = i18n::to_string(u"a\u20ACb", toLatin1Lenient);
  // The substitute takes one byte, whichever it is. It must not be 0x80, the euro sign in
  // windows-1252, which would mean that the name was taken for that encoding.
  ASSERT_EQ(substituted.size(), 3u);
  EXPECT_NE(substituted[1], '\x80');

  // A truncated double-byte character: strict throws, lenient gives U+FFFD.
  const std::string sjis = "\x82\xA0\x82";
  // The bytes 82 A0 are one character, U+3042. The string with a further 82 ends in a lead byte
  // whose second byte never comes.
  EXPECT_EQ(
      i18n::to_ustring(std::string("\x82\xA0"), i18n::codecvt_string_to_ustring("Shift_JIS", true)),
      u"\u3042");
  expectCvtFailure(
      [&] { i18n::to_ustring(sjis, i18n::codecvt_string_to_ustring("Shift_JIS", true)); },
      "qel:i18n:IllFormedInput");
  EXPECT_EQ(i18n::to_ustring(sjis, i18n::codecvt_string_to_ustring("Shift_JIS", false)),
            u"\u3042\uFFFD");

  // Output much longer than the input grows the buffer.
  const i18n::codecvt_string_to_ustring utf32("UTF-32LE", true);
  // The length is given because the first byte is a NUL. Read as little endian, the four bytes are
  // 0x0001F600, which takes two UTF-16 units.
  EXPECT_EQ(i18n::to_ustring(std::string("\x00\xF6\x01\x00", 4), utf32), u"\U0001F600");

  expectCvtFailure([] { i18n::codecvt_string_to_ustring("no-such-encoding", true); },
                   "qel:i18n:UnknownEncoding");
  // The length 7 keeps the NUL and the x after it. A name cut at the NUL would be plain "UTF-8"
  // and would be accepted.
  expectCvtFailure([] { i18n::codecvt_ustring_to_string(std::string("UTF-8\0x", 7), true); },
                   "qel:i18n:UnknownEncoding");
}

TEST(I18nConverters, Utf8AliasesNeedNoIcuConverter) {
  for (const char* name : {"", "UTF-8", "utf8", "Utf_8"}) {
    SCOPED_TRACE(name);
    const i18n::codecvt_string_to_ustring in(name, false);
    const i18n::codecvt_ustring_to_string out(name, false);
    EXPECT_EQ(in.converter(), nullptr);
    // FF cannot occur in UTF-8, so the lenient converter turns it into U+FFFD. In the other
    // direction the lone surrogate D800 becomes EF BF BD, the same character in UTF-8.
    EXPECT_EQ(i18n::to_ustring(std::string("\xC3\xA9\xFF"), in), u"\u00E9\uFFFD");
    EXPECT_EQ(i18n::to_string(u"\u00E9\xD800", out), "\xC3\xA9\xEF\xBF\xBD");
  }
}

TEST(I18nCtype, ScanFindsTheFirstCodePointOfTheClasses) {
  // Indexes count UTF-16 units, not characters: the digit U+1D7CE fills units 1 and 2 of its text
  // and is found at 1. In the surrogate case the trail unit comes before the lead unit, so the two
  // do not form a pair.
  struct Case {
    const char* name;
    std::u16string text;
    std::uint32_t mask;
    std::size_t expected; // index, or npos for none
  } cases[] = {
      {"space", u"ab c", i18n::space, 2},
      {"blank excludes line feed", u"a\nb\tc", i18n::blank, 3},
      {"space includes line feed", u"a\nb\tc", i18n::space, 1},
      {"Arabic-Indic digit", u"x\u0663", i18n::digit, 1},
      {"non-BMP digit at its lead unit", u"a\U0001D7CE", i18n::digit, 1},
      {"mask of two classes", u"--a1", i18n::digit | i18n::alpha, 2},
      {"upper", u"abC", i18n::upper, 2},
      {"lower", u"ABc", i18n::lower, 2},
      {"punct", u"ab!", i18n::punct, 2},
      {"cntrl", u"ab\x7F", i18n::cntrl, 2},
      {"unpaired surrogates belong to nothing", u"\xDC00\xD800",
       i18n::space | i18n::alpha | i18n::punct | i18n::cntrl, std::u16string::npos},
      {"none", u"abc", i18n::space, std::u16string::npos},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char16_t* end = c.text.data() + c.text.size();
    const char16_t* found = i18n::detail::scan(c.text.data(), end, c.mask, i18n::is_posix);
    // scan() returns the end pointer when nothing matches; it is turned into npos so that the
    // table can name that result.
    EXPECT_EQ(found == end ? std::u16string::npos : std::size_t(found - c.text.data()), c.expected);
  }
}

TEST(I18nCtype, TransformWritesAtMostCapacityAndReturnsTheNeededLength) {
  // Three units that grow to four either way. In lower case U+0130 becomes i and U+0307; in upper
  // case the sharp s becomes SS.
  const std::u16string source = u"A\u0130\u00DF";
  char16_t buffer[8];
  // The filler shows a write past the capacity: after a call with room for 2, the units from index
  // 2 on must still be '#'.
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  // The result is the full length even though only part of it fits, so a caller can make room for
  // 4 units and call again.
  EXPECT_EQ(i18n::detail::transform(buffer, 2, source.data(), source.size(), i18n::to_lower), 4u);
  EXPECT_TRUE(std::all_of(buffer + 2, std::end(buffer), [](char16_t c) { return c == u'#'; }));

  EXPECT_EQ(i18n::detail::transform(buffer, 8, source.data(), source.size(), i18n::to_lower), 4u);
  EXPECT_EQ(std::u16string(buffer, 4), u"ai\u0307\u00DF");
  EXPECT_EQ(i18n::detail::transform(buffer, 8, source.data(), source.size(), i18n::to_upper), 4u);
  EXPECT_EQ(std::u16string(buffer, 4), u"A\u0130SS");
  EXPECT_EQ(i18n::detail::transform(nullptr, 0, source.data(), 0, i18n::fold_case), 0u);
}

TEST(I18nCtype, InvalidCharacterMessage) {
  const zorvan::ustring::CtypeInvalidCharacter e;
  // Read through the base class, so the text must come from the virtual what().
  const zorvan::ustring::CtypeExceptionBase& base = e;
  EXPECT_STREQ(base.what(), "Invalid character error.");
}

TEST(I18nLocale, GlobalLocaleIsClassicWithWideFacets) {
  const std::locale locale = i18n::facet::get_global_std_locale();
  EXPECT_EQ(locale.name(), "C");
  EXPECT_TRUE(std::has_facet<std::num_get<wchar_t>>(locale));
  EXPECT_TRUE(std::has_facet<std::time_put<wchar_t>>(locale));
}

// Sets TZ for one test and restores it afterwards.
class I18nTimeZone : public ::testing::Test {
protected:
  // saved_ stays empty when TZ is not set, so that TearDown() can tell "not set" from any value
  // and remove the variable again.
  void SetUp() override {
    if (const char* old = getenv("TZ")) {
      saved_ = old;
    }
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library keeps the zone it read last; without tzset() the next test could still run
    // with this one.
    tzset();
  }
  static void useZone(const char* rule) {
    tz::timezone first(""); // the layer's one reading of TZ comes first
    setenv("TZ", rule, 1);
    tzset();
  }

private:
  std::optional<std::string> saved_;
};

ptime at(int y, int mo, int d, int h, int mi, int s = 0) {
  return ptime(date(y, mo, d), time_duration(h, mi, s));
}

TEST_F(I18nTimeZone, LocalToUTCIsDeterministicInGapsAndOverlaps) {
  // In POSIX rules the sign counts westward, so CET-1 is one hour ahead of UTC. M3.5.0 is the last
  // Sunday of March, and M10.5.0/3 the last Sunday of October at 3:00. In the gap 02:30 is read
  // with the winter offset and gives 01:30 UTC; in the overlap it is read with the summer offset
  // and gives 00:30 UTC.
  struct Case {
    const char* name;
    const char* zone;
    ptime local;
    ptime utc;
  } cases[] = {
      {"winter", "CET-1CEST,M3.5.0,M10.5.0/3", at(2024, 1, 15, 12, 0), at(2024, 1, 15, 11, 0)},
      {"summer", "CET-1CEST,M3.5.0,M10.5.0/3", at(2024, 7, 1, 12, 0), at(2024, 7, 1, 10, 0)},
      {"gap moves forward", "CET-1CEST,M3.5.0,M10.5.0/3", at(2024, 3, 31, 2, 30),
       at(2024, 3, 31, 1, 30)},
      {"overlap takes the earlier instant", "CET-1CEST,M3.5.0,M10.5.0/3", at(2024, 10, 27, 2, 30),
       at(2024, 10, 27, 0, 30)},
      {"just after the overlap", "CET-1CEST,M3.5.0,M10.5.0/3", at(2024, 10, 27, 3, 0),
       at(2024, 10, 27, 2, 0)},
      {"before the epoch", "CET-1CEST,M3.5.0,M10.5.0/3", at(1960, 1, 1, 0, 0),
       at(1959, 12, 31, 23, 0)},
      {"west: gap", "EST5EDT,M3.2.0,M11.1.0", at(2024, 3, 10, 2, 30), at(2024, 3, 10, 7, 30)},
      {"west: overlap", "EST5EDT,M3.2.0,M11.1.0", at(2024, 11, 3, 1, 30), at(2024, 11, 3, 5, 30)},
      {"far east", "XXX-14", at(2024, 1, 1, 0, 0), at(2023, 12, 31, 10, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    useZone(c.zone);
    const tz::timezone local("");
    // Added to both sides to show that a conversion through whole seconds does not lose the
    // fraction.
    const time_duration fraction = boost::posix_time::microseconds(123456);
    EXPECT_EQ(tz::to_utc(c.local + fraction, local), c.utc + fraction);
  }
}

TEST_F(I18nTimeZone, UTCToLocal) {
  useZone("CET-1CEST,M3.5.0,M10.5.0/3");
  const tz::timezone local("");
  // Both instants of the overlap show 02:30.
  EXPECT_EQ(tz::from_utc(at(2024, 10, 27, 0, 30), local), at(2024, 10, 27, 2, 30));
  EXPECT_EQ(tz::from_utc(at(2024, 10, 27, 1, 30), local), at(2024, 10, 27, 2, 30));
  // Summer time starts at 01:00 UTC that day, so half an hour later the offset is two hours and
  // the clock shows 03:30.
  EXPECT_EQ(tz::from_utc(at(2024, 3, 31, 1, 30), local), at(2024, 3, 31, 3, 30));
  // This lies less than a second before the epoch. Rounding toward zero instead of down would move
  // the result by a second.
  const ptime withFraction = at(1969, 12, 31, 23, 59, 59) + boost::posix_time::microseconds(1);
  EXPECT_EQ(tz::from_utc(withFraction, local), withFraction + boost::posix_time::hours(1));
}

TEST_F(I18nTimeZone, ResultsPastTheEndsOfTheCalendarAreNoTime) {
  const ptime none(boost::posix_time::not_a_date_time);
  // Boost's calendar runs from 1400-01-01 to 9999-12-31. In EST5, 19:00 on the last day plus 5
  // hours is midnight of the next day and out of range, while 18:59:59 gives 23:59:59 and still
  // fits. The pairs test both sides of each limit.
  struct Case {
    const char* name;
    const char* zone;
    bool toUtc;
    ptime time;
    ptime expected;
  } cases[] = {
      {"west, to UTC past the last day", "EST5", true, at(9999, 12, 31, 19, 0), none},
      {"west, to UTC on the last second", "EST5", true, at(9999, 12, 31, 18, 59, 59),
       at(9999, 12, 31, 23, 59, 59)},
      {"west, from UTC before the first day", "EST5", false, at(1400, 1, 1, 4, 59, 59), none},
      {"west, from UTC on the first day", "EST5", false, at(1400, 1, 1, 5, 0),
       at(1400, 1, 1, 0, 0)},
      {"east, from UTC past the last day", "XXX-14", false, at(9999, 12, 31, 10, 0), none},
      {"east, to UTC before the first day", "XXX-14", true, at(1400, 1, 1, 13, 59, 59), none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    useZone(c.zone);
    const tz::timezone local("");
    const ptime result = c.toUtc ? tz::to_utc(c.time, local) : tz::from_utc(c.time, local);
    EXPECT_EQ(result, c.expected);
    EXPECT_NO_THROW((void)result.date()); // Boost throws for a date outside its range
  }
}

TEST_F(I18nTimeZone, UTCZoneSpecialValuesAndUnknownNames) {
  // TZ is two hours ahead of UTC on the date used, so unchanged times show that the name "UTC" is
  // honoured and the local zone is not.
  useZone("CET-1CEST,M3.5.0,M10.5.0/3");
  const tz::timezone utc("UTC");
  const ptime time = at(2024, 7, 1, 12, 0);
  EXPECT_EQ(tz::to_utc(time, utc), time);
  EXPECT_EQ(tz::from_utc(time, utc), time);
  const tz::timezone local("");
  // These values have no date to convert and must come back as they are in both directions.
  for (const ptime special :
       {ptime(boost::posix_time::not_a_date_time), ptime(boost::posix_time::pos_infin),
        ptime(boost::posix_time::neg_infin)}) {
    EXPECT_EQ(tz::to_utc(special, local), special);
    EXPECT_EQ(tz::from_utc(special, local), special);
  }
  // A real name from the zone database is refused when the object is made, instead of quietly
  // standing for local time or UTC.
  expectCvtFailure([] { tz::timezone zone("Europe/Berlin"); }, "qel:i18n:UnknownTimeZone");
}

} // namespace
