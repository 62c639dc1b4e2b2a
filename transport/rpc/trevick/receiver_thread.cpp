#include "transport/rpc/trevick/receiver_thread.h"

#include <cstdio>
#include <unordered_map>
#include <vector>

#include "platform/base/utf.h"
#include "platform/base/win_time.h"
#include "platform/kernel/message_queue.h"
#include "platform/kernel/wait.h"
#include "platform/oleaut/bstr.h"
#include "platform/thread/thread.h"
#include "transport/rpc/provider_support.h"
#include "transport/rpc/telegram_forms.h"
#include "transport/rpc/trevick/communication_instance.h"

namespace trevick {

using rpcpal::kError;
using rpcpal::kInfo;
using rpcpal::kLevelAlive;
using rpcpal::kLevelConnection;
using rpcpal::kWarning;
using rpcpal::Trace;

namespace {

std::mutex g_records_lock;
std::unordered_map<ULONG, RPC_BINDING_HANDLE> g_records;

std::string Address(const CReceiverThread* r) { return rpcpal::DottedAddress(r->server_address); }

}  // namespace

RPC_BINDING_HANDLE FindRecordBinding(ULONG word1) {
  std::lock_guard<std::mutex> lock(g_records_lock);
  auto it = g_records.find(word1);
  return it == g_records.end() ? nullptr : it->second;
}

CReceiverThread::CReceiverThread()
    : abnormal_end(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      regular_disconnect(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      server_state_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

CReceiverThread::~CReceiverThread() {
  if (record.word1 != 0) {
    std::lock_guard<std::mutex> lock(g_records_lock);
    g_records.erase(record.word1);
  }
  if (context != nullptr) RpcSsDestroyClientContext(&context);
  if (binding != nullptr) RpcBindingFree(&binding);
  if (receiver_thread != nullptr) CloseHandle(receiver_thread);
  CloseHandle(abnormal_end);
  CloseHandle(regular_disconnect);
  CloseHandle(server_state_);
}

bool CReceiverThread::SetBinding(const std::u16string& network_address,
                                 const std::u16string& endpoint) {
  strings_[0] = palrpc::kObjectUuid;
  strings_[1] = palrpc::kProtocolSequence;
  strings_[2] = network_address;
  strings_[3] = endpoint;
  strings_[4] = u"";
  bind_strings_ = {strings_[0].data(), strings_[1].data(), strings_[2].data(), strings_[3].data(),
                   strings_[4].data()};
  RPC_WSTR text = nullptr;
  if (RpcStringBindingComposeW(strings_[0].data(), strings_[1].data(), strings_[2].data(),
                               strings_[3].data(), strings_[4].data(), &text) != RPC_S_OK)
    return false;
  const RPC_STATUS status = RpcBindingFromStringBindingW(text, &binding);
  RpcStringFreeW(&text);
  if (status != RPC_S_OK) return false;
  UUID object{};
  if (UuidFromStringW(strings_[0].data(), &object) == RPC_S_OK)
    RpcBindingSetObject(binding, &object);
  record.word1 = connection.load();
  record.word2 = record.word3 = 0;
  std::lock_guard<std::mutex> lock(g_records_lock);
  g_records[record.word1] = binding;
  return true;
}

void CReceiverThread::SetEndpoint(const std::u16string& endpoint) {
  std::lock_guard<std::mutex> lock(lock_);
  strings_[3] = endpoint;
  bind_strings_.endpoint = strings_[3].data();
}

void CReceiverThread::SetRemotePort() {
  if (port.load() != 0) return;
  std::string network_address;
  {
    std::lock_guard<std::mutex> lock(lock_);
    network_address = zyl::platform::Utf16ToUtf8Lossy(strings_[2]);
  }
  // The binding holds a dotted address; anything as short as "1.2.3" or
  // empty (this computer) names no remote address.
  DWORD server = 0;
  unsigned parts[4] = {};
  if (network_address.size() > 6 &&
      std::sscanf(network_address.c_str(), "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2],
                  &parts[3]) == 4)
    server = (parts[0] & 0xFF) | (parts[1] & 0xFF) << 8 | (parts[2] & 0xFF) << 16 |
             (parts[3] & 0xFF) << 24;
  ULONG peer = 0;
  USHORT remote_port = 0;
  const RPC_STATUS status = RpcBindingInqConnectedPeer(binding, &peer, &remote_port);
  if (status != RPC_S_OK) {
    Trace(kError, kLevelConnection,
          "CReceiverThread::SetRemotePort error querying the connection (status %d)", status);
    return;
  }
  if (peer != server || remote_port == 135 || remote_port == 0) return;
  const std::string text = std::to_string(remote_port);
  port = remote_port;
  SetEndpoint(zyl::platform::Utf8ToUtf16Lossy(text));
  Trace(kInfo, kLevelConnection, "CReceiverThread::SetRemotePort port %s used for server= %s",
        text.c_str(), network_address.c_str());
}

std::u16string CReceiverThread::Endpoint() {
  std::lock_guard<std::mutex> lock(lock_);
  return strings_[3];
}

void CReceiverThread::SetGlobalServerConnectionState(bool reachable) {
  if (reachable) {
    SetEvent(server_state_);
    Trace(kInfo, kLevelAlive,
          "CReceiverThread::SetGlobalServerConnectionState  - Signal global server state event for "
          "'%s'",
          Address(this).c_str());
  } else {
    ResetEvent(server_state_);
    Trace(kInfo, kLevelAlive,
          "CReceiverThread::SetGlobalServerConnectionState  - Reset global server state event for "
          "'%s'",
          Address(this).c_str());
  }
}

void CReceiverThread::LendEvents(HANDLE succeeded, HANDLE failed) {
  std::lock_guard<std::mutex> lock(lock_);
  succeeded_ = succeeded;
  failed_ = failed;
}

void CReceiverThread::SignalConnect(bool succeeded) {
  std::lock_guard<std::mutex> lock(lock_);
  HANDLE event = succeeded ? succeeded_ : failed_;
  if (event != nullptr) SetEvent(event);
}

void CReceiverThread::ForgetEvents() {
  std::lock_guard<std::mutex> lock(lock_);
  succeeded_ = failed_ = nullptr;
}

DWORD CReceiverThread::ReceiverMain(LPVOID self) {
  static_cast<CReceiverThread*>(self)->Connect();
  return 0;
}

void CReceiverThread::Connect() {
  CCommunicationInstance& instance = TheInstance();
  error_status_t status = palrpc::kStatusFailed;
  BSTR name = nullptr;
  DWORD own_address = 0;
  const bool host_ok =
      instance.ping.GetHost != nullptr && SUCCEEDED(instance.ping.GetHost(&name, &own_address));
  if (!host_ok || (!local && own_address == 0)) {
    Trace(kWarning, kLevelConnection, "CReceiverThread::Connect GetHost(%s) failed",
          Address(this).c_str());
  } else {
    USHORT id = palrpc::kNoClient;
    try {
      status = palrpc::client::RPC_Connect(&record, &context, &id);
    } catch (const palrpc::RpcException& e) {
      status = static_cast<error_status_t>(e.code);
      Trace(kWarning, kLevelConnection,
            "CReceiverThread::Connect - RPC_Connect(): runtime reported exception 0x%08X (Server= "
            "%s)",
            e.code, Address(this).c_str());
    }
    client_id = id;
    if (connect_aborted) {
      if (status == 0) {
        Trace(kWarning, kLevelConnection,
              "CReceiverThread::Connect  - (Server= %s, ClientID:%d) RPC_Connect suceeded, but "
              "m_bConnectAborted set  =>  RPC_Disconnect",
              Address(this).c_str(), id);
        try {
          palrpc::client::RPC_Disconnect(&record, id);
        } catch (const palrpc::RpcException&) {
        }
      }
      status = 1460;
    }
    if (status == 0 && context != nullptr) {
      Trace(kInfo, kLevelConnection,
            "CReceiverThread::Connect - RPC_Connect() successfull (Server= %s, ClientID:%d)",
            Address(this).c_str(), id);
      AddRef();
      DWORD watch_id = 0;
      HANDLE watch = CreateThread(nullptr, 0, &CReceiverThread::WatchMain, this, 0, &watch_id);
      if (watch != nullptr) {
        CloseHandle(watch);
        Trace(kInfo, kLevelConnection,
              "CReceiverThread::Connect - WatchConnectionProc thread started (ID=%d) ", watch_id);
      } else {
        Release();
      }
      RpcMgmtSetCancelTimeout(0);
      SetGlobalServerConnectionState(true);
      Trace(kInfo, kLevelConnection,
            "CReceiverThread::Connect - Calling RPC_ClientListen(ClientID:%d) and wait...", id);
      try {
        const error_status_t result = palrpc::client::RPC_ClientListen(
            &record, &bind_strings_, &context, id, name, own_address);
        Trace(kInfo, kLevelConnection,
              "CReceiverThread::Connect - RPC_ClientListen(%s,ClientID:%d) done -> return code "
              "0x%08X",
              rpcpal::Utf8(name).c_str(), id, result);
        SetEvent(regular_disconnect);
      } catch (const palrpc::RpcException& e) {
        Trace(kWarning, kLevelConnection,
              "CReceiverThread::Connect - RPC_ClientListen(ClientID:%d) runtime reported "
              "exception: (0x%08X)",
              id, e.code);
        SignalConnect(false);
        SetEvent(abnormal_end);
      }
      // A listen call that ended leaves no handle at the server.
      if (context != nullptr) RpcSsDestroyClientContext(&context);
      status = 0;
    } else {
      SignalConnect(false);
      ForgetEvents();
    }
  }
  if (name != nullptr) SysFreeString(name);
  instance.RemoveFromThreadMap(receiver_thread_id, this);
  Trace(kInfo, kLevelConnection, "CReceiverThread::Connect - (ClientID:%d) DONE", client_id.load());
  Release();
}

DWORD CReceiverThread::WatchMain(LPVOID self) {
  static_cast<CReceiverThread*>(self)->WatchConnection();
  return 0;
}

void CReceiverThread::WatchConnection() {
  RpcMgmtSetCancelTimeout(0);
  Trace(kInfo, kLevelAlive, "CReceiverThread::WatchConnection - Thread Start");
  const DWORD frequency = rpcpal::ReadSetting(kConfigKey, u"C_INT_ICMP_FREQ", 4000);
  rpcpal::ReadSetting(kConfigKey, u"CS_INT_ICMP_RETRY", 2);
  rpcpal::ReadSetting(kConfigKey, u"CS_INT_ICMP_DELAY", 20);
  const DWORD idle = rpcpal::ReadSetting(kConfigKey, u"CS_INT_ICMP_IDLE", 4000);
  CCommunicationInstance& instance = TheInstance();
  bool abnormal = true;
  HANDLE events[2] = {abnormal_end, regular_disconnect};
  for (;;) {
    const DWORD wait = WaitForMultipleObjects(2, events, FALSE, frequency == 0 ? 4000 : frequency);
    if (wait == WAIT_OBJECT_0) {
      Trace(kWarning, kLevelAlive,
            "CReceiverThread::WatchConnection - event was signaled abnormal server termination");
      break;
    }
    if (wait == WAIT_OBJECT_0 + 1) {
      Trace(kInfo, kLevelAlive,
            "CReceiverThread::WatchConnection - event was signaled caused by regular disconnect");
      abnormal = false;
      break;
    }
    const DWORD elapsed = GetTickCount() - last_send_tick.load();
    if (elapsed > idle) {
      Trace(kInfo, kLevelAlive, "CReceiverThread::DoAlive  ulElapsed = %d.", elapsed);
      // Without the ping library the server cannot be proven unreachable.
      if (!local && instance.watch_ping.Cache_PingByIP != nullptr &&
          FAILED(instance.watch_ping.Cache_PingByIP(server_address))) {
        SetGlobalServerConnectionState(false);
        Trace(kWarning, kLevelAlive,
              "CReceiverThread::WatchConnection - m_Cache_PingByIP for '%s' failed.",
              Address(this).c_str());
        break;
      }
      SetGlobalServerConnectionState(true);
    }
  }
  if (!connect_aborted && disconnect_requested == 0) {
    Trace(kInfo, kLevelAlive,
          "CReceiverThread::WatchConnection Calling RPC_ServerRundownEx() for '%s' (Connection-ID: "
          "%d).",
          Address(this).c_str(), connection.load());
    RPC_ServerRundownEx(abnormal);
  }
  if (!connect_aborted) {
    if (abnormal) {
      Trace(kInfo, kLevelAlive,
            "CReceiverThread::WatchConnection Calling TerminateReceiverThread()");
      instance.TerminateReceiverThread(connection, 10000);
    } else {
      Trace(kInfo, kLevelAlive, "CReceiverThread::WatchConnection Calling RemoveReceiverThread()");
      instance.RemoveReceiverThread(connection);
    }
  }
  Trace(kInfo, kLevelAlive, "CReceiverThread::WatchConnection thread exiting with return code (0)");
  Release();
}

void CReceiverThread::RPC_ServerRundownEx(bool abnormal) {
  Trace(kWarning, kLevelConnection,
        "RPC_ServerRundownEx - (pRecvThread=0x%08X, ClientID:%d) ConnectID:%d ResetServerstate:%d",
        static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)), client_id.load(),
        connection.load(), abnormal ? 1 : 0);
  if (abnormal) SetGlobalServerConnectionState(false);
  if (callback != nullptr) callback(connection, PAL_RUNDOWN, nullptr, 0, callback_context);
}

}  // namespace trevick

