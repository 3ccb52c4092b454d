/*
 * Rebuilds an ID3v2.3 or 2.4 tag with its TSOA (sort album) frame replaced, added or removed, and
 * reports a tag's full size from its header. EditSortAlbumFrame copies every other frame byte for
 * byte and refuses tags it cannot copy that way: unsynchronised, with an extended header or
 * footer, or with bytes other than zero after the frames. The result keeps the tag's size when the
 * new frames fit, and otherwise grows it with fresh padding. An empty input becomes a new v2.3 tag
 * only for a non-empty value.
 */
#include "folder/id3v2_edit.h"

#include <cstdint>
#include <vector>

#include "folder/splice.h"

namespace {

constexpr std::size_t kHeaderSize = 10;
constexpr std::size_t kFreshPadding = 1024;
constexpr unsigned char kUnsynchronised = 0x80;
constexpr unsigned char kExtendedHeader = 0x40;
constexpr unsigned char kFooter = 0x10;

std::uint32_t Byte(const std::string& bytes, std::size_t at) {
  return static_cast<unsigned char>(bytes[at]);
}

// Four bytes of 7 bits each, high bits clear; e.g. 00 00 02 01 gives 257.
std::optional<std::uint32_t> SyncSafe(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (Byte(bytes, at + i) & 0x80) return std::nullopt;
    value = (value << 7) | Byte(bytes, at + i);
  }
  return value;
}

// Writes 7 bits per byte (sync-safe) for tag sizes and v2.4 frame sizes, 8 bits for v2.3 frame
// sizes.
void PutSize(std::string& out, std::size_t size, bool syncSafe) {
  const int shift = syncSafe ? 7 : 8;
  const std::size_t mask = syncSafe ? 0x7F : 0xFF;
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((size >> (shift * i)) & mask));
}

bool IsFrameIdUnit(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string SortAlbumFrame(const WideString& value, bool version4) {
  bool latin1 = true;
  // Latin-1 (encoding 0) only when every unit is at most 0xFF.
  for (WideChar unit : value) latin1 = latin1 && static_cast<std::uint32_t>(unit) <= 0xFF;
  std::string text;
  if (latin1) {
    text.push_back('\0');
    for (WideChar unit : value) text.push_back(static_cast<char>(unit));
  } else {
    // UTF-16 with a byte-order mark, which both versions read.
    text.append("\x01\xFF\xFE", 3);
    for (WideChar unit : value) {
      text.push_back(static_cast<char>(unit & 0xFF));
      text.push_back(static_cast<char>((static_cast<std::uint32_t>(unit) >> 8) & 0xFF));
    }
  }
  std::string frame = "TSOA";
  // Frame header: the ID, the size of the text, then two zero flag bytes.
  PutSize(frame, text.size(), version4);
  frame.append(2, '\0');
  return frame + text;
}

}  // namespace

std::optional<std::size_t> Id3v2TagSize(const std::string& header) {
  if (header.size() < kHeaderSize || header.compare(0, 3, "ID3") != 0) return std::nullopt;
  // A version or revision byte of 0xFF is invalid.
  if (Byte(header, 3) == 0xFF || Byte(header, 4) == 0xFF) return std::nullopt;
  const std::optional<std::uint32_t> size = SyncSafe(header, 6);
  if (!size) return std::nullopt;
  // Only v2.4 has a footer flag, and a footer adds another 10 bytes.
  const bool footer = Byte(header, 3) == 4 && (Byte(header, 5) & kFooter);
  return kHeaderSize + *size + (footer ? kHeaderSize : 0);
}

