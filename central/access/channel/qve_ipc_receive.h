// CQvEIPCReceive: the receiving half of one direction of a local channel.
//
// The process's receive pool (ipc_receive_pool.h) runs it: a worker takes
// the published blocks from the ring of the mapping (ipc_ring.h) in order, checks and copies each out (IpcReassembler),
// releases it at once so that the sender can refill it, and hands every
// complete message to the data callback in a buffer with the caller's prefix
// in front of it. Only when the ring is empty does the channel go back to the
// pool's waiting thread, which watches its "N"; it sets "F" for a sender that
// sleeps on a full ring once it has made room. While it runs, its process id
// stands in the ring's control area so that a sender can watch it; when it
// ends it signals "D".
//
// Ownership: created and owned by one user; Terminate or the destructor
// stops it. Threads: Initialize and Terminate from the owner's thread; the
// callbacks run on a worker of the pool, one at a time and in order, and must
// not call Terminate on their own receiver.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "central/access/channel/ipc_block.h"
#include "central/access/channel/ipc_channel_objects.h"
#include "central/access/channel/ipc_receive_pool.h"
#include "platform/base/types.h"

// Bytes to leave free in front of every delivered message.
using IpcPrefixSizeCallback = uint16_t (*)(void* context);
// One complete message: `buffer` holds the prefix, then the message, then
// 16 spare bytes; `length` = prefix + message. *owned is 1 on entry; the
// callback sets it to 0 to keep the buffer (it frees it later with
// IpcMemFree). The result is not evaluated.
using IpcDataCallback = HRESULT (*)(void* context, IpcBlockHeader* header, uint8_t* buffer,
                                    uint32_t length, uint32_t* owned);

class CQvEIPCReceive : private IpcPooledRole {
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

  // A thread that is about to wait for a message of this channel (the
  // answer of its own call) receives on it itself, so that the message
  // wakes that thread alone instead of the pool's and then it.
  // BeginOwnWait takes the channel's run from the pool while it sleeps
  // (ipc_receive_pool::Borrow) and withdraws the bell reference, so that
  // senders only set "N" (false: the pool runs the channel now; wait as
  // usual). WaitOwn waits up to `timeout` ms for `done` and runs the
  // channel here, every callback in order, whenever "N" is set:
  // WAIT_OBJECT_0 once `done` is signalled, WAIT_TIMEOUT, or WAIT_FAILED.
  // When the channel ends meanwhile (Terminate), it goes on waiting for
  // `done` alone. EndOwnWait gives the channel back to the pool, which
  // runs what came meanwhile. One thread at a time; the caller keeps the
  // receiver alive from BeginOwnWait to EndOwnWait.
  bool BeginOwnWait();
  // Whether the ring holds blocks not yet taken (from a callback: whether
  // more messages follow the one it runs for). A hint: blocks may come
  // at any time.
  bool MoreWaiting() const;
  DWORD WaitOwn(HANDLE done, DWORD timeout);
  void EndOwnWait();

 private:
  HRESULT Start(IpcDataCallback data_callback, IpcPrefixSizeCallback prefix_callback, void* context,
                const WCHAR* operation);
  bool HasWork() const override;
  Step Drain() override;

  IpcChannelObjects objects_;
  IpcReceiveSlot* slot_ = nullptr;
  std::optional<IpcReassembler> reassembler_;
  // Seen by a worker between blocks.
  std::atomic<bool> stopping_{false};
  // Length of the current run of refused blocks (one trace line per run).
  uint32_t dropped_run_ = 0;
  std::atomic<bool> mapped_{false};
  // The bell reference the pool gave (0: none), withdrawn while a thread
  // waits on the channel itself; own_ is set while it does.
  uint64_t bell_reference_ = 0;
  bool own_ = false;
  void* context_ = nullptr;
  IpcDataCallback data_callback_ = nullptr;
  IpcPrefixSizeCallback prefix_callback_ = nullptr;
  uint32_t max_message_ = kIpcDefaultMaxMessage;
  std::atomic<uint32_t> dropped_{0};
};
