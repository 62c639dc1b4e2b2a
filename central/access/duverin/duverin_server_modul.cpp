/*
 * Runs one listening service. Events from the central server and the local shortcut go through the
 * service object to HandlerProc, which turns them into calls of the application's callback; sends
 * go the other way as requests with a send id. StartListen opens both ways in and publishes the
 * callback last, while Stop closes them and then waits for running callbacks. listening_event_
 * tells senders whether the service is open, and idle_event_ tells Stop that no callback runs.
 * Each operation on the service object holds its own reference, so Stop can take the object out of
 * the module meanwhile.
 */
#include "central/access/duverin/duverin_server_modul.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "central/access/duverin/duverin_server_main.h"
#include "central/access/rpc_server/server_diagnosis.h"
#include "central/access/rpc_server/server_harbek_interfaces.h"
#include "central/access/duverin/shortcut_server_connection.h"
#include "central/access/rpc_server/sync_call_record.h"
#include "common/debug_output.h"
#include "common/registry_util.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/method_table.h"
#include "platform/base/guid.h"
#include "platform/com/type_lib.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/variant.h"
#include "platform/registry/registry_api.h"
#include "platform/thread/process.h"

namespace {

constexpr const WCHAR* kPalKey = u"SOFTWARE\\Wow6432Node\\HALVORN\\ZYL\\PAL";
constexpr const WCHAR* kZylKey = u"SOFTWARE\\Wow6432Node\\HALVORN\\ZYL";
constexpr const WCHAR* kServerKey = u"SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\QVE\\Server";

// The service module whose callback the calling thread runs (innermost).
thread_local const CCALServerModul* t_in_callback = nullptr;

std::mutex g_send_id_lock;
uint16_t g_send_id = 1;

// Bit 0 of "Debug": a caller whose wait expired waits again.
bool IsTimeoutIgnored(DWORD* debug) {
  *debug = zyl::CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kZylKey, u"Debug", *debug);
  // The value is read anew at each expired wait, so a change in the registry reaches a call that
  // is already waiting.
  zyl::WriteDebugOutput(u"DebugMode: Ignore Timeout hit\r\n");
  return (*debug & 1) != 0;
}

// capacity counts characters with the terminator and must be at least 1: with 16, at most 15
// characters are copied. A value that is no string, or a null one, gives an empty text.
void CopyItem(const VARIANT& value, WCHAR* out, size_t capacity) {
  out[0] = 0;
  if (value.vt != VT_BSTR || value.bstrVal == nullptr) return;
  size_t length = SysStringLen(value.bstrVal);
  if (length > capacity - 1) length = capacity - 1;
  std::memcpy(out, value.bstrVal, length * sizeof(WCHAR));
  out[length] = 0;
}

// Holds a reference of a service object for one operation.
class ServiceRef {
 public:
  // Takes over the reference that Service() has already added, so there is no AddRef here; the
  // destructor gives it back on every return path of the operation.
  explicit ServiceRef(CServRPC* service) : service_(service) {}
  ~ServiceRef() {
    if (service_) service_->Release();
  }
  ServiceRef(const ServiceRef&) = delete;
  ServiceRef& operator=(const ServiceRef&) = delete;
  explicit operator bool() const { return service_ != nullptr; }
  CServRPC* operator->() const { return service_; }

 private:
  CServRPC* service_;
};

}  // namespace

// Both events are manual-reset, so a wait does not consume their state. The idle event starts set
// because no callback runs yet; a Stop before the first callback would otherwise wait for ever.
CCALServerModul::CCALServerModul(CCALServerLocalConnection* shortcut)
    : listening_event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      idle_event_(CreateEventW(nullptr, TRUE, TRUE, nullptr)),
      shortcut_(shortcut) {
  RegisterHarbekTypeInfo();
  // Without COM on this thread, or without the central server, the service
  // serves local clients only.
  HRESULT hr = CoCreateInstance(CLSID_QvEPhysRPCServer, nullptr, CLSCTX_LOCAL_SERVER,
                                IID_IQvEPhysRPCServerPAL, reinterpret_cast<void**>(&server_));
  if (FAILED(hr)) {
    server_ = nullptr;
    server_result_ = hr;
    if (hr != CO_E_NOTINITIALIZED)  // reported by StartListen, with the service's name
      server_core::Trace(server_core::kTypeWarning, 1,
                       u"CCALServerModul: central communication server not reached (hr=0x%08X)",
                       hr);
  }
  // Read once per module: a change in the registry reaches services started later, not this one.
  sync_timeout_ =
      zyl::CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kServerKey, u"SyncCallTimeOut", 60000);
}

