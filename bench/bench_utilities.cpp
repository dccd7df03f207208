// SPDX-License-Identifier: Apache-2.0
// Text and time utilities against hand-written or direct-ICU baselines.
//
// Every pair runs in one Google Benchmark process with repetitions randomly
// interleaved, so both sides see the same machine noise. Before anything is
// timed, each subject's output is compared with its baseline's on the whole
// input: a benchmark of a wrong result is worthless.
//
// Sizes (environment): OPCFS_BENCH_TEXT_UNITS (64 Mi), OPCFS_BENCH_SHORT_UNITS
// (64), OPCFS_BENCH_CASE_UNITS (32 Mi), OPCFS_BENCH_STAMPS (1,000,000).
//
// Two file cases follow, run by the loop of the other file programs (every
// round each contender once, in a new random order, untimed set-up and checks
// around each timed call): a folder of OPCFS_BENCH_COPY_FILES (2,000) small
// files copied by LocalFileSystemOps::copy against `cp -r`, and
// OPCFS_BENCH_LINES (2,000) lines written with std::endl through
// createOutputStream against a std::ofstream. Their files live in
// $OPCFS_BENCH_DIR/utilities (default ./bench-work/utilities); the source
// folder is made once and kept. OPCFS_BENCH_REPS (11 copies, 41 line runs)
// and OPCFS_BENCH_WARMUP (1) as in the other programs.
//
// Besides the console report (on stderr), stdout receives one line per case:
// ROW <case> <baseline> <baseline median ns> <subject median ns> ns ratio <goal>

#include <opc/local_file_system_ops.hpp>
#include <opc/text.hpp>
#include <opc/time.hpp>

#include <benchmark/benchmark.h>
#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

// Times library conversions of text and timestamps, then folder copying and line writing, each
// against a simpler baseline. The run starts by filling one shared input set, where every expected
// result comes from a baseline function, and it goes no further if the library's output differs.
// The in-memory benchmarks are then registered under string names, and a reporter collects their
// medians by name so that baseline and subject can be joined into one output row. The file cases
// come last and use their own timing loop, with the contender's position in the list linking it to
// its median. Input must be built before verification, registration or labelling, since all three
// read it.
extern char** environ;

#include "bench_support.hpp"

