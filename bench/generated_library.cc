/*
 * Serves a generated iTunes library for benchmarks. CGeneratedLibrary makes itself the COM host
 * while it lives, and answers CLSID_iTunesApp with the application of a CLastingConnection over an
 * Enumerator, which builds a GeneratedTrack for each position on request. Each track derives all
 * its tags from its index and album number, returns newly allocated strings on each call, and
 * drops sort writes. A global counter tracks the living tracks.
 */
#include "bench/generated_library.h"

#include <cstdint>

#include "library/counted.h"
#include "library/itunes.h"
#include "library/lasting_objects.h"

namespace {

// Appends the decimal digits of `value`.
WideChar* Digits(WideChar* at, std::size_t value) {
  // 24 places hold every digit of a 64-bit value (20 at most). The do-while writes "0" for zero,
  // and the digits come out in reverse, so 407 is stored as 7,0,4 and copied back as 407.
  WideChar reversed[24];
  int count = 0;
  do {
    reversed[count++] = static_cast<WideChar>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) *at++ = reversed[--count];
  return at;
}

BSTR Text(const WideChar* prefix, std::size_t number) {
  // The longest prefix, "The Album Number ", is 17 characters, and with 20 digits at most it fits
  // in 64.
  WideChar buffer[64];
  WideChar* at = buffer;
  for (; *prefix != 0; ++prefix) *at++ = *prefix;
  at = Digits(at, number);
  // The length comes from the pointer difference, so the buffer needs no terminator.
  return SysAllocStringLen(buffer, static_cast<UINT>(at - buffer));
}

std::size_t g_liveTracks = 0;

class GeneratedTrack final : public CCounted<IITFileOrCDTrack> {
 public:
  // For example, index 12345 with 1000 albums is album 345, whose year is 1950 + 345 % 70 = 2015.
  GeneratedTrack(std::size_t index, std::size_t albums) : m_Index(index), m_Album(index % albums) {
    ++g_liveTracks;
  }

  // Artists come from album % 4000, so all tracks of one album share one artist.
  HRESULT get_Artist(BSTR* out) override {
    *out = Text(WIDE("Artist "), m_Album % 4000);
    return S_OK;
  }
  // Every tenth album (album % 10 == 0) is a compilation. The other albums answer a null string.
  HRESULT get_AlbumArtist(BSTR* out) override {
    *out = IsCompilation() ? SysAllocString(WIDE("Various Artists")) : nullptr;
    return S_OK;
  }
  HRESULT get_Album(BSTR* out) override {
    *out = Text(WIDE("The Album Number "), m_Album);
    return S_OK;
  }
  // No track has a sort album yet, and since put_SortAlbum discards writes, every run sees the
  // same unsorted library.
  HRESULT get_SortAlbum(BSTR* out) override {
    *out = nullptr;
    return S_OK;
  }
  HRESULT get_Name(BSTR* out) override {
    *out = Text(WIDE("Track "), m_Index);
    return S_OK;
  }
  HRESULT get_Year(std::int32_t* out) override {
    *out = static_cast<std::int32_t>(1950 + m_Album % 70);
    return S_OK;
  }
  HRESULT put_SortAlbum(BSTR) override { return S_OK; }

 protected:
  bool Answers(REFIID iid) override { return iid == IID_IDispatch || iid == IID_IITFileOrCDTrack; }

 private:
  // The decrement pairs with the constructor's increment.
  ~GeneratedTrack() override { --g_liveTracks; }
  bool IsCompilation() const { return m_Album % 10 == 0; }

  std::size_t m_Index;
  std::size_t m_Album;
};

class Enumerator final : public CLastingPositions {
 public:
  Enumerator(std::size_t tracks, std::size_t albums) : m_Tracks(tracks), m_Albums(albums) {}

 protected:
  std::size_t Count() const override { return m_Tracks; }
  // Count bounds the positions, and Make builds a new track each time it is called.
  IDispatch* Make(std::size_t position) override { return new GeneratedTrack(position, m_Albums); }

 private:
  std::size_t m_Tracks, m_Albums;
};

}  // namespace

struct CGeneratedLibrary::Objects {
  Objects(std::size_t tracks, std::size_t albums)
      : enumerator(tracks, albums), connection(&enumerator) {}
  Enumerator enumerator;
  CLastingConnection connection;
};

// The previous host is kept so that the destructor can restore it before the objects are deleted.
CGeneratedLibrary::CGeneratedLibrary(std::size_t tracks, std::size_t albums)
    : m_Objects(new Objects(tracks, albums)), m_PreviousHost(SetComHost(this)) {}

CGeneratedLibrary::~CGeneratedLibrary() {
  SetComHost(m_PreviousHost);
  delete m_Objects;
}

HRESULT CGeneratedLibrary::Initialize(DWORD) { return S_OK; }

void CGeneratedLibrary::Uninitialize() {}

HRESULT CGeneratedLibrary::CreateInstance(REFCLSID clsid, DWORD, REFIID iid, void** object) {
  // Any other class is answered as not registered.
  if (clsid != CLSID_iTunesApp) return REGDB_E_CLASSNOTREG;
  return m_Objects->connection.Application(iid, object);
}

// The counter is shared by all instances, so this counts tracks from every generated library.
std::size_t CGeneratedLibrary::LiveTracks() const { return g_liveTracks; }