CCALServerModul::~CCALServerModul() {
  if (service_) service_->Release();
  if (server_) server_->Release();
  callback_.store(nullptr);
  allocate_ = nullptr;
  release_ = nullptr;
  caller_context_ = 0;
  if (listening_event_) CloseHandle(listening_event_);
  if (idle_event_) CloseHandle(idle_event_);
  SysFreeString(service_id_);
}

ULONG CCALServerModul::AddRef() { return ++refs_; }

ULONG CCALServerModul::Release() {
  // The count is kept in a local variable because no member may be read after the delete.
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

CServRPC* CCALServerModul::Service() {
  std::lock_guard<std::mutex> hold(service_lock_);
  // Counted under the lock, so that Stop cannot swap the pointer out and release the last
  // reference between the read and the AddRef.
  if (service_ != nullptr) service_->AddRef();
  return service_;
}

bool CCALServerModul::IsListening() const {
  return listening_event_ != nullptr && WaitForSingleObject(listening_event_, 0) == WAIT_OBJECT_0;
}

// Flag 0 takes the mode from the registry and 65535 gives all bits set. Otherwise flag bits 1 and
// 2 give 9, 10 or, together, 11, and bit 4 adds 4: flags 5 become 9 + 4 = 13, flags 4 alone stay
// 4.
uint32_t CCALServerModul::ListenModeFromFlags(uint32_t flags) {
  if (flags == 0)
    return zyl::CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kPalKey, u"DefaultServerListenMode", 1);
  if (flags == 65535) return 0xFFFFFFFF;
  uint32_t mode = (flags & 1) ? 9 : 0;
  if (flags & 2) mode = (flags & 1) ? 11 : 10;
  if (flags & 4) mode += 4;
  return mode;
}

uint32_t CCALServerModul::FlagsFromListenMode(uint32_t mode) {
  if (mode == 0) return 0;
  if (mode == 0xFFFFFFFF) return 65535;
  // Drops the 8 that ListenModeFromFlags puts in with bits 1 and 2: mode 13 gives flags 5 again,
  // mode 11 gives 3.
  return mode & 7;
}

uint16_t CCALServerModul::NextSendId() {
  std::lock_guard<std::mutex> hold(g_send_id_lock);
  // The counter is shared by all modules of the process, hence the global lock. The test follows
  // the increment, so 65521 is replaced before anyone sees it, and 0 is not given out.
  if (++g_send_id > 65520) g_send_id = 1;
  return g_send_id;
}

void* CCALServerModul::Allocate(uint32_t size) const {
  return allocate_ ? allocate_(size) : std::malloc(size);
}

HRESULT CCALServerModul::StartListen(uint32_t listen_id, uint32_t protocol_flags,
                                     const WCHAR* service_id, const WCHAR* endpoint,
                                     CalServerEventCallback callback, CalAllocFunction allocate,
                                     CalFreeFunction release, uint64_t context) {
  listen_mode_ = ListenModeFromFlags(protocol_flags);
  SysFreeString(service_id_);
  service_id_ = SysAllocString(service_id);
  listen_id_ = listen_id;
  caller_context_ = context;
  allocate_ = allocate;
  release_ = release;
  UUID uuid{};
  // The service id must be the text of a UUID, since the shortcut registers the service under the
  // binary form.
  if (service_id == nullptr ||
      UuidFromStringW(reinterpret_cast<RPC_WSTR>(const_cast<WCHAR*>(service_id)), &uuid) !=
          RPC_S_OK)
    return E_INVALIDARG;
  CServRPC* service = nullptr;
  {
    std::lock_guard<std::mutex> hold(service_lock_);
    if (service_ != nullptr) return CAL_E_ALREADY_LISTENING;
    service = new (std::nothrow)
        CServRPC(kServiceKindCal, service_id_, endpoint, nullptr, nullptr, nullptr);
    if (service == nullptr) return E_OUTOFMEMORY;
    // This call needs a reference of its own because a Stop on another thread may take and release
    // the module's while StartService still works with the object.
    service->AddRef();  // the module's
    service->AddRef();  // this call's
    service_ = service;
  }
  HRESULT result = StartService(service, listen_id, uuid, allocate, release);
  if (FAILED(result)) {
    std::lock_guard<std::mutex> hold(service_lock_);
    // If the pointer has changed, a Stop has already taken the object and released the module's
    // reference; a second Release here would be one too many.
    if (service_ == service) {
      service_ = nullptr;
      service->Release();
    }
  } else {
    // The context is written before the callback is published, so a thread that sees the callback
    // also sees its context. Until the store, Callback returns S_OK without calling the
    // application.
    caller_context_copy_ = context;
    callback_.store(callback);
  }
  service->Release();
  return result;
}

