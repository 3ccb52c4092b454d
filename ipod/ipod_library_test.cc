// Whole runs of the tool against iPods that libgpod made, in a temporary
// folder: the exact output of every mode, the database as libgpod reads it
// and as its bytes hold it, and the iPods and databases a write must leave
// alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "driver/version.h"
#include "ipod/ipod_database.h"
#include "testing/ipod_builder.h"
#include "testing/itunesdb_records.h"
#include "testing/run_binary.h"
#include "testing/temp_folder.h"
#include "text/captured_output.h"

namespace {

const char kBanner[] =
    "\nKestrune " KESTRUNE_VERSION ": sorts your iPod's albums by year.\nhttps://kestrune.org/\n\n";
const char kInterfacing[] = "\nInterfacing with iTunes...\n\n";
const char kCalculating[] = "\nCalculating album years...\n\n";
const char kUpdating[] = "\n\nUpdating SortAlbum fields...\n\n";
const char kPretending[] = "\n\nPRETENDING to update SortAlbum fields...\n\n";
const char kNoChanges[] = "No changes were performed.\n";
const char kDone[] = "\nDone.\n";
const char kIgnoredOne[] =
    "\nWarning: 1 of your tracks were ignored by the tool due to missing tags.\n"
    "Year tags, in particular, are required.\n";
const char kNoTrackList[] = "Could not get track list. (Incompatible version of iTunes?)\n";

// Album "音楽図鑑 🎵": CJK and a character beyond the BMP.
const char kCjkAlbum[] = "\xE9\x9F\xB3\xE6\xA5\xBD\xE5\x9B\xB3\xE9\x91\x91 \xF0\x9F\x8E\xB5";

std::vector<IpodTrack> Library() {
  return {
      {"Pink Floyd", "", "The Wall", "", "In the Flesh?", 1979},
      {"Pink Floyd", "", "The Wall", "", "Hey You", 1980},
      {"Queen", "", "A Night at the Opera", "old", "Bohemian Rhapsody", 1975},
      {"Various", "Various Artists", "The Summer Hits", "", "Song", 1998},
      {"Bj\xC3\xB6rk", "",
       "D\xC3\xA9"
       "but",
       "", "Human Behaviour", 1993},
      {"\xE5\x9D\x82\xE6\x9C\xAC", "", kCjkAlbum, "", "Title", 1984},
      {"No Year", "", "Untitled", "keep me", "Song", 0, false, true},  // an episode
      {"Pink Floyd", "", "The Wall", "1980 Wall", "Comfortably Numb", 1979},
  };
}

// The keys of Library() after a write, track by track.
const std::vector<std::optional<std::string>> kWrittenKeys = {
    "1980 Wall",
    "1980 Wall",
    "1975 Night at the Opera",
    "9999 1998 Summer Hits",
    "1993 D\xC3\xA9"
    "but",
    std::string("1984 ") + kCjkAlbum,
    "keep me",
    "1980 Wall",
};

// What the tool prints of the changes to Library(), with `verb`.
std::string ChangeLines(const std::string& verb) {
  return verb + " \"The Wall\" SortAlbum \"\" to \"1980 Wall\"\n" + verb +
         " \"The Wall\" SortAlbum \"\" to \"1980 Wall\"\n" + verb +
         " \"A Night at the Opera\" SortAlbum \"old\" to \"1975 Night at the Opera\"\n" + verb +
         " \"The Summer Hits\" SortAlbum \"\" to \"9999 1998 Summer Hits\"\n" + verb +
         " \"D\xE9"
         "but\" SortAlbum \"\" to \"1993 D\xE9"
         "but\"\n" +
         verb + " \"???? ??\" SortAlbum \"\" to \"1984 ???? ??\"\n";
}

std::string ClearLines(const std::string& verb) {
  std::string lines;
  const char* clears[][2] = {{"The Wall", "1980 Wall"},
                             {"The Wall", "1980 Wall"},
                             {"A Night at the Opera", "1975 Night at the Opera"},
                             {"The Summer Hits", "9999 1998 Summer Hits"},
                             {"D\xE9"
                              "but",
                              "1993 D\xE9"
                              "but"},
                             {"???? ??", "1984 ???? ??"},
                             {"The Wall", "1980 Wall"}};
  for (const auto& clear : clears) {
    lines += verb + " \"" + clear[0] + "\" SortAlbum \"" + clear[1] + "\" to \"\"\n";
  }
  return lines;
}

// `description` with the sort_album line of each track replaced.
std::string WithSortAlbums(std::string description,
                           const std::vector<std::optional<std::string>>& values) {
  std::size_t at = 0;
  for (const auto& value : values) {
    at = description.find("\nsort_album=", at);
    if (at == std::string::npos) return "(fewer tracks)";
    const std::size_t end = description.find('\n', at + 1);
    const std::string line = "\nsort_album=" + (value ? "\"" + *value + "\"" : std::string("null"));
    description.replace(at, end - at, line);
    at += line.size();
  }
  return description;
}

// Every file under `folder`, by its path below it, with its bytes.
std::map<std::string, std::string> Files(const std::string& folder) {
  std::map<std::string, std::string> files;
  FILE* list = popen(("cd '" + folder + "' && find . -type f").c_str(), "r");
  if (list == nullptr) return files;
  char line[4096];
  while (std::fgets(line, sizeof line, list) != nullptr) {
    std::string name = line;
    if (!name.empty() && name.back() == '\n') name.pop_back();
    files[name] = Slurp(folder + "/" + name);
  }
  pclose(list);
  return files;
}

// The names of the files that differ between two listings, for a failure
// message that is not every byte of them.
std::string Differing(const std::map<std::string, std::string>& now,
                      const std::map<std::string, std::string>& before) {
  std::string names;
  for (const auto& [name, bytes] : now) {
    const auto other = before.find(name);
    if (other == before.end())
      names += name + " (new) ";
    else if (other->second != bytes)
      names += name + " (changed) ";
  }
  for (const auto& entry : before) {
    if (now.count(entry.first) == 0) names += entry.first + " (gone) ";
  }
  return names;
}

std::vector<DatabaseRecord> Records(const std::string& mountPoint) {
  return DatabaseRecords(Slurp(mountPoint + "/iPod_Control/iTunes/iTunesDB"));
}

// The records, one line each; without the album sorts and the indices the
// iPod sorts by, which a changed album sort changes with it, when `sorted`
// is false.
std::vector<std::string> Lines(const std::vector<DatabaseRecord>& records, bool sorted = true) {
  std::vector<std::string> lines;
  for (const DatabaseRecord& r : records) {
    const bool sorting =
        r.tag == "mhod" && (r.mhodType == 28 || r.mhodType == 52 || r.mhodType == 53);
    if (sorted || !sorting) lines.push_back(std::to_string(r.depth) + " " + r.tag + " " + r.hex);
  }
  return lines;
}

// The album sort of each track, as the file holds it (mhod 28, UTF-16).
std::vector<std::string> RawSortAlbums(const std::vector<DatabaseRecord>& records) {
  std::vector<std::string> sorts;
  for (const DatabaseRecord& r : records) {
    if (r.tag == "mhit") sorts.push_back("");
    if (r.tag == "mhod" && r.mhodType == 28 && !sorts.empty()) sorts.back() = r.text;
  }
  return sorts;
}

std::string Utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

// What libgpod alone makes of the same change: the copy's album sorts set
// to `values` and saved.
std::string SaveWithLibgpodAlone(const std::string& mountPoint,
                                 const std::vector<std::optional<std::string>>& values) {
  Itdb_iTunesDB* itdb = itdb_parse(mountPoint.c_str(), nullptr);
  if (itdb == nullptr) return "cannot parse";
  std::size_t index = 0;
  for (GList* it = itdb->tracks; it != nullptr && index < values.size(); it = it->next, ++index) {
    auto* track = static_cast<Itdb_Track*>(it->data);
    g_free(track->sort_album);
    track->sort_album = values[index] ? g_strdup(values[index]->c_str()) : nullptr;
  }
  const bool saved = itdb_write(itdb, nullptr) != FALSE;
  itdb_free(itdb);
  return saved ? "" : "cannot save";
}

bool CopyFolder(const std::string& from, const std::string& to) {
  return std::system(("cp -a '" + from + "' '" + to + "'").c_str()) == 0;
}

void Rewrite(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

class IpodRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder.Path().empty());
    ASSERT_EQ(chmod(folder.Path().c_str(), 0755), 0);
    ipod = folder.Path() + "/ipod";
  }

  std::string Make(const char* model, const std::vector<IpodTrack>& tracks,
                   const char* guid = nullptr) {
    return MakeIpod(ipod, model, tracks, guid);
  }

  Outcome Run(const std::string& mode, RunOptions options = RunOptions()) {
    options.environment.push_back({"KESTRUNE_LIBRARY", ipod});
    options.environment.push_back({"HOME", folder.Path()});
    options.environment.push_back({"XDG_CONFIG_HOME", folder.Path()});
    options.environment.push_back({"XDG_MUSIC_DIR", ""});
    return RunBinary({mode}, options);
  }

  std::string Database() const { return ipod + "/iPod_Control/iTunes/iTunesDB"; }

  TempFolder folder;
  std::string ipod;
};

