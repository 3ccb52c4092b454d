/*
 * Tests argument selection and the three kinds of outcome of KestruneMain: the usage screen, the
 * description screen and a run that reaches the library. Invoke puts a program name in front of
 * the given arguments and runs KestruneMain with a CStandInLibrary and a CapturedOutput alive for
 * that call. Pauses are recorded in a global instead of being slept. Invoke gathers the printed
 * text, the separate messages, the pauses, the library calls and the status into one Invocation.
 * Expected texts are written with bare newlines and passed through Crlf, because the captured
 * messages end in carriage return and line feed.
 */
#include "driver/entry.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "driver/version.h"
#include "library/kernel.h"
#include "testing/standin_library.h"
#include "text/captured_output.h"
#include "text/format.h"

namespace {

// Built by joining literals so the expected banner follows the version macro; it must match
// PrintBanner character for character.
const char kBanner[] =
    "\nKestrune " KESTRUNE_VERSION ": sorts your iPod's albums by year.\nhttps://kestrune.org/\n\n";

// RecordPause captures nothing, so the pauses it sees go to this global, which Invoke clears
// before each run.
std::vector<std::uint32_t> g_pauses;
void RecordPause(std::uint32_t milliseconds) { g_pauses.push_back(milliseconds); }

struct Invocation {
  std::string output;
  std::vector<std::string> messages;
  std::vector<std::uint32_t> pauses;
  std::vector<std::string> calls;
  int status;
};

// The arguments are taken by value, so inserting the program name leaves the caller's list alone;
// the library and output objects are made before the call and read after it.
Invocation Invoke(std::vector<const WideChar*> arguments) {
  CStandInLibrary library;
  CapturedOutput output;
  g_pauses.clear();
  arguments.insert(arguments.begin(), WIDE("kestrune"));
  const int status =
      KestruneMain(static_cast<int>(arguments.size()), arguments.data(), RecordPause);
  return {output.all, output.messages, g_pauses, library.Calls(), status};
}

// Every accepted spelling differs from its word only in the case of plain letters. A capital E
// with an acute accent, a trailing replacement character, spaces, a missing or different leading
// mark, a prefix, an empty word and two arguments must all give Usage.
TEST(SelectMode, WholeWordInAnyCaseOfItsLetters) {
  const struct {
    std::vector<const WideChar*> arguments;
    RunMode mode;
  } cases[] = {
      {{WIDE("/Describe")}, RunMode::Describe},
      {{WIDE("/describe")}, RunMode::Describe},
      {{WIDE("/DESCRIBE")}, RunMode::Describe},
      {{WIDE("/pRETENDwRITE")}, RunMode::PretendWrite},
      {{WIDE("/RealWrite")}, RunMode::RealWrite},
      {{WIDE("/pretendclear")}, RunMode::PretendClear},
      {{WIDE("/REALCLEAR")}, RunMode::RealClear},
      {{}, RunMode::Usage},
      {{WIDE("/RealWrite"), WIDE("/Describe")}, RunMode::Usage},
      {{WIDE("Describe")}, RunMode::Usage},
      {{WIDE("-Describe")}, RunMode::Usage},
      {{WIDE("/Desc")}, RunMode::Usage},
      {{WIDE("/Describe.")}, RunMode::Usage},
      {{WIDE("/Describe ")}, RunMode::Usage},
      {{WIDE(" /Describe")}, RunMode::Usage},
      {{WIDE("")}, RunMode::Usage},
      {{WIDE("/R\u00C9ALWRITE")}, RunMode::Usage},
      {{WIDE("/RealWrite\uFFFD")}, RunMode::Usage},
  };
  for (const auto& c : cases) {
    std::vector<const WideChar*> argv = {WIDE("kestrune")};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    // On failure the message shows the argument count and the first argument, narrowed for
    // display, to tell the cases apart.
    EXPECT_EQ(SelectMode(static_cast<int>(argv.size()), argv.data()), c.mode)
        << argv.size() << " " << Narrow(argv.size() > 1 ? argv[1] : WIDE(""));
  }
}

// No argument, an unknown word and two arguments all lead to the same screen, one 5000 ms pause
// and no library call.
TEST(KestruneMain, UsageScreenThenTheFiveSecondPause) {
  const std::string usage =
      "This program must be run from a Command Prompt.\n\n"
      "Run with exaclty one of the following arguments:\n\n"
      "    /Describe: Show a detailed description of what this program does.\n"
      "/PretendWrite: Tells you what would happen if new Sort tags were written.\n"
      "   /RealWrite: Really writes new Sort tags.\n"
      "/PretendClear: Tells you what would happen if the Sort tags were cleared.\n"
      "   /RealClear: Really clears the Sort tags.\n";
  for (const auto& arguments : std::vector<std::vector<const WideChar*>>{
           {}, {WIDE("/Desc")}, {WIDE("/RealWrite"), WIDE("/Describe")}}) {
    const Invocation run = Invoke(arguments);
    EXPECT_EQ(run.output, Crlf(kBanner + usage));
    EXPECT_EQ(run.messages.size(), 8u);  // the banner and seven lines
    EXPECT_EQ(run.pauses, std::vector<std::uint32_t>{5000});
    EXPECT_TRUE(run.calls.empty());
    EXPECT_EQ(run.status, 0);
  }
}

// The description needs neither the pause nor the library. Index 1 is the first description line
// and index 13 a line from the middle, since index 0 is the banner.
TEST(KestruneMain, DescriptionScreenWithoutPauseOrLibrary) {
  const Invocation run = Invoke({WIDE("/dEsCrIbE")});
  EXPECT_EQ(run.output.substr(0, Crlf(kBanner).size()), Crlf(kBanner));
  EXPECT_EQ(run.messages.size(), 27u);
  EXPECT_EQ(run.messages[1],
            "This program instructs iTunes to adjust the SortAlbum tags on your music\r\n");
  EXPECT_EQ(run.messages[13],
            "with \"Various\". Compilations are *not* detected by the \"Part of a\r\n");
  EXPECT_EQ(run.messages[25],
            "This program is free and open-source. See https://kestrune.org/\r\n");
  EXPECT_EQ(run.messages[26], "\r\n");
  EXPECT_TRUE(run.pauses.empty());
  EXPECT_TRUE(run.calls.empty());
  EXPECT_EQ(run.status, 0);
}

TEST(KestruneMain, RunModesReachTheLibraryWithTheirFlags) {
  const struct {
    const WideChar* word;
    const char* heading;
    // True where pass 1 runs and prints its heading; a clear skips that pass.
    bool yearPass;
  } cases[] = {
      {WIDE("/PretendWrite"), "PRETENDING", true},
      {WIDE("/RealWrite"), "Updating", true},
      {WIDE("/PretendClear"), "PRETENDING", false},
      {WIDE("/RealClear"), "Updating", false},
  };
  // Every run mode must open with CoInitializeEx and close with CoUninitialize, and none pauses.
  for (const auto& c : cases) {
    const Invocation run = Invoke({c.word});
    EXPECT_EQ(run.output.find(Crlf(kBanner)), 0u);
    EXPECT_NE(run.output.find(c.heading), std::string::npos) << Narrow(c.word);
    EXPECT_EQ(run.output.find("Calculating album years") != std::string::npos, c.yearPass);
    EXPECT_EQ(run.calls.front(), "CoInitializeEx");
    EXPECT_EQ(run.calls.back(), "CoUninitialize");
    EXPECT_TRUE(run.pauses.empty());
    EXPECT_EQ(run.status, 0);
  }
}

}  // namespace

// The tool's entry point makes a failed FormatNew set the thread's
// last-error code, as the platform's code would.
TEST(KestruneMain, FormatNewFailureSetsTheLastError) {
  CapturedOutput output;
  const WideChar* argv[] = {WIDE("kestrune"), WIDE("/Describe"), nullptr};
  // Run once only so that its out-of-memory note is installed; the checks come after it returns.
  KestruneMain(2, argv, RecordPause);
  // Cleared first, so an ERROR_NOT_ENOUGH_MEMORY read below can only come from the failed
  // FormatNew.
  SetLastError(0);
  // A limit of zero makes FormatNew return null; the limit is set back to the maximum straight
  // after, so later tests format normally.
  SetFormatNewCapacityLimit(0);
  EXPECT_EQ(FormatNew(WIDE("%s"), WIDE("x")), nullptr);
  SetFormatNewCapacityLimit(std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}
