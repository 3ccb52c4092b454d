// An iTunesDB as its bytes hold it, read without libgpod: every record in
// file order, one line each, with its depth, its tag and its bytes in hex
// (tests only). The lengths and counts that a longer or shorter record
// changes in its parents are masked, and so are the album and artist ids
// that every save draws anew; everything else stays, so that two listings
// that differ show exactly which records a write changed.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "text/byte_order.h"

struct DatabaseRecord {
  int depth;
  std::string tag;
  std::string hex;
  // For a text field (mhod of a track): its type and its text as UTF-16
  // code units taken as bytes, little-endian.
  std::uint32_t mhodType = 0;
  std::string text;
};

namespace itunesdb_detail {

inline std::uint32_t U32(const std::string& bytes, std::size_t at) {
  if (at + 4 > bytes.size()) return 0;
  return static_cast<std::uint32_t>(LittleEndian(bytes, at, 4));
}

inline std::string Hex(const std::string& bytes, std::size_t from, std::size_t to,
                       const std::vector<std::pair<std::size_t, std::size_t>>& masked) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t at = from; at < to && at < bytes.size(); ++at) {
    bool hide = false;
    for (const auto& span : masked)
      hide = hide || (at - from >= span.first && at - from < span.second);
    const auto byte = static_cast<unsigned char>(bytes[at]);
    out += hide ? '?' : digits[byte >> 4];
    out += hide ? '?' : digits[byte & 15];
  }
  return out;
}

inline bool IsList(const std::string& tag) {
  return tag == "mhlt" || tag == "mhlp" || tag == "mhla" || tag == "mhli";
}

// Reads up to `count` records from `at` on, not past `end`, and leaves `at`
// after the last. False when the records do not add up.
inline bool Walk(const std::string& bytes, std::size_t& at, std::size_t end, int depth,
                 std::size_t count, std::vector<DatabaseRecord>& out) {
  for (std::size_t n = 0; at < end && n < count; ++n) {
    if (at + 12 > end) return false;
    const std::string tag = bytes.substr(at, 4);
    const std::uint32_t header = U32(bytes, at + 4);
    const std::uint32_t third = U32(bytes, at + 8);
    if (header < 12 || at + header > end) return false;
    DatabaseRecord record{depth, tag, "", 0, ""};
    if (IsList(tag)) {
      // A list's children run on after its header, as many as it counts.
      record.hex = Hex(bytes, at, at + header, {});
      out.push_back(record);
      at += header;
      if (!Walk(bytes, at, end, depth + 1, third, out)) return false;
      continue;
    }
    if (third < header || at + third > end) return false;
    if (tag == "mhod") {
      record.mhodType = U32(bytes, at + 12);
      // Strings: position, length in bytes, two more fields, the text.
      if (record.mhodType < 50 && third >= 40) {
        const std::uint32_t length = U32(bytes, at + 28);
        if (40 + std::size_t{length} <= third) record.text = bytes.substr(at + 40, length);
      }
      record.hex = Hex(bytes, at, at + third, {});
      out.push_back(record);
      at += third;
      continue;
    }
    std::vector<std::pair<std::size_t, std::size_t>> masked = {{8, 12}};  // its length
    if (tag == "mhit" || tag == "mhyp") masked.push_back({12, 16});       // its count of fields
    if (tag == "mhia" || tag == "mhii") masked.push_back({20, 28});       // drawn at every save
    record.hex = Hex(bytes, at, at + header, masked);
    out.push_back(record);
    std::size_t child = at + header;
    if (!Walk(bytes, child, at + third, depth + 1, SIZE_MAX, out) || child != at + third) {
      return false;
    }
    at += third;
  }
  return true;
}

}  // namespace itunesdb_detail

// Empty when the bytes are not a whole iTunesDB.
inline std::vector<DatabaseRecord> DatabaseRecords(const std::string& bytes) {
  std::vector<DatabaseRecord> records;
  if (bytes.size() < 12 || bytes.compare(0, 4, "mhbd") != 0) return records;
  std::size_t at = 0;
  if (!itunesdb_detail::Walk(bytes, at, bytes.size(), 0, 1, records)) records.clear();
  return records;
}