namespace {

// Sizes of text must be positive.
std::size_t envSize(const char* name, std::size_t fallback) {
  // A size of 0 therefore ends the program with status 2, so later code can rely on at least one
  // unit, one stamp and a non-empty first string.
  return bench::envSize(name, fallback, 1);
}

namespace pt = boost::posix_time;
namespace gr = boost::gregorian;

// ---- inputs -------------------------------------------------------------------

// Mostly ASCII, with a two-, a three- and a four-byte UTF-8 sequence now and
// then, as real package text is.
std::u16string makeMostlyAscii(std::size_t units, std::uint32_t seed) {
  // A string literal carries a terminating zero, which the count below leaves out so that no
  // U+0000 is ever drawn.
  static const char16_t kAscii[] =
      u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 /._-";
  const std::size_t asciiCount = sizeof(kAscii) / sizeof(kAscii[0]) - 1;
  // The fixed seed, with plain remainders instead of a library distribution, gives the same text
  // on every run, so runs can be compared.
  std::mt19937 rng(seed);
  std::u16string text;
  text.reserve(units);
  while (text.size() < units) {
    // Rolls 0, 1 and 2 each come up about once in 64 and pick a non-ASCII character; the other 61
    // values give ASCII.
    const std::uint32_t roll = rng() % 64;
    if (roll == 0) {
      text.push_back(u'\u00E9');
    } else if (roll == 1) {
      text.push_back(u'\u20AC');
    } else if (roll == 2 && text.size() + 2 <= units) {
      // The pair D83D DE00 is U+1F600, four bytes in UTF-8. It is written only when both halves
      // fit: with 64 units wanted and 63 present, a roll of 2 falls through to an ASCII character,
      // so the text has exactly the requested length and no split pair.
      text.push_back(u'\xD83D');
      text.push_back(u'\xDE00');
    } else {
      text.push_back(kAscii[rng() % asciiCount]);
    }
  }
  return text;
}

// Draws from 0x20 to 0x7E (0x20 plus 0 to 94), so every unit is printable ASCII and the table
// baselines, which throw above 0x7F, accept the whole text.
std::u16string makeMixedCaseAscii(std::size_t units, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::u16string text(units, u' ');
  for (auto& unit : text)
    unit = static_cast<char16_t>(0x20 + rng() % 0x5F);
  return text;
}

// ---- baselines ----------------------------------------------------------------

std::string icuToUtf8(const std::u16string& text) {
  // One UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair needs four for its two
  // units, so the buffer holds any result without a sizing pass. ICU takes lengths as int32_t, so
  // three times the unit count has to fit in that type; the default 64 Mi units give 201,326,592.
  std::string out(text.size() * 3, '\0');
  std::int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &length, text.data(),
              static_cast<std::int32_t>(text.size()), &status);
  if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
  // Cuts the worst-case buffer down to the bytes written; without this the string would end in
  // zero bytes and differ from the subject's.
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::u16string icuFromUtf8(const std::string& text) {
  // No UTF-8 byte yields more than one UTF-16 unit: one to three bytes give one unit, four bytes
  // give two. The byte count is thus a sufficient capacity.
  std::u16string out(text.size(), u'\0');
  std::int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(out.data(), static_cast<std::int32_t>(out.size()), &length, text.data(),
                static_cast<std::int32_t>(text.size()), &status);
  // Pure ASCII fills the buffer completely, and ICU then reports that there was no room for a
  // terminator. That is a warning, which U_FAILURE does not count as an error.
  if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// Maps 'A' (65) to 97 and so on through 'Z', and every other ASCII code to itself. Being
// constexpr, the table is built at compile time and costs the timed loops nothing.
constexpr std::array<char16_t, 128> makeLowerTable() {
  // The braces are needed: before C++20 a constexpr function may not hold an uninitialised
  // variable.
  std::array<char16_t, 128> table{};
  for (std::size_t i = 0; i < table.size(); ++i)
    table[i] = static_cast<char16_t>(i >= 'A' && i <= 'Z' ? i + 32 : i);
  return table;
}
constexpr std::array<char16_t, 128> kLower = makeLowerTable();

std::u16string tableLower(const std::u16string& text) {
  std::u16string out(text.size(), u'\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    // The table has 128 entries, so this test must come before the lookup to keep the index in
    // range.
    if (unit > 0x7F) throw std::runtime_error("Invalid character error.");
    out[i] = kLower[unit];
  }
  return out;
}

// Compares without regard to ASCII case, stopping at the first difference. A non-ASCII unit beyond
// that point is not noticed and does not throw.
int tableCompare(const std::u16string& a, const std::u16string& b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (a[i] > 0x7F || b[i] > 0x7F) throw std::runtime_error("Invalid character error.");
    const int la = kLower[a[i]];
    const int lb = kLower[b[i]];
    // Both values are at most 127, so the int difference cannot overflow; 'A' against 'b' gives 97
    // - 98 = -1.
    if (la != lb) return la - lb;
  }
  // Reached when one text is a prefix of the other, ignoring case: the shorter sorts first, so
  // "ab" against "ABC" gives -1 and equal lengths give 0.
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Gregorian rule: 2000 is a leap year by the last test, 1900 is not, because it divides by 100 but
// not by 400.
bool isLeap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must be 1 to 12, since it indexes the table directly; callers check it first.
int daysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// "YYYY-MM-DDTHH:MM:SSZ" exactly; anything else is not-a-date-time.
pt::ptime handParse(const std::u16string& text) {
  // The length test stands first, so the fixed positions after it are read only when all 20 units
  // exist.
  if (text.size() != 20 || text[4] != u'-' || text[7] != u'-' || text[10] != u'T' ||
      text[13] != u':' || text[16] != u':' || text[19] != u'Z')
    return pt::ptime(pt::not_a_date_time);
  // Positions of the 14 digits in the text, skipping the six separators checked above.
  static const int kDigitAt[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
  int digit[14];
  for (int i = 0; i < 14; ++i) {
    const char16_t unit = text[static_cast<std::size_t>(kDigitAt[i])];
    if (unit < u'0' || unit > u'9') return pt::ptime(pt::not_a_date_time);
    digit[i] = unit - u'0';
  }
  // For "2024-02-29T..." the digits 2, 0, 2, 4 give 2024, and the next two pairs give month 2 and
  // day 29.
  const int year = digit[0] * 1000 + digit[1] * 100 + digit[2] * 10 + digit[3];
  const int month = digit[4] * 10 + digit[5];
  const int day = digit[6] * 10 + digit[7];
  // 1400 is the first year Boost's gregorian date accepts; an earlier one would make the
  // constructor throw instead of giving not-a-date-time. The month range is tested before
  // daysInMonth, which would otherwise index outside its table.
  if (year < 1400 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month))
    return pt::ptime(pt::not_a_date_time);
  const pt::time_duration clock(digit[8] * 10 + digit[9], digit[10] * 10 + digit[11],
                                digit[12] * 10 + digit[13]);
  return pt::ptime(gr::date(static_cast<unsigned short>(year), static_cast<unsigned short>(month),
                            static_cast<unsigned short>(day)),
                   clock);
}

// Writes from the right and fills with leading zeros: value 7 in width 2 becomes "07". Digits
// beyond the width are dropped, so callers choose a width the value fits.
void putDigits(char16_t* at, long value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char16_t>(u'0' + value % 10);
    value /= 10;
  }
}

std::u16string handFormat(pt::ptime time) {
  // Not-a-date-time and the infinities have no calendar fields, so they format as an empty string.
  if (time.is_special()) return {};
  const gr::date::ymd_type ymd = time.date().year_month_day();
  const pt::time_duration clock = time.time_of_day();
  // The separators are already in place; the calls below fill only the gaps, at offsets 0, 5, 8,
  // 11, 14 and 17.
  char16_t text[20] = {0,    0, 0, 0,    u'-', 0, 0,    u'-', 0, 0,
                       u'T', 0, 0, u':', 0,    0, u':', 0,    0, u'Z'};
  putDigits(text, ymd.year, 4);
  putDigits(text + 5, ymd.month, 2);
  putDigits(text + 8, ymd.day, 2);
  putDigits(text + 11, clock.hours(), 2);
  putDigits(text + 14, clock.minutes(), 2);
  // seconds() holds whole seconds only, so any fraction is cut off, not rounded.
  putDigits(text + 17, clock.seconds(), 2);
  // The array has no terminator, so the length must be passed.
  return std::u16string(text, 20);
}

// ---- fixture ------------------------------------------------------------------

struct Inputs {
  std::u16string longText;
  // The ICU encoding of longText: expected output in one direction and input in the other.
  std::string longUtf8;
  std::vector<std::u16string> shortTexts;
  // Entry i is the ICU encoding of shortTexts[i]; the two vectors must stay parallel.
  std::vector<std::string> shortUtf8;
  std::u16string mixedCase;
  // Equal to mixedCase except that every letter has the other case, so a caseless comparison has
  // to read both texts to the end.
  std::u16string mixedCaseFlipped;
  std::vector<pt::ptime> times;
  // Entry i is handFormat of times[i], which makes it both the parser's input and the formatter's
  // expected output.
  std::vector<std::u16string> stamps;
};

// The function-local static lives until the program ends, so benchmark lambdas may keep references
// to it. It is empty until makeInputs has run.
Inputs& inputs() {
  static Inputs in;
  return in;
}

// Short strings rotate through a small set so the branch predictor does not
// learn one string by heart.
constexpr std::size_t kShortSetSize = 64;

// Appends to the vectors, so it is meant to run once; a second call would double the short strings
// and stamps.
void makeInputs() {
  Inputs& in = inputs();
  in.longText = makeMostlyAscii(envSize("OPCFS_BENCH_TEXT_UNITS", 64u << 20), 1);
  in.longUtf8 = icuToUtf8(in.longText);
  const std::size_t shortUnits = envSize("OPCFS_BENCH_SHORT_UNITS", 64);
  for (std::size_t i = 0; i < kShortSetSize; ++i) {
    // Seeds 100 to 163 give each short string its own content.
    in.shortTexts.push_back(makeMostlyAscii(shortUnits, static_cast<std::uint32_t>(100 + i)));
    in.shortUtf8.push_back(icuToUtf8(in.shortTexts.back()));
  }
  in.mixedCase = makeMixedCaseAscii(envSize("OPCFS_BENCH_CASE_UNITS", 32u << 20), 2);
  in.mixedCaseFlipped = in.mixedCase;
  for (auto& unit : in.mixedCaseFlipped) {
    if (unit >= u'a' && unit <= u'z')
      unit = static_cast<char16_t>(unit - 32);
    else if (unit >= u'A' && unit <= u'Z')
      unit = static_cast<char16_t>(unit + 32);
  }
  const std::size_t stampCount = envSize("OPCFS_BENCH_STAMPS", 1000000);
  // With a 32-bit generator the remainder below would favour small values, because 2^32 is only
  // slightly larger than the divisor. With 64 bits that bias is negligible.
  std::mt19937_64 rng(3);
  const pt::ptime epoch(gr::date(1970, 1, 1));
  for (std::size_t i = 0; i < stampCount; ++i) {
    // 1970 to 2099, with a fraction the writer must drop.
    const auto second = static_cast<long>(rng() % 4102444800ULL);
    const auto micro = static_cast<long>(rng() % 1000000);
    in.times.push_back(epoch + pt::seconds(second) + pt::microseconds(micro));
    // A time of 1970-01-01T00:00:01.5 is stored as "1970-01-01T00:00:01Z".
    in.stamps.push_back(handFormat(in.times.back()));
  }
}

// The subject must give exactly the baseline's answer on every input.
bool verifyInputs() {
  const Inputs& in = inputs();
  bool ok = true;
  // Records a failure without stopping, so one run reports every function that differs.
  auto check = [&ok](bool same, const char* what) {
    if (!same) {
      std::fprintf(stderr, "MISMATCH: %s differs from its baseline\n", what);
      ok = false;
    }
  };
  check(opc::detail::toUTF8String(in.longText, true) == in.longUtf8, "toUTF8String (long)");
  check(opc::detail::toStringFromUTF8String(in.longUtf8, true) == in.longText,
        "toStringFromUTF8String (long)");
  for (std::size_t i = 0; i < in.shortTexts.size(); ++i) {
    check(opc::detail::toUTF8String(in.shortTexts[i], true) == in.shortUtf8[i],
          "toUTF8String (short)");
    check(opc::detail::toStringFromUTF8String(in.shortUtf8[i], true) == in.shortTexts[i],
          "toStringFromUTF8String (short)");
  }
  check(opc::toLowerASCIIString(in.mixedCase) == tableLower(in.mixedCase), "toLowerASCIIString");
  // The flipped text differs only in case, so the baseline's answer here is 0. This does not
  // exercise the ordering of unequal texts.
  check(opc::caselessCompare(in.mixedCase, in.mixedCaseFlipped) ==
            tableCompare(in.mixedCase, in.mixedCaseFlipped),
        "caselessCompare");
  // Differences are counted first and reported once per function; otherwise a broken converter
  // could print a line for each of a million stamps.
  std::size_t parseDiffs = 0;
  std::size_t formatDiffs = 0;
  for (std::size_t i = 0; i < in.stamps.size(); ++i) {
    if (opc::convertStringToTime(in.stamps[i]) != handParse(in.stamps[i])) ++parseDiffs;
    if (opc::convertTimeToString(in.times[i]) != in.stamps[i]) ++formatDiffs;
  }
  check(parseDiffs == 0, "convertStringToTime");
  check(formatDiffs == 0, "convertTimeToString");
  return ok;
}

// ---- benchmarks ---------------------------------------------------------------

template <class Fn> void bytesLoop(benchmark::State& state, std::size_t bytes, Fn fn) {
  for (auto _ : state)
    benchmark::DoNotOptimize(fn());
  // `bytes` is the input size of one call; multiplied by the iterations it gives the throughput
  // column.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Each iteration is one call on the next string, going from index 63 back to 0. The short set must
// therefore hold kShortSetSize entries.
template <class Fn> void shortLoop(benchmark::State& state, Fn fn) {
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fn(next));
    next = (next + 1) % kShortSetSize;
  }
}