// Offers the service to the central server and to the local shortcut; one of them is enough for
// success. If the central server refuses but the shortcut accepts, the service listens for local
// clients and the refusal is not returned. A failure of the shortcut counts only when there is no
// central server.
HRESULT CCALServerModul::StartService(CServRPC* service, uint32_t listen_id, const UUID& uuid,
                                      CalAllocFunction allocate, CalFreeFunction release) {
  // 0xFFFF stands for no id from the central server; Stop then has nothing to remove there.
  uint16_t stub_id = 0xFFFF;
  service->SetMemoryFunctions(allocate, release);
  // Set before the service is handed to the central server or the shortcut, so that the first
  // event already finds its module through the record's Context.
  service->SetCALHandler(&HandlerProc, reinterpret_cast<ULONG_PTR>(this));
  HRESULT hr = S_OK;
  if (server_ != nullptr) {
    hr = server_->InstallService(listen_mode_, service, &stub_id);
    if (hr == S_OK) {
      SetEvent(listening_event_);
      service->SetID(stub_id);
      service->CommunicationToServer(1);
    } else {
      server_core::Trace(
          server_core::kTypeWarning, 1,
          u"CCALServerModul: installation of %ls refused by the central server (hr=0x%08X)",
          service_id_, hr);
      stub_id = 0xFFFF;
    }
  } else {
    if (server_result_ == CO_E_NOTINITIALIZED) WarnLocalOnly();
    SetEvent(listening_event_);
    service->SetID(0xFFFF);
    hr = service->CommunicationToServer(1);
  }
  if (shortcut_ != nullptr) {
    HRESULT local =
        shortcut_->AddService(uuid, listen_id, &OnLocalEvent, reinterpret_cast<uint64_t>(this));
    // Reached without a central server and also after its refusal; hr is replaced, so a refusal
    // stored there no longer makes the start fail.
    if (SUCCEEDED(local) && stub_id == 0xFFFF) {
      SetEvent(listening_event_);
      service->SetID(0xFFFF);
      hr = service->CommunicationToServer(1);
    } else if (FAILED(local) && server_ == nullptr) {
      hr = local;
    }
  }
  // Undoes the opening, as the event may already be set although a later step failed.
  if (FAILED(hr)) {
    ResetEvent(listening_event_);
    service->CommunicationToServer(0);
  }
  return hr;
}

void CCALServerModul::WarnLocalOnly() const {
  static constexpr const WCHAR* kText =
      u"CAL_StartListen of service %ls on a thread without COM: the service serves clients of "
      u"this computer only (call CoInitializeEx on the listening thread first)";
  server_core::Trace(server_core::kTypeWarning, 1, kText, service_id_);
  DebugOutput(kText, service_id_);
}

HRESULT CCALServerModul::Stop() {
  // Reset first, so that new sends end with E_ABORT while the rest is taken down.
  ResetEvent(listening_event_);
  // Uses the copy from SetListenId, which must therefore have been called with the same id that
  // StartListen passes to AddService.
  if (shortcut_ != nullptr) shortcut_->RemoveService(listen_id_copy_);
  HRESULT hr = S_OK;
  CServRPC* service = nullptr;
  {
    std::lock_guard<std::mutex> hold(service_lock_);
    // One caller gets the object; a second Stop finds null and goes straight on to the wait for
    // callbacks.
    std::swap(service, service_);
  }
  if (service != nullptr) {
    service->CommunicationToServer(0);
    unsigned short stub_id = 0xFFFF;
    hr = service->GetID(&stub_id);
    if (SUCCEEDED(hr) && server_ != nullptr && stub_id != 0xFFFF)
      hr = server_->RemoveService(stub_id);
    service->Release();
  }
  if (t_in_callback == this) {
    // Called from a callback of this service: that callback is the one
    // still running and ends when this call returns.
    DebugOutput(u"StopListen of listen id %u from its own callback: not waiting for it",
                listen_id_copy_);
    return hr;
  }
  WaitForSingleObject(idle_event_, INFINITE);  // callbacks of a stopped service end by themselves
  return hr;
}

