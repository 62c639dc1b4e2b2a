#include "central/server/physical_connection.h"

#include <cstring>
#include <mutex>
#include <unordered_map>

#include "central/access/channel/qve_telegram.h"
#include "central/info/ketterly.h"
#include "central/server/listener.h"
#include "central/server/harbek_trace.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"
#include "platform/base/guid.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/oleaut/bstr.h"
#include "platform/thread/thread.h"
#include "common/base/work_queue.h"


namespace {

constexpr uint16_t kBatch = 16;
// The central-communication service under which physical connections are
// published.
constexpr const WCHAR* kServiceGuidText = u"F7529914-2A57-4C7A-9B18-614BE73C9276";

std::atomic<uint32_t> g_containers[COnePhysPALConnection::kStatisticsSlots];

// The active physical connections of each peer computer, over every
// listener of the process. The information map keeps one connect state per
// computer, so a computer is published as not connected only when its last
// connection ends; each connection that becomes active publishes it as
// connected (the entry may have been made since the first one). Names are
// compared as the map compares them, character by character. The lock
// is held while the state is published, so the map sees the changes in the
// order the counts took them. Never destroyed: a connection may end while
// the process exits.
class PeerConnections {
 public:
  static PeerConnections& Instance() {
    static PeerConnections* const instance = new PeerConnections;
    return *instance;
  }

  void Changed(const std::u16string& peer, bool active) {
    std::lock_guard<std::mutex> hold(lock_);
    bool publish = active;
    if (active) {
      ++live_[peer];
    } else {
      auto it = live_.find(peer);
      if (it != live_.end() && --it->second == 0) {
        live_.erase(it);
        publish = true;
      }
    }
    if (!publish) return;
    GUID service{};
    if (zyl::platform::ParseGuid(std::u16string_view(kServiceGuidText), &service))
      KetterlyS_SetClientConnectState(peer.c_str(), &service, active ? 2 : 1);
  }

 private:
  std::mutex lock_;
  std::unordered_map<std::u16string, uint32_t> live_;
};

// A queued telegram; the buffer goes with the item unless a send took it.
struct SendItem {
  SendItem(void* d, uint32_t l) : data(d), length(l) {}
  ~SendItem() { QvETransportFree(data); }
  SendItem(const SendItem&) = delete;
  SendItem& operator=(const SendItem&) = delete;
  void* data;
  uint32_t length;
};
using SendItemPtr = std::unique_ptr<SendItem>;

// The header fields that a send-failure report carries.
struct FailedTelegram {
  uint16_t connect_id = 0xFFFF;
  uint32_t sender_id = QVE_NO_ID;
  uint32_t send_id = QVE_NO_ID;
  uint16_t msg_id = 1024;
};

FailedTelegram FieldsOf(const void* data, uint32_t length) {
  FailedTelegram f;
  if (data == nullptr || length < sizeof(QvETelegramHeader)) return f;
  QvETelegramHeader h;
  std::memcpy(&h, data, sizeof(h));
  f.connect_id = h.ConnectID;
  f.sender_id = h.SenderID;
  f.send_id = h.SendID;
  f.msg_id = h.MsgID;
  return f;
}

bool IsSet(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

std::u16string TakeText(VARIANT* v) {
  std::u16string text;
  if (v->vt == VT_BSTR && v->bstrVal != nullptr) text.assign(v->bstrVal, SysStringLen(v->bstrVal));
  VariantClear(v);
  return text;
}

}  // namespace

// Everything the send thread uses. Shared between the connection and its
// thread, so either may end first.
struct COnePhysPALConnection::SendState {
  SendState(ULONG64 handle, DWORD client, IQvEPalBinding* b, COnePALServer* l)
      : listen_handle(handle), client_id(client), binding(b), listener(l) {
    if (binding) binding->AddRef();
    stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    abort = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    active = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    drained = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  }
  ~SendState() {
    queue.Clear();
    if (stop) CloseHandle(stop);
    if (abort) CloseHandle(abort);
    if (active) CloseHandle(active);
    if (started) CloseHandle(started);
    if (drained) CloseHandle(drained);
    if (binding) binding->Release();
  }

