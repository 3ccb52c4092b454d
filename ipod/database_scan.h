// An iTunesDB as its bytes hold it, before libgpod reads it. libgpod reads
// a text field that is not valid UTF-16 (or UTF-8, which a field may say it
// is) as cut short or as no field at all, and a NUL inside one ends it
// there; it keeps no track field of a kind it does not know. Its save then
// writes the tracks as it read them. So a database with such fields must
// not be saved through it, and the tool reads the damaged texts itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "text/wide.h"

// The kinds of track field the tool reads.
enum TrackField : std::uint32_t {
  kTitleField = 1,
  kAlbumField = 3,
  kArtistField = 4,
  kAlbumArtistField = 22,
  kSortAlbumField = 28,
};

struct DatabaseScan {
  // Why a save through libgpod would not keep the tracks as the bytes hold
  // them; empty when it would, or when the records do not add up (libgpod
  // then judges the file itself).
  std::string problem;
  // Of each track (by its place in the database) with a damaged text among
  // the fields the tool reads, those fields as the bytes hold them, each
  // damaged unit as U+FFFD.
  std::map<std::size_t, std::map<std::uint32_t, WideString>> damaged;
};

// Little-endian databases only; others give an empty scan.
DatabaseScan ScanDatabase(const unsigned char* bytes, std::size_t size);
