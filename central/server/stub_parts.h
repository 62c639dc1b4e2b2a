// How the data path plugs into the central communication server's process
// object: factories for its protocol listener (COnePALServer over the
// protocol's HarbekPALWrapper) and its server stub (CServerStub over the
// application's IHarbekNotify), and the adapters between the narrow
// interfaces of the data path and the process object, the provider binding
// and the application's sink.
//
// RegisterHarbekDataPath installs the factories; it must run before the
// process object is made (the Harbek program does it before main through
// stub_parts_registration.cpp).
//
// Ownership: each factory returns its object with one reference for the
// caller. The adapters hold one reference on what they wrap, except on the
// process object, which outlives every part. Threads: any.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "central/server/harbek_parts.h"
#include "central/server/stub_interfaces.h"

class HarbekPALWrapper;

IOnePALServerCore* CreateDataPathListener(uint16_t protocol_id, DWORD protocol_flag,
                                          CQvEPhysRPCServer* owner);
IServerStubCore* CreateDataPathServerStub(uint16_t stub_id, IHarbekNotify* notify,
                                          const std::u16string& uuid,
                                          const ApplicationIdentity& identity,
                                          CQvEPhysRPCServer* owner);
void RegisterHarbekDataPath();

// The process object as the data path sees it (no reference is held on it).
class CQvESingletonHost final : public IQvEServerHost {
 public:
  explicit CQvESingletonHost(CQvEPhysRPCServer* owner) : owner_(owner) {}
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  COnePALServer* GetOnePALServer(uint16_t protocol_id) override;
  HRESULT EnsurePALServers(uint32_t flags) override;
  HRESULT ReleaseIdlePALServers(uint32_t flags) override;
  uint16_t NextClientStubID() override;
  HRESULT WriteDiagEvent(uint16_t code, const WCHAR* protocol, const WCHAR* peer,
                         const WCHAR* application) override;

 private:
  CQvEPhysRPCServer* const owner_;
};

// A HarbekPALWrapper under the one ownership rule of sent buffers: a buffer
// that the provider refused before taking it is released here.
class CQvEWrapperBinding final : public IQvEPalBinding {
 public:
  // Takes a reference on the wrapper.
  explicit CQvEWrapperBinding(HarbekPALWrapper* wrapper);
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT IsLoaded() override;
  HRESULT StartListen(const WCHAR* endpoint, PalServerCallback callback, PalAllocFunction alloc,
                      PalFreeFunction free_fn, ULONG64 context, ULONG64* listen_handle) override;
  HRESULT StopListen(ULONG64 listen_handle) override;
  HRESULT SendData(ULONG64 listen_handle, DWORD client_id, void* data, DWORD length) override;
  HRESULT GetConnectionInfo(ULONG64 listen_handle, DWORD client_id, DWORD code,
                            VARIANT* value) override;

 private:
  ~CQvEWrapperBinding();
  std::atomic<ULONG> refs_{0};
  HarbekPALWrapper* const wrapper_;
  std::atomic<PalFreeFunction> free_{nullptr};
};

// The application's IHarbekNotify as the server stub calls it. The UUID
// text and the process id are those the process object took at
// installation (the process id from the installing call's credentials).
class CQvEHarbekNotifyAdapter final : public IQvEAppNotify {
 public:
  // Takes a reference on the sink.
  CQvEHarbekNotifyAdapter(IHarbekNotify* notify, std::u16string uuid, uint32_t process_id);
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT GetUuid(BSTR* uuid) override;
  HRESULT GetApplicationPID(DWORD* pid) override;
  HRESULT OnClientConnect(uint16_t client_stub_id, uint16_t server_stub_id, uint16_t connect_id,
                          BSTR connect_name, BSTR network_address, IUnknown** data_notify) override;
  HRESULT OnClientDisconnect(uint16_t client_stub_id) override;
  HRESULT OnRundown(uint16_t client_stub_id) override;

 private:
  ~CQvEHarbekNotifyAdapter();
  std::atomic<ULONG> refs_{0};
  IHarbekNotify* const notify_;
  const std::u16string uuid_;
  const uint32_t process_id_;
};
