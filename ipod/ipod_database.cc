#include "ipod/ipod_database.h"

#include <dirent.h>
#include <fcntl.h>
#include <gpod/itdb.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include "ipod/database_scan.h"
#include "library/host_objects.h"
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
// The file is mapped, not read, and let go before libgpod reads it.
// Also scans what libgpod would not keep.
bool Inspect(const std::string& path, bool compressed, DatabaseScan& scan, std::string& reason) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0) {
    reason = "the database cannot be read (" + std::string(std::strerror(errno)) + ")";
    if (fd >= 0) close(fd);
    return false;
  }
  const auto size = static_cast<std::size_t>(status.st_size);
  void* map = size >= 12 ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
  close(fd);
  const auto* bytes = static_cast<const unsigned char*>(map);
  bool whole = false;
  if (map == MAP_FAILED ||
      (std::memcmp(bytes, "mhbd", 4) != 0 && std::memcmp(bytes, "dbhm", 4) != 0)) {
    reason = "the database is not an iTunesDB (it is empty, cut short or damaged)";
  } else {
    const bool little = bytes[0] == 'm';
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) {
      length |= static_cast<std::uint32_t>(bytes[little ? 8 + i : 11 - i]) << (8 * i);
    }
    // A compressed database gives the length of what it unpacks to.
    whole = compressed || length == size;
    if (!whole) {
      reason = "the database is cut short or has bytes after its end (it says " +
               std::to_string(length) + " bytes, the file has " + std::to_string(size) + ")";
    } else if (little && !compressed) {
      scan = ScanDatabase(bytes, size);
    }
  }
  if (map != MAP_FAILED) munmap(map, size);
  return whole;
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

// The text of the string after <key>`key`</key> in a property list.
std::string PlistString(const std::string& plist, const std::string& key) {
  const std::size_t at = plist.find("<key>" + key + "</key>");
  if (at == std::string::npos) return "";
  const std::size_t value = plist.find_first_not_of(" \t\r\n", at + key.size() + 11);
  if (value == std::string::npos || plist.compare(value, 8, "<string>") != 0) return "";
  const std::size_t end = plist.find("</string>", value);
  return end == std::string::npos ? "" : plist.substr(value + 8, end - value - 8);
}

// Why libgpod cannot write a database that this model accepts; empty when
// it can. Newer models need an sqlite library, a compressed database or a
// signature libgpod cannot make; the Classic and the third and fourth Nano
// need a checksum made from the FireWire GUID, which must be on the iPod.
std::string ModelRefusal(const Itdb_Device* device, const std::string& mountPoint) {
  const Itdb_IpodInfo* info = itdb_device_get_ipod_info(device);
  const Itdb_IpodGeneration generation =
      info != nullptr ? info->ipod_generation : ITDB_IPOD_GENERATION_UNKNOWN;
  bool needsChecksum = false;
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
      needsChecksum = true;
      break;
    case ITDB_IPOD_GENERATION_UNKNOWN:
      return "the iPod's model is unknown (iPod_Control/Device/SysInfo names none that libgpod "
             "knows), so libgpod cannot tell which database it accepts";
    default:
      return std::string("libgpod cannot write a database that this model (") +
             itdb_info_get_ipod_generation_string(generation) + ") accepts";
  }
  // Where the iPod describes itself in SysInfoExtended, libgpod takes the
  // checksum from there (no DBVersion counts as 0: none) and the GUID too.
  const std::string extended = ReadSmallFile(mountPoint + "/iPod_Control/Device/SysInfoExtended");
  bool writesChecksum = needsChecksum;
  std::string guid;
  if (!extended.empty()) {
    const long dbVersion = std::max(PlistInteger(extended, "DBVersion"), 0L);
    if (dbVersion > 3) {
      return "libgpod cannot write the database version this iPod asks for (" +
             std::to_string(dbVersion) + ")";
    }
    writesChecksum = dbVersion == 3;
    guid = PlistString(extended, "FireWireGUID");
  } else {
    GText fromSysInfo(itdb_device_get_sysinfo(device, "FirewireGuid"));
    if (fromSysInfo) guid = fromSysInfo.get();
  }
  // A model that needs a checksum shows an empty library without one.
  if (needsChecksum && !writesChecksum) {
    return "iPod_Control/Device/SysInfoExtended gives a database version without the checksum "
           "this model needs, and libgpod would save the database without one";
  }
  if (writesChecksum && guid.empty()) {
    return "this model needs a checksum made from its FireWire GUID, which is in neither "
           "iPod_Control/Device/SysInfo nor SysInfoExtended";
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

constexpr char kTemporaryPrefix[] = ".kestrune-";

// Removes the new databases of runs that were stopped before they renamed
// them over `target` (their process is gone).
void RemoveStaleTemporaries(const std::string& target) {
  const std::size_t slash = target.rfind('/');
  const std::string folder = target.substr(0, slash);
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) return;
  const std::string prefix = target.substr(slash + 1) + kTemporaryPrefix;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    if (pid > 0 && pid != getpid() && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      unlink((folder + "/" + name).c_str());
    }
  }
  closedir(listing);
}

