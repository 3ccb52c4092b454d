// What the libraries off Windows share: objects that count their
// references, a text as a new BSTR, and one line on stderr for a user to act
// on, while stdout stays the run's.
#pragma once

#include <string>

#include "library/com.h"

// An object with one reference for its maker, gone with the last release.
// It answers for IUnknown and for what Answers adds.
template <typename Interface>
class CCounted : public Interface {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && !Answers(iid)) return E_NOINTERFACE;
    AddRef();
    *out = this;
    return S_OK;
  }
  ULONG AddRef() override { return ++m_Refs; }
  ULONG Release() override {
    if (--m_Refs != 0) return m_Refs;
    delete this;
    return 0;
  }

 protected:
  virtual ~CCounted() = default;
  virtual bool Answers(REFIID) const { return false; }

 private:
  ULONG m_Refs = 1;
};

// Null when memory runs out.
BSTR CopyToBstr(const WideString& text);

// "kestrune: WHERE: WHAT" and a line feed. Control characters, which would
// break the line or reach the terminal as commands, are shown as "?".
void ReportOnStderr(const std::string& where, const std::string& what);
