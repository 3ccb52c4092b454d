// The six tags from each family of tags, as TagLib reads its fields: ID3v2
// and ID3v1, Vorbis comments, APE items, MP4 atoms, ASF attributes.
#pragma once

#include <cstdint>

#include "text/wide.h"

namespace TagLib {
namespace ID3v1 {
class Tag;
}
namespace ID3v2 {
class Tag;
}
namespace Ogg {
class XiphComment;
}
namespace APE {
class Tag;
}
namespace MP4 {
class Tag;
}
namespace ASF {
class Tag;
}
}  // namespace TagLib

struct AudioTags {
  WideString artist, albumArtist, album, sortAlbum, name;
  std::int32_t year = 0;
  bool operator==(const AudioTags& other) const;
};

AudioTags FromId3v2(const TagLib::ID3v2::Tag* tag);
AudioTags FromId3v1(const TagLib::ID3v1::Tag* tag);
AudioTags FromXiph(TagLib::Ogg::XiphComment* comment);
AudioTags FromApe(TagLib::APE::Tag* tag);
AudioTags FromMp4(TagLib::MP4::Tag* tag);
AudioTags FromAsf(TagLib::ASF::Tag* tag);

// Each field from the first tag that has it: ID3v2, then ID3v1, then APE
// (which has the album sort, as ID3v1 has not). Any may be null.
AudioTags Merge(const AudioTags* v2, const AudioTags* v1, const AudioTags* ape);

// The number formed by the leading digits of a date text; 0 without any.
std::int32_t YearOfDate(const WideString& date);
