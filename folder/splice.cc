/*
 * Checks and applies an editor's splices, serves file bytes from memory, and encodes wide text for
 * containers. ApplySplices relies on splices that have passed SplicesAreOrdered, since it copies
 * the original around them in one forward pass. Both encoders share one walk over the units that
 * refuses a surrogate without its partner.
 */
#include "folder/splice.h"

#include "text/utf8.h"

bool StringSource::Read(std::uint64_t offset, std::size_t length, std::string& bytes) const {
  // Testing offset first keeps size - offset from wrapping: with 10 bytes, offset 8 and length 3
  // fail because 3 > 2.
  if (offset > m_Bytes.size() || length > m_Bytes.size() - offset) return false;
  bytes.assign(m_Bytes, static_cast<std::size_t>(offset), length);
  return true;
}

std::string ApplySplices(const std::string& original, const Splices& splices) {
  std::string out;
  std::size_t at = 0;
  for (const Splice& splice : splices) {
    const auto offset = static_cast<std::size_t>(splice.offset);
    // Copies the untouched gap since the previous splice, so offsets must never go backwards;
    // "abcdef" with {2, 1, "XY"} gives "ab", then "XY", then at = 3 and "def", so "abXYdef".
    out.append(original, at, offset - at);
    out += splice.bytes;
    at = offset + static_cast<std::size_t>(splice.length);
  }
  out.append(original, at, std::string::npos);
  return out;
}

bool SplicesAreOrdered(const Splices& splices, std::uint64_t size) {
  std::uint64_t end = 0;
  for (const Splice& splice : splices) {
    // offset < end rejects splices that are unsorted or overlap while letting touching ones
    // through; offset > size is tested before size - offset so that the subtraction cannot wrap.
    if (splice.offset < end || splice.offset > size || splice.length > size - splice.offset) {
      return false;
    }
    end = splice.offset + splice.length;
  }
  return true;
}

namespace {

bool IsHigh(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLow(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Every character of `value` as a code point; false at a lone surrogate.
template <typename Emit>
bool ForEachCodePoint(const WideString& value, Emit emit) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto unit = static_cast<std::uint32_t>(value[i]) & 0xFFFF;
    if (IsLow(unit)) return false;
    if (!IsHigh(unit)) {
      emit(unit);
      continue;
    }
    if (i + 1 == value.size()) return false;
    const auto low = static_cast<std::uint32_t>(value[i + 1]) & 0xFFFF;
    if (!IsLow(low)) return false;
    // The pair D83C DFB5 gives 0x10000 + (0x3C << 10) + 0x3B5 = 0x1F3B5.
    emit(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    ++i;
  }
  return true;
}

}  // namespace

bool EncodeUtf8(const WideString& value, std::string& utf8) {
  utf8.clear();
  return ForEachCodePoint(value, [&utf8](std::uint32_t c) { AppendUtf8(c, utf8); });
}

bool EncodeUtf16Le(const WideString& value, std::string& bytes) {
  bytes.clear();
  // This pass only validates; the units are then written unchanged, low byte first, pairs
  // included.
  if (!ForEachCodePoint(value, [](std::uint32_t) {})) return false;
  for (WideChar unit : value) {
    const auto code = static_cast<std::uint32_t>(unit);
    bytes.push_back(static_cast<char>(code & 0xFF));
    bytes.push_back(static_cast<char>((code >> 8) & 0xFF));
  }
  return true;
}
