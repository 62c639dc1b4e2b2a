/*
 * Keeps one process-wide state behind one mutex: live connections by handle, a queue of
 * deliveries, the results to answer with and the statistics. PAL_Connect registers a callback
 * under a new handle, and PAL_Send gives a copy of the block to the peer on the sending thread.
 * What the test delivers goes through the queue to a single worker thread, which looks up the
 * connection and calls its callback. Callbacks and the peer run with the mutex released, so they
 * may call back into these functions.
 */
#include "central/client/tests/loopback_pal.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/format.h"

namespace {

struct Connection {
  PalClientCallback callback;
  PalFreeFunction free_fn;
  ULONG64 context;
};

struct Delivery {
  ULONG64 connection;  // whose callback
  ULONG64 claimed;     // handle given to it
  DWORD event;
  std::vector<uint8_t> data;
};

class Loopback {
 public:
  Loopback() : thread_([this] { Run(); }) {}
  // Deliveries still queued are dropped; the join waits for a callback in progress.
  ~Loopback() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<ULONG64, Connection> connections_;
  std::deque<Delivery> queue_;
  // True while the worker runs a callback: its delivery has left the queue by then, so an empty
  // queue alone does not mean idle.
  bool busy_ = false;
  bool stop_ = false;
  // Starts at 1 because PAL_Send refuses handle 0. Loopback_Reset leaves it alone, so an old
  // handle does not name a new connection.
  ULONG64 next_ = 1;
  HRESULT connect_result_ = S_OK;
  bool hold_ = false;
  bool end_next_connect_ = false;
  bool connect_waiting_ = false;
  HRESULT send_result_ = S_OK;
  LoopbackPeer peer_ = nullptr;
  void* peer_context_ = nullptr;
  LoopbackStats stats_{};

  void Queue(Delivery d) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(d));
    }
    cv_.notify_all();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      Delivery d = std::move(queue_.front());
      queue_.pop_front();
      auto it = connections_.find(d.connection);
      // Events of a connection that was disconnected or reset after they were queued vanish here,
      // uncounted.
      if (it == connections_.end()) continue;
      // Copied because the map entry may go away once the mutex is released.
      const Connection c = it->second;
      // Erased before the callback, so a PAL_Send or PAL_Disconnect on this handle from inside it
      // gets PAL_E_INVALID_ARG.
      if (d.event == PAL_RUNDOWN) connections_.erase(it);
      busy_ = true;
      lock.unlock();
      const HRESULT hr = c.callback(d.claimed, d.event, d.data.empty() ? nullptr : d.data.data(),
                                    static_cast<DWORD>(d.data.size()), c.context);
      lock.lock();
      stats_.last_callback_result = hr;
      ++stats_.callbacks;
      busy_ = false;
      cv_.notify_all();
    }
  }
  // Declared last: the thread starts in the constructor and uses the members above at once, so
  // they must be constructed first.
  std::thread thread_;
};

Loopback& State() {
  static Loopback loopback;
  return loopback;
}

// Keeps at most 63 units, so the zeroed last one ends the text; null gives an empty text.
void CopyText(char16_t (&out)[64], const WCHAR* text) {
  std::memset(out, 0, sizeof out);
  if (!text) return;
  for (int i = 0; i < 63 && text[i]; ++i) out[i] = text[i];
}

}  // namespace

