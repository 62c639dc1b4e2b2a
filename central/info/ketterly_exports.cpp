// The exported functions of Ketterly: each holds its family's lock (the
// client lock for KetterlyC_, the server lock for KetterlyS_) while it calls
// the process's map object, which takes the table's mutex.
#include <cstring>
#include <new>

#include "central/info/callback_subscriber.h"
#include "central/info/guid_names.h"
#include "central/info/ketterly.h"
#include "central/info/ketterly_library.h"
#include "central/info/ketterly_odi_sink.h"
#include "central/info/ketterly_s_client_callback.h"
#include "central/info/shm_ketterly_c_server_map.h"
#include "central/info/shm_ketterly_s_client_map.h"
#include "platform/apartment/activation.h"
#include "platform/base/errors.h"
#include "platform/base/memory.h"
#include "platform/base/wide_string.h"
#include "platform/thread/process.h"

using namespace zyl::ketterly;

namespace zyl::ketterly {
// Defined in ketterly_library.cpp, whose header does not declare it, so it is declared again here.
CKetterlyODISink& Sink();
}

namespace {

// Holds the lock for the scope of one export. A return expression is evaluated before the
// destructor runs, so the map call in it is finished before the lock is left, on every return
// path.
class FamilyLock {
 public:
  explicit FamilyLock(const zyl::CCriticalSection& lock) : m_lock(lock) { m_lock.Enter(); }
  ~FamilyLock() { m_lock.Leave(); }

 private:
  const zyl::CCriticalSection& m_lock;
};

// Copies up to the terminator or maxChars characters, whichever comes first. A longer name is cut
// without an error: with maxChars 3, "Alpha" gives "Alp" and S_OK.
HRESULT CopyName(const WCHAR* name, WCHAR* buffer, DWORD maxChars) {
  if (!buffer) return E_INVALIDARG;
  DWORD n = 0;
  for (; n < maxChars && name[n]; ++n) buffer[n] = name[n];
  buffer[n] = 0;
  return S_OK;
}

}  // namespace

