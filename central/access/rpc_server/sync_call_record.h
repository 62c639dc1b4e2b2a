// CSyncEvent: one server request that awaits its client's answer.
//
// The sender creates the record, takes the first reference and either sets
// out cells (waiting mode: it then waits on the record's event) or a
// completion function (completion mode: called once with the result). The
// data channel lists it under its send id until the answer, a failed write
// or the disconnect completes it. Completing or cancelling forgets the out
// cells under the record's lock, and the channel writes an answer into them
// only under that lock while both cells are still set, so nothing reaches
// the sender's variables after it woke up or gave up.
//
// Threads: the sender, the channel's receiver thread, the send thread and the
// disconnect path; the reference count is atomic, the lock guards the cells,
// the result, the cancelled flag and whether the completion has run. A
// channel's table lock may be held while this lock is taken, never the
// reverse.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/base/errors.h"
#include "platform/base/types.h"

// Completion of a record in completion mode: (owner value, owner number,
// user value, context, result).
using SyncCompletion = HRESULT (*)(ULONG_PTR owner_value, uint32_t owner_number,
                                   uint32_t user_value, ULONG_PTR context, HRESULT result);

class CSyncEvent {
 public:
  CSyncEvent(ULONG_PTR owner_value, uint32_t owner_number, uint16_t send_id);
  CSyncEvent(const CSyncEvent&) = delete;
  CSyncEvent& operator=(const CSyncEvent&) = delete;

  ULONG AddRef();
  ULONG Release();

  // Waiting mode: the cells that take the answer's body and length, and the
  // 20-byte buffer for its caller header (each may be null).
  void SetOutCells(uint8_t** out_block, uint32_t* out_length, uint8_t* header_buffer);
  // Completion mode.
  void SetCompletion(SyncCompletion completion, uint32_t user_value, ULONG_PTR context);

  // Completes the record (see the header comment). Completion mode: the
  // completion's result the first time, E_FAIL afterwards or without one.
  // Waiting mode: S_OK, the platform's error when signalling fails, E_FAIL
  // without an event.
  HRESULT Set(HRESULT result);
  // The sender gives up: completion mode as Set(E_FAIL); waiting mode
  // forgets the cells, marks the record cancelled and answers E_FAIL
  // without signalling.
  HRESULT Cancel();
  bool IsCanceled();

  // Held by the channel while it unpacks an answer into the cells.
  void Lock() { lock_.lock(); }
  void Unlock() { lock_.unlock(); }
  // Valid only under Lock(): the cells, or null once forgotten.
  uint8_t** OutBlockLocked() const { return out_block_; }
  uint32_t* OutLengthLocked() const { return out_length_; }
  uint8_t* HeaderBufferLocked() const { return header_buffer_; }

  // The sender's wait; WAIT_OBJECT_0 or WAIT_TIMEOUT (or WAIT_FAILED).
  DWORD Wait(DWORD milliseconds);
  HRESULT Result();
  uint16_t SendId() const { return send_id_; }
  HANDLE EventHandle() const { return event_; }
  bool IsCompletionMode() const { return completion_mode_; }

  // Copies of the channel's texts, for the sender's traces.
  void SetChannelTexts(BSTR connect_name, BSTR network_address);

 private:
  ~CSyncEvent();

  HANDLE event_;
  uint8_t** out_block_ = nullptr;
  uint32_t* out_length_ = nullptr;
  uint8_t* header_buffer_ = nullptr;
  BSTR network_address_ = nullptr;
  BSTR connect_name_ = nullptr;
  HRESULT result_ = E_FAIL;
  bool completion_mode_ = false;
  uint32_t user_value_ = 0;
  SyncCompletion completion_ = nullptr;
  ULONG_PTR context_ = 0;
  uint16_t send_id_;
  ULONG_PTR owner_value_;
  uint32_t owner_number_;
  bool cancelled_ = false;
  bool completed_ = false;  // completion mode: the function has run
  std::atomic<ULONG> refs_{0};
  std::mutex lock_;
};
