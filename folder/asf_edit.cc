/*
 * Computes, without writing anything, the byte splices that set the WM/AlbumSortOrder attribute of
 * an ASF file to a new value. EditAsfSortAlbum reads the header object into a Layout, a flat tree
 * of Nodes with the header as node 0, then its objects and the header extension's objects, and
 * collects every sort attribute found in the extended content description, metadata and metadata
 * library objects. CheckBody then checks that the data and trailing objects fill the file.
 * EditAttributes records the value edit, Absorb lets a padding object take up the size change, and
 * AddSizes rewrites the enclosing sizes, counts and the file size from the per-node growth fields.
 * All splice offsets refer to the unedited file.
 */
#include "folder/asf_edit.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

constexpr std::uint64_t kObjectHead = 24;     // GUID and size
constexpr std::uint64_t kHeaderHead = 30;     // and the object count and two reserved bytes
constexpr std::uint64_t kExtensionHead = 46;  // and a reserved GUID and word, and the data size
constexpr std::uint64_t kDataHead = 50;       // and the file id, packet count and reserved word
constexpr std::uint64_t kFilePropertiesSize = 104;
constexpr std::uint64_t kContentDescriptionHead = 34;  // and five string lengths
// Headers over 64 MiB are refused, so the whole header fits in one string and casting its offsets
// to size_t stays in range.
constexpr std::uint64_t kMaxHeader = 64u << 20;
// Largest value of a 2-byte field; it caps both the stored bytes of the new value and the
// attribute count of the extended content description.
constexpr std::uint64_t kMaxCount = 0xFFFF;

// GUIDs as files store them: the first three groups little-endian.
std::string StoredGuid(const char* text) {
  // Byte i of the stored GUID comes from hex pair kOrder[i] of the text with its dashes removed:
  // the first four pairs reversed, the next two swapped, the two after that swapped, and the last
  // eight kept in order.
  static const int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string hex;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c != '-') hex.push_back(*c);
  }
  std::string bytes(16, '\0');
  for (std::size_t i = 0; i < 16; ++i) {
    const std::size_t from = 2 * static_cast<std::size_t>(kOrder[i]);
    // std::stoi throws on a pair that is not hex; every caller shown passes a literal GUID.
    bytes[i] = static_cast<char>(std::stoi(hex.substr(from, 2), nullptr, 16));
  }
  return bytes;
}

const std::string& HeaderGuid() {
  // Built once on first use; a function-local static does not depend on the order in which
  // namespace-scope objects are initialized.
  static const std::string kGuid = StoredGuid("75B22630-668E-11CF-A6D9-00AA0062CE6C");
  return kGuid;
}

const std::string& DataGuid() {
  static const std::string kGuid = StoredGuid("75B22636-668E-11CF-A6D9-00AA0062CE6C");
  return kGuid;
}

const std::string& ExtendedContentGuid() {
  static const std::string kGuid = StoredGuid("D2D0A440-E307-11D2-97F0-00A0C95EA850");
  return kGuid;
}

// What an object is, as far as the edit cares; kOther objects are not parsed but are still sized
// and counted.
enum class Kind {
  kOther,
  kHeader,
  kFileProperties,
  kHeaderExtension,
  kContentDescription,
  kExtendedContent,
  kMetadata,
  kMetadataLibrary,
  kPadding,
};

