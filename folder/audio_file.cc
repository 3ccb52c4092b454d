/*
 * Reads the tags of one audio file through TagLib, choosing the TagLib file class from the given
 * AudioFormat. ReadAudioTags opens the path without blocking, refuses anything but a regular file,
 * records its identity in a FileVersion and asks the kernel to prefetch the head and tail. For
 * MPEG, ADTS and TTA it first checks that audio frames follow the ID3v2 tag. It then hands the
 * descriptor to a TagLib::FileStream, and ReadStream turns that format's tags into AudioTags. A
 * Refusal carries the reason for any failure back through an optional string pointer.
 */
#include "folder/audio_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/asffile.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/tdebuglistener.h>
#include <taglib/tfilestream.h>
#include <taglib/trueaudiofile.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "folder/file_source.h"
#include "folder/id3v2_edit.h"
#include "folder/mpeg_audio.h"
#include "folder/tag_fields.h"

namespace {

// Two frames in a row where the audio should start, or the file ends after
// the first: text, other formats and files cut inside their tag have none.
bool LooksLikeAudioAfterTag(int fd, AudioFormat format) {
  constexpr std::size_t kHead = 4096;
  std::string bytes;
  if (!ReadBytes(fd, 0, kHead, bytes)) return false;
  // A missing ID3v2 tag counts as size 0, so the audio must then start at byte 0.
  const std::size_t tagSize = Id3v2TagSize(bytes).value_or(0);
  // `bytes` holds the file from `base` on.
  std::size_t base = 0;
  // When the tag leaves fewer than 64 bytes of a full 4096-byte window, the window is read again
  // from the tag's end. A shorter read means the whole file is already held.
  if (bytes.size() == kHead && tagSize + 64 > kHead) {
    if (!ReadBytes(fd, tagSize, kHead, bytes)) return false;
    base = tagSize;
  }
  // Offset of the audio within the window.
  const std::size_t audio = tagSize - base;
  if (audio >= bytes.size()) return false;
  if (format == AudioFormat::TrueAudio) return bytes.compare(audio, 4, "TTA1") == 0;
  // Taggers sometimes leave zeros between the tag and the first frame.
  const std::size_t at = bytes.find_first_not_of('\0', audio);
  if (at == std::string::npos) return false;
  const bool adts = format == AudioFormat::Adts;
  // A length of 0 means no frame header was found there.
  const std::size_t length = FrameLength(bytes, at, adts);
  if (length == 0) return false;
  // If the second frame's header is not wholly in the window, 8 bytes after the first frame are
  // read. An empty result, meaning the file ends after the first frame, also counts.
  if (at + length + 8 > bytes.size()) {
    if (!ReadBytes(fd, base + at + length, 8, bytes)) return false;
    return bytes.empty() || FrameLength(bytes, 0, adts) != 0;
  }
  return FrameLength(bytes, at + length, adts) != 0;
}

// Asks the kernel for the parts every reader here reads, the head and the
// tail (ID3v1, APE, an MP4's index at its end), all at once, so that a slow
// disk gets them as one batch of requests instead of one seek after another.
void HintReads(int fd, off_t size) {
  // Files up to 192 KiB are hinted whole. A 1 MiB file gets its first 128 KiB and its last 64 KiB.
  constexpr off_t kHead = off_t{128} * 1024, kTail = off_t{64} * 1024;
  if (size <= kHead + kTail) {
    posix_fadvise(fd, 0, size, POSIX_FADV_WILLNEED);
    return;
  }
  posix_fadvise(fd, 0, kHead, POSIX_FADV_WILLNEED);
  posix_fadvise(fd, size - kTail, kTail, POSIX_FADV_WILLNEED);
}

template <typename File>
bool HasAudio(File& file) {
  return file.isValid() && file.audioProperties() != nullptr &&
         file.audioProperties()->sampleRate() > 0;
}

// Why an item is not a track, when it is not.
class Refusal {
 public:
  explicit Refusal(std::string* reason) : m_Reason(reason) {}
  // Returns nullopt, so a reader can write `return refuse(...)`. A null reason pointer simply
  // drops the text.
  std::nullopt_t operator()(const std::string& why) const {
    if (m_Reason != nullptr) *m_Reason = why;
    return std::nullopt;
  }

