#include "transport/rpc/trevick/communication_instance.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/result_codes.h"
#include "platform/base/format.h"
#include "platform/base/utf.h"
#include "platform/base/win_time.h"
#include "platform/kernel/wait.h"
#include "platform/registry/computer_name.h"
#include "platform/thread/thread.h"
#include "transport/common/pal_kit.h"
#include "transport/rpc/telegram_forms.h"

namespace trevick {

using rpcpal::kError;
using rpcpal::kInfo;
using rpcpal::kLevelConnection;
using rpcpal::kLevelMessage;
using rpcpal::kWarning;
using rpcpal::Trace;

namespace {

constexpr HRESULT kConnectFailed = PAL_E_NAME_UNRESOLVED;
constexpr HRESULT kUnknownHandle = HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
constexpr DWORD kDisconnectWait = 10000;
constexpr DWORD kFailuresBeforeCancel = 5;

unsigned Ptr(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

bool IsLocalName(LPCWSTR server) {
  const std::u16string name(server);
  auto up = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
  std::u16string upper;
  for (char16_t c : name) upper.push_back(up(c));
  return upper == u"LOCALHOST" || rpcpal::IsThisComputer(server);
}

}  // namespace

CCommunicationInstance& TheInstance() {
  static CCommunicationInstance instance;
  return instance;
}

CReceiverThread* CCommunicationInstance::FindByHandle(DWORD connection) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = connections_.find(connection);
  if (it == connections_.end()) return nullptr;
  it->second->AddRef();
  return it->second;
}

CReceiverThread* CCommunicationInstance::FindByThread(DWORD thread_id) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = threads_.find(thread_id);
  if (it == threads_.end()) return nullptr;
  it->second->AddRef();
  return it->second;
}

void CCommunicationInstance::RemoveFromThreadMap(DWORD thread_id, CReceiverThread* object) {
  CReceiverThread* removed = nullptr;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = threads_.find(thread_id);
    if (it != threads_.end() && it->second == object) {
      removed = it->second;
      threads_.erase(it);
    }
  }
  if (removed != nullptr) removed->Release();
}

CReceiverThread* CCommunicationInstance::TakeConnection(DWORD connection) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = connections_.find(connection);
  if (it == connections_.end()) return nullptr;
  CReceiverThread* taken = it->second;
  connections_.erase(it);
  return taken;
}

void CCommunicationInstance::RemoveReceiverThread(DWORD connection) {
  if (CReceiverThread* removed = TakeConnection(connection)) removed->Release();
}

void CCommunicationInstance::TerminateReceiverThread(DWORD connection, DWORD milliseconds) {
  CReceiverThread* removed = TakeConnection(connection);
  if (removed == nullptr) return;
  const RPC_STATUS status = RpcCancelThread(removed->receiver_thread);
  if (status != RPC_S_OK) {
    Trace(kError, kLevelConnection,
          "CCommunicationInstance::TerminateReceiverThread - RPCCancelThread FAILED - "
          "rpc-status=%d => Leave ReceiverThread orphaned TID[%d]",
          status, removed->receiver_thread_id);
  } else if (GetCurrentThreadId() != removed->receiver_thread_id &&
             WaitForSingleObject(removed->receiver_thread, milliseconds) == WAIT_TIMEOUT) {
    Trace(kError, kLevelConnection,
          "<QVE> CComInstance::TerminateReceiverThread - RpcCancelThread succeeded, but "
          "ReceiverThread WAIT_TIMEOUT (%d ms)(ConnectID:%d, ClientID:%d) => Leave thread orphaned "
          "TID[%d]",
          milliseconds, connection, removed->client_id.load(), removed->receiver_thread_id);
  }
  removed->Release();
}