// TagLib knows the attribute objects only where they belong: the metadata
// ones inside the header extension, the rest directly in the header.
Kind KindOf(const std::string& header, std::uint64_t at, bool inExtension) {
  struct Known {
    std::string guid;
    Kind kind;
    bool inExtension;
  };
  // The padding GUID appears twice so padding is found both directly in the header and inside the
  // extension. A known GUID in the wrong place gives kOther, so a metadata object directly in the
  // header is neither parsed nor edited.
  static const std::vector<Known> kKnown = {
      {StoredGuid("8CABDCA1-A947-11CF-8EE4-00C00C205365"), Kind::kFileProperties, false},
      {StoredGuid("5FBF03B5-A92E-11CF-8EE3-00C00C205365"), Kind::kHeaderExtension, false},
      {StoredGuid("75B22633-668E-11CF-A6D9-00AA0062CE6C"), Kind::kContentDescription, false},
      {ExtendedContentGuid(), Kind::kExtendedContent, false},
      {StoredGuid("C5F8CBEA-5BAF-4877-8467-AA8C44FA4CCA"), Kind::kMetadata, true},
      {StoredGuid("44231C94-9498-49D1-A141-1D134E457054"), Kind::kMetadataLibrary, true},
      {StoredGuid("1806D474-CADF-4509-A4BA-9AABCB96AAE8"), Kind::kPadding, false},
      {StoredGuid("1806D474-CADF-4509-A4BA-9AABCB96AAE8"), Kind::kPadding, true},
  };
  for (const Known& known : kKnown) {
    // Compares 16 bytes at `at`; ParseChildren calls this only after checking that at least 24
    // bytes remain before the parent's end.
    if (known.inExtension == inExtension && header.compare(at, 16, known.guid) == 0) {
      return known.kind;
    }
  }
  return Kind::kOther;
}

// Adds a signed change to an unsigned size through two's-complement wraparound, so Grown(100, -30)
// gives 70.
std::uint64_t Grown(std::uint64_t value, std::int64_t growth) {
  return value + static_cast<std::uint64_t>(growth);
}

std::int64_t Signed(std::uint64_t value) { return static_cast<std::int64_t>(value); }

// An object of the header, or the header itself (node 0).
struct Node {
  // Offset of the object within the header string, which is also its offset in the file, since the
  // header starts the file.
  std::uint64_t at = 0;
  // Total size as stored, including the 24-byte object head.
  std::uint64_t size = 0;
  Kind kind = Kind::kOther;
  // Index in Layout::nodes of the enclosing node: 0 for the header's own objects, and for node 0
  // itself.
  std::size_t parent = 0;
  std::int64_t growth = 0;  // of its own bytes, not counting its children's
  // Net number of attributes or child objects added or removed; AddSizes applies it to the count
  // right after the object head.
  std::int64_t countChange = 0;
  // Set when Absorb removes a padding object whole, so AddSizes writes no size into bytes that are
  // going away.
  bool removed = false;
};

// One WM/AlbumSortOrder attribute.
struct Attribute {
  // Index in Layout::nodes of the object holding the record.
  std::size_t node = 0;
  // File offset of the record's first byte; length spans the whole record.
  std::uint64_t at = 0;
  std::uint64_t length = 0;
  // Offset of the 2-byte value type.
  std::uint64_t typeAt = 0;
  std::uint64_t lengthAt = 0;
  // The value length is 2 bytes wide in the extended content description and 4 in the metadata
  // objects.
  int lengthWidth = 0;
  std::uint64_t valueAt = 0;
  std::uint64_t valueLength = 0;
};

// Everything parsed from the header. The index fields are 0 when absent, which cannot clash with a
// real object because node 0 is always the header itself.
struct Layout {
  std::string header;  // the header object, which starts the file
  std::vector<Node> nodes;
  std::vector<Attribute> sorts;  // in the order TagLib reads them; it shows the first
  std::size_t fileProperties = 0;
  std::size_t extendedContent = 0;
  // Number of header extensions seen, not an index.
  std::size_t extensions = 0;
};

// Stores the reason and returns false, so a caller can write `return Fail(...)`.
bool Fail(std::string& reason, const char* why) {
  reason = why;
  return false;
}

// The attribute name as EncodeUtf16Le encodes it, without a terminating NUL pair, built once on
// first use.
const std::string& SortName() {
  static const std::string kName = [] {
    std::string bytes;
    EncodeUtf16Le(WIDE("WM/AlbumSortOrder"), bytes);
    return bytes;
  }();
  return kName;
}

