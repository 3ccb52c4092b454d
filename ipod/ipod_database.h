// An iPod's own database, read and written through libgpod: the tracks in
// the database's order, with the six tags the tool works with, and the album
// sort of each changed in memory and saved once. Everything else stays as
// libgpod read it. The only file that includes libgpod.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "text/wide.h"

// True when `folder` is the mount point of an iPod: it holds
// iPod_Control/iTunes/iTunesDB, in any letter case, as vfat mounts show it
// in several.
bool IsIpodMountPoint(const std::string& folder);

// libgpod prints some notices to stdout, which is the run's, and its
// warnings as GLib does: every one goes to stderr, once, as a line of ours.
void RouteLibgpodMessages();

struct IpodTags {
  WideString artist, albumArtist, album, sortAlbum, name;
  std::int32_t year = 0;
};

class CIpodDatabase {
 public:
  // Null, with a reason, when the iPod holds no database libgpod can read.
  static std::unique_ptr<CIpodDatabase> Open(const std::string& mountPoint, std::string& reason);
  ~CIpodDatabase();
  CIpodDatabase(const CIpodDatabase&) = delete;
  CIpodDatabase& operator=(const CIpodDatabase&) = delete;

  const std::string& MountPoint() const { return m_MountPoint; }
  std::size_t TrackCount() const;
  IpodTags Tags(std::size_t track) const;

  // Why this iPod must not be written, worked out at the first call; empty
  // when it may be.
  const std::string& WriteRefusal();
  // In memory only, until Save. An empty value clears the field. Gives
  // what the track then holds.
  WideString SetSortAlbum(std::size_t track, const WideString& value);
  // Writes the database when something changed. False, with a reason,
  // when the old database is still the one on the iPod.
  bool Save(std::string& reason);

  // Called after the new database is written and before it takes the old
  // one's name, where another program's save or a stop would come (tests).
  std::function<void()> beforeRename;

  struct State;

 private:
  CIpodDatabase(const std::string& mountPoint, std::unique_ptr<State> state);

  std::string m_MountPoint;
  std::unique_ptr<State> m_State;
  std::optional<std::string> m_Refusal;
  bool m_Changed = false;
};
