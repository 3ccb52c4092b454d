/*
 * Plans the splices that set the ALBUMSORT field of a FLAC file's Vorbis comment, after checking
 * the file's layout end to end. ReadStream skips leading ID3v2 tags, checks the "fLaC" marker and
 * walks the metadata blocks into a Stream. CheckAudio then parses the first frame header, searches
 * back from the end of the audio (before any ID3v1 tag) for a last frame that closes it, and
 * compares the samples with the STREAMINFO total. EditCommentBlock rewrites an existing
 * VORBIS_COMMENT through EditVorbisComment, and AddCommentBlock makes one when there is none; both
 * try to take bytes from, or give them to, a PADDING block so later blocks and the audio stay put.
 * The result is a list of splices at file offsets; nothing is written here.
 */
#include "folder/flac_edit.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "folder/id3v2_edit.h"
#include "folder/vorbis_comment.h"

namespace {

constexpr int kStreamInfo = 0;
constexpr int kPadding = 1;
constexpr int kVorbisComment = 4;
// Type 127 is invalid; it is also what a 0xFF byte reads as when taken for a block header, which
// CheckBlock uses to spot a missing last flag.
constexpr int kInvalidType = 127;
// STREAMINFO content is always 34 bytes; CheckBlock refuses a first block of any other length.
constexpr std::uint64_t kStreamInfoLength = 34;
// The largest length a 3-byte block length field can hold.
constexpr std::uint64_t kMaxBlockLength = 0xFFFFFF;
// Window searched for the last frame when STREAMINFO gives its maximum frame size as 0 (unknown):
// 1 MiB.
constexpr std::uint64_t kUnknownFrameSizeWindow = 1 << 20;
// An ID3v1 tag is the file's last 128 bytes and starts with "TAG".
constexpr std::uint64_t kId3v1Size = 128;
// The longest frame header: 4 fixed bytes, up to 7 of coded number, 2 of block size, 2 of sample
// rate and the CRC-8 byte, 16 in all.
constexpr std::size_t kMaxFrameHeader = 16;

struct Block {
  std::uint64_t at = 0;  // its 4-byte header
  int type = 0;
  bool last = false;
  std::uint64_t length = 0;  // of the content after the header
  // The offset just past the content, where the next block's header or the audio begins; e.g. a
  // block at 42 with length 34 ends at 80.
  std::uint64_t End() const { return at + 4 + length; }
};

struct Stream {
  std::vector<Block> blocks;
  std::string streamInfo;
  // The offset of the first frame, right after the block flagged last.
  std::uint64_t audioAt = 0;
  std::uint64_t audioEnd = 0;  // before an ID3v1 tag
};

struct FrameHeader {
  // Taken from the blocking strategy bit; when set, `number` is the frame's first sample rather
  // than its frame index.
  bool variable = false;  // numbered by sample rather than by frame
  std::uint64_t number = 0;
  std::uint64_t blockSize = 0;
};

// Stores the reason and returns false, so callers can write `return Refuse(...)`.
bool Refuse(std::string& reason, const char* why) {
  reason = why;
  return false;
}

unsigned Byte(const std::string& bytes, std::size_t at) {
  return static_cast<unsigned char>(bytes[at]);
}

bool IsFrameSync(const std::string& bytes, std::size_t at) {
  // Sync is 0xFF followed by 0xF8 or 0xF9; the low bit of the second byte is the blocking
  // strategy.
  return Byte(bytes, at) == 0xFF && (Byte(bytes, at + 1) & 0xFE) == 0xF8;
}

std::string BlockHeader(int type, bool last, std::uint64_t length) {
  // The high bit of the type byte marks the last block; e.g. type 4, last, length 300 gives 0x84
  // 0x00 0x01 0x2C.
  return std::string(1, static_cast<char>(type | (last ? 0x80 : 0))) + BigEndianBytes(length, 3);
}

// ---- Frames: enough of their headers to find the last one and its samples.

std::uint8_t Crc8(const std::string& bytes, std::size_t at, std::size_t length) {
  // CRC-8 with polynomial 0x07 and a zero start, bit by bit, MSB first, over the header bytes.
  unsigned crc = 0;
  for (std::size_t i = at; i < at + length; ++i) {
    crc ^= Byte(bytes, i);
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80) ? ((crc << 1) ^ 0x07) & 0xFF : crc << 1;
  }
  return static_cast<std::uint8_t>(crc);
}

