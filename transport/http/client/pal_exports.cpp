// The five exported PAL_ functions of the HTTP client provider and the
// library's attach and detach. Every export checks its arguments first and
// never throws.
#include <algorithm>
#include <cctype>
#include <string>

#include "platform/base/utf.h"
#include "platform/module/module.h"
#include "platform/oleaut/bstr.h"
#include "transport/http/client/conn_pool.h"
#include "transport/http/client/diagnosis_hook.h"
#include "transport/http/client/pal_connection.h"
#include "transport/http/client/watchdog.h"
#include "transport/pal_provider.h"

#define PAL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

template <typename Fn>
HRESULT Guarded(Fn fn) {
  try {
    return fn();
  } catch (...) {
    return E_UNEXPECTED;
  }
}

size_t WideLength(const WCHAR* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

}  // namespace

PAL_EXPORT BOOL DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    haskel::OpenDiagnosis(u"Haskel");
    CPALConnPool::CreateProcessWide();
  } else if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    // At process exit (reserved set) the threads may be gone already: the
    // objects are left to the exit.
    CPALConnPool::DestroyProcessWide();
    CWatchDog::DestroyProcessWide();
    haskel::CloseDiagnosis();
  }
  return TRUE;
}

PAL_EXPORT HRESULT PAL_Connect(LPCWSTR server_name, LPCWSTR, PalClientCallback callback, PalAllocFunction alloc,
                               PalFreeFunction free_fn, ULONG64 context, ULONG64* connection) {
  if (connection == nullptr) return E_INVALIDARG;
  *connection = CPALConnPool::kNoConnection;
  if (server_name == nullptr || callback == nullptr || alloc == nullptr || free_fn == nullptr) return E_INVALIDARG;
  CPALConnPool* pool = CPALConnPool::ProcessWide();
  if (pool == nullptr) return E_UNEXPECTED;
  return Guarded([&]() -> HRESULT {
    const std::u16string name(server_name);
    CHttpUrl url;
    if (!url.Parse(name)) return PAL_E_INVALID_ARG;
    auto session = CPALObjRef<CPALConnection>::Adopt(pool->Create(name, callback, alloc, free_fn, context, connection));
    if (session->Execute() != 0) return S_OK;
    session->SetBasePath(url.path);
    if (session->Execute() != 0) return S_OK;
    pool->Remove(*connection);
    *connection = CPALConnPool::kNoConnection;
    return E_FAIL;
  });
}

PAL_EXPORT HRESULT PAL_Disconnect(ULONG64 connection) {
  CPALConnPool* pool = CPALConnPool::ProcessWide();
  if (pool == nullptr) return E_UNEXPECTED;
  return Guarded([&]() -> HRESULT {
    auto session = CPALObjRef<CPALConnection>::Adopt(pool->Find(connection));
    if (!session) return E_HANDLE;
    session->Shutdown();
    return pool->Remove(connection) ? S_OK : S_FALSE;
  });
}

PAL_EXPORT HRESULT PAL_Send(ULONG64 connection, void* data, DWORD length) {
  CPALConnPool* pool = CPALConnPool::ProcessWide();
  if (pool == nullptr) return E_UNEXPECTED;
  return Guarded([&]() -> HRESULT {
    auto session = CPALObjRef<CPALConnection>::Adopt(pool->Find(connection));
    if (!session) return E_HANDLE;
    if (data == nullptr && length != 0) return PAL_E_INVALID_ARG;
    bool complete = true;
    if (!session->Send(data, length, &complete)) {
      pool->Remove(connection);
      return PAL_E_NOT_REACHABLE;
    }
    return complete ? S_OK : E_OUTOFMEMORY;
  });
}

PAL_EXPORT HRESULT PAL_GetConnectionInfo(ULONG64 connection, DWORD info_code, VARIANT* value) {
  CPALConnPool* pool = CPALConnPool::ProcessWide();
  if (pool == nullptr) return E_UNEXPECTED;
  return Guarded([&]() -> HRESULT {
    auto session = CPALObjRef<CPALConnection>::Adopt(pool->Find(connection));
    if (!session) return E_HANDLE;
    if (value == nullptr) return PAL_E_INVALID_ARG;
    switch (info_code) {
      case PAL_INFO_SERVER_NAME:
        value->vt = VT_BSTR;
        value->bstrVal = SysAllocString(zyl::platform::Utf8ToUtf16Lossy(session->GetHost()).c_str());
        return S_OK;
      case PAL_INFO_PORT:
        value->vt = VT_BSTR;
        value->bstrVal = SysAllocString(u"");
        return S_OK;
      case PAL_INFO_RESERVED4:
      case PAL_INFO_RESERVED5:
        value->vt = VT_I4;
        value->lVal = 0;
        return S_OK;
      default:
        value->vt = VT_EMPTY;
        return E_INVALIDARG;
    }
  });
}

PAL_EXPORT HRESULT PAL_NormalizeName(LPCWSTR name, LPWSTR buffer, DWORD* length) {
  if (name == nullptr || length == nullptr) return PAL_E_INVALID_ARG;
  return Guarded([&]() -> HRESULT {
    const DWORD needed = static_cast<DWORD>(WideLength(name) + 7);
    if (buffer == nullptr || *length < needed) {
      *length = needed;
      return HRESULT_FROM_WIN32(ERROR_BUFFER_OVERFLOW);
    }
    CHttpUrl url;
    if (!url.Parse(name)) return E_FAIL;
    std::string result = url.host == "127.0.0.1" ? "localhost" : url.host;
    if (url.path.size() > 1) result += url.path;
    result += ":" + std::to_string(url.port);
    for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::u16string wide = zyl::platform::Utf8ToUtf16Lossy(result);
    if (wide.size() + 1 > *length) {
      *length = static_cast<DWORD>(wide.size() + 1);
      return HRESULT_FROM_WIN32(ERROR_BUFFER_OVERFLOW);
    }
    std::copy(wide.begin(), wide.end(), buffer);
    buffer[wide.size()] = 0;
    return S_OK;
  });
}
