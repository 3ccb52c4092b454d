/*
 * Checks whether every text field of a little-endian iTunesDB is whole UTF-16 or UTF-8 with no
 * NUL, and names the first one that is not. TextLibgpodCannotRead starts a Scan at the root
 * record, and Scan::Records walks the record tree by the lengths each record gives. List records
 * count their children, while other records span their children, and each mhod reaches Field.
 * Field decodes only text types and stops the whole walk at the first bad one, leaving a reason in
 * problem. Any length that does not fit sets broken, and then the result is empty.
 */
#include "ipod/itunesdb_text.h"

#include <cstdint>
#include <cstring>

namespace {

// Reads a little-endian 32-bit value whatever the host's byte order.
std::uint32_t U32(const unsigned char* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// The fields libgpod reads as text with a string header: title to
// description, subtitle to the sort fields. The podcast addresses (15,
// 16) are bare UTF-8 and the chapters (17) are no text.
bool IsText(std::uint32_t type) { return (type >= 1 && type <= 14) || (type >= 18 && type <= 31); }

bool WholeUtf16(const unsigned char* text, std::size_t length) {
  // An odd byte count leaves half a unit, and a zero unit is the NUL that would end the field
  // early.
  if (length % 2 != 0) return false;
  for (std::size_t at = 0; at < length; at += 2) {
    const unsigned unit = text[at] | static_cast<unsigned>(text[at + 1]) << 8;
    if (unit == 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
    // A high surrogate needs a low one in the next unit, so D83D followed by DE00 passes and skips
    // both, while D83D at the very end fails.
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (at + 3 >= length) return false;
      const unsigned low = text[at + 2] | static_cast<unsigned>(text[at + 3]) << 8;
      if (low < 0xDC00 || low > 0xDFFF) return false;
      at += 2;
    }
  }
  return true;
}

bool WholeUtf8(const unsigned char* text, std::size_t length) {
  for (std::size_t at = 0; at < length;) {
    const unsigned char lead = text[at];
    std::size_t extra = 0;
    // The narrowed ranges refuse overlong forms (E0 needs A0 and up, F0 needs 90 and up),
    // surrogates (ED stops at 9F) and code points past 10FFFF (F4 stops at 8F).
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (lead == 0) return false;
    if (lead < 0x80) {
      ++at;
      continue;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // All continuation bytes must lie before `length`, so a sequence cut by the field's end fails.
    if (at + extra >= length) return false;
    for (std::size_t i = 1; i <= extra; ++i) {
      const unsigned char byte = text[at + i];
      if (i == 1 ? (byte < low || byte > high) : (byte & 0xC0) != 0x80) return false;
    }
    at += extra + 1;
  }
  return true;
}

bool IsList(const unsigned char* tag) {
  return std::memcmp(tag, "mhlt", 4) == 0 || std::memcmp(tag, "mhlp", 4) == 0 ||
         std::memcmp(tag, "mhla", 4) == 0 || std::memcmp(tag, "mhli", 4) == 0;
}

// Walks the records once from `bytes`, keeping the counts that name the failing field in the
// message.
struct Scan {
  explicit Scan(const unsigned char* start) : bytes(start) {}

  const unsigned char* bytes;
  // Counted, to name the one whose text fails.
  std::size_t tracks = 0, playlists = 0;
  bool inTrack = false;
  std::string problem;
  bool broken = false;

  // Reads up to `count` records from `at` on, not past `end`; false to stop.
  bool Records(std::size_t& at, std::size_t end, std::size_t count, int depth) {
    // The depth cap keeps a looping or absurdly nested file from running deep recursion.
    if (depth > 8) return Broken();
    for (std::size_t n = 0; at < end && n < count; ++n) {
      if (end - at < 12) return Broken();
      const unsigned char* record = bytes + at;
      const std::uint32_t header = U32(record + 4), third = U32(record + 8);
      // The comparison is written against `end - at` so that a huge length cannot overflow `at`.
      if (header < 12 || header > end - at) return Broken();
      // In a list record the third word counts children, which follow its header, so `at` moves
      // past them all.
      if (IsList(record)) {
        at += header;
        if (!Records(at, end, third, depth + 1)) return false;
        continue;
      }
      // In any other record the third word is its whole length, and its children fill the bytes
      // after the header.
      if (third < header || third > end - at) return Broken();
      if (std::memcmp(record, "mhod", 4) == 0) {
        if (!Field(record, third)) return false;
      } else {
        if (std::memcmp(record, "mhit", 4) == 0 || std::memcmp(record, "mhyp", 4) == 0) {
          // The fourth tag byte tells mhit from mhyp, and the count goes up before the children
          // are read, so the first track is track 1.
          inTrack = record[3] == 't';
          ++(inTrack ? tracks : playlists);
        }
        std::size_t child = at + header;
        if (!Records(child, at + third, SIZE_MAX, depth + 1)) return false;
      }
      at += third;
    }
    return true;
  }

  bool Field(const unsigned char* record, std::uint32_t length) {
    if (length < 16) return Broken();
    const std::uint32_t type = U32(record + 12);
    if (!IsText(type)) return true;
    // A text mhod has a 40-byte header, with the encoding at 24, the byte count at 28 and the text
    // from 40 on.
    if (length < 40) return Broken();
    const std::uint32_t encoding = U32(record + 24), size = U32(record + 28);
    if (size > length - 40) return Broken();
    // Encoding 2 means UTF-8, and every other value is read as UTF-16.
    const bool whole = encoding == 2 ? WholeUtf8(record + 40, size) : WholeUtf16(record + 40, size);
    if (whole) return true;
    problem =
        "the text of type " + std::to_string(type) + " of " +
        (inTrack ? "track " + std::to_string(tracks) : "playlist " + std::to_string(playlists)) +
        " is not valid " + (encoding == 2 ? "UTF-8" : "UTF-16") +
        " or holds a NUL, and libgpod would save it cut short or not at all";
    return false;
  }

  bool Broken() {
    broken = true;
    return false;
  }
};

}  // namespace

std::string TextLibgpodCannotRead(const unsigned char* bytes, std::size_t size) {
  if (size < 12 || std::memcmp(bytes, "mhbd", 4) != 0) return "";
  Scan scan(bytes);
  std::size_t at = 0;
  // The root is read as one record, so its third word bounds the whole walk.
  scan.Records(at, size, 1, 0);
  return scan.broken ? "" : scan.problem;
}
