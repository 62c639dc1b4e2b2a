/*
 * Builds one Connection per client when the shortcut reports a connect, and drops it on the
 * disconnect. Messages arriving on a connection reach OnData, which answers a call over that same
 * connection or records the outcome under lock_. SendRequest goes the other way: it sends, then
 * waits on changed_ until OnData has stored the client's answer. The connection map and answer
 * fields are shared under lock_; the settings and answer count are atomics.
 */
#include "central/access/tibbert/tests/shortcut_cal_server.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "central/access/channel/ipc_object_names.h"
#include "central/access/channel/rpc_telegram.h"
#include "platform/base/environment.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"

struct ShortcutCalServer::Connection {
  ShortcutCalServer* owner = nullptr;
  uint32_t client = 0;
  uint16_t connect_id = 0;
  CQvEIPCSend send;
  CQvEIPCReceive receive;
  HANDLE abort = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::mutex send_lock;

  ~Connection() {
    SetEvent(abort);
    receive.Terminate();
    send.Terminate();
    CloseHandle(abort);
  }

  // Packs before taking send_lock and holds it only for the channel write, which a receive thread
  // answering a call and the test thread in SendRequest can reach together.
  HRESULT Send(uint32_t kind, uint16_t send_id, uint16_t mode, uint32_t header_flag,
               const uint8_t* header, const std::string& payload) {
    CRPCTelegram telegram(mode);
    uint32_t length = 0;
    BYTE* block = nullptr;
    HRESULT hr = telegram.PackToBuffer(reinterpret_cast<const BYTE*>(payload.data()),
                                       static_cast<uint32_t>(payload.size()), header_flag, header,
                                       &length, &block);
    if (SUCCEEDED(hr)) {
      std::lock_guard<std::mutex> guard(send_lock);
      // The high half is all ones and the low half is the connect id: 57345 (0xE001) gives
      // 0xFFFFE001. The mode is read from the telegram after packing, not from the argument.
      hr = send.Send(abort, 0xFFFF0000u | connect_id, telegram.mode(), send_id, kind, header_flag,
                     block, length);
    }
    CRPCTelegram::FreeBuffer(block);
    return hr;
  }
};

ShortcutCalServer::ShortcutCalServer() : server_(new ShortcutServerDouble()) {
  server_->SetClientHandler(OnClient, this);
}

ShortcutCalServer::~ShortcutCalServer() {
  server_->Close();
  server_->Release();
  std::lock_guard<std::mutex> guard(lock_);
  connections_.clear();
}

HRESULT ShortcutCalServer::Start(const GUID& service) { return server_->AddService(service, 1); }

void ShortcutCalServer::OnClient(void* context, uint16_t event, uint16_t connect_id,
                                 uint32_t client_pid) {
  auto* self = static_cast<ShortcutCalServer*>(context);
  if (event == CAL_LOCALEVENT_CONNECT) {
    auto connection = std::make_unique<Connection>();
    connection->owner = self;
    connection->client = client_pid;
    connection->connect_id = connect_id;
    const uint32_t own = GetCurrentProcessId();
    // The double runs this handler before it posts the connect answer, so both channels are set up
    // when the client learns its id. If either one fails, the connection is destroyed here and
    // never enters the map.
    if (FAILED(connection->send.InitializeLocal(own, client_pid, connect_id,
                                                QVE_IPC_SERVICE_TO_APP)) ||
        FAILED(connection->receive.InitializeLocal(OnData, NoPrefix, connection.get(), own,
                                                   client_pid, connect_id,
                                                   QVE_IPC_APP_TO_SERVICE))) {
      return;
    }
    std::lock_guard<std::mutex> guard(self->lock_);
    self->connections_[connect_id] = std::move(connection);
    self->newest_ = connect_id;
  } else if (event == CAL_LOCALEVENT_DISCONNECT) {
    // Declared outside the lock's scope so that the connection is torn down after lock_ is
    // released; OnData may need that lock to finish.
    std::unique_ptr<Connection> gone;
    {
      std::lock_guard<std::mutex> guard(self->lock_);
      auto it = self->connections_.find(connect_id);
      if (it == self->connections_.end()) return;
      gone = std::move(it->second);
      self->connections_.erase(it);
    }
  }
  self->changed_.notify_all();
}

HRESULT ShortcutCalServer::OnData(void* context, IpcBlockHeader* header, uint8_t* buffer,
                                  uint32_t length, uint32_t* owned) {
  *owned = 1;
  auto* connection = static_cast<Connection*>(context);
  ShortcutCalServer* self = connection->owner;
  CRPCTelegram telegram(header->LowWord);
  uint8_t caller_header[kRpcCallerHeaderSize] = {};
  uint32_t payload_length = 0;
  BYTE* payload = nullptr;
  if (FAILED(telegram.Unpack(buffer, length, header->FlagWord, caller_header, &payload_length,
                             &payload))) {
    return E_FAIL;
  }
  std::string text(reinterpret_cast<char*>(payload), payload_length);
  CRPCTelegram::FreeBuffer(payload);
  const uint32_t kind = header->KindWord & 0xFFFF;
  if (kind == 4) {
    // A slow server: the delay is what the client's time-out is tested with.
    if (const uint32_t delay = self->answer_delay_ms_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    // Answered compressed: the client unpacks with the mode it is told.
    if (self->exact_echo_) {
      connection->Send(4, header->HighWord, header->LowWord, 0, nullptr, text);
    } else {
      connection->Send(4, header->HighWord, kRpcTelegramCompressed, 0, nullptr, "echo:" + text);
    }
    // Raised only after Send has returned, so a client can hold its answer before the count shows
    // it.
    ++self->answers_;
  } else if (kind == 5) {
    int32_t result = 0;
    std::memcpy(&result, caller_header + 16, sizeof result);
    std::lock_guard<std::mutex> guard(self->lock_);
    self->answered_ = true;
    self->answer_result_ = result;
    self->changed_.notify_all();
  } else {
    std::lock_guard<std::mutex> guard(self->lock_);
    ++self->async_count_;
    self->changed_.notify_all();
  }
  return S_OK;
}

// Serves one request at a time: there is a single answer slot, and OnData does not compare send
// ids. Once the newest connection is gone this returns E_HANDLE, even if older ones remain.
HRESULT ShortcutCalServer::SendRequest(const std::string& payload, int32_t* answer_result) {
  std::unique_lock<std::mutex> guard(lock_);
  auto it = connections_.find(newest_);
  if (it == connections_.end()) return E_HANDLE;
  Connection* connection = it->second.get();
  // Cleared before sending, because the answer can arrive before Send returns and a later reset
  // would wipe it.
  answered_ = false;
  const uint16_t send_id = ++next_send_id_;
  guard.unlock();
  HRESULT hr = connection->Send(5, send_id, kRpcTelegramPlain, 0, nullptr, payload);
  if (FAILED(hr)) return hr;
  guard.lock();
  // The predicate is tested before sleeping, so an answer that came while the lock was free is not
  // missed. On a time-out answer_result stays untouched.
  if (!changed_.wait_for(guard, std::chrono::seconds(10), [&] { return answered_; })) {
    return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  }
  *answer_result = answer_result_;
  return S_OK;
}

size_t ShortcutCalServer::AsyncCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return async_count_;
}

size_t ShortcutCalServer::ConnectionCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return connections_.size();
}