// As TagLib reads a name: trailing NUL pairs dropped, then an odd byte.
bool IsSortName(const std::string& header, std::uint64_t at, std::uint64_t length) {
  // For example, a 36-byte name whose last two bytes are zero is compared as 34 bytes, the length
  // of SortName().
  while (length >= 2 && header[at + length - 1] == '\0' && header[at + length - 2] == '\0') {
    length -= 2;
  }
  // An odd length left over drops its last byte, so 35 becomes 34; the compare then matches only
  // when exactly SortName()'s bytes remain.
  length -= length % 2;
  return header.compare(at, length, SortName()) == 0;
}

// TagLib reads numbers by their type, not by the stored length, so any
// other length would make it lose its place.
bool FitsType(std::uint64_t type, std::uint64_t length, bool extendedContent) {
  // Text, byte and GUID values are taken at their stored length. A boolean is 4 bytes in the
  // extended content description but 2 in the metadata objects, and any type above 6 is refused.
  switch (type) {
    case 0:  // text
    case 1:  // bytes
    case 6:  // GUID
      return true;
    case 2:  // boolean
      return length == (extendedContent ? 4 : 2);
    case 3:
      return length == 4;
    case 4:
      return length == 8;
    case 5:
      return length == 2;
    default:
      return false;
  }
}

// Any kind other than the first two gets the metadata library text; ParseAttributes is reached
// only for the three kinds that hold attributes.
const char* NotAddingUp(Kind kind) {
  switch (kind) {
    case Kind::kExtendedContent:
      return "the extended content description does not add up";
    case Kind::kMetadata:
      return "the metadata object does not add up";
    default:
      return "the metadata library does not add up";
  }
}

// Walks the attribute records of one extended content description, metadata or metadata library
// node and appends each record named WM/AlbumSortOrder to layout.sorts in file order. Every
// subtraction is end minus a position already checked not to pass end, so no step reads beyond the
// object.
bool ParseAttributes(Layout& layout, std::size_t index, std::string& reason) {
  // The reference stays valid because this function pushes only to layout.sorts, never to
  // layout.nodes.
  const Node& node = layout.nodes[index];
  const std::string& h = layout.header;
  const bool extended = node.kind == Kind::kExtendedContent;
  const std::uint64_t end = node.at + node.size;
  // The object must hold at least its head and the 2-byte attribute count.
  if (node.size < kObjectHead + 2) return Fail(reason, NotAddingUp(node.kind));
  const std::uint64_t count = LittleEndian(h, node.at + kObjectHead, 2);
  std::uint64_t at = node.at + kObjectHead + 2;
  for (std::uint64_t i = 0; i < count; ++i) {
    Attribute attribute;
    attribute.node = index;
    attribute.at = at;
    std::uint64_t nameAt = 0;
    std::uint64_t nameLength = 0;
    // Extended content record: name length (2), name, type (2), value length (2), value.
    if (extended) {
      if (end - at < 2) return Fail(reason, NotAddingUp(node.kind));
      nameLength = LittleEndian(h, at, 2);
      nameAt = at + 2;
      // Room is needed for the name plus the 4 bytes of type and value length.
      if (end - nameAt < nameLength + 4) return Fail(reason, NotAddingUp(node.kind));
      attribute.typeAt = nameAt + nameLength;
      attribute.lengthAt = attribute.typeAt + 2;
      attribute.lengthWidth = 2;
      attribute.valueAt = attribute.lengthAt + 2;
    } else {
      // Language and stream, name length, type, value length, name, value.
      if (end - at < 12) return Fail(reason, NotAddingUp(node.kind));
      // Bytes 0 to 3 hold the language and stream numbers, which are neither read nor edited.
      nameLength = LittleEndian(h, at + 4, 2);
      attribute.typeAt = at + 6;
      attribute.lengthAt = at + 8;
      attribute.lengthWidth = 4;
      nameAt = at + 12;
      if (end - nameAt < nameLength) return Fail(reason, NotAddingUp(node.kind));
      attribute.valueAt = nameAt + nameLength;
    }
    attribute.valueLength = LittleEndian(h, attribute.lengthAt, attribute.lengthWidth);
    if (end - attribute.valueAt < attribute.valueLength) {
      return Fail(reason, NotAddingUp(node.kind));
    }
    if (!FitsType(LittleEndian(h, attribute.typeAt, 2), attribute.valueLength, extended)) {
      return Fail(reason, "an attribute's value does not fit its type");
    }
    // For example, an extended content record at 1000 with a 36-byte name has its type at 1038,
    // its length at 1040 and its value at 1042; a 10-byte value gives a record length of 52.
    attribute.length = attribute.valueAt + attribute.valueLength - at;
    // Every sort record is kept, duplicates included, so EditAttributes can reuse the first and
    // remove the rest.
    if (IsSortName(h, nameAt, nameLength)) layout.sorts.push_back(attribute);
    at += attribute.length;
  }
  // TagLib reads the attributes one after another, whatever the object's size says.
  if (at != end) return Fail(reason, NotAddingUp(node.kind));
  return true;
}

