#include "ipod/ipod_database.h"

#include <dirent.h>
#include <gpod/itdb.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "text/utf8.h"

namespace {

// g_free for the strings libgpod hands over.
struct GFree {
  void operator()(gchar* text) const { g_free(text); }
};
using GText = std::unique_ptr<gchar, GFree>;

std::string TakeMessage(GError* error, const char* otherwise) {
  if (error == nullptr) return otherwise;
  std::string message = error->message != nullptr ? error->message : otherwise;
  g_error_free(error);
  while (!message.empty() && (message.back() == '.' || message.back() == '\n')) message.pop_back();
  return message;
}

// What identifies one version of the database file: a save renames a new
// file over it, and another program's save does too.
struct FileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  bool operator==(const FileVersion& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
  }
};

bool VersionOf(const std::string& path, FileVersion& version) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return false;
  version = {status.st_dev, status.st_ino, status.st_size, status.st_mtim};
  return true;
}

// The path of the database libgpod will parse, by the names it looks for:
// the compressed one of newer models when there is one, as libgpod prefers
// it. Where letter case matters and the names differ, none.
std::string DatabasePath(const std::string& mountPoint, bool& compressed) {
  GText path(itdb_get_itunescdb_path(mountPoint.c_str()));
  compressed = path != nullptr;
  if (!path) path.reset(itdb_get_itunesdb_path(mountPoint.c_str()));
  return path ? path.get() : "";
}

// libgpod asserts on some headers rather than failing, and reads a file cut
// short after its last whole record as if it were whole: a database must
// start as one, in either byte order, and its length must be the file's.
bool StartsAsDatabase(const std::string& path, bool compressed, std::string& reason) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) {
    reason = "the database cannot be read (" + std::string(std::strerror(errno)) + ")";
    return false;
  }
  const auto size = static_cast<std::uint64_t>(file.tellg());
  unsigned char head[12] = {};
  file.seekg(0);
  if (!file.read(reinterpret_cast<char*>(head), sizeof head) ||
      (std::memcmp(head, "mhbd", 4) != 0 && std::memcmp(head, "dbhm", 4) != 0)) {
    reason = "the database is not an iTunesDB (it is empty, cut short or damaged)";
    return false;
  }
  const bool little = head[0] == 'm';
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) {
    length |= static_cast<std::uint32_t>(head[little ? 8 + i : 11 - i]) << (8 * i);
  }
  // A compressed database gives the length of what it unpacks to.
  if (!compressed && length != size) {
    reason = "the database is cut short or has bytes after its end (it says " +
             std::to_string(length) + " bytes, the file has " + std::to_string(size) + ")";
    return false;
  }
  return true;
}

std::string ReadSmallFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::string content;
  if (file) content.assign(std::istreambuf_iterator<char>(file), {});
  return content;
}

// The integer after <key>`key`</key> in a property list, or -1.
long PlistInteger(const std::string& plist, const std::string& key) {
  const std::size_t at = plist.find("<key>" + key + "</key>");
  if (at == std::string::npos) return -1;
  const std::size_t value = plist.find_first_not_of(" \t\r\n", at + key.size() + 11);
  if (value == std::string::npos || plist.compare(value, 9, "<integer>") != 0) return -1;
  long number = 0;
  std::size_t digit = value + 9;
  for (; digit < plist.size() && plist[digit] >= '0' && plist[digit] <= '9' && number < 1000;
       ++digit) {
    number = number * 10 + (plist[digit] - '0');
  }
  return digit > value + 9 ? number : -1;
}