// The new database with the old one's mode, on the disk.
bool Settle(const std::string& temporary, const std::string& target, std::string& reason) {
  struct stat old {};
  const int fd = open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    reason = "it cannot be opened (" + std::string(std::strerror(errno)) + ")";
    return false;
  }
  // A vfat iPod keeps no modes; elsewhere the old one's stay.
  if (stat(target.c_str(), &old) == 0) (void)fchmod(fd, old.st_mode & 07777);
  const bool synced = fsync(fd) == 0;
  if (!synced) reason = "it cannot be flushed (" + std::string(std::strerror(errno)) + ")";
  close(fd);
  return synced;
}

void SyncFolder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// libgpod repeats some warnings for every track: each once.
void ReportOnce(const gchar* message) {
  static std::set<std::string> reported;
  std::string line = message != nullptr ? message : "";
  while (!line.empty() && line.back() == '\n') line.pop_back();
  if (reported.insert(line).second) ReportOnStderr("libgpod", line);
}

void PrintToStderr(const gchar* text) { ReportOnce(text); }

void LogToStderr(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
  ReportOnce(message);
}

}  // namespace

void RouteLibgpodMessages() {
  g_set_print_handler(PrintToStderr);
  g_log_set_default_handler(LogToStderr, nullptr);
}

struct CIpodDatabase::State {
  ~State() {
    if (itdb != nullptr) itdb_free(itdb);
  }
  Itdb_iTunesDB* itdb = nullptr;
  std::vector<Itdb_Track*> tracks;
  std::string path;
  bool compressed = false;
  FileVersion version;
  std::string readProblem;
  DatabaseScan scan;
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
  auto state = std::make_unique<State>();
  state->path = DatabasePath(mountPoint, state->compressed);
  if (state->path.empty()) {
    reason =
        "libgpod finds iPod_Control/iTunes/iTunesDB only under these very names, and this "
        "file system tells letter case apart";
    return nullptr;
  }
  if (!Inspect(state->path, state->compressed, state->scan, reason)) return nullptr;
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
  // libgpod gives the database all the same when it skipped a damaged
  // playlist or could not read an On-The-Go playlist, whose file its save
  // then removes.
  if (error != nullptr) {
    state->readProblem = "libgpod reported damage while reading (" +
                         TakeMessage(error, "no reason") +
                         "), and a save would drop what it skipped";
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
  // Where libgpod read a damaged text as none or cut short, the text as the
  // bytes hold it, with U+FFFD for what is damaged.
  const auto damaged = m_State->scan.damaged.find(index);
  if (damaged != m_State->scan.damaged.end()) {
    for (const auto& [field, value] : damaged->second) {
      switch (field) {
        case kTitleField:
          tags.name = value;
          break;
        case kAlbumField:
          tags.album = value;
          break;
        case kArtistField:
          tags.artist = value;
          break;
        case kAlbumArtistField:
          tags.albumArtist = value;
          break;
        case kSortAlbumField:
          tags.sortAlbum = value;
          break;
        default:
          break;
      }
    }
  }
  return tags;
}

const std::string& CIpodDatabase::WriteRefusal() {
  if (!m_Refusal) {
    m_Refusal = m_State->readProblem;
    if (m_Refusal->empty()) m_Refusal = m_State->scan.problem;
    if (m_Refusal->empty() && m_State->compressed) {
      // Only the newer models, refused below, read the compressed one.
      m_Refusal =
          "the iPod holds a compressed database (iTunesCDB), which libgpod reads in place of "
          "iTunesDB, and a save would put it in place of the iTunesDB this model reads";
    }
    if (m_Refusal->empty()) m_Refusal = AccessRefusal(m_MountPoint, m_State->path);
    if (m_Refusal->empty()) m_Refusal = ModelRefusal(m_State->itdb->device, m_MountPoint);
    if (m_Refusal->empty()) m_Refusal = ArtworkRefusal(m_State->itdb);
  }
  return *m_Refusal;
}

WideString CIpodDatabase::SetSortAlbum(std::size_t index, const WideString& value) {
  Itdb_Track* track = m_State->tracks[index];
  g_free(track->sort_album);
  // No field at all, as libgpod keeps one that was never set.
  track->sort_album = value.empty() ? nullptr : g_strdup(WideToUtf8(value).c_str());
  m_Changed = true;
  return Utf8ToWide(track->sort_album != nullptr ? track->sort_album : "");
}

bool CIpodDatabase::Save(std::string& reason) {
  if (!m_Changed) return true;
  const auto unchanged = [this] {
    FileVersion now;
    return VersionOf(m_State->path, now) && now == m_State->version;
  };
  const char* changed =
      "it changed on the iPod during the run (another program saved it); run again";
  if (!unchanged()) {
    reason = changed;
    return false;
  }
  // Through a link, the file it points to.
  GText real(realpath(m_State->path.c_str(), nullptr));
  const std::string target = real ? real.get() : m_State->path;
  RemoveStaleTemporaries(target);
  // libgpod writes the new database under a name of ours; it takes the old
  // one's name only once whole on the disk and only if no other program
  // saved meanwhile, which the seconds a large save takes leave room for.
  const std::string temporary = target + kTemporaryPrefix + std::to_string(getpid());
  GError* error = nullptr;
  if (!itdb_write_file(m_State->itdb, temporary.c_str(), &error)) {
    unlink(temporary.c_str());
    reason = TakeMessage(error, "libgpod gave no reason");
    return false;
  }
  bool placed = Settle(temporary, target, reason);
  if (beforeRename) beforeRename();
  if (placed && !unchanged()) {
    reason = changed;
    placed = false;
  }
  if (placed && rename(temporary.c_str(), target.c_str()) != 0) {
    reason = "it cannot take the old one's place (" + std::string(std::strerror(errno)) + ")";
    placed = false;
  }
  if (!placed) {
    unlink(temporary.c_str());
    return false;
  }
  SyncFolder(target.substr(0, target.rfind('/')));
  // What libgpod's own save does next: the plays it added to the tracks
  // kept as "Play Counts.bak", the files of the On-The-Go playlists it read
  // into the database removed.
  GError* tidying = nullptr;
  if (!itdb_rename_files(m_MountPoint.c_str(), &tidying)) {
    ReportOnStderr(m_MountPoint, "the database was saved, but then: " +
                                     TakeMessage(tidying, "libgpod gave no reason"));
  } else if (tidying != nullptr) {
    g_error_free(tidying);
  }
  VersionOf(m_State->path, m_State->version);
  m_Changed = false;
  return true;
}
