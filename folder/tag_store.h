// What the first walk of a run read of each track, by its place in the
// walk, so that a later walk need not parse again a file that has not
// changed since. Kept compactly: per place a file version, a year, a format
// and the five texts, one byte for each unit of ASCII.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "folder/audio_file.h"

class CTagStore {
 public:
  // Keeps the tags read at the walk's next place; null keeps nothing there,
  // and so do tags whose texts take more than 1 KiB, and all once the texts
  // take 32 MiB: a library of long tags costs no more than that, and such
  // tracks are parsed again.
  void Add(const AudioTags* tags, AudioFormat format, const FileVersion& version);
  // The tags kept for `place`, if the file there is still `version` and
  // was read as `format`.
  std::optional<AudioTags> Find(std::size_t place, AudioFormat format,
                                const FileVersion& version) const;
  std::size_t Places() const { return m_Entries.size(); }

 private:
  struct Entry {
    FileVersion version;
    std::uint32_t chunk = 0, offset = 0;  // where the texts are
    std::int32_t year = 0;
    std::uint8_t format = kNothing;
  };
  static constexpr std::uint8_t kNothing = 0xFF;
  static constexpr std::size_t kChunk = 1 << 20;
  static constexpr std::size_t kMostTrackBytes = 1024, kMostBytes = std::size_t{32} << 20;

  // Blocks of entries and of texts instead of one array each, so that
  // growing never holds an old and a new copy at once.
  std::deque<Entry> m_Entries;
  std::vector<std::string> m_Texts;
  std::size_t m_TextBytes = 0;
  bool m_Full = false;
};