TEST_F(IpodRun, EveryModeWithTheExactOutputAndOnlyTheAlbumSortsChanged) {
  ASSERT_EQ(Make("MA002", Library()), "");
  const std::string before = DescribeIpod(ipod);
  const auto beforeFiles = Files(ipod);
  const auto beforeRecords = Records(ipod);
  ASSERT_FALSE(beforeRecords.empty());
  ASSERT_TRUE(CopyFolder(ipod, folder.Path() + "/alone"));

  const Outcome pretend = Run("/PretendWrite");
  EXPECT_EQ(pretend.out, Crlf(std::string(kBanner) + kInterfacing + kCalculating + "......" +
                              kPretending + ChangeLines("Would change") + kDone + kIgnoredOne));
  EXPECT_EQ(pretend.err, "");
  EXPECT_EQ(pretend.status, 0);
  EXPECT_EQ(Differing(Files(ipod), beforeFiles), "") << "a pretend run writes nothing";

  const Outcome real = Run("/RealWrite");
  EXPECT_EQ(real.out, Crlf(std::string(kBanner) + kInterfacing + kCalculating + "......" +
                           kUpdating + ChangeLines("Changed") + kDone + kIgnoredOne));
  EXPECT_EQ(real.err, "");

  // As libgpod reads it: every field of every track and playlist, covers
  // and counts included, as before but for the album sorts.
  EXPECT_EQ(DescribeIpod(ipod), WithSortAlbums(before, kWrittenKeys));
  // As the file holds it: the same records in the same order but for the
  // album sorts and the indices sorted by them, exact UTF-16 album sorts,
  // and the very file libgpod alone saves for the same change.
  const auto afterRecords = Records(ipod);
  EXPECT_EQ(Lines(afterRecords, false), Lines(beforeRecords, false));
  const std::vector<std::string> rawSorts = RawSortAlbums(afterRecords);
  ASSERT_EQ(rawSorts.size(), 8u);
  EXPECT_EQ(rawSorts[0], Utf16("1980 Wall"));
  EXPECT_EQ(rawSorts[2], Utf16("1975 Night at the Opera"));
  EXPECT_EQ(rawSorts[5], std::string("1\0"
                                     "9\0"
                                     "8\0"
                                     "4\0 \0"
                                     "\xF3\x97\x7D\x69\xF3\x56\x51\x94"
                                     " \0\x3C\xD8\xB5\xDF",
                                     24));
  ASSERT_EQ(SaveWithLibgpodAlone(folder.Path() + "/alone", kWrittenKeys), "");
  EXPECT_EQ(Lines(afterRecords), Lines(Records(folder.Path() + "/alone")));

  // Nothing more to change: the database is not saved again.
  struct stat saved {};
  ASSERT_EQ(stat(Database().c_str(), &saved), 0);
  const std::string savedBytes = Slurp(Database());
  const Outcome again = Run("/RealWrite");
  EXPECT_EQ(again.out, Crlf(std::string(kBanner) + kInterfacing + kCalculating + "......" +
                            kUpdating + kNoChanges + kIgnoredOne));
  struct stat untouched {};
  ASSERT_EQ(stat(Database().c_str(), &untouched), 0);
  EXPECT_EQ(untouched.st_ino, saved.st_ino);
  EXPECT_EQ(untouched.st_mtim.tv_nsec, saved.st_mtim.tv_nsec);
  EXPECT_EQ(Slurp(Database()), savedBytes);

  const Outcome pretendClear = Run("/PretendClear");
  EXPECT_EQ(pretendClear.out, Crlf(std::string(kBanner) + kInterfacing + kPretending +
                                   ClearLines("Would change") + kDone + kIgnoredOne));
  EXPECT_EQ(Slurp(Database()), savedBytes);
  const Outcome realClear = Run("/RealClear");
  EXPECT_EQ(realClear.out, Crlf(std::string(kBanner) + kInterfacing + kUpdating +
                                ClearLines("Changed") + kDone + kIgnoredOne));
  EXPECT_EQ(realClear.err, "");
  // The track without a year keeps its album sort.
  EXPECT_EQ(DescribeIpod(ipod),
            WithSortAlbums(before, {std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt, std::nullopt, "keep me", std::nullopt}));
}

