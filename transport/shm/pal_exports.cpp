// The nine exported PAL_ functions of the shared-memory provider and the
// library's attach and detach. Every export checks its arguments first and
// never throws.
#include "platform/module/module.h"
#include "transport/common/pal_kit.h"
#include "transport/shm/communication_mgr.h"
#include "transport/shm/shm_trace.h"

using gorlin::CClient;
using gorlin::CListener;
using zyl::pal::AllocatorPairValid;
using zyl::pal::PalGuarded;
using zyl::pal::ValidListenHandle;

namespace {

// Set at attach and null again after an unload. The helpers below test it, so a call outside that
// span gets no object instead of a crash on null.
gorlin::CCommunicationMgr* g_manager = nullptr;

// Writes the current status text when the diagnosis asks for it. It is registered before the
// manager is made, hence the null test.
int InformationCallback(const WCHAR*) {
  if (g_manager != nullptr) gorlin::WriteInformation(g_manager->StatusText());
  return 0;
}

// Only PAL_Listen passes true here, and only PAL_Connect does so for the client. The other exports
// pass false and answer E_UNEXPECTED when nothing was ever started.
CListener* Listener(bool create) { return g_manager ? g_manager->GetListener(create) : nullptr; }
CClient* Client(bool create) { return g_manager ? g_manager->GetClient(create) : nullptr; }

}  // namespace

// Builds the manager at attach and deletes it when the library is unloaded from a running process.
// Thread notifications fall through and just return TRUE.
PAL_EXPORT BOOL DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    gorlin::OpenDiagnosis(&InformationCallback);
    g_manager = new gorlin::CCommunicationMgr();
  } else if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    // At process exit (reserved set) the channel threads may be gone
    // already: the objects are left to the exit.
    delete g_manager;
    g_manager = nullptr;
    // Closed last, since deleting the manager closes the channels, and they still write trace
    // lines while doing so.
    gorlin::CloseDiagnosis();
  }
  return TRUE;
}

// The name is ignored, as there is only the one local channel. Once the arguments pass, the handle
// is set to the invalid value, so a failed start never leaves an old handle behind; an argument
// error leaves it untouched.
PAL_EXPORT HRESULT PAL_Listen(LPCWSTR, PalServerCallback callback, PalAllocFunction alloc,
                              PalFreeFunction free_fn, ULONG64 context, ULONG64* listen_handle) {
  if (callback == nullptr || listen_handle == nullptr) return PAL_E_INVALID_ARG;
  if (!AllocatorPairValid(alloc, free_fn)) return PAL_E_INVALID_ARG;
  *listen_handle = PAL_INVALID_LISTEN_HANDLE;
  return PalGuarded([&] {
    CListener* listener = Listener(true);
    if (listener == nullptr) return E_UNEXPECTED;
    const HRESULT hr = listener->Start(callback, alloc, free_fn, context);
    // The handle is the listener object's address, and the object outlives a stop, so listening
    // again yields the same value.
    if (SUCCEEDED(hr)) *listen_handle = listener->Handle();
    return hr;
  });
}

PAL_EXPORT HRESULT PAL_StopListen(ULONG64 listen_handle) {
  if (!ValidListenHandle(listen_handle)) return PAL_E_INVALID_ARG;
  return PalGuarded([&] {
    CListener* listener = Listener(false);
    if (listener == nullptr) return E_UNEXPECTED;
    // The handle is compared with the live object and never turned back into a pointer, so a
    // foreign value is refused without being dereferenced.
    if (listener->Handle() != listen_handle) return PAL_E_INVALID_ARG;
    return listener->Stop();
  });
}

PAL_EXPORT HRESULT PAL_ServerSend(ULONG64 listen_handle, DWORD client_id, void* data, DWORD length) {
  // An error here or in the handle test below returns before ServerSend takes charge of the data,
  // which then remains the caller's to free.
  if (!ValidListenHandle(listen_handle) || data == nullptr || length == 0) return PAL_E_INVALID_ARG;
  return PalGuarded([&] {
    CListener* listener = Listener(false);
    if (listener == nullptr) return E_UNEXPECTED;
    if (listener->Handle() != listen_handle) return PAL_E_INVALID_ARG;
    return listener->ServerSend(client_id, data, length);
  });
}

PAL_EXPORT HRESULT PAL_ServerGetConnectionInfo(ULONG64 listen_handle, DWORD client_id,
                                               DWORD info_code, VARIANT* value) {
  // Bad arguments have their own code in this export, while a well-formed handle of another
  // listener gives the general PAL_E_INVALID_ARG below.
  if (!ValidListenHandle(listen_handle) || value == nullptr) return PAL_E_INFO_INVALID_ARG;
  return PalGuarded([&] {
    CListener* listener = Listener(false);
    if (listener == nullptr) return E_UNEXPECTED;
    if (listener->Handle() != listen_handle) return PAL_E_INVALID_ARG;
    return listener->GetConnectionInfo(client_id, info_code, value);
  });
}

// The server name must be given but selects nothing: the connect goes to the listener on this
// machine. The handle is written only when the connect succeeds.
PAL_EXPORT HRESULT PAL_Connect(LPCWSTR server_name, LPCWSTR, PalClientCallback callback,
                               PalAllocFunction alloc, PalFreeFunction free_fn, ULONG64 context,
                               ULONG64* connection) {
  if (callback == nullptr || server_name == nullptr || connection == nullptr)
    return PAL_E_INVALID_ARG;
  if (!AllocatorPairValid(alloc, free_fn)) return PAL_E_INVALID_ARG;
  return PalGuarded([&] {
    CClient* client = Client(true);
    if (client == nullptr) return E_UNEXPECTED;
    return client->Connect(callback, alloc, free_fn, context, connection);
  });
}

PAL_EXPORT HRESULT PAL_Disconnect(ULONG64 connection) {
  // Connection numbers are counted from 1, so 0 cannot name a connection.
  if (connection == 0) return PAL_E_INVALID_ARG;
  return PalGuarded([&] {
    CClient* client = Client(false);
    if (client == nullptr) return E_UNEXPECTED;
    return client->Disconnect(connection);
  });
}

PAL_EXPORT HRESULT PAL_Send(ULONG64 connection, void* data, DWORD length) {
  if (connection == 0 || data == nullptr || length == 0) return PAL_E_INVALID_ARG;
  return PalGuarded([&] {
    CClient* client = Client(false);
    if (client == nullptr) return E_UNEXPECTED;
    return client->Send(connection, data, length);
  });
}

PAL_EXPORT HRESULT PAL_GetConnectionInfo(ULONG64 connection, DWORD info_code, VARIANT* value) {
  if (connection == 0 || value == nullptr) return PAL_E_INVALID_ARG;
  return PalGuarded([&] {
    CClient* client = Client(false);
    if (client == nullptr) return E_UNEXPECTED;
    return client->GetConnectionInfo(connection, info_code, value);
  });
}

// Whatever name is given, the result is LOCALHOST. The manager is not involved, so this works
// without a listener or a client.
PAL_EXPORT HRESULT PAL_NormalizeName(LPCWSTR name, LPWSTR buffer, DWORD* length) {
  if (name == nullptr || length == nullptr) return PAL_E_INVALID_ARG;
  return zyl::pal::CopyNormalizedName(u"LOCALHOST", buffer, length);
}
