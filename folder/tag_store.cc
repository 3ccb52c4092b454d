#include "folder/tag_store.h"

#include <algorithm>
#include <utility>

#include "text/utf8.h"

namespace {

// Every unit on its own, as UTF-8 writes a code point below U+10000, so
// that any sequence of units comes back as it was, halves of pairs included.
void PutUnits(const WideString& text, std::string& out) {
  for (std::size_t length = text.size();; length >>= 7) {
    out += static_cast<char>((length & 0x7F) | (length > 0x7F ? 0x80 : 0));
    if (length <= 0x7F) break;
  }
  for (const WideChar unit : text) AppendUtf8(unit, out);
}

// Reads what PutUnits wrote at `at`, and moves past it.
WideString GetUnits(const std::string& in, std::size_t& at) {
  std::size_t length = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(in[at++]);
    length |= static_cast<std::size_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) break;
  }
  WideString text;
  text.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    const auto lead = static_cast<unsigned char>(in[at++]);
    unsigned unit = lead;
    if (lead >= 0xE0) {
      unit = (lead & 0x0Fu) << 12;
      unit |= (static_cast<unsigned char>(in[at++]) & 0x3Fu) << 6;
      unit |= static_cast<unsigned char>(in[at++]) & 0x3Fu;
    } else if (lead >= 0xC0) {
      unit = (lead & 0x1Fu) << 6;
      unit |= static_cast<unsigned char>(in[at++]) & 0x3Fu;
    }
    text += static_cast<WideChar>(unit);
  }
  return text;
}

}  // namespace

void CTagStore::Add(const AudioTags* tags, AudioFormat format, const FileVersion& version) {
  Entry entry;
  m_Entries.emplace_back();  // first, so that a lack of memory keeps nothing
  const auto units = [tags] {
    return tags->artist.size() + tags->albumArtist.size() + tags->album.size() +
           tags->sortAlbum.size() + tags->name.size();
  };
  // Every unit takes a byte at least: long texts are not even encoded.
  if (tags != nullptr && units() <= kMostTrackBytes) {
    std::string texts;
    for (const WideString* text :
         {&tags->artist, &tags->albumArtist, &tags->album, &tags->sortAlbum, &tags->name}) {
      PutUnits(*text, texts);
    }
    if (texts.size() > kMostTrackBytes) return;
    m_Full = m_Full || m_TextBytes + texts.size() > kMostBytes;
    if (m_Full) return;
    if (m_Texts.empty() || m_Texts.back().size() + texts.size() > kChunk) {
      m_Texts.emplace_back();
      m_Texts.back().reserve(kChunk);
    }
    entry.version = version;
    entry.chunk = static_cast<std::uint32_t>(m_Texts.size() - 1);
    entry.offset = static_cast<std::uint32_t>(m_Texts.back().size());
    entry.year = tags->year;
    entry.format = static_cast<std::uint8_t>(format);
    m_Texts.back() += texts;
    m_TextBytes += texts.size();
  }
  m_Entries.back() = entry;
}

std::optional<AudioTags> CTagStore::Find(std::size_t place, AudioFormat format,
                                         const FileVersion& version) const {
  if (place >= m_Entries.size()) return std::nullopt;
  const Entry& entry = m_Entries[place];
  if (entry.format != static_cast<std::uint8_t>(format) || entry.version != version) {
    return std::nullopt;
  }
  const std::string& texts = m_Texts[entry.chunk];
  std::size_t at = entry.offset;
  AudioTags tags;
  for (WideString* text :
       {&tags.artist, &tags.albumArtist, &tags.album, &tags.sortAlbum, &tags.name}) {
    *text = GetUnits(texts, at);
  }
  tags.year = entry.year;
  return tags;
}
