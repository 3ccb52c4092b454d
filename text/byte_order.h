// Integers as files store them, for every reader and writer of bytes: the
// tag editors, the iTunesDB scan and the tests' own readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The integer of `count` bytes (1 to 8) at `at`, which the caller has
// checked to lie inside its buffer.
inline std::uint64_t LittleEndian(const unsigned char* at, int count) {
  std::uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = value << 8 | at[i];
  return value;
}
inline std::uint64_t BigEndian(const unsigned char* at, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | at[i];
  return value;
}
inline std::uint64_t LittleEndian(const std::string& bytes, std::size_t at, int count) {
  return LittleEndian(reinterpret_cast<const unsigned char*>(bytes.data()) + at, count);
}
inline std::uint64_t BigEndian(const std::string& bytes, std::size_t at, int count) {
  return BigEndian(reinterpret_cast<const unsigned char*>(bytes.data()) + at, count);
}

// The inverses: `value`'s low `count` bytes.
inline std::string LittleEndianBytes(std::uint64_t value, int count) {
  std::string out(static_cast<std::size_t>(count), '\0');
  for (int i = 0; i < count; ++i)
    out[static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
  return out;
}
inline std::string BigEndianBytes(std::uint64_t value, int count) {
  std::string out(static_cast<std::size_t>(count), '\0');
  for (int i = 0; i < count; ++i) {
    out[static_cast<std::size_t>(count - 1 - i)] = static_cast<char>(value >> (8 * i));
  }
  return out;
}