// In a UTF-8 locale a terminal shows every character of the tags.
TEST_F(IpodRun, MessagesInAUtf8Locale) {
  ASSERT_EQ(Make("MA002", Library()), "");
  RunOptions utf8;
  utf8.environment = {{"LC_ALL", "C.UTF-8"}};
  const Outcome run = Run("/PretendWrite", utf8);
  const std::string lines = std::string(
                                "Would change \"D\xC3\xA9"
                                "but\" SortAlbum \"\" to \"1993 D\xC3\xA9"
                                "but\"\n") +
                            "Would change \"" + kCjkAlbum + "\" SortAlbum \"\" to \"1984 " +
                            kCjkAlbum + "\"\n";
  EXPECT_NE(run.out.find(Crlf(lines)), std::string::npos) << run.out;
}

TEST_F(IpodRun, CoversStayAsTheyWere) {
  std::vector<IpodTrack> tracks = Library();
  for (IpodTrack& track : tracks) track.withCover = true;
  ASSERT_EQ(Make("MA002", tracks), "");
  const std::string before = DescribeIpod(ipod);
  ASSERT_NE(before.find("\ncover "), std::string::npos);
  auto art = Files(ipod + "/iPod_Control/Artwork");
  art.erase("./ArtworkDB");  // rewritten by every libgpod save, its entries in another order
  ASSERT_FALSE(art.empty());

  EXPECT_EQ(Run("/RealWrite").err, "");
  EXPECT_EQ(DescribeIpod(ipod), WithSortAlbums(before, kWrittenKeys));
  auto artAfter = Files(ipod + "/iPod_Control/Artwork");
  artAfter.erase("./ArtworkDB");
  EXPECT_EQ(Differing(artAfter, art), "") << "the image files keep every byte";
}

// Without the artwork database libgpod would save covers for no track and
// remove the image files: refused, with the reason once.
TEST_F(IpodRun, CoversThatCouldNotBeReadRefuseTheWrite) {
  std::vector<IpodTrack> tracks = Library();
  tracks[0].withCover = true;
  ASSERT_EQ(Make("MA002", tracks), "");
  ASSERT_EQ(std::remove((ipod + "/iPod_Control/Artwork/ArtworkDB").c_str()), 0);
  const auto files = Files(ipod);
  const Outcome run = Run("/RealWrite");
  EXPECT_EQ(run.out, Crlf(std::string(kBanner) + kInterfacing + kCalculating + "......" +
                          kUpdating + ChangeLines("Failed to change") + kNoChanges + kIgnoredOne));
  EXPECT_EQ(run.err, "kestrune: " + ipod +
                         ": refused: the iPod's artwork database could not be read whole, and a "
                         "save would lose covers\n");
  EXPECT_EQ(Differing(Files(ipod), files), "");
}

// A "Play Counts" file holds the plays, ratings and skips since the last
// sync, one entry a track. libgpod adds them to the tracks when it reads
// the database, and its save keeps the file as "Play Counts.bak": nothing
// counted is lost, and nothing is counted twice. An "OTGPlaylistInfo" file
// holds the On-The-Go playlist made on the iPod, which libgpod reads as a
// playlist of the database and saves as one.
std::string PlayCounts(std::uint32_t headerLength, const std::vector<std::uint32_t>& plays) {
  const auto u32 = [](std::uint32_t value) {
    return std::string{static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF),
                       static_cast<char>((value >> 16) & 0xFF), static_cast<char>(value >> 24)};
  };
  std::string file =
      "mhdp" + u32(headerLength) + u32(16) + u32(static_cast<std::uint32_t>(plays.size()));
  file.resize(std::max<std::size_t>(headerLength, file.size()), '\0');
  for (std::uint32_t count : plays) file += u32(count) + u32(0) + u32(0) + u32(100);
  return file;
}