HRESULT CCommunicationInstance::Connect(LPCWSTR server, LPCWSTR endpoint,
                                        PalClientCallback callback, PalAllocFunction alloc_fn,
                                        PalFreeFunction free, ULONG64 context,
                                        ULONG64* connection) {
  {
    std::lock_guard<std::mutex> lock(pair_lock_);
    bool pair_ok = alloc_fn != nullptr && free != nullptr;
    if (pair_ok && pair_registered_) pair_ok = alloc.load() == alloc_fn && free_fn.load() == free;
    if (!pair_ok || server == nullptr || callback == nullptr || connection == nullptr) {
      Trace(kError, kLevelConnection, "CCommunicationInstance::Connect invalid prameter");
      return PAL_E_INVALID_ARG;
    }
    if (!pair_registered_) {
      alloc = alloc_fn;
      free_fn = free;
      pair_registered_ = true;
    }
  }
  Trace(kInfo, kLevelConnection, "CCommunicationInstance::Connect enter (this=0x%08X) (server=%s)",
        Ptr(this), rpcpal::Utf8(server).c_str());
  const bool local = IsLocalName(server);
  DWORD address = 0;
  if (!local) {
    if (ping.ResolveName == nullptr || FAILED(ping.ResolveName(server, &address))) {
      Trace(kWarning, kLevelConnection,
            "CCommunicationInstance::Connect ResolveName for '%s' failed.",
            rpcpal::Utf8(server).c_str());
      return kConnectFailed;
    }
    if (ping.Cache_PingByIP == nullptr) return E_POINTER;
    const HRESULT pinged = ping.Cache_PingByIP(address);
    if (FAILED(pinged)) {
      Trace(kWarning, kLevelConnection,
            "CCommunicationInstance::Connect - m_Cache_PingByIP for '%s' failed",
            rpcpal::Utf8(server).c_str());
      return pinged;
    }
  }
  auto* object = new CReceiverThread();
  object->instance = this;
  object->server_address = address;
  object->callback = callback;
  object->callback_context = context;
  object->local = local;
  DWORD handle = 0;
  {
    std::lock_guard<std::mutex> lock(lock_);
    handle = next_handle_++;
    if (next_handle_ == 0) next_handle_ = 1;
  }
  object->connection = handle;
  const std::u16string network_address =
      local ? std::u16string() : zyl::platform::Utf8ToUtf16Lossy(rpcpal::DottedAddress(address));
  if (!object->SetBinding(network_address,
                          endpoint != nullptr ? std::u16string(endpoint) : std::u16string())) {
    object->Release();
    return kConnectFailed;
  }
  HANDLE succeeded = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE failed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  object->LendEvents(succeeded, failed);
  *connection = handle;
  {
    std::lock_guard<std::mutex> lock(lock_);
    object->AddRef();
    connections_[handle] = object;
  }
  HRESULT result = kConnectFailed;
  object->AddRef();  // the receiver thread's
  DWORD thread_id = 0;
  HANDLE thread = CreateThread(nullptr, 500000, &CReceiverThread::ReceiverMain, object,
                               CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION, &thread_id);
  if (thread == nullptr) {
    object->Release();
  } else {
    SetThreadPriority(thread, THREAD_PRIORITY_HIGHEST);
    object->receiver_thread = thread;
    object->receiver_thread_id = thread_id;
    {
      std::lock_guard<std::mutex> lock(lock_);
      auto it = threads_.find(thread_id);
      if (it != threads_.end()) {
        Trace(kError, kLevelConnection,
              "CCommunicationInstance::RegisterReceiverThreadInMap - ThreadID %d already exist in "
              "map!! Release pReceiverThreadPrev=0x%08X)",
              thread_id, Ptr(it->second));
        it->second->Release();
      }
      object->AddRef();
      threads_[thread_id] = object;
    }
    ResumeThread(thread);
    const DWORD timeout = rpcpal::ReadSetting(kConfigKey, u"C_INT_CONNECTTIMEOUT", 30000);
    HANDLE waits[2] = {succeeded, failed};
    for (;;) {
      const DWORD wait = WaitForMultipleObjects(2, waits, FALSE, timeout);
      if (wait == WAIT_OBJECT_0) {
        Trace(kInfo, kLevelConnection,
              "CCommunicationInstance::Connect Successfull - (this=0x%08X) - "
              "(ReceiverThread=0x%08X) (ReceiverThreadId=0x%08X)",
              Ptr(this), Ptr(object), thread_id);
        result = S_OK;
      } else if (wait == WAIT_OBJECT_0 + 1) {
        Trace(kWarning, kLevelConnection,
              "CCommunicationInstance::Connect failed (this=0x%08X) (server=%s)", Ptr(this),
              rpcpal::Utf8(server).c_str());
      } else {
        if (rpcpal::DebugModeOnTimeout(kDebugKey)) {
          Trace(kInfo, kLevelConnection,
                "CCommunicationInstance::Connect Debug mode ignore (this=0x%08X) WAIT_TIMEOUT",
                Ptr(this));
          continue;
        }
        Trace(kWarning, kLevelConnection,
              "CCommunicationInstance::Connect (this=0x%08X) WAIT_TIMEOUT", Ptr(this));
        object->connect_aborted = true;
      }
      break;
    }
  }
  object->ForgetEvents();
  CloseHandle(succeeded);
  CloseHandle(failed);
  if (result == S_OK && FAILED(GetRPCVersion(object))) result = kConnectFailed;
  if (result != S_OK) RemoveReceiverThread(handle);
  object->Release();
  return result;
}

