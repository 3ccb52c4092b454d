#include "ipod/ipod_library.h"

#include "ipod/ipod_database.h"
#include "library/counted.h"
#include "library/host_objects.h"
#include "library/itunes.h"
#include "library/lasting_objects.h"
#include "text/utf8.h"

namespace {

// The database and what the run was told about it.
struct Session {
  std::unique_ptr<CIpodDatabase> database;
  bool refusalReported = false;
};

// One track of the database, its tags read when the walk reaches it.
class TrackItem final : public CCounted<IITFileOrCDTrack> {
 public:
  TrackItem(Session& session, std::size_t index)
      : m_Session(session), m_Index(index), m_Tags(session.database->Tags(index)) {}

  bool Answers(REFIID iid) override { return iid == IID_IDispatch || iid == IID_IITFileOrCDTrack; }

  HRESULT get_Artist(BSTR* out) override { return Text(m_Tags.artist, out); }
  HRESULT get_AlbumArtist(BSTR* out) override { return Text(m_Tags.albumArtist, out); }
  HRESULT get_Album(BSTR* out) override { return Text(m_Tags.album, out); }
  HRESULT get_SortAlbum(BSTR* out) override { return Text(m_Tags.sortAlbum, out); }
  HRESULT get_Name(BSTR* out) override { return Text(m_Tags.name, out); }
  HRESULT get_Year(std::int32_t* out) override {
    if (out == nullptr) return E_POINTER;
    *out = m_Tags.year;
    return S_OK;
  }
  // In memory; what reads back is what the database will hold once saved.
  HRESULT put_SortAlbum(BSTR value) override {
    CIpodDatabase& database = *m_Session.database;
    const std::string& refusal = database.WriteRefusal();
    if (!refusal.empty()) {
      // Every write is refused alike: the reason once a run.
      if (!m_Session.refusalReported) ReportOnStderr(database.MountPoint(), "refused: " + refusal);
      m_Session.refusalReported = true;
      return E_FAIL;
    }
    database.SetSortAlbum(m_Index,
                          WideString(value != nullptr ? value : WIDE(""), SysStringLen(value)));
    m_Tags.sortAlbum = database.Tags(m_Index).sortAlbum;
    return S_OK;
  }

 private:
  static HRESULT Text(const WideString& text, BSTR* out) {
    if (out == nullptr) return E_POINTER;
    *out = CopyToBstr(text);
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
  }

  Session& m_Session;
  std::size_t m_Index;
  IpodTags m_Tags;
};

class Enumerator final : public CLastingPositions {
 public:
  explicit Enumerator(Session& session) : m_Session(session) {}

 protected:
  std::size_t Count() const override { return m_Session.database->TrackCount(); }
  IDispatch* Make(std::size_t position) override { return new TrackItem(m_Session, position); }
  // The walk that changed tracks has reached its end: only now is the
  // database written, once, so that a run stopped before it leaves the
  // iPod as it was.
  HRESULT End() override {
    std::string reason;
    if (m_Session.database->Save(reason)) return S_FALSE;
    SetErrorDescription(WIDE("the iPod's database"), Utf8ToWide(reason.c_str()));
    return STG_E_CANTSAVE;
  }

 private:
  Session& m_Session;
};

}  // namespace

struct CIpodLibrary::Objects {
  Objects() : enumerator(session), connection(&enumerator) {}
  Session session;
  Enumerator enumerator;
  CLastingConnection connection;
};

CIpodLibrary::CIpodLibrary(const std::string& mountPoint)
    : m_MountPoint(mountPoint),
      m_Objects(std::make_unique<Objects>()),
      m_PreviousHost(SetComHost(this)) {}

CIpodLibrary::~CIpodLibrary() { SetComHost(m_PreviousHost); }

HRESULT CIpodLibrary::Initialize(DWORD) {
  RouteLibgpodMessages();
  return S_OK;
}

void CIpodLibrary::Uninitialize() {}

HRESULT CIpodLibrary::CreateInstance(REFCLSID clsid, DWORD, REFIID iid, void** object) {
  if (clsid != CLSID_iTunesApp) return REGDB_E_CLASSNOTREG;
  Session& session = m_Objects->session;
  if (!session.database) {
    std::string reason;
    session.database = CIpodDatabase::Open(m_MountPoint, reason);
    if (!session.database) {
      ReportOnStderr(m_MountPoint, "the iPod's database cannot be used: " + reason);
      return E_FAIL;
    }
  }
  return m_Objects->connection.Application(iid, object);
}
