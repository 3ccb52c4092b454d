/*
 * Converts between UTF-8 bytes and UTF-16 code units. Utf8ToWide decodes a null-terminated byte
 * string, giving U+FFFD for each invalid lead and each cut-short sequence. WideToUtf8 joins valid
 * surrogate pairs and replaces lone halves with U+FFFD. AppendUtf8 then encodes each code point in
 * one to four bytes. AppendCodePoint splits points above U+FFFF back into a pair.
 */
#include "text/utf8.h"

#include <cstdint>

namespace {

constexpr WideChar kReplacement = 0xFFFD;

void AppendCodePoint(WideString& out, std::uint32_t point) {
  if (point < 0x10000) {
    out.push_back(static_cast<WideChar>(point));
  } else {
    point -= 0x10000;
    out.push_back(static_cast<WideChar>(0xD800 + (point >> 10)));
    out.push_back(static_cast<WideChar>(0xDC00 + (point & 0x3FF)));
  }
}

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

WideString Utf8ToWide(const char* text) {
  WideString out;
  const auto* at = reinterpret_cast<const unsigned char*>(text);
  while (*at != 0) {
    const unsigned char lead = *at;
    int length;
    std::uint32_t point;
    // The lowest value each length may carry, and the range of its second
    // byte, which rules out overlong forms, surrogates and values too large.
    unsigned char low = 0x80, high = 0xBF;
    if (lead < 0x80) {
      out.push_back(lead);
      ++at;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      point = lead & 0x0F;
      // E0 needs A0 or more, which rules out three-byte forms of points below 0x800. ED stops at
      // 9F, so nothing in D800 to DFFF decodes.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      point = lead & 0x07;
      // F0 needs 90 or more, excluding points below 0x10000; F4 stops at 8F, keeping points at or
      // below 0x10FFFF.
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      // Bytes 80 to C1 and F5 to FF cannot start a valid sequence; each gives one U+FFFD.
      out.push_back(kReplacement);
      ++at;
      continue;
    }
    ++at;
    int taken = 1;
    for (; taken < length; ++taken, ++at) {
      const unsigned char byte = *at;
      // On a break, at stays on the offending byte, which is read again as a new lead: E2 82 41
      // gives U+FFFD then "A". The terminating null fails both checks, so a cut-off sequence never
      // reads past the end.
      if (taken == 1 ? (byte < low || byte > high) : !IsContinuation(byte)) break;
      point = (point << 6) | (byte & 0x3F);
    }
    if (taken == length) {
      AppendCodePoint(out, point);
    } else {
      out.push_back(kReplacement);
    }
  }
  return out;
}

std::string WideToUtf8(const WideString& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t point = text[i];
    // A high half pairs only with a low half directly after it; either half alone becomes U+FFFD,
    // bytes EF BF BD.
    if (point >= 0xD800 && point <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      point = 0x10000 + ((point - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
      ++i;
    } else if (point >= 0xD800 && point <= 0xDFFF) {
      point = kReplacement;
    }
    AppendUtf8(point, out);
  }
  return out;
}

// U+00E9 gives C3 A9, and U+20AC gives E2 82 AC.
void AppendUtf8(std::uint32_t point, std::string& out) {
  if (point < 0x80) {
    out.push_back(static_cast<char>(point));
  } else if (point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (point >> 6)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else if (point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  }
}
