/*
 * Tests Run end to end against CStandInLibrary: the exact text each of the four modes prints, the
 * SortAlbum writes it makes, and the order in which objects are obtained and released. RunTest
 * extends StandInTest, whose library and output fields most tests fill and read. RunIn empties the
 * captured text before each run, so one test can run several modes in turn against the same
 * library, whose tracks keep what earlier runs wrote. Tests that need a fresh run with their own
 * failures make their own library and output objects. Expected texts join the heading constants
 * with per-track lines and go through Crlf.
 */
#include "driver/run.h"

#include <limits>

#include "testing/standin_test_support.h"
#include "text/format.h"

namespace {

// Each constant matches one message of Run before line endings become CR LF. kDone and kNoChanges
// are the two summaries, and kNoTrackList is the message of a failed connection.
const char kInterfacing[] = "\nInterfacing with iTunes...\n\n";
const char kCalculating[] = "\nCalculating album years...\n\n";
const char kUpdating[] = "\n\nUpdating SortAlbum fields...\n\n";
const char kPretending[] = "\n\nPRETENDING to update SortAlbum fields...\n\n";
const char kNoSuitable[] = "No suitable tracks were found. Do your music files have Year tags?\n";
const char kNoChanges[] = "No changes were performed.\n";
const char kDone[] = "\nDone.\n";
const char kNoTrackList[] = "Could not get track list. (Incompatible version of iTunes?)\n";

// Holds the two flags Run takes; name only labels failures.
struct Mode {
  const char* name;
  bool pretend, clear;
  // What comes before the first line of pass 2.
  std::string Headings() const {
    // Interfacing always comes first, and a clear skips pass 1 and its heading; PretendClear, for
    // example, gives Interfacing and then PRETENDING.
    return std::string(kInterfacing) + (clear ? "" : kCalculating) +
           (pretend ? kPretending : kUpdating);
  }
};
const Mode kPretendWrite{"PretendWrite", true, false};
const Mode kRealWrite{"RealWrite", false, false};
const Mode kPretendClear{"PretendClear", true, true};
const Mode kRealClear{"RealClear", false, true};
const Mode kModes[] = {kPretendWrite, kRealWrite, kPretendClear, kRealClear};

class RunTest : public StandInTest {
 protected:
  // Resetting the capacity limit here, rather than in the test, leaves FormatNew unlimited for the
  // next test even when an expectation fails before the test could restore it.
  void TearDown() override {
    SetFormatNewCapacityLimit(std::numeric_limits<std::size_t>::max());
    StandInTest::TearDown();
  }

