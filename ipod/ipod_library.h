// The media library off Windows when the library folder is an iPod's mount
// point: the tracks of the iPod's own database (ipod_database.h), every one
// a file track, in the database's order. A write changes the track in
// memory; the database is saved once, when the walk that changed it ends.
// Installed as the COM host, it answers for the player's application class.
#pragma once

#include <memory>
#include <string>

#include "library/com.h"

class CIpodLibrary : public ComHost {
 public:
  explicit CIpodLibrary(const std::string& mountPoint);
  ~CIpodLibrary() override;
  CIpodLibrary(const CIpodLibrary&) = delete;
  CIpodLibrary& operator=(const CIpodLibrary&) = delete;

  HRESULT Initialize(DWORD concurrency) override;
  void Uninitialize() override;
  // Fails, with the reason on stderr, when the database cannot be read.
  HRESULT CreateInstance(REFCLSID clsid, DWORD context, REFIID iid, void** object) override;

  struct Objects;

 private:
  std::string m_MountPoint;
  std::unique_ptr<Objects> m_Objects;
  ComHost* m_PreviousHost;
};
