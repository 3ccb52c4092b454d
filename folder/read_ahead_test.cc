#include "folder/read_ahead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "folder/sort_album_write.h"
#include "testing/id3_builder.h"
#include "testing/temp_folder.h"

namespace {

const std::string kAudio = AudioAfterTag(
    FileContent(std::string(KESTRUNE_SAMPLE_LIBRARY) + "/Pink Floyd/The Wall/01 In the Flesh.mp3"));

// An MP3 whose tag has room for a sort in its padding when `padding`.
std::string Mp3(const std::string& title, const std::string& album, std::size_t padding = 256) {
  const std::string frames =
      Id3Frame("TPE1", Id3Text("Artist"), 3) + Id3Frame("TALB", Id3Text(album), 3) +
      Id3Frame("TIT2", Id3Text(title), 3) + Id3Frame("TYER", Id3Text("1979"), 3);
  return Id3Tag(3, frames, padding) + kAudio;
}

// What a walk gave, item by item, in the order it gave them.
std::vector<ReadItem> WalkAll(CReadAhead& walk) {
  std::vector<ReadItem> items;
  ReadItem item;
  while (walk.Next(item)) items.push_back(std::move(item));
  return items;
}

void ExpectSame(const std::vector<ReadItem>& got, const std::vector<ReadItem>& expected,
                const std::string& how) {
  ASSERT_EQ(got.size(), expected.size()) << how;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].item.path, expected[i].item.path) << how << " at " << i;
    EXPECT_EQ(got[i].item.problem, expected[i].item.problem) << how << " at " << i;
    ASSERT_EQ(got[i].tags.has_value(), expected[i].tags.has_value()) << how << " at " << i;
    if (got[i].tags) {
      EXPECT_TRUE(*got[i].tags == *expected[i].tags) << how << " at " << i;
    }
  }
}

// Waits, for a while at most, until `walk` has parsed `count` files; then
// a little longer, for any it should not parse.
void AwaitParsed(const CReadAhead& walk, std::size_t count) {
  for (int i = 0; i < 500 && walk.Parsed() < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Files changed this long before they are read may be kept, in these
// tests: a tenth of a second, so that they need not wait for seconds.
constexpr std::int64_t kSettle = 100 * 1000 * 1000;

class ReadAheadTest : public ::testing::Test {
 protected:
  void SetUp() override { SilenceTagLib(); }
  static void LetSettle() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

  TempFolder folder;
};

// With helpers or without, the same items in the same order with the same
// tags, and the same again in a walk that takes them from the store: over
// more items than the window holds, more tag bytes than it may hold, and
// every kind of item that is not a track.
TEST_F(ReadAheadTest, ItemsComeInTheWalksOrderWithTheTagsOneThreadReads) {
  for (int i = 0; i < 300; ++i) {
    const std::string album = "Album " + std::to_string(i % 7);
    // Several megabytes of title now and then, beyond the window's bytes.
    const std::string title =
        i % 50 == 3 ? std::string(3000000, static_cast<char>('a' + i % 26)) : std::to_string(i);
    folder.Write(album + "/" + std::to_string(i) + ".mp3", Mp3(title, album));
  }
  folder.Write("Album 1/notes.mp3", "not audio at all");
  folder.Write("Album 2/empty.flac", "");
  folder.Write("Album 3/x.mp3/inside.mp3", Mp3("inside", "Album 3"));
  ASSERT_EQ(symlink("nowhere.mp3", (folder.Path() + "/Album 4/gone.mp3").c_str()), 0);
  ASSERT_EQ(symlink("1.mp3", (folder.Path() + "/Album 1/link.mp3").c_str()), 0);
  ASSERT_EQ(mkfifo((folder.Path() + "/Album 5/fifo.ogg").c_str(), 0644), 0);
  LetSettle();

  CReadAhead alone(0, kSettle);
  ASSERT_TRUE(alone.Start(folder.Path()));
  const std::vector<ReadItem> expected = WalkAll(alone);
  ASSERT_EQ(expected.size(), 300u + 7u);
  // Not the folder, the link to nothing or the FIFO, which the walk knows
  // are no tracks.
  ASSERT_EQ(alone.Parsed(), 300u + 4u);
  for (const unsigned workers : {1u, 2u, 8u}) {
    CReadAhead ahead(workers, kSettle);
    ASSERT_TRUE(ahead.Start(folder.Path()));
    ExpectSame(WalkAll(ahead), expected, std::to_string(workers) + " helpers");
    ASSERT_TRUE(ahead.Reset());
    ExpectSame(WalkAll(ahead), expected, std::to_string(workers) + " helpers, from the store");
    // Of the files, only the two that are not audio are read again, and
    // the six whose tags are too long to keep.
    EXPECT_EQ(ahead.Parsed(), 304u + 2u + 6u) << workers;
  }
}

// A later walk parses only what changed since the first read it, even when
// a file's modification time was put back; and a file that had just
// changed when it was read, which the file system's clock might not tell
// from a change made later in the same tick.
TEST_F(ReadAheadTest, ALaterWalkParsesOnlyFilesThatMayHaveChanged) {
  for (int i = 0; i < 100; ++i) {
    folder.Write(std::to_string(100 + i) + ".mp3", Mp3("Track " + std::to_string(i), "Album A"));
  }
  LetSettle();
  const std::string inPlace = folder.Path() + "/110.mp3";
  const std::string replaced = folder.Path() + "/120.mp3";
  const std::string fresh = folder.Write("130.mp3", Mp3("Track 30", "Album A"));

  CReadAhead walk(2, kSettle);
  ASSERT_TRUE(walk.Start(folder.Path()));
  const std::vector<ReadItem> first = WalkAll(walk);
  ASSERT_EQ(walk.Parsed(), 100u);

  // The same size, the modification time put back: only the change time says.
  struct stat before {};
  ASSERT_EQ(stat(inPlace.c_str(), &before), 0);
  std::string bytes = FileContent(inPlace);
  bytes.replace(bytes.find("Album A"), 7, "Album B");
  folder.Write("110.mp3", bytes);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, inPlace.c_str(), times, 0), 0);
  // Another file under the same name.
  folder.Write("120.tmp", Mp3("Track 20", "Album C"));
  ASSERT_EQ(std::rename((folder.Path() + "/120.tmp").c_str(), replaced.c_str()), 0);

  ASSERT_TRUE(walk.Reset());
  const std::vector<ReadItem> second = WalkAll(walk);
  ASSERT_EQ(second.size(), first.size());
  EXPECT_EQ(walk.Parsed(), 103u);
  for (std::size_t i = 0; i < second.size(); ++i) {
    const WideString expected = i == 10   ? WIDE("Album B")
                                : i == 20 ? WIDE("Album C")
                                          : WIDE("Album A");
    ASSERT_TRUE(second[i].tags.has_value()) << i;
    EXPECT_EQ(second[i].tags->album, expected) << i;
  }
}

