/*
 * Chooses what the program does from its one command-line argument, then either prints a help
 * screen or hands a pair of flags to Run. KestruneMain first installs an out-of-memory note for
 * FormatNew and prints the banner. SelectMode then maps the argument to a RunMode by matching the
 * whole word regardless of letter case; anything else, including no argument or two, gives the
 * usage screen. The usage and description screens return at once without touching the music
 * library, while the four run modes only set pretend and clear before calling Run. The status is 0
 * in every mode.
 */
#include "driver/entry.h"

#include "driver/run.h"
#include "driver/version.h"
#include "library/kernel.h"
#include "text/compare.h"
#include "text/format.h"
#include "text/output.h"

namespace {

// Used by both the banner and the last line of the description, so the two print the same address.
const WideChar kWebAddress[] = WIDE("https://kestrune.org/");

// Printed first in every mode, even for a wrong argument, so each run shows which version it is.
void PrintBanner() {
  PrintMessage(WIDE("\nKestrune %s: sorts your iPod's albums by year.\n%s\n\n"),
               WIDE_MACRO(KESTRUNE_VERSION), kWebAddress);
}

// The caller supplies how to wait, so the tests can record the pause instead of sleeping; the
// pause comes only after all seven lines have printed.
void PrintUsage(PauseFunction pause) {
  PrintMessage(WIDE("This program must be run from a Command Prompt.\n\n"));
  PrintMessage(WIDE("Run with exaclty one of the following arguments:\n\n"));
  PrintMessage(WIDE("    /Describe: Show a detailed description of what this program does.\n"));
  PrintMessage(WIDE("/PretendWrite: Tells you what would happen if new Sort tags were written.\n"));
  PrintMessage(WIDE("   /RealWrite: Really writes new Sort tags.\n"));
  PrintMessage(WIDE("/PretendClear: Tells you what would happen if the Sort tags were cleared.\n"));
  PrintMessage(WIDE("   /RealClear: Really clears the Sort tags.\n"));
  pause(5000);
}

void PrintDescription() {
  // Each entry is one printed message and carries its own newline; the blank entries make the
  // paragraph breaks. With the banner and the two closing lines this gives the 27 messages the
  // tests count.
  static const WideChar* const kLines[] = {
      WIDE("This program instructs iTunes to adjust the SortAlbum tags on your music\n"),
      WIDE("library so that albums are sorted by year when viewed on an iPod.\n"),
      WIDE("\n"),
      WIDE("In addition, compilation albums will be sorted below non-compilation albums\n"),
      WIDE("so that when you view an Artist on your iPod you will see all of their main\n"),
      WIDE("albums followed by the compilations they appear on, rather than a mixture\n"),
      WIDE("of the two.\n"),
      WIDE("\n"),
      WIDE("Your music files must have Year tags for this program to work. Any files\n"),
      WIDE("without Year tags will be skipped.\n"),
      WIDE("\n"),
      WIDE("An album is considered a compilation if its AlbumArtist tag starts\n"),
      WIDE("with \"Various\". Compilations are *not* detected by the \"Part of a\n"),
      WIDE("Compilation Album\" tag in iTunes because this tag is not available\n"),
      WIDE("through the iTunes COM API. :-(\n"),
      WIDE("\n"),
      WIDE("When you add new music to your iTunes library you should re-run this tool\n"),
      WIDE("to adjust the sort tags on the new files.\n"),
      WIDE("\n"),
      WIDE("Be prepared for a long iPod sync after using this tool for the first time\n"),
      WIDE("as iTunes will re-sync the complete files even though only the tags have\n"),
      WIDE("changed. Don't worry, the next time you run the tool it will only adjust\n"),
      WIDE("the files which need it, leaving alone those it has already done.\n"),
      WIDE("\n"),
  };
  // Each line is passed as the format itself, so none of them may hold a format directive.
  for (const WideChar* line : kLines) PrintMessage(line);
  PrintMessage(WIDE("This program is free and open-source. See %s\n"), kWebAddress);
  PrintMessage(WIDE("\n"));
}

}  // namespace

// Only exactly one argument after the program name can select a mode; argc 3 with /RealWrite
// /Describe gives Usage even though both words are valid.
RunMode SelectMode(int argc, const WideChar* const argv[]) {
  if (argc != 2) return RunMode::Usage;
  // Each word must match the whole argument, slash included, and CompareNoCase lets /pRETENDwRITE
  // select PretendWrite; /Desc, a trailing space, a leading space or a missing slash all fall
  // through to Usage.
  static const struct {
    const WideChar* word;
    RunMode mode;
  } kWords[] = {
      {WIDE("/Describe"), RunMode::Describe},   {WIDE("/PretendWrite"), RunMode::PretendWrite},
      {WIDE("/RealWrite"), RunMode::RealWrite}, {WIDE("/PretendClear"), RunMode::PretendClear},
      {WIDE("/RealClear"), RunMode::RealClear},
  };
  for (const auto& entry : kWords) {
    if (CompareNoCase(argv[1], entry.word) == 0) return entry.mode;
  }
  return RunMode::Usage;
}

int KestruneMain(int argc, const WideChar* const argv[], PauseFunction pause) {
  // Installed before anything prints, so a FormatNew failure anywhere in the run sets
  // ERROR_NOT_ENOUGH_MEMORY as the last error; the note stays in place after KestruneMain returns.
  SetFormatNewOutOfMemoryNote([] { SetLastError(ERROR_NOT_ENOUGH_MEMORY); });
  PrintBanner();
  const RunMode mode = SelectMode(argc, argv);
  bool pretend = false;
  bool clear = false;
  // Usage and Describe return before Run and never open the library. The other four modes differ
  // only in the two flags: pretend reports changes without writing them, and clear empties the
  // sort tags instead of composing new ones.
  switch (mode) {
    case RunMode::Usage:
      PrintUsage(pause);
      return 0;
    case RunMode::Describe:
      PrintDescription();
      return 0;
    case RunMode::PretendWrite:
      pretend = true;
      break;
    case RunMode::RealWrite:
      break;
    case RunMode::PretendClear:
      pretend = true;
      clear = true;
      break;
    case RunMode::RealClear:
      clear = true;
      break;
  }
  // Run reports its own failures as messages and returns nothing, so the status stays 0 even when
  // the library could not be reached.
  Run(pretend, clear);
  return 0;
}