// One iteration converts the whole set, so the reported time is for all stamps together, not for
// one.
template <class Fn> void stampLoop(benchmark::State& state, Fn fn) {
  const std::size_t count = inputs().stamps.size();
  for (auto _ : state) {
    for (std::size_t i = 0; i < count; ++i)
      benchmark::DoNotOptimize(fn(i));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

// 67,108,864 units become "64 Mi units"; a count that is not a whole multiple of 2^20, such as
// 1,500,000, is printed in full.
std::string unitsLabel(std::size_t units) {
  if (units >= (1u << 20) && units % (1u << 20) == 0)
    return std::to_string(units >> 20) + " Mi units";
  return std::to_string(units) + " units";
}

// Ties two registered benchmarks into one output row.
struct Pair {
  std::string label;
  const char* baselineLabel;
  // This and `subject` are lookup keys and must match the names given in registerBenchmarks letter
  // for letter; a key that is not found makes main leave the row out.
  const char* baseline;
  const char* subject;
  // Only printed in the row; nothing here compares the measured ratio with it.
  double goal;
};

// Labels use the actual input sizes, so they stay true when the environment changes them.
std::vector<Pair> pairs() {
  const Inputs& in = inputs();
  const std::string longText = unitsLabel(in.longText.size());
  const std::string shortText = unitsLabel(in.shortTexts.front().size());
  const std::string caseText = unitsLabel(in.mixedCase.size());
  const std::string stamps = std::to_string(in.stamps.size()) + " stamps";
  return {
      {"toUTF8String, " + longText, "ICU u_strToUTF8", "utf8/to/long/icu", "utf8/to/long/opc",
       1.10},
      {"toStringFromUTF8String, " + longText, "ICU u_strFromUTF8", "utf8/from/long/icu",
       "utf8/from/long/opc", 1.10},
      {"toUTF8String, " + shortText, "ICU u_strToUTF8", "utf8/to/short/icu", "utf8/to/short/opc",
       1.30},
      {"toStringFromUTF8String, " + shortText, "ICU u_strFromUTF8", "utf8/from/short/icu",
       "utf8/from/short/opc", 1.30},
      {"toLowerASCIIString, " + caseText, "128-entry table loop", "case/lower/table",
       "case/lower/opc", 1.25},
      {"caselessCompare, " + caseText, "128-entry table loop", "case/compare/table",
       "case/compare/opc", 1.25},
      {"convertStringToTime, " + stamps, "hand-written parser", "time/parse/hand", "time/parse/opc",
       2.0},
      {"convertTimeToString, " + stamps, "hand-written formatter", "time/format/hand",
       "time/format/opc", 2.0},
  };
}

void registerBenchmarks() {
  const Inputs& in = inputs();
  // Throughput counts input bytes: two per unit when encoding to UTF-8, and the UTF-8 length when
  // decoding.
  const std::size_t longBytes = in.longText.size() * sizeof(char16_t);
  // The comparison benchmarks use this too, although they read two texts of this size.
  const std::size_t caseBytes = in.mixedCase.size() * sizeof(char16_t);
  // Wall time is what the reporter reads later. The unit affects only how results are shown, as
  // the medians are converted back to nanoseconds.
  auto reg = [](const char* name, auto fn, benchmark::TimeUnit unit) {
    benchmark::RegisterBenchmark(name, fn)->Unit(unit)->UseRealTime();
  };
  using benchmark::kMillisecond;
  using benchmark::kNanosecond;

  // The lambdas run only after this function has returned. They hold a reference to the static
  // inputs and their own copies of the byte counts, so nothing they use is gone by then.
  reg(
      "utf8/to/long/icu",
      [&in, longBytes](benchmark::State& s) {
        bytesLoop(s, longBytes, [&] { return icuToUtf8(in.longText); });
      },
      kMillisecond);
  reg(
      "utf8/to/long/opc",
      [&in, longBytes](benchmark::State& s) {
        bytesLoop(s, longBytes, [&] { return opc::detail::toUTF8String(in.longText, true); });
      },
      kMillisecond);
  reg(
      "utf8/from/long/icu",
      [&in](benchmark::State& s) {
        bytesLoop(s, in.longUtf8.size(), [&] { return icuFromUtf8(in.longUtf8); });
      },
      kMillisecond);
  reg(
      "utf8/from/long/opc",
      [&in](benchmark::State& s) {
        bytesLoop(s, in.longUtf8.size(),
                  [&] { return opc::detail::toStringFromUTF8String(in.longUtf8, true); });
      },
      kMillisecond);
  reg(
      "utf8/to/short/icu",
      [&in](benchmark::State& s) {
        shortLoop(s, [&](std::size_t i) { return icuToUtf8(in.shortTexts[i]); });
      },
      kNanosecond);
  reg(
      "utf8/to/short/opc",
      [&in](benchmark::State& s) {
        shortLoop(s,
                  [&](std::size_t i) { return opc::detail::toUTF8String(in.shortTexts[i], true); });
      },
      kNanosecond);
  reg(
      "utf8/from/short/icu",
      [&in](benchmark::State& s) {
        shortLoop(s, [&](std::size_t i) { return icuFromUtf8(in.shortUtf8[i]); });
      },
      kNanosecond);
  reg(
      "utf8/from/short/opc",
      [&in](benchmark::State& s) {
        shortLoop(s, [&](std::size_t i) {
          return opc::detail::toStringFromUTF8String(in.shortUtf8[i], true);
        });
      },
      kNanosecond);
  reg(
      "case/lower/table",
      [&in, caseBytes](benchmark::State& s) {
        bytesLoop(s, caseBytes, [&] { return tableLower(in.mixedCase); });
      },
      kMillisecond);
  reg(
      "case/lower/opc",
      [&in, caseBytes](benchmark::State& s) {
        bytesLoop(s, caseBytes, [&] { return opc::toLowerASCIIString(in.mixedCase); });
      },
      kMillisecond);
  reg(
      "case/compare/table",
      [&in, caseBytes](benchmark::State& s) {
        bytesLoop(s, caseBytes, [&] { return tableCompare(in.mixedCase, in.mixedCaseFlipped); });
      },
      kMillisecond);
  reg(
      "case/compare/opc",
      [&in, caseBytes](benchmark::State& s) {
        bytesLoop(s, caseBytes,
                  [&] { return opc::caselessCompare(in.mixedCase, in.mixedCaseFlipped); });
      },
      kMillisecond);
  reg(
      "time/parse/hand",
      [&in](benchmark::State& s) {
        stampLoop(s, [&](std::size_t i) { return handParse(in.stamps[i]); });
      },
      kMillisecond);
  reg(
      "time/parse/opc",
      [&in](benchmark::State& s) {
        stampLoop(s, [&](std::size_t i) { return opc::convertStringToTime(in.stamps[i]); });
      },
      kMillisecond);
  reg(
      "time/format/hand",
      [&in](benchmark::State& s) {
        stampLoop(s, [&](std::size_t i) { return handFormat(in.times[i]); });
      },
      kMillisecond);
  reg(
      "time/format/opc",
      [&in](benchmark::State& s) {
        stampLoop(s, [&](std::size_t i) { return opc::convertTimeToString(in.times[i]); });
      },
      kMillisecond);
}

// Brings medians reported in different units to one scale: 12.5 ms becomes 12,500,000.
double toNanoseconds(double value, benchmark::TimeUnit unit) {
  switch (unit) {
  case benchmark::kNanosecond:
    return value;
  case benchmark::kMicrosecond:
    return value * 1e3;
  case benchmark::kMillisecond:
    return value * 1e6;
  case benchmark::kSecond:
    return value * 1e9;
  }
  return value;
}

// Keeps the console report and remembers each benchmark's median.
class MedianReporter : public benchmark::ConsoleReporter {
public:
  // Turns off the console reporter's default options, colour among them.
  MedianReporter() : benchmark::ConsoleReporter(OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) failed_ = true;
      // The full benchmark name gains a suffix for real time; the function name alone is the
      // registered string that Pair uses as its key.
      const std::string name = run.run_name.function_name;
      // With several repetitions the library supplies a median aggregate. With a single one it
      // computes no aggregates, so the second branch takes that run's own time as the median.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        medians_[name] = toNanoseconds(run.GetAdjustedRealTime(), run.time_unit);
      else if (run.run_type == Run::RT_Iteration && run.repetitions <= 1)
        medians_[name] = toNanoseconds(run.GetAdjustedRealTime(), run.time_unit);
    }
    // The base class still prints the report; without this call the console would show no results.
    benchmark::ConsoleReporter::ReportRuns(runs);
  }

  bool failed() const { return failed_; }
  const std::map<std::string, double>& medians() const { return medians_; }

private:
  // Once set it stays set, and main then exits before printing any row.
  bool failed_ = false;
  std::map<std::string, double> medians_;
};