const std::array<std::uint16_t, 256>& Crc16Table() {
  // Built once on first call: a byte-wise table for polynomial 0x8005, MSB first.
  static const std::array<std::uint16_t, 256> table = [] {
    std::array<std::uint16_t, 256> made{};
    for (unsigned n = 0; n < 256; ++n) {
      unsigned crc = n << 8;
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? (crc << 1) ^ 0x8005 : crc << 1;
      made[n] = static_cast<std::uint16_t>(crc);
    }
    return made;
  }();
  return table;
}

// Zero over a whole frame, its own checksum included, and over any run of
// whole frames, since each leaves the register as it found it.
unsigned Crc16(const std::string& bytes, std::size_t at) {
  const auto& table = Crc16Table();
  unsigned crc = 0;
  // Runs from `at` to the end of `bytes`, so the result is zero only when whole frames reach
  // exactly the end of the window.
  for (std::size_t i = at; i < bytes.size(); ++i) {
    crc = ((crc << 8) ^ table[((crc >> 8) ^ Byte(bytes, i)) & 0xFF]) & 0xFFFF;
  }
  return crc;
}

// The frame or sample number, coded like UTF-8 stretched to 36 bits.
bool ReadCodedNumber(const std::string& bytes, std::size_t& at, std::uint64_t& number) {
  if (at >= bytes.size()) return false;
  const unsigned first = Byte(bytes, at++);
  int more = 0;
  while (more < 7 && (first & (0x80u >> more))) ++more;
  if (more == 0) {
    number = first;
    return true;
  }
  // A lone leading one bit (10xxxxxx) marks a continuation byte, which cannot start a number.
  if (more == 1 || more == 8) return false;
  // Keeps the payload bits of the first byte; e.g. 0xE2 has three leading ones, keeps its low 4
  // bits, and takes 6 bits from each of two more bytes.
  number = first & (0x7Fu >> more);
  for (int i = 1; i < more; ++i, ++at) {
    if (at >= bytes.size() || (Byte(bytes, at) & 0xC0) != 0x80) return false;
    number = number << 6 | (Byte(bytes, at) & 0x3F);
  }
  return true;
}

std::uint64_t BlockSizeOfCode(unsigned code, const std::string& bytes, std::size_t& at) {
  // Codes 2 to 5 give 576, 1152, 2304 and 4608; codes 8 to 15 give 256 to 32768; code 0 is refused
  // before this is called.
  if (code == 1) return 192;
  if (code >= 2 && code <= 5) return 576u << (code - 2);
  if (code >= 8) return 256u << (code - 8);
  // Codes 6 and 7 store the size minus one in 1 or 2 bytes after the coded number; 0 is returned
  // when those bytes are missing, which the caller treats as failure.
  const std::size_t width = code == 6 ? 1 : 2;
  if (at + width > bytes.size()) return 0;
  at += width;
  return BigEndian(bytes, at - width, static_cast<int>(width)) + 1;
}

// A frame header at `at` whose reserved values are clear and whose CRC-8 is right.
bool ParseFrameHeader(const std::string& bytes, std::size_t at, FrameHeader& header) {
  if (at + 6 > bytes.size() || !IsFrameSync(bytes, at)) return false;
  const unsigned sizeCode = Byte(bytes, at + 2) >> 4;
  const unsigned rateCode = Byte(bytes, at + 2) & 0x0F;
  const unsigned layout = Byte(bytes, at + 3);
  // Refuses the reserved values: size code 0, rate code 15, channel assignment above 10,
  // sample-size code 3 and the reserved low bit.
  if (sizeCode == 0 || rateCode == 15 || (layout >> 4) > 10 || ((layout >> 1) & 7) == 3 ||
      (layout & 1)) {
    return false;
  }
  header.variable = (Byte(bytes, at + 1) & 1) != 0;
  std::size_t end = at + 4;
  if (!ReadCodedNumber(bytes, end, header.number)) return false;
  header.blockSize = BlockSizeOfCode(sizeCode, bytes, end);
  if (header.blockSize == 0) return false;
  // Rate codes 12, 13 and 14 carry one or two more bytes after the block size, which the CRC-8
  // must cover.
  end += rateCode == 12 ? 1 : (rateCode == 13 || rateCode == 14) ? 2 : 0;
  if (end >= bytes.size()) return false;
  // The byte right after the header fields is the CRC-8 of everything from the sync.
  return Crc8(bytes, at, end - at) == Byte(bytes, end);
}

