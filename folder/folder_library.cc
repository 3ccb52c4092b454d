/*
 * Serves a music folder through COM-style objects: CreateInstance starts an Enumerator on the
 * library folder and hands out the application object through a lasting connection. Each Next
 * pulls one ReadItem from the read-ahead walk and wraps it in a FileItem, which answers as a track
 * only when its tags were read. A FileItem writes the sort album under the library lock and notes
 * the write with the walk. The Enumerator owns the walk and the lock, and every FileItem holds
 * references to both.
 */
#include "folder/folder_library.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "folder/audio_file.h"
#include "folder/folder_walk.h"
#include "folder/library_lock.h"
#include "folder/read_ahead.h"
#include "folder/sort_album_write.h"
#include "library/counted.h"
#include "library/host_objects.h"
#include "library/itunes.h"
#include "library/lasting_objects.h"

namespace {

// One item of the walk; a track when its file is audio that could be read.
class FileItem final : public CCounted<IITFileOrCDTrack> {
 public:
  // Takes the ReadItem by value and moves its path, tags and problem out.
  FileItem(ReadItem read, CReadAhead& walk, CLibraryLock& lock)
      : m_Path(std::move(read.item.path)),
        m_Format(read.item.format),
        m_Tags(std::move(read.tags)),
        m_Problem(std::move(read.item.problem)),
        m_Version(read.version),
        m_Walk(walk),
        m_Lock(lock) {}

  bool Answers(REFIID iid) override {
    // Only items whose tags were read answer as tracks; the rest are plain dispatch objects.
    return iid == IID_IDispatch || (iid == IID_IITFileOrCDTrack && m_Tags.has_value());
  }

  HRESULT get_Artist(BSTR* out) override { return Text(&AudioTags::artist, out); }
  HRESULT get_AlbumArtist(BSTR* out) override { return Text(&AudioTags::albumArtist, out); }
  HRESULT get_Album(BSTR* out) override { return Text(&AudioTags::album, out); }
  HRESULT get_SortAlbum(BSTR* out) override { return Text(&AudioTags::sortAlbum, out); }
  HRESULT get_Name(BSTR* out) override { return Text(&AudioTags::name, out); }
  HRESULT get_Year(std::int32_t* out) override {
    if (out == nullptr) return E_POINTER;
    if (!m_Tags) return E_FAIL;
    *out = m_Tags->year;
    return S_OK;
  }
  // A write succeeds only once the file reads back as written, so the
  // tags then held are what the file holds.
  HRESULT put_SortAlbum(BSTR value) override {
    // Needs both format and tags: an item that is not readable audio is never written.
    if (!m_Format || !m_Tags) return E_FAIL;
    // A null BSTR is taken as an empty value.
    const WideString text(value != nullptr ? value : WIDE(""), SysStringLen(value));
    std::string reason;
    // Whether this run already held the lock before acquiring it, so the notice below is given
    // only on first acquisition.
    const bool locked = m_Lock.Held();
    if (!m_Lock.Acquire(m_Walk.Temporaries())) {
      ReportOnStderr(m_Path, "refused: the library folder cannot be locked against other runs");
      return E_FAIL;
    }
    // Another run may have written the library until now.
    if (!locked) m_Walk.NoteOthersWrote();
    const bool written = WriteSortAlbum(m_Path, *m_Format, *m_Tags, text, reason);
    // Even a refused write may have touched the file before it was undone.
    m_Walk.NoteWrite(m_Version);
    if (!written) {
      ReportOnStderr(m_Path, "refused: " + reason);
      return E_FAIL;
    }
    return S_OK;
  }

 private:
  // The pointer to member picks which tag to copy; `*out` is cleared first so a failure leaves no
  // stale pointer.
  HRESULT Text(WideString AudioTags::*field, BSTR* out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!m_Tags) return E_FAIL;
    *out = CopyToBstr((*m_Tags).*field);
    return S_OK;
  }

  std::string m_Path;
  std::optional<AudioFormat> m_Format;
  std::optional<AudioTags> m_Tags;
  std::string m_Problem;
  FileVersion m_Version;
  CReadAhead& m_Walk;
  CLibraryLock& m_Lock;
};

class Enumerator final : public CLasting<IEnumVARIANT> {
 public:
  // On destruction the lock clears the stale temporaries the walk names.
  ~Enumerator() { m_Lock.RemoveStale(m_Walk.Temporaries()); }

  bool Start(const std::string& root) {
    // The lock's root is set before the walk starts, so writes lock the folder being walked.
    m_Lock.SetRoot(root);
    return m_Walk.Start(root);
  }
  HRESULT Next(ULONG count, VARIANT* element, ULONG* fetched) override {
    if (fetched != nullptr) *fetched = 0;
    // Hands out exactly one element per call; any other count fails.
    if (count != 1 || element == nullptr) return E_FAIL;
    ReadItem read;
    if (!m_Walk.Next(read)) return S_FALSE;
    // Once a run, though the second pass meets the item again.
    if (!read.item.problem.empty() && m_Reported.insert(read.item.path).second) {
      ReportOnStderr(read.item.path, "not a track: " + read.item.problem);
    }
    V_VT(element) = VT_DISPATCH;
    V_DISPATCH(element) = new FileItem(std::move(read), m_Walk, m_Lock);
    if (fetched != nullptr) *fetched = 1;
    return S_OK;
  }
  HRESULT Reset() override { return m_Walk.Reset() ? S_OK : E_FAIL; }

 protected:
  const IID& Own() const override { return IID_IEnumVARIANT; }

 private:
  CReadAhead m_Walk;
  CLibraryLock m_Lock;
  std::unordered_set<std::string> m_Reported;
};

// Explains a failed start: the stat or opendir error, a path that is not a folder, or a generic
// message when the folder opens now.
std::string WhyNoFolder(const std::string& folder) {
  struct stat status {};
  if (stat(folder.c_str(), &status) != 0) return std::strerror(errno);
  if (!S_ISDIR(status.st_mode)) return "it is not a folder";
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) return std::strerror(errno);
  closedir(listing);
  return "it could not be listed";
}

}  // namespace

struct CFolderLibrary::Objects {
  // The connection keeps the enumerator's address; declaring the enumerator first constructs it
  // before the connection.
  Objects() : connection(&enumerator) {}
  Enumerator enumerator;
  CLastingConnection connection;
};

// Installs itself as the COM host, keeping the previous one for the destructor to restore.
CFolderLibrary::CFolderLibrary()
    : m_Objects(std::make_unique<Objects>()), m_PreviousHost(SetComHost(this)) {}

CFolderLibrary::~CFolderLibrary() { SetComHost(m_PreviousHost); }

HRESULT CFolderLibrary::Initialize(DWORD) {
  SilenceTagLib();
  return S_OK;
}

void CFolderLibrary::Uninitialize() {}

HRESULT CFolderLibrary::CreateInstance(REFCLSID clsid, DWORD, REFIID iid, void** object) {
  // Only the application class can be created here.
  if (clsid != CLSID_iTunesApp) return REGDB_E_CLASSNOTREG;
  const std::string folder = LibraryFolder();
  if (!m_Objects->enumerator.Start(folder)) {
    // stdout says only that there is no track list: which folder was tried
    // and how to name another.
    ReportOnStderr(folder, "the library cannot be read (" + WhyNoFolder(folder) +
                               "); KESTRUNE_LIBRARY names the folder to use");
    return E_FAIL;
  }
  return m_Objects->connection.Application(iid, object);
}
