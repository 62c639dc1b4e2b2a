// CPSTMQueue: the PDUs that wait behind the one being written to one
// long-running response, in order, at most `capacity` of them. A small PDU
// whose code equals the last waiting PDU's is folded into it as one more
// message (new PDU below 1024 bytes, waiting one below 8192).
//
// Owner: its CHttpBridgeServer. Threads: the bridge's senders and the
// completion thread; the queue lock guards everything. A sender that finds
// the queue full waits for a free slot without holding its bridge's lock
// (WaitForSlot), so that the completion can free one.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/base/types.h"
#include "transport/http/pdu/parameter_stream.h"

class CPSTMQueue {
 public:
  // A negative capacity counts as 500; 0 makes a queue that is not usable.
  explicit CPSTMQueue(long capacity);
  CPSTMQueue(const CPSTMQueue&) = delete;
  CPSTMQueue& operator=(const CPSTMQueue&) = delete;
  ~CPSTMQueue();

  bool Usable() const { return capacity_ > 0; }

  enum class AddResult { kAdded, kFolded, kFull, kNoRoom };
  // Folds or stores `pdu` (the queue takes its own reference when it
  // stores it) without waiting. kNoRoom when the waiting PDUs would then
  // hold more than `room` bytes; nothing is changed then.
  AddResult TryAdd(CParameterStream* pdu, uint64_t room);
  // Waits until a slot is free or `deadline` passed.
  bool WaitForSlot(std::chrono::steady_clock::time_point deadline);
  // The oldest PDU with its reference, or null.
  CParameterStream* RemoveEntry();
  size_t Count();

 private:
  struct Slot {
    CParameterStream* pdu = nullptr;
    long next = -1;
  };

  const long capacity_;
  std::mutex lock_;
  std::condition_variable slot_freed_;
  std::vector<Slot> slots_;
  long head_ = -1;
  long tail_ = -1;
  long count_ = 0;
  uint64_t bytes_ = 0;
};
