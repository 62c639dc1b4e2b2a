// The five exported PAL_ functions of the HTTP client provider and the
// library's attach and detach. Every export checks its arguments first and
// never throws.
#include <cctype>
#include <string>

#include "platform/base/utf.h"
#include "platform/module/module.h"
#include "transport/common/pal_kit.h"
#include "transport/http/client/conn_pool.h"
#include "transport/http/client/diagnosis_hook.h"
#include "transport/http/client/pal_connection.h"
#include "transport/http/client/watchdog.h"

using zyl::pal::PalGuarded;

namespace {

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
    // Goes after the pool: a connection's Close looks for the watchdog to unregister its queue and
    // receives.
    CWatchDog::DestroyProcessWide();
    // Closed last, since the connection's destructor still writes a trace.
    haskel::CloseDiagnosis();
  }
  return TRUE;
}

PAL_EXPORT HRESULT PAL_Connect(LPCWSTR server_name, LPCWSTR, PalClientCallback callback, PalAllocFunction alloc,
                               PalFreeFunction free_fn, ULONG64 context, ULONG64* connection) {
  // Checked alone and first, so that the handle can be set to kNoConnection before the other
  // arguments are refused.
  if (connection == nullptr) return E_INVALIDARG;
  *connection = CPALConnPool::kNoConnection;
  if (server_name == nullptr || callback == nullptr || alloc == nullptr || free_fn == nullptr) return E_INVALIDARG;
  CPALConnPool* pool = CPALConnPool::ProcessWide();
  if (pool == nullptr) return E_UNEXPECTED;
  return PalGuarded([&]() -> HRESULT {
    const std::u16string name(server_name);
    CHttpUrl url;
    // Parsed before Create, so a bad name never gets an entry in the pool.
    if (!url.Parse(name)) return PAL_E_INVALID_ARG;
    auto session = CPALObjRef<CPALConnection>::Adopt(pool->Create(name, callback, alloc, free_fn, context, connection));
    if (session->Execute() != 0) return S_OK;
    // The path from the name is used only when the first attempt opened no session. Each attempt
    // can wait for the full connect timeout.
    session->SetBasePath(url.path);
    if (session->Execute() != 0) return S_OK;
    // Drops the pool's reference as well; Rundown makes no callback when no session was opened.
    pool->Remove(*connection);
    *connection = CPALConnPool::kNoConnection;
    return E_FAIL;
  });
}

PAL_EXPORT HRESULT PAL_Disconnect(ULONG64 connection) {
  CPALConnPool* pool = CPALConnPool::ProcessWide();
  if (pool == nullptr) return E_UNEXPECTED;
  return PalGuarded([&]() -> HRESULT {
    auto session = CPALObjRef<CPALConnection>::Adopt(pool->Find(connection));
    if (!session) return E_HANDLE;
    // Must precede Remove, because the shutdown PDU needs the queue that the teardown stops. This
    // can block for up to 30 seconds.
    session->Shutdown();
    // The local reference is still held, so the destructor and its rundown callback run no earlier
    // than the end of this lambda.
    return pool->Remove(connection) ? S_OK : S_FALSE;
  });
}

PAL_EXPORT HRESULT PAL_Send(ULONG64 connection, void* data, DWORD length) {
  CPALConnPool* pool = CPALConnPool::ProcessWide();
  if (pool == nullptr) return E_UNEXPECTED;
  return PalGuarded([&]() -> HRESULT {
    auto session = CPALObjRef<CPALConnection>::Adopt(pool->Find(connection));
    if (!session) return E_HANDLE;
    // Null with length 0 is a valid empty message. The buffer is taken over by Send, not by the
    // checks before it.
    if (data == nullptr && length != 0) return PAL_E_INVALID_ARG;
    bool complete = true;
    if (!session->Send(data, length, &complete)) {
      // A refusing queue has been torn down and cannot send again, so the connection is given up
      // with it.
      pool->Remove(connection);
      return PAL_E_NOT_REACHABLE;
    }
    return complete ? S_OK : E_OUTOFMEMORY;
  });
}

PAL_EXPORT HRESULT PAL_GetConnectionInfo(ULONG64 connection, DWORD info_code, VARIANT* value) {
  CPALConnPool* pool = CPALConnPool::ProcessWide();
  if (pool == nullptr) return E_UNEXPECTED;
  return PalGuarded([&]() -> HRESULT {
    auto session = CPALObjRef<CPALConnection>::Adopt(pool->Find(connection));
    if (!session) return E_HANDLE;
    if (value == nullptr) return PAL_E_INVALID_ARG;
    const std::u16string host = zyl::platform::Utf8ToUtf16Lossy(session->GetHost());
    return zyl::pal::AnswerInformation(info_code, {{PAL_INFO_SERVER_NAME, host}, {PAL_INFO_PORT, u""}},
                                       value, {E_INVALIDARG, /*clears_value=*/true});
  });
}

PAL_EXPORT HRESULT PAL_NormalizeName(LPCWSTR name, LPWSTR buffer, DWORD* length) {
  if (name == nullptr || length == nullptr) return PAL_E_INVALID_ARG;
  return PalGuarded([&]() -> HRESULT {
    // Sized from the raw name before it is parsed: "srv" asks for 10 units, which holds
    // "srv:65535" and the terminator. An unparsable name with too small a buffer therefore gets
    // the overflow answer.
    const DWORD needed = static_cast<DWORD>(WideLength(name) + 7);
    if (buffer == nullptr || *length < needed) {
      *length = needed;
      return HRESULT_FROM_WIN32(ERROR_BUFFER_OVERFLOW);
    }
    CHttpUrl url;
    if (!url.Parse(name)) return E_FAIL;
    // Both spellings have 9 characters, so the replacement does not upset the size computed above.
    std::string result = url.host == "127.0.0.1" ? "localhost" : url.host;
    // A bare "/" is left out, and the port comes after the path: host "Srv", path "/App" and port
    // 8080 give "srv/app:8080".
    if (url.path.size() > 1) result += url.path;
    result += ":" + std::to_string(url.port);
    // The cast matters for bytes above 127, as tolower is undefined for negative values other than
    // EOF.
    for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return zyl::pal::CopyNormalizedName(zyl::platform::Utf8ToUtf16Lossy(result), buffer, length);
  });
}