// ---- The layout before the audio.

// Any ID3v2 tags before "fLaC", skipped by their own sizes.
bool SkipId3v2(const ByteSource& file, std::uint64_t& at, std::string& reason) {
  std::string header;
  // Loops so that back-to-back tags are all skipped; it stops at the first 10 bytes not starting
  // "ID3", or at a read that fails, which the magic check then reports as a cut.
  while (file.Read(at, 10, header) && header.compare(0, 3, "ID3") == 0) {
    const std::optional<std::size_t> size = Id3v2TagSize(header);
    if (!size) return Refuse(reason, "the ID3v2 tag before the FLAC stream has a bad size");
    // Id3v2TagSize counts the header, and a v2.4 footer when there is one.
    at += *size;
    if (at > file.Size()) return Refuse(reason, "the ID3v2 tag runs past the end of the file");
  }
  return true;
}

bool CheckBlock(const ByteSource& file, const Block& block, bool first, const std::string& header,
                std::string& reason) {
  if (block.type == kInvalidType) {
    // A frame sync where a block header was expected means the block before it was really the last
    // but lacked its flag.
    if (IsFrameSync(header, 0)) {
      return Refuse(reason, "the last metadata block is not marked as last");
    }
    return Refuse(reason, "a metadata block has the invalid type 127");
  }
  if (block.End() > file.Size()) {
    return Refuse(reason, "a metadata block runs past the end of the file");
  }
  if (first && block.type != kStreamInfo) {
    return Refuse(reason, "the first metadata block is not a STREAMINFO");
  }
  if (!first && block.type == kStreamInfo) {
    return Refuse(reason, "the file has a second STREAMINFO block");
  }
  if (first && block.length != kStreamInfoLength) {
    return Refuse(reason, "the STREAMINFO block has the wrong length");
  }
  return true;
}

bool ReadBlocks(const ByteSource& file, std::uint64_t at, Stream& stream, std::string& reason) {
  std::string header;
  // Reads at least one block and stops after the one flagged last; each block is checked before it
  // is kept, so front() is always the STREAMINFO.
  do {
    if (!file.Read(at, 4, header)) {
      return Refuse(reason, "the file is cut short inside its metadata");
    }
    Block block;
    block.at = at;
    block.type = static_cast<int>(Byte(header, 0) & 0x7F);
    block.last = (Byte(header, 0) & 0x80) != 0;
    block.length = BigEndian(header, 1, 3);
    if (!CheckBlock(file, block, stream.blocks.empty(), header, reason)) return false;
    stream.blocks.push_back(block);
    at = block.End();
  } while (!stream.blocks.back().last);
  stream.audioAt = at;
  // STREAMINFO content is kept for its sample total and maximum frame size.
  return file.Read(stream.blocks.front().at + 4, kStreamInfoLength, stream.streamInfo) ||
         Refuse(reason, "the STREAMINFO block cannot be read");
}

// ---- The audio: its first frame, and a last one that ends the stream.

bool ReadFirstFrame(const ByteSource& file, const Stream& stream, FrameHeader& first,
                    std::string& reason) {
  std::string bytes;
  // Cannot underflow: CheckBlock refused any block ending past the file, so audioAt is at most the
  // size.
  const std::uint64_t room = file.Size() - stream.audioAt;
  if (room < 2) return Refuse(reason, "the file is cut short before its audio");
  const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(room, kMaxFrameHeader));
  if (!file.Read(stream.audioAt, length, bytes)) return Refuse(reason, "the audio cannot be read");
  if (ParseFrameHeader(bytes, 0, first)) return true;
  // A sync at the start whose header fails, with fewer than 16 bytes left, is taken as a truncated
  // file rather than foreign data.
  if (IsFrameSync(bytes, 0) && room < kMaxFrameHeader) {
    return Refuse(reason, "the file is cut short inside its audio");
  }
  return Refuse(reason, "the audio does not start with a FLAC frame");
}

