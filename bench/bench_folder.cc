// The folder library against the cost of reading it: /PretendWrite over a
// folder of small MP3 files (copies of one with varied tags) next to a
// minimal program that opens each file with TagLib and reads the six tags
// once, in one thread, at 10,000 and 100,000 files (on 100 albums at both
// sizes), with the files in the page cache (warm) and after dropping it
// (cold). Each run is a child process of its own, for its time and its peak
// memory. Then /RealWrite on a fresh copy of the 10,000, whose tags have
// room in their padding, and over copies of each sample format, with the
// way the write went: in place, or through a new file.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tdebuglistener.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "testing/id3_builder.h"

extern char** environ;

namespace {

std::string SyncSafe(std::size_t n) {
  return {static_cast<char>((n >> 21) & 0x7F), static_cast<char>((n >> 14) & 0x7F),
          static_cast<char>((n >> 7) & 0x7F), static_cast<char>(n & 0x7F)};
}

std::string TextFrame(const std::string& id, const std::string& text) {
  const std::string data = std::string(1, '\0') + text;
  const auto n = data.size();
  return id + std::string{'\0', '\0', static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)} +
         std::string(2, '\0') + data;
}

std::string Audio(const std::string& sample) { return AudioAfterTag(FileContent(sample)); }

void MakeLibrary(const std::string& root, std::size_t files, const std::string& audio,
                 std::size_t padding = 512) {
  for (std::size_t i = 0; i < files; ++i) {
    // As many albums at every size, so that the album table does not grow.
    const std::size_t album = i % 100;
    const std::string artist = "Artist " + std::to_string(album / 5);
    const std::string folder = root + "/" + artist + "/Album " + std::to_string(album);
    if (i < 100) std::system(("mkdir -p '" + folder + "'").c_str());
    const std::string frames = TextFrame("TPE1", artist) +
                               TextFrame("TALB", "The Album " + std::to_string(album)) +
                               TextFrame("TIT2", "Track " + std::to_string(i)) +
                               TextFrame("TYER", std::to_string(1960 + album % 60));
    std::ofstream out(folder + "/" + std::to_string(i) + ".mp3", std::ios::binary);
    out << "ID3" << '\x03' << '\0' << '\0' << SyncSafe(frames.size() + padding) << frames
        << std::string(padding, '\0') << audio;
  }
}

// Reads each file's six tags once with TagLib, as plainly as it can be done.
std::size_t ReadOnce(const std::string& folder) {
  std::size_t files = 0;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return 0;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      files += ReadOnce(path);
      continue;
    }
    TagLib::MPEG::File file(path.c_str(), false);
    const TagLib::ID3v2::Tag* tag = file.ID3v2Tag();
    if (tag == nullptr) continue;
    std::size_t units = 0;
    for (const char* id : {"TPE1", "TPE2", "TALB", "TSOA", "TIT2", "TDRC"}) {
      const auto& frames = tag->frameListMap()[id];
      if (!frames.isEmpty()) units += frames.front()->toString().size();
    }
    files += units > 0;
  }
  return files;
}

std::size_t Count(const std::string& path, const std::string& text) {
  std::ifstream file(path, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(file)), {});
  std::size_t count = 0;
  for (std::size_t at = content.find(text); at != std::string::npos;
       at = content.find(text, at + 1)) {
    ++count;
  }
  return count;
}

ino_t Inode(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// Empties the page cache before a cold run: all of it as root; otherwise
// only the library's files are dropped (their folders and the programs stay
// cached), and `whole` says so.
void DropCaches(const std::string& folder, bool& whole) {
  sync();
  FILE* control = std::fopen("/proc/sys/vm/drop_caches", "w");
  whole = control != nullptr && std::fputs("3", control) >= 0;
  if (control != nullptr && std::fclose(control) != 0) whole = false;
  if (whole) return;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string path = folder + "/" + entry->d_name;
    if (entry->d_type == DT_DIR) {
      DropCaches(path, whole);
      continue;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
  }
  closedir(dir);
}

// /RealWrite over `library` (a folder of files that all need a change),
// made afresh before each run by `make`; false when a file was not changed.
bool MeasureWrites(const char* name, const std::string& library, std::size_t files,
                   const std::string& first, const std::function<void()>& make) {
  ino_t before = 0;
  const Measured real = InChild([&] { return RunTool(library, "/RealWrite"); },
                                [&] {
                                  make();
                                  before = Inode(first);
                                });
  const bool inPlace = Inode(first) == before;
  const std::size_t changed = Count(library + ".out", "Changed \"");
  std::printf("%7zu %-22s %9.3f %11.0f %13ld  %s\n", files, name, real.seconds,
              static_cast<double>(files) / real.seconds, real.peakKiB,
              inPlace ? "in place" : "new file");
  return real.ok && changed == files;
}

}  // namespace

