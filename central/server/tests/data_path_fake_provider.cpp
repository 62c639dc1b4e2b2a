// The fake transport provider of the data-path tests (see
// data_path_fake_provider.h). One listener at a time; events are raised on
// the calling test thread.
#include "central/server/tests/data_path_fake_provider.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/variant.h"
#include "transport/pal_provider.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr ULONG64 kHandle = 0x51;

// Guards all the state below. It is not recursive, so no function here may call the listener's
// callback while holding it.
std::mutex g_lock;
// Shared by three kinds of waiter: sends held back, FakePal_WaitHeld and FakePal_Sent. Hence
// notify_all, since a single wakeup could go to a waiter whose condition has not changed.
std::condition_variable g_sent_changed;
PalServerCallback g_callback = nullptr;
// PAL_StopListen leaves this set, so a send that is still held when listening stops can free its
// buffer afterwards.
PalFreeFunction g_free = nullptr;
ULONG64 g_context = 0;
bool g_listening = false;
HRESULT g_send_result = S_OK;
bool g_hold = false;
DWORD g_held = 0;  // sends waiting inside PAL_ServerSend
DWORD g_send_calls = 0;
std::map<DWORD, std::u16string> g_names;
std::map<DWORD, std::vector<std::vector<uint8_t>>> g_sent;

}  // namespace

FAKE_EXPORT HRESULT PAL_Listen(LPCWSTR, PalServerCallback callback, PalAllocFunction alloc,
                               PalFreeFunction free_fn, ULONG64 context, ULONG64* listen_handle) {
  if (callback == nullptr || alloc == nullptr || free_fn == nullptr || listen_handle == nullptr)
    return PAL_E_INVALID_ARG;
  std::lock_guard<std::mutex> lock(g_lock);
  // Refused before anything is stored, so the active listener keeps its callback, context and
  // records.
  if (g_listening) return static_cast<HRESULT>(0x80008504u);
  g_callback = callback;
  g_free = free_fn;
  g_context = context;
  g_listening = true;
  // Message indexes start at 0 again with each listen. The send result, the hold and the call
  // counter carry over.
  g_sent.clear();
  g_names.clear();
  *listen_handle = kHandle;
  return S_OK;
}

FAKE_EXPORT HRESULT PAL_StopListen(ULONG64 listen_handle) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (listen_handle != kHandle || !g_listening) return PAL_E_INVALID_ARG;
  g_listening = false;
  g_callback = nullptr;
  return S_OK;
}

FAKE_EXPORT HRESULT PAL_ServerSend(ULONG64 listen_handle, DWORD client_id, void* data, DWORD length) {
  if (listen_handle != kHandle || data == nullptr || length == 0) return PAL_E_INVALID_ARG;
  std::unique_lock<std::mutex> lock(g_lock);
  ++g_send_calls;
  // Raised before the notification so that FakePal_WaitHeld finds it. Without a hold the wait
  // below returns without giving up the lock, so no other thread sees the raised count.
  ++g_held;
  g_sent_changed.notify_all();
  g_sent_changed.wait_for(lock, std::chrono::seconds(10), [] { return !g_hold; });
  --g_held;
  // Read after the wait: a result set while the send was held decides how that send ends.
  const HRESULT hr = g_send_result;
  // A call refused by the argument checks leaves the buffer with the caller.
  if (hr == PAL_E_INVALID_ARG) return hr;
  if (SUCCEEDED(hr)) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    g_sent[client_id].emplace_back(bytes, bytes + length);
  }
  // Reached on success and on every failure but PAL_E_INVALID_ARG. The bytes were copied above, so
  // the record outlives the buffer. The free function runs under g_lock and must not call back
  // into the provider.
  if (g_free) g_free(data);
  g_sent_changed.notify_all();
  return hr;
}

