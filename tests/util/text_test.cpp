// SPDX-License-Identifier: Apache-2.0
#include <opc/file_system_ops.hpp>
#include <opc/text.hpp>
#include <opc/time.hpp>

#include "platform/i18n/i18n.hpp"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs `call`, expecting opc::Exception with `message` and a default code.
void expectOpcException(const std::function<void()>& call, const std::string& message) {
  // Only opc::Exception is caught. Any other type leaves the helper and is reported by the test
  // framework, so a wrong exception type cannot pass as the expected one.
  try {
    call();
    ADD_FAILURE() << "no exception";
  } catch (const opc::Exception& e) {
    // One side is a std::string, so the contents are compared and not the pointers.
    EXPECT_EQ(e.what(), message);
    EXPECT_EQ(e.code(), boost::system::error_code());
  }
}

// Strictness matters only for ill-formed input, so each row must give the same result in both
// modes and in both directions. The explicit lengths in the NUL row keep the text from ending at
// the NUL.
TEST(TextConversion, Utf8RoundTripsWellFormedText) {
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"empty", "", u""},
      {"ascii", "abc", u"abc"},
      {"embedded NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"two bytes", "caf\xC3\xA9", u"caf\u00E9"},
      {"three bytes", "\xE2\x82\xAC", u"\u20AC"},
      {"four bytes", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"last code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool strict : {true, false}) {
      EXPECT_EQ(opc::detail::toStringFromUTF8String(c.utf8, strict), c.utf16);
      EXPECT_EQ(opc::detail::toUTF8String(c.utf16, strict), c.utf8);
      // The default narrow encoding is UTF-8 whatever the locale says.
      EXPECT_EQ(opc::toString(c.utf8, strict), c.utf16);
      EXPECT_EQ(opc::toUDEString(c.utf16), c.utf8);
    }
  }
}

// Lenient decoding writes one U+FFFD for a truncated but so far valid sequence, and one for each
// byte that cannot belong to a sequence. So E2 82 at the end gives a single mark, while the
// encoded surrogate ED A0 80 gives three.
TEST(TextConversion, IllFormedUtf8ThrowsWhenStrictAndIsReplacedOtherwise) {
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string lenient;
  } cases[] = {
      {"truncated at end", "a\xE2\x82", u"a\uFFFD"},
      {"truncated before ASCII",
       "\xF0\x9F\x98"
       "b",
       u"\uFFFD"
       "b"},
      {"lone continuation", "\x80", u"\uFFFD"},
      {"overlong", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"invalid byte", "x\xFFy", u"x\uFFFDy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(opc::detail::toStringFromUTF8String(c.utf8, false), c.lenient);
    EXPECT_EQ(opc::toString(c.utf8, false), c.lenient);
    // Strict mode rejects the same inputs, and the public and the detail function must agree on
    // the message.
    expectOpcException([&] { opc::detail::toStringFromUTF8String(c.utf8, true); },
                       "qel:i18n:IllFormedInput");
    expectOpcException([&] { opc::toString(c.utf8, true); }, "qel:i18n:IllFormedInput");
  }
}