std::uint64_t AudioEnd(const ByteSource& file, std::uint64_t audioAt) {
  std::string tail;
  const std::uint64_t size = file.Size();
  // Only a file with at least 128 bytes after the audio start is checked for a trailing "TAG".
  if (size - audioAt >= kId3v1Size && file.Read(size - kId3v1Size, 3, tail) && tail == "TAG") {
    return size - kId3v1Size;
  }
  return size;
}

// The latest frame header in `window` from which the frames run whole to its end.
bool FindLastFrame(const std::string& window, FrameHeader& last) {
  // Scans back from the last byte, so the latest header that satisfies both tests wins; earlier
  // candidates are tried only when later ones fail.
  for (std::size_t at = window.size(); at-- > 0;) {
    // The 0xFF test is a cheap filter before the full header parse.
    if (window[at] == '\xFF' && ParseFrameHeader(window, at, last) && Crc16(window, at) == 0) {
      return true;
    }
  }
  return false;
}

bool CheckSampleCount(const Stream& stream, const FrameHeader& first, const FrameHeader& last,
                      std::string& reason) {
  // The total sample count is the low 36 bits of the eight bytes from offset 10 of STREAMINFO.
  const std::uint64_t total = BigEndian(stream.streamInfo, 10, 8) & ((std::uint64_t{1} << 36) - 1);
  if (total == 0) return true;  // the encoder did not know
  // With fixed block sizes the frame number times the first frame's block size gives the first
  // sample; e.g. frame 99 of 4096-sample frames starts at 405504 and, adding 4096, ends at 409600.
  const std::uint64_t start = last.variable ? last.number : last.number * first.blockSize;
  const std::uint64_t end = start + last.blockSize;
  if (end < total) {
    return Refuse(reason, "the file is cut short: its audio stops before the last sample");
  }
  if (end > total) return Refuse(reason, "the audio runs longer than its STREAMINFO says");
  return true;
}

bool CheckAudio(const ByteSource& file, Stream& stream, std::string& reason) {
  FrameHeader first;
  if (!ReadFirstFrame(file, stream, first, reason)) return false;
  stream.audioEnd = AudioEnd(file, stream.audioAt);
  // The maximum frame size from STREAMINFO: the last frame must start within that many bytes of
  // audioEnd.
  std::uint64_t reach = BigEndian(stream.streamInfo, 7, 3);
  if (reach == 0) reach = kUnknownFrameSizeWindow;
  // Capped to the audio's length, so the window never starts before audioAt; audioEnd is never
  // below audioAt because AudioEnd drops an ID3v1 tag only when 128 bytes follow audioAt.
  reach = std::min(reach, stream.audioEnd - stream.audioAt);
  std::string window;
  FrameHeader last;
  if (!file.Read(stream.audioEnd - reach, static_cast<std::size_t>(reach), window) ||
      !FindLastFrame(window, last)) {
    // No frame runs whole to the end: cut inside it, or bytes of no frame after it.
    return Refuse(reason, "its last frame is cut short, or unknown bytes follow its audio");
  }
  return CheckSampleCount(stream, first, last, reason);
}

bool ReadStream(const ByteSource& file, Stream& stream, std::string& reason) {
  std::uint64_t at = 0;
  if (!SkipId3v2(file, at, reason)) return false;
  std::string magic;
  if (!file.Read(at, 4, magic)) {
    return Refuse(reason, "the file is cut short before its FLAC stream");
  }
  if (magic != "fLaC") return Refuse(reason, "the file does not hold a FLAC stream");
  return ReadBlocks(file, at + 4, stream, reason) && CheckAudio(file, stream, reason);
}

// ---- The edit.