// The run writes a file while helpers have already read another name of it
// further on: that item is read again in its turn, so that it shows the
// write, as it would had nothing been read ahead.
TEST_F(ReadAheadTest, AnItemReadAheadOfAWriteToItsFileIsReadAgain) {
  const struct {
    const char* name;
    std::size_t padding;  // 0: the write goes through a new file
    bool hardLink;        // a new file would part a hard link's names
  } cases[] = {{"in place", 256, true}, {"through a new file", 0, false}};
  for (const auto& c : cases) {
    TempFolder library;
    const std::string written = library.Write("a.mp3", Mp3("Track", "The Wall", c.padding));
    if (c.hardLink) {
      ASSERT_EQ(link(written.c_str(), (library.Path() + "/b.mp3").c_str()), 0);
    }
    ASSERT_EQ(symlink("a.mp3", (library.Path() + "/c.mp3").c_str()), 0);
    for (int i = 0; i < 20; ++i) library.Write("d" + std::to_string(i) + ".mp3", Mp3("Other", "X"));
    LetSettle();

    CReadAhead walk(4, kSettle);
    ASSERT_TRUE(walk.Start(library.Path()));
    ReadItem first;
    ASSERT_TRUE(walk.Next(first));
    ASSERT_EQ(first.item.path, written);
    // The helpers read all the rest before the write.
    const std::size_t parsed = 1 + 20 + (c.hardLink ? 2 : 1);
    AwaitParsed(walk, parsed);
    ASSERT_EQ(walk.Parsed(), parsed) << c.name;
    std::string reason;
    ASSERT_TRUE(WriteSortAlbum(written, AudioFormat::Mpeg, *first.tags, WIDE("1979 Wall"), reason))
        << c.name << ": " << reason;
    walk.NoteWrite(first.version);

    const std::vector<ReadItem> rest = WalkAll(walk);
    ASSERT_EQ(rest.size(), 20u + (c.hardLink ? 2 : 1)) << c.name;
    for (const ReadItem& item : rest) {
      ASSERT_TRUE(item.tags.has_value()) << c.name << " " << item.item.path;
      const bool sameFile = item.tags->album == WIDE("The Wall");
      EXPECT_EQ(item.tags->sortAlbum, sameFile ? WIDE("1979 Wall") : WIDE(""))
          << c.name << " " << item.item.path;
    }
    // Only the names of the written file were read again.
    EXPECT_EQ(walk.Parsed(), parsed + (c.hardLink ? 2 : 1)) << c.name;
  }
}