// ---- file cases -----------------------------------------------------------------

namespace stdfs = std::filesystem;

// An empty variable counts as unset. The path is made absolute and normalised, so cp and the
// library get the same full name.
std::string benchFolder() {
  const char* root = std::getenv("OPCFS_BENCH_DIR");
  return (stdfs::absolute(root != nullptr && *root != '\0' ? root : "bench-work") / "utilities")
      .lexically_normal()
      .string();
}

std::string readAll(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // Also how a file missing from a copy is found: checkSameTree reads the mirrored path and this
  // throws.
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Small files as a package holds them: 100 to a folder, 256 bytes to 4 KiB,
// each with content of its own. Made once; a marker beside it says complete.
constexpr std::size_t kFilesPerFolder = 100;

std::string makeCopySource(const std::string& root, std::size_t files) {
  // The file count is part of the name, so changing it makes a new tree and leaves the earlier one
  // usable.
  const stdfs::path tree = stdfs::path(root) / ("copy-source-" + std::to_string(files));
  const stdfs::path marker =
      stdfs::path(root) / ("copy-source-" + std::to_string(files) + ".complete");
  if (stdfs::exists(marker)) return tree.string();
  // A tree without its marker may be left from an interrupted run, so it is removed and rebuilt
  // from nothing.
  stdfs::remove_all(tree);
  std::mt19937 rng(5);
  for (std::size_t i = 0; i < files; ++i) {
    const stdfs::path folder = tree / ("folder-" + std::to_string(i / kFilesPerFolder));
    // Files 0 to 99 go to folder-0, file 100 starts folder-1; the folder is created with its first
    // file.
    if (i % kFilesPerFolder == 0) stdfs::create_directories(folder);
    // The remainder is 0 to 3840, giving sizes from 256 to 4096 bytes.
    std::string content(256 + rng() % 3841, '\0');
    for (char& c : content)
      c = static_cast<char>('a' + rng() % 26);
    std::ofstream out(folder / ("part-" + std::to_string(i) + ".xml"), std::ios::binary);
    out << content;
    // Flushing here brings a full disk or similar failure to light before the marker can be
    // written.
    if (!out.flush()) throw std::runtime_error("cannot write the copy source");
  }
  // Must stay the last step, since its presence alone makes later runs skip the build.
  std::ofstream(marker) << "complete\n";
  return tree.string();
}

// Throws unless `copy` holds exactly the files of `source`, with their content.
void checkSameTree(const std::string& source, const std::string& copy, const char* who) {
  // Counts folders as well as files: 2,000 files in 20 folders make 2,020 entries. The loop finds
  // missing or changed files; the count finds extra entries and missing folders.
  std::size_t sourceEntries = 0;
  for (const auto& entry : stdfs::recursive_directory_iterator(source)) {
    ++sourceEntries;
    const stdfs::path mirror = copy / stdfs::relative(entry.path(), source);
    if (entry.is_regular_file() && readAll(entry.path()) != readAll(mirror))
      throw std::runtime_error(std::string(who) + " copied " + mirror.string() + " wrongly");
  }
  const auto copyEntries = static_cast<std::size_t>(std::distance(
      stdfs::recursive_directory_iterator(copy), stdfs::recursive_directory_iterator()));
  if (copyEntries != sourceEntries)
    throw std::runtime_error(std::string(who) + " made another number of entries");
}

void folderCopyCase(const std::string& root, std::size_t reps, bool warmup, std::mt19937& rng) {
  const std::size_t files = bench::envSize("OPCFS_BENCH_COPY_FILES", 2000, 1);
  const std::string source = makeCopySource(root, files);
  const std::string byCp = root + "/copy-by-cp";
  const std::string byOpc = root + "/copy-by-opc";
  // Converted ahead of the runs, so the timed copy does not include it.
  const std::u16string source16 = opc::toString(source, true);
  const std::u16string byOpc16 = opc::toString(byOpc, true);
  opc::LocalFileSystemOps local;
  // Removing the target before each run matters: `cp -r` into an existing folder would place the
  // source inside it, and the tree check would fail.
  const std::vector<bench::Contender> contenders = {
      {"cp -r", [&] { stdfs::remove_all(byCp); },
       [&] {
         // The timed section includes starting the cp process and waiting for it, while the
         // library copy runs in this process.
         bench::runProgram({"cp", "-r", source, byCp});
       },
       [&] { checkSameTree(source, byCp, "cp -r"); }},
      {"LocalFileSystemOps::copy", [&] { stdfs::remove_all(byOpc); },
       [&] { local.copy(source16, byOpc16, opc::ExistsMode::Default); },
       [&] { checkSameTree(source, byOpc, "LocalFileSystemOps::copy"); }},
  };
  std::fprintf(stderr, "folder copy, %zu files\n", files);
  const std::vector<double> m = bench::runInterleaved(contenders, reps, warmup, rng);
  // Index 0 is cp and index 1 the library, following the contender list; the shuffled run order
  // does not affect the result positions.
  std::printf("ROW\tfolder copy, %zu small files\tcp -r\t%.1f\t%.1f\tns\tratio\t1.50\n", files,
              m[0], m[1]);
  // Only the copies go; the source and its marker stay for the next run.
  stdfs::remove_all(byCp);
  stdfs::remove_all(byOpc);
}

void lineWritingCase(const std::string& root, std::size_t reps, bool warmup, std::mt19937& rng) {
  const std::size_t lines = bench::envSize("OPCFS_BENCH_LINES", 2000, 1);
  std::vector<std::string> text;
  std::string expected;
  for (std::size_t i = 0; i < lines; ++i) {
    text.push_back("<Relationship Id=\"rId" + std::to_string(i) + "\" Target=\"part-" +
                   std::to_string(i) + ".xml\"/>");
    // std::endl writes a newline and flushes, so the expected text has "\n" after every line, the
    // last one included.
    expected += text.back() + "\n";
  }
  const std::string byStd = root + "/lines-by-ofstream.txt";
  const std::string byOpc = root + "/lines-by-opc.txt";
  const std::u16string byOpc16 = opc::toString(byOpc, true);
  opc::LocalFileSystemOps local;
  // Compares the whole file, so text left over from an earlier run would also be caught.
  auto check = [&expected](const std::string& file, const char* who) {
    if (readAll(file) != expected) throw std::runtime_error(std::string(who) + " wrote other text");
  };
  // A null prepare step is an empty std::function, which runInterleaved skips.
  const std::vector<bench::Contender> contenders = {
      {"std::ofstream", nullptr,
       [&] {
         std::ofstream out(byStd);
         for (const std::string& line : text)
           out << line << std::endl;
         // Closed before the state is tested, because closing can fail too and reports that
         // through the stream state.
         out.close();
         if (!out) throw std::runtime_error("std::ofstream failed");
       },
       [&] { check(byStd, "std::ofstream"); }},
      {"createOutputStream", nullptr,
       [&] {
         std::shared_ptr<std::ostream> out = local.createOutputStream(byOpc16, std::ios_base::out);
         if (!out) throw std::runtime_error("createOutputStream failed");
         for (const std::string& line : text)
           *out << line << std::endl;
         // Every line has been flushed by std::endl, so a failed write already shows in the stream
         // state.
         if (!*out) throw std::runtime_error("createOutputStream's stream failed");
       },
       [&] { check(byOpc, "createOutputStream"); }},
  };
  std::fprintf(stderr, "%zu lines with std::endl\n", lines);
  const std::vector<double> m = bench::runInterleaved(contenders, reps, warmup, rng);
  std::printf("ROW\t%zu lines written with std::endl\tstd::ofstream\t%.1f\t%.1f\tns\tratio\t1.20\n",
              lines, m[0], m[1]);
}

int runFileCases() {
  try {
    const std::string root = benchFolder();
    stdfs::create_directories(root);
    const bool warmup = bench::envSize("OPCFS_BENCH_WARMUP", 1) != 0;
    // Both cases draw from this one generator, so the order in the second depends on how many
    // rounds the first ran.
    std::mt19937 rng(13);
    // The same variable sets the repetitions of both cases; only the fallbacks differ. A value of
    // 0 is raised to 1, because the median of no runs would read outside its vector.
    folderCopyCase(root, std::max<std::size_t>(1, bench::envSize("OPCFS_BENCH_REPS", 11)), warmup,
                   rng);
    lineWritingCase(root, std::max<std::size_t>(1, bench::envSize("OPCFS_BENCH_REPS", 41)), warmup,
                    rng);
    return 0;
  } catch (const std::exception& e) {
    // Turns any failure, from a wrong copy to a cp that did not start, into status 1; a row
    // already printed by the first case remains.
    std::fprintf(stderr, "FAILED in the file cases: %s\n", e.what());
    return 1;
  }
}

} // namespace

