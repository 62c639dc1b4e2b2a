#include "central/access/rpc_client/rpc_client_sync_event.h"

#include <cstring>
#include <utility>

#include "central/access/channel/rpc_telegram.h"
#include "central/access/rpc_client/rpc_client_counter.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"

// A manual-reset event that wakes one call at a time. Arm starts a call:
// the event is reset and the call gets a new number. Signal sets the event
// only for the number armed last. The lock makes "compare, set" one step
// against "renumber, reset", so a signal for an earlier call can neither
// pass the check and then set the event of the next one nor be lost for
// the current one.
class CCallWakeup {
 public:
  CCallWakeup() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~CCallWakeup() {
    if (event_) CloseHandle(event_);
  }
  CCallWakeup(const CCallWakeup&) = delete;
  CCallWakeup& operator=(const CCallWakeup&) = delete;

  HANDLE event() const { return event_; }
  uint64_t Arm() {
    UbxLock lock(lock_);
    armed_ = ++calls_;
    if (event_) ResetEvent(event_);
    return armed_;
  }
  HRESULT Signal(uint64_t call) {
    UbxLock lock(lock_);
    if (call != armed_) return S_OK;  // that call was given up; a later one waits
    if (!event_) return E_FAIL;
    return SetEvent(event_) ? S_OK : HRESULT_FROM_WIN32(GetLastError());
  }

 private:
  const HANDLE event_;
  CUbxCriticalSection lock_;
  uint64_t calls_ ZYL_GUARDED_BY(lock_) = 0;
  uint64_t armed_ ZYL_GUARDED_BY(lock_) = 0;
};

namespace {

// The calling thread's event, made on its first synchronous call (again
// after a failed creation); released when the thread ends and no record
// holds it any more.
std::shared_ptr<CCallWakeup> ThreadWakeup() {
  thread_local std::shared_ptr<CCallWakeup> wakeup;
  if (!wakeup || !wakeup->event()) wakeup = std::make_shared<CCallWakeup>();
  return wakeup;
}

}  // namespace

CClientSyncEvent::CClientSyncEvent(uint64_t owner_value, uint16_t send_id)
    : result_(E_FAIL), send_id_(send_id), owner_value_(owner_value) {}

CClientSyncEvent::~CClientSyncEvent() = default;

HANDLE CClientSyncEvent::Bind(std::shared_ptr<CCallWakeup> wakeup) {
  wake_call_ = wakeup->Arm();
  wakeup_ = std::move(wakeup);
  if (completed_) wakeup_->Signal(wake_call_);
  return wakeup_->event();
}

HANDLE CClientSyncEvent::BindCallerEvent() {
  std::shared_ptr<CCallWakeup> wakeup = ThreadWakeup();
  UbxLock lock(lock_);
  return Bind(std::move(wakeup));
}

HANDLE CClientSyncEvent::GetEvent() {
  UbxLock lock(lock_);
  if (wakeup_) return wakeup_->event();
  return Bind(std::make_shared<CCallWakeup>());
}

ULONG CClientSyncEvent::AddRef() { return ++references_; }

ULONG CClientSyncEvent::Release() {
  const ULONG before = DecrementNotBelowZero(references_);
  if (before == 1) delete this;
  return before > 0 ? before - 1 : 0;
}

void CClientSyncEvent::SetTargets(uint8_t** data_out, uint32_t* length_out, uint8_t* header_out) {
  UbxLock lock(lock_);
  data_out_ = data_out;
  length_out_ = length_out;
  header_out_ = header_out;
}

void CClientSyncEvent::SetCompletion(uint32_t user_value, ClientCompletionFunc completion,
                                     uint64_t context) {
  completion_mode_ = 1;
  user_value_ = user_value;
  completion_ = completion;
  completion_context_ = context;
}

HRESULT CClientSyncEvent::Set(HRESULT result) {
  if (completion_mode_) {
    if (!completion_ || completion_called_.exchange(true)) return E_FAIL;
    return completion_(owner_value_, user_value_, completion_context_, result);
  }
  UbxLock lock(lock_);
  data_out_ = nullptr;
  length_out_ = nullptr;
  header_out_ = nullptr;
  result_ = result;
  completed_ = true;
  // Without a bound event yet, binding sets it.
  return wakeup_ ? wakeup_->Signal(wake_call_) : S_OK;
}

HRESULT CClientSyncEvent::Cancel() {
  if (completion_mode_) {
    if (completion_ && !completion_called_.exchange(true)) {
      completion_(owner_value_, user_value_, completion_context_, E_FAIL);
    }
    return S_OK;
  }
  UbxLock lock(lock_);
  data_out_ = nullptr;
  length_out_ = nullptr;
  header_out_ = nullptr;
  cancelled_ = 1;
  result_ = E_FAIL;
  return S_OK;
}

uint32_t CClientSyncEvent::IsCanceled() {
  UbxLock lock(lock_);
  return cancelled_;
}

HRESULT CClientSyncEvent::GetResult() {
  UbxLock lock(lock_);
  return result_;
}

HRESULT CClientSyncEvent::DeliverAnswer(CRPCTelegram& telegram, const uint8_t* bytes,
                                        uint32_t length, uint32_t header_flag) {
  UbxLock lock(lock_);
  if (cancelled_ || completed_) return E_FAIL;
  uint8_t header[kRpcCallerHeaderSize];
  uint32_t answer_length = 0;
  uint8_t* answer = nullptr;
  // Unpacked into local variables first: the caller's variables see a
  // complete answer or nothing. Without a data target no block is made.
  HRESULT hr = telegram.Unpack(bytes, length, header_flag, header,
                               data_out_ ? &answer_length : nullptr, data_out_ ? &answer : nullptr);
  if (FAILED(hr)) return E_FAIL;
  if (data_out_) *data_out_ = answer;
  if (length_out_) *length_out_ = answer_length;
  if (header_out_ && header_flag == 1) std::memcpy(header_out_, header, sizeof header);
  return S_OK;
}
