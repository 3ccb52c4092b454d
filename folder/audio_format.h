// The audio formats of the folder library, by the extension of a file's
// name.
#pragma once

#include <optional>
#include <string>

enum class AudioFormat { Mpeg, Adts, TrueAudio, Wav, Aiff, Mp4, Flac, Ogg, Asf, Ape, Mpc, WavPack };

// The format a file name claims by its extension (any case); none for a
// file that is not a library item.
std::optional<AudioFormat> FormatOfName(const std::string& name);
