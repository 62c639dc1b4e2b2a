// CCALServerInfo: the server's record of one service listening through the
// local shortcut, kept in the server side's connection map under the
// service's listen id: the service, the module's event handler, and the
// service's local clients (connect id -> client process id).
//
// Ownership: the connection map owns it. Threads: the shortcut's worker
// thread and the application's threads; the client map has its own lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "central/access/channel/shortcut_user_info.h"

class CCALServerInfo : public CCALUserInfo {
 public:
  CCALServerInfo(const GUID& service_id, LocalEventHandler handler, uint64_t caller_value)
      : CCALUserInfo(service_id, handler, caller_value) {}
  ~CCALServerInfo() override { RemoveAllClients(); }

  bool IsPeerPid(uint32_t process_id) override {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& client : clients_)
      if (client.second == process_id) return true;
    return false;
  }
  bool IsConnectId(uint16_t connect_id) override {
    std::lock_guard<std::mutex> hold(lock_);
    return clients_.count(connect_id) != 0;
  }
  void OnPeerEnded(uint32_t process_id) override {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = clients_.begin(); it != clients_.end();)
      it = it->second == process_id ? clients_.erase(it) : std::next(it);
  }

  void AddClient(uint16_t connect_id, uint32_t process_id) {
    std::lock_guard<std::mutex> hold(lock_);
    clients_[connect_id] = process_id;
  }
  // Only when the connect id belongs to that process.
  void RemoveClient(uint16_t connect_id, uint32_t process_id) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = clients_.find(connect_id);
    if (it != clients_.end() && it->second == process_id) clients_.erase(it);
  }
  void RemoveAllClients() {
    std::lock_guard<std::mutex> hold(lock_);
    clients_.clear();
  }
  // Each distinct client process once.
  std::vector<uint32_t> CollectClientProcesses() {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<uint32_t> out;
    for (auto& client : clients_) {
      bool known = false;
      for (uint32_t pid : out) known = known || pid == client.second;
      if (!known) out.push_back(client.second);
    }
    return out;
  }
  size_t ClientCount() {
    std::lock_guard<std::mutex> hold(lock_);
    return clients_.size();
  }

 private:
  std::mutex lock_;
  std::map<uint16_t, uint32_t> clients_;
};