namespace palrpc::client {

using trevick::CReceiverThread;
using trevick::TheInstance;

RPC_BINDING_HANDLE RpcHandleRecord_bind(RpcHandleRecord record) {
  return trevick::FindRecordBinding(record.word1);
}

void RpcHandleRecord_unbind(RpcHandleRecord, RPC_BINDING_HANDLE) {}

namespace {

// The callback's connection, found by the calling thread (with a reference).
struct ThreadObject {
  ThreadObject() : object(TheInstance().FindByThread(GetCurrentThreadId())) {}
  ~ThreadObject() {
    if (object != nullptr) object->Release();
  }
  CReceiverThread* object;
};

error_status_t ListenAnswer(bool succeeded, bool signal) {
  ThreadObject t;
  if (t.object == nullptr) return kStatusFailed;
  if (succeeded)
    rpcpal::Trace(rpcpal::kInfo, rpcpal::kLevelConnection,
                  "RPC_Listen_ok - SetEvent ConnectSucceeded (pRecvThread=0x%08X, ClientID:%d)",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(t.object)),
                  t.object->client_id.load());
  else if (signal)
    rpcpal::Trace(rpcpal::kWarning, rpcpal::kLevelConnection,
                  "RPC_Listen_failed - SetEvent ConnectFailed (pRecvThread=0x%08X, ClientID:%d))",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(t.object)),
                  t.object->client_id.load());
  if (signal) t.object->SignalConnect(succeeded);
  t.object->ForgetEvents();
  if (t.object->connect_aborted) {
    PostThreadMessageW(GetCurrentThreadId(), WM_QUIT, 0, 0);
    return kStatusFailed;
  }
  return 0;
}

}  // namespace

