#include "text/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

class FormatNewTest : public ::testing::Test {
 protected:
  void TearDown() override { SetFormatNewCapacityLimit(std::numeric_limits<std::size_t>::max()); }

  static WideString Format(const WideChar* format, const WideChar* prefix, std::int32_t year,
                           const WideChar* title) {
    WideChar* text = FormatNew(format, prefix, year, title);
    if (text == nullptr) return WIDE("<none>");
    WideString result(text);
    delete[] text;
    return result;
  }
};

TEST_F(FormatNewTest, AppliesTheConversions) {
  const struct {
    const WideChar* format;
    const WideChar* prefix;
    std::int32_t year;
    const WideChar* title;
    const WideChar* expected;
  } cases[] = {
      {WIDE("%s%ld %s"), WIDE("9999 "), 1998, WIDE("Summer Hits"), WIDE("9999 1998 Summer Hits")},
      {WIDE("%s%ld %s"), WIDE(""), 1979, WIDE("Wall"), WIDE("1979 Wall")},
      {WIDE("%s%d %s"), WIDE(""), -5, WIDE("x"), WIDE("-5 x")},
      {WIDE("%s%d %s"), WIDE(""), 0, WIDE("x"), WIDE("0 x")},
      {WIDE("%s%d %s"), WIDE(""), INT32_MIN, WIDE("x"), WIDE("-2147483648 x")},
      {WIDE("%s%d %s"), WIDE(""), INT32_MAX, WIDE("x"), WIDE("2147483647 x")},
      {WIDE("[%s|%d|%s]"), nullptr, 7, WIDE("\u20AC"), WIDE("[(null)|7|\u20AC]")},
      {WIDE("100% %x %s%d%s"), WIDE("a"), 1, WIDE("b"), WIDE("100% %x a1b")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Format(c.format, c.prefix, c.year, c.title), c.expected);
  }
}

// A text of L units needs the first capacity of at least L + 1: 63 units fit
// in the first 64, 64 units need the second attempt.
TEST_F(FormatNewTest, GrowsUntilTheTextFits) {
  // "9999 2001 " is 10 units, so title53 makes 63 units, which fit in 64 with the terminator;
  // title54 makes 64 units and needs 65.
  const WideString title53(53, 'x'), title54(54, 'x');
  SetFormatNewCapacityLimit(64);
  EXPECT_EQ(Format(WIDE("%s%ld %s"), WIDE("9999 "), 2001, title53.c_str()),
            WIDE("9999 2001 ") + title53);
  // The second attempt, 128, exceeds the limit of 64 and fails like an allocation.
  EXPECT_EQ(Format(WIDE("%s%ld %s"), WIDE("9999 "), 2001, title54.c_str()), WIDE("<none>"));
  SetFormatNewCapacityLimit(128);
  EXPECT_EQ(Format(WIDE("%s%ld %s"), WIDE("9999 "), 2001, title54.c_str()),
            WIDE("9999 2001 ") + title54);

  // 100005 units take twelve attempts, ending at a capacity of 131072, so the doubling is checked
  // well past its first steps.
  const WideString huge(100000, 'y');
  SetFormatNewCapacityLimit(std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(Format(WIDE("%s%ld %s"), WIDE(""), 2001, huge.c_str()), WIDE("2001 ") + huge);
}

// A global, because the note is a plain function pointer and only a captureless lambda converts to
// one.
int g_notes = 0;

// A failed allocation, at the first attempt or a later one, gives none
// after the note; a success gives no note.
TEST_F(FormatNewTest, FailedAllocationGivesNoneAfterTheNote) {
  SetFormatNewOutOfMemoryNote([] { ++g_notes; });
  const WideString title(100, 't');
  // The text is 105 units. A limit of 0 fails the first allocation of 64, and a limit of 64 fails
  // the 128 that the second attempt asks for.
  for (std::size_t limit : {std::size_t{0}, std::size_t{64}}) {
    g_notes = 0;
    SetFormatNewCapacityLimit(limit);
    EXPECT_EQ(FormatNew(WIDE("%s%ld %s"), WIDE(""), 1990, title.c_str()), nullptr);
    EXPECT_EQ(g_notes, 1);
  }
  g_notes = 0;
  SetFormatNewCapacityLimit(128);
  // 105 units plus the terminator fit in 128, so no note is expected; the buffer is freed at once.
  delete[] FormatNew(WIDE("%s%ld %s"), WIDE(""), 1990, title.c_str());
  EXPECT_EQ(g_notes, 0);
  // Cleared here because TearDown restores only the limit.
  SetFormatNewOutOfMemoryNote(nullptr);
}

}  // namespace
