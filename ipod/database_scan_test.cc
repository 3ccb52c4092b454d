/*
 * Builds little-endian iTunesDB bytes by hand, nesting an mhbd, an mhsd, an mhlt list and one mhit
 * around mhod text fields, and runs ScanDatabase on them. The first test checks, case by case, the
 * start of the reported problem and the album text read back from a damaged field. The second
 * checks that cut or overlong records give no problem at all.
 */
#include "ipod/database_scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Low byte first, the order ScanDatabase reads.
std::string U32(std::uint32_t value) {
  return {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF),
          static_cast<char>((value >> 16) & 0xFF), static_cast<char>(value >> 24)};
}

// A text field as an iTunesDB holds it: encoding 2 is UTF-8, else UTF-16LE.
std::string Field(std::uint32_t type, std::uint32_t encoding, const std::string& bytes) {
  // Header length 24 and total length 40 plus the text; the type sits at offset 12, the encoding
  // at 24, the text's byte count at 28, and the text itself at 40.
  return "mhod" + U32(24) + U32(static_cast<std::uint32_t>(40 + bytes.size())) + U32(type) +
         std::string(8, '\0') + U32(encoding) + U32(static_cast<std::uint32_t>(bytes.size())) +
         std::string(8, '\0') + bytes;
}

// A database of one track with `fields`.
std::string Database(const std::vector<std::string>& fields) {
  std::string children;
  for (const std::string& field : fields) children += field;
  // For mhit the third word is its total length, which bounds its children; the field count
  // follows it.
  const std::string track = "mhit" + U32(16) +
                            U32(static_cast<std::uint32_t>(16 + children.size())) +
                            U32(static_cast<std::uint32_t>(fields.size())) + children;
  // For a list the third word is a count of the records that follow it, not a length, so the track
  // comes after the 12-byte header and outside it.
  const std::string list = "mhlt" + U32(12) + U32(1) + track;
  const std::string section =
      "mhsd" + U32(16) + U32(static_cast<std::uint32_t>(16 + list.size())) + U32(1) + list;
  return "mhbd" + U32(16) + U32(static_cast<std::uint32_t>(16 + section.size())) + U32(0) + section;
}

DatabaseScan Scan(const std::string& bytes) {
  return ScanDatabase(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

TEST(ScanDatabase, FindsWhatLibgpodWouldNotKeepAndReadsDamagedTexts) {
  const std::string wall("T\0h\0e\0 \0W\0a\0l\0l\0", 16);
  const struct {
    const char* name;
    std::vector<std::string> fields;
    std::string problem;
    WideString album;  // the damaged album as read, when there is one
  } cases[] = {
      {"whole", {Field(1, 1, std::string("S\0o\0n\0g\0", 8)), Field(3, 0, wall)}, "", WIDE("")},
      {"a pair", {Field(3, 1, std::string("<\xD8\xB5\xDF", 4))}, "", WIDE("")},
      {"UTF-8", {Field(3, 2, "Caf\xC3\xA9")}, "", WIDE("")},
      {"UTF-8 damaged",
       {Field(3, 2, "Caf\xC3")},
       "the text of type 3 of track 1 is not valid UTF-8",
       WIDE("Caf\uFFFD")},
      {"UTF-8 with a NUL",
       {Field(3, 2, std::string("A\0B", 3))},
       "the text of type 3 of track 1 is not valid UTF-8",
       WIDE("A\uFFFDB")},
      {"odd length",
       {Field(3, 1, std::string("A\0B", 3))},
       "the text of type 3 of track 1 is not valid UTF-16",
       WIDE("A\uFFFD")},
      {"high half alone at the end",
       {Field(3, 1, std::string("A\0\x3C\xD8", 4))},
       "the text of type 3 of track 1 is not valid UTF-16",
       WIDE("A\uFFFD")},
      {"damaged, not read by the tool",
       {Field(8, 1, std::string("\0\xDC", 2))},
       "the text of type 8 of track 1 is not valid UTF-16",
       WIDE("")},
      {"unknown kind",
       {Field(3, 1, wall), Field(44, 1, wall)},
       "track 1 has a field of a kind libgpod does not keep (44)",
       WIDE("")},
      {"the podcast address, bare UTF-8", {Field(15, 0, "http://x.invalid/")}, "", WIDE("")},
  };
  // For example, "odd length" gives the UTF-16 bytes "A\0B": the loop reads 'A', stops before the
  // lone byte, and the odd length adds one U+FFFD.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DatabaseScan scan = Scan(Database(c.fields));
    // Only the start is compared, as each message goes on to say what libgpod would do.
    EXPECT_EQ(scan.problem.substr(0, c.problem.size()), c.problem);
    EXPECT_EQ(scan.problem.empty(), c.problem.empty()) << scan.problem;
    // Tracks are keyed from 0, so the single track is key 0.
    const auto damaged = scan.damaged.find(0);
    const WideString album = damaged != scan.damaged.end() && damaged->second.count(3) != 0
                                 ? damaged->second.at(3)
                                 : WideString();
    EXPECT_EQ(album, c.album);
  }
}

// Records that do not add up are left to libgpod to judge: no problem of
// ours, and no read out of bounds at any cut.
TEST(ScanDatabase, RecordsThatDoNotAddUpGiveNothing) {
  // The lone unit 0xDC00 is a low half without a high one.
  const std::string whole = Database({Field(3, 1, std::string("\0\xDC", 2))});
  ASSERT_NE(Scan(whole).problem, "");
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    const std::string part = whole.substr(0, cut);
    EXPECT_EQ(Scan(part).problem, "") << cut;  // every length field now points past the end
  }
  std::string longer = whole;
  // The mhod's total length, at offset 8, now runs past the end of the buffer, so Records fails
  // and the scan comes back empty.
  longer.replace(whole.find("mhod") + 8, 4, U32(0xFFFFFFF0));
  EXPECT_EQ(Scan(longer).problem, "");
}

}  // namespace