  // Reports one telegram that did not leave to the listener, if any.
  void ReportFailure(const FailedTelegram& f) {
    std::lock_guard<std::mutex> lock(listener_lock);
    if (listener) listener->OnSendError(f.connect_id, f.sender_id, f.send_id, f.msg_id);
  }
  HRESULT Send(void* data, uint32_t length) {
    if (!IsSet(active) || binding == nullptr) return E_FAIL;
    return binding->SendData(listen_handle, client_id, data, length);
  }
  void SendSingles(SendItemPtr* items, uint16_t count);
  void SendContainers(SendItemPtr* items, uint16_t count);
  // Hands a group of telegrams to the provider; holding send_lock.
  void SendGroup(SendItemPtr* items, uint16_t count);
  // A group no longer queued or in a send.
  void Sent(uint16_t count);
  void Run();

  const ULONG64 listen_handle;
  const DWORD client_id;
  IQvEPalBinding* const binding;
  CWorkQueue<SendItem> queue;
  HANDLE stop = nullptr;
  HANDLE abort = nullptr;
  HANDLE active = nullptr;
  HANDLE started = nullptr;
  HANDLE drained = nullptr;  // set while no telegram is queued or in a send
  std::mutex drain_lock;
  uint32_t pending = 0;  // under drain_lock
  // Held around every hand-over to the provider, by the send thread or by
  // a caller that sends its telegram itself; taken inside drain_lock,
  // never the other way round.
  std::mutex send_lock;
  std::atomic<bool> container_mode{false};
  std::mutex state_lock;
  uint32_t state = 0;
  std::mutex listener_lock;
  COnePALServer* listener;
};

void COnePhysPALConnection::SendState::SendSingles(SendItemPtr* items, uint16_t count) {
  for (uint16_t i = 0; i < count; ++i) {
    SendItemPtr item = std::move(items[i]);
    const FailedTelegram fields = FieldsOf(item->data, item->length);
    HRESULT hr = E_FAIL;
    if (item->data != nullptr && IsSet(active) && binding != nullptr) {
      // From here on the buffer is the binding's, whatever the result.
      void* data = item->data;
      item->data = nullptr;
      hr = binding->SendData(listen_handle, client_id, data, item->length);
    }
    item.reset();
    if (FAILED(hr)) ReportFailure(fields);
    // The rest of the group is freed by the caller.
    if (IsSet(abort)) return;
  }
}

void COnePhysPALConnection::SendState::SendContainers(SendItemPtr* items, uint16_t count) {
  uint16_t next = 0;
  while (next < count) {
    // Pack while the elements stay below the limit; a telegram that reaches
    // it alone travels alone.
    uint16_t first = next;
    uint32_t sum = 4 + items[next]->length;
    ++next;
    while (next < count && sum + 4 + items[next]->length < QVE_CONTAINER_LIMIT) {
      sum += 4 + items[next]->length;
      ++next;
    }
    const uint16_t n = next - first;
    g_containers[n - 1].fetch_add(1);
    auto* block = static_cast<uint8_t*>(QvETransportAlloc(sizeof(QvEContainerHeader) + sum));
    HRESULT hr = E_OUTOFMEMORY;
    if (block != nullptr) {
      QvEContainerHeader header{QVE_CONTAINER_VERSION_HEADER, sizeof(QvEContainerHeader), n,
                                QVE_FLAG_CONTAINERS};
      std::memcpy(block, &header, sizeof(header));
      uint32_t at = sizeof(header);
      for (uint16_t i = first; i < next; ++i) {
        const uint32_t length = items[i]->length;
        std::memcpy(block + at, &length, 4);
        if (length) std::memcpy(block + at + 4, items[i]->data, length);
        at += 4 + length;
      }
      if (IsSet(active) && binding != nullptr) {
        hr = binding->SendData(listen_handle, client_id, block, sizeof(header) + sum);
      } else {
        QvETransportFree(block);
        hr = E_FAIL;
      }
    }
    if (FAILED(hr)) {
      for (uint16_t i = first; i < next; ++i) {
        if (IsSet(abort)) break;
        ReportFailure(FieldsOf(items[i]->data, items[i]->length));
      }
    }
    if (IsSet(abort)) break;
  }
  for (uint16_t i = 0; i < count; ++i) items[i].reset();
}

void COnePhysPALConnection::SendState::SendGroup(SendItemPtr* items, uint16_t count) {
  if (container_mode.load()) {
    SendContainers(items, count);
  } else {
    SendSingles(items, count);
  }
}

void COnePhysPALConnection::SendState::Sent(uint16_t count) {
  std::lock_guard<std::mutex> lock(drain_lock);
  pending -= count;
  if (pending == 0) SetEvent(drained);
}

void COnePhysPALConnection::SendState::Run() {
  const HANDLE waits[2] = {stop, queue.GetEvent()};
  for (;;) {
    // Unbounded: the thread ends through the stop event, which the
    // connection's destructor sets.
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return;
    for (;;) {
      if (IsSet(abort) || IsSet(stop)) return;
      SendItemPtr items[kBatch];
      uint16_t n = 0;
      {
        // Taken under the send lock: while a caller sends, the telegrams
        // queued behind it gather and leave together.
        std::lock_guard<std::mutex> lock(send_lock);
        n = queue.PopMany(kBatch, items);
        if (n != 0) SendGroup(items, n);
      }
      if (n == 0) break;
      Sent(n);
    }
  }
}

namespace {

DWORD SendToClientThread(void* parameter) {
  // The thread owns the heap copy of the shared pointer it was given.
  std::shared_ptr<COnePhysPALConnection::SendState> state;
  {
    auto* given = static_cast<std::shared_ptr<COnePhysPALConnection::SendState>*>(parameter);
    state = std::move(*given);
    delete given;
  }
  const DWORD client_id = state->client_id;
  HarbekTrace(kTraceInfo, 2, u"<QVE> Enter COnePhysPALConnection (wConnectID=0x%X) (SendToClientThread)",
            client_id);
  SetEvent(state->started);
  const HRESULT co = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  state->Run();
  if (SUCCEEDED(co)) CoUninitialize();
  if (IsSet(state->abort)) {
    HarbekTrace(kTraceInfo, 2,
              u"<QVE> Leave COnePhysPALConnection (wConnectID=?\?\?) (SendToClientThread)");
  } else {
    HarbekTrace(kTraceInfo, 2,
              u"<QVE> Leave COnePhysPALConnection (wConnectID=0x%X) (SendToClientThread)",
              client_id);
  }
  return 0;
}

}  // namespace

uint32_t COnePhysPALConnection::ContainersSent(int telegrams) {
  if (telegrams < 1 || telegrams > kStatisticsSlots) return 0;
  return g_containers[telegrams - 1].load();
}

COnePhysPALConnection::COnePhysPALConnection(ULONG64 listen_handle, DWORD pal_client_id,
                                             COnePALServer* listener, IQvEPalBinding* binding)
    : listen_handle_(listen_handle), pal_client_id_(pal_client_id) {
  HarbekTrace(kTraceInfo, 2,
            u"<QVE> start c'tor COnePhysPALConnection (hListen=0x%08llX, dwPALClientID=0x%08X) "
            "(pOnePALServer=%p) (pOnePhysPALConnection=%p)",
            static_cast<unsigned long long>(listen_handle), pal_client_id, listener, this);
  if (listener != nullptr) protocol_id_ = listener->ProtocolID();
  state_ = std::make_shared<SendState>(listen_handle, pal_client_id, binding, listener);
  if (state_->stop && state_->abort && state_->active && state_->started) {
    auto* given = new std::shared_ptr<SendState>(state_);
    thread_ = CreateThread(nullptr, 0, SendToClientThread, given, 0, &thread_id_);
    if (thread_ == nullptr) {
      delete given;
    } else if (WaitForSingleObject(state_->started, kStubThreadStopTimeout) != WAIT_OBJECT_0) {
      // A thread that never got going is left to end by itself; it holds
      // its own share of the state.
      SetEvent(state_->abort);
      SetEvent(state_->stop);
      CloseHandle(thread_);
      thread_ = nullptr;
    }
  }
  if (binding != nullptr) {
    VARIANT v;
    VariantInit(&v);
    if (SUCCEEDED(binding->GetConnectionInfo(listen_handle, pal_client_id, PAL_INFO_COMPUTER_NAME,
                                             &v)))
      peer_name_ = TakeText(&v);
    VariantClear(&v);
    if (SUCCEEDED(binding->GetConnectionInfo(listen_handle, pal_client_id, 17, &v)))
      protocol_name_ = TakeText(&v);
    VariantClear(&v);
    if (SUCCEEDED(binding->GetConnectionInfo(listen_handle, pal_client_id, 16, &v)) &&
        v.vt == VT_I4)
      protocol_flag_ = static_cast<uint32_t>(v.lVal);
    VariantClear(&v);
  }
  HarbekTrace(kTraceInfo, 2,
            u"<QVE> COnePhysPALConnection (hListen=0x%08llX, dwPALClientID=0x%08X) "
            "(SendToClientThread) Thread-ID=0x%X, Thread-Handle=%p",
            static_cast<unsigned long long>(listen_handle), pal_client_id, thread_id_, thread_);
  HarbekTrace(kTraceInfo, 2,
            u"<QVE> end c'tor COnePhysPALConnection (hListen=0x%08llX, dwPALClientID=0x%08X) "
            "(pOnePALServer=%p) (pOnePhysPALConnection=%p)",
            static_cast<unsigned long long>(listen_handle), pal_client_id, listener, this);
}

COnePhysPALConnection::~COnePhysPALConnection() {
  HarbekTrace(kTraceInfo, 2,
            u"<QVE> start d'tor COnePhysPALConnection (hListen=0x%08llX, dwPALClientID=0x%08X) "
            "(pOnePhysPALConnection=%p)",
            static_cast<unsigned long long>(listen_handle_), pal_client_id_, this);
  SetActive(0);
  if (thread_ != nullptr) {
    SetEvent(state_->stop);
    if (WaitForSingleObject(thread_, kStubThreadStopTimeout) != WAIT_OBJECT_0) {
      HarbekTrace(kTraceError, 1,
                u"<QVE> COnePhysPALConnection::d'tor  - Wait for SendToClientThread TIMEOUT (50s) "
                "TID=0x%X !!,(dwPALClientID==0x%08X) (pOnePhysPALConnection=%p)",
                thread_id_, pal_client_id_, this);
    }
    SetEvent(state_->abort);
    CloseHandle(thread_);
  }
  DetachListener();
  state_.reset();
  HarbekTrace(kTraceInfo, 2,
            u"<QVE> end d'tor COnePhysPALConnection (hListen=0x%08llX, dwPALClientID=0x%08X) "
            "(pOnePhysPALConnection=%p)",
            static_cast<unsigned long long>(listen_handle_), pal_client_id_, this);
}

ULONG COnePhysPALConnection::AddRef() { return ++refs_; }

ULONG COnePhysPALConnection::Release() {
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT COnePhysPALConnection::QueueSend(void* telegram, uint32_t length) {
  if (thread_ == nullptr || state_->binding == nullptr || telegram == nullptr ||
      !IsSet(state_->active))
    return E_FAIL;
  SendItemPtr item = std::make_unique<SendItem>(telegram, length);
  std::unique_lock<std::mutex> drain(state_->drain_lock);
  if (state_->pending++ != 0) {
    drain.unlock();
    state_->queue.Push(std::move(item));
    return S_OK;
  }
  ResetEvent(state_->drained);
  // Nothing is queued or in a send: the telegram leaves on this thread. One
  // queued meanwhile waits on the send thread for the send lock, taken here
  // before anyone can queue, so telegrams leave in the order they came.
  std::unique_lock<std::mutex> send(state_->send_lock);
  drain.unlock();
  SendItemPtr items[1] = {std::move(item)};
  state_->SendGroup(items, 1);
  items[0].reset();
  send.unlock();
  state_->Sent(1);
  return S_OK;
}

bool COnePhysPALConnection::SetActive(uint32_t state) {
  std::lock_guard<std::mutex> lock(state_->state_lock);
  const uint32_t now = state ? 1 : 0;
  if (state_->state == now) return true;
  state_->state = now;
  if (now) {
    SetEvent(state_->active);
  } else {
    ResetEvent(state_->active);
  }
  {
    std::lock_guard<std::mutex> listener_lock(state_->listener_lock);
    if (COnePALServer* listener = state_->listener) {
      listener->WriteDiagEvent(now ? kDiagPhysConnected : kDiagPhysRundown,
                               listener->ProtocolName().c_str(), peer_name_.c_str(), nullptr);
    }
  }
  if (!peer_name_.empty()) PeerConnections::Instance().Changed(peer_name_, now != 0);
  return true;
}

void COnePhysPALConnection::SetContainerMode(bool on) { state_->container_mode.store(on); }

bool COnePhysPALConnection::ContainerMode() const { return state_->container_mode.load(); }

bool COnePhysPALConnection::Flush(DWORD timeout_ms) {
  if (thread_ == nullptr) return false;
  return WaitForSingleObject(state_->drained, timeout_ms) == WAIT_OBJECT_0;
}

void COnePhysPALConnection::DetachListener() {
  std::lock_guard<std::mutex> lock(state_->listener_lock);
  state_->listener = nullptr;
}

HRESULT COnePhysPALConnection::GetNames(BSTR* peer, BSTR* protocol) {
  if (peer != nullptr) {
    SysFreeString(*peer);
    *peer = SysAllocStringLen(peer_name_.data(), static_cast<UINT>(peer_name_.size()));
  }
  if (protocol != nullptr) {
    SysFreeString(*protocol);
    *protocol = SysAllocStringLen(protocol_name_.data(), static_cast<UINT>(protocol_name_.size()));
  }
  return S_OK;
}

HRESULT COnePhysPALConnection::GetInfoWords(uint32_t* code4, uint32_t* code5) {
  if (code4 == nullptr || code5 == nullptr) return E_FAIL;
  *code4 = 0;
  *code5 = 0;
  if (state_->binding == nullptr) return E_FAIL;
  VARIANT v;
  VariantInit(&v);
  if (SUCCEEDED(state_->binding->GetConnectionInfo(listen_handle_, pal_client_id_, 4, &v)) &&
      v.vt == VT_I4)
    *code4 = static_cast<uint32_t>(v.lVal);
  VariantClear(&v);
  const HRESULT hr = state_->binding->GetConnectionInfo(listen_handle_, pal_client_id_, 5, &v);
  if (SUCCEEDED(hr) && v.vt == VT_I4) *code5 = static_cast<uint32_t>(v.lVal);
  VariantClear(&v);
  return hr;
}

HRESULT COnePhysPALConnection::GetProtocolFlag(uint32_t* flag) {
  if (flag == nullptr) return E_FAIL;
  *flag = protocol_flag_;
  return S_OK;
}

size_t COnePhysPALConnection::QueuedCount() const { return state_->queue.GetCount(); }

HRESULT COnePhysPALConnection::WriteStatus(std::u16string* text) {
  if (text == nullptr) return S_OK;
  text->append(u"  ");
  text->append(peer_name_);
  text->append(u": Send to client queue size:");
  const std::string count = std::to_string(QueuedCount());
  text->append(count.begin(), count.end());
  text->append(u"\r\n");
  return S_OK;
}