// Three encoders treat a lone surrogate differently. The lenient one writes EF BF BD, the strict
// one throws, and toUDEString turns U+DC80 to U+DCFF back into the raw byte, so U+DC80 becomes
// 0x80. The rows for U+DC7F and U+DD00 fix both edges of that range.
TEST(TextConversion, UnpairedSurrogates) {
  struct Case {
    const char* name;
    std::u16string text;
    std::string lenientUtf8;
    std::string ude; // empty: toUDEString throws
  } cases[] = {
      {"lone lead", u"a\xD800", "a\xEF\xBF\xBD", ""},
      {"lone trail", u"\xDC00z", "\xEF\xBF\xBDz", ""},
      {"reversed pair", u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD", ""},
      {"escaped byte 0x80", u"a\xDC80", "a\xEF\xBF\xBD", "a\x80"},
      {"escaped byte 0xFF", u"\xDCFF", "\xEF\xBF\xBD", "\xFF"},
      {"just below the escapes", u"\xDC7F", "\xEF\xBF\xBD", ""},
      {"just above the escapes", u"\xDD00", "\xEF\xBF\xBD", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(opc::detail::toUTF8String(c.text, false), c.lenientUtf8);
    expectOpcException([&] { opc::detail::toUTF8String(c.text, true); },
                       "qel:i18n:UnpairedSurrogate");
    if (c.ude.empty()) {
      expectOpcException([&] { opc::toUDEString(c.text); }, "qel:i18n:UnpairedSurrogate");
    } else {
      EXPECT_EQ(opc::toUDEString(c.text), c.ude);
    }
  }
  // A paired trail surrogate in the escape range is an ordinary character.
  EXPECT_EQ(opc::toUDEString(u"\xD800\xDC80"), "\xF0\x90\x82\x80");
}

TEST(TextConversion, LongTextIsConvertedExactly) {
  // Long enough for the exact-size path of the encoder.
  std::u16string text;
  for (int i = 0; i < 3000; ++i) {
    // Each round adds four units, which take 1 + 2 + 4 bytes, so the text has 12000 units and
    // 21000 bytes.
    text += u"a\u00E9\U0001F600";
  }
  const std::string utf8 = opc::detail::toUTF8String(text, true);
  EXPECT_EQ(utf8.size(), 3000u * (1 + 2 + 4));
  // Decoding the result catches an encoding that has the right size but the wrong content.
  EXPECT_EQ(opc::detail::toStringFromUTF8String(utf8, true), text);
  EXPECT_EQ(opc::toUDEString(text), utf8);
}

// "ok:" and the result, or "error:" and the message of the exception.
std::string outcome(const std::function<std::string()>& convert) {
  // Turning both endings into a string lets success and failure be compared with a single
  // equality, and the prefix keeps a message from being mistaken for converted text.
  try {
    return "ok:" + convert();
  } catch (const opc::Exception& e) {
    return std::string("error:") + e.what();
  }
}

TEST(TextConversion, LongTextEncodesAsItsShortPieces) {
  // Long texts are encoded block by block straight into the result. Each
  // case repeats short pieces (of three units, so that every offset meets a
  // block boundary), and must give the pieces' own results, repeated.
  struct Run {
    // A piece must mean the same alone as between its neighbours. One that ends in a lead
    // surrogate may not be followed by one that starts with a trail surrogate, since the two would
    // join into a character.
    std::u16string piece;
    std::size_t times;
  };
  struct Case {
    const char* name;
    std::vector<Run> runs;
  } cases[] = {
      {"pair", {{u"a\U0001F600", 5000}}},
      {"lone lead before ASCII", {{u"ab\xD800", 5000}}},
      {"lone trail", {{u"\xDC00xy", 5000}}},
      {"escaped byte", {{u"x\xDCFFy", 5000}}},
      {"rate rising from one byte a unit to three",
       {{u"abc", 1000}, {u"\u00E9\u00E9\u00E9", 1000}, {u"\u65E5\u672C\u8A9E", 3000}}},
  };
  using Convert = std::function<std::string(const std::u16string&)>;
  // The same texts run through all three encoders, because a lone surrogate that one replaces
  // makes another throw.
  const std::pair<const char*, Convert> conversions[] = {
      {"strict", [](const std::u16string& t) { return opc::detail::toUTF8String(t, true); }},
      {"lenient", [](const std::u16string& t) { return opc::detail::toUTF8String(t, false); }},
      {"escapes", [](const std::u16string& t) { return opc::toUDEString(t); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string text;
    for (const auto& run : c.runs) {
      for (std::size_t i = 0; i < run.times; ++i)
        text += run.piece;
    }
    for (const auto& [mode, convert] : conversions) {
      SCOPED_TRACE(mode);
      std::string expected = "ok:";
      for (const auto& run : c.runs) {
        // The short piece supplies the expected result, so the long conversion is checked against
        // the converter itself and not against a table.
        const std::string piece = outcome([&] { return convert(run.piece); });
        // One failing piece makes the whole text fail. For "ab" and a lone lead in strict mode,
        // expected becomes the error message and the remaining runs are skipped.
        if (piece.rfind("ok:", 0) != 0) {
          expected = piece;
          break;
        }
        for (std::size_t i = 0; i < run.times; ++i)
          expected += piece.substr(3);
      }
      const std::string got = outcome([&] { return convert(text); });
      // A plain truth check keeps a failure from printing tens of thousands of bytes; the sizes
      // and the first 40 characters are shown instead.
      EXPECT_TRUE(got == expected)
          << got.size() << " bytes against " << expected.size() << ": " << got.substr(0, 40);
      // Only the strict output is decoded again, because replacement loses the original unit and
      // an escaped byte may not be valid UTF-8. Wrapping the literal in std::string compares text
      // and not addresses.
      if (got.rfind("ok:", 0) == 0 && mode == std::string("strict")) {
        EXPECT_TRUE(opc::detail::toStringFromUTF8String(got.substr(3), true) == text);
      }
    }
  }
}

// 0x7F is the last ASCII value and must still pass; the first byte above it in "caf\xC3\xA9" is
// rejected. A null pointer has its own message and must not be read.
TEST(TextConversion, Ascii) {
  EXPECT_EQ(opc::toStringFromASCIIStringLiteral("Az~\x7F"), u"Az~\x7F");
  EXPECT_EQ(opc::toStringFromASCIIStringLiteral(""), u"");
  EXPECT_EQ(opc::toASCIIString(u"Az~\x7F"), "Az~\x7F");
  expectOpcException([] { opc::toStringFromASCIIStringLiteral("caf\xC3\xA9"); },
                     "qel:i18n:NonASCIICharacter");
  expectOpcException([] { opc::toASCIIString(u"caf\u00E9"); }, "qel:i18n:NonASCIICharacter");
  expectOpcException([] { opc::toStringFromASCIIStringLiteral(nullptr); }, "qel:i18n:NullPointer");
}

// These functions let the text layer's own exception type through, so expectOpcException cannot be
// used here.
TEST(TextConversion, WideIsUtf32AndLetsTheTextLayerExceptionPass) {
  // The emoji is two units in UTF-16 but one wide character, so the conversion has to join and
  // split surrogate pairs.
  EXPECT_EQ(opc::toString(std::wstring(L"a\u00E9\U0001F600")), u"a\u00E9\U0001F600");
  EXPECT_EQ(opc::toWideString(u"a\u00E9\U0001F600"), std::wstring(L"a\u00E9\U0001F600"));
  EXPECT_EQ(opc::toWideString(std::u16string(u"\0", 1)), std::wstring(L"\0", 1));

  // The bad values are the first and last surrogate and the first number beyond U+10FFFF.
  const std::wstring badWide[] = {std::wstring(1, static_cast<wchar_t>(0xD800)),
                                  std::wstring(1, static_cast<wchar_t>(0xDFFF)),
                                  std::wstring(1, static_cast<wchar_t>(0x110000))};
  for (const auto& text : badWide) {
    EXPECT_THROW(opc::toString(text), qel::i18n::CvtExceptionBase);
  }
  // The last literal is split because a hex escape takes in every hex digit that follows, and "b"
  // is one.
  for (const std::u16string text : {u"\xD800", u"\xDC00",
                                    u"a\xD800"
                                    "b"}) {
    EXPECT_THROW(opc::toWideString(text), qel::i18n::CvtExceptionBase);
  }
}

// The expected values follow the Unicode White_Space property and not how a character looks: the
// no-break space counts, the zero width space does not. Surrogates, paired or lone, must not be
// mistaken for blanks.
TEST(TextWhitespace, FindsWhiteSpaceCharacters) {
  struct Case {
    const char* name;
    std::u16string text;
    bool expected;
  } cases[] = {
      {"empty", u"", false},
      {"blank inside", u"a b", true},
      {"no blank", u"ab", false},
      {"tab", u"\t", true},
      {"line feed", u"x\n", true},
      {"no-break space", u"\u00A0", true},
      {"ideographic space", u"\u3000", true},
      {"line separator", u"\u2028", true},
      {"zero width space is not white space", u"a\u200Bb", false},
      {"unpaired surrogate", u"\xD800", false},
      {"non-BMP letters", u"\U0001F600\U00010400", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(opc::hasWhitespace(c.text), c.expected);
  }
}

// Casing works on the whole text and not unit by unit. U+0130 becomes two units, and a capital
// sigma at the end of a word becomes U+03C2 and not U+03C3.
TEST(TextLower, FullLowerCasingMayChangeLength) {
  struct Case {
    const char* name;
    std::u16string text;
    std::u16string expected;
  } cases[] = {
      {"empty", u"", u""},
      {"latin", u"\u00C0Bc", u"\u00E0bc"},
      {"dotted capital I grows", u"\u0130", u"i\u0307"},
      {"final sigma", u"\u039F\u0394\u039F\u03A3", u"\u03BF\u03B4\u03BF\u03C2"},
      {"non-BMP", u"\U00010400", u"\U00010428"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(opc::toLowerString(c.text), c.expected);
  }
}

TEST(TextLower, ResultsAroundTheStackBufferSize) {
  // 1024 units fit the stack buffer; one more takes the second transform.
  for (std::size_t n : {1023u, 1024u, 1025u, 3000u}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(opc::toLowerString(std::u16string(n, u'Q')), std::u16string(n, u'q'));
  }
  // 600 units growing to 1200.
  std::u16string grown;
  for (int i = 0; i < 600; ++i) {
    grown += u"i\u0307";
  }
  // The input fits the buffer but the result does not, so the size check has to use the length of
  // the output.
  EXPECT_EQ(opc::toLowerString(std::u16string(600, u'\u0130')), grown);
}

TEST(TextLowerASCII, ChangesOnlyAToZ) {
  std::u16string all;
  std::u16string expected;
  // Running through all 128 values, NUL included, also covers the neighbours "@" and "[", which
  // must stay as they are.
  for (char16_t c = 0; c < 0x80; ++c) {
    all += c;
    expected += (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 0x20) : c;
  }
  EXPECT_EQ(opc::toLowerASCIIString(all), expected);
  EXPECT_EQ(opc::toLowerASCIIString(u"MiXeD 123-_.Z!"), u"mixed 123-_.z!");
  EXPECT_EQ(opc::toLowerASCIIString(u""), u"");

  std::u16string big;
  for (int i = 0; i < 5000; ++i) {
    // The letters repeat with a period of 26, so index 27 holds "B" again and a unit that is
    // skipped or moved shows up as a mismatch.
    big += static_cast<char16_t>(u'A' + i % 26);
  }
  const std::u16string lowered = opc::toLowerASCIIString(big);
  // A wrong size stops the test here, since the loop below indexes up to 4999.
  ASSERT_EQ(lowered.size(), 5000u);
  for (int i = 0; i < 5000; ++i) {
    ASSERT_EQ(lowered[i], static_cast<char16_t>(u'a' + i % 26)) << i;
  }
}

TEST(TextLowerASCII, NonASCIIIsAnInvalidCharacter) {
  // The offending unit stands alone, last, first, and at 0x80, the lowest value that is not ASCII.
  for (const std::u16string text : {u"\u00E9", u"abc\u00E9", u"\u00E9abc", u"a\x80"}) {
    expectOpcException([&] { opc::toLowerASCIIString(text); }, "Invalid character error.");
  }
}

// The result is the difference of the first two lower-cased units that differ, not just a sign:
// "a" against "z" gives -25. When one text is a prefix of the other, the shorter one counts as
// smaller by 1. Units after the deciding point are not examined, so a non-ASCII character there
// does no harm.
TEST(TextCaselessCompare, ComparesLowerCasedUnits) {
  struct Case {
    const char* name;
    std::u16string a;
    std::u16string b;
    int expected;
  } cases[] = {
      {"same letters", u"ABC", u"abc", 0},
      {"c minus d", u"abc", u"abd", -1},
      {"b and A", u"b", u"A", 1},
      {"shorter first", u"ab", u"ABC", -1},
      {"shorter second", u"abc", u"AB", 1},
      {"both empty", u"", u"", 0},
      {"empty first", u"", u"x", -1},
      {"empty second", u"x", u"", 1},
      {"difference is returned", u"a", u"z", 'a' - 'z'},
      {"not letters are not folded", u"[", u"{", '[' - '{'},
      {"non-ASCII after the first difference", u"a\u00E9", u"b\u00E9", -1},
      {"non-ASCII in the longer tail", u"ab", u"AB\u00E9", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(opc::caselessCompare(c.a, c.b), c.expected);
  }
}

// Equal non-ASCII characters throw as well, because a unit has to be lower-cased before it can be
// compared. The other rows put the character on one side at a time.
TEST(TextCaselessCompare, NonASCIIBeforeTheFirstDifferenceThrows) {
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"\u00E9", u"\u00E9"}, {u"a\u00E9", u"ab"}, {u"ab", u"a\u00E9"}};
  for (const auto& [a, b] : cases) {
    expectOpcException([&] { opc::caselessCompare(a, b); }, "Invalid character error.");
  }
}

// Conversions and time functions from several threads at once, with the
// first use of the time locales among them: run in a fresh process.
bool runConcurrently() {
  constexpr int kThreads = 8;
  // Each thread writes its own element and the array is read after all joins, so it needs no lock.
  bool ok[kThreads] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it while earlier threads are
    // running.
    threads.emplace_back([t, &ok] {
      bool good = true;
      for (int i = 0; i < 200; ++i) {
        // The last letter differs from thread to thread, so a buffer shared by mistake would show
        // up as a wrong result.
        const std::u16string text = u"Stra\u00DFe-\U0001F600-" + std::u16string(1, u'A' + t);
        // Once good is false the remaining calls are skipped, and the first failure is kept to the
        // end.
        good = good && opc::detail::toStringFromUTF8String(opc::detail::toUTF8String(text, true),
                                                           true) == text;
        good = good && opc::toLowerASCIIString(u"ABC") == u"abc";
        good = good && opc::toLowerString(u"\u00C0") == u"\u00E0";
        good = good && opc::hasWhitespace(u"a b");
        // For the same i, different threads use different seconds, so mixed-up time results are
        // noticed too.
        const boost::posix_time::ptime time(boost::gregorian::date(2024, 3, 5),
                                            boost::posix_time::seconds(i + t));
        good = good && opc::convertStringToTime(opc::convertTimeToString(time)) == time;
        // A date with one-digit fields is not in the canonical form, so this call exercises the
        // slower reading path next to the fast one above.
        good = good && opc::convertStringToTime(u"2024-3-5") ==
                           boost::posix_time::ptime(boost::gregorian::date(2024, 3, 5));
        good = good && opc::convertToUTCTime(opc::convertToLocalTime(time)) == time;
      }
      ok[t] = good;
    });
  }
  for (auto& thread : threads) {
    // Every thread must be joined before the vector goes away, since destroying a joinable
    // std::thread ends the process.
    thread.join();
  }
  return std::all_of(std::begin(ok), std::end(ok), [](bool b) { return b; });
}

TEST(TextThreads, ConversionsAndTimeFunctionsRunConcurrently) {
  // In this style the child runs the test binary anew instead of continuing from a plain fork, so
  // tests that ran earlier cannot have set up the time locales already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child can report back only through its exit status, so the boolean is mapped to 0 or 1; a
  // crash fails the check as well.
  EXPECT_EXIT(std::exit(runConcurrently() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

} // namespace
