#include "central/access/rpc_client_sync_event.h"

#include <cstring>

#include "central/access/rpc_client_counter.h"
#include "central/access/rpc_telegram.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"

CClientSyncEvent::CClientSyncEvent(uint64_t owner_value, uint16_t send_id)
    : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      result_(E_FAIL),
      send_id_(send_id),
      owner_value_(owner_value) {}

CClientSyncEvent::~CClientSyncEvent() {
  if (event_) CloseHandle(event_);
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
  {
    UbxLock lock(lock_);
    data_out_ = nullptr;
    length_out_ = nullptr;
    header_out_ = nullptr;
    result_ = result;
    completed_ = true;
  }
  if (!event_) return E_FAIL;
  return SetEvent(event_) ? S_OK : HRESULT_FROM_WIN32(GetLastError());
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
