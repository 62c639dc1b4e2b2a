/*
 * Joins the data path's listeners and server stubs to the process object and to the application's
 * sink. RegisterHarbekDataPath hands the process object two factories. One builds a listener over
 * a provider wrapper, the other a server stub over an adapter of the application's sink, and both
 * return the object with one reference for the caller. Calls back to the process object run
 * through a host adapter that the listeners and stubs of one owner share.
 */
#include "central/server/stub_parts.h"

#include <map>
#include <memory>
#include <mutex>

#include "central/access/channel/qve_telegram.h"
#include "central/server/listener.h"
#include "central/server/pal_wrapper.h"
#include "central/server/phys_rpc_server.h"
#include "central/server/server_stub.h"
#include "central/server/stub_function_binding.h"
#include "harbek.h"
#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"

COnePALServer* CQvESingletonHost::GetOnePALServer(uint16_t protocol_id) {
  IOnePALServerCore* core = owner_ ? owner_->GetOnePALServer(protocol_id) : nullptr;
  if (core == nullptr) return nullptr;
  // On success the reference that came with core passes to the caller under the new type. When the
  // cast fails nobody would receive it, so it is released here.
  auto* listener = dynamic_cast<COnePALServer*>(core);
  if (listener == nullptr) core->Release();
  return listener;
}

HRESULT CQvESingletonHost::EnsurePALServers(uint32_t flags) {
  return owner_ ? owner_->EnsurePALServers(flags) : E_FAIL;
}

HRESULT CQvESingletonHost::ReleaseIdlePALServers(uint32_t flags) {
  return owner_ ? owner_->ReleaseIdlePALServers(flags) : E_FAIL;
}

uint16_t CQvESingletonHost::NextClientStubID() {
  // 0xFFFF (65535) lies above 57327, the counter's highest ID, so it cannot be mistaken for a
  // counted one.
  return owner_ ? owner_->NextClientStubID() : 0xFFFF;
}

HRESULT CQvESingletonHost::WriteDiagEvent(uint16_t code, const WCHAR* protocol, const WCHAR* peer,
                                          const WCHAR* application) {
  return owner_ ? owner_->WriteDiagEvent(code, protocol, peer, application) : E_FAIL;
}

CQvEWrapperBinding::CQvEWrapperBinding(HarbekPALWrapper* wrapper) : wrapper_(wrapper) {
  wrapper_->AddRef();
}

CQvEWrapperBinding::~CQvEWrapperBinding() { wrapper_->Release(); }

ULONG CQvEWrapperBinding::AddRef() { return ++refs_; }

