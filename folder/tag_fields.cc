/*
 * Maps each TagLib tag family onto the six fields of AudioTags by the keys that family uses for
 * artist, album artist, album, album sort, title and date, keeping only the first value of a
 * field. Vorbis comments and APE items share FromNamedFields, each handing it a lookup that gives
 * an empty text for a missing key. Dates are cut to their leading digits by YearOfDate, and Merge
 * folds the ID3v2, ID3v1 and APE results of one file into one.
 */
#include "folder/tag_fields.h"

#include <taglib/apetag.h>
#include <taglib/asftag.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4tag.h>
#include <taglib/textidentificationframe.h>
#include <taglib/xiphcomment.h>

#include <algorithm>

namespace {

// TagLib keeps text as UTF-16 code units, whatever the width of wchar_t.
WideString Wide(const TagLib::String& text) {
  WideString out;
  for (wchar_t unit : text.toWString()) out.push_back(static_cast<WideChar>(unit));
  return out;
}

// An empty list reads as an empty text, so a key with no values looks the same as a missing key.
WideString First(const TagLib::StringList& values) {
  return values.isEmpty() ? WideString() : Wide(values.front());
}

WideString Id3Text(const TagLib::ID3v2::Tag* tag, const char* id) {
  if (tag == nullptr) return WideString();
  const TagLib::ID3v2::FrameListMap& frames = tag->frameListMap();
  const auto found = frames.find(id);
  if (found == frames.end() || found->second.isEmpty()) return WideString();
  const auto* text =
      dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(found->second.front());
  // Text frames give their first field; any other frame kind stored under the id falls back to the
  // frame's own string form.
  return text != nullptr ? First(text->fieldList()) : Wide(found->second.front()->toString());
}

template <typename Fields>
AudioTags FromNamedFields(Fields field) {
  AudioTags tags;
  tags.artist = field("ARTIST");
  tags.albumArtist = field("ALBUMARTIST");
  tags.album = field("ALBUM");
  tags.sortAlbum = field("ALBUMSORT");
  tags.name = field("TITLE");
  // DATE wins when it is present; YEAR is read only when DATE is empty.
  tags.year = YearOfDate(field("DATE").empty() ? field("YEAR") : field("DATE"));
  return tags;
}

}  // namespace

AudioTags FromId3v2(const TagLib::ID3v2::Tag* tag) {
  AudioTags tags;
  tags.artist = Id3Text(tag, "TPE1");
  tags.albumArtist = Id3Text(tag, "TPE2");
  tags.album = Id3Text(tag, "TALB");
  tags.sortAlbum = Id3Text(tag, "TSOA");
  tags.name = Id3Text(tag, "TIT2");
  WideString date = Id3Text(tag, "TDRC");
  if (date.empty()) date = Id3Text(tag, "TYER");
  tags.year = YearOfDate(date);
  return tags;
}

// Reads the tag directly, so it needs a non-null one; ID3v1 has no album artist or album sort,
// which stay empty.
AudioTags FromId3v1(const TagLib::ID3v1::Tag* tag) {
  AudioTags tags;
  tags.artist = Wide(tag->artist());
  tags.album = Wide(tag->album());
  tags.name = Wide(tag->title());
  // The numeric year is clamped to 99999 before the cast, so it always fits in int32.
  tags.year = static_cast<std::int32_t>(std::min(tag->year(), 99999u));
  return tags;
}

AudioTags FromXiph(TagLib::Ogg::XiphComment* comment) {
  if (comment == nullptr) return AudioTags();
  const TagLib::Ogg::FieldListMap& fields = comment->fieldListMap();
  auto field = [&fields](const char* key) {
    const auto found = fields.find(key);
    return found == fields.end() ? WideString() : First(found->second);
  };
  return FromNamedFields(field);
}

AudioTags FromApe(TagLib::APE::Tag* tag) {
  if (tag == nullptr) return AudioTags();
  const TagLib::APE::ItemListMap& items = tag->itemListMap();
  const auto item = [&items](const char* key) {
    const auto found = items.find(key);
    return found == items.end() ? WideString() : First(found->second.values());
  };
  AudioTags tags = FromNamedFields(item);
  // The key most taggers write for it.
  if (tags.albumArtist.empty()) tags.albumArtist = item("ALBUM ARTIST");
  return tags;
}

AudioTags FromMp4(TagLib::MP4::Tag* tag) {
  auto item = [tag](const char* key) {
    // contains is checked before item, so an absent atom gives an empty text.
    return tag->contains(key) ? First(tag->item(key).toStringList()) : WideString();
  };
  AudioTags tags;
  tags.artist = item("\251ART");
  tags.albumArtist = item("aART");
  tags.album = item("\251alb");
  tags.sortAlbum = item("soal");
  tags.name = item("\251nam");
  tags.year = YearOfDate(item("\251day"));
  return tags;
}

AudioTags FromAsf(TagLib::ASF::Tag* tag) {
  // Reads the tag directly, so it needs a non-null one; artist and title come from the tag's own
  // accessors, the rest by attribute name.
  const TagLib::ASF::AttributeListMap& attributes = tag->attributeListMap();
  auto attribute = [&attributes](const char* key) {
    const auto found = attributes.find(key);
    if (found == attributes.end() || found->second.isEmpty()) return WideString();
    return Wide(found->second.front().toString());
  };
  AudioTags tags;
  tags.artist = Wide(tag->artist());
  tags.albumArtist = attribute("WM/AlbumArtist");
  tags.album = attribute("WM/AlbumTitle");
  tags.sortAlbum = attribute("WM/AlbumSortOrder");
  tags.name = Wide(tag->title());
  tags.year = YearOfDate(attribute("WM/Year"));
  return tags;
}

AudioTags Merge(const AudioTags* v2, const AudioTags* v1, const AudioTags* ape) {
  AudioTags merged;
  // Each field comes from the first non-null tag where it is non-empty, and a year of 0 counts as
  // absent; with the ID3v2 artist empty, ID3v1 "A" and APE "B", the result is "A".
  for (const AudioTags* tags : {v2, v1, ape}) {
    if (tags == nullptr) continue;
    if (merged.artist.empty()) merged.artist = tags->artist;
    if (merged.albumArtist.empty()) merged.albumArtist = tags->albumArtist;
    if (merged.album.empty()) merged.album = tags->album;
    if (merged.name.empty()) merged.name = tags->name;
    if (merged.year == 0) merged.year = tags->year;
  }
  // The album sort skips ID3v1, which never has one: it is ID3v2's, or APE's when that is empty.
  if (v2 != nullptr) merged.sortAlbum = v2->sortAlbum;
  if (merged.sortAlbum.empty() && ape != nullptr) merged.sortAlbum = ape->sortAlbum;
  return merged;
}

bool AudioTags::operator==(const AudioTags& other) const {
  return artist == other.artist && albumArtist == other.albumArtist && album == other.album &&
         sortAlbum == other.sortAlbum && name == other.name && year == other.year;
}

std::int32_t YearOfDate(const WideString& date) {
  std::int32_t year = 0;
  for (WideChar unit : date) {
    // Stops at the first non-digit, so "1979-05-01" gives 1979, while "c. 1979" and "-5" give 0.
    if (unit < '0' || unit > '9') break;
    // Past five digits the year is unusable anyway; stop before it overflows.
    year = std::min<std::int32_t>(year * 10 + (unit - '0'), 99999);
  }
  return year;
}