HRESULT CCommunicationInstance::GetRPCVersion(CReceiverThread* object) {
  std::lock_guard<std::mutex> thread_lock(object->thread_lock);
  palrpc::RpcOldHeader probe{};
  palrpc::RpcByteStream empty{0, nullptr};
  palrpc::RpcByteStream* answer = nullptr;
  try {
    const error_status_t status = palrpc::client::RPC_ByteStreamToServer(
        &object->record, object->client_id, 1, &probe, &empty, &answer);
    if (status == palrpc::kStatusCurrentForm) {
      DWORD port = 0;
      if (answer != nullptr && answer->Length >= 4 && answer->Data != nullptr)
        std::memcpy(&port, answer->Data, 4);
      palrpc::FreeStream(answer);
      if (port != 0) {
        object->port = port;
        object->SetEndpoint(zyl::platform::Utf8ToUtf16Lossy(std::to_string(port)));
      } else {
        object->SetRemotePort();
      }
      return S_OK;
    }
    palrpc::FreeStream(answer);
    if (status == 0) {
      object->old_form = true;
      Trace(kWarning, kLevelConnection,
            "CCommunicationInstance::GetRPCVersion - peer has old RPC version- (this=0x%08X) "
            "(ConnectId=%d) (ReceiverThreadId=%d)",
            Ptr(this), object->connection.load(), object->receiver_thread_id);
      return S_OK;
    }
    Trace(kWarning, kLevelConnection,
          "CCommunicationInstance::GetRPCVersion - RPC_ByteStreamToServer FAILED  rpc-status=%d  "
          "(this=0x%08X) (ConnectId=%d) (ReceiverThreadId=%d)",
          status, Ptr(this), object->connection.load(), object->receiver_thread_id);
  } catch (const palrpc::RpcException& e) {
    Trace(kWarning, kLevelConnection,
          "CCommunicationInstance::GetRPCVersion - RPC_ByteStreamToServer Exception (this=0x%08X) "
          "(Exception=0x%08X) (ConnectId=%d) (ReceiverThreadId=%d)",
          Ptr(this), e.code, object->connection.load(), object->receiver_thread_id);
  }
  object->connect_aborted = true;
  return E_FAIL;
}

void CCommunicationInstance::ReleaseMessage(void* data) {
  zyl::pal::ReleaseSendBuffer(data, free_fn.load());
}