ULONG CQvEWrapperBinding::Release() {
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT CQvEWrapperBinding::IsLoaded() { return wrapper_->IsLoaded(); }

HRESULT CQvEWrapperBinding::StartListen(const WCHAR* endpoint, PalServerCallback callback,
                                        PalAllocFunction alloc, PalFreeFunction free_fn,
                                        ULONG64 context, ULONG64* listen_handle) {
  // Set ahead of the listen call so that a send from an early callback already finds it.
  free_.store(free_fn);
  return wrapper_->StartListen(endpoint, callback, alloc, free_fn, context, listen_handle);
}

HRESULT CQvEWrapperBinding::StopListen(ULONG64 listen_handle) {
  return wrapper_->StopListen(listen_handle);
}

HRESULT CQvEWrapperBinding::SendData(ULONG64 listen_handle, DWORD client_id, void* data,
                                     DWORD length) {
  // The result alone does not tell who frees the buffer. E_POINTER from a provider's send means it
  // is still ours and is freed below; with no send entry point the wrapper has already freed it,
  // and a second free would corrupt the heap.
  const HRESULT hr = wrapper_->SendData(listen_handle, client_id, data, length);
  // Without a send entry point the wrapper has released the buffer itself.
  if (wrapper_->HasServerSend() && QvEProviderKeptNoBuffer(hr)) {
    PalFreeFunction free_fn = free_.load();
    (free_fn ? free_fn : QvETransportFree)(data);
  }
  return hr;
}

HRESULT CQvEWrapperBinding::GetConnectionInfo(ULONG64 listen_handle, DWORD client_id, DWORD code,
                                              VARIANT* value) {
  return wrapper_->GetConnectionInfo(listen_handle, client_id, code, value);
}

CQvEHarbekNotifyAdapter::CQvEHarbekNotifyAdapter(IHarbekNotify* notify, std::u16string uuid,
                                                 uint32_t process_id)
    : notify_(notify), uuid_(std::move(uuid)), process_id_(process_id) {
  if (notify_) notify_->AddRef();
}

CQvEHarbekNotifyAdapter::~CQvEHarbekNotifyAdapter() {
  if (notify_) notify_->Release();
}

ULONG CQvEHarbekNotifyAdapter::AddRef() { return ++refs_; }

ULONG CQvEHarbekNotifyAdapter::Release() {
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT CQvEHarbekNotifyAdapter::GetUuid(BSTR* uuid) {
  if (uuid == nullptr) return E_FAIL;
  *uuid = SysAllocStringLen(uuid_.data(), static_cast<UINT>(uuid_.size()));
  return S_OK;
}

HRESULT CQvEHarbekNotifyAdapter::GetApplicationPID(DWORD* pid) {
  if (pid == nullptr) return E_FAIL;
  *pid = process_id_;
  // The value is written in both cases: an unknown process gives 0xFFFFFFFF together with E_FAIL.
  return process_id_ == 0xFFFFFFFFu ? E_FAIL : S_OK;
}

HRESULT CQvEHarbekNotifyAdapter::OnClientConnect(uint16_t client_stub_id, uint16_t server_stub_id,
                                                 uint16_t connect_id, BSTR connect_name,
                                                 BSTR network_address, IUnknown** data_notify) {
  if (notify_ == nullptr || data_notify == nullptr) return E_FAIL;
  // Starts as null so that a sink that sets nothing yields null. The pointer is passed on even
  // when hr is a failure, so the caller has to release a non-null object whatever the result.
  IHarbekDataNotify* per_client = nullptr;
  const HRESULT hr = notify_->OnClientConnect(client_stub_id, server_stub_id, connect_id,
                                              connect_name, network_address, &per_client);
  *data_notify = per_client;  // its reference passes to the caller
  return hr;
}

HRESULT CQvEHarbekNotifyAdapter::OnClientDisconnect(uint16_t client_stub_id) {
  return notify_ ? notify_->OnClientDisconnect(client_stub_id) : E_FAIL;
}

HRESULT CQvEHarbekNotifyAdapter::OnRundown(uint16_t client_stub_id) {
  return notify_ ? notify_->OnRundown(client_stub_id) : E_FAIL;
}

namespace {

// One host adapter per process object (tests make several in turn); an
// adapter holds only the object's address, so a later object at the same
// address shares it.
CQvESingletonHost* HostOf(CQvEPhysRPCServer* owner) {
  static std::mutex lock;
  static std::map<CQvEPhysRPCServer*, std::unique_ptr<CQvESingletonHost>> hosts;
  std::lock_guard<std::mutex> guard(lock);
  // Entries are never removed, so the bare pointer returned stays valid for listeners and stubs
  // that outlive the call. The lock makes two threads asking for the same owner get one adapter.
  auto& host = hosts[owner];
  if (!host) host = std::make_unique<CQvESingletonHost>(owner);
  return host.get();
}

}  // namespace

IOnePALServerCore* CreateDataPathListener(uint16_t protocol_id, DWORD protocol_flag,
                                          CQvEPhysRPCServer* owner) {
  auto* wrapper = new HarbekPALWrapper(protocol_id, protocol_flag);
  wrapper->AddRef();
  IQvEPalBinding* binding = nullptr;
  // A provider that is not loaded does not stop the creation: the listener is then built with a
  // null binding.
  if (wrapper->IsLoaded() == S_OK) {
    binding = new CQvEWrapperBinding(wrapper);
    binding->AddRef();
  }
  // Gives up the factory's own reference; a binding made above holds its own, and without one the
  // wrapper is no longer needed.
  wrapper->Release();
  auto* listener = new COnePALServer(HostOf(owner), protocol_id, protocol_flag, binding);
  listener->AddRef();
  if (binding) binding->Release();
  return listener;
}

IServerStubCore* CreateDataPathServerStub(uint16_t stub_id, IHarbekNotify* notify,
                                          const std::u16string& uuid,
                                          const ApplicationIdentity& identity,
                                          CQvEPhysRPCServer* owner) {
  auto* sink = new CQvEHarbekNotifyAdapter(notify, uuid, identity.process_id);
  // The count starts at 0, so this reference keeps the sink alive while the stub is constructed.
  // It goes from 1 to 2 when the stub takes its own, and back to 1 at the release below.
  sink->AddRef();
  auto* stub = new CServerStub(stub_id, sink, HostOf(owner));
  sink->Release();
  stub->SetInstallation(identity, notify);
  stub->AddRef();
  return stub;
}

// Needs no process object: the owner reaches the factories as an argument of each call.
void RegisterHarbekDataPath() {
  CQvEPhysRPCServer::SetPartFactories(&CreateDataPathListener, &CreateDataPathServerStub);
}
