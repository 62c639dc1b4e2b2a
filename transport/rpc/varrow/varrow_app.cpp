#include "transport/rpc/varrow/varrow_app.h"

#include <string>

#include "platform/base/format.h"
#include "platform/base/utf.h"
#include "platform/kernel/message_queue.h"
#include "platform/kernel/wait.h"
#include "platform/thread/thread.h"
#include "transport/rpc/pal_rpc_interface.h"

namespace varrow {

using rpcpal::kError;
using rpcpal::kInfo;
using rpcpal::kLevelConnection;
using rpcpal::kWarning;
using rpcpal::Trace;

namespace {

// A stopping thread is waited for this long, then left.
constexpr DWORD kThreadStopWait = 50000;
// A listen call asked to end gets this long before its connection is aborted.
constexpr DWORD kListenEndWait = 5000;

struct CListenThreadInfo {
  std::u16string endpoint;
  RPC_STATUS result = palrpc::kStatusFailed;
  HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  CCARROWINApp* app = nullptr;
  ~CListenThreadInfo() { CloseHandle(started); }
};

}  // namespace

Provider& TheProvider() {
  static Provider provider;
  return provider;
}

CCARROWINApp::CCARROWINApp() {
  std::u16string text = palrpc::kObjectUuid;
  if (UuidFromStringW(text.data(), &object_) != RPC_S_OK) object_ = GUID{};
}

CCARROWINApp::~CCARROWINApp() = default;

HRESULT CCARROWINApp::Install(LPCWSTR endpoint) {
  auto info = std::make_shared<CListenThreadInfo>();
  if (endpoint != nullptr) info->endpoint = endpoint;
  info->app = this;
  auto* hand_over = new std::shared_ptr<CListenThreadInfo>(info);
  HANDLE thread = CreateThread(nullptr, 0, &CCARROWINApp::ListenThread, hand_over, 0, nullptr);
  if (thread == nullptr) {
    delete hand_over;
    Trace(kError, kLevelConnection, "InstallRpcService failed, can't create ListenThread ERR:%d",
          GetLastError());
    return E_FAIL;
  }
  HANDLE waits[2] = {info->started, thread};
  // The listen thread either signals its start or ends within the setup of
  // the server; nothing there waits for outside input.
  WaitForMultipleObjects(2, waits, FALSE, INFINITE);
  RPC_STATUS result =
      WaitForSingleObject(info->started, 0) == WAIT_OBJECT_0 ? RPC_S_OK : info->result;
  if (result == static_cast<RPC_STATUS>(RPC_S_ALREADY_LISTENING)) result = RPC_S_OK;
  if (result != RPC_S_OK || WaitForSingleObject(info->started, 0) != WAIT_OBJECT_0) {
    WaitForSingleObject(thread, kThreadStopWait);
    CloseHandle(thread);
    return result == RPC_S_OK ? S_OK : static_cast<HRESULT>(result);
  }
  listen_thread_ = thread;
  return S_OK;
}

DWORD CCARROWINApp::ListenThread(LPVOID parameter) {
  std::shared_ptr<CListenThreadInfo> info =
      *static_cast<std::shared_ptr<CListenThreadInfo>*>(parameter);
  delete static_cast<std::shared_ptr<CListenThreadInfo>*>(parameter);
  CCARROWINApp& app = *info->app;
  std::u16string seq = palrpc::kProtocolSequence;
  RPC_STATUS status =
      info->endpoint.empty()
          ? RpcServerUseProtseqW(seq.data(), kMaxCalls, nullptr)
          : RpcServerUseProtseqEpW(seq.data(), kMaxCalls, info->endpoint.data(), nullptr);
  if (status != RPC_S_OK) {
    Trace(kWarning, kLevelConnection, "RpcServerUseProtseq returned 0x%08X = %d", status, status);
    info->result = status;
    return 0;
  }
  status = RpcServerRegisterIf(&palrpc::server::kInterface, nullptr, nullptr);
  if (status != RPC_S_OK) {
    Trace(kWarning, kLevelConnection, "RpcServerRegisterIf returned 0x%08X = %d", status, status);
    info->result = status;
    return 0;
  }
  app.interface_registered_ = 1;
  status = RpcServerInqBindings(&app.bindings_);
  if (status != RPC_S_OK) {
    Trace(kWarning, kLevelConnection, "RpcServerInqBindings returned 0x%08X = %d", status, status);
    info->result = status;
    return 0;
  }
  UUID_VECTOR objects{1, {&app.object_}};
  const bool has_object = app.object_ != GUID{};
  status = RpcEpRegisterW(&palrpc::server::kInterface, app.bindings_,
                          has_object ? &objects : nullptr, nullptr);
  for (ULONG i = 0; i < app.bindings_->Count && TheProvider().port == 0; ++i) {
    RPC_WSTR text = nullptr, endpoint = nullptr;
    if (RpcBindingToStringBindingW(app.bindings_->BindingH[i], &text) == RPC_S_OK &&
        RpcStringBindingParseW(text, nullptr, nullptr, nullptr, &endpoint, nullptr) == RPC_S_OK) {
      TheProvider().port = static_cast<DWORD>(std::stoul("0" + rpcpal::Utf8(endpoint)));
    }
    RpcStringFreeW(&text);
    RpcStringFreeW(&endpoint);
  }
  if (status != RPC_S_OK) {
    Trace(kWarning, kLevelConnection, "RpcEpRegister returned 0x%08X = %d", status, status);
    info->result = status;
    return 0;
  }
  app.endpoint_registered_ = 1;
  status = RpcServerListen(kMinCallThreads, kMaxCalls, 1);
  if (status == static_cast<RPC_STATUS>(RPC_S_ALREADY_LISTENING)) {
    app.listening_ = 1;
    Trace(kWarning, kLevelConnection, "Server already listening, maybe OLE-Server !!");
    Trace(kWarning, kLevelConnection, "RpcServerListen returned 0x%08X = %d", status, status);
    info->result = status;
    return 0;
  }
  if (status != RPC_S_OK) {
    Trace(kWarning, kLevelConnection, "RpcServerListen returned 0x%08X = %d", status, status);
    info->result = status;
    return 0;
  }
  app.listening_ = 1;
  app.started_ = 1;
  info->result = 0;
  SetEvent(info->started);
  status = RpcMgmtWaitServerListen();
  if (status != RPC_S_OK) {
    Trace(kWarning, kLevelConnection, "RpcMgmtWaitServerListen returned 0x%08X = %d", status,
          status);
    app.listening_ = 0;
  }
  app.ClearRPCInterface();
  return 0;
}

void CCARROWINApp::ClearRPCInterface() {
  Trace(kInfo, kLevelConnection, "-->CCARROWINApp::ClearRPCInterface() wait for CS.....");
  std::lock_guard<std::mutex> lock(interface_lock_);
  Trace(kInfo, kLevelConnection,
        "-->CCARROWINApp::ClearRPCInterface() Entered CS - m_bEndpoint: %d",
        endpoint_registered_.load());
  if (endpoint_registered_ && bindings_ != nullptr) {
    UUID_VECTOR objects{1, {&object_}};
    const RPC_STATUS status = RpcEpUnregister(&palrpc::server::kInterface, bindings_,
                                              object_ != GUID{} ? &objects : nullptr);
    Trace(kWarning, kLevelConnection, "RpcEpUnregister returned 0x%08X = %d", status, status);
    if (status == RPC_S_OK) endpoint_registered_ = 0;
  }
  if (bindings_ != nullptr) {
    const RPC_STATUS status = RpcBindingVectorFree(&bindings_);
    Trace(kWarning, kLevelConnection, "RpcBindingVectorFree returned 0x%08X = %d", status, status);
  }
  if (interface_registered_) {
    const RPC_STATUS status = RpcServerUnregisterIf(nullptr, nullptr, 0);
    Trace(kWarning, kLevelConnection, "RpcServerUnregisterIf returned 0x%08X = %d", status, status);
    if (status == RPC_S_OK) interface_registered_ = 0;
  }
  Trace(kInfo, kLevelConnection, "<--CCARROWINApp::ClearRPCInterface()");
}

RPC_STATUS CCARROWINApp::Remove(bool wait_for_listen_thread) {
  RPC_STATUS result = RPC_S_OK;
  if (started_ && listening_) result = RpcMgmtStopServerListening(nullptr);
  for (DescriptorRef& d : table.Snapshot()) DisconnectClient(d->client_id);
  if (listen_thread_ != nullptr) {
    if (wait_for_listen_thread && started_ &&
        WaitForSingleObject(listen_thread_, kThreadStopWait) != WAIT_OBJECT_0)
      Trace(kError, kLevelConnection,
            "CCARROWINApp::Remove - listen thread did not end, left running");
    CloseHandle(listen_thread_);
    listen_thread_ = nullptr;
  }
  ClearRPCInterface();
  started_ = 0;
  listening_ = 0;
  TheProvider().port = 0;
  return result;
}

HRESULT CCARROWINApp::Report(USHORT client_id, DWORD event, void* data, DWORD length) {
  PalServerCallback cb = callback.load();
  if (cb == nullptr) return palrpc::kStatusFailed;
  return cb(reinterpret_cast<ULONG64>(this), client_id, event, data, length, context.load());
}

void CCARROWINApp::DisconnectClient(USHORT client_id) {
  DescriptorRef d = table.Find(client_id);
  if (!d) return;
  const DWORD thread = d->listen_thread.load();
  if (thread != 0) {
    if (PostThreadMessageW(thread, WM_QUIT, 1, 0)) {
      Trace(kInfo, kLevelConnection,
            "RPC_Disconnect ::PostThreadMessage:WM_QUIT to Client(ID:%d) ThreadId(%d): successful",
            client_id, thread);
      // A listen call blocked in a callback to a hung client does not see
      // the quit message: its connection is aborted, which fails the callback.
      if (WaitForSingleObject(d->listen_ended, kListenEndWait) != WAIT_OBJECT_0) {
        RpcServerAbortAssociation(d->association);
        WaitForSingleObject(d->listen_ended, kListenEndWait);
      }
    } else {
      Trace(kError, kLevelConnection,
            "RPC_Disconnect ::PostThreadMessage:WM_QUIT to Client(ID:%d) ThreadId(%d) FAILED:  "
            "ErrorCode(%d)",
            client_id, thread, GetLastError());
    }
  }
  if (table.RemoveEntry(client_id)) Report(client_id, PAL_SERVER_DISCONNECTED, nullptr, 0);
}

void CCARROWINApp::RundownClient(USHORT client_id) {
  if (client_id == 0) return;
  Trace(kWarning, rpcpal::kLevelAlive, "PCONTEXT_HANDLE_TYPE_rundown for client with ID(%d)",
        client_id);
  if (table.RemoveEntry(client_id)) Report(client_id, 3, nullptr, 0);
}

std::u16string CCARROWINApp::ClientListText() {
  std::vector<DescriptorRef> all = table.Snapshot();
  std::string text =
      zyl::platform::FormatA("<Connections nCount=%6d>\r\n", static_cast<int>(all.size()));
  for (DescriptorRef& d : all) {
    DWORD address = 0;
    {
      std::lock_guard<std::mutex> lock(d->lock);
      address = d->address;
    }
    std::string ip;
    if (address != 0)
      ip = zyl::platform::FormatA("IP=%03d.%03d.%03d.%03d", address & 0xFF, (address >> 8) & 0xFF,
                                  (address >> 16) & 0xFF, (address >> 24) & 0xFF);
    text += zyl::platform::FormatA("<Connection>id=%6d ip=%-15s ThreadId=%8X</Connection>\r\n",
                                   d->client_id, ip.c_str(), d->listen_thread.load());
  }
  text += "</Connections>\r\n";
  return zyl::platform::Utf8ToUtf16Lossy(text);
}

}  // namespace varrow