std::string OnTheGo(const std::vector<std::uint32_t>& tracks, std::uint32_t headerLength = 20) {
  std::string file = "mhpo";
  for (std::uint32_t value : {headerLength, 4u, static_cast<std::uint32_t>(tracks.size()), 0u}) {
    file.append(reinterpret_cast<const char*>(&value), 4);  // little-endian hosts only
  }
  for (std::uint32_t track : tracks) file.append(reinterpret_cast<const char*>(&track), 4);
  return file;
}

TEST_F(IpodRun, PlaysAndPlaylistsMadeOnTheIpodAreKept) {
  ASSERT_EQ(Make("MA002", Library()), "");
  const std::string counts = ipod + "/iPod_Control/iTunes/Play Counts";
  const std::string otg = ipod + "/iPod_Control/iTunes/OTGPlaylistInfo";
  const std::string pending = PlayCounts(0x60, {5, 0, 7, 0, 0, 0, 0, 0});
  Rewrite(counts, pending);
  Rewrite(otg, OnTheGo({2, 0}));
  const std::string before = DescribeIpod(ipod);  // with both taken in, as libgpod reads it
  ASSERT_NE(before.find("\nplaycount=5\n"), std::string::npos) << "libgpod did not take the plays";
  ASSERT_NE(before.find("name=\"OTG Playlist 1\""), std::string::npos);

  EXPECT_EQ(Run("/PretendWrite").err, "");
  EXPECT_EQ(Slurp(counts), pending) << "a pretend run leaves the files";
  EXPECT_EQ(Slurp(otg), OnTheGo({2, 0}));
  const Outcome run = Run("/RealWrite");
  EXPECT_EQ(run.err, "");
  // The save stores the plays since the last sync as its own, as libgpod's
  // save does every time, and gives the playlist read from the iPod the id
  // and time each read of it draws anew; everything else stays as libgpod
  // read it.
  const auto drawn = [](std::string description) {
    const auto erase = [&description](const std::string& line, std::size_t from) {
      const std::size_t at = description.find("\n" + line, from);
      if (at != std::string::npos) description.erase(at, description.find('\n', at + 1) - at);
    };
    for (std::size_t at; (at = description.find("\nrecent_playcount=")) != std::string::npos;) {
      erase("recent_playcount=", at);
    }
    const std::size_t playlist = description.find("name=\"OTG Playlist 1\"");
    erase("id=", playlist);
    erase("timestamp=", playlist);
    return description;
  };
  EXPECT_EQ(drawn(DescribeIpod(ipod)), drawn(WithSortAlbums(before, kWrittenKeys)));
  EXPECT_EQ(Slurp(counts + ".bak"), pending);
  struct stat gone {};
  EXPECT_NE(stat(counts.c_str(), &gone), 0);
}

// Plays or an On-The-Go playlist that libgpod cannot read: it reads no
// database beside such plays, and nothing is written; it reads the database
// beside such a playlist, but its save would remove the playlist's file, so
// every write is refused.
TEST_F(IpodRun, WhatLibgpodCannotReadBesideTheDatabaseIsNotLost) {
  const std::string itunes = "/iPod_Control/iTunes/";
  const std::string noTrackList = Crlf(std::string(kBanner) + kInterfacing + kNoTrackList);
  const std::string refused = Crlf(ChangeLines("Failed to change") + kNoChanges);
  const struct {
    const char* name;
    const char* file;
    std::string bytes;
    std::string out;  // a part of stdout
    std::string err;  // a part of stderr
  } cases[] = {
      // A header shorter than libgpod reads, in a file long enough that it tries.
      {"plays", "Play Counts", PlayCounts(0x20, {5, 5, 5, 5, 5, 5, 5, 5}), noTrackList,
       ": the iPod's database cannot be used: libgpod cannot read the database: Play Counts "
       "file ("},
      {"playlist", "OTGPlaylistInfo", OnTheGo({2, 0}, 8), refused,
       ": refused: libgpod reported damage while reading (OTG playlist file ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ipod = folder.Path() + "/" + c.name;
    ASSERT_EQ(Make("MA002", Library()), "");
    Rewrite(ipod + itunes + c.file, c.bytes);
    const auto files = Files(ipod);
    const Outcome run = Run("/RealWrite");
    EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("kestrune: " + ipod + c.err), std::string::npos) << run.err;
    EXPECT_EQ(Differing(Files(ipod), files), "");
  }
}

TEST_F(IpodRun, ModelsLibgpodWritesFor) {
  const struct {
    const char* name;
    const char* model;
    const char* guid;  // for the checksum of the Classic and the third and fourth Nano
  } cases[] = {
      {"Video", "MA002", nullptr},
      {"Mini", "M9160", nullptr},
      {"Shuffle", "MA546", nullptr},
      {"Classic", "MB029", "0x000A27001A2B3C4D"},
      {"Nano 3", "MA978", "0x000A27001A2B3C4E"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ipod = folder.Path() + "/" + c.name;
    ASSERT_EQ(Make(c.model, Library(), c.guid), "");
    const std::string before = DescribeIpod(ipod);
    const Outcome run = Run("/RealWrite");
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find(Crlf(ChangeLines("Changed") + kDone)), std::string::npos) << run.out;
    EXPECT_EQ(DescribeIpod(ipod), WithSortAlbums(before, kWrittenKeys));
    const std::string saved = Slurp(Database());
    ASSERT_GT(saved.size(), 0x6Cu);
    EXPECT_EQ(saved.substr(0x58, 20) != std::string(20, '\0'), c.guid != nullptr)
        << "a checksum where the model needs one, and only there";
  }
}

