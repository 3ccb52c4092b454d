// What the libraries off Windows share: a text as a new BSTR, and one line
// on stderr for a user to act on, while stdout stays the run's.
#pragma once

#include <string>

#include "library/com.h"

// Null when memory runs out.
BSTR CopyToBstr(const WideString& text);

// "kestrune: WHERE: WHAT" and a line feed. Control characters, which would
// break the line or reach the terminal as commands, are shown as "?".
void ReportOnStderr(const std::string& where, const std::string& what);