// Exit status 2 means a bad flag or size and 1 a mismatch or failed run. A ratio above its goal
// does not change the status.
int main(int argc, char** argv) {
  // Interleaved repetitions are the default; flags given later override them.
  std::vector<std::string> args = {argv[0], "--benchmark_repetitions=10",
                                   "--benchmark_enable_random_interleaving=true",
                                   "--benchmark_report_aggregates_only=true"};
  for (int i = 1; i < argc; ++i)
    args.emplace_back(argv[i]);
  // These pointers refer into the strings of `args`, which must not change or grow after this.
  std::vector<char*> argvFull;
  for (auto& arg : args)
    argvFull.push_back(arg.data());
  int argcFull = static_cast<int>(argvFull.size());
  // Removes the flags it recognises and lowers the count, so whatever is left for the next line is
  // a mistake.
  benchmark::Initialize(&argcFull, argvFull.data());
  if (benchmark::ReportUnrecognizedArguments(argcFull, argvFull.data())) return 2;

  try {
    makeInputs();
    // Stops before any timing if a result is wrong.
    if (!verifyInputs()) return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "FAILED while preparing: %s\n", e.what());
    return 1;
  }
  registerBenchmarks();

  MedianReporter reporter;
  // Keeps the report off stdout, which then carries the ROW lines for a script to read.
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (reporter.failed()) return 1;

  for (const Pair& pair : pairs()) {
    const auto base = reporter.medians().find(pair.baseline);
    const auto subject = reporter.medians().find(pair.subject);
    // Happens when a filter flag left out one of the two benchmarks; a ratio needs both.
    if (base == reporter.medians().end() || subject == reporter.medians().end()) continue;
    std::printf("ROW\t%s\t%s\t%.1f\t%.1f\tns\tratio\t%.2f\n", pair.label.c_str(),
                pair.baselineLabel, base->second, subject->second, pair.goal);
  }
  // Sends the finished rows out before the file cases start, so a reader on a pipe need not wait
  // for them.
  std::fflush(stdout);
  return runFileCases();
}
