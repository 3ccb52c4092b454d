// The six tags of one audio file, read with TagLib from the format's own
// fields (tag_fields.h), once the file is known to be audio of its format.
#pragma once

#include <optional>
#include <string>

#include "folder/audio_format.h"
#include "folder/tag_fields.h"

// Nothing when the file cannot be read or is not really audio of `format`;
// `reason` then says why. Opening it never blocks.
std::optional<AudioTags> ReadAudioTags(const std::string& path, AudioFormat format,
                                       std::string* reason = nullptr);

// Keeps TagLib's diagnostics off stdout and stderr.
void SilenceTagLib();
