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

CPSTMQueue::AddResult CPSTMQueue::TryAdd(CParameterStream* pdu) {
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
          const DWORD length = HttpPdu::LoadU32(body);
          if (length <= body_length - 4) folded = SUCCEEDED(last->AddMessage(length, body + 4));
        }
        pdu->ReleaseBody();
      }
      if (folded) {
        last->StampHeaderCrc();
        return AddResult::kFolded;
      }
    }
  }
  if (count_ >= capacity_) return AddResult::kFull;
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
  return AddResult::kAdded;
}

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
  slot_freed_.notify_one();
  return pdu;
}

size_t CPSTMQueue::Count() {
  std::lock_guard<std::mutex> lock(lock_);
  return static_cast<size_t>(count_);
}
