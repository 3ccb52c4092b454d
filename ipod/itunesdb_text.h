// The text fields of an iTunesDB as its bytes hold them. libgpod reads a
// field that is not valid UTF-16 (or UTF-8, which a field may say it is)
// as cut short or as no field at all, and a NUL inside one ends it there;
// its save then writes the field as it read it. So a database whose text
// libgpod cannot read whole must not be saved through it.
#pragma once

#include <cstddef>
#include <string>

// Which text field libgpod would not read as the bytes hold it, as a
// reason; empty when every one reads whole, or when the records do not add
// up (libgpod then judges the file itself). Little-endian databases only.
std::string TextLibgpodCannotRead(const unsigned char* bytes, std::size_t size);
