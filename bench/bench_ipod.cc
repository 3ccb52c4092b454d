// The iPod library against libgpod alone, on a database of 20,000 tracks
// that libgpod made: /PretendWrite next to libgpod parsing the database,
// and /RealWrite next to libgpod parsing it, setting every album sort and
// saving it. Each run is a child process of its own, for its time and its
// peak memory; every write starts from the same database.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "testing/ipod_builder.h"

namespace {

constexpr int kTracks = 20000;

std::vector<IpodTrack> Tracks() {
  std::vector<IpodTrack> tracks;
  for (int i = 0; i < kTracks; ++i) {
    // 2,000 albums of ten tracks by 400 artists, none sorted yet.
    const int album = i / 10;
    tracks.push_back({"Artist " + std::to_string(album / 5), "",
                      "The Album " + std::to_string(album), "", "Track " + std::to_string(i),
                      1960 + album % 60});
  }
  return tracks;
}

std::string Read(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), {});
}

int LibgpodParse(const std::string& ipod) {
  Itdb_iTunesDB* itdb = itdb_parse(ipod.c_str(), nullptr);
  if (itdb == nullptr) return 1;
  itdb_free(itdb);
  return 0;
}

int LibgpodWrite(const std::string& ipod) {
  Itdb_iTunesDB* itdb = itdb_parse(ipod.c_str(), nullptr);
  if (itdb == nullptr) return 1;
  for (GList* it = itdb->tracks; it != nullptr; it = it->next) {
    auto* track = static_cast<Itdb_Track*>(it->data);
    g_free(track->sort_album);
    track->sort_album = g_strdup_printf("%d %s", track->year, track->album + 4);
  }
  const bool saved = itdb_write(itdb, nullptr) != FALSE;
  itdb_free(itdb);
  return saved ? 0 : 1;
}

// libgpod alone, as a process of its own like the tool's, so that neither
// inherits the memory of the process that made the database.
int RunAlone(const char* self, const std::string& ipod, const char* what) {
  execl(self, self, what, ipod.c_str(), static_cast<char*>(nullptr));
  return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc == 3) {
    const std::string what = argv[1];
    if (what == "--parse") return LibgpodParse(argv[2]);
    if (what == "--write") return LibgpodWrite(argv[2]);
    return 2;
  }
  char folder[] = "/tmp/kestrune-bench-ipod-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  const std::string ipod = std::string(folder) + "/ipod";
  const std::string made = MakeIpod(ipod, "MA002", Tracks());
  if (!made.empty()) {
    std::fprintf(stderr, "bench_ipod: %s\n", made.c_str());
    return 1;
  }
  const std::string database = ipod + "/iPod_Control/iTunes/iTunesDB";
  const std::string pristine = Read(database);
  const auto restore = [&] {
    std::ofstream(database, std::ios::binary | std::ios::trunc) << pristine;
  };

  std::printf("iPod library, %d tracks (a %.1f MB database); best of 5, peak memory:\n", kTracks,
              static_cast<double>(pristine.size()) / 1e6);
  const Measured parse = InChild([&] { return RunAlone(argv[0], ipod, "--parse"); });
  const Measured pretend = InChild([&] { return RunTool(ipod, "/PretendWrite"); });
  const Measured write = InChild([&] { return RunAlone(argv[0], ipod, "--write"); }, restore);
  const Measured real = InChild([&] { return RunTool(ipod, "/RealWrite"); }, restore);
  const bool changed = Read(database) != pristine;
  std::printf("  libgpod parse           %7.3f s %7ld KiB\n", parse.seconds, parse.peakKiB);
  std::printf("  /PretendWrite           %7.3f s %7ld KiB  %.2fx the parse\n", pretend.seconds,
              pretend.peakKiB, pretend.seconds / parse.seconds);
  std::printf("  libgpod parse+set+save  %7.3f s %7ld KiB\n", write.seconds, write.peakKiB);
  std::printf("  /RealWrite              %7.3f s %7ld KiB  %.2fx libgpod alone (goal 1.3x)\n",
              real.seconds, real.peakKiB, real.seconds / write.seconds);
  std::system(("rm -rf '" + std::string(folder) + "'").c_str());
  const bool ok = parse.ok && pretend.ok && write.ok && real.ok && changed;
  if (!ok) std::fprintf(stderr, "bench_ipod: a run failed or /RealWrite changed nothing\n");
  return ok ? 0 : 1;
}
