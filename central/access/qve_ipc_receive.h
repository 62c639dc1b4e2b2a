// CQvEIPCReceive: the receiving half of one direction of a local channel.
//
// Its receive thread waits for "N", checks and copies the block out
// (IpcReassembler), frees the block ("F") at once so that the sender can
// write the next fragment, and hands every complete message to the data
// callback in a buffer with the caller's prefix in front of it. While it
// runs, its process id stands in the block so that a sender can watch it;
// when it ends it signals "D".
//
// Ownership: created and owned by one user; Terminate or the destructor
// stops the thread. Threads: Initialize and Terminate from the owner's
// thread; the callbacks run on the receive thread and must not call
// Terminate on their own receiver.
#pragma once

#include <atomic>
#include <cstdint>

#include "central/access/ipc_block.h"
#include "central/access/ipc_channel_objects.h"
#include "platform/base/types.h"

// Bytes to leave free in front of every delivered message.
using IpcPrefixSizeCallback = uint16_t (*)(void* context);
// One complete message: `buffer` holds the prefix, then the message, then
// 16 spare bytes; `length` = prefix + message. *owned is 1 on entry; the
// callback sets it to 0 to keep the buffer (it frees it later with
// IpcMemFree). The result is not evaluated.
using IpcDataCallback = HRESULT (*)(void* context, IpcBlockHeader* header, uint8_t* buffer,
                                    uint32_t length, uint32_t* owned);

class CQvEIPCReceive {
 public:
  CQvEIPCReceive() = default;
  virtual ~CQvEIPCReceive();
  CQvEIPCReceive(const CQvEIPCReceive&) = delete;
  CQvEIPCReceive& operator=(const CQvEIPCReceive&) = delete;

  HRESULT Initialize(IpcDataCallback data_callback, IpcPrefixSizeCallback prefix_callback,
                     void* context, uint32_t process_id, uint16_t server_id, uint16_t client_id,
                     uint16_t connect_id, uint32_t direction);
  HRESULT InitializeLocal(IpcDataCallback data_callback, IpcPrefixSizeCallback prefix_callback,
                          void* context, uint32_t first_process_id, uint32_t second_process_id,
                          uint16_t connect_id, uint32_t direction);
  void Terminate();

  // Largest message accepted (total length); longer announcements are
  // refused like malformed fragments. Set before Initialize.
  void SetMaxMessageSize(uint32_t bytes) { max_message_ = bytes; }
  // Blocks refused since Initialize (diagnosis and tests).
  uint32_t DroppedBlocks() const { return dropped_.load(); }

 private:
  HRESULT Start(IpcDataCallback data_callback, IpcPrefixSizeCallback prefix_callback, void* context,
                const WCHAR* operation);
  static DWORD ReceiveThread(void* self);
  void Receive();

  IpcChannelObjects objects_;
  HANDLE thread_ = nullptr;
  HANDLE stop_ = nullptr;
  HANDLE started_ = nullptr;
  std::atomic<bool> mapped_{false};
  void* context_ = nullptr;
  IpcDataCallback data_callback_ = nullptr;
  IpcPrefixSizeCallback prefix_callback_ = nullptr;
  uint32_t max_message_ = kIpcDefaultMaxMessage;
  std::atomic<uint32_t> dropped_{0};
};