// Five 2-byte string lengths follow the object head, and then the strings. The size must be
// exactly 34 plus their sum, so lengths of 10, 0, 0, 0 and 0 need a size of 44.
bool CheckContentDescription(const Layout& layout, const Node& node, std::string& reason) {
  if (node.size < kContentDescriptionHead) {
    return Fail(reason, "the content description does not add up");
  }
  std::uint64_t strings = 0;
  for (std::uint64_t i = 0; i < 5; ++i) {
    strings += LittleEndian(layout.header, node.at + kObjectHead + 2 * i, 2);
  }
  if (kContentDescriptionHead + strings != node.size) {
    return Fail(reason, "the content description does not add up");
  }
  return true;
}

// Declared in advance because ParseChildren and ParseExtension call each other.
bool ParseChildren(Layout& layout, std::size_t parent, std::uint64_t begin, std::string& reason);

// The extension's 4-byte data size at offset 42 must equal its size minus the 46-byte head. Its
// children are then parsed from just after that head.
bool ParseExtension(Layout& layout, std::size_t index, std::string& reason) {
  // A copy, not a reference, because ParseChildren pushes to layout.nodes and may reallocate it.
  const Node node = layout.nodes[index];
  if (node.size < kExtensionHead ||
      LittleEndian(layout.header, node.at + 42, 4) != node.size - kExtensionHead) {
    return Fail(reason, "the header extension's objects do not add up");
  }
  return ParseChildren(layout, index, node.at + kExtensionHead, reason);
}

// Checks one node that was just pushed, according to its kind, and records the indices of objects
// that may appear only once. Padding and kOther need no check.
bool ParseChild(Layout& layout, std::size_t index, std::string& reason) {
  switch (layout.nodes[index].kind) {
    case Kind::kFileProperties:
      // A nonzero index means one was already seen, since index 0 is the header.
      if (layout.fileProperties != 0) {
        return Fail(reason, "the header has more than one file properties object");
      }
      layout.fileProperties = index;
      if (layout.nodes[index].size < kFilePropertiesSize) {
        return Fail(reason, "the file properties object is cut short");
      }
      return true;
    // KindOf gives this kind only outside the extension, so extensions never nest and the
    // recursion goes at most one level deep.
    case Kind::kHeaderExtension:
      // The post-increment tests the old count, so the second extension fails.
      if (layout.extensions++ != 0) return Fail(reason, "the header has two header extensions");
      return ParseExtension(layout, index, reason);
    case Kind::kContentDescription:
      return CheckContentDescription(layout, layout.nodes[index], reason);
    case Kind::kExtendedContent:
      if (layout.extendedContent != 0) {
        return Fail(reason, "the header has two extended content descriptions");
      }
      layout.extendedContent = index;
      return ParseAttributes(layout, index, reason);
    case Kind::kMetadata:
    case Kind::kMetadataLibrary:
      return ParseAttributes(layout, index, reason);
    default:
      return true;
  }
}