// Without the GUID libgpod could not make the checksum: every write is
// refused, the pretend modes work.
TEST_F(IpodRun, ChecksumWithoutItsGuidRefusesEveryWrite) {
  ASSERT_EQ(Make("MB029", Library(), "0x000A27001A2B3C4D"), "");
  Rewrite(ipod + "/iPod_Control/Device/SysInfo", "ModelNumStr: MB029\n");
  const auto files = Files(ipod);
  const auto clears = [](const std::string& verb) {
    return verb + " \"A Night at the Opera\" SortAlbum \"old\" to \"\"\n" + verb +
           " \"The Wall\" SortAlbum \"1980 Wall\" to \"\"\n";
  };
  const Outcome pretend = Run("/PretendClear");
  EXPECT_EQ(pretend.out, Crlf(std::string(kBanner) + kInterfacing + kPretending +
                              clears("Would change") + kDone + kIgnoredOne));
  EXPECT_EQ(pretend.err, "");
  const Outcome refused = Run("/RealClear");
  EXPECT_EQ(refused.out, Crlf(std::string(kBanner) + kInterfacing + kUpdating +
                              clears("Failed to change") + kNoChanges + kIgnoredOne));
  EXPECT_EQ(refused.err, "kestrune: " + ipod +
                             ": refused: this model needs a checksum made from its FireWire GUID, "
                             "which is in neither iPod_Control/Device/SysInfo nor "
                             "SysInfoExtended\n");
  EXPECT_EQ(Differing(Files(ipod), files), "");
}

TEST_F(IpodRun, ModelsLibgpodCannotWriteForAreReadOnly) {
  ASSERT_EQ(Make("MA002", Library()), "");
  const std::string sysinfo = ipod + "/iPod_Control/Device/SysInfo";
  const struct {
    const char* name;
    std::optional<std::string> sysinfo;  // none: no SysInfo at all
    std::string reason;
  } cases[] = {
      {"sixth Nano", "ModelNumStr: MC525\n",
       "libgpod cannot write a database that this model (Nano touch (6th Gen.)) accepts"},
      {"no model", std::nullopt,
       "the iPod's model is unknown (iPod_Control/Device/SysInfo names none that libgpod knows), "
       "so libgpod cannot tell which database it accepts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sysinfo) {
      Rewrite(sysinfo, *c.sysinfo);
    } else {
      std::remove(sysinfo.c_str());
    }
    const auto files = Files(ipod);
    const Outcome pretend = Run("/PretendWrite");
    EXPECT_NE(pretend.out.find(Crlf(ChangeLines("Would change") + kDone)), std::string::npos);
    EXPECT_EQ(pretend.err, "");
    const Outcome real = Run("/RealWrite");
    EXPECT_NE(real.out.find(Crlf(ChangeLines("Failed to change") + kNoChanges)), std::string::npos)
        << real.out;
    EXPECT_EQ(real.err, "kestrune: " + ipod + ": refused: " + c.reason + "\n");
    EXPECT_EQ(Differing(Files(ipod), files), "");
  }
}

TEST_F(IpodRun, DamagedDatabasesGiveTheConnectionMessageAndStayAsTheyWere) {
  ASSERT_EQ(Make("MA002", Library()), "");
  const std::string whole = Slurp(Database());
  std::string badMagic = whole;
  badMagic[3] = 'X';
  std::string hugeHeader = whole;
  hugeHeader.replace(4, 4, "\xFF\xFF\xFF\x7F", 4);
  std::string hugeChild = whole;
  const std::size_t mhsd = whole.find("mhsd");
  ASSERT_NE(mhsd, std::string::npos);
  hugeChild.replace(mhsd + 8, 4, "\xFF\xFF\xFF\x7F", 4);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"text", "This is not a database at all, just some words.\n"},
      {"magic only", "mhbd"},
      {"header cut short", whole.substr(0, 60)},
      {"cut in half", whole.substr(0, whole.size() / 2)},
      {"all but the last byte", whole.substr(0, whole.size() - 1)},
      {"another magic", badMagic},
      {"header longer than the file", hugeHeader},
      {"list longer than the file", hugeChild},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rewrite(Database(), c.bytes);
    const auto files = Files(ipod);
    for (const char* mode : {"/PretendWrite", "/RealWrite", "/RealClear"}) {
      const Outcome run = Run(mode);
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.out, Crlf(std::string(kBanner) + kInterfacing + kNoTrackList)) << mode;
      EXPECT_EQ(run.err.rfind("kestrune: " + ipod + ": the iPod's database cannot be used: ", 0),
                0u)
          << run.err;
      EXPECT_EQ(Differing(Files(ipod), files), "");
    }
  }
}

// A save that fails leaves the old database and says so in place of the
// summary; the changes reported before it were lost, and the line says so.
TEST_F(IpodRun, FullDiskKeepsTheOldDatabase) {
  std::vector<IpodTrack> tracks = Library();
  for (IpodTrack& track : tracks) track.withCover = true;
  ASSERT_EQ(Make("MA002", tracks), "");
  const std::string database = Slurp(Database());
  const std::string before = DescribeIpod(ipod);
  auto files = Files(ipod);
  RunOptions full;
  full.fileSizeLimit = 4096;
  const Outcome run = Run("/RealWrite", full);
  const std::string head = std::string(kBanner) + kInterfacing + kCalculating + "......" +
                           kUpdating + ChangeLines("Changed") +
                           "Could not save the iPod's database: ";
  EXPECT_EQ(run.out.substr(0, Crlf(head).size()), Crlf(head));
  const std::string tail =
      std::string(": File too large. None of the changes was kept.\n") + kIgnoredOne;
  ASSERT_GE(run.out.size(), Crlf(tail).size());
  EXPECT_EQ(run.out.substr(run.out.size() - Crlf(tail).size()), Crlf(tail)) << run.out;
  EXPECT_EQ(run.out.find("Done."), std::string::npos);
  // The old database; the covers, which libgpod saves before it, the same.
  EXPECT_EQ(Slurp(Database()), database);
  EXPECT_EQ(DescribeIpod(ipod), before);
  auto left = Files(ipod);
  files.erase("./iPod_Control/Artwork/ArtworkDB");
  left.erase("./iPod_Control/Artwork/ArtworkDB");
  EXPECT_EQ(Differing(left, files), "") << "no temporary left";
}

