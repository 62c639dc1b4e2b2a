#include "transport/http/bridge/http_bridge_server.h"

#include <algorithm>
#include <set>

#include "platform/apartment/marshal.h"
#include "platform/base/guid.h"
#include "platform/oleaut/bstr.h"
#include "transport/http/bridge/bridge_settings.h"
#include "transport/http/bridge/pal_access.h"
#include "transport/http/client/diagnosis_hook.h"

namespace {

using haskel::kError;
using haskel::kInfo;
using haskel::Trace;

constexpr auto kQueueWait = std::chrono::milliseconds(2000);

std::mutex g_module_lock;
std::set<CHttpBridgeServer*> g_live;
std::atomic<LONG> g_current{0};
std::atomic<LONG> g_max{0};
std::atomic<long> g_queue_size{-1};  // read when the first object is made; 0 is read again

long QueueSize() {
  long size = g_queue_size.load();
  if (size <= 0) {
    size = nesbrin::ReadQueueSize();
    g_queue_size = size;
  }
  return size;
}

BSTR MakeBstr(const std::string& text) {
  std::u16string wide(text.begin(), text.end());
  return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

// A header-only PDU.
CParameterStream* ControlPdu(int32_t code, int32_t result) {
  auto* pdu = new (std::nothrow) CParameterStream();
  if (!pdu) return nullptr;
  pdu->AddRef();
  pdu->SetCode(code);
  pdu->SetResult(result);
  pdu->StampHeaderCrc();
  return pdu;
}

}  // namespace

CHttpBridgeServer::CHttpBridgeServer(DWORD stream_length)
    : queue_(QueueSize()), connect_time_(std::chrono::system_clock::now()), stream_length_(stream_length),
      reconnect_bytes_(nesbrin::ReadReconnectBytes(stream_length)) {
  const LONG now = ++g_current;
  LONG seen = g_max.load();
  while (now > seen && !g_max.compare_exchange_weak(seen, now)) {
  }
  std::lock_guard<std::mutex> lock(g_module_lock);
  g_live.insert(this);
}

CHttpBridgeServer::~CHttpBridgeServer() {
  --g_current;
  if (ecb_) {
    ecb_->ServerSupportFunction(ecb_->ConnID, HSE_REQ_CLOSE_CONNECTION, nullptr, nullptr, nullptr);
    DWORD status = HSE_STATUS_SUCCESS;
    ecb_->ServerSupportFunction(ecb_->ConnID, HSE_REQ_DONE_WITH_SESSION, &status, nullptr, nullptr);
  }
  if (in_flight_) in_flight_->Release();
  std::lock_guard<std::mutex> lock(g_module_lock);
  g_live.erase(this);
}

LONG CHttpBridgeServer::CurrentConnections() { return g_current.load(); }
LONG CHttpBridgeServer::MaxConnections() { return g_max.load(); }

std::vector<std::string> CHttpBridgeServer::ClientNames() {
  std::lock_guard<std::mutex> lock(g_module_lock);
  std::vector<std::string> names;
  for (CHttpBridgeServer* b : g_live) names.push_back(b->client_name_);
  return names;
}

void CHttpBridgeServer::DisconnectAll() {
  std::vector<CHttpBridgeServer*> live;
  {
    std::lock_guard<std::mutex> lock(g_module_lock);
    // An object whose last reference is going (its destructor waits for
    // the module lock) is left alone.
    for (CHttpBridgeServer* b : g_live) {
      ULONG count = b->references_.load();
      while (count != 0 && !b->references_.compare_exchange_weak(count, count + 1)) {
      }
      if (count != 0) live.push_back(b);
    }
  }
  for (CHttpBridgeServer* b : live) {
    CoDisconnectObject(static_cast<IWebPALSink*>(b), 0);
    b->Release();
  }
}

CHttpBridgeServer* CHttpBridgeServer::CreateBridge(EXTENSION_CONTROL_BLOCK* ecb, LONG server_handle,
                                                   DWORD stream_length) {
  auto* bridge = new (std::nothrow) CHttpBridgeServer(stream_length);
  if (!bridge) {
    Trace(kError, 1, "CHttpBridgeServer::CreateBridge: Out of Memory");
    return nullptr;
  }
  bridge->AddRef();
  if (!CPAL::Get().Acquire()) {
    Trace(kError, 1, "CHttpBridgeServer::CreateBridge: Can not access IWebPAL");
    bridge->Release();
    return nullptr;
  }
  char host[256] = {};
  DWORD size = sizeof host;
  if (!ecb->GetServerVariable(ecb->ConnID, const_cast<char*>("REMOTE_HOST"), host, &size)) host[0] = '\0';
  bridge->client_name_ = host;
  if (!ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_IO_COMPLETION,
                                  reinterpret_cast<void*>(&CHttpBridgeServer::WriteCallback), nullptr,
                                  reinterpret_cast<LPDWORD>(bridge))) {
    Trace(kError, 1, "CHttpBridgeServer::CreateBridge: ServerSupportFunction failed");
    bridge->Release();
    return nullptr;
  }
  bridge->ecb_ = ecb;
  BSTR peer = SysAllocString(u"Harbek");
  BSTR client = MakeBstr(bridge->client_name_);
  const HRESULT hr = CPAL::Get().Connect(peer, client, bridge, server_handle);
  SysFreeString(peer);
  SysFreeString(client);
  if (FAILED(hr)) {
    Trace(kError, 1, "CHttpBridgeServer::CreateBridge: Connect reports error 0x%lx", static_cast<unsigned long>(hr));
    {
      std::lock_guard<std::mutex> lock(bridge->lock_);
      bridge->ecb_ = nullptr;
      bridge->closed_ = true;
    }
    bridge->Release();
    return nullptr;
  }
  return bridge;
}

