// An object of ours that counts its references, on every host: one for its
// maker, gone with the last release. It answers for IUnknown and for what
// Answers adds. The count is atomic because a client of the Windows test
// player may call from more than one thread.
#pragma once

#include <atomic>

#include "library/com.h"

template <typename Interface>
class CCounted : public Interface {
 public:
  CCounted(const CCounted&) = delete;
  CCounted& operator=(const CCounted&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && !Answers(iid)) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<Interface*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_Refs; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG refs = --m_Refs;
    if (refs == 0) delete this;
    return refs;
  }

 protected:
  CCounted() = default;
  virtual ~CCounted() = default;
  // The interfaces besides IUnknown that this object answers for.
  virtual bool Answers(REFIID) { return false; }

 private:
  std::atomic<ULONG> m_Refs{1};
};
