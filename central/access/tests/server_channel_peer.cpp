/*
 * Plays the far end of a channel pair for tests, with one half receiving and the other sending.
 * Deliver, the receiver's callback, unpacks each telegram and queues it in inbox_, from which Next
 * takes messages in arrival order. In the other direction Write packs a body and hands it to
 * WriteRaw, which sends it. OpenRemote or OpenLocal must run before a write, as they create the
 * abort event and initialise the sender.
 */
#include "central/access/tests/server_channel_peer.h"

#include <cstring>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"

HRESULT ServerChannelPeer::OpenRemote(uint32_t app_pid, uint16_t server_stub, uint16_t client_stub,
                                      uint16_t connect_id) {
  abort_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The last argument is 1 for the receiver and 0 for the sender; OpenLocal passes 0 and 1, so the
  // two values change as a pair.
  HRESULT hr = receiver_.Initialize(&Deliver, &Prefix, this, app_pid, server_stub, client_stub,
                                    connect_id, 1);
  if (SUCCEEDED(hr)) hr = sender_.Initialize(app_pid, server_stub, client_stub, connect_id, 0);
  sender_.SetBufferFreeTimeout(10000);
  return hr;
}

HRESULT ServerChannelPeer::OpenLocal(uint32_t server_pid, uint32_t client_pid,
                                     uint16_t connect_id) {
  abort_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HRESULT hr =
      receiver_.InitializeLocal(&Deliver, &Prefix, this, server_pid, client_pid, connect_id, 0);
  if (SUCCEEDED(hr)) hr = sender_.InitializeLocal(server_pid, client_pid, connect_id, 1);
  sender_.SetBufferFreeTimeout(10000);
  return hr;
}

void ServerChannelPeer::Close() {
  receiver_.Terminate();
  sender_.Terminate();
  // The destructor runs Close again after an explicit one; the null check keeps the event from
  // being closed twice.
  if (abort_) {
    CloseHandle(abort_);
    abort_ = nullptr;
  }
}

HRESULT ServerChannelPeer::Write(uint16_t client_stub, uint32_t kind, uint16_t send_id,
                                 const std::vector<uint8_t>& body, const CallerHeader* header,
                                 uint16_t mode) {
  CRPCTelegram telegram(mode);
  uint32_t length = 0;
  BYTE* block = nullptr;
  HRESULT hr =
      telegram.PackToBuffer(body.data(), static_cast<uint32_t>(body.size()), header ? 1 : 0,
                            reinterpret_cast<const BYTE*>(header), &length, &block);
  if (FAILED(hr)) return hr;
  std::vector<uint8_t> bytes(block, block + length);
  CRPCTelegram::FreeBuffer(block);
  // The stub fills the low half under a high half of ones: client_stub 0x0012 gives 0xFFFF0012.
  // The mode is read back from the telegram after packing, not taken from the parameter.
  return WriteRaw(0xFFFF0000u | client_stub, kind, send_id, telegram.mode(), header ? 1 : 0, bytes);
}

HRESULT ServerChannelPeer::WriteRaw(uint32_t address, uint32_t kind, uint16_t send_id,
                                    uint16_t mode, uint32_t flag,
                                    const std::vector<uint8_t>& telegram) {
  return sender_.Send(abort_, address, mode, send_id, kind, flag, telegram.data(),
                      static_cast<uint32_t>(telegram.size()));
}

HRESULT ServerChannelPeer::Deliver(void* context, IpcBlockHeader* header, uint8_t* buffer,
                                   uint32_t length, uint32_t* owned) {
  auto* self = static_cast<ServerChannelPeer*>(context);
  PeerMessage message;
  message.header = *header;
  message.telegram.assign(buffer, buffer + length);
  CRPCTelegram telegram(header->LowWord);
  uint32_t body_length = 0;
  BYTE* body = nullptr;
  message.has_header = header->FlagWord == 1;
  // A telegram that fails to unpack is still queued, with its raw bytes and block header but an
  // empty body, so a test can see that it arrived.
  if (SUCCEEDED(telegram.Unpack(buffer, length, header->FlagWord,
                                reinterpret_cast<BYTE*>(&message.caller), &body_length, &body)) &&
      body != nullptr) {
    message.body.assign(body, body + body_length);
  }
  CRPCTelegram::FreeBuffer(body);
  *owned = 1;
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->inbox_.push_back(std::move(message));
  self->arrived_.notify_all();
  return S_OK;
}

std::optional<PeerMessage> ServerChannelPeer::Next(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is tested before any waiting, so a queued message returns at once and a zero
  // timeout just polls.
  if (!arrived_.wait_for(lock, timeout, [this] { return !inbox_.empty(); })) return std::nullopt;
  PeerMessage message = std::move(inbox_.front());
  inbox_.pop_front();
  return message;
}

size_t ServerChannelPeer::Pending() {
  std::lock_guard<std::mutex> lock(mutex_);
  return inbox_.size();
}
