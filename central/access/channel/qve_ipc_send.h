// CQvEIPCSend: the sending half of one direction of a local channel between
// an application process and a central-communication process.
//
// A message goes into the ring of blocks of IpcChannelObjects (ipc_ring.h) in
// fragments of at most 16384 bytes, one block each: the sender fills the next
// free block and publishes it, and sets "N" when the receiver sleeps and the
// message is complete or half the ring is filled. It waits
// only while the ring is full, for "F", which the receiver sets once it has
// made room (back-pressure). Every send first checks, without waiting, the
// caller's abort event, the receiver-closed event ("D") and, once a receiver
// has published its process id, the receiving process itself; a wait for room
// watches the same and is bounded by the buffer-free time-out, so a receiver
// that is alive but stuck makes the send fail with E_ABORT instead of
// blocking it for ever.
//
// Ownership: created and owned by one user (client stub, access layer);
// Terminate or the destructor closes its handles. Threads: Send takes no
// lock; one thread at a time may send on one sender.
#pragma once

#include <cstdint>

#include "central/access/channel/ipc_block.h"
#include "central/access/channel/ipc_channel_objects.h"
#include "central/access/channel/ipc_doorbell.h"
#include "platform/base/types.h"

class CQvEIPCSend {
 public:
  static constexpr DWORD kDefaultBufferFreeTimeout = 60000;

  CQvEIPCSend() = default;
  virtual ~CQvEIPCSend();
  CQvEIPCSend(const CQvEIPCSend&) = delete;
  CQvEIPCSend& operator=(const CQvEIPCSend&) = delete;

  HRESULT Initialize(uint32_t process_id, uint16_t server_id, uint16_t client_id,
                     uint16_t connect_id, uint32_t direction);
  HRESULT InitializeLocal(uint32_t first_process_id, uint32_t second_process_id,
                          uint16_t connect_id, uint32_t direction);
  // S_OK; E_FAIL without abort event or mapped view; E_ABORT when aborted,
  // when the receiver has closed or died, when the block stays busy beyond
  // the buffer-free time-out, and for an empty message; E_INVALIDARG for a
  // message above the maximum message size (receivers refuse those).
  HRESULT Send(HANDLE abort_event, uint32_t address_word, uint16_t low_word, uint16_t high_word,
               uint32_t kind_word, uint32_t flag_word, const uint8_t* data, uint32_t length);
  // The same for a message made of `count` pieces (at most kMostPieces),
  // written straight from them into the ring's blocks: no piece is copied
  // anywhere else first. Empty pieces are allowed; an empty message is not.
  static constexpr uint32_t kMostPieces = 4;
  HRESULT SendPieces(HANDLE abort_event, uint32_t address_word, uint16_t low_word,
                     uint16_t high_word, uint32_t kind_word, uint32_t flag_word,
                     const IpcSendPiece* pieces, uint32_t count);
  // A message without data that carries only a result in the status word
  // (word 36): how an answer that has no data (a call that could not be
  // forwarded, an error answer) reaches the waiting caller. One whole block
  // of length 0; the waits and failures are those of Send.
  HRESULT SendStatus(HANDLE abort_event, uint32_t address_word, uint16_t low_word,
                     uint16_t high_word, uint32_t kind_word, uint32_t flag_word, HRESULT status);
  void Terminate();
  // Whether a message of `length` bytes finds the blocks it needs free now,
  // so that Send does not wait for room. Only the sending thread's own
  // sends fill the ring, so the answer holds until it sends again.
  bool HasRoomFor(uint32_t length) const;

  // Longest wait for room in the ring, in milliseconds (INFINITE allowed).
  // Set before sending.
  void SetBufferFreeTimeout(DWORD milliseconds) { buffer_free_timeout_ = milliseconds; }
  // Largest message sent; the same setting as the receiver's.
  void SetMaxMessageSize(uint32_t bytes) { max_message_ = bytes; }
  // The next sequence number (for diagnosis and tests).
  uint32_t NextSequenceNumber() const { return next_sequence_; }
  void SetNextSequenceNumber(uint32_t value) { next_sequence_ = value; }
  // Rings of the receiver's bell refused since Initialize (its reference
  // named no bell or a bit out of range); diagnosis and tests.
  uint32_t RefusedBells() const { return bell_.refusals(); }

 private:
  HRESULT Finish(const WCHAR* operation);
  // Whether the message may go: E_ABORT (traced) when aborted, when the
  // receiver has closed or its process has ended.
  HRESULT CheckReceiver(HANDLE abort_event);
  // The next free block of the ring, waiting while the ring is full. S_OK,
  // or E_ABORT (traced).
  HRESULT WaitForBlock(HANDLE abort_event, uint8_t** block);
  // Publishes the block filled last (`last`: of its message) and wakes a
  // sleeping receiver when it is time to.
  void Publish(bool last);
  // Sets "N" and rings the receiver's bell, when it published one.
  void WakeReceiver();
  // The receiving process, when one has published its id; null otherwise.
  HANDLE ReceiverProcess(bool* gone);
  // What ended a wait for the abort event, "D", the receiving process and,
  // with `for_room`, "F" (in this order of priority).
  enum class Wake { kAbort, kClosed, kReceiverEnded, kRoom, kTimeout, kFailed };
  Wake Wait(HANDLE abort_event, bool for_room, DWORD timeout);
  // E_ABORT for a wait that did not end with room, traced as its cause says.
  HRESULT Refuse(Wake wake);

  IpcChannelObjects objects_;
  IpcBellRinger bell_;
  bool mapped_ = false;
  uint32_t next_sequence_ = 0;
  DWORD buffer_free_timeout_ = kDefaultBufferFreeTimeout;
  uint32_t max_message_ = kIpcDefaultMaxMessage;
  uint32_t receiver_pid_ = 0;
  HANDLE receiver_process_ = nullptr;
};
