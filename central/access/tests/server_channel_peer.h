// The peer of a server data channel in tests: the central communication
// server's end of a channel pair (or a local client's end, for a channel of
// the local shortcut). It receives what the server writes and writes client
// calls and answers, packed as telegrams, with the caller words the real
// peers use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "central/access/channel/ipc_block.h"
#include "central/access/channel/qve_ipc_receive.h"
#include "central/access/channel/qve_ipc_send.h"
#include "central/access/channel/rpc_telegram.h"

struct PeerMessage {
  IpcBlockHeader header{};
  std::vector<uint8_t> telegram;
  // The unpacked telegram.
  bool has_header = false;
  CallerHeader caller{};
  std::vector<uint8_t> body;
};

class ServerChannelPeer {
 public:
  ServerChannelPeer() = default;
  ~ServerChannelPeer() { Close(); }

  // The central server's end of (application pid, server stub, client stub,
  // connect id).
  HRESULT OpenRemote(uint32_t app_pid, uint16_t server_stub, uint16_t client_stub,
                     uint16_t connect_id);
  // A local client's end of (server pid, client pid, connect id).
  HRESULT OpenLocal(uint32_t server_pid, uint32_t client_pid, uint16_t connect_id);
  void Close();

  // Writes one message: body packed in `mode`, with `header` in front when
  // given. An empty `body` with no header writes a zero-length message.
  HRESULT Write(uint16_t client_stub, uint32_t kind, uint16_t send_id,
                const std::vector<uint8_t>& body, const CallerHeader* header = nullptr,
                uint16_t mode = kRpcTelegramCompressed);
  // Writes raw telegram bytes with the given words.
  HRESULT WriteRaw(uint32_t address, uint32_t kind, uint16_t send_id, uint16_t mode, uint32_t flag,
                   const std::vector<uint8_t>& telegram);

  std::optional<PeerMessage> Next(std::chrono::milliseconds timeout);
  size_t Pending();

 private:
  static HRESULT Deliver(void* context, IpcBlockHeader* header, uint8_t* buffer, uint32_t length,
                         uint32_t* owned);
  static uint16_t Prefix(void*) { return 0; }

  CQvEIPCSend sender_;
  CQvEIPCReceive receiver_;
  HANDLE abort_ = nullptr;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<PeerMessage> inbox_;
};