// Translates the record's kind into the application's event code. Only CS_S_DATA carries data and
// room for an answer; the other events reach the callback with null pointers and length 0, and an
// unknown kind is refused without a call.
HRESULT CCALServerModul::HandlerProc(uint16_t client_id, void* reserved, HandlerRecord* record) {
  if (record == nullptr || record->Context == 0) return E_FAIL;
  auto* modul = reinterpret_cast<CCALServerModul*>(record->Context);
  uint16_t event;
  void* data = nullptr;
  uint32_t length = 0;
  void** answer_data = nullptr;
  uint32_t* answer_length = nullptr;
  switch (record->Kind) {
    case CS_CONNECT:
      event = CAL_SERVER_EVENT_CONNECT;
      break;
    case CS_DISCONNECT:
      event = CAL_SERVER_EVENT_DISCONNECT;
      break;
    case CS_S_CLIENT_RUNDOWN:
      event = CAL_SERVER_EVENT_RUNDOWN;
      break;
    case CS_S_DATA:
      event = CAL_SERVER_EVENT_DATA;
      if (record->DataHolder != nullptr) {
        data = record->DataHolder->Data;
        length = record->DataHolder->Length;
      }
      // The callback gets pointers right into the result holder, so its answer needs no copying
      // here. Without a holder both pointers stay null.
      if (record->ResultHolder != nullptr && *record->ResultHolder != nullptr) {
        answer_data = reinterpret_cast<void**>(&(*record->ResultHolder)->Data);
        answer_length = &(*record->ResultHolder)->Length;
      }
      break;
    default:
      return E_FAIL;
  }
  (void)reserved;
  modul->AddRef();  // a callback may end the service and drop the map's reference
  HRESULT hr = modul->Callback(client_id, event, data, length, answer_data, answer_length);
  modul->Release();
  return hr;
}

HRESULT CCALServerModul::Callback(uint16_t client_id, uint16_t event, void* data, uint32_t length,
                                  void** answer_data, uint32_t* answer_length) {
  CalServerEventCallback callback;
  uint64_t context;
  {
    std::lock_guard<std::mutex> hold(callback_lock_);
    callback = callback_.load();
    if (callback == nullptr) return S_OK;
    // Event and count change under one lock, so the event is unset while the count is above 0.
    // With two callbacks running, the first to end leaves 1 and the event unset; the second leaves
    // 0 and sets it.
    ResetEvent(idle_event_);
    ++running_callbacks_;
    context = caller_context_copy_;
  }
  // Callbacks can nest on one thread, so the outer module is put back afterwards; Stop would
  // otherwise no longer recognise a call from within the outer callback.
  const CCALServerModul* outer = t_in_callback;
  t_in_callback = this;
  HRESULT hr = callback(listen_id_copy_, client_id, event, context, 0, data, length, answer_data,
                        answer_length);
  t_in_callback = outer;
  // HandlerProc's reference keeps the module, and with it this mutex, alive until the function has
  // returned, even when the event wakes a Stop that releases the module at once.
  std::lock_guard<std::mutex> hold(callback_lock_);
  if (--running_callbacks_ < 1) SetEvent(idle_event_);
  return hr;
}

HRESULT CCALServerModul::OnLocalEvent(uint64_t module, uint32_t client_process_id, uint32_t,
                                      uint16_t connect_id, uint16_t event) {
  auto* modul = reinterpret_cast<CCALServerModul*>(module);
  if (modul == nullptr) return E_FAIL;
  // A reference: the application's callback may end the service meanwhile.
  CServRPC* service = modul->Service();
  // The service has been stopped, or its start failed, before this event came.
  if (service == nullptr) return E_FAIL;
  HRESULT hr = modul->DispatchLocalEvent(service, client_process_id, connect_id, event);
  service->Release();
  return hr;
}