extern "C" {

HRESULT PAL_Connect(LPCWSTR server_name, LPCWSTR endpoint, PalClientCallback callback,
                    PalAllocFunction, PalFreeFunction free_fn, ULONG64 context,
                    ULONG64* connection) {
  if (!connection || !callback) return PAL_E_INVALID_ARG;
  Loopback& s = State();
  std::unique_lock<std::mutex> lock(s.mutex_);
  if (s.hold_) {
    s.connect_waiting_ = true;
    s.cv_.notify_all();
    // The wait releases the mutex, so other calls go on meanwhile; after 20 seconds the connect
    // proceeds even if still held.
    s.cv_.wait_for(lock, std::chrono::seconds(20), [&] { return !s.hold_; });
    s.connect_waiting_ = false;
  }
  // Counted before the configured result applies, so a failed connect raises connect_attempts but
  // not connects.
  ++s.stats_.connect_attempts;
  CopyText(s.stats_.last_server, server_name);
  CopyText(s.stats_.last_endpoint, endpoint);
  if (FAILED(s.connect_result_)) return s.connect_result_;
  const ULONG64 handle = s.next_++;
  s.connections_[handle] = Connection{callback, free_fn, context};
  ++s.stats_.connects;
  s.stats_.last_connection = handle;
  *connection = handle;
  if (s.end_next_connect_) {
    // One-shot: only a connect that got this far uses it up. The callback runs on the connecting
    // thread, past the queue, and is not counted in stats_.callbacks.
    s.end_next_connect_ = false;
    s.connections_.erase(handle);
    lock.unlock();
    callback(handle, PAL_RUNDOWN, nullptr, 0, context);
  }
  return S_OK;
}

void Loopback_EndNextConnect() {
  Loopback& s = State();
  std::lock_guard<std::mutex> lock(s.mutex_);
  s.end_next_connect_ = true;
}

HRESULT PAL_Disconnect(ULONG64 connection) {
  Loopback& s = State();
  std::lock_guard<std::mutex> lock(s.mutex_);
  ++s.stats_.disconnects;
  return s.connections_.erase(connection) ? S_OK : PAL_E_INVALID_ARG;
}

HRESULT PAL_Send(ULONG64 connection, void* data, DWORD length) {
  if (connection == 0 || !data || length == 0) return PAL_E_INVALID_ARG;
  Loopback& s = State();
  LoopbackPeer peer;
  void* peer_context;
  PalFreeFunction free_fn;
  HRESULT result;
  {
    std::lock_guard<std::mutex> lock(s.mutex_);
    auto it = s.connections_.find(connection);
    if (it == s.connections_.end()) return PAL_E_INVALID_ARG;
    free_fn = it->second.free_fn;
    peer = s.peer_;
    peer_context = s.peer_context_;
    result = s.send_result_;
    ++s.stats_.sends;
  }
  std::vector<uint8_t> copy(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + length);
  // The block is given up here even when the configured result is a failure; the PAL_E_INVALID_ARG
  // returns above leave it with the caller. The copy keeps the bytes for the peer.
  if (free_fn) free_fn(data);
  if (FAILED(result)) return result;
  if (peer) peer(peer_context, connection, copy.data(), static_cast<uint32_t>(copy.size()));
  return S_OK;
}

HRESULT PAL_GetConnectionInfo(ULONG64 connection, DWORD info_code, VARIANT* value) {
  if (!value) return PAL_E_INVALID_ARG;
  VariantInit(value);
  V_VT(value) = VT_UI4;
  // Lets a test tell connection and code apart: connection 3 with code 2 gives 302.
  value->ulVal = static_cast<ULONG>(connection * 100 + info_code);
  return S_OK;
}

// Upper-cases the name.
HRESULT PAL_NormalizeName(LPCWSTR name, LPWSTR buffer, DWORD* length) {
  if (!name || !length) return PAL_E_INVALID_ARG;
  std::u16string n(name);
  for (char16_t& c : n)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  // Room for the terminator is required: a name of 5 units needs a *length of at least 6. With 5,
  // the call stores 5 and fails.
  if (!buffer || *length <= n.size()) {
    *length = static_cast<DWORD>(n.size());
    return HRESULT_FROM_WIN32(ERROR_BUFFER_OVERFLOW);
  }
  std::memcpy(buffer, n.c_str(), (n.size() + 1) * sizeof(char16_t));
  *length = static_cast<DWORD>(n.size());
  return S_OK;
}

void Loopback_Reset() {
  Loopback& s = State();
  std::lock_guard<std::mutex> lock(s.mutex_);
  s.connections_.clear();
  s.queue_.clear();
  s.connect_result_ = S_OK;
  s.send_result_ = S_OK;
  s.hold_ = false;
  s.end_next_connect_ = false;
  s.peer_ = nullptr;
  s.peer_context_ = nullptr;
  s.stats_ = LoopbackStats{};
}

void Loopback_HoldConnects(bool hold) {
  Loopback& s = State();
  {
    std::lock_guard<std::mutex> lock(s.mutex_);
    s.hold_ = hold;
  }
  s.cv_.notify_all();
}

bool Loopback_ConnectWaiting() {
  Loopback& s = State();
  std::lock_guard<std::mutex> lock(s.mutex_);
  return s.connect_waiting_;
}

void Loopback_SetPeer(LoopbackPeer peer, void* context) {
  Loopback& s = State();
  std::lock_guard<std::mutex> lock(s.mutex_);
  s.peer_ = peer;
  s.peer_context_ = context;
}

void Loopback_SetConnectResult(HRESULT result) {
  Loopback& s = State();
  std::lock_guard<std::mutex> lock(s.mutex_);
  s.connect_result_ = result;
}

void Loopback_SetSendResult(HRESULT result) {
  Loopback& s = State();
  std::lock_guard<std::mutex> lock(s.mutex_);
  s.send_result_ = result;
}

void Loopback_Deliver(ULONG64 connection, const uint8_t* block, uint32_t length) {
  State().Queue(
      Delivery{connection, connection, PAL_DATA, std::vector<uint8_t>(block, block + length)});
}

void Loopback_DeliverAs(ULONG64 connection, ULONG64 claimed, const uint8_t* block,
                        uint32_t length) {
  State().Queue(
      Delivery{connection, claimed, PAL_DATA, std::vector<uint8_t>(block, block + length)});
}

void Loopback_Rundown(ULONG64 connection) {
  State().Queue(Delivery{connection, connection, PAL_RUNDOWN, {}});
}

bool Loopback_Drain(uint32_t timeout_ms) {
  Loopback& s = State();
  std::unique_lock<std::mutex> lock(s.mutex_);
  // False when the time runs out with work still queued or running.
  return s.cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return s.queue_.empty() && !s.busy_; });
}

LoopbackStats Loopback_GetStats() {
  Loopback& s = State();
  std::lock_guard<std::mutex> lock(s.mutex_);
  return s.stats_;
}
}