HRESULT CCommunicationInstance::ByteStreamToServer(DWORD connection, void* data, DWORD length) {
  Trace(kInfo, kLevelMessage,
        "CCommunicationInstance::ByteStreamToServer - Enter (this=0x%08X) ConnectID:%d", Ptr(this),
        connection);
  CReceiverThread* object = FindByHandle(connection);
  if (object == nullptr) {
    Trace(kWarning, kLevelMessage,
          "<QVE> CComInstance::ByteStreamToServer - did not find receiverthread for connectID:%d",
          connection);
    ReleaseMessage(data);
    return kUnknownHandle;
  }
  bool broken = !object->ServerReachable();
  HRESULT result = S_OK;
  if (!broken) {
    std::lock_guard<std::mutex> thread_lock(object->thread_lock);
    palrpc::RpcOldHeader header{};
    std::vector<BYTE> converted;
    palrpc::RpcByteStream stream{length, static_cast<BYTE*>(data)};
    palrpc::RpcOldHeader* header_pointer = nullptr;
    if (object->old_form) {
      if (!rpcpal::ToOldForm(static_cast<BYTE*>(data), length, &header, &converted)) {
        object->Release();
        ReleaseMessage(data);
        return PAL_E_INVALID_ARG;
      }
      stream = {static_cast<ULONG>(converted.size()), converted.data()};
      header_pointer = &header;
    }
    error_status_t status;
    try {
      palrpc::RpcByteStream* answer = nullptr;
      status = palrpc::client::RPC_ByteStreamToServer(&object->record, object->client_id, 1,
                                                      header_pointer, &stream, &answer);
      palrpc::FreeStream(answer);
    } catch (const palrpc::RpcException& e) {
      Trace(kWarning, kLevelMessage,
            "CCommunicationInstance::ByteStreamToServer - RPC call Exception (this=0x%08X) "
            "ClientID:%d (Exception=0x%08X)",
            Ptr(this), object->client_id.load(), e.code);
      status = static_cast<error_status_t>(E_FAIL);
    }
    if (status == 0) {
      object->last_send_tick = GetTickCount();
      object->failed_sends = 0;
    } else if (status == palrpc::kStatusUnknownClient) {
      Trace(kError, kLevelMessage,
            "<QVE> CComInstance::ByteStreamToServer - ConnectID:%d, ClientID:%d, RPC-call FAILED "
            "with hrRet == 112233 -> invoke DCForcedByRT",
            connection, object->client_id.load());
      SetEvent(object->abnormal_end);
      object->failed_sends = 0;
      result = E_FAIL;
    } else {
      result = static_cast<HRESULT>(status);
      if (++object->failed_sends >= kFailuresBeforeCancel) {
        Trace(kWarning, kLevelMessage,
              "<QVE> CComInstance::ByteStreamToServer - ConnectID:%d, ClientID:%d, %d attempts in "
              "row FAILED! Last RPC-Return:0x%08X, => calling RpcCancelThread",
              connection, object->client_id.load(), kFailuresBeforeCancel, status);
        object->failed_sends = 0;
        broken = true;
      }
    }
  }
  if (broken) {
    Trace(kWarning, kLevelMessage,
          "<QVE> CComInstance::ByteStreamToServer - connection problems detected (ConnectID:%d, "
          "ClientID:%d, this=0x%08X) => calling RpcCancelThread",
          connection, object->client_id.load(), Ptr(this));
    TerminateReceiverThread(connection, 1000);
    result = kUnknownHandle;
  }
  object->Release();
  ReleaseMessage(data);
  return result;
}

namespace {
struct DcArgs {
  CReceiverThread* object;
  USHORT client_id;
  palrpc::RpcHandleRecord record;
};

DWORD DCThreadProc(LPVOID parameter) {
  auto* args = static_cast<DcArgs*>(parameter);
  Trace(kInfo, kLevelConnection, "DCThreadProc  started");
  RpcMgmtSetCancelTimeout(0);
  try {
    palrpc::client::RPC_Disconnect(&args->record, args->client_id);
  } catch (const palrpc::RpcException& e) {
    Trace(kInfo, kLevelConnection,
          "DCThreadProc  RPC_Disconnect(): Runtime reported exception 0x%08X", e.code);
  }
  Trace(kInfo, kLevelConnection, "DCThreadProc  exiting");
  args->object->Release();
  delete args;
  return 0;
}
}  // namespace