HRESULT CCALServerModul::DispatchLocalEvent(CServRPC* service, uint32_t client_process_id,
                                            uint16_t connect_id, uint16_t event) {
  CCALServerModul* modul = this;
  switch (event) {
    case CAL_LOCALEVENT_CONNECT: {
      HRESULT hr = service->OnClientLocalConnect(connect_id, client_process_id, connect_id, nullptr,
                                                 nullptr);
      // Only S_OK accepts the client; another success code leads to the refusal as well.
      if (hr == S_OK)
        return modul->shortcut_->NotifyClient(connect_id, client_process_id,
                                              CAL_LOCALEVENT_CONNECT);
      // A refused client is told so at once instead of waiting for its
      // time-out.
      modul->shortcut_->RefuseClient(connect_id, client_process_id);
      return hr;
    }
    case CAL_LOCALEVENT_DISCONNECT:
      return service->OnClientDisconnect(connect_id);
    case CAL_LOCALEVENT_RUNDOWN: {
      int32_t count = 0;
      // The first call, without arrays, asks for the number; the second fills arrays of that size.
      // Clients may come or go in between, so the loop keeps to both counts: with room for 3 and 4
      // reported, it stops after 3.
      service->GetLocalClients(nullptr, nullptr, &count);
      if (count <= 0) return S_OK;
      std::unique_ptr<uint16_t[]> ids(new uint16_t[count]);
      std::unique_ptr<uint32_t[]> pids(new uint32_t[count]);
      int32_t got = count;
      service->GetLocalClients(ids.get(), pids.get(), &got);
      for (int32_t i = 0; i < got && i < count; ++i)
        if (pids[i] == client_process_id) service->OnRundown(ids[i]);
      return S_OK;
    }
    default:
      return E_FAIL;
  }
}

SendRequest* CCALServerModul::BuildRequest(bool expects_answer, uint32_t compress,
                                           uint32_t client_id, const void* data, uint32_t length) {
  SendRequest* request = NewSendRequest(data, length);
  if (request == nullptr) return nullptr;
  // The low half carries the client id and the high half is all ones: client 5 becomes 0xFFFF0005.
  request->Address = 0xFFFF0000u | (client_id & 0xFFFF);
  request->Kind = expects_answer ? kKindServerRequest : kKindServerMessage;
  request->Compress = compress;
  request->HeaderFlag = 0;
  request->SendId = NextSendId();
  return request;
}

// Sends a request and blocks until the answer comes or the time runs out. The send id ties the
// answer to the CSyncEvent record, which writes it into the caller's cells.
HRESULT CCALServerModul::SendSync(uint32_t client_id, uint32_t compress, const void* data,
                                  uint32_t length, void** answer_data, uint32_t* answer_length,
                                  uint32_t) {
  ServiceRef service(Service());
  if (!IsListening() || !service) return E_ABORT;
  SendRequest* request = BuildRequest(true, compress, client_id, data, length);
  if (request == nullptr) return E_OUTOFMEMORY;
  auto* record =
      new (std::nothrow) CSyncEvent(listen_id_, client_id, static_cast<uint16_t>(request->SendId));
  if (record == nullptr) {
    FreeSendRequest(request);
    return E_OUTOFMEMORY;
  }
  // Keeps the record alive through the wait, whatever the sending side does with it.
  record->AddRef();
  // The client's own result travels in the answer's caller header.
  CallerHeader answer_header{};
  // Preset, so that an answer which leaves the header untouched counts as success.
  answer_header.Result = S_OK;
  record->SetOutCells(reinterpret_cast<uint8_t**>(answer_data), answer_length,
                      reinterpret_cast<uint8_t*>(&answer_header));
  HRESULT hr = service->SendData(request, record);
  // SendData takes over the request only when it succeeds; after a failure it must be freed here.
  if (FAILED(hr)) {
    FreeSendRequest(request);
    record->Release();
    return hr;
  }
  DWORD debug = 0;
  for (;;) {
    DWORD got = record->Wait(sync_timeout_);
    if (got == WAIT_OBJECT_0) {
      hr = record->Result();
      if (hr == S_OK && FAILED(answer_header.Result)) {
        // A client that failed the request: its result, and no answer.
        hr = answer_header.Result;
        // The answer is freed by the application's function if there is one, else by the
        // telegram's own. Clearing the cells keeps the caller from using or freeing the buffer
        // again.
        if (answer_data != nullptr && *answer_data != nullptr) {
          if (release_)
            release_(*answer_data);
          else
            CRPCTelegram::FreeBuffer(static_cast<BYTE*>(*answer_data));
          *answer_data = nullptr;
          if (answer_length) *answer_length = 0;
        }
      }
      break;
    }
    // Each repeat waits the full time-out again. A wait that ends in any other way than by answer
    // or expiry is reported as CAL_E_TIMEOUT too.
    if (got == WAIT_TIMEOUT && IsTimeoutIgnored(&debug)) continue;
    // Must come before the return: the record still points to answer_header on this stack and to
    // the caller's cells.
    record->Cancel();
    hr = CAL_E_TIMEOUT;
    break;
  }
  record->Release();
  return hr;
}