STDMETHODIMP CHttpBridgeServer::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IWebPALSink)) {
    *ppv = static_cast<IWebPALSink*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CHttpBridgeServer::AddRef() { return ++references_; }

STDMETHODIMP_(ULONG) CHttpBridgeServer::Release() {
  const ULONG left = --references_;
  if (left == 0) delete this;
  return left;
}

void CHttpBridgeServer::EndSession() {
  const LONG handle = session_handle_.exchange(0);
  if (handle != 0) CPAL::Get().RemoveSessionIDs(handle);
}

STDMETHODIMP CHttpBridgeServer::OnAsyncResponse(LONG code, LONG value, LONG length, UCHAR* data) {
  const HRESULT hr = Respond(code, value, length, data);
  // The provider ends the session on any failure: its ids go too.
  if (FAILED(hr)) EndSession();
  return hr;
}

HRESULT CHttpBridgeServer::Respond(LONG code, LONG value, LONG length, const UCHAR* data) {
  if (closed_) return E_ABORT;
  if (length < 0 || (length > 0 && !data)) return E_INVALIDARG;
  auto* pdu = new (std::nothrow) CParameterStream();
  if (!pdu) {
    Trace(kError, 1, "CHttpBridgeServer::OnAsyncResponse: Could not create Copy of PDU");
    return E_OUTOFMEMORY;
  }
  pdu->AddRef();
  if (code == -2) {
    Trace(kInfo, 2, "CHttpBridgeServer::OnAsyncResponse: Shutdown to client %s", client_name_.c_str());
    closed_ = true;
    EndSession();
    pdu->SetCode(-2);
    pdu->SetResult(value);
    pdu->StampHeaderCrc();
    // The write waits for the client: the bridge lock (which the write
    // completions need) is not held meanwhile.
    EXTENSION_CONTROL_BLOCK* ecb = nullptr;
    const DWORD size = pdu->GetTotalLength();
    {
      std::lock_guard<std::mutex> lock(lock_);
      // A write in flight goes out ahead of the -2 and counts too.
      if (ecb_ && size <= RoomBehindInFlight()) {
        ecb = ecb_;
        total_written_ += size;
      }
    }
    if (ecb) {
      DWORD bytes = size;
      BYTE* block = pdu->GetHeader(true);
      if (block) ecb->WriteClient(ecb->ConnID, block, &bytes, HSE_IO_SYNC);
      pdu->ReleaseHeader();
    }
    pdu->Release();
    return S_OK;
  }
  pdu->SetCode(code);
  HRESULT hr = S_OK;
  if (code == -6) {
    GUID guid{};
    CoCreateGuid(&guid);
    CPAL::SessionId id{};
    std::memcpy(id.data(), &guid, id.size());
    hr = pdu->AddMessage(static_cast<DWORD>(id.size()), id.data());
    if (SUCCEEDED(hr)) {
      CPAL::Get().AddSessionID(id, value);
      session_handle_ = value;
    }
    pdu->SetResult(0);
  } else {
    hr = pdu->AddMessage(static_cast<DWORD>(length), data);
  }
  if (FAILED(hr)) {
    pdu->Release();
    Trace(kError, 1, "CHttpBridgeServer::OnAsyncResponse: Could not create Copy of PDU");
    return E_OUTOFMEMORY;
  }
  pdu->StampHeaderCrc();
  hr = RegisterOrQueue(pdu);
  if (FAILED(hr)) Trace(kError, 1, "CHttpBridgeServer::OnAsyncResponse: RegisterOrQueue reports error 0x%lx",
                        static_cast<unsigned long>(hr));
  return hr;
}

// Takes over the caller's reference of `pdu`.
HRESULT CHttpBridgeServer::RegisterOrQueue(CParameterStream* pdu) {
  const auto deadline = std::chrono::steady_clock::now() + kQueueWait;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (closed_) {
        pdu->Release();
        return E_ABORT;
      }
      if (!busy_) {
        if (!ecb_) {
          Trace(kError, 1, "CHttpBridgeServer::OnAsyncResponse: Error no ECB");
          pdu->Release();
          return E_ABORT;
        }
        busy_ = true;
        in_flight_ = pdu;
        if (StartWrite(pdu)) return S_OK;
        in_flight_ = nullptr;
        busy_ = false;
        closed_ = true;
        pdu->Release();
        return E_ABORT;
      }
      if (!queue_.Usable() || full_) {
        pdu->Release();
        return E_ABORT;
      }
      // A PDU that will not fit behind the one in flight and those waiting
      // is refused now: accepted, it would only be dropped once its turn came.
      const CPSTMQueue::AddResult added = queue_.TryAdd(pdu, RoomBehindInFlight());
      if (added == CPSTMQueue::AddResult::kNoRoom) {
        TraceFull(pdu->GetTotalLength());
        // The response takes nothing more; it ends after what it accepted.
        full_ = true;
        pdu->Release();
        return E_ABORT;
      }
      if (added != CPSTMQueue::AddResult::kFull) {
        pdu->Release();
        return S_OK;
      }
    }
    if (!queue_.WaitForSlot(deadline)) {
      Trace(kError, 1, "CPSTMQueue::AddEntry: Update data lost, increase QueueSize!");
      pdu->Release();
      return E_ABORT;
    }
  }
}

