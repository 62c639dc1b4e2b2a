// The narrow interfaces through which the data path of the central
// communication server (protocol listeners, physical connections, server and
// client stubs) meets its neighbours:
//  - IQvEServerHost: the process object that owns the listener table, the
//    client-stub ID counter and the diagnosis file;
//  - IQvEPalBinding: the server side of one transport provider for one
//    protocol (listen, stop, send, connection information);
//  - IQvEAppNotify: the installed application server as the server stub
//    talks to it (connects, disconnects, rundowns of its remote clients).
//
// Each is reference counted by its implementer; a holder takes a reference
// for as long as it keeps the pointer. All methods may be called from any
// thread; implementations lock what they need themselves.
#pragma once

#include <cstdint>

#include "central/common/service_frame.h"
#include "platform/base/types.h"
#include "platform/base/unknown.h"
#include "platform/oleaut/variant.h"
#include "transport/pal_provider.h"

class COnePALServer;

class IQvEServerHost {
 public:
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
  // The listener of a protocol with one reference added for the caller, or
  // null when the id exceeds 31 or no listener runs for it.
  virtual COnePALServer* GetOnePALServer(uint16_t protocol_id) = 0;
  // Creates and starts a listener for every flagged protocol that has none.
  // Called only by an installation, under the host's installation lock.
  virtual HRESULT EnsurePALServers(uint32_t flags) = 0;
  // Takes out and runs down every listener that no server stub uses; called
  // only by a removal or re-planning, under the installation lock, so that
  // the rundown ends before another installation starts a listener.
  virtual HRESULT ReleaseIdlePALServers(uint32_t flags) = 0;
  // The process-wide client-stub ID counter (1 .. 57327, then 0, 1, ...).
  virtual uint16_t NextClientStubID() = 0;
  // Writes one event of the diagnosis file; E_FAIL without a file.
  virtual HRESULT WriteDiagEvent(uint16_t code, const WCHAR* protocol, const WCHAR* peer,
                                 const WCHAR* application) = 0;

 protected:
  ~IQvEServerHost() = default;
};

// Buffer ownership: a buffer given to SendData belongs to the binding from
// that moment on, whatever the result: the binding hands it to the provider
// or releases it itself with the free function given to StartListen. Callers
// never touch it again.
class IQvEPalBinding {
 public:
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
  // S_OK when the provider library is bound; PAL_E_PROTOCOL_UNAVAILABLE
  // otherwise.
  virtual HRESULT IsLoaded() = 0;
  virtual HRESULT StartListen(const WCHAR* endpoint, PalServerCallback callback,
                              PalAllocFunction alloc, PalFreeFunction free_fn, ULONG64 context,
                              ULONG64* listen_handle) = 0;
  virtual HRESULT StopListen(ULONG64 listen_handle) = 0;
  virtual HRESULT SendData(ULONG64 listen_handle, DWORD client_id, void* data, DWORD length) = 0;
  // Codes 16 (VT_I4 protocol flag) and 17 (VT_BSTR protocol name) are
  // answered by the binding; others go to the provider.
  virtual HRESULT GetConnectionInfo(ULONG64 listen_handle, DWORD client_id, DWORD code,
                                    VARIANT* value) = 0;

 protected:
  ~IQvEPalBinding() = default;
};

class IQvEAppNotify {
 public:
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
  // A new copy of the service UUID text ("" when there is none).
  virtual HRESULT GetUuid(BSTR* uuid) = 0;
  virtual HRESULT GetApplicationPID(DWORD* pid) = 0;
  // S_OK (or another success) when the application accepts the client; it
  // may then hand back its per-client data object (one reference for the
  // caller, or null).
  virtual HRESULT OnClientConnect(uint16_t client_stub_id, uint16_t server_stub_id,
                                  uint16_t connect_id, BSTR connect_name, BSTR network_address,
                                  IUnknown** data_notify) = 0;
  virtual HRESULT OnClientDisconnect(uint16_t client_stub_id) = 0;
  virtual HRESULT OnRundown(uint16_t client_stub_id) = 0;

 protected:
  ~IQvEAppNotify() = default;
};

// Diagnosis-file event codes written by the data path.
inline constexpr uint16_t kDiagPhysConnected = 1;
inline constexpr uint16_t kDiagPhysRundown = 3;
inline constexpr uint16_t kDiagLogConnected = 4;
inline constexpr uint16_t kDiagLogConnectFailed = 5;
inline constexpr uint16_t kDiagLogDisconnected = 6;
inline constexpr uint16_t kDiagLogRundown = 7;
inline constexpr uint16_t kDiagInstallServer = 8;
inline constexpr uint16_t kDiagRemoveServer = 9;
inline constexpr uint16_t kDiagInstallServerFailed = 10;

// How long a stopping thread is waited for before its owner leaves it.
inline constexpr DWORD kStubThreadStopTimeout = kServiceStopWaitMs;
