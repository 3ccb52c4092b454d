// The runtime layer of library/com.h for hosts without COM.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "library/com.h"
#include "library/counted.h"
#include "library/host_objects.h"

namespace {

// Set only through SetComHost, and it stays null until a host is installed.
ComHost* g_host = nullptr;
// Raised by each allocation and lowered by each free, for SysLiveStringCount.
std::size_t g_liveStrings = 0;
// Per thread, as on Windows, so one thread's code never shows in another.
thread_local DWORD t_lastError = 0;
// Holds one reference to the info it points at, or null.
thread_local IErrorInfo* t_errorInfo = nullptr;

class ErrorDescription final : public CCounted<IErrorInfo> {
 public:
  ErrorDescription(const WideString& source, const WideString& description)
      : m_Source(source), m_Description(description) {}
  HRESULT GetSource(BSTR* source) override { return Give(m_Source, source); }
  HRESULT GetDescription(BSTR* description) override { return Give(m_Description, description); }

 private:
  // Each call gives the caller a fresh BSTR to free, so repeated calls do not share one string.
  static HRESULT Give(const WideString& text, BSTR* out) {
    if (out == nullptr) return E_POINTER;
    *out = CopyToBstr(text);
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
  }

  WideString m_Source, m_Description;
};

// The 32-bit byte count sits in the four bytes just before the first unit.
std::uint32_t* LengthPrefix(BSTR text) { return reinterpret_cast<std::uint32_t*>(text) - 1; }

}  // namespace

void Sleep(DWORD milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void SetLastError(DWORD code) { t_lastError = code; }

DWORD GetLastError() { return t_lastError; }

bool operator==(const GUID& left, const GUID& right) {
  return left.Data1 == right.Data1 && left.Data2 == right.Data2 && left.Data3 == right.Data3 &&
         std::memcmp(left.Data4, right.Data4, sizeof left.Data4) == 0;
}

void VariantInit(VARIANT* variant) {
  // Zeroing first leaves the union and reserved words without stale values.
  std::memset(variant, 0, sizeof *variant);
  variant->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* variant) {
  switch (variant->vt) {
    case VT_DISPATCH:
      if (variant->pdispVal != nullptr) variant->pdispVal->Release();
      break;
    case VT_UNKNOWN:
      if (variant->punkVal != nullptr) variant->punkVal->Release();
      break;
    case VT_BSTR:
      SysFreeString(variant->bstrVal);
      break;
    default:
      break;  // Numbers hold nothing; a reference belongs to its lender.
  }
  VariantInit(variant);
  return S_OK;
}

BSTR SysAllocString(const OLECHAR* text) {
  if (text == nullptr) return nullptr;
  return SysAllocStringLen(text, static_cast<UINT>(std::char_traits<OLECHAR>::length(text)));
}

BSTR SysAllocStringLen(const OLECHAR* units, UINT length) {
  // The stored byte count is 32 bits, as on Windows.
  if (length > (UINT32_MAX - sizeof(std::uint32_t)) / sizeof(OLECHAR) - 1) return nullptr;
  // The block holds the prefix, the units and one terminating unit.
  void* block = std::malloc(sizeof(std::uint32_t) + (std::size_t{length} + 1) * sizeof(OLECHAR));
  if (block == nullptr) return nullptr;
  *static_cast<std::uint32_t*>(block) = length * sizeof(OLECHAR);
  BSTR text = reinterpret_cast<BSTR>(static_cast<std::uint32_t*>(block) + 1);
  // A null source gives a string of zero units of the asked length.
  if (units != nullptr) {
    std::memcpy(text, units, length * sizeof(OLECHAR));
  } else {
    std::memset(text, 0, length * sizeof(OLECHAR));
  }
  text[length] = 0;
  ++g_liveStrings;
  return text;
}

void SysFreeString(BSTR text) {
  if (text == nullptr) return;
  --g_liveStrings;
  // The block starts at the prefix, not at the pointer the caller holds.
  std::free(LengthPrefix(text));
}

UINT SysStringLen(BSTR text) {
  return text == nullptr ? 0 : static_cast<UINT>(*LengthPrefix(text) / sizeof(OLECHAR));
}

std::size_t SysLiveStringCount() { return g_liveStrings; }

ComHost* SetComHost(ComHost* host) {
  ComHost* previous = g_host;
  g_host = host;
  return previous;
}

HRESULT CoInitializeEx(void*, DWORD concurrency) {
  // With no host, initialization succeeds and does nothing.
  return g_host != nullptr ? g_host->Initialize(concurrency) : S_OK;
}

void CoUninitialize() {
  if (g_host != nullptr) g_host->Uninitialize();
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid,
                         void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // Aggregation is refused.
  if (outer != nullptr) return E_FAIL;
  if (g_host == nullptr) return REGDB_E_CLASSNOTREG;
  return g_host->CreateInstance(clsid, context, iid, object);
}

HRESULT SetErrorInfo(ULONG, IErrorInfo* info) {
  // Taking the new reference before dropping the old one keeps the object alive when the same info
  // is set twice.
  if (info != nullptr) info->AddRef();
  if (t_errorInfo != nullptr) t_errorInfo->Release();
  t_errorInfo = info;
  return S_OK;
}

HRESULT GetErrorInfo(ULONG, IErrorInfo** info) {
  if (info == nullptr) return E_POINTER;
  *info = t_errorInfo;
  // The slot is emptied, so the caller owns the reference and a second call returns S_FALSE.
  t_errorInfo = nullptr;
  return *info != nullptr ? S_OK : S_FALSE;
}

HRESULT SetErrorDescription(const WideString& source, const WideString& description) {
  auto* info = new ErrorDescription(source, description);
  const HRESULT result = SetErrorInfo(0, info);
  // SetErrorInfo took its own reference, so this Release gives up the one this function holds.
  info->Release();
  return result;
}