extern "C" {

HRESULT KetterlyC_Init() {
  FamilyLock lock(Lib().clientLock);
  // Only the first init reads the registry value; a nested init keeps whatever
  // KetterlyC_SubscribeInfoEventRefChange has set since.
  if (Lib().clientInitCount == 0) ServerMap().SetReferenceChangeFlag(ReadShowReferences());
  ++Lib().clientInitCount;
  return S_OK;
}

HRESULT KetterlyC_Free() {
  FamilyLock lock(Lib().clientLock);
  // The test for > 0 comes first so that a surplus Free cannot drive the count below zero. After
  // two inits the first Free leaves 1 and skips the cleanup; the second reaches 0 and cleans up,
  // provided InstanceCount() is 1 as well.
  if (Lib().clientInitCount > 0 && --Lib().clientInitCount == 0 && ServerMap().InstanceCount() == 1)
    ServerMap().CleanupODIObjects();
  ServerMap().RemoveProcess(GetCurrentProcessId());
  return S_OK;
}

HRESULT KetterlyC_ServerAdd(const WCHAR* host, const GUID* guid, const WCHAR* protocol, DWORD pid) {
  FamilyLock lock(Lib().clientLock);
  return ServerMap().ServerAdd(host, guid, protocol, pid);
}

HRESULT KetterlyC_ServerRemove(const WCHAR* host, const GUID* guid, DWORD pid) {
  FamilyLock lock(Lib().clientLock);
  return ServerMap().ServerRemove(host, guid, pid);
}

HRESULT KetterlyC_SetServerConnectState(const WCHAR* host, const GUID* guid, uint16_t state,
                                        DWORD pid) {
  FamilyLock lock(Lib().clientLock);
  return ServerMap().SetServerConnectState(host, guid, state, pid);
}

HRESULT KetterlyC_SetServerRState(const WCHAR* host, const GUID* guid, LONG redundancyState,
                                  BOOL activeHost, DWORD pid) {
  FamilyLock lock(Lib().clientLock);
  return ServerMap().SetServerRState(host, guid, redundancyState, activeHost, pid);
}

HRESULT KetterlyC_GetServerInfoArray(const WCHAR* host, KetterlyCServer** servers,
                                     uint16_t* count) {
  FamilyLock lock(Lib().clientLock);
  return ServerMap().GetServerInfoArray(host, servers, count);
}

HRESULT KetterlyC_RefreshODIObject(const WCHAR* host) {
  FamilyLock lock(Lib().clientLock);
  return ServerMap().RefreshODIObject(host);
}

HRESULT KetterlyC_CheckOrphanedPIDEntry() {
  FamilyLock lock(Lib().clientLock);
  return ServerMap().CheckOrphanedPIDEntry();
}

HRESULT KetterlyC_SubscribeInfoEventRefChange(LONG flag) {
  FamilyLock lock(Lib().clientLock);
  ServerMap().SetReferenceChangeFlag(flag);
  return S_OK;
}

HRESULT KetterlyS_Init() {
  FamilyLock lock(Lib().serverLock);
  // The first init sets the flag, advises the sink and starts the pipe; later ones only count. The
  // result of advise() is not passed on, so init succeeds on a computer without discovery too.
  if (Lib().serverInitCount == 0) {
    Lib().serverInitCount = 1;
    ClientMap().SetReferenceChangeFlag(ReadShowReferences());
    Sink().advise();
    ClientMap().start(kInfoPipe, zyl::CPipeServer::kOutbound, 200, 16384);
  } else {
    ++Lib().serverInitCount;
  }
  return S_OK;
}

HRESULT KetterlyS_Free() {
  FamilyLock lock(Lib().serverLock);
  // Only the Free that takes the count from 1 to 0 shuts down. A Free without an init finds 0,
  // changes nothing and still answers S_OK.
  if (Lib().serverInitCount > 0 && --Lib().serverInitCount == 0) {
    Sink().unadvise();
    ClientMap().stop();
  }
  return S_OK;
}

HRESULT KetterlyS_ClientAdd(const WCHAR* name, const GUID* guid, const WCHAR* protocol) {
  FamilyLock lock(Lib().serverLock);
  return ClientMap().ClientAdd(name, guid, protocol);
}

HRESULT KetterlyS_ClientRemove(const WCHAR* name, const GUID* guid) {
  FamilyLock lock(Lib().serverLock);
  return ClientMap().ClientRemove(name, guid);
}

HRESULT KetterlyS_SetClientConnectState(const WCHAR* name, const GUID* guid, uint16_t state) {
  FamilyLock lock(Lib().serverLock);
  return ClientMap().SetClientConnectState(name, guid, state);
}

HRESULT KetterlyS_ClientUseAsActiveHost(const WCHAR* name, uint16_t count) {
  FamilyLock lock(Lib().serverLock);
  return ClientMap().ClientUseAsActiveHost(name, count);
}

HRESULT KetterlyS_GetClientInfoArray(const WCHAR* name, KetterlySClient** clients,
                                     uint16_t* count) {
  FamilyLock lock(Lib().serverLock);
  return ClientMap().GetClientInfoArray(name, clients, count);
}

HRESULT KetterlyS_GetNumRTClients(DWORD* count) {
  FamilyLock lock(Lib().serverLock);
  return ClientMap().GetNumRTClients(count);
}

// The string is allocated whatever GetClientInfo answers, so a caller that passes xml has to free
// it with SysFreeString on failure as well. With a null xml only the result code comes back.
HRESULT KetterlyS_GetClientInfo(BSTR* xml) {
  std::u16string text;
  HRESULT hr = ClientMap().GetClientInfo(&text);
  if (xml) *xml = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return hr;
}

HRESULT KetterlyS_SubscribeInfoEventRefChange(LONG flag) {
  ClientMap().SetReferenceChangeFlag(flag);
  return S_OK;
}

// Wraps the function and its context in a callback object and enters it with the subscriber. If
// the subscriber refuses it, the object is still owned here and is deleted; the handle is then
// left unwritten.
HRESULT KetterlyS_RegisterClientInfoChangedCallback(KetterlyClientInfoChangedCallback function,
                                                    void* context, void** handle) {
  if (!function || !handle) return E_POINTER;
  auto* callback = new (std::nothrow) CKetterlySClientCallback(function, context);
  if (!callback) return E_OUTOFMEMORY;
  HRESULT hr = Subscriber().registerCallback(callback);
  if (FAILED(hr)) {
    delete callback;
    return hr;
  }
  // The handle is the subscriber's own entry: unregistering compares it
  // with the entries before anything treats it as an object.
  *handle = static_cast<zyl::CCallback*>(callback);
  // Runs after *handle is written, so the caller already has its handle when this delivery reaches
  // the function.
  callback->deliverList();
  return S_OK;
}

// The cast from void* is only valid for the pointer type that was stored, which is why
// registration converts to CCallback* before handing out the handle.
HRESULT KetterlyS_UnregisterClientInfoChangedCallback(void* handle) {
  return Subscriber().unregisterCallback(static_cast<zyl::CCallback*>(handle));
}

// Compares text, ignoring case, and does not parse the GUID, so it has to be written in the same
// form as the table's rows. A GUID without a row gives E_INVALIDARG, the same code as a null
// argument.
HRESULT QvEGetStringFromGUIDString(const WCHAR* text, WCHAR* buffer, DWORD maxChars) {
  if (!text || !buffer) return E_INVALIDARG;
  for (const GuidName& row : kGuidNames)
    if (EqualsNoCase(text, row.guid)) return CopyName(row.name, buffer, maxChars);
  return E_INVALIDARG;
}

// A ProgID registered for the class wins; the built-in name table is asked only when there is
// none.
HRESULT QvEGetStringFromGUID(const GUID* guid, WCHAR* buffer, DWORD maxChars) {
  if (!guid || !buffer) return E_INVALIDARG;
  LPOLESTR progId = nullptr;
  if (SUCCEEDED(ProgIDFromCLSID(*guid, &progId)) && progId) {
    HRESULT hr = CopyName(progId, buffer, maxChars);
    // ProgIDFromCLSID allocates the string with the COM task allocator, so it is freed here, after
    // the copy and before either result is returned.
    CoTaskMemFree(progId);
    return hr;
  }
  // The registry form has 38 characters with its braces and hyphens; with the terminator that
  // makes 39, so 40 is enough.
  WCHAR text[40];
  StringFromGUID2(*guid, text, 40);
  return QvEGetStringFromGUIDString(text, buffer, maxChars);
}

}  // extern "C"