// The first PADDING block after `after` (an index; -1 for any) that can take
// `growth` bytes (negative: give them back) and stay a block or vanish whole.
int RoomyPadding(const Stream& stream, int after, std::int64_t growth) {
  // `after` of -1 wraps to start the search at block 0.
  for (std::size_t i = static_cast<std::size_t>(after) + 1; i < stream.blocks.size(); ++i) {
    const Block& pad = stream.blocks[i];
    if (pad.type != kPadding) continue;
    const auto length = static_cast<std::int64_t>(pad.length);
    // Fits when the padding can lose `growth` bytes (or gain them when growth is negative) and
    // keep a length a 3-byte field holds; growth equal to its length leaves an empty padding
    // block.
    if (growth <= length && length - growth <= static_cast<std::int64_t>(kMaxBlockLength)) {
      return static_cast<int>(i);
    }
    // Or the growth takes the padding whole, header included, so the block disappears.
    if (growth == length + 4) return static_cast<int>(i);
  }
  return -1;
}

void AddShifted(const Splices& inner, std::uint64_t by, Splices& splices) {
  for (const Splice& splice : inner) {
    // Moves offsets made inside a block's content to file offsets.
    splices.push_back({splice.offset + by, splice.length, splice.bytes});
  }
}

// The comment block's new length, and the padding at `padIndex` giving or
// taking the difference.
void ResizeWithPadding(const Stream& stream, std::size_t commentIndex, std::size_t padIndex,
                       std::uint64_t newLength, std::int64_t growth, const Splices& inner,
                       Splices& splices) {
  const Block& comment = stream.blocks[commentIndex];
  const Block& pad = stream.blocks[padIndex];
  // True when the padding is used up with its 4-byte header.
  const bool vanishes = growth == static_cast<std::int64_t>(pad.length) + 4;
  const bool passLast = vanishes && pad.last;
  // When removed padding was last and directly follows the comment, the comment's whole header is
  // rewritten to take the last flag.
  if (passLast && padIndex == commentIndex + 1) {
    splices.push_back({comment.at, 4, BlockHeader(kVorbisComment, true, newLength)});
  } else {
    // Otherwise only the comment's 3 length bytes change.
    splices.push_back({comment.at + 1, 3, BigEndianBytes(newLength, 3)});
  }
  AddShifted(inner, comment.at + 4, splices);
  if (vanishes) {
    // When the vanishing last padding sits further along, the block just before it becomes last by
    // setting its high bit.
    if (passLast && padIndex != commentIndex + 1) {
      const Block& before = stream.blocks[padIndex - 1];
      splices.push_back({before.at, 1, std::string(1, static_cast<char>(before.type | 0x80))});
    }
    splices.push_back({pad.at, pad.End() - pad.at, std::string()});
    return;
  }
  const auto padLength = static_cast<std::uint64_t>(static_cast<std::int64_t>(pad.length) - growth);
  // Growing: the 3 length bytes plus `growth` bytes of padding content become just the 3 new
  // length bytes; e.g. padding 100 and growth 30 turn 33 bytes into 3, leaving length 70.
  if (growth > 0) {
    splices.push_back(
        {pad.at + 1, 3 + static_cast<std::uint64_t>(growth), BigEndianBytes(padLength, 3)});
  } else {
    // Shrinking: writes the new length and inserts -growth zero bytes; e.g. padding 100 and growth
    // -20 give 120.
    splices.push_back(
        {pad.at + 1, 3,
         BigEndianBytes(padLength, 3) + std::string(static_cast<std::size_t>(-growth), '\0')});
  }
}

