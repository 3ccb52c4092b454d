// Every parser of bytes from a file, under libFuzzer: the first byte picks
// the parser, the rest is the file. A parser may refuse anything; it must
// never read out of bounds, loop, or give splices that do not apply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "folder/ape_edit.h"
#include "folder/asf_edit.h"
#include "folder/flac_edit.h"
#include "folder/id3_file_edit.h"
#include "folder/id3v2_edit.h"
#include "folder/mp4_edit.h"
#include "folder/mpeg_audio.h"
#include "folder/ogg_edit.h"
#include "folder/splice.h"
#include "folder/vorbis_comment.h"
#include "ipod/database_scan.h"
#include "text/utf8.h"

namespace {

const WideString kValue = WIDE("1979 Wall \u00E9\U0001F3B5");

// What an edit that succeeded gives must apply to the file it read.
void CheckSplices(const std::string& file, const Splices& splices) {
  if (!SplicesAreOrdered(splices, file.size())) std::abort();
  (void)ApplySplices(file, splices);
}

using Edit = bool (*)(const ByteSource&, const WideString&, Splices&, std::string&);

void RunEdit(Edit edit, const std::string& file) {
  StringSource source(file);
  Splices splices;
  std::string reason;
  if (edit(source, kValue, splices, reason)) CheckSplices(file, splices);
}

bool EditApeOrAdd(const ByteSource& file, const WideString& value, Splices& splices,
                  std::string& reason) {
  return EditApeSortAlbum(file, value, ApeTagMissing::Add, splices, reason);
}

bool EditWav(const ByteSource& file, const WideString& value, Splices& splices,
             std::string& reason) {
  return EditChunkId3SortAlbum(file, false, value, splices, reason);
}

bool EditAiff(const ByteSource& file, const WideString& value, Splices& splices,
              std::string& reason) {
  return EditChunkId3SortAlbum(file, true, value, splices, reason);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string file(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 13) {
    case 0:
      RunEdit(EditLeadingId3SortAlbum, file);
      break;
    case 1:
      RunEdit(EditFlacSortAlbum, file);
      break;
    case 2:
      RunEdit(EditOggSortAlbum, file);
      break;
    case 3:
      RunEdit(EditMp4SortAlbum, file);
      break;
    case 4:
      RunEdit(EditApeOrAdd, file);
      break;
    case 5:
      RunEdit(EditAsfSortAlbum, file);
      break;
    case 6:
      RunEdit(EditWav, file);
      break;
    case 7:
      RunEdit(EditAiff, file);
      break;
    case 8: {
      Splices splices;
      std::string reason;
      if (EditVorbisComment(file, kValue, splices, reason)) CheckSplices(file, splices);
      break;
    }
    case 9: {
      (void)Id3v2TagSize(file);
      (void)EditSortAlbumFrame(file, kValue);
      break;
    }
    case 10: {
      StringSource source(file);
      std::string reason;
      const std::uint64_t end = AudioEnd(source);
      (void)CheckMpegAudio(source, 0, end, file.size() % 2 == 0, reason);
      (void)CheckTtaAudio(source, 0, end, reason);
      break;
    }
    case 11: {
      // Whatever comes in, a valid text goes back the same way.
      const WideString text = Utf8ToWide(file.c_str());
      if (Utf8ToWide(WideToUtf8(text).c_str()) != text) std::abort();
      break;
    }
    case 12:
      (void)ScanDatabase(reinterpret_cast<const unsigned char*>(file.data()), file.size());
      break;
  }
  return 0;
}
