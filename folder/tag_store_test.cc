#include "folder/tag_store.h"

#include <gtest/gtest.h>

namespace {

AudioTags Tags(const WideString& text, std::int32_t year = 1979) {
  AudioTags tags;
  tags.artist = text;
  tags.albumArtist = WIDE("Various Artists");
  tags.album = text + text;
  tags.sortAlbum = WideString();
  tags.name = text;
  tags.year = year;
  return tags;
}

const FileVersion kVersion = {2049, 1234567, 2032, 1700000000123456789, 1700000001987654321};

// Every sequence of units comes back as it was, whatever it holds.
TEST(TagStore, KeepsEveryTextExactly) {
  const WideChar astral[] = {0xD83C, 0xDFB5, 0};  // U+1F3B5, a pair
  const WideChar lone[] = {'a', 0xD800, 'b', 0xDC00, 0xDBFF, 0};
  const WideChar edges[] = {0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0};
  const WideChar nul[] = {'a', 0, 'b'};
  const struct {
    const char* name;
    WideString text;
  } cases[] = {
      {"empty", WideString()},
      {"ASCII", WIDE("The Wall")},
      {"Latin-1", WIDE("D\u00E9but")},
      {"CJK", WIDE("\u97F3\u697D\u56F3\u9451")},
      {"a pair", astral},
      {"halves of pairs alone", lone},
      {"the edges of each width", edges},
      {"a NUL unit", WideString(nul, 3)},
      {"a length beyond one byte", WideString(200, 'x')},
  };
  CTagStore store;
  for (const auto& c : cases) {
    const AudioTags tags = Tags(c.text);
    store.Add(&tags, AudioFormat::Mpeg, kVersion);
  }
  store.Add(nullptr, AudioFormat::Mpeg, kVersion);
  ASSERT_EQ(store.Places(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::optional<AudioTags> found = store.Find(i, AudioFormat::Mpeg, kVersion);
    ASSERT_TRUE(found.has_value()) << cases[i].name;
    EXPECT_TRUE(*found == Tags(cases[i].text)) << cases[i].name;
  }
  EXPECT_EQ(store.Find(std::size(cases), AudioFormat::Mpeg, kVersion), std::nullopt)
      << "a place where nothing was kept";
}

// A file that is not exactly as it was read gives nothing, so it is parsed.
TEST(TagStore, OnlyTheSameFileReadTheSameWay) {
  CTagStore store;
  const AudioTags tags = Tags(WIDE("Wall"), -5);
  store.Add(&tags, AudioFormat::Flac, kVersion);
  ASSERT_TRUE(store.Find(0, AudioFormat::Flac, kVersion).has_value());
  EXPECT_EQ(store.Find(0, AudioFormat::Flac, kVersion)->year, -5);

  const struct {
    const char* name;
    void (*change)(FileVersion&);
  } changes[] = {
      {"another device", [](FileVersion& v) { ++v.device; }},
      {"another file", [](FileVersion& v) { ++v.inode; }},
      {"another size", [](FileVersion& v) { --v.size; }},
      {"modified", [](FileVersion& v) { ++v.modified; }},
      {"changed, with the modification time put back", [](FileVersion& v) { ++v.changed; }},
  };
  for (const auto& c : changes) {
    FileVersion other = kVersion;
    c.change(other);
    EXPECT_EQ(store.Find(0, AudioFormat::Flac, other), std::nullopt) << c.name;
  }
  EXPECT_EQ(store.Find(0, AudioFormat::Ogg, kVersion), std::nullopt) << "another format";
  EXPECT_EQ(store.Find(1, AudioFormat::Flac, kVersion), std::nullopt) << "a place beyond";
}

// The blocks of texts: an entry never straddles two. Long tags are not
// kept, and nothing more once the texts take 32 MiB, so that a library of
// long tags costs no more; the places after them are kept all the same.
TEST(TagStore, ManyEntriesAndItsLimits) {
  CTagStore store;
  const auto text = [](int i) {
    // About 820 bytes a track at every 1000th, 300 at the others.
    return WideString(static_cast<std::size_t>(i % 1000 == 0 ? 200 : 70 + i % 7),
                      static_cast<WideChar>('a' + i % 26));
  };
  constexpr int kTracks = 120000;
  for (int i = 0; i < kTracks; ++i) {
    const AudioTags tags = Tags(text(i), i);
    store.Add(&tags, AudioFormat::Mpeg, kVersion);
    if (i == 5) {
      const AudioTags longer = Tags(WideString(400, 'x'));  // 1.6 KiB of texts
      store.Add(&longer, AudioFormat::Mpeg, kVersion);
    }
  }
  ASSERT_EQ(store.Places(), std::size_t{kTracks} + 1);
  EXPECT_EQ(store.Find(6, AudioFormat::Mpeg, kVersion), std::nullopt) << "a track of long tags";
  std::size_t kept = 0;
  for (int i = 0; i < kTracks; ++i) {
    const std::size_t place = static_cast<std::size_t>(i + (i > 5 ? 1 : 0));
    const std::optional<AudioTags> found = store.Find(place, AudioFormat::Mpeg, kVersion);
    if (!found) continue;
    ASSERT_EQ(kept, static_cast<std::size_t>(i)) << "only the last ones go unkept";
    EXPECT_TRUE(*found == Tags(text(i), i)) << i;
    ++kept;
  }
  // The 32 MiB are reached after some 110,000 tracks.
  EXPECT_GT(kept, 100000u);
  EXPECT_LT(kept, std::size_t{kTracks});
}

}  // namespace
