/*
 * Copies a text into a new BSTR, and writes one prefixed, single-line report on stderr.
 */
#include "library/host_objects.h"

#include <cstdio>

BSTR CopyToBstr(const WideString& text) {
  // The copy is sized by the text's length, not by a terminating null.
  return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

void ReportOnStderr(const std::string& where, const std::string& what) {
  std::string line = "kestrune: " + where + ": " + what;
  for (char& c : line) {
    const auto unit = static_cast<unsigned char>(c);
    if (unit < 0x20 || unit == 0x7F) c = '?';
  }
  line += "\n";
  std::fputs(line.c_str(), stderr);
}