// The objects of the header (parent 0) or of its extension, which must fill
// it exactly.
bool ParseChildren(Layout& layout, std::size_t parent, std::uint64_t begin, std::string& reason) {
  const bool inExtension = parent != 0;
  const char* const why = inExtension ? "the header extension's objects do not add up"
                                      : "the header's objects do not add up";
  // Children must end exactly at the parent's end.
  const std::uint64_t end = layout.nodes[parent].at + layout.nodes[parent].size;
  std::uint64_t count = 0;
  // count includes every child, kOther ones too.
  for (std::uint64_t at = begin; at < end; ++count) {
    if (end - at < kObjectHead) return Fail(reason, why);
    Node node;
    node.at = at;
    // The size sits at bytes 16 to 23 of the object head.
    node.size = LittleEndian(layout.header, at + 16, 8);
    // A size under 24 would stall or rewind the walk, and one past the parent's end would overrun
    // it.
    if (node.size < kObjectHead || node.size > end - at) return Fail(reason, why);
    node.kind = KindOf(layout.header, at, inExtension);
    node.parent = parent;
    // Pushed before ParseChild, so any children it parses get larger indices; AddSizes relies on
    // every child coming after its parent.
    layout.nodes.push_back(node);
    if (!ParseChild(layout, layout.nodes.size() - 1, reason)) return false;
    // node is a local copy, so a reallocation of layout.nodes inside ParseChild does not affect
    // this step.
    at += node.size;
  }
  // The header's 4-byte object count at offset 24 must match. The extension's children are checked
  // only for filling it.
  if (!inExtension && count != LittleEndian(layout.header, 24, 4)) return Fail(reason, why);
  return true;
}

// Reads the whole header object into layout and parses it. Fails unless it holds a file properties
// object.
bool ReadHeader(const ByteSource& file, Layout& layout, std::string& reason) {
  std::string head;
  // Only as many GUID bytes as the file holds are compared, so a file shorter than 16 bytes that
  // matches so far is refused by the 30-byte read instead.
  const auto start = static_cast<std::size_t>(std::min<std::uint64_t>(file.Size(), 16));
  if (!file.Read(0, start, head)) return Fail(reason, "the file cannot be read");
  if (HeaderGuid().compare(0, start, head) != 0) {
    return Fail(reason, "the file does not start with an ASF header");
  }
  if (!file.Read(0, kHeaderHead, head)) {
    return Fail(reason, "the file is cut short inside its header");
  }
  Node header;
  // The header size sits at bytes 16 to 23; node 0 keeps offset 0 and parent 0.
  header.size = LittleEndian(head, 16, 8);
  header.kind = Kind::kHeader;
  if (header.size < kHeaderHead) return Fail(reason, "the header's objects do not add up");
  if (header.size > file.Size()) return Fail(reason, "the file is cut short inside its header");
  if (header.size > kMaxHeader) return Fail(reason, "the header is too large to edit");
  if (!file.Read(0, static_cast<std::size_t>(header.size), layout.header)) {
    return Fail(reason, "the file cannot be read");
  }
  // Node 0 must exist before parsing, so that children can name it as their parent.
  layout.nodes.push_back(header);
  if (!ParseChildren(layout, 0, kHeaderHead, reason)) return false;
  // fileProperties stays 0 when none was found, since index 0 is the header.
  if (layout.fileProperties == 0) return Fail(reason, "the header has no file properties object");
  return true;
}

