// An application server double for the data-path tests. It behaves as the
// server side of the access layer does towards the central communication
// server: it answers GetUuid and GetApplicationPID, accepts (or refuses)
// clients in OnClientConnect and then opens its halves of the client's
// local channels (receiving from the server process in direction 0,
// sending to it in direction 1), answers every client synchronous call
// (MsgID 4) with "echo:" and the call's data, and records every message and
// notification it gets. A client's handler can be held (Hold).
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "central/access/channel/ipc_block.h"
#include "central/server/stub_interfaces.h"

class CQvEIPCReceive;
class CQvEIPCSend;

namespace harbek_test {

struct AppMessage {
  uint16_t client_stub_id;
  IpcBlockHeader header;
  std::vector<uint8_t> data;
};

struct AppNotice {
  std::string what;  // "connect", "disconnect", "rundown"
  uint16_t client_stub_id;
  std::u16string connect_name;
  std::u16string network_address;
};

class AppDouble final : public IQvEAppNotify {
 public:
  explicit AppDouble(std::u16string uuid);
  ~AppDouble();

  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT GetUuid(BSTR* uuid) override;
  HRESULT GetApplicationPID(DWORD* pid) override;
  HRESULT OnClientConnect(uint16_t client_stub_id, uint16_t server_stub_id, uint16_t connect_id,
                          BSTR connect_name, BSTR network_address, IUnknown** data_notify) override;
  HRESULT OnClientDisconnect(uint16_t client_stub_id) override;
  HRESULT OnRundown(uint16_t client_stub_id) override;

  void SetAccept(bool accept) { accept_ = accept; }
  // While a client is held, the application's handler of that client's
  // messages waits (at most 20 s each): its channel fills up, as behind a
  // handler that blocks.
  void Hold(uint16_t client_stub_id, bool hold);
  // Closes the receiving half of a client: later messages cannot reach the
  // application.
  void CloseReceiver(uint16_t client_stub_id);
  // Sends one message of the application to its client.
  HRESULT Send(uint16_t client_stub_id, uint16_t msg_id, uint16_t send_id,
               const std::vector<uint8_t>& data);

  bool WaitForMessages(size_t count, int timeout_ms);
  bool WaitForNotices(size_t count, int timeout_ms);
  std::vector<AppMessage> Messages();
  std::vector<AppNotice> Notices();
  ULONG RefCount() const { return refs_.load(); }

 private:
  struct Client;
  static HRESULT Deliver(void* context, IpcBlockHeader* header, uint8_t* buffer, uint32_t length,
                         uint32_t* owned);
  void Record(Client* client, const IpcBlockHeader& header, const uint8_t* data, uint32_t length);
  void WaitWhileHeld(uint16_t client_stub_id);

  std::atomic<ULONG> refs_{1};
  const std::u16string uuid_;
  std::atomic<bool> accept_{true};
  uint16_t server_stub_id_ = 0xFFFF;
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<uint16_t, std::unique_ptr<Client>> clients_;
  std::vector<AppMessage> messages_;
  std::vector<AppNotice> notices_;
  std::set<uint16_t> held_;
};

}  // namespace harbek_test
