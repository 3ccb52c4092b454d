// The six tags of one audio file, read with TagLib from the format's own
// fields (tag_fields.h), once the file is known to be audio of its format.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "folder/audio_format.h"
#include "folder/tag_fields.h"

// Which file a path names and whether it has changed: two equal versions
// are the same file with the same content, as far as the system can tell.
struct FileVersion {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modified = 0, changed = 0;  // nanoseconds since the epoch
  bool operator==(const FileVersion& other) const;
  bool operator!=(const FileVersion& other) const { return !(*this == other); }
  bool SameFile(const FileVersion& other) const {
    return device == other.device && inode == other.inode;
  }
};
FileVersion VersionOf(const struct stat& status);

// Nothing when the file cannot be read or is not really audio of `format`;
// `reason` then says why. Opening it never blocks. `version`, when given, is
// the file's as it was opened, before a byte of it was read.
std::optional<AudioTags> ReadAudioTags(const std::string& path, AudioFormat format,
                                       std::string* reason = nullptr,
                                       FileVersion* version = nullptr);

// Keeps TagLib's diagnostics off stdout and stderr.
void SilenceTagLib();