// The data object after the header, and the index objects after it, fill
// the file; the data holds as many packets as it says. Index entries count
// packets or bytes from the first packet, so nothing outside the header
// says where in the file anything is, except the file size.
bool CheckBody(const ByteSource& file, const Layout& layout, std::string& reason) {
  const std::string& h = layout.header;
  const std::uint64_t properties = layout.nodes[layout.fileProperties].at;
  // A set bit 0 in the 4-byte flags at offset 88 of the file properties object refuses the file.
  if ((LittleEndian(h, properties + 88, 4) & 1) != 0) {
    return Fail(reason, "the file is a broadcast stream, whose sizes are not meaningful");
  }
  // The two 4-byte packet sizes at offsets 92 and 96 must agree, so that one size times the packet
  // count gives the data's payload.
  const std::uint64_t packetSize = LittleEndian(h, properties + 92, 4);
  if (packetSize != LittleEndian(h, properties + 96, 4)) {
    return Fail(reason, "the file's data packets are not all of one size");
  }
  const std::uint64_t size = file.Size();
  // The data object must start right after the header, whose size is the length of the header
  // string.
  const std::uint64_t dataAt = h.size();
  if (size == dataAt) return Fail(reason, "the file is cut short after its header");
  std::string data;
  if (!file.Read(dataAt, kDataHead, data)) {
    return Fail(reason, "the file is cut short inside its data object");
  }
  if (data.compare(0, 16, DataGuid()) != 0) {
    return Fail(reason, "the header is not followed by the data object");
  }
  const std::uint64_t dataSize = LittleEndian(data, 16, 8);
  if (dataSize < kDataHead) return Fail(reason, "the data object does not add up");
  if (dataSize > size - dataAt) return Fail(reason, "the file is cut short inside its data object");
  // The packet count is 8 bytes at offset 40 of the data object.
  const std::uint64_t packets = LittleEndian(data, 40, 8);
  const std::uint64_t payload = dataSize - kDataHead;
  // With 3200-byte packets and 10 packets, the data object must be 50 + 32000 = 32050 bytes. A
  // zero packet size allows only an empty data object.
  if (packetSize == 0 ? packets != 0 || payload != 0
                      : payload % packetSize != 0 || payload / packetSize != packets) {
    return Fail(reason, "the data object's size does not match its packets");
  }
  // Objects after the data are checked only so their sizes cover the rest of the file exactly;
  // their contents are not read.
  for (std::uint64_t at = dataAt + dataSize; at < size;) {
    std::string object;
    if (!file.Read(at, kObjectHead, object)) {
      return Fail(reason, "the objects after the data do not add up");
    }
    const std::uint64_t objectSize = LittleEndian(object, 16, 8);
    if (objectSize < kObjectHead) return Fail(reason, "the objects after the data do not add up");
    if (objectSize > size - at) {
      return Fail(reason, "the file is cut short inside an object after the data");
    }
    at += objectSize;
  }
  // Taggers that grow the header leave the size short; a larger one means
  // that the end of the file is missing.
  if (LittleEndian(h, properties + 40, 8) > size) {
    return Fail(reason, "the file is shorter than its file properties say");
  }
  return true;
}

// Adds a splice replacing length bytes at `at` with `bytes`, unless that leaves the header as it
// was. Rewriting a value with itself therefore yields no splice, and an edit that changes nothing
// ends with none at all.
void Change(const std::string& original, std::uint64_t at, std::uint64_t length, std::string bytes,
            Splices& splices) {
  if (length == bytes.size() && original.compare(at, length, bytes) == 0) return;
  splices.push_back({at, length, std::move(bytes)});
}

// The attributes' own bytes: the first sort attribute takes the value where
// it stands, the others go; without one, a new one follows the last of the
// extended content description, which is made when there is none.
bool EditAttributes(Layout& layout, const std::string& stored, Splices& content,
                    std::string& reason) {
  // An empty new value starts as placed, so every sort attribute takes the removal branch.
  bool placed = stored.empty();
  for (const Attribute& sort : layout.sorts) {
    Node& node = layout.nodes[sort.node];
    if (!placed) {
      // The type becomes 0, text, whatever it was before.
      Change(layout.header, sort.typeAt, 2, LittleEndianBytes(0, 2), content);
      Change(layout.header, sort.lengthAt, static_cast<std::uint64_t>(sort.lengthWidth),
             LittleEndianBytes(stored.size(), sort.lengthWidth), content);
      Change(layout.header, sort.valueAt, sort.valueLength, stored, content);
      // For example, an old 10-byte value replaced by 20 stored bytes makes the node grow by 10.
      node.growth += Signed(stored.size()) - Signed(sort.valueLength);
      placed = true;
    } else {
      // Removes the whole record; the offsets are those of the unedited file.
      content.push_back({sort.at, sort.length, std::string()});
      node.growth -= Signed(sort.length);
      --node.countChange;
    }
  }
  if (placed) return true;
  // The new record's name ends in a NUL pair, which IsSortName drops when matching.
  const std::string name = SortName() + std::string(2, '\0');
  // Built in the extended content record layout: name length, name, type 0, value length, value.
  const std::string record = LittleEndianBytes(name.size(), 2) + name + LittleEndianBytes(0, 2) +
                             LittleEndianBytes(stored.size(), 2) + stored;
  // Without an extended content description, a new one holding only this record goes at the end of
  // the header and counts as one more header object.
  if (layout.extendedContent == 0) {
    const std::string object = ExtendedContentGuid() +
                               LittleEndianBytes(kObjectHead + 2 + record.size(), 8) +
                               LittleEndianBytes(1, 2) + record;
    content.push_back({layout.header.size(), 0, object});
    layout.nodes[0].growth += Signed(object.size());
    ++layout.nodes[0].countChange;
    return true;
  }
  Node& node = layout.nodes[layout.extendedContent];
  // A count already at 0xFFFF has no room for one more in its 2 bytes.
  if (LittleEndian(layout.header, node.at + kObjectHead, 2) >= kMaxCount) {
    return Fail(reason, "the extended content description is full");
  }
  // Appended at the object's end; ParseAttributes checked that the last record ends exactly there.
  content.push_back({node.at + node.size, 0, record});
  node.growth += Signed(record.size());
  ++node.countChange;
  return true;
}