// Why libgpod cannot write a database that this model accepts; empty when
// it can. Newer models need an sqlite library, a compressed database or a
// signature libgpod cannot make; the Classic and the third and fourth Nano
// need a checksum made from the FireWire GUID, which must be on the iPod.
std::string ModelRefusal(const Itdb_Device* device, const std::string& mountPoint) {
  const Itdb_IpodInfo* info = itdb_device_get_ipod_info(device);
  const Itdb_IpodGeneration generation =
      info != nullptr ? info->ipod_generation : ITDB_IPOD_GENERATION_UNKNOWN;
  const std::string extended = ReadSmallFile(mountPoint + "/iPod_Control/Device/SysInfoExtended");
  const long dbVersion = extended.empty() ? -1 : PlistInteger(extended, "DBVersion");
  bool needsGuid = false;
  switch (generation) {
    case ITDB_IPOD_GENERATION_FIRST:
    case ITDB_IPOD_GENERATION_SECOND:
    case ITDB_IPOD_GENERATION_THIRD:
    case ITDB_IPOD_GENERATION_FOURTH:
    case ITDB_IPOD_GENERATION_PHOTO:
    case ITDB_IPOD_GENERATION_MOBILE:
    case ITDB_IPOD_GENERATION_MINI_1:
    case ITDB_IPOD_GENERATION_MINI_2:
    case ITDB_IPOD_GENERATION_SHUFFLE_1:
    case ITDB_IPOD_GENERATION_SHUFFLE_2:
    case ITDB_IPOD_GENERATION_SHUFFLE_3:
    case ITDB_IPOD_GENERATION_SHUFFLE_4:
    case ITDB_IPOD_GENERATION_NANO_1:
    case ITDB_IPOD_GENERATION_NANO_2:
    case ITDB_IPOD_GENERATION_VIDEO_1:
    case ITDB_IPOD_GENERATION_VIDEO_2:
      break;
    case ITDB_IPOD_GENERATION_NANO_3:
    case ITDB_IPOD_GENERATION_NANO_4:
    case ITDB_IPOD_GENERATION_CLASSIC_1:
    case ITDB_IPOD_GENERATION_CLASSIC_2:
    case ITDB_IPOD_GENERATION_CLASSIC_3:
      needsGuid = true;
      break;
    case ITDB_IPOD_GENERATION_UNKNOWN:
      return "the iPod's model is unknown (iPod_Control/Device/SysInfo names none that libgpod "
             "knows), so libgpod cannot tell which database it accepts";
    default:
      return std::string("libgpod cannot write a database that this model (") +
             itdb_info_get_ipod_generation_string(generation) + ") accepts";
  }
  // The device's own description of its database wins over the model table.
  if (dbVersion > 3) {
    return "libgpod cannot write the database version this iPod asks for (" +
           std::to_string(dbVersion) + ")";
  }
  if (dbVersion == 3) needsGuid = true;
  if (needsGuid) {
    GText guid(itdb_device_get_sysinfo(device, "FirewireGuid"));
    const bool known = (guid && *guid.get() != '\0') ||
                       extended.find("<key>FireWireGUID</key>") != std::string::npos;
    if (!known) {
      return "this model needs a checksum made from its FireWire GUID, which is in neither "
             "iPod_Control/Device/SysInfo nor SysInfoExtended";
    }
  }
  return "";
}

// Covers libgpod saves from what it read of the artwork database, and it
// removes the image files no track it knows refers to: with that database
// unread, a save would lose every cover.
std::string ArtworkRefusal(Itdb_iTunesDB* itdb) {
  if (!itdb_device_supports_artwork(itdb->device)) return "";
  for (GList* it = itdb->tracks; it != nullptr; it = it->next) {
    auto* track = static_cast<Itdb_Track*>(it->data);
    const bool claims = track->has_artwork == 0x01 || track->mhii_link != 0;
    if (claims && !itdb_track_has_thumbnails(track)) {
      return "the iPod's artwork database could not be read whole, and a save would lose covers";
    }
  }
  return "";
}

std::string AccessRefusal(const std::string& mountPoint, const std::string& databasePath) {
  struct statvfs volume {};
  if (statvfs(mountPoint.c_str(), &volume) == 0 && (volume.f_flag & ST_RDONLY) != 0) {
    return "the iPod is mounted read-only";
  }
  const std::string folder = databasePath.substr(0, databasePath.rfind('/'));
  if (access(folder.c_str(), W_OK) != 0) {
    return "the iPod's iTunes folder is not writable (" + std::string(std::strerror(errno)) + ")";
  }
  if (access(databasePath.c_str(), W_OK) != 0) {
    return "the iPod's database is not writable (" + std::string(std::strerror(errno)) + ")";
  }
  return "";
}

// Appends to `path` the entry of that folder called `name` in any letter
// case, as a vfat mount may show it; false when there is none.
bool FindInAnyCase(std::string& path, const char* name) {
  struct stat status {};
  if (stat((path + "/" + name).c_str(), &status) == 0) {
    path += std::string("/") + name;
    return true;
  }
  DIR* folder = opendir(path.c_str());
  if (folder == nullptr) return false;
  std::string found;
  while (const dirent* entry = readdir(folder)) {
    if (strcasecmp(entry->d_name, name) == 0) {
      found = entry->d_name;
      break;
    }
  }
  closedir(folder);
  if (found.empty()) return false;
  path += "/" + found;
  return true;
}

// libgpod prints some notices with g_print, which goes to stdout; stdout is
// the run's, so they go to stderr, as its warnings do, one line each.
void PrintToStderr(const gchar* text) { std::fprintf(stderr, "kestrune: libgpod: %s", text); }

void LogToStderr(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
  std::fprintf(stderr, "kestrune: libgpod: %s\n", message != nullptr ? message : "");
}

}  // namespace

struct CIpodDatabase::State {
  ~State() {
    if (itdb != nullptr) itdb_free(itdb);
  }
  Itdb_iTunesDB* itdb = nullptr;
  std::vector<Itdb_Track*> tracks;
  std::string path;
  FileVersion version;
  std::string readProblem;
};

