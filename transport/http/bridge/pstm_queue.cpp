/*
 * Stores waiting PDUs in a fixed array whose used slots form a linked list from head_ to tail_, so
 * order follows the links and not the slot numbers. TryAdd appends or folds at the tail,
 * RemoveEntry takes from the head and wakes a sender blocked in WaitForSlot. bytes_ tracks the
 * total length of everything waiting and is what TryAdd compares with the caller's room.
 */
#include "transport/http/bridge/pstm_queue.h"

#include "transport/http/client/diagnosis_hook.h"

CPSTMQueue::CPSTMQueue(long capacity) : capacity_(capacity < 0 ? 500 : capacity) {
  if (capacity_ == 0) {
    haskel::Trace(haskel::kError, 1, "CPSTMQueue: Fehler beim Erstellen der Queue.");
    return;
  }
  slots_.resize(static_cast<size_t>(capacity_));
}

CPSTMQueue::~CPSTMQueue() {
  for (Slot& s : slots_)
    if (s.pdu) s.pdu->Release();
}

CPSTMQueue::AddResult CPSTMQueue::TryAdd(CParameterStream* pdu, uint64_t room) {
  std::lock_guard<std::mutex> lock(lock_);
  if (!Usable()) return AddResult::kFull;
  if (count_ > 0) {
    CParameterStream* last = slots_[static_cast<size_t>(tail_)].pdu;
    if (last->GetCode() == pdu->GetCode() && pdu->GetMessageCount() >= 1 &&
        pdu->GetTotalLength() < HttpPdu::kFoldMaxNew && last->GetTotalLength() < HttpPdu::kFoldMaxTarget) {
      BYTE* body = pdu->GetBody();
      bool folded = false;
      if (body) {
        const DWORD body_length = pdu->GetBodyLength();
        if (body_length >= 4) {
          // The entry's length prefix must agree with the body: in a body of 20 bytes a prefix of
          // 16 can be folded, while 17 leaves the PDU to be stored apart. For the room, 600
          // waiting bytes and an entry of 396 just fit into 1000.
          const DWORD length = HttpPdu::LoadU32(body);
          // A fold adds the entry with its length prefix; were it stored
          // apart it would take a header more, so it would not fit either.
          if (length <= body_length - 4 && bytes_ + 4 + length > room) {
            pdu->ReleaseBody();
            return AddResult::kNoRoom;
          }
          if (length <= body_length - 4) folded = SUCCEEDED(last->AddMessage(length, body + 4));
          if (folded) bytes_ += 4 + static_cast<uint64_t>(length);
        }
        pdu->ReleaseBody();
      }
      if (folded) {
        // Done under the lock, so RemoveEntry cannot hand out the grown PDU with its old checksum.
        last->StampHeaderCrc();
        return AddResult::kFolded;
      }
    }
  }
  const DWORD size = pdu->GetTotalLength();
  // Tested before the slot count: a PDU too long for the room gets kNoRoom even when the queue is
  // also full.
  if (bytes_ + size > room) return AddResult::kNoRoom;
  if (count_ >= capacity_) return AddResult::kFull;
  // Ends within the array, because count_ below capacity_ means that a slot is empty.
  long free_slot = 0;
  while (slots_[static_cast<size_t>(free_slot)].pdu) ++free_slot;
  Slot& slot = slots_[static_cast<size_t>(free_slot)];
  pdu->AddRef();
  slot.pdu = pdu;
  slot.next = -1;
  if (count_ == 0) head_ = free_slot;
  else slots_[static_cast<size_t>(tail_)].next = free_slot;
  tail_ = free_slot;
  ++count_;
  bytes_ += size;
  return AddResult::kAdded;
}

// True reserves nothing: another sender may take the slot first, so TryAdd has to be called again
// and can still return kFull.
bool CPSTMQueue::WaitForSlot(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(lock_);
  return Usable() && slot_freed_.wait_until(lock, deadline, [&] { return count_ < capacity_; });
}

CParameterStream* CPSTMQueue::RemoveEntry() {
  std::lock_guard<std::mutex> lock(lock_);
  if (count_ == 0) return nullptr;
  Slot& slot = slots_[static_cast<size_t>(head_)];
  CParameterStream* pdu = slot.pdu;
  slot.pdu = nullptr;
  head_ = head_ == tail_ ? -1 : slot.next;
  if (head_ < 0) tail_ = -1;
  --count_;
  // The length now includes entries folded in since the PDU was stored, matching what TryAdd added
  // to bytes_.
  bytes_ -= pdu->GetTotalLength();
  slot_freed_.notify_one();
  return pdu;
}

size_t CPSTMQueue::Count() {
  std::lock_guard<std::mutex> lock(lock_);
  return static_cast<size_t>(count_);
}
