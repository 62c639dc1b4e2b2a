/*
 * Carries the outcome of one call from whichever thread completes it to the sender, by a
 * manual-reset event or by a completion function. Set and Cancel both end the sender's interest,
 * and in waiting mode both clear the out cells under the lock that guards writes to them. The
 * count starts at zero, so the creator must call AddRef before any Release.
 */
#include "central/access/rpc_server/sync_call_record.h"

#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/oleaut/bstr.h"

CSyncEvent::CSyncEvent(ULONG_PTR owner_value, uint32_t owner_number, uint16_t send_id)
    : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      send_id_(send_id),
      owner_value_(owner_value),
      owner_number_(owner_number) {}

CSyncEvent::~CSyncEvent() {
  if (event_) CloseHandle(event_);
  SysFreeString(network_address_);
  SysFreeString(connect_name_);
}

ULONG CSyncEvent::AddRef() { return ++refs_; }

ULONG CSyncEvent::Release() {
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

void CSyncEvent::SetOutCells(uint8_t** out_block, uint32_t* out_length, uint8_t* header_buffer) {
  std::lock_guard<std::mutex> hold(lock_);
  out_block_ = out_block;
  out_length_ = out_length;
  header_buffer_ = header_buffer;
}

void CSyncEvent::SetCompletion(SyncCompletion completion, uint32_t user_value, ULONG_PTR context) {
  std::lock_guard<std::mutex> hold(lock_);
  completion_mode_ = true;
  completion_ = completion;
  user_value_ = user_value;
  context_ = context;
}

HRESULT CSyncEvent::Set(HRESULT result) {
  // The mode is read before the lock is taken, so SetCompletion has to come before other threads
  // can reach the record.
  if (completion_mode_) {
    SyncCompletion call = nullptr;
    {
      std::lock_guard<std::mutex> hold(lock_);
      // Only the first result counts: after Set(S_OK), a Set(E_FAIL) finds completed_ true, leaves
      // result_ at S_OK and returns E_FAIL.
      if (!completed_ && completion_) {
        completed_ = true;
        call = completion_;
        result_ = result;
      }
    }
    if (!call) return E_FAIL;
    // Called with the lock released, because lock_ is not recursive and the completion may use
    // this record again.
    return call(owner_value_, owner_number_, user_value_, context_, result);
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    out_block_ = nullptr;
    out_length_ = nullptr;
    header_buffer_ = nullptr;
    result_ = result;
  }
  // The result is stored before the event is signalled, so a sender that wakes reads the final
  // value.
  if (!event_) return E_FAIL;
  if (!SetEvent(event_)) return HRESULT_FROM_WIN32(GetLastError());
  return S_OK;
}

HRESULT CSyncEvent::Cancel() {
  // Set takes the lock itself, so this branch must leave before Cancel locks it.
  if (completion_mode_) return Set(E_FAIL);
  std::lock_guard<std::mutex> hold(lock_);
  out_block_ = nullptr;
  out_length_ = nullptr;
  header_buffer_ = nullptr;
  cancelled_ = true;
  result_ = E_FAIL;
  return E_FAIL;
}

bool CSyncEvent::IsCanceled() {
  std::lock_guard<std::mutex> hold(lock_);
  return cancelled_;
}

DWORD CSyncEvent::Wait(DWORD milliseconds) {
  if (!event_) return WAIT_FAILED;
  return WaitForSingleObject(event_, milliseconds);
}

HRESULT CSyncEvent::Result() {
  std::lock_guard<std::mutex> hold(lock_);
  return result_;
}

void CSyncEvent::SetChannelTexts(BSTR connect_name, BSTR network_address) {
  BSTR name = connect_name ? SysAllocStringLen(connect_name, SysStringLen(connect_name)) : nullptr;
  BSTR address =
      network_address ? SysAllocStringLen(network_address, SysStringLen(network_address)) : nullptr;
  // The copies are made before locking, which keeps allocation out of the lock; the old texts are
  // freed, so repeated calls do not leak.
  std::lock_guard<std::mutex> hold(lock_);
  SysFreeString(connect_name_);
  SysFreeString(network_address_);
  connect_name_ = name;
  network_address_ = address;
}