bool EditCommentBlock(const ByteSource& file, const Stream& stream, std::size_t index,
                      const WideString& value, Splices& splices, std::string& reason) {
  const Block& block = stream.blocks[index];
  std::string content;
  if (!file.Read(block.at + 4, static_cast<std::size_t>(block.length), content)) {
    return Refuse(reason, "the VORBIS_COMMENT block cannot be read");
  }
  Splices inner;
  if (!EditVorbisComment(content, value, inner, reason)) {
    return Refuse(reason, "the VORBIS_COMMENT block does not parse");
  }
  // No change inside the content: no splices at all.
  if (inner.empty()) return true;
  std::int64_t growth = 0;
  // Growth is the net number of bytes the inner splices add; it may be negative.
  for (const Splice& splice : inner) {
    growth +=
        static_cast<std::int64_t>(splice.bytes.size()) - static_cast<std::int64_t>(splice.length);
  }
  const auto newLength =
      static_cast<std::uint64_t>(static_cast<std::int64_t>(block.length) + growth);
  if (newLength > kMaxBlockLength) {
    return Refuse(reason, "the VORBIS_COMMENT block would outgrow its 16 MiB limit");
  }
  // Same size: only the content edits, with the header left as it was.
  if (growth == 0) {
    AddShifted(inner, block.at + 4, splices);
    return true;
  }
  const int pad = RoomyPadding(stream, static_cast<int>(index), growth);
  if (pad < 0) {
    // No room beside it: the file changes size.
    splices.push_back({block.at + 1, 3, BigEndianBytes(newLength, 3)});
    AddShifted(inner, block.at + 4, splices);
    return true;
  }
  ResizeWithPadding(stream, index, static_cast<std::size_t>(pad), newLength, growth, inner,
                    splices);
  return true;
}

// A new block (with an empty vendor: this tool encoded nothing) in the first
// padding that holds it, else right after STREAMINFO.
bool AddCommentBlock(const Stream& stream, const std::string& utf8, Splices& splices,
                     std::string& reason) {
  const std::string field = "ALBUMSORT=" + utf8;
  // Vendor length 0, a comment count of 1, then the field's length and the field, each length a
  // 32-bit little-endian number.
  const std::string content = LittleEndianBytes(0, 4) + LittleEndianBytes(1, 4) +
                              LittleEndianBytes(field.size(), 4) + field;
  if (content.size() > kMaxBlockLength) return Refuse(reason, "the new value is too long");
  const std::uint64_t size = 4 + content.size();
  const int found = RoomyPadding(stream, -1, static_cast<std::int64_t>(size));
  if (found >= 0) {
    const Block& pad = stream.blocks[static_cast<std::size_t>(found)];
    // Padding of exactly the block's size is replaced outright, and the new block keeps its last
    // flag.
    if (pad.length + 4 == size) {
      splices.push_back(
          {pad.at, size, BlockHeader(kVorbisComment, pad.last, content.size()) + content});
    } else {
      // Otherwise its header and the first `size` content bytes become the new block and a padding
      // header; e.g. padding 1000 and a 50-byte block replace 54 bytes with 54, leaving padding
      // 950.
      splices.push_back({pad.at, 4 + size,
                         BlockHeader(kVorbisComment, false, content.size()) + content +
                             BlockHeader(kPadding, pad.last, pad.length - size)});
    }
    return true;
  }
  const Block& info = stream.blocks.front();
  // When STREAMINFO is the only block, it loses its last flag (its type byte becomes 0) and the
  // new block takes it.
  if (info.last) splices.push_back({info.at, 1, std::string(1, static_cast<char>(kStreamInfo))});
  // A zero-length splice: an insertion right after STREAMINFO that moves the rest of the file.
  splices.push_back(
      {info.End(), 0, BlockHeader(kVorbisComment, info.last, content.size()) + content});
  return true;
}

}  // namespace

bool EditFlacSortAlbum(const ByteSource& file, const WideString& value, Splices& splices,
                       std::string& reason) {
  // Starts empty, so a file that needs no change yields no splices.
  splices.clear();
  std::string utf8;
  // The UTF-8 is used only for a new block, but it is checked up front so an unpaired surrogate is
  // refused either way.
  if (!EncodeUtf8(value, utf8)) {
    return Refuse(reason, "the new value holds an unpaired UTF-16 surrogate");
  }
  Stream stream;
  if (!ReadStream(file, stream, reason)) return false;
  // Only the first VORBIS_COMMENT block is edited.
  for (std::size_t i = 0; i < stream.blocks.size(); ++i) {
    if (stream.blocks[i].type == kVorbisComment) {
      return EditCommentBlock(file, stream, i, value, splices, reason);
    }
  }
  // No comment block and an empty value: nothing to remove, so the file stays as it is.
  if (value.empty()) return true;
  return AddCommentBlock(stream, utf8, splices, reason);
}