int main() {
  class Silent : public TagLib::DebugListener {
   public:
    void printMessage(const TagLib::String&) override {}
  } silent;
  TagLib::setDebugListener(&silent);

  char base[] = "/tmp/kestrune-bench-folder-XXXXXX";
  if (mkdtemp(base) == nullptr) return 1;
  const std::string audio = Audio(KESTRUNE_SAMPLE_MP3);
  std::printf("%7s %-24s %9s %11s %13s\n", "files", "run", "seconds", "files/s", "peak RSS KiB");
  bool ok = true;
  bool wholeCache = true;
  constexpr long kMostKiB = 48 * 1024;
  for (std::size_t files : {std::size_t{10000}, std::size_t{100000}}) {
    const std::string library = std::string(base) + "/" + std::to_string(files);
    MakeLibrary(library, files, audio);
    // As a library is when it is sorted: not written in the last seconds,
    // whose files a second pass would parse again.
    sleep(4);
    const auto line = [files](const char* name, const Measured& m) {
      std::printf("%7zu %-24s %9.3f %11.0f %13ld\n", files, name, m.seconds,
                  static_cast<double>(files) / m.seconds, m.peakKiB);
    };
    const auto readOnce = [&] { return ReadOnce(library) == files ? 0 : 1; };
    const auto pretend = [&] { return RunTool(library, "/PretendWrite"); };
    const auto cold = [&] { DropCaches(library, wholeCache); };

    InChild(readOnce, {}, 1);  // warm the page cache
    const Measured warmRead = InChild(readOnce);
    const Measured warmPretend = InChild(pretend);
    const std::size_t wouldChange = Count(library + ".out", "Would change \"");
    const Measured coldRead = InChild(readOnce, cold, 3);
    const Measured coldPretend = InChild(pretend, cold, 3);
    ok = ok && warmRead.ok && warmPretend.ok && coldRead.ok && coldPretend.ok &&
         wouldChange == files && warmPretend.peakKiB <= kMostKiB && coldPretend.peakKiB <= kMostKiB;
    line("TagLib read, warm", warmRead);
    line("/PretendWrite, warm", warmPretend);
    line("TagLib read, cold", coldRead);
    line("/PretendWrite, cold", coldPretend);
    std::printf("%7zu %-24s %9.2f   (goal 1.00)\n", files, "pretend / read, warm",
                warmPretend.seconds / warmRead.seconds);
    std::printf("%7zu %-24s %9.2f   (goal 0.90)\n", files, "pretend / read, cold",
                coldPretend.seconds / coldRead.seconds);

    if (files == 10000) {
      const Measured real = InChild([&] { return RunTool(library + "-real", "/RealWrite"); },
                                    [&] {
                                      std::system(("rm -rf '" + library + "-real'; cp -a '" +
                                                   library + "' '" + library + "-real'")
                                                      .c_str());
                                    });
      const std::size_t changed = Count(library + "-real.out", "Changed \"");
      ok = ok && real.ok && changed == files;
      line("/RealWrite, in place", real);
      std::system(("rm -rf '" + library + "-real'").c_str());
    }
    std::system(("rm -rf '" + library + "'").c_str());
  }
  std::printf("(peak memory goal: %ld KiB at most; cold: %s)\n", kMostKiB,
              wholeCache ? "the whole page cache dropped before each run"
                         : "not root, so only the library's files were dropped from the page "
                           "cache before each run; its folders stayed cached");

  // Every format of the sample library, 500 copies each.
  constexpr std::size_t kCopies = 500;
  const std::string samples = KESTRUNE_SAMPLE_LIBRARY;
  const struct {
    const char* name;
    std::string sample;  // empty: an MP3 without padding
  } formats[] = {
      {"MP3, no padding", ""},
      {"FLAC", "/Pink Floyd/The Wall/02 Hey You.flac"},
      {"M4A", "/Queen/A Night at the Opera/01 Death on Two Legs.m4a"},
      {"Ogg Vorbis", "/Queen/A Night at the Opera/02 Lazing on a Sunday Afternoon.ogg"},
      {"WMA", "/Various Artists/The Summer Hits/01 Sunny.wma"},
      {"WAV", "/Various Artists/The Summer Hits/02 Breeze.wav"},
      {"AIFF", "/Queen/Jazz/01 Mustapha.aiff"},
  };
  std::printf("\n%7s %-22s %9s %11s %13s  %s\n", "files", "/RealWrite of", "seconds", "files/s",
              "peak RSS KiB", "how");
  for (const auto& format : formats) {
    const std::string library = std::string(base) + "/format";
    const std::string extension =
        format.sample.empty() ? ".mp3" : format.sample.substr(format.sample.rfind('.'));
    const auto make = [&] {
      std::system(("rm -rf '" + library + "'").c_str());
      if (format.sample.empty()) {
        MakeLibrary(library, kCopies, audio, 0);
        return;
      }
      std::system(("mkdir -p '" + library + "'").c_str());
      std::ifstream in(samples + format.sample, std::ios::binary);
      const std::string content((std::istreambuf_iterator<char>(in)), {});
      for (std::size_t i = 0; i < kCopies; ++i) {
        std::ofstream(library + "/" + std::to_string(i) + extension, std::ios::binary) << content;
      }
    };
    make();
    std::string first = library + "/0" + extension;
    if (format.sample.empty()) first = library + "/Artist 0/Album 0/0.mp3";
    ok = MeasureWrites(format.name, library, kCopies, first, make) && ok;
  }
  std::system(("rm -rf '" + std::string(base) + "'").c_str());
  if (!ok) std::fprintf(stderr, "a run did not do what it should\n");
  return ok ? 0 : 1;
}