FAKE_EXPORT HRESULT PAL_ServerGetConnectionInfo(ULONG64, DWORD client_id, DWORD code,
                                                VARIANT* value) {
  if (value == nullptr) return PAL_E_INFO_INVALID_ARG;
  std::lock_guard<std::mutex> lock(g_lock);
  switch (code) {
    case PAL_INFO_COMPUTER_NAME: {
      auto it = g_names.find(client_id);
      if (it == g_names.end()) return PAL_E_NOT_REACHABLE;
      value->vt = VT_BSTR;
      // A fresh allocation that passes to the caller along with the VARIANT.
      value->bstrVal = SysAllocString(it->second.c_str());
      return S_OK;
    }
    case 4:
    case 5:
      value->vt = VT_I4;
      // Makes the answer depend on both client and code, so a mix-up shows: client 7 gives 74 for
      // code 4 and 75 for code 5.
      value->lVal = static_cast<LONG>(client_id * 10 + code);
      return S_OK;
    default:
      return PAL_E_INFO_INVALID_ARG;
  }
}

FAKE_EXPORT HRESULT FakePal_Event(DWORD client_id, DWORD event, const WCHAR* name) {
  PalServerCallback callback;
  ULONG64 context;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_listening) return E_UNEXPECTED;
    // Stored before the callback runs, so a listener that asks for the computer name while
    // handling the event already finds it. A null name keeps the earlier one.
    if (name != nullptr) g_names[client_id] = name;
    callback = g_callback;
    context = g_context;
  }
  // Called with the lock released, because the listener may send or ask for connection info from
  // inside the callback, and both take g_lock.
  return callback(kHandle, client_id, event, nullptr, 0, context);
}

FAKE_EXPORT HRESULT FakePal_Data(DWORD client_id, const void* data, DWORD length) {
  PalServerCallback callback;
  ULONG64 context;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_listening) return E_UNEXPECTED;
    callback = g_callback;
    context = g_context;
  }
  // The provider's own copy, valid only during the callback: overwritten
  // once the callback returns, so that a telegram kept past it without a
  // copy of its own arrives damaged (and freed, which AddressSanitizer
  // reports when it is read later).
  std::vector<uint8_t> copy(static_cast<const uint8_t*>(data),
                            static_cast<const uint8_t*>(data) + length);
  const HRESULT hr = callback(kHandle, client_id, PAL_SERVER_DATA,
                              copy.empty() ? nullptr : copy.data(), length, context);
  std::fill(copy.begin(), copy.end(), uint8_t{0xDD});
  return hr;
}

// Returns the full message length even when `capacity` is smaller: a 100-byte message read into 40
// bytes copies 40 and returns 100. A null buffer asks for the length only.
FAKE_EXPORT DWORD FakePal_Sent(DWORD client_id, DWORD index, DWORD timeout_ms, void* buffer,
                               DWORD capacity) {
  std::unique_lock<std::mutex> lock(g_lock);
  g_sent_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [&] { return g_sent[client_id].size() > index; });
  // Indexing creates an empty list for a client that was never sent anything, so such a client
  // reads as having no messages.
  auto& list = g_sent[client_id];
  if (list.size() <= index) return 0;
  const auto& message = list[index];
  if (buffer != nullptr) std::memcpy(buffer, message.data(), std::min<size_t>(capacity, message.size()));
  return static_cast<DWORD>(message.size());
}

FAKE_EXPORT DWORD FakePal_SentCount(DWORD client_id) {
  std::lock_guard<std::mutex> lock(g_lock);
  return static_cast<DWORD>(g_sent[client_id].size());
}

FAKE_EXPORT void FakePal_SetSendResult(HRESULT result) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_send_result = result;
}

FAKE_EXPORT BOOL FakePal_Listening() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_listening ? TRUE : FALSE;
}

FAKE_EXPORT void FakePal_Hold(BOOL hold) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_hold = hold != FALSE;
  // Wakes every held send, not just one.
  g_sent_changed.notify_all();
}

// Waits until a send is held inside the provider.
FAKE_EXPORT BOOL FakePal_WaitHeld(DWORD timeout_ms) {
  std::unique_lock<std::mutex> lock(g_lock);
  return g_sent_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [] { return g_held > 0; })
             ? TRUE
             : FALSE;
}

FAKE_EXPORT DWORD FakePal_SendCalls() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_send_calls;
}