bool IsIpodMountPoint(const std::string& folder) {
  std::string path = folder;
  for (const char* name : {"iPod_Control", "iTunes", "iTunesDB"}) {
    if (!FindInAnyCase(path, name)) return false;
  }
  return true;
}

std::unique_ptr<CIpodDatabase> CIpodDatabase::Open(const std::string& mountPoint,
                                                   std::string& reason) {
  g_set_print_handler(PrintToStderr);
  g_log_set_default_handler(LogToStderr, nullptr);
  auto state = std::make_unique<State>();
  bool compressed = false;
  state->path = DatabasePath(mountPoint, compressed);
  if (state->path.empty()) {
    reason =
        "libgpod finds iPod_Control/iTunes/iTunesDB only under these very names, and this "
        "file system tells letter case apart";
    return nullptr;
  }
  if (!StartsAsDatabase(state->path, compressed, reason)) return nullptr;
  if (!VersionOf(state->path, state->version)) {
    reason = "the database cannot be read (" + std::string(std::strerror(errno)) + ")";
    return nullptr;
  }
  GError* error = nullptr;
  state->itdb = itdb_parse(mountPoint.c_str(), &error);
  if (state->itdb == nullptr) {
    reason = "libgpod cannot read the database: " +
             TakeMessage(error, "it does not know this format or the file is damaged");
    return nullptr;
  }
  // libgpod gives the database all the same when it could not read an
  // On-The-Go playlist, and its save would then remove the playlist's file.
  if (error != nullptr) {
    state->readProblem = "libgpod could not read what the iPod keeps beside its database (" +
                         TakeMessage(error, "no reason") + "), and a save would remove it unread";
  }
  for (GList* it = state->itdb->tracks; it != nullptr; it = it->next) {
    state->tracks.push_back(static_cast<Itdb_Track*>(it->data));
  }
  return std::unique_ptr<CIpodDatabase>(new CIpodDatabase(mountPoint, std::move(state)));
}

CIpodDatabase::CIpodDatabase(const std::string& mountPoint, std::unique_ptr<State> state)
    : m_MountPoint(mountPoint), m_State(std::move(state)) {}

CIpodDatabase::~CIpodDatabase() = default;

std::size_t CIpodDatabase::TrackCount() const { return m_State->tracks.size(); }

IpodTags CIpodDatabase::Tags(std::size_t index) const {
  const Itdb_Track* track = m_State->tracks[index];
  const auto text = [](const gchar* utf8) { return Utf8ToWide(utf8 != nullptr ? utf8 : ""); };
  IpodTags tags;
  tags.artist = text(track->artist);
  tags.albumArtist = text(track->albumartist);
  tags.album = text(track->album);
  tags.sortAlbum = text(track->sort_album);
  tags.name = text(track->title);
  tags.year = track->year;
  return tags;
}

const std::string& CIpodDatabase::WriteRefusal() {
  if (!m_Refusal) {
    m_Refusal = m_State->readProblem;
    if (m_Refusal->empty()) m_Refusal = AccessRefusal(m_MountPoint, m_State->path);
    if (m_Refusal->empty()) m_Refusal = ModelRefusal(m_State->itdb->device, m_MountPoint);
    if (m_Refusal->empty()) m_Refusal = ArtworkRefusal(m_State->itdb);
  }
  return *m_Refusal;
}

void CIpodDatabase::SetSortAlbum(std::size_t index, const WideString& value) {
  Itdb_Track* track = m_State->tracks[index];
  g_free(track->sort_album);
  // No field at all, as libgpod keeps one that was never set.
  track->sort_album = value.empty() ? nullptr : g_strdup(WideToUtf8(value).c_str());
  m_Changed = true;
}

bool CIpodDatabase::Save(std::string& reason) {
  if (!m_Changed) return true;
  FileVersion now;
  if (!VersionOf(m_State->path, now) || !(now == m_State->version)) {
    reason = "it changed on the iPod during the run (another program saved it); run again";
    return false;
  }
  GError* error = nullptr;
  const bool saved = itdb_write(m_State->itdb, &error) != FALSE;
  FileVersion after;
  const bool replaced = VersionOf(m_State->path, after) && !(after == m_State->version);
  if (!saved && !replaced) {
    reason = TakeMessage(error, "libgpod gave no reason");
    return false;
  }
  if (!saved) {
    // The new database is in place; only libgpod's tidying after it failed.
    std::fprintf(stderr, "kestrune: %s: the database was saved, but then: %s\n",
                 m_MountPoint.c_str(), TakeMessage(error, "a step after it failed").c_str());
  } else if (error != nullptr) {
    g_error_free(error);
  }
  m_State->version = after;
  m_Changed = false;
  return true;
}
