#include "text/output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "text/captured_output.h"

TEST(PrintMessage, EncodesEachUnitInTheCharsetAndControlsOfATagAsQuestionMarks) {
  const WideChar loneHigh[] = {'a', 0xD83C, 'b', 0};
  const WideChar loneLow[] = {0xDFB5, 'b', 0};
  const WideChar highAtEnd[] = {'a', 0xD83C, 0};
  const struct {
    const WideChar* text;
    std::string latin1, utf8;
  } cases[] = {
      {WIDE("Caf\u00E9"), "\x43\x61\x66\xE9", "Caf\xC3\xA9"},
      {WIDE("\u20AC5"), "?5",
       "\xE2\x82\xAC"
       "5"},
      {WIDE("\U0001F3B5"), "??", "\xF0\x9F\x8E\xB5"},
      {loneHigh, "a?b", "a?b"},
      {loneLow, "?b", "?b"},
      {highAtEnd, "a?", "a?"},
      {nullptr, "(null)", "(null)"},
      {WIDE("\u00FF\u0100\u00A0"), "\xFF?\xA0", "\xC3\xBF\xC4\x80\xC2\xA0"},
      // A tag's line breaks and escape sequences, in their seven-bit and
      // their eight-bit forms, do not reach the terminal.
      {WIDE("a\nb\r\x1B[2J\t\x7F"), "a?b??[2J??", "a?b??[2J??"},
      {WIDE("\u009B2J\u0080\u009F"), "?2J??", "?2J??"},
  };
  for (const auto& c : cases) {
    for (const OutputCharset charset : {OutputCharset::Latin1, OutputCharset::Utf8}) {
      SetOutputCharset(charset);
      CapturedOutput output;
      PrintMessage(WIDE("<%s>\n"), c.text);
      const std::string& bytes = charset == OutputCharset::Latin1 ? c.latin1 : c.utf8;
      EXPECT_EQ(output.all, "<" + bytes + ">\r\n");
    }
  }
  SetOutputCharset(OutputCharset::Latin1);
}

// Half a pair in one text and half in the next are two halves alone, not a
// character neither text holds.
TEST(PrintMessage, PairsDoNotJoinAcrossTexts) {
  const WideChar high[] = {0xD83C, 0};
  const WideChar low[] = {0xDFB5, 0};
  SetOutputCharset(OutputCharset::Utf8);
  CapturedOutput output;
  PrintMessage(WIDE("%s%s|%s."), high, low, high);
  SetOutputCharset(OutputCharset::Latin1);
  EXPECT_EQ(output.all, "??|?.");
}

TEST(PrintMessage, WritesOneMessageInOneWrite) {
  CapturedOutput output;
  PrintMessage(WIDE("%s - %s --> %ld\n"), WIDE("Pink Floyd"), WIDE("The Wall"), 1980);
  PrintMessage(WIDE("."));
  ASSERT_EQ(output.messages.size(), 2u);
  EXPECT_EQ(output.messages[0], "Pink Floyd - The Wall --> 1980\r\n");
  EXPECT_EQ(output.messages[1], ".");
}

TEST(StdioOutput, BufferedStreamHoldsEveryMessageOnceClosed) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    StdioOutput stream(file, false);
    MessageOutput* previous = SetMessageOutput(&stream);
    for (int i = 0; i < 10000; ++i) PrintMessage(WIDE("line %d\n"), i);
    SetMessageOutput(previous);
  }
  std::fflush(file);
  std::rewind(file);
  std::string content;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) content.append(chunk, n);
  std::fclose(file);
  EXPECT_EQ(content.substr(0, 16), "line 0\r\nline 1\r\n");
  EXPECT_EQ(content.size(), std::string::size_type{10 * 8 + 90 * 9 + 900 * 10 + 9000 * 11});
}

// What travels through the argument list must be read back as it was
// passed: a 64-bit or unsigned number, a byte string or a string object
// would not be, and does not compile.
static_assert(kIsMessageArgument<std::int32_t> && kIsMessageArgument<const WideChar*> &&
              kIsMessageArgument<WideChar*> && kIsMessageArgument<std::nullptr_t>);
static_assert(!kIsMessageArgument<std::int64_t> && !kIsMessageArgument<std::uint32_t> &&
              !kIsMessageArgument<const char*> && !kIsMessageArgument<WideString> &&
              !kIsMessageArgument<double> && !kIsMessageArgument<bool>);