// With a completion the message is sent as a request and a record waits for the answer; without
// one it goes out as a plain message with no record.
HRESULT CCALServerModul::SendAsync(uint32_t client_id, uint32_t compress, const void* data,
                                   uint32_t length, uint32_t user_value,
                                   CalServerSendCompletion completion, uint64_t context) {
  ServiceRef service(Service());
  if (!IsListening() || !service) return E_ABORT;
  SendRequest* request = BuildRequest(completion != nullptr, compress, client_id, data, length);
  if (request == nullptr) return E_OUTOFMEMORY;
  HRESULT hr;
  if (completion != nullptr) {
    auto* record = new (std::nothrow)
        CSyncEvent(listen_id_, client_id, static_cast<uint16_t>(request->SendId));
    if (record == nullptr) {
      FreeSendRequest(request);
      return E_OUTOFMEMORY;
    }
    record->AddRef();
    record->SetCompletion(reinterpret_cast<SyncCompletion>(completion), user_value, context);
    hr = service->SendData(request, record);
    // Nobody waits here, so this call's reference can go at once, whether the send succeeded or
    // not.
    record->Release();
  } else {
    hr = service->SendData(request, nullptr);
  }
  if (FAILED(hr)) FreeSendRequest(request);
  return hr;
}

// Kind 1 gives a description of the connection, kinds 2 to 4 a single number, other kinds E_FAIL.
// The result lies in memory from the application's allocate function and belongs to the caller.
// The data comes from the central server, so a service without it returns E_ABORT.
HRESULT CCALServerModul::GetConnectionInfo(uint32_t client_id, uint32_t kind, void** out) {
  if (out == nullptr) return E_INVALIDARG;
  if (allocate_ == nullptr || server_ == nullptr) return E_ABORT;
  ServiceRef service(Service());
  if (!IsListening() || !service) return E_FAIL;
  unsigned short stub_id = 0xFFFF;
  // Captures stub_id by reference: GetID must have filled it before the first use.
  auto item = [&](uint32_t code, VARIANT* value) {
    VariantInit(value);
    return server_->GetClientInfo(stub_id, static_cast<unsigned short>(client_id), code, value);
  };
  if (kind == 1) {
    HRESULT hr = service->GetID(&stub_id);
    if (FAILED(hr)) return hr;
    auto* description =
        static_cast<CalConnectionDescription*>(Allocate(sizeof(CalConnectionDescription)));
    if (description == nullptr) return E_OUTOFMEMORY;
    std::memset(description, 0, sizeof(*description));
    VARIANT value;
    item(255, &value);
    // The result of item is not checked; a value that holds no string leaves the field empty.
    CopyItem(value, description->ConnectName, 129);
    // Must precede the next item call, whose VariantInit would overwrite the string without
    // freeing it.
    VariantClear(&value);
    item(3, &value);
    CopyItem(value, description->NetworkAddress, 16);
    VariantClear(&value);
    item(4, &value);
    CopyItem(value, description->Endpoint, 129);
    VariantClear(&value);
    item(9, &value);
    description->ProtocolFlag = value.vt == VT_UI4 ? FlagsFromListenMode(value.ulVal) : 0;
    VariantClear(&value);
    *out = description;
    return S_OK;
  }
  if (kind >= 2 && kind <= 4) {
    HRESULT hr = service->GetID(&stub_id);
    if (FAILED(hr)) return hr;
    auto* number = static_cast<uint32_t*>(Allocate(4));
    if (number == nullptr) return E_OUTOFMEMORY;
    VARIANT value;
    // Kind 2 asks for item 7, kind 3 for 8 and kind 4 for 10; a value of another type than VT_UI4
    // is returned as 0.
    item(kind == 2 ? 7 : kind == 3 ? 8 : 10, &value);
    *number = value.vt == VT_UI4 ? value.ulVal : 0;
    VariantClear(&value);
    *out = number;
    return S_OK;
  }
  return E_FAIL;
}
