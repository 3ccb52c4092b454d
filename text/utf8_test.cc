/*
 * Checks both conversions against tables of exact bytes and code units, then checks that a mixed
 * text survives conversion to UTF-8 and back. The rows cover well-formed forms of one to four
 * bytes, the highest code point, and ill-formed input, where they fix how many U+FFFD each bad
 * sequence becomes.
 */
#include "text/utf8.h"

#include <gtest/gtest.h>

// A lead byte cut short, whether by the end or by a byte that is not a continuation, gives one
// U+FFFD, and the byte that cut it is decoded on its own. An overlong form, an encoded surrogate
// or a value past U+10FFFF gives one U+FFFD for each of its bytes instead.
TEST(Utf8ToWide, DecodesWellFormedAndReplacesEachIllFormedSequence) {
  const struct {
    const char* bytes;
    WideString units;
  } cases[] = {
      {"/RealWrite", WIDE("/RealWrite")},
      {"", WIDE("")},
      {"Caf\xC3\xA9", WIDE("Caf\u00E9")},
      {"\xE2\x82\xAC", WIDE("\u20AC")},
      {"\xF0\x9F\x8E\xB5", WIDE("\U0001F3B5")},
      {"\xF4\x8F\xBF\xBF", WIDE("\U0010FFFF")},
      {"\xEF\xBF\xBF", WIDE("\uFFFF")},
      {"\xFF", WIDE("\uFFFD")},
      {"a\x80z", WIDE("a\uFFFDz")},
      {"\xC3", WIDE("\uFFFD")},            // cut short at the end
      {"\xC3z", WIDE("\uFFFDz")},          // the next byte is kept
      {"\xC0\xAF", WIDE("\uFFFD\uFFFD")},  // overlong
      {"\xE0\x80\xAF", WIDE("\uFFFD\uFFFD\uFFFD")},
      {"\xED\xA0\x80", WIDE("\uFFFD\uFFFD\uFFFD")},            // an encoded surrogate
      {"\xF4\x90\x80\x80", WIDE("\uFFFD\uFFFD\uFFFD\uFFFD")},  // past U+10FFFF
      {"\xF0\x9F\x8E", WIDE("\uFFFD")},
      {"\xE2\x82/", WIDE("\uFFFD/")},
  };
  // The bytes are a NUL-terminated C string, so no row can hold an embedded NUL.
  for (const auto& c : cases) EXPECT_EQ(Utf8ToWide(c.bytes), c.units) << c.bytes;
}

// Lone surrogates are built with WideString(1, WideChar(...)) because a literal cannot name a
// surrogate. A high or a low half alone, and a low half before a high one, each give one
// three-byte replacement, and the units around it are kept.
TEST(WideToUtf8, EncodesExactlyAndReplacesLoneSurrogates) {
  const struct {
    WideString units;
    const char* bytes;
  } cases[] = {
      {WIDE(""), ""},
      {WIDE("1979 Wall"), "1979 Wall"},
      {WIDE("Bj\u00F6rk"), "Bj\xC3\xB6rk"},
      {WIDE("\u20AC"), "\xE2\x82\xAC"},
      {WIDE("\U0001F3B5"), "\xF0\x9F\x8E\xB5"},
      {WIDE("\U0010FFFF"), "\xF4\x8F\xBF\xBF"},
      {WIDE("\uFFFF"), "\xEF\xBF\xBF"},
      {WideString(1, WideChar(0xD83C)) + WIDE("a"),
       "\xEF\xBF\xBD"
       "a"},                                                           // high alone
      {WIDE("a") + WideString(1, WideChar(0xDFB5)), "a\xEF\xBF\xBD"},  // low alone
      {WideString{WideChar(0xDFB5), WideChar(0xD83C)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(WideToUtf8(c.units), c.bytes);
  // Every valid text survives the way there and back.
  const WideString mixed = WIDE("The W\u00E4ll \u65E5\u672C \U0001F3B5 end");
  // c_str() suits the const char* parameter; the text holds no NUL, so all of it is passed.
  EXPECT_EQ(Utf8ToWide(WideToUtf8(mixed).c_str()), mixed);
}
