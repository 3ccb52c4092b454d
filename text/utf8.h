// Arguments and the iPod's database hold UTF-8 bytes; the tool works in
// UTF-16.
#pragma once

#include <cstdint>
#include <string>

#include "text/wide.h"

// Every ill-formed sequence (a stray or missing continuation byte, an
// overlong form, an encoded surrogate, a value past U+10FFFF) becomes one
// U+FFFD, so that no input is lost silently or read out of bounds.
WideString Utf8ToWide(const char* text);

// A lone surrogate has no UTF-8 form and becomes U+FFFD; everything else,
// pairs included, is exact, so that a text read and written back is the same.
std::string WideToUtf8(const WideString& text);

// Appends the UTF-8 bytes of `point` (up to U+10FFFF; a lone half of a pair
// gets the three bytes its value would have).
void AppendUtf8(std::uint32_t point, std::string& out);
