// SPDX-License-Identifier: Apache-2.0
// The time-stamp text of package metadata: "YYYY-MM-DDTHH:MM:SSZ", UTC,
// whole seconds.
//
// convertTimeToString drops any fraction of a second; convertStringToTime
// returns not-a-date-time for text it cannot read, and never throws for it.

#include <opc/opcfs.hpp>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <iostream>
#include <string>

namespace pt = boost::posix_time;
namespace gr = boost::gregorian;

namespace {

bool check(bool condition, const std::string& what) {
  std::cout << (condition ? "ok:   " : "FAIL: ") << what << "\n";
  return condition;
}

std::string show(const std::u16string& text) {
  return "\"" + opc::toUDEString(text) + "\"";
}

} // namespace

int main() {
  try {
    bool ok = true;

    // Writing: the fraction is dropped, not rounded.
    const pt::ptime created(gr::date(2024, 3, 5), pt::hours(14) + pt::minutes(7) + pt::seconds(9) +
                                                      pt::milliseconds(750));
    const std::u16string text = opc::convertTimeToString(created);
    ok &= check(text == u"2024-03-05T14:07:09Z", "written as " + show(text));
    ok &= check(opc::convertTimeToString(pt::ptime(pt::not_a_date_time)).empty(),
                "not-a-date-time is written as an empty string");

    // Reading.
    const pt::ptime read = opc::convertStringToTime(u"2024-03-05T14:07:09Z");
    ok &= check(read == pt::ptime(gr::date(2024, 3, 5), pt::time_duration(14, 7, 9)),
                "read back as " + pt::to_simple_string(read));
    ok &= check(opc::convertStringToTime(u"2024-03-05") == pt::ptime(gr::date(2024, 3, 5)),
                "a date alone is midnight of that day");
    for (const char16_t* bad :
         {u"2024-03-05T14:07:09+01:00", u"2024-02-30T00:00:00Z", u"yesterday"}) {
      ok &= check(opc::convertStringToTime(bad).is_not_a_date_time(),
                  show(bad) + " is not a time stamp");
    }

    // The current time: UTC, whole seconds, and it survives the round trip.
    const pt::ptime before = pt::second_clock::universal_time();
    const pt::ptime now = opc::getCurrentTime();
    const pt::ptime after = pt::second_clock::universal_time();
    ok &= check(before <= now && now <= after, "now is " + show(opc::convertTimeToString(now)));
    ok &= check(now.time_of_day().fractional_seconds() == 0, "it has no fraction of a second");
    ok &= check(opc::convertStringToTime(opc::convertTimeToString(now)) == now,
                "its text reads back as the same time");

    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "example failed: " << e.what() << "\n";
    return 1;
  }
}