HRESULT CCommunicationInstance::Disconnect(DWORD connection) {
  Trace(kInfo, kLevelConnection, "CCommunicationInstance::Disconnect enter (this=0x%08X)",
        Ptr(this));
  CReceiverThread* object = TakeConnection(connection);  // the map's reference becomes ours
  if (object == nullptr) {
    Trace(kError, kLevelConnection,
          "CCommunicationInstance::Disconnect No receiverthread entry in map found for Handle %d",
          connection);
    return kUnknownHandle;
  }
  HRESULT result = S_OK;
  {
    std::lock_guard<std::mutex> thread_lock(object->thread_lock);
    object->disconnect_requested = 1;
    object->AddRef();
    auto* args = new DcArgs{object, object->client_id, object->record};
    DWORD dc_id = 0;
    HANDLE dc = CreateThread(nullptr, 0, &DCThreadProc, args, 0, &dc_id);
    if (dc == nullptr) {
      object->Release();
      delete args;
      result = E_FAIL;
    } else {
      for (;;) {
        if (WaitForSingleObject(dc, kDisconnectWait) == WAIT_OBJECT_0) break;
        if (rpcpal::DebugModeOnTimeout(kDebugKey)) {
          Trace(kInfo, kLevelConnection,
                "CCommunicationInstance::Disconnect Debug mode ignore DCThreadProc WAIT_TIMEOUT");
          continue;
        }
        Trace(kWarning, kLevelConnection,
              "CCommunicationInstance::Disconnect DCThreadProc WAIT_TIMEOUT");
        RpcCancelThread(dc);
        if (WaitForSingleObject(dc, kDisconnectWait) != WAIT_OBJECT_0) {
          Trace(kError, kLevelConnection,
                "<QVE> CCommunicationInstance::Disconnect - (ConnectID:%d) DCThreadProc another "
                "WAIT_TIMEOUT (%d ms) -> leave thread orphaned [TID:%d]",
                connection, kDisconnectWait, dc_id);
          result = E_FAIL;
        }
        break;
      }
      CloseHandle(dc);
    }
    if (object->receiver_thread != nullptr) {
      while (WaitForSingleObject(object->receiver_thread, kDisconnectWait) == WAIT_TIMEOUT) {
        if (rpcpal::DebugModeOnTimeout(kDebugKey)) {
          Trace(kInfo, kLevelConnection,
                "CCommunicationInstance::Disconnect exiting Debug mode wait ReceiverThread is "
                "still running");
          continue;
        }
        Trace(kError, kLevelConnection,
              "CCommunicationInstance::Disconnect ReceiverThread is still running");
        break;
      }
    }
  }
  object->Release();
  Trace(kInfo, kLevelConnection, "CCommunicationInstance::Disconnect exiting (this=0x%08X)",
        Ptr(this));
  return result;
}

HRESULT CCommunicationInstance::GetConnectionInfo(DWORD connection, DWORD code, VARIANT* value) {
  CReceiverThread* object = FindByHandle(connection);
  if (object == nullptr) return kUnknownHandle;
  const std::u16string address =
      object->server_address == 0
          ? std::u16string()
          : zyl::platform::Utf8ToUtf16Lossy(rpcpal::DottedAddress(object->server_address));
  const std::u16string endpoint = object->Endpoint();
  object->Release();
  return zyl::pal::AnswerInformation(
      code, {{PAL_INFO_SERVER_NAME, address}, {PAL_INFO_PORT, endpoint}}, value,
      {PAL_E_INVALID_ARG, /*clears_value=*/true});
}

std::u16string CCommunicationInstance::ConnectionListText() {
  std::lock_guard<std::mutex> lock(lock_);
  std::string text =
      zyl::platform::FormatA("<Connections nCount=%6d>\r\n", static_cast<int>(threads_.size()));
  for (auto& entry : threads_)
    text += zyl::platform::FormatA("<Connection>id=%6d ip=%-15s</Connection>\r\n", entry.first,
                                   rpcpal::DottedAddress(entry.second->server_address).c_str());
  text += "</Connections>\r\n";
  return zyl::platform::Utf8ToUtf16Lossy(text);
}

}  // namespace trevick