// A padding object takes up the attributes' growth or shrinkage, so that
// the header keeps its size: the nearest one that can, losing or gaining
// bytes on the side that faces the edit. It goes only when used up exactly.
void Absorb(Layout& layout, Splices& content) {
  std::int64_t growth = 0;
  // Own growth of every node, the header's included when a new extended content description was
  // added to it.
  for (const Node& node : layout.nodes) growth += node.growth;
  if (growth == 0) return;
  const auto magnitude = static_cast<std::uint64_t>(growth > 0 ? growth : -growth);
  // edit is the lowest splice offset. content is not empty here, because EditAsfSortAlbum returns
  // before this call when there are no splices.
  std::uint64_t edit = content.front().offset;
  for (const Splice& splice : content) edit = std::min(edit, splice.offset);
  std::size_t best = 0;
  std::uint64_t bestDistance = 0;
  for (std::size_t i = 1; i < layout.nodes.size(); ++i) {
    const Node& node = layout.nodes[i];
    if (node.kind != Kind::kPadding) continue;
    // When growing, a padding object can serve if it equals the growth and goes whole, or if its
    // data (size minus 24) holds the growth. When shrinking, any padding object can serve.
    if (growth > 0 && node.size != magnitude && node.size - kObjectHead < magnitude) continue;
    // Distance from edit to the padding's start when the padding lies after it, otherwise from the
    // padding's end back to edit.
    const std::uint64_t distance = node.at >= edit ? node.at - edit : edit - node.at - node.size;
    // On a tie, the earlier node is kept.
    if (best == 0 || distance < bestDistance) {
      best = i;
      bestDistance = distance;
    }
  }
  // With no usable padding, the header grows or shrinks, and AddSizes carries the change into
  // every enclosing size and the file size.
  if (best == 0) return;
  Node& padding = layout.nodes[best];
  // The opposite growth makes the node totals cancel, so AddSizes writes sizes only for the
  // objects between the edit and the padding.
  padding.growth = -growth;
  if (padding.size == magnitude) {
    content.push_back({padding.at, padding.size, std::string()});
    padding.removed = true;
    // Only a padding object directly in the header lowers an object count; the extension has no
    // count.
    if (padding.parent == 0) --layout.nodes[0].countChange;
    return;
  }
  const bool after = padding.at >= edit;
  if (growth > 0) {
    // Bytes are taken from the side nearer the edit. For example, with a padding object at 500 of
    // size 200, a growth of 50 and the edit before it, bytes 524 to 573 go.
    const std::uint64_t at =
        after ? padding.at + kObjectHead : padding.at + padding.size - magnitude;
    content.push_back({at, magnitude, std::string()});
  } else {
    // When shrinking, zeros are inserted on the side facing the edit, so the header keeps its
    // size.
    const std::uint64_t at = after ? padding.at + kObjectHead : padding.at + padding.size;
    content.push_back({at, 0, std::string(static_cast<std::size_t>(magnitude), '\0')});
  }
}

