#include "ipod/database_scan.h"

#include <cstring>

#include "text/byte_order.h"
#include "text/utf8.h"

namespace {

constexpr WideChar kReplacement = 0xFFFD;

std::uint32_t U32(const unsigned char* at) {
  return static_cast<std::uint32_t>(LittleEndian(at, 4));
}

// The fields libgpod reads as text with a string header: title to
// description, subtitle to the sort fields. The podcast addresses (15,
// 16) are bare UTF-8 and the chapters (17) are no text.
bool IsText(std::uint32_t type) {
  return (type >= 1 && type <= 6) || type == 8 || type == 9 || (type >= 12 && type <= 14) ||
         (type >= 18 && type <= 24) || (type >= 27 && type <= 31);
}

// Every kind of track field libgpod keeps.
bool IsKept(std::uint32_t type) { return IsText(type) || (type >= 15 && type <= 17); }

bool IsRead(std::uint32_t type) {
  return type == kTitleField || type == kAlbumField || type == kArtistField ||
         type == kAlbumArtistField || type == kSortAlbumField;
}

// The text, each unit that is a NUL or half a pair alone as U+FFFD; false
// when there was one. `text` null: only whether there was.
bool DecodeUtf16(const unsigned char* bytes, std::size_t length, WideString* text) {
  bool whole = length % 2 == 0;
  const auto unit = [bytes](std::size_t at) {
    return static_cast<unsigned>(LittleEndian(bytes + at, 2));
  };
  for (std::size_t at = 0; at + 1 < length; at += 2) {
    const unsigned u = unit(at);
    if (u >= 0xD800 && u <= 0xDBFF && at + 3 < length && unit(at + 2) >= 0xDC00 &&
        unit(at + 2) <= 0xDFFF) {
      if (text != nullptr)
        text->append({static_cast<WideChar>(u), static_cast<WideChar>(unit(at + 2))});
      at += 2;
    } else if (u == 0 || (u >= 0xD800 && u <= 0xDFFF)) {
      if (text == nullptr) return false;
      text->push_back(kReplacement);
      whole = false;
    } else if (text != nullptr) {
      text->push_back(static_cast<WideChar>(u));
    }
  }
  if (length % 2 != 0 && text != nullptr) text->push_back(kReplacement);
  return whole;
}

// The same for a field that says it is UTF-8.
bool DecodeUtf8(const unsigned char* bytes, std::size_t length, WideString* text) {
  // A NUL would end the text: as a byte that is never UTF-8, it becomes
  // U+FFFD in its place.
  std::string copy(reinterpret_cast<const char*>(bytes), length);
  for (char& c : copy) {
    if (c == '\0') c = '\xFF';
  }
  const WideString decoded = Utf8ToWide(copy.c_str());
  if (text != nullptr) *text = decoded;
  // Only valid UTF-8 comes back the same.
  return WideToUtf8(decoded) == std::string(reinterpret_cast<const char*>(bytes), length);
}

bool IsList(const unsigned char* tag) {
  return std::memcmp(tag, "mhlt", 4) == 0 || std::memcmp(tag, "mhlp", 4) == 0 ||
         std::memcmp(tag, "mhla", 4) == 0 || std::memcmp(tag, "mhli", 4) == 0;
}

class Scanner {
 public:
  explicit Scanner(const unsigned char* bytes) : m_Bytes(bytes) {}

  // Reads up to `count` records from `at` on, not past `end`; false when
  // they do not add up.
  bool Records(std::size_t& at, std::size_t end, std::size_t count, int depth) {
    if (depth > 8) return false;
    for (std::size_t n = 0; at < end && n < count; ++n) {
      if (end - at < 12) return false;
      const unsigned char* record = m_Bytes + at;
      const std::uint32_t header = U32(record + 4), third = U32(record + 8);
      if (header < 12 || header > end - at) return false;
      if (IsList(record)) {
        at += header;
        if (!Records(at, end, third, depth + 1)) return false;
        continue;
      }
      if (third < header || third > end - at) return false;
      if (std::memcmp(record, "mhod", 4) == 0) {
        if (!Field(record, third)) return false;
      } else {
        m_InTrack = std::memcmp(record, "mhit", 4) == 0;
        if (m_InTrack) ++m_Tracks;
        if (std::memcmp(record, "mhyp", 4) == 0) ++m_Playlists;
        std::size_t child = at + header;
        if (!Records(child, at + third, SIZE_MAX, depth + 1)) return false;
      }
      at += third;
    }
    return true;
  }

  DatabaseScan result;

 private:
  bool Field(const unsigned char* record, std::uint32_t length) {
    if (length < 16) return false;
    const std::uint32_t type = U32(record + 12);
    if (m_InTrack && !IsKept(type)) {
      Problem("track " + std::to_string(m_Tracks) +
              " has a field of a kind libgpod does not keep (" + std::to_string(type) +
              "), and a save would drop it");
      return true;
    }
    if (!IsText(type)) return true;
    if (length < 40) return false;
    const std::uint32_t encoding = U32(record + 24), size = U32(record + 28);
    if (size > length - 40) return false;
    // Most texts are whole: they are only checked, not decoded.
    const auto decode = encoding == 2 ? DecodeUtf8 : DecodeUtf16;
    if (decode(record + 40, size, nullptr)) return true;
    WideString text;
    decode(record + 40, size, &text);
    if (m_InTrack && IsRead(type)) result.damaged[m_Tracks - 1][type] = text;
    Problem("the text of type " + std::to_string(type) + " of " +
            (m_InTrack ? "track " + std::to_string(m_Tracks)
                       : "playlist " + std::to_string(m_Playlists)) +
            " is not valid " + (encoding == 2 ? "UTF-8" : "UTF-16") +
            " or holds a NUL, and libgpod would save it cut short or not at all");
    return true;
  }

  // The first one found is the one told.
  void Problem(const std::string& problem) {
    if (result.problem.empty()) result.problem = problem;
  }

  const unsigned char* m_Bytes;
  // Counted, to name the one a problem is in.
  std::size_t m_Tracks = 0, m_Playlists = 0;
  bool m_InTrack = false;
};

}  // namespace

DatabaseScan ScanDatabase(const unsigned char* bytes, std::size_t size) {
  if (size < 12 || std::memcmp(bytes, "mhbd", 4) != 0) return {};
  Scanner scanner(bytes);
  std::size_t at = 0;
  if (!scanner.Records(at, size, 1, 0)) return {};
  return scanner.result;
}
