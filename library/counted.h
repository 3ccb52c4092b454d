// An object of ours that counts its references, on every host: one for its
// maker, gone with the last release. It answers for IUnknown and for what
// Answers adds. The tool's objects live on one thread; an object that
// clients may call from several counts in a std::atomic<ULONG>.
#pragma once

#include "library/com.h"

template <typename Interface, typename Count = ULONG>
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
  Count m_Refs{1};
};