error_status_t RPC_Listen_ok() { return ListenAnswer(true, true); }
error_status_t RPC_Listen_failed() { return ListenAnswer(false, true); }
error_status_t RPC_Listen_stop() { return ListenAnswer(false, false); }

error_status_t RPC_ByteStreamToClient(ULONG mode, RpcOldHeader* header, RpcByteStream* message,
                                      RpcByteStream** answer) {
  if (answer != nullptr) *answer = nullptr;
  ThreadObject t;
  if (t.object == nullptr) return kStatusFailed;
  std::vector<BYTE> rebuilt;
  BYTE* data = message != nullptr ? message->Data : nullptr;
  DWORD length = message != nullptr ? message->Length : 0;
  if (header != nullptr) {
    const error_status_t status = rpcpal::FromOldForm(*header, message, &rebuilt);
    if (status != 0) return status;
    if (rpcpal::TraceEnabled(rpcpal::kInfo, rpcpal::kLevelData))
      rpcpal::Trace(rpcpal::kInfo, rpcpal::kLevelData,
                    "MIDL RPC_ByteStreamToClient (Corvale=0x%08X, MSG-ID=0x%X, SendID=0x%04X) "
                    "(DataSize=%d bytes)",
                    header->SendToID, header->KindWord, header->SendWord >> 16, message->Length);
    data = rebuilt.data();
    length = static_cast<DWORD>(rebuilt.size());
  }
  if ((mode & 1u) == 0 || t.object->callback == nullptr) return kStatusFailed;
  return static_cast<error_status_t>(
      t.object->callback(t.object->connection, PAL_DATA, data, length, t.object->callback_context));
}

}  // namespace palrpc::client