 private:
  std::string* m_Reason;
};

std::optional<AudioTags> ReadMpegFamily(TagLib::FileStream& stream, AudioFormat format,
                                        const Refusal& refuse) {
  if (format == AudioFormat::TrueAudio) {
    // The false argument skips TagLib's reading of audio properties; LooksLikeAudioAfterTag has
    // already checked the frames.
    TagLib::TrueAudio::File file(&stream, false);
    if (!file.isValid()) return refuse("TagLib cannot read it as TTA");
    const AudioTags v2 = FromId3v2(file.ID3v2Tag());
    const AudioTags v1 = file.hasID3v1Tag() ? FromId3v1(file.ID3v1Tag()) : AudioTags();
    // Merge gets a pointer only for the tags the file has.
    return Merge(file.hasID3v2Tag() ? &v2 : nullptr, file.hasID3v1Tag() ? &v1 : nullptr, nullptr);
  }
  TagLib::MPEG::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
  if (!file.isValid()) return refuse("TagLib cannot read it as MPEG audio");
  const AudioTags v2 = FromId3v2(file.ID3v2Tag());
  const AudioTags v1 = file.hasID3v1Tag() ? FromId3v1(file.ID3v1Tag()) : AudioTags();
  // MPEG files may also carry an APE tag, which TTA files here do not give.
  const AudioTags ape = file.hasAPETag() ? FromApe(file.APETag()) : AudioTags();
  return Merge(file.hasID3v2Tag() ? &v2 : nullptr, file.hasID3v1Tag() ? &v1 : nullptr,
               file.hasAPETag() ? &ape : nullptr);
}

template <typename File>
std::optional<AudioTags> ReadXiphFile(TagLib::FileStream& stream) {
  // Properties are read, because HasAudio decides by the sample rate.
  File file(&stream, true);
  if (!HasAudio(file)) return std::nullopt;
  return FromXiph(file.tag());
}

std::optional<AudioTags> ReadStream(TagLib::FileStream& stream, AudioFormat format,
                                    const Refusal& refuse) {
  const char* const kUnreadable = "TagLib finds no audio in it that it can read";
  switch (format) {
    case AudioFormat::Mpeg:
    case AudioFormat::Adts:
    case AudioFormat::TrueAudio:
      return ReadMpegFamily(stream, format, refuse);
    case AudioFormat::Wav: {
      TagLib::RIFF::WAV::File file(&stream, true);
      if (!HasAudio(file)) return refuse(kUnreadable);
      return file.hasID3v2Tag() ? FromId3v2(file.ID3v2Tag()) : AudioTags();
    }
    case AudioFormat::Aiff: {
      TagLib::RIFF::AIFF::File file(&stream, true);
      if (!HasAudio(file)) return refuse(kUnreadable);
      return file.hasID3v2Tag() ? FromId3v2(file.tag()) : AudioTags();
    }
    case AudioFormat::Mp4: {
      TagLib::MP4::File file(&stream, true);
      if (!HasAudio(file)) return refuse(kUnreadable);
      return FromMp4(file.tag());
    }
    case AudioFormat::Flac: {
      TagLib::FLAC::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), true);
      if (!HasAudio(file)) return refuse(kUnreadable);
      return FromXiph(file.xiphComment());
    }
    case AudioFormat::Ogg:
      // The extension does not tell the codec; the stream does.
      if (auto tags = ReadXiphFile<TagLib::Ogg::Vorbis::File>(stream)) return tags;
      if (auto tags = ReadXiphFile<TagLib::Ogg::Opus::File>(stream)) return tags;
      if (auto tags = ReadXiphFile<TagLib::Ogg::Speex::File>(stream)) return tags;
      if (auto tags = ReadXiphFile<TagLib::Ogg::FLAC::File>(stream)) return tags;
      return refuse(kUnreadable);
    case AudioFormat::Asf: {
      TagLib::ASF::File file(&stream, true);
      if (!HasAudio(file)) return refuse(kUnreadable);
      return FromAsf(file.tag());
    }
    case AudioFormat::Ape: {
      TagLib::APE::File file(&stream, true);
      if (!HasAudio(file)) return refuse(kUnreadable);
      return FromApe(file.APETag());
    }
    case AudioFormat::Mpc: {
      TagLib::MPC::File file(&stream, true);
      if (!HasAudio(file)) return refuse(kUnreadable);
      return FromApe(file.APETag());
    }
    case AudioFormat::WavPack: {
      TagLib::WavPack::File file(&stream, true);
      if (!HasAudio(file)) return refuse(kUnreadable);
      return FromApe(file.APETag());
    }
  }
  return refuse(kUnreadable);
}

}  // namespace

// Equal only when the device, inode, size and both times, in nanoseconds, all match.
bool FileVersion::operator==(const FileVersion& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified == other.modified && changed == other.changed;
}

FileVersion VersionOf(const struct stat& status) {
  const auto nanoseconds = [](const timespec& at) {
    // For example, 2 s and 5 ns give 2000000005.
    return static_cast<std::int64_t>(at.tv_sec) * 1000000000 + at.tv_nsec;
  };
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
          static_cast<std::uint64_t>(status.st_size), nanoseconds(status.st_mtim),
          nanoseconds(status.st_ctim)};
}

std::optional<AudioTags> ReadAudioTags(const std::string& path, AudioFormat format,
                                       std::string* reason, FileVersion* version) {
  const Refusal refuse(reason);
  // Never blocking: a FIFO or a device swapped in for a file is no track.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // The reason includes the system's text for errno.
  if (fd < 0) return refuse("it cannot be opened (" + std::string(std::strerror(errno)) + ")");
  struct stat status {};
  // The descriptor is closed by hand on every refusal here, because no FileStream owns it yet.
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return refuse("it is not a regular file");
  }
  // The version comes from the same descriptor that is read, taken before any reading.
  if (version != nullptr) *version = VersionOf(status);
  HintReads(fd, status.st_size);
  const bool mpegFamily = format == AudioFormat::Mpeg || format == AudioFormat::Adts ||
                          format == AudioFormat::TrueAudio;
  // Only the MPEG family gets this check before TagLib sees the file.
  if (mpegFamily && !LooksLikeAudioAfterTag(fd, format)) {
    close(fd);
    return refuse(format == AudioFormat::TrueAudio ? "no TTA audio starts where its audio should"
                  : format == AudioFormat::Adts    ? "no AAC frames start where its audio should"
                                                   : "no MPEG audio frames start where its audio "
                                                     "should");
  }
  // TagLib owns the descriptor from here on.
  TagLib::FileStream stream(fd, true);
  // The stream, and with it the descriptor, is released when this function returns.
  return ReadStream(stream, format, refuse);
}

// Installs a listener that drops every TagLib debug message. It is a function-local static, so it
// outlives the pointer TagLib keeps to it.
void SilenceTagLib() {
  class Silent : public TagLib::DebugListener {
   public:
    void printMessage(const TagLib::String&) override {}
  };
  static Silent silent;
  TagLib::setDebugListener(&silent);
}