// The sizes and counts that the edit changes, up to the file's size.
void AddSizes(const Layout& layout, std::uint64_t fileSize, Splices& splices) {
  std::vector<std::int64_t> total;
  for (const Node& node : layout.nodes) total.push_back(node.growth);
  // Children always come after their parents, so walking backwards folds each subtree's total into
  // its parent before that parent passes its own total up.
  for (std::size_t i = layout.nodes.size() - 1; i > 0; --i) {
    total[layout.nodes[i].parent] += total[i];
  }
  for (std::size_t i = 0; i < layout.nodes.size(); ++i) {
    const Node& node = layout.nodes[i];
    if (node.removed) continue;
    if (total[i] != 0) {
      // The size field sits at bytes 16 to 23 of every object whose subtree changed.
      splices.push_back({node.at + 16, 8, LittleEndianBytes(Grown(node.size, total[i]), 8)});
    }
    if (node.countChange != 0) {
      // The header's object count is 4 bytes; the attribute counts of the three attribute objects
      // are 2.
      const int width = node.kind == Kind::kHeader ? 4 : 2;
      const std::uint64_t count = LittleEndian(layout.header, node.at + kObjectHead, width);
      splices.push_back({node.at + kObjectHead, static_cast<std::uint64_t>(width),
                         LittleEndianBytes(Grown(count, node.countChange), width)});
    }
    // The extension's data size at offset 42 follows its new size minus the 46-byte head.
    if (node.kind == Kind::kHeaderExtension && total[i] != 0) {
      splices.push_back(
          {node.at + 42, 4, LittleEndianBytes(Grown(node.size, total[i]) - kExtensionHead, 4)});
    }
  }
  // The file size at offset 40 of the file properties object becomes the current size plus the
  // header's net growth; for example, 1000000 bytes with 30 bytes of growth gives 1000030.
  if (total[0] != 0) {
    const std::uint64_t at = layout.nodes[layout.fileProperties].at + 40;
    splices.push_back({at, 8, LittleEndianBytes(Grown(fileSize, total[0]), 8)});
  }
}

}  // namespace

// Fills splices, sorted by offset in the unedited file, with the edits that store value as the
// album sort order. Returns true with no splices when nothing changes, and false with a reason
// otherwise, leaving splices empty.
bool EditAsfSortAlbum(const ByteSource& file, const WideString& value, Splices& splices,
                      std::string& reason) {
  splices.clear();
  std::string text;
  if (!EncodeUtf16Le(value, text)) {
    return Fail(reason, "the new value holds an unpaired UTF-16 surrogate");
  }
  // TagLib drops a string's trailing NULs, so such a value would not read back.
  if (!value.empty() && value.back() == 0) {
    return Fail(reason, "the new value ends in a NUL character");
  }
  // A non-empty value is stored with a terminating NUL pair; an empty one removes the attribute.
  const std::string stored = value.empty() ? std::string() : text + std::string(2, '\0');
  // The stored bytes must fit the 2-byte value length of an extended content record.
  if (stored.size() > kMaxCount) return Fail(reason, "the new value is too long");
  Layout layout;
  // The header and the body must both pass before any splice is made.
  if (!ReadHeader(file, layout, reason) || !CheckBody(file, layout, reason)) return false;
  Splices edit;
  if (!EditAttributes(layout, stored, edit, reason)) return false;
  if (edit.empty()) return true;
  // Order matters: Absorb reads the growth left by EditAttributes and adds its own, and AddSizes
  // needs both.
  Absorb(layout, edit);
  AddSizes(layout, file.Size(), edit);
  // stable_sort keeps splices at the same offset in the order they were added.
  std::stable_sort(edit.begin(), edit.end(),
                   [](const Splice& a, const Splice& b) { return a.offset < b.offset; });
  splices = std::move(edit);
  return true;
}
