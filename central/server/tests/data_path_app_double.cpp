#include "central/server/tests/data_path_app_double.h"

#include <unistd.h>

#include <chrono>
#include <cstring>

#include "central/access/channel/qve_ipc_receive.h"
#include "central/access/channel/qve_ipc_send.h"
#include "central/access/channel/qve_telegram.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/oleaut/bstr.h"

namespace harbek_test {

struct AppDouble::Client {
  AppDouble* owner;
  uint16_t id;
  CQvEIPCSend sender;
  CQvEIPCReceive receiver;
  HANDLE abort = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::mutex send_lock;
  ~Client() {
    SetEvent(abort);
    receiver.Terminate();
    sender.Terminate();
    CloseHandle(abort);
  }
};

AppDouble::AppDouble(std::u16string uuid) : uuid_(std::move(uuid)) {}

AppDouble::~AppDouble() {
  std::map<uint16_t, std::unique_ptr<Client>> clients;
  {
    std::lock_guard<std::mutex> lock(lock_);
    clients.swap(clients_);
  }
}

ULONG AppDouble::AddRef() { return ++refs_; }
ULONG AppDouble::Release() { return --refs_; }

HRESULT AppDouble::GetUuid(BSTR* uuid) {
  if (uuid == nullptr) return E_FAIL;
  *uuid = SysAllocStringLen(uuid_.data(), static_cast<UINT>(uuid_.size()));
  return S_OK;
}

HRESULT AppDouble::GetApplicationPID(DWORD* pid) {
  if (pid == nullptr) return E_FAIL;
  *pid = static_cast<DWORD>(getpid());
  return S_OK;
}

HRESULT AppDouble::OnClientConnect(uint16_t client_stub_id, uint16_t server_stub_id,
                                   uint16_t connect_id, BSTR connect_name, BSTR network_address,
                                   IUnknown** data_notify) {
  if (data_notify == nullptr) return E_FAIL;
  *data_notify = nullptr;
  {
    std::lock_guard<std::mutex> lock(lock_);
    notices_.push_back({"connect", client_stub_id,
                        connect_name ? std::u16string(connect_name) : std::u16string(),
                        network_address ? std::u16string(network_address) : std::u16string()});
    changed_.notify_all();
  }
  if (!accept_) return E_FAIL;
  auto client = std::make_unique<Client>();
  client->owner = this;
  client->id = client_stub_id;
  const DWORD pid = static_cast<DWORD>(getpid());
  if (client->sender.Initialize(pid, server_stub_id, client_stub_id, connect_id, 1) != S_OK)
    return E_FAIL;
  if (client->receiver.Initialize(&AppDouble::Deliver, nullptr, client.get(), pid, server_stub_id,
                                  client_stub_id, connect_id, 0) != S_OK)
    return E_FAIL;
  std::lock_guard<std::mutex> lock(lock_);
  server_stub_id_ = server_stub_id;
  clients_[client_stub_id] = std::move(client);
  return S_OK;
}

HRESULT AppDouble::OnClientDisconnect(uint16_t client_stub_id) {
  std::unique_ptr<Client> gone;
  std::lock_guard<std::mutex> lock(lock_);
  notices_.push_back({"disconnect", client_stub_id, {}, {}});
  changed_.notify_all();
  return S_OK;
}

HRESULT AppDouble::OnRundown(uint16_t client_stub_id) {
  std::lock_guard<std::mutex> lock(lock_);
  notices_.push_back({"rundown", client_stub_id, {}, {}});
  changed_.notify_all();
  return S_OK;
}

void AppDouble::Hold(uint16_t client_stub_id, bool hold) {
  std::lock_guard<std::mutex> lock(lock_);
  if (hold) {
    held_.insert(client_stub_id);
  } else {
    held_.erase(client_stub_id);
  }
  changed_.notify_all();
}

void AppDouble::WaitWhileHeld(uint16_t client_stub_id) {
  std::unique_lock<std::mutex> lock(lock_);
  changed_.wait_for(lock, std::chrono::seconds(20), [&] { return held_.count(client_stub_id) == 0; });
}

void AppDouble::CloseReceiver(uint16_t client_stub_id) {
  Client* client = nullptr;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = clients_.find(client_stub_id);
    if (it != clients_.end()) client = it->second.get();
  }
  if (client) client->receiver.Terminate();
}

HRESULT AppDouble::Send(uint16_t client_stub_id, uint16_t msg_id, uint16_t send_id,
                        const std::vector<uint8_t>& data) {
  Client* client = nullptr;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = clients_.find(client_stub_id);
    if (it != clients_.end()) client = it->second.get();
  }
  if (client == nullptr) return E_FAIL;
  std::lock_guard<std::mutex> lock(client->send_lock);
  return client->sender.Send(client->abort, 0, 0x00AA, send_id, msg_id, 0, data.data(),
                             static_cast<uint32_t>(data.size()));
}

void AppDouble::Record(Client* client, const IpcBlockHeader& header, const uint8_t* data,
                       uint32_t length) {
  std::lock_guard<std::mutex> lock(lock_);
  messages_.push_back({client->id, header, std::vector<uint8_t>(data, data + length)});
  changed_.notify_all();
}

HRESULT AppDouble::Deliver(void* context, IpcBlockHeader* header, uint8_t* buffer, uint32_t length,
                           uint32_t*) {
  auto* client = static_cast<Client*>(context);
  client->owner->WaitWhileHeld(client->id);
  client->owner->Record(client, *header, buffer, length);
  if ((header->KindWord & 0xFFFF) == QVE_RPC_CLIENTSYNCHRON) {
    std::vector<uint8_t> answer = {'e', 'c', 'h', 'o', ':'};
    answer.insert(answer.end(), buffer, buffer + length);
    std::lock_guard<std::mutex> lock(client->send_lock);
    client->sender.Send(client->abort, 0, header->LowWord, header->HighWord,
                        header->KindWord & 0xFFFF, header->FlagWord, answer.data(),
                        static_cast<uint32_t>(answer.size()));
  }
  return S_OK;
}

bool AppDouble::WaitForMessages(size_t count, int timeout_ms) {
  std::unique_lock<std::mutex> lock(lock_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return messages_.size() >= count; });
}

bool AppDouble::WaitForNotices(size_t count, int timeout_ms) {
  std::unique_lock<std::mutex> lock(lock_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return notices_.size() >= count; });
}

std::vector<AppMessage> AppDouble::Messages() {
  std::lock_guard<std::mutex> lock(lock_);
  return messages_;
}

std::vector<AppNotice> AppDouble::Notices() {
  std::lock_guard<std::mutex> lock(lock_);
  return notices_;
}

}  // namespace harbek_test
