// CClientSyncEvent: one call of the RPC client that waits for its answer.
//
// Waiting mode: the caller waits for the event; the answer's data, length
// and caller header are written into the caller's variables (the targets)
// under the record's lock, and completion or cancellation forgets the
// targets under the same lock, so nothing is written into the caller's
// memory after it stopped waiting. Completion mode: nobody waits; the
// completion function runs exactly once, with the call's result.
//
// Ownership: reference counted (starts at 0; the caller, the pending table
// and a queue item each hold one); deleted at the last Release. Threads:
// the caller, the send thread, the receiving channel's thread and closing
// threads; the lock guards targets, result and the cancelled flag.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/base/types.h"
#include "common/base/ubx_critical_section.h"

class CRPCTelegram;

// Completion of an asynchronous call: (owner value, user value, context,
// result).
using ClientCompletionFunc = HRESULT (*)(uint64_t owner_value, uint32_t user_value,
                                         uint64_t context, HRESULT result);

class CClientSyncEvent {
 public:
  CClientSyncEvent(uint64_t owner_value, uint16_t send_id);
  CClientSyncEvent(const CClientSyncEvent&) = delete;
  CClientSyncEvent& operator=(const CClientSyncEvent&) = delete;

  ULONG AddRef();
  ULONG Release();
  uint16_t GetSendID() const { return send_id_; }
  void Lock() { lock_.Lock(); }
  void Unlock() { lock_.Unlock(); }

  // Set right after construction, before the call is sent.
  void SetTargets(uint8_t** data_out, uint32_t* length_out, uint8_t* header_out);
  void SetCompletion(uint32_t user_value, ClientCompletionFunc completion, uint64_t context);

  // Completes the call: completion mode calls the completion function once
  // (its result; E_FAIL when none or called already); waiting mode forgets
  // the targets, stores the result and signals the event.
  HRESULT Set(HRESULT result);
  // The caller gives up: completion mode completes with E_FAIL; waiting mode
  // forgets the targets and marks the record cancelled (no signal).
  HRESULT Cancel();
  uint32_t IsCanceled();

  // Unpacks an answer into the targets under the lock. E_FAIL when the
  // record is cancelled or completed, or the telegram cannot be unpacked;
  // the caller's variables are written only on success.
  HRESULT DeliverAnswer(CRPCTelegram& telegram, const uint8_t* bytes, uint32_t length,
                        uint32_t header_flag);

  HANDLE GetEvent() const { return event_; }
  HRESULT GetResult();
  bool IsCompletionMode() const { return completion_mode_ != 0; }

 private:
  ~CClientSyncEvent();

  HANDLE event_;
  uint8_t** data_out_ = nullptr;
  uint32_t* length_out_ = nullptr;
  uint8_t* header_out_ = nullptr;
  HRESULT result_;
  uint32_t completion_mode_ = 0;
  uint32_t user_value_ = 0;
  ClientCompletionFunc completion_ = nullptr;
  uint64_t completion_context_ = 0;
  uint16_t send_id_;
  uint64_t owner_value_;
  uint32_t cancelled_ = 0;
  bool completed_ = false;
  std::atomic<bool> completion_called_{false};
  std::atomic<ULONG> references_{0};
  CUbxCriticalSection lock_;
};
