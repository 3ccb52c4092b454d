/*
 * Maps a file name to the audio format its extension claims, by lookup in a fixed table.
 */
#include "folder/audio_format.h"

#include <cctype>

std::optional<AudioFormat> FormatOfName(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  // A name with no dot, or whose last dot is its first character (as in ".mp3"), has no extension
  // and so no format; "a.b.FLAC" uses only the part after the last dot.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string extension = name.substr(dot + 1);
  // Lowercased byte by byte through unsigned char, so "MP3" matches "mp3" and non-ASCII bytes
  // never reach tolower as negative values.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const struct {
    const char* extension;
    AudioFormat format;
  } kFormats[] = {
      {"mp3", AudioFormat::Mpeg},   {"aac", AudioFormat::Adts}, {"tta", AudioFormat::TrueAudio},
      {"wav", AudioFormat::Wav},    {"aif", AudioFormat::Aiff}, {"aiff", AudioFormat::Aiff},
      {"m4a", AudioFormat::Mp4},    {"m4b", AudioFormat::Mp4},  {"mp4", AudioFormat::Mp4},
      {"flac", AudioFormat::Flac},  {"ogg", AudioFormat::Ogg},  {"oga", AudioFormat::Ogg},
      {"opus", AudioFormat::Ogg},   {"spx", AudioFormat::Ogg},  {"wma", AudioFormat::Asf},
      {"asf", AudioFormat::Asf},    {"ape", AudioFormat::Ape},  {"mpc", AudioFormat::Mpc},
      {"wv", AudioFormat::WavPack},
  };
  // A linear search; an extension missing from the table, including the empty one of a name ending
  // in a dot, gives none.
  for (const auto& entry : kFormats) {
    if (extension == entry.extension) return entry.format;
  }
  return std::nullopt;
}
