// The hidden window "RedundancyNotifyWnd" that brings a request's state
// pairs to the thread that made the request (the apartment mode of the mux
// client): a pair is posted as message 1500 with the request (one reference
// taken for the post) and a record it owns; the window procedure hands
// records to the request in arrival order. A record that arrives while the
// request is still handling one (its call into the multiplexer may pump
// messages) waits in the request's queue until that one is done.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "platform/kernel/window.h"

namespace zyl::redundancy {

inline constexpr const char* kNotifyWindowClass = "RedundancyNotifyWnd";
inline constexpr UINT kNotifyRecordMessage = 1500;

struct NotifyRecord {
  int32_t request_id = 0;
  std::u16string host1;
  int32_t state1 = 0;
  std::u16string host2;
  int32_t state2 = 0;
};

// What the window procedure needs of a request. Busy flag and queue are
// used on the window's thread only.
class NotifyRecordTarget {
 public:
  enum class How { kProcessing, kProcessingQueued, kQueuingIn };

  virtual void AddRef() = 0;
  virtual void Release() = 0;
  // kQueuingIn only announces a record that waits; the other two handle it.
  virtual void OnRecord(const NotifyRecord& record, How how) = 0;

 protected:
  virtual ~NotifyRecordTarget() = default;

 private:
  friend LRESULT NotifyWindowProc(HWND, UINT, WPARAM, LPARAM);
  bool busy_ = false;
  std::deque<NotifyRecord> queued_;
};

// The class's window procedure.
LRESULT NotifyWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

// Registers / unregisters the window class (once per process, when the
// library is loaded and unloaded).
bool RegisterNotifyWindowClass();
void UnregisterNotifyWindowClass();

// A window of the class on the calling thread (null on failure).
HWND CreateNotifyWindow();

// Posts a copy of `record` for `target` to the window; the target gets one
// reference for the post. False (nothing kept) when the window is gone.
bool PostNotifyRecord(HWND window, NotifyRecordTarget* target, const NotifyRecord& record);

}  // namespace zyl::redundancy
