// CClientSyncEvent: one call of the RPC client that waits for its answer.
//
// Waiting mode: the caller waits for the event; the answer's data, length
// and caller header are written into the caller's variables (the targets)
// under the record's lock, and completion or cancellation forgets the
// targets under the same lock, so nothing is written into the caller's
// memory after it stopped waiting. Completion mode: nobody waits; the
// completion function runs exactly once, with the call's result.
//
// The waiting caller's event is its thread's own, made once per thread and
// lent to each call it waits for (BindCallerEvent): binding resets it and
// gives the call a new number, and a completion sets it only while its
// call's number is the one armed, so the late answer of a call that was
// given up (time-out) never wakes a later call of the same thread.
//
// Ownership: reference counted (starts at 0; the caller, the pending table
// and a queue item each hold one); deleted at the last Release. A record
// shares its bound event with the thread, so the event outlives whichever
// of the two ends last. Threads: the caller, the send thread, the receiving
// channel's thread and closing threads; the lock guards targets, result,
// the cancelled flag and the bound event (taken before the event's own
// lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/base/ubx_critical_section.h"
#include "platform/base/types.h"

class CRPCTelegram;
class CCallWakeup;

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
  void Lock() ZYL_ACQUIRE(lock_) { lock_.Lock(); }
  void Unlock() ZYL_RELEASE(lock_) { lock_.Unlock(); }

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

  // Waiting mode: lends the calling thread's event to this call and returns
  // it; called by the thread that then waits for it, before or after the
  // call was sent (a completion that came first sets it at once). The thread
  // binds no other record until its wait ended.
  HANDLE BindCallerEvent();
  // The bound event; a record that none was bound to gets an event of its
  // own here (same rules).
  HANDLE GetEvent();
  HRESULT GetResult();
  bool IsCompletionMode() const { return completion_mode_ != 0; }

 private:
  ~CClientSyncEvent();
  HANDLE Bind(std::shared_ptr<CCallWakeup> wakeup) ZYL_REQUIRES(lock_);

  std::shared_ptr<CCallWakeup> wakeup_ ZYL_GUARDED_BY(lock_);
  uint64_t wake_call_ ZYL_GUARDED_BY(lock_) = 0;
  uint8_t** data_out_ ZYL_GUARDED_BY(lock_) = nullptr;
  uint32_t* length_out_ ZYL_GUARDED_BY(lock_) = nullptr;
  uint8_t* header_out_ ZYL_GUARDED_BY(lock_) = nullptr;
  HRESULT result_ ZYL_GUARDED_BY(lock_);
  uint32_t completion_mode_ = 0;
  uint32_t user_value_ = 0;
  ClientCompletionFunc completion_ = nullptr;
  uint64_t completion_context_ = 0;
  uint16_t send_id_;
  uint64_t owner_value_;
  uint32_t cancelled_ ZYL_GUARDED_BY(lock_) = 0;
  bool completed_ ZYL_GUARDED_BY(lock_) = false;
  std::atomic<bool> completion_called_{false};
  std::atomic<ULONG> references_{0};
  CUbxCriticalSection lock_;
};
