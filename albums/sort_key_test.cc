/*
 * Tests the sort key a track gets: its album's year from CAlbumsInfo, then its title without one
 * leading article. When the AlbumArtist starts with "Various" in any case, the key is prefixed
 * with "9999 ", which puts compilations after every year. The artist never makes an album a
 * compilation, and ComposeSortKey yields no key when formatting fails.
 */
#include "albums/sort_key.h"

#include <limits>

#include "albums/album_years.h"
#include "testing/standin_test_support.h"
#include "text/format.h"

namespace {

// Only "The" or "A", in any case, followed by one plain space and more text counts. "An", tabs and
// no-break spaces do not count, and only one article and one space are removed.
TEST(SkipLeadingArticle, RemovesOneArticleFollowedByMoreText) {
  const struct {
    const WideChar* title;
    const WideChar* rest;
  } cases[] = {
      {WIDE("The Wall"), WIDE("Wall")},
      {WIDE("A Night at the Opera"), WIDE("Night at the Opera")},
      {WIDE("THE WALL"), WIDE("WALL")},
      {WIDE("the wall"), WIDE("wall")},
      {WIDE("An Innocent Man"), WIDE("An Innocent Man")},
      {WIDE("Theatre"), WIDE("Theatre")},
      {WIDE("The A Team"), WIDE("A Team")},
      {WIDE("The"), WIDE("The")},
      {WIDE("The "), WIDE("The ")},
      {WIDE("a "), WIDE("a ")},
      {WIDE("A"), WIDE("A")},
      {WIDE("The  Wall"), WIDE(" Wall")},
      {WIDE(" The Wall"), WIDE(" The Wall")},
      {WIDE("The\tWall"), WIDE("The\tWall")},
      {WIDE("The\u00A0Wall"), WIDE("The\u00A0Wall")},
      {WIDE(""), WIDE("")},
  };
  for (const auto& c : cases) EXPECT_EQ(WideString(SkipLeadingArticle(c.title)), c.rest);
  const WideChar* title = WIDE("The Wall");
  // 4 is the length of "The ", so the result points into the caller's text rather than into a
  // copy.
  EXPECT_EQ(SkipLeadingArticle(title), title + 4);  // a position in the same text
}

class ComposeSortKeyTest : public StandInTest {
 protected:
  // Lowering the limit is global, so it is put back to the largest size_t before the next test
  // runs.
  void TearDown() override {
    SetFormatNewCapacityLimit(std::numeric_limits<std::size_t>::max());
    StandInTest::TearDown();
  }

  // The fixture's table is empty unless a test adds to it, so the year is normally the track's
  // own.
  std::optional<WideString> Key(const WideChar* albumArtist, const WideChar* album,
                                std::int32_t year, const WideChar* artist = WIDE("Pink Floyd")) {
    auto track = Snapshot(Track(artist, album, year, WideString(), albumArtist));
    return ComposeSortKey(*track, albums);
  }

  CAlbumsInfo albums;
};

// For example "The Summer Hits" under "Various Artists" in 1998 becomes "9999 1998 Summer Hits".
// "Variousness" also counts, while "Vario" and " Various Artists" do not. " The Wall" keeps its
// leading space, giving two spaces after the year.
TEST_F(ComposeSortKeyTest, YearThenTitleWithCompilationsLast) {
  const struct {
    const WideChar* albumArtist;
    const WideChar* album;
    std::int32_t year;
    const WideChar* key;
    const WideChar* artist;
  } cases[] = {
      {WIDE(""), WIDE("The Wall"), 1979, WIDE("1979 Wall"), WIDE("Pink Floyd")},
      {WIDE(""), WIDE("A Night at the Opera"), 1975, WIDE("1975 Night at the Opera"),
       WIDE("Queen")},
      {WIDE(""), WIDE("THE WALL"), 1979, WIDE("1979 WALL"), WIDE("x")},
      {WIDE(""), WIDE("An Innocent Man"), 1983, WIDE("1983 An Innocent Man"), WIDE("x")},
      {WIDE(""), WIDE("The "), 1990, WIDE("1990 The "), WIDE("x")},
      {WIDE(""), WIDE(" The Wall"), 1979, WIDE("1979  The Wall"), WIDE("x")},
      {WIDE("Various Artists"), WIDE("The Summer Hits"), 1998, WIDE("9999 1998 Summer Hits"),
       WIDE("x")},
      {WIDE("VARIOUS"), WIDE("Dance Classics"), 2001, WIDE("9999 2001 Dance Classics"), WIDE("x")},
      {WIDE("Variousness"), WIDE("Echoes"), 2004, WIDE("9999 2004 Echoes"), WIDE("x")},
      {WIDE("Vario"), WIDE("Echoes"), 2004, WIDE("2004 Echoes"), WIDE("x")},
      {WIDE(" Various Artists"), WIDE("Echoes"), 2004, WIDE("2004 Echoes"), WIDE("y")},
      {WIDE(""), WIDE("The Summer Hits"), 1998, WIDE("1998 Summer Hits"), WIDE("Various Artists")},
      {WIDE(""), WIDE("\U0001F3B5 \u00C9t\u00E9"), 1000, WIDE("1000 \U0001F3B5 \u00C9t\u00E9"),
       WIDE("x")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Key(c.albumArtist, c.album, c.year, c.artist), WideString(c.key));
  }
}

// The table holds 1980, so a 1979 track's key uses 1980. It warns about nothing because its year
// did not rise.
TEST_F(ComposeSortKeyTest, YearIsTheAlbumsNotTheTracks) {
  auto latest = Snapshot(Track(WIDE("Pink Floyd"), WIDE("The Wall"), 1980));
  albums.AddTrack(*latest);
  output.all.clear();
  EXPECT_EQ(Key(WIDE(""), WIDE("The Wall"), 1979), WideString(WIDE("1980 Wall")));
  EXPECT_EQ(output.all, "");
}

TEST_F(ComposeSortKeyTest, NoKeyWhenTheKeyCannotBeFormatted) {
  // "1990 " plus 60 letters is a key of 65 characters, over the limit of 64, while "1990 Short"
  // fits.
  const WideString title(60, 't');
  SetFormatNewCapacityLimit(64);
  EXPECT_EQ(Key(WIDE(""), title.c_str(), 1990), std::nullopt);
  EXPECT_EQ(Key(WIDE(""), WIDE("Short"), 1990), WideString(WIDE("1990 Short")));
}

}  // namespace
