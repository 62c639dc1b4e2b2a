// CServRPC: the server end of one installed service, the IHarbekNotify sink
// that the central communication server calls for the service's clients.
//
// It keeps one data channel (CServDataRPC) per connected client in a table
// keyed by the client stub id, passes the connection events to the
// application's handler procedures and hands each outgoing message to the
// channel of its client. Kind 0 (RPC service) has four handler procedures,
// one per event kind; kind 1 (CAL service) one procedure for all events and
// also accepts clients of the local shortcut (OnClientLocalConnect).
//
// A service that carries a security text accepts no client: nothing here
// can check a client against such a text, so such a service refuses every
// connect with E_ACCESSDENIED rather than pretend it is protected.
//
// Ownership: the creator holds a reference and drives it (install, SetID,
// CommunicationToServer(1) ... CommunicationToServer(0), RemoveService);
// the central server holds its own references through COM. Every channel
// that leaves the table is closed (OnDisconnect) before its reference goes.
//
// Threads: COM threads of the central server (several at once), the local
// shortcut's worker, the application's sending threads. table_lock_ guards
// the table only; handlers, channel connects and closes and sends run
// outside it, each on a reference of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "central/access/rpc_server/server_channel_message.h"
#include "central/access/rpc_server/server_data_channel.h"
#include "central/access/rpc_server/server_harbek_interfaces.h"
#include "platform/base/errors.h"
#include "platform/base/types.h"

inline constexpr uint32_t kServiceKindRpc = 0;
inline constexpr uint32_t kServiceKindCal = 1;

class CServRPC : public DispatchNotImplemented<IHarbekNotify> {
 public:
  CServRPC(uint32_t kind, const WCHAR* service_uuid, const WCHAR* endpoint, const WCHAR* security,
           ServerAllocFunction allocate, ServerFreeFunction release);

  // IUnknown, IDispatch.
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  // IHarbekNotify.
  STDMETHODIMP SetID(unsigned short stub_id) override;
  STDMETHODIMP GetID(unsigned short* stub_id) override;
  STDMETHODIMP OnClientConnect(unsigned short client_stub_id, unsigned short server_stub_id,
                               unsigned short connect_id, BSTR connect_name, BSTR network_address,
                               IHarbekDataNotify** out) override;
  STDMETHODIMP OnClientDisconnect(unsigned short client_stub_id) override;
  STDMETHODIMP OnRundown(unsigned short client_stub_id) override;
  STDMETHODIMP GetUuid(BSTR* out) override;
  STDMETHODIMP GetSecurity(BSTR* out) override;
  STDMETHODIMP GetEndpoint(BSTR* out) override;
  STDMETHODIMP GetNumberOfProtocols(ULONG*) override { return E_FAIL; }
  STDMETHODIMP GetProtocol(ULONG, BSTR*) override { return E_FAIL; }
  STDMETHODIMP GetCallConfig(unsigned int*, unsigned int*) override { return E_FAIL; }
  STDMETHODIMP GetWaitStatus(unsigned int*) override { return E_FAIL; }
  STDMETHODIMP GetApplicationPID(ULONG* pid) override;

  // Set-up by the creator.
  HRESULT SetHandler(uint16_t kind, ServiceProc procedure, ULONG_PTR context);
  HRESULT SetCALHandler(CalServiceProc procedure, ULONG_PTR context);
  void SetMemoryFunctions(ServerAllocFunction allocate, ServerFreeFunction release);
  HRESULT CommunicationToServer(uint32_t allowed);
  HRESULT SendData(SendRequest* request, CSyncEvent* record);
  HRESULT GetLocalClients(uint16_t* ids, uint32_t* process_ids, int32_t* count);
  // The stub ids of every connected client, remote and local.
  std::vector<uint16_t> ClientIds();
  HRESULT OnClientLocalConnect(uint16_t client_stub_id, uint32_t client_process_id,
                               uint16_t connect_id, BSTR connect_name, BSTR network_address);

  // The channel of a client with a new reference, or null.
  CServDataRPC* GetServDataRPC(uint16_t client_stub_id);
  bool IsReady() const;
  uint16_t StubId() const { return stub_id_.load(); }

 private:
  virtual ~CServRPC();

  HRESULT Connect(bool local, uint16_t client_stub_id, uint16_t server_stub_id,
                  uint32_t client_process_id, uint16_t connect_id, BSTR connect_name,
                  BSTR network_address);
  HRESULT Disconnect(uint16_t client_stub_id, bool rundown);
  HRESULT InsertIntoServDataRPCMap(uint16_t id, CServDataRPC* channel);
  CServDataRPC* RemoveFromServDataRPCMap(uint16_t id, uint32_t release);
  void ReleaseAllServDataRPC();
  static void CloseAndRelease(CServDataRPC* channel);

  struct HandlerPair {
    ServiceProc procedure = nullptr;
    ULONG_PTR context = 0;
  };

  std::atomic<ULONG> refs_{0};
  std::atomic<ServerAllocFunction> allocate_;
  std::atomic<ServerFreeFunction> release_;
  uint32_t kind_;
  std::atomic<uint16_t> stub_id_{0xFFFF};
  BSTR security_ = nullptr;
  BSTR endpoint_ = nullptr;
  BSTR service_uuid_ = nullptr;
  std::mutex table_lock_;
  std::unordered_map<uint16_t, CServDataRPC*> table_;
  HandlerPair handlers_[4];  // CS_CONNECT, CS_DISCONNECT, CS_S_CLIENT_RUNDOWN, CS_S_DATA
  CalServiceProc cal_handler_ = nullptr;
  ULONG_PTR cal_context_ = 0;
  HANDLE ready_event_ = nullptr;
};