// What may be kept: a file whose clock ticks in whole seconds, changed in
// the same second as it was read, shows a change time up to two seconds
// before the read on FAT.
TEST(SettledBeforeRead, OnlyFilesChangedSecondsBeforeTheirRead) {
  constexpr std::int64_t kSecond = 1000 * 1000 * 1000;
  const std::int64_t read = 1700000000 * kSecond + kSecond / 2;
  const struct {
    const char* name;
    std::int64_t changed;
    bool kept;
  } cases[] = {
      {"after the read began", read + 1, false},
      {"within the same second", read - kSecond / 2, false},
      {"on FAT, two seconds to a tick", read - 2 * kSecond - kSecond / 2, false},
      {"three and a half seconds before", read - 3 * kSecond - kSecond / 2, true},
      {"long before", read - 86400 * kSecond, true},
  };
  for (const auto& c : cases) EXPECT_EQ(SettledBeforeRead(c.changed, read), c.kept) << c.name;
}

// The window holds 64 items: with the run at its first item, the helpers
// read no further than the 63 after it, and the bytes of tags they hold
// stay within 16 MiB and the item each thread is reading.
TEST_F(ReadAheadTest, TheWindowIsBoundedInItemsAndBytes) {
  for (int i = 0; i < 200; ++i) {
    folder.Write("small/" + std::to_string(100 + i) + ".mp3", Mp3(std::to_string(i), "A"));
  }
  // Each title 6 MiB as the run holds it, in UTF-16.
  const std::size_t big = 3 << 20;
  for (int i = 0; i < 12; ++i) {
    folder.Write("big/" + std::to_string(10 + i) + ".mp3", Mp3(std::string(big, 'b'), "B"));
  }
  LetSettle();

  CReadAhead walk(4, kSettle);
  ASSERT_TRUE(walk.Start(folder.Path() + "/small"));
  ReadItem item;
  ASSERT_TRUE(walk.Next(item));
  AwaitParsed(walk, 64);
  EXPECT_EQ(walk.Parsed(), 64u);

  CReadAhead bytes(4, kSettle);
  ASSERT_TRUE(bytes.Start(folder.Path() + "/big"));
  const std::vector<ReadItem> items = WalkAll(bytes);
  ASSERT_EQ(items.size(), 12u);
  for (const ReadItem& read : items) EXPECT_EQ(read.tags->name.size(), big);
  EXPECT_LE(bytes.PeakHeldBytes(), (16u << 20) + 5 * (2 * big + 4096));
  EXPECT_GT(bytes.PeakHeldBytes(), 2 * big) << "no item was read ahead";
}

// A walk cut short fills no store: the places of the next whole walk count
// from its own start.
TEST_F(ReadAheadTest, AWalkCutShortKeepsNothing) {
  for (int i = 0; i < 100; ++i) {
    folder.Write(std::to_string(100 + i) + ".mp3", Mp3("Track " + std::to_string(i), "Album"));
  }
  LetSettle();
  CReadAhead alone(0, kSettle);
  ASSERT_TRUE(alone.Start(folder.Path()));
  const std::vector<ReadItem> expected = WalkAll(alone);

  CReadAhead walk(2, kSettle);
  ASSERT_TRUE(walk.Start(folder.Path()));
  ReadItem item;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(walk.Next(item));
  // A file the cut walk gave is gone, so every later place shifts by one.
  ASSERT_EQ(std::remove((folder.Path() + "/105.mp3").c_str()), 0);
  ASSERT_TRUE(walk.Reset());
  std::vector<ReadItem> shifted = WalkAll(walk);
  ASSERT_TRUE(walk.Reset());
  ExpectSame(WalkAll(walk), shifted, "from the store");
  shifted.insert(shifted.begin() + 5, expected[5]);
  ExpectSame(shifted, expected, "the whole walk after the cut one");
  // However far the helpers of the cut walk had read, the next two parsed
  // only the 99 files once.
  EXPECT_LE(walk.Parsed(), 64u + 10u + 99u);
  EXPECT_GE(walk.Parsed(), 10u + 99u);
}

}  // namespace