  // Only the text is cleared; the library is not reset, so its tracks keep the tags a previous run
  // wrote.
  std::string RunIn(const Mode& mode) {
    output.all.clear();
    ::Run(mode.pretend, mode.clear);
    return output.all;
  }
  // Keeps only the SortAlbum writes, in call order, from every call the library saw in the test;
  // each name carries the element index and the value, such as 0.put_SortAlbum(1980 Wall).
  std::vector<std::string> Puts() const {
    std::vector<std::string> puts;
    for (const std::string& call : library.Calls()) {
      if (call.find(".put_SortAlbum") != std::string::npos) puts.push_back(call);
    }
    return puts;
  }
};

// With no tracks, the first fetch of pass 2 is already the end, so each mode prints its headings
// and the no-suitable message only.
TEST_F(RunTest, EmptyLibraryFindsNoSuitableTracks) {
  for (const Mode& mode : kModes) {
    EXPECT_EQ(RunIn(mode), Crlf(mode.Headings() + kNoSuitable)) << mode.name;
  }
}

// A non-track, an empty element and a track with year 0 are all unsuitable. foundSuitable stays
// false, so Run returns before the ignored count and prints no warning.
TEST_F(RunTest, AllUnsuitableGivesNoCount) {
  library.elements = {Element(ElementKind::NotATrack), Element(ElementKind::Empty),
                      Track(WIDE("Pink Floyd"), WIDE("The Wall"), 0)};
  for (const Mode& mode : kModes) {
    EXPECT_EQ(RunIn(mode), Crlf(mode.Headings() + kNoSuitable)) << mode.name;
  }
  EXPECT_TRUE(Puts().empty());
}

// Three of the six elements are ignored: the string, the year-0 track and the null reference. That
// gives the count of 3 in every mode's warning.
TEST_F(RunTest, MixedLibraryInEveryMode) {
  library.elements = {
      Track(WIDE("Pink Floyd"), WIDE("The Wall"), 1979),
      Element(ElementKind::String),
      Track(WIDE("Pink Floyd"), WIDE("The Wall"), 1980, WIDE("1980 Wall")),
      Track(WIDE("Nobody"), WIDE("No Year"), 0, WIDE("keep me")),
      Track(WIDE("A"), WIDE("A Summer"), 1998, WIDE(""), WIDE("Various Artists")),
      Element(ElementKind::NullReference),
  };
  const std::string warning =
      "\nWarning: 3 of your tracks were ignored by the tool due to missing tags.\n"
      "Year tags, in particular, are required.\n";
  // The album built from the 1979 and 1980 tracks gets 1980, so the first track becomes 1980 Wall
  // and the second, already holding it, prints nothing. An album artist starting with Various puts
  // 9999 in front, which sorts compilations after main albums; the leading article of each title
  // is dropped.
  EXPECT_EQ(RunIn(kPretendWrite),
            Crlf(std::string(kInterfacing) + kCalculating + "..." + kPretending +
                 "Would change \"The Wall\" SortAlbum \"\" to \"1980 Wall\"\n"
                 "Would change \"A Summer\" SortAlbum \"\" to \"9999 1998 Summer\"\n" +
                 kDone + warning));
  // Pretending reports the changes but makes no write calls.
  EXPECT_TRUE(Puts().empty());

  // Since pretending wrote nothing, only the second track still holds a value (1980 Wall), and it
  // is the only one a clear changes.
  EXPECT_EQ(RunIn(kPretendClear),
            Crlf(std::string(kInterfacing) + kPretending +
                 "Would change \"The Wall\" SortAlbum \"1980 Wall\" to \"\"\n" + kDone + warning));
  EXPECT_TRUE(Puts().empty());

  EXPECT_EQ(RunIn(kRealWrite),
            Crlf(std::string(kInterfacing) + kCalculating + "..." + kUpdating +
                 "Changed \"The Wall\" SortAlbum \"\" to \"1980 Wall\"\n"
                 "Changed \"A Summer\" SortAlbum \"\" to \"9999 1998 Summer\"\n" +
                 kDone + warning));
  // Writes are named by element index, so 0 and 4 are the two tracks that lacked a key.
  EXPECT_EQ(Puts(), (std::vector<std::string>{"0.put_SortAlbum(1980 Wall)",
                                              "4.put_SortAlbum(9999 1998 Summer)"}));

  // A second run finds nothing to do.
  EXPECT_EQ(RunIn(kRealWrite), Crlf(std::string(kInterfacing) + kCalculating + "..." + kUpdating +
                                    kNoChanges + warning));
  // Still two, because the list covers the whole test and the second run added none.
  EXPECT_EQ(Puts().size(), 2u);

  // After a real write, all three suitable tracks hold a key and all are emptied, which is why The
  // Wall appears twice. The year-0 track is ignored, so its value survives.
  EXPECT_EQ(RunIn(kRealClear),
            Crlf(std::string(kInterfacing) + kUpdating +
                 "Changed \"The Wall\" SortAlbum \"1980 Wall\" to \"\"\n"
                 "Changed \"The Wall\" SortAlbum \"1980 Wall\" to \"\"\n"
                 "Changed \"A Summer\" SortAlbum \"9999 1998 Summer\" to \"\"\n" +
                 kDone + warning));
  EXPECT_EQ(library.elements[3].track.sortAlbum, WIDE("keep me"));  // no usable year
  // A second clear finds every suitable tag already empty.
  EXPECT_EQ(RunIn(kRealClear), Crlf(std::string(kInterfacing) + kUpdating + kNoChanges + warning));
}

// Both E_FAIL and S_FALSE from the write count as failures: each prints a Failed line, madeChanges
// stays false, so the summary is No changes, and the stored tag stays empty.
TEST_F(RunTest, EveryWriteRefused) {
  library.elements = {Track(WIDE("Pink Floyd"), WIDE("The Wall"), 1979),
                      Track(WIDE("Queen"), WIDE("Jazz"), 1978)};
  library.SetResult("0.put_SortAlbum", E_FAIL);
  library.SetResult("1.put_SortAlbum", S_FALSE);
  EXPECT_EQ(RunIn(kRealWrite),
            Crlf(std::string(kInterfacing) + kCalculating + ".." + kUpdating +
                 "Failed to change \"The Wall\" SortAlbum \"\" to \"1979 Wall\"\n"
                 "Failed to change \"Jazz\" SortAlbum \"\" to \"1978 Jazz\"\n" +
                 kNoChanges));
  EXPECT_EQ(library.elements[0].track.sortAlbum, WIDE(""));
}

// The Changed line quotes the value read back after the write, not the one requested:
// storesInstead makes the library keep 1979 WALL, and that is what is shown.
TEST_F(RunTest, ChangedLineShowsWhatTheLibraryStored) {
  library.elements = {Track(WIDE("Pink Floyd"), WIDE("The Wall"), 1979)};
  library.elements[0].track.storesInstead = WIDE("1979 WALL");
  EXPECT_EQ(RunIn(kRealWrite),
            Crlf(std::string(kInterfacing) + kCalculating + "." + kUpdating +
                 "Changed \"The Wall\" SortAlbum \"\" to \"1979 WALL\"\n" + kDone));
}

// The order of every call of a run, and that each reference is given back
// where it was taken.
TEST_F(RunTest, CallsAndReleasesInOrder) {
  library.elements = {Track(WIDE("Pink Floyd"), WIDE("The Wall"), 1979)};
  RunIn(kRealWrite);
  // The reads made on a track at each visit in both passes, starting with the request for its
  // file-track interface.
  const std::vector<std::string> reads = {"0.QueryInterface(IITFileOrCDTrack)",
                                          "0.get_Artist",
                                          "0.get_AlbumArtist",
                                          "0.get_Album",
                                          "0.get_SortAlbum",
                                          "0.get_Name",
                                          "0.get_Year"};
  // The connection steps in the order Connect makes them; each step needs the object the one
  // before gave.
  std::vector<std::string> expected = {"CoInitializeEx",
                                       "CoCreateInstance",
                                       "app.CheckVersion(1,1)",
                                       "app.get_LibraryPlaylist",
                                       "playlist.get_Tracks",
                                       "tracks.get__NewEnum",
                                       "newEnum.QueryInterface(IEnumVARIANT)",
                                       "enum.Next"};
  expected.insert(expected.end(), reads.begin(), reads.end());
  // Each visit to the track gives back two references before the next fetch. Pass 1 ends on Next,
  // and the enumerator is then reset for pass 2.
  expected.insert(expected.end(),
                  {"0.Release", "0.Release", "enum.Next", "enum.Reset", "enum.Next"});
  expected.insert(expected.end(), reads.begin(), reads.end());
  // The write is followed by a read of the value for the report, and the last Next ends pass 2.
  // Disconnect then releases in reverse order of Connect, before CoUninitialize.
  expected.insert(expected.end(),
                  {"0.put_SortAlbum(1979 Wall)", "0.get_SortAlbum", "0.Release", "0.Release",
                   "enum.Next", "enum.Release", "newEnum.Release", "tracks.Release",
                   "playlist.Release", "app.Release", "CoUninitialize"});
  EXPECT_EQ(library.Calls(), expected);
}

// For each connection step made to fail with E_FAIL or with S_FALSE, only the objects already
// obtained are released, newest first, and CoUninitialize still follows the message.
TEST_F(RunTest, FailedConnectionReleasesWhatItGotInReverse) {
  const std::vector<std::string> releases = {"newEnum.Release", "tracks.Release",
                                             "playlist.Release", "app.Release"};
  const struct {
    const char* step;
    std::size_t held;  // how many of the pointers it leaves to release
  } steps[] = {
      {"CoCreateInstance", 0},        {"app.CheckVersion", 1},
      {"app.get_LibraryPlaylist", 1}, {"playlist.get_Tracks", 2},
      {"tracks.get__NewEnum", 3},     {"newEnum.QueryInterface(IEnumVARIANT)", 4},
  };
  for (const auto& s : steps) {
    for (HRESULT result : {E_FAIL, S_FALSE}) {
      CStandInLibrary lib;
      lib.elements = {Track(WIDE("Pink Floyd"), WIDE("The Wall"), 1979)};
      lib.SetResult(s.step, result);
      CapturedOutput out;
      ::Run(false, false);
      EXPECT_EQ(out.all, Crlf(std::string(kInterfacing) + kNoTrackList)) << s.step;
      // A step that reported S_FALSE may still have handed over its object.
      std::vector<std::string> expected(releases.end() - static_cast<long>(s.held), releases.end());
      // With S_FALSE the failing step may already have set its object, and Disconnect releases any
      // pointer that is not null, so one more release from the list comes first. With held 1 at
      // get_LibraryPlaylist, for example, index 4 minus 1 minus 1 is 2, which is playlist.Release.
      // CheckVersion gives no object, and the final step is left out.
      if (result == S_FALSE && s.held < 4 && std::string(s.step) != "app.CheckVersion") {
        expected.insert(expected.begin(), releases[releases.size() - 1 - s.held]);
      }
      expected.push_back("CoUninitialize");
      // Only the tail is compared, since the calls before it are the same connection steps as in a
      // full run.
      std::vector<std::string> tail(lib.Calls().end() - static_cast<long>(expected.size()),
                                    lib.Calls().end());
      EXPECT_EQ(tail, expected) << s.step << " " << result;
      EXPECT_EQ(lib.Imbalances(), "") << s.step;
    }
  }
}

// A step that says S_OK but gives no object is a failed step, not a crash.
TEST_F(RunTest, StepThatGivesNoObjectFailsTheConnection) {
  // CheckVersion is absent because it gives a flag, not an object; a false flag is covered by the
  // next test.
  for (const char* step : {"CoCreateInstance", "app.get_LibraryPlaylist", "playlist.get_Tracks",
                           "tracks.get__NewEnum", "newEnum.QueryInterface(IEnumVARIANT)"}) {
    CStandInLibrary lib;
    lib.givesNothing.insert(step);
    CapturedOutput out;
    ::Run(false, false);
    EXPECT_EQ(out.all, Crlf(std::string(kInterfacing) + kNoTrackList)) << step;
    EXPECT_EQ(lib.Calls().back(), "CoUninitialize") << step;
    EXPECT_EQ(lib.Imbalances(), "") << step;
  }
}

// A false compatibility flag fails the connection even with S_OK, and the application already
// obtained is still released.
TEST_F(RunTest, IncompatibleVersionStillReleasesTheApplication) {
  library.compatible = VARIANT_FALSE;
  EXPECT_EQ(RunIn(kRealWrite), Crlf(std::string(kInterfacing) + kNoTrackList));
  EXPECT_EQ(library.CallsStartingWith("app."),
            (std::vector<std::string>{"app.CheckVersion(1,1)", "app.Release"}));
  EXPECT_EQ(library.Calls().back(), "CoUninitialize");
}

// Run accepts only S_OK, so S_FALSE also stops it, before the first message and without calling
// CoUninitialize.
TEST_F(RunTest, FailedInitialisationEndsTheRunSilently) {
  for (HRESULT result : {E_FAIL, S_FALSE}) {
    CStandInLibrary lib;
    lib.SetResult("CoInitializeEx", result);
    CapturedOutput out;
    ::Run(false, false);
    EXPECT_EQ(out.all, "");
    EXPECT_EQ(lib.Calls(), std::vector<std::string>{"CoInitializeEx"});
  }
}

// A failed Reset stops the run after the pass 2 heading. A clear also resets, even with no pass 1,
// so its failure follows PRETENDING directly.
TEST_F(RunTest, FailedResetSkipsPassTwo) {
  library.elements = {Track(WIDE("Pink Floyd"), WIDE("The Wall"), 1979)};
  library.SetResult("enum.Reset", S_FALSE);
  EXPECT_EQ(RunIn(kRealWrite), Crlf(std::string(kInterfacing) + kCalculating + "." + kUpdating +
                                    "Error resetting enumerator.\n"));
  library.SetResult("enum.Reset", E_FAIL);
  EXPECT_EQ(RunIn(kPretendClear),
            Crlf(std::string(kInterfacing) + kPretending + "Error resetting enumerator.\n"));
  EXPECT_TRUE(Puts().empty());
}

// The end of the tracks is S_FALSE; any other failure breaks the walk off,
// and a run that saw only part of the library must not say it is done.
TEST_F(RunTest, BrokenWalkIsReportedAndNothingMoreIsWritten) {
  // With these two tracks, Next 1 and 2 are pass 1 and Next 3 ends it; after the reset, Next 4 and
  // 5 are pass 2.
  library.elements = {Track(WIDE("Pink Floyd"), WIDE("The Wall"), 1979),
                      Track(WIDE("Pink Floyd"), WIDE("The Wall"), 1980)};
  library.SetResult("enum.Next", E_FAIL, 2);  // pass 1, second track
  // Breaking off in pass 1 puts the error on a new line after the marks and skips pass 2, so
  // nothing is written.
  EXPECT_EQ(RunIn(kRealWrite),
            Crlf(std::string(kInterfacing) + kCalculating + "." + "\nError reading track list.\n"));
  EXPECT_TRUE(Puts().empty());

  CStandInLibrary lib;
  lib.elements = library.elements;
  lib.SetResult("enum.Next", E_FAIL, 5);  // pass 2, second track
  CapturedOutput out;
  ::Run(false, false);
  // Breaking off in pass 2 keeps what the first track already got but prints neither a summary nor
  // a warning.
  EXPECT_EQ(out.all, Crlf(std::string(kInterfacing) + kCalculating + ".." + kUpdating +
                          "Changed \"The Wall\" SortAlbum \"\" to \"1980 Wall\"\n"
                          "Error reading track list.\n"));
  EXPECT_EQ(lib.Imbalances(), "");

  CStandInLibrary early;
  early.elements = library.elements;
  early.SetResult("enum.Next", S_FALSE, 2);  // an early end is an end
  CapturedOutput endOut;
  ::Run(false, false);
  // The early end in pass 1 leaves the album at 1979. Pass 2 still visits both tracks: it writes
  // the first as 1979 Wall, then warns at the 1980 track and keys it by its own year.
  EXPECT_EQ(endOut.all, Crlf(std::string(kInterfacing) + kCalculating + "." + kUpdating +
                             "Changed \"The Wall\" SortAlbum \"\" to \"1979 Wall\"\n"
                             "WARNING: Album Year has changed! Pink Floyd - The Wall --> 1980\n"
                             "Changed \"The Wall\" SortAlbum \"\" to \"1980 Wall\"\n" +
                             kDone));
}

// A library that keeps its changes until the end of the walk says there
// that it could not: the summary must not claim success, the count of
// ignored tracks still follows, and the reason comes from the error info.
TEST_F(RunTest, ChangesThatCouldNotBeSavedReplaceTheSummary) {
  // With two elements, Next 3 ends pass 1 and Next 6 ends pass 2, so the STG_E_CANTSAVE below
  // arrives in place of the final S_FALSE. The Empty element is the one track ignored.
  library.elements = {Track(WIDE("Pink Floyd"), WIDE("The Wall"), 1979),
                      Element(ElementKind::Empty)};
  const std::string changed = "Changed \"The Wall\" SortAlbum \"\" to \"1979 Wall\"\n";
  const std::string ignored =
      "\nWarning: 1 of your tracks were ignored by the tool due to missing tags.\n"
      "Year tags, in particular, are required.\n";
  library.SetResult("enum.Next", STG_E_CANTSAVE, 6);  // the end of pass 2
  SetErrorDescription(WIDE("the iPod's database"), WIDE("No space left on device"));
  EXPECT_EQ(RunIn(kRealWrite),
            Crlf(std::string(kInterfacing) + kCalculating + "." + kUpdating + changed +
                 "Could not save the iPod's database: No space left on device. None of the "
                 "changes was kept.\n" +
                 ignored));
  // Reading the error info hands it over once, so S_FALSE afterwards shows that PrintNotSaved took
  // it.
  IErrorInfo* left = nullptr;
  EXPECT_EQ(GetErrorInfo(0, &left), S_FALSE) << "the run takes the error info it reads";

  CStandInLibrary bare;
  bare.elements = {Track(WIDE("Pink Floyd"), WIDE("The Wall"), 1979)};
  bare.SetResult("enum.Next", STG_E_CANTSAVE, 2);  // pass 2 of a clear, with no reason given
  // The track already holds a key, so the clear has something to change. A clear has no pass 1, so
  // Next 2 ends pass 2, and with no error info set both fallback phrases appear.
  bare.elements[0].track.sortAlbum = WIDE("1979 Wall");
  CapturedOutput out;
  ::Run(false, true);
  EXPECT_EQ(out.all, Crlf(kRealClear.Headings() +
                          "Changed \"The Wall\" SortAlbum \"1979 Wall\" to \"\"\n"
                          "Could not save the library: no reason was given. None of the changes "
                          "was kept.\n"));
  EXPECT_EQ(bare.Imbalances(), "");
}

TEST_F(RunTest, TrackWhoseKeyCannotBeFormattedIsPassedOver) {
  // A 60-character title is too long for the 64 limit set below. ComposeSortKey then gives no key
  // and the track is passed over without a line, while the second track is still written and the
  // run ends Done.
  const WideString longTitle(60, 'x');
  library.elements = {Track(WIDE("Pink Floyd"), longTitle, 1979),
                      Track(WIDE("Pink Floyd"), WIDE("The Wall"), 1979)};
  SetFormatNewCapacityLimit(64);
  EXPECT_EQ(RunIn(kRealWrite),
            Crlf(std::string(kInterfacing) + kCalculating + ".." + kUpdating +
                 "Changed \"The Wall\" SortAlbum \"\" to \"1979 Wall\"\n" + kDone));
  EXPECT_EQ(library.elements[0].track.sortAlbum, WIDE(""));
}

TEST_F(RunTest, LibraryChangedBetweenThePasses) {
  library.elements = {Track(WIDE("Pink Floyd"), WIDE("The Wall"), 1979),
                      Track(WIDE("Pink Floyd"), WIDE("The Wall"), 1979)};
  // Runs at the reset between the passes. The second track's year becomes 1980 and a new album
  // appears, so pass 2 warns at each album whose year differs from pass 1 and keys that track by
  // the year it now has; the first track keeps 1979.
  library.onReset = [](CStandInLibrary& lib) {
    lib.elements[1].track.year = 1980;
    lib.elements.push_back(Track(WIDE("Queen"), WIDE("A Day at the Races"), 1976));
  };
  EXPECT_EQ(
      RunIn(kPretendWrite),
      Crlf(std::string(kInterfacing) + kCalculating + "." + kPretending +
           "Would change \"The Wall\" SortAlbum \"\" to \"1979 Wall\"\n"
           "WARNING: Album Year has changed! Pink Floyd - The Wall --> 1980\n"
           "Would change \"The Wall\" SortAlbum \"\" to \"1980 Wall\"\n"
           "WARNING: Album Year has changed! Queen - A Day at the Races --> 1976\n"
           "Would change \"A Day at the Races\" SortAlbum \"\" to \"1976 Day at the Races\"\n" +
           kDone));
}

}  // namespace
