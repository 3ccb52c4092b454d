// The built tool as a process: what reaches its stdout and stderr, and its
// exit status.
#include <gtest/gtest.h>

#include <string>

#include "driver/version.h"
#include "testing/run_binary.h"
#include "testing/temp_folder.h"

namespace {

// Every run sees a home of its own with no music folder in it, and no
// library named, whatever the machine's user has.
class Binary : public ::testing::Test {
 protected:
  Outcome Run(const std::vector<std::string>& arguments) {
    RunOptions options;
    options.environment = {{"KESTRUNE_LIBRARY", ""},
                           {"HOME", home.Path()},
                           {"XDG_CONFIG_HOME", home.Path() + "/.config"},
                           {"XDG_MUSIC_DIR", ""}};
    return RunBinary(arguments, options);
  }

  TempFolder home;
};

const char kBanner[] = "\r\nKestrune " KESTRUNE_VERSION
                       ": sorts your iPod's albums by year.\r\nhttps://kestrune.org/\r\n\r\n";

TEST_F(Binary, DescriptionScreenBytes) {
  const Outcome run = Run({"/Describe"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const std::string expected =
      std::string(kBanner) +
      "This program instructs iTunes to adjust the SortAlbum tags on your music\r\n"
      "library so that albums are sorted by year when viewed on an iPod.\r\n"
      "\r\n"
      "In addition, compilation albums will be sorted below non-compilation albums\r\n"
      "so that when you view an Artist on your iPod you will see all of their main\r\n"
      "albums followed by the compilations they appear on, rather than a mixture\r\n"
      "of the two.\r\n"
      "\r\n"
      "Your music files must have Year tags for this program to work. Any files\r\n"
      "without Year tags will be skipped.\r\n"
      "\r\n"
      "An album is considered a compilation if its AlbumArtist tag starts\r\n"
      "with \"Various\". Compilations are *not* detected by the \"Part of a\r\n"
      "Compilation Album\" tag in iTunes because this tag is not available\r\n"
      "through the iTunes COM API. :-(\r\n"
      "\r\n"
      "When you add new music to your iTunes library you should re-run this tool\r\n"
      "to adjust the sort tags on the new files.\r\n"
      "\r\n"
      "Be prepared for a long iPod sync after using this tool for the first time\r\n"
      "as iTunes will re-sync the complete files even though only the tags have\r\n"
      "changed. Don't worry, the next time you run the tool it will only adjust\r\n"
      "the files which need it, leaving alone those it has already done.\r\n"
      "\r\n"
      "This program is free and open-source. See https://kestrune.org/\r\n"
      "\r\n";
  EXPECT_EQ(run.out, expected);
}

// The usage screen pauses and the description screen does not: measured
// against each other, not against a clock that a busy machine slows.
TEST_F(Binary, BadArgumentGivesUsageAfterWhichItPauses) {
  // Not UTF-8 at all: must match no mode word, and must not crash.
  const Outcome run = Run({"/Real\xFFWrite"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out.find(kBanner), 0u);
  EXPECT_NE(run.out.find("Run with exaclty one of the following arguments:\r\n\r\n"),
            std::string::npos);
  EXPECT_GE(run.seconds, 5.0);  // a sleep is never shorter
  const Outcome described = Run({"/Describe"});
  EXPECT_GE(run.seconds - described.seconds, 4.0) << "no pause after the description";
}

// No library named and no music folder: the home's Music is tried, and
// stderr says so.
TEST_F(Binary, RunWithoutALibraryReportsTheConnection) {
  const Outcome run = Run({"/pretendwrite"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "kestrune: " + home.Path() +
                         "/Music: the library cannot be read (No such file or directory); "
                         "KESTRUNE_LIBRARY names the folder to use\n");
  EXPECT_EQ(run.out, std::string(kBanner) +
                         "\r\nInterfacing with iTunes...\r\n\r\n"
                         "Could not get track list. (Incompatible version of iTunes?)\r\n");
}

}  // namespace