std::optional<std::string> EditSortAlbumFrame(const std::string& tag, const WideString& value,
                                              std::string* reason) {
  const auto refuse = [reason](const char* why) {
    if (reason != nullptr) *reason = why;
    return std::nullopt;
  };
  std::string utf16;
  // The encoded text is not used; the encoding only refuses unpaired surrogates.
  if (!EncodeUtf16Le(value, utf16))
    return refuse("the new value holds an unpaired UTF-16 surrogate");
  if (tag.empty()) {
    if (value.empty()) return tag;
    std::string frames = SortAlbumFrame(value, false);
    // "ID3", version 3, revision 0, no flags; 1024 bytes of padding leave room for later edits.
    std::string fresh("ID3\x03\x00\x00", 6);
    PutSize(fresh, frames.size() + kFreshPadding, true);
    return fresh + frames + std::string(kFreshPadding, '\0');
  }

  const std::optional<std::size_t> size = Id3v2TagSize(tag);
  // The input must be exactly one whole tag.
  if (!size || *size != tag.size()) return refuse("its ID3v2 tag is cut short");
  const unsigned version = Byte(tag, 3);
  const unsigned flags = Byte(tag, 5);
  if (version != 3 && version != 4)
    return refuse("its ID3v2 tag is of a version other than 2.3 and 2.4");
  if (flags & kUnsynchronised) return refuse("its ID3v2 tag is unsynchronised");
  if (flags & kExtendedHeader) return refuse("its ID3v2 tag has an extended header");
  if (flags & kFooter) return refuse("its ID3v2 tag has a footer");
  const bool version4 = version == 4;

  // Every frame as it stands, TSOA left out and its new form put where the
  // first one stood (at the end when there was none).
  std::string frames;
  bool placed = false;
  std::size_t at = kHeaderSize;
  // Frames end at the first zero byte (padding) or when fewer than 10 bytes remain.
  for (; at + kHeaderSize <= tag.size() && tag[at] != '\0';) {
    for (std::size_t i = 0; i < 4; ++i) {
      if (!IsFrameIdUnit(tag[at + i])) return refuse("a frame of its ID3v2 tag does not parse");
    }
    // v2.3 sizes are plain 32-bit numbers; v2.4 sizes are sync-safe.
    auto frameSize = static_cast<std::uint32_t>(BigEndian(tag, at + 4, 4));
    if (version4) {
      const std::optional<std::uint32_t> safe = SyncSafe(tag, at + 4);
      if (!safe) return refuse("a frame of its ID3v2 tag does not parse");
      frameSize = *safe;
    }
    const std::size_t frameEnd = at + kHeaderSize + frameSize;
    if (frameEnd > tag.size()) return refuse("a frame of its ID3v2 tag runs past the tag's end");
    if (tag.compare(at, 4, "TSOA") == 0) {
      // Only the first TSOA's place takes the new frame; any later TSOA frames are dropped, and an
      // empty value drops them all.
      if (!placed && !value.empty()) frames += SortAlbumFrame(value, version4);
      placed = true;
    } else {
      frames.append(tag, at, frameEnd - at);
    }
    at = frameEnd;
  }
  for (std::size_t i = at; i < tag.size(); ++i) {
    // Not padding: something we do not understand.
    if (tag[i] != '\0')
      return refuse("its ID3v2 tag holds bytes after its frames that are not padding");
  }
  if (!placed && !value.empty()) frames += SortAlbumFrame(value, version4);

  const std::size_t body = tag.size() - kHeaderSize;
  // When the frames fit, the tag keeps its size and the rest is zero padding, so nothing after the
  // tag moves.
  if (frames.size() <= body) {
    return tag.substr(0, kHeaderSize) + frames + std::string(body - frames.size(), '\0');
  }
  // A sync-safe size holds at most 28 bits.
  if (frames.size() + kFreshPadding >= (std::size_t{1} << 28))
    return refuse("its ID3v2 tag would grow too large");
  // Keeps "ID3", the version and the flags of the original.
  std::string grown = tag.substr(0, 6);
  PutSize(grown, frames.size() + kFreshPadding, true);
  return grown + frames + std::string(kFreshPadding, '\0');
}