uint64_t CHttpBridgeServer::RoomBehindInFlight() {
  const uint64_t taken = total_written_ + (in_flight_ ? in_flight_->GetTotalLength() : 0);
  return taken < stream_length_ ? stream_length_ - taken : 0;
}

void CHttpBridgeServer::TraceFull(DWORD size) const {
  Trace(kError, 1, "CHttpBridgeServer: response of client %s full, %u bytes do not fit", client_name_.c_str(),
        static_cast<unsigned>(size));
}

// The client sees the response end after what it already has.
void CHttpBridgeServer::CloseConnection() {
  ecb_->ServerSupportFunction(ecb_->ConnID, HSE_REQ_CLOSE_CONNECTION, nullptr, nullptr, nullptr);
}

// Under the bridge lock, with `pdu` in flight. The web server sends from the
// PDU's block itself: the PDU stays in flight, unchanged (folds go into
// waiting PDUs only), until the write's completion.
bool CHttpBridgeServer::StartWrite(CParameterStream* pdu) {
  const DWORD size = pdu->GetTotalLength();
  if (total_written_ + size > stream_length_) {
    TraceFull(size);
    CloseConnection();
    return false;
  }
  AddRef();  // the write's reference
  DWORD bytes = size;
  BYTE* block = pdu->GetHeader(true);
  const BOOL ok = block && ecb_->WriteClient(ecb_->ConnID, block, &bytes, HSE_IO_ASYNC | HSE_IO_NODELAY);
  pdu->ReleaseHeader();
  if (!ok) {
    Trace(kInfo, 2, "CHttpBridgeServer::OnAsyncResponse: WriteClient reports error 0x%lx",
          static_cast<unsigned long>(GetLastError()));
    // The caller still holds its own reference; the write's goes here.
    --references_;
    return false;
  }
  return true;
}

void CHttpBridgeServer::WriteCallback(EXTENSION_CONTROL_BLOCK*, PVOID context, DWORD bytes, DWORD error) {
  static_cast<CHttpBridgeServer*>(context)->OnWriteCompleted(bytes, error);
}

void CHttpBridgeServer::OnWriteCompleted(DWORD bytes, DWORD error) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    bytes_written_ += bytes;
    total_written_ += bytes;
    if (in_flight_) in_flight_->Release();
    in_flight_ = nullptr;
    if (closed_) {
      Trace(kInfo, 2, "WriteCallback: Shutdown bridge");
    } else if (error != 0) {
      Trace(kError, 1, "WriteCallback: InetInfo reports Error 0x%lx", static_cast<unsigned long>(error));
      closed_ = true;
    } else {
      CParameterStream* next = nullptr;
      if (bytes_written_ > reconnect_bytes_) {
        bytes_written_ = 0;
        next = ControlPdu(-7, 0);
        Trace(kInfo, 2, "WriteCallBack: Internal reconnect initiated");
      } else {
        next = queue_.RemoveEntry();
      }
      if (next) {
        in_flight_ = next;
        if (!StartWrite(next)) {
          Trace(kInfo, 2, "WriteCallBack: WriteClient reports error 0x%lx", static_cast<unsigned long>(GetLastError()));
          in_flight_ = nullptr;
          next->Release();
          closed_ = true;
        }
      } else if (full_) {
        // Everything it accepted is written; a refused PDU did not fit.
        CloseConnection();
        closed_ = true;
      } else {
        busy_ = false;
      }
    }
  }
  Release();  // the completed write's reference
}