// The iTunes folder cannot be written: every write refused up front, the
// reason once, nothing saved.
TEST_F(IpodRun, ReadOnlyFolderRefusesEveryWrite) {
  ASSERT_EQ(Make("MA002", Library()), "");
  RunOptions options;
  std::string reason = "the iPod's iTunes folder is not writable (Permission denied)";
  if (geteuid() == 0) {
    // Root writes every folder: the run is another user's.
    options.user = 4321;
  } else {
    ASSERT_EQ(chmod((ipod + "/iPod_Control/iTunes").c_str(), 0555), 0);
  }
  const auto files = Files(ipod);
  const Outcome run = Run("/RealWrite", options);
  EXPECT_EQ(run.out, Crlf(std::string(kBanner) + kInterfacing + kCalculating + "......" +
                          kUpdating + ChangeLines("Failed to change") + kNoChanges + kIgnoredOne));
  EXPECT_EQ(run.err, "kestrune: " + ipod + ": refused: " + reason + "\n");
  EXPECT_EQ(Differing(Files(ipod), files), "");
}

// Where SysInfoExtended exists libgpod takes the checksum from its
// DBVersion, none when it has none or one below 3, and its GUID: a Classic
// would then get a database without the checksum it needs, and show an
// empty library.
TEST_F(IpodRun, SysInfoExtendedThatWouldDropTheChecksumRefusesEveryWrite) {
  const std::string guid = "<key>FireWireGUID</key><string>000A2700138AE1A5</string>";
  const struct {
    const char* name;
    std::string dict;
    const char* reason;
  } cases[] = {
      {"no DBVersion", guid,
       "iPod_Control/Device/SysInfoExtended gives a database version without the checksum this "
       "model needs, and libgpod would save the database without one"},
      {"DBVersion 2", guid + "<key>DBVersion</key><integer>2</integer>",
       "iPod_Control/Device/SysInfoExtended gives a database version without the checksum this "
       "model needs, and libgpod would save the database without one"},
      {"empty GUID",
       "<key>DBVersion</key><integer>3</integer><key>FireWireGUID</key><string></string>",
       "this model needs a checksum made from its FireWire GUID, which is in neither "
       "iPod_Control/Device/SysInfo nor SysInfoExtended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ipod = folder.Path() + "/" + c.name;
    ASSERT_EQ(Make("MB029", Library(), "0x000A2700138AE1A5"), "");
    Rewrite(ipod + "/iPod_Control/Device/SysInfoExtended",
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + c.dict + "</dict></plist>\n");
    const auto files = Files(ipod);
    const Outcome run = Run("/RealWrite");
    EXPECT_NE(run.out.find(Crlf(ChangeLines("Failed to change") + kNoChanges)), std::string::npos);
    // After what libgpod says of the file, once each.
    const std::string refusal = "kestrune: " + ipod + ": refused: " + c.reason + "\n";
    ASSERT_GE(run.err.size(), refusal.size());
    EXPECT_EQ(run.err.substr(run.err.size() - refusal.size()), refusal) << run.err;
    EXPECT_EQ(run.err.find(refusal), run.err.size() - refusal.size());
    EXPECT_EQ(Differing(Files(ipod), files), "");
  }
}

// An iTunesCDB as libgpod reads it: the header, flagged, then the rest
// deflated.
std::string Compressed(const std::string& database) {
  const std::uint32_t header = itunesdb_detail::U32(database, 4);
  uLongf size = compressBound(database.size() - header);
  std::string body(size, '\0');
  compress(reinterpret_cast<Bytef*>(&body[0]), &size,
           reinterpret_cast<const Bytef*>(database.data() + header), database.size() - header);
  body.resize(size);
  std::string out = database.substr(0, header);
  out[0xA8] = 1;
  for (unsigned i = 0; i < 4; ++i) out[8 + i] = static_cast<char>((header + size) >> (8 * i));
  return out + body;
}

// libgpod reads an iTunesCDB in place of the iTunesDB for every model, and
// saves iTunesDB for the models that read it: a stray one would replace
// the real database.
TEST_F(IpodRun, AStrayCompressedDatabaseRefusesEveryWrite) {
  ipod = folder.Path() + "/stale";
  ASSERT_EQ(Make("MA002", {Library()[0]}), "");
  const std::string stale = Slurp(Database());
  ipod = folder.Path() + "/real";
  ASSERT_EQ(Make("MA002", Library()), "");
  Rewrite(ipod + "/iPod_Control/iTunes/iTunesCDB", Compressed(stale));
  const auto files = Files(ipod);
  const Outcome run = Run("/RealWrite");
  EXPECT_NE(run.out.find("Failed to change \"The Wall\" SortAlbum \"\" to \"1979 Wall\""),
            std::string::npos)
      << run.out << run.err;
  EXPECT_EQ(run.err, "kestrune: " + ipod +
                         ": refused: the iPod holds a compressed database (iTunesCDB), which "
                         "libgpod reads in place of iTunesDB, and a save would put it in place of "
                         "the iTunesDB this model reads\n");
  EXPECT_EQ(Differing(Files(ipod), files), "");
}

// Text libgpod cannot read whole it would save cut short or not at all,
// and a field of a kind it does not know not at all: every write is
// refused. A damaged text the tool reads is read as the bytes hold it, each
// damaged unit as U+FFFD.
TEST_F(IpodRun, FieldsLibgpodWouldNotKeepRefuseEveryWrite) {
  const std::string wall = "Would change \"The Wall\" SortAlbum \"\" to \"1980 Wall\"\n";
  const struct {
    const char* name;
    std::string find;  // in the first track, the first place it is
    std::size_t at;    // from there, what to put
    std::string put;
    std::string pretend;  // the first line of pass 2 then
    std::string reason;
  } cases[] = {
      {"lone high surrogate", Utf16("Comment 0"), 2, std::string("\xFF\xDB", 2), wall,
       "the text of type 8 of track 1 is not valid UTF-16 or holds a NUL, and libgpod would save "
       "it cut short or not at all"},
      {"NUL inside", Utf16("Comment 0"), 2, std::string("\0\0", 2), wall,
       "the text of type 8 of track 1 is not valid UTF-16 or holds a NUL, and libgpod would save "
       "it cut short or not at all"},
      {"lone low surrogate in the album", Utf16("The Wall"), 2, std::string("\x00\xDC", 2),
       "Would change \"T?e Wall\" SortAlbum \"\" to \"1979 T?e Wall\"\n",
       "the text of type 3 of track 1 is not valid UTF-16 or holds a NUL, and libgpod would save "
       "it cut short or not at all"},
      // The grouping's field, its kind made one libgpod does not know.
      {"unknown kind", Utf16("Grouping 0"), static_cast<std::size_t>(-40 + 12),
       std::string("\x2C\0\0\0", 4), wall,
       "track 1 has a field of a kind libgpod does not keep (44), and a save would drop it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ipod = folder.Path() + "/" + c.name;
    ASSERT_EQ(Make("MA002", Library()), "");
    std::string bytes = Slurp(Database());
    const std::size_t found = bytes.find(c.find);
    ASSERT_NE(found, std::string::npos);
    bytes.replace(found + c.at, c.put.size(), c.put);
    Rewrite(Database(), bytes);
    const auto files = Files(ipod);
    const Outcome pretend = Run("/PretendWrite");
    EXPECT_NE(pretend.out.find(Crlf(std::string(kPretending) + c.pretend)), std::string::npos)
        << pretend.out;
    const Outcome run = Run("/RealWrite");
    EXPECT_NE(run.out.find("Failed to change"), std::string::npos);
    EXPECT_NE(run.out.find(Crlf(kNoChanges)), std::string::npos);
    EXPECT_EQ(run.err, "kestrune: " + ipod + ": refused: " + c.reason + "\n");
    EXPECT_EQ(Differing(Files(ipod), files), "");
  }
}

// A small file system of its own, mounted for one test (root only).
class SmallMount {
 public:
  SmallMount(const std::string& path, const char* size) : m_Path(path) {
    m_Mounted = geteuid() == 0 && mkdir(path.c_str(), 0755) == 0 &&
                std::system(("mount -t tmpfs -o size=" + std::string(size) + " tmpfs '" + path +
                             "' 2>/dev/null")
                                .c_str()) == 0;
  }
  ~SmallMount() {
    if (m_Mounted) m_Mounted = std::system(("umount -l '" + m_Path + "'").c_str()) != 0;
  }
  SmallMount(const SmallMount&) = delete;
  SmallMount& operator=(const SmallMount&) = delete;

  bool Mounted() const { return m_Mounted; }
  bool MakeReadOnly() const {
    return std::system(("mount -o remount,ro '" + m_Path + "'").c_str()) == 0;
  }

 private:
  std::string m_Path;
  bool m_Mounted = false;
};

// A read-only mount refuses every write up front; a disk that fills while
// the new database is written keeps the old one.
TEST_F(IpodRun, ReadOnlyMountAndFullDisk) {
  ipod = folder.Path() + "/mount";
  SmallMount readOnly(ipod, "4m");
  if (!readOnly.Mounted()) GTEST_SKIP() << "mounting a file system needs root";
  ASSERT_EQ(Make("MA002", Library()), "");
  ASSERT_TRUE(readOnly.MakeReadOnly());
  const auto files = Files(ipod);
  ASSERT_FALSE(files.empty());
  EXPECT_NE(Run("/PretendWrite").out.find(Crlf(ChangeLines("Would change") + kDone)),
            std::string::npos);
  const Outcome refused = Run("/RealWrite");
  EXPECT_NE(refused.out.find(Crlf(ChangeLines("Failed to change") + kNoChanges)),
            std::string::npos);
  EXPECT_EQ(refused.err, "kestrune: " + ipod + ": refused: the iPod is mounted read-only\n");
  EXPECT_EQ(Differing(Files(ipod), files), "");

  ipod = folder.Path() + "/full";
  SmallMount full(ipod, "256k");
  ASSERT_TRUE(full.Mounted());
  ASSERT_EQ(Make("MA002", Library()), "");
  // What is left is less than the new database needs.
  const std::size_t database = Slurp(Database()).size();
  struct statvfs space {};
  ASSERT_EQ(statvfs(ipod.c_str(), &space), 0);
  const std::size_t free = space.f_bavail * space.f_frsize;
  ASSERT_GT(free, database / 2);
  Rewrite(ipod + "/filler", std::string(free - database / 2, 'x'));
  const auto before = Files(ipod);
  const Outcome run = Run("/RealWrite");
  EXPECT_NE(run.out.find(Crlf(ChangeLines("Changed") + "Could not save the iPod's database: ")),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(Crlf(": No space left on device. None of the changes was kept.\n") +
                         Crlf(kIgnoredOne)),
            std::string::npos)
      << run.out;
  EXPECT_EQ(Differing(Files(ipod), before), "") << "the old database, and no temporary left";
}

// vfat mounts show the folders in other letter cases, and find each name
// in any case. Where letter case matters, libgpod finds none but its own:
// still the iPod, not a folder of files to walk, with the reason.
TEST_F(IpodRun, FoldersInAnotherLetterCase) {
  ASSERT_EQ(Make("MA002", Library()), "");
  ASSERT_EQ(
      std::rename((ipod + "/iPod_Control/iTunes").c_str(), (ipod + "/iPod_Control/ITUNES").c_str()),
      0);
  ASSERT_EQ(std::rename((ipod + "/iPod_Control").c_str(), (ipod + "/IPOD_CONTROL").c_str()), 0);
  const auto files = Files(ipod);
  const Outcome run = Run("/RealWrite");
  EXPECT_EQ(run.out, Crlf(std::string(kBanner) + kInterfacing + kNoTrackList));
  EXPECT_EQ(run.err, "kestrune: " + ipod +
                         ": the iPod's database cannot be used: libgpod finds "
                         "iPod_Control/iTunes/iTunesDB only under these very names, and this file "
                         "system tells letter case apart\n");
  EXPECT_EQ(Differing(Files(ipod), files), "");
}

TEST(IpodMountPoint, HoldsTheDatabaseInAnyLetterCase) {
  TempFolder folder;
  EXPECT_FALSE(IsIpodMountPoint(folder.Path()));
  folder.Write("iPod_Control/iTunes/Other", "");
  EXPECT_FALSE(IsIpodMountPoint(folder.Path()));
  folder.Write("iPod_Control/iTunes/ITUNESDB", "");
  EXPECT_TRUE(IsIpodMountPoint(folder.Path()));
  EXPECT_FALSE(IsIpodMountPoint(folder.Path() + "/missing"));
}

// Another program saved the database between the read and the save, before
// it began or while the new database was being written: its save is kept,
// not overwritten with what was read before it.
TEST(IpodDatabase, DatabaseChangedDuringTheRunIsNotOverwritten) {
  for (const bool duringTheSave : {false, true}) {
    SCOPED_TRACE(duringTheSave ? "during the save" : "before the save");
    TempFolder folder;
    const std::string ipod = folder.Path() + "/ipod";
    const std::string path = ipod + "/iPod_Control/iTunes/iTunesDB";
    ASSERT_EQ(MakeIpod(ipod, "MA002", Library()), "");
    std::string reason;
    auto database = CIpodDatabase::Open(ipod, reason);
    ASSERT_TRUE(database) << reason;
    ASSERT_EQ(database->TrackCount(), 8u);
    EXPECT_EQ(database->Tags(5).album.size(), 7u);  // four CJK units, a space, a pair
    EXPECT_EQ(database->WriteRefusal(), "");
    database->SetSortAlbum(0, WIDE("1979 Wall"));
    EXPECT_EQ(database->Tags(0).sortAlbum, WIDE("1979 Wall"));
    const auto otherProgram = [&] { ASSERT_EQ(SaveWithLibgpodAlone(ipod, {"theirs"}), ""); };
    if (duringTheSave) {
      database->beforeRename = otherProgram;
    } else {
      otherProgram();
    }
    EXPECT_FALSE(database->Save(reason));
    EXPECT_EQ(reason,
              "it changed on the iPod during the run (another program saved it); run again");
    EXPECT_NE(DescribeIpod(ipod).find("sort_album=\"theirs\""), std::string::npos);
    EXPECT_EQ(Differing(Files(ipod + "/iPod_Control/iTunes"), {{"./iTunesDB", Slurp(path)}}), "")
        << "no temporary left";
  }
}

// A run stopped between writing the new database and renaming it leaves
// the old one and a temporary, which the next save removes; a save goes
// through a link to the file it points to and keeps its mode.
TEST(IpodDatabase, StopBeforeTheRenameLinksAndModes) {
  TempFolder folder;
  const std::string ipod = folder.Path() + "/ipod";
  const std::string itunes = ipod + "/iPod_Control/iTunes";
  ASSERT_EQ(MakeIpod(ipod, "MA002", Library()), "");
  ASSERT_EQ(std::rename((itunes + "/iTunesDB").c_str(), (folder.Path() + "/real").c_str()), 0);
  ASSERT_EQ(symlink((folder.Path() + "/real").c_str(), (itunes + "/iTunesDB").c_str()), 0);
  ASSERT_EQ(chmod((folder.Path() + "/real").c_str(), 0640), 0);
  const std::string old = Slurp(folder.Path() + "/real");

  const pid_t child = fork();
  if (child == 0) {
    std::string reason;
    auto database = CIpodDatabase::Open(ipod, reason);
    if (!database) _exit(2);
    database->SetSortAlbum(0, WIDE("1979 Wall"));
    database->beforeRename = [] { _exit(9); };  // as a kill would
    database->Save(reason);
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status;
  EXPECT_EQ(Slurp(folder.Path() + "/real"), old);
  const std::string temporary = folder.Path() + "/real.kestrune-" + std::to_string(child);
  EXPECT_GT(Slurp(temporary).size(), 0u) << "the stopped run's new database";

  std::string reason;
  auto database = CIpodDatabase::Open(ipod, reason);
  ASSERT_TRUE(database) << reason;
  database->SetSortAlbum(0, WIDE("1979 Wall"));
  ASSERT_TRUE(database->Save(reason)) << reason;
  struct stat link {
  }, target{}, left{};
  ASSERT_EQ(lstat((itunes + "/iTunesDB").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode)) << "the link stays";
  ASSERT_EQ(stat((folder.Path() + "/real").c_str(), &target), 0);
  EXPECT_EQ(target.st_mode & 07777, 0640u);
  EXPECT_NE(DescribeIpod(ipod).find("sort_album=\"1979 Wall\""), std::string::npos);
  EXPECT_NE(stat(temporary.c_str(), &left), 0) << "the stopped run's temporary is gone";
}

}  // namespace
