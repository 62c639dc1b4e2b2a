#include "redundancy/thistow/notify_window.h"

#include <memory>

namespace zyl::redundancy {

LRESULT NotifyWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kNotifyRecordMessage && wparam != 0 && lparam != 0) {
    auto* target = reinterpret_cast<NotifyRecordTarget*>(wparam);
    std::unique_ptr<NotifyRecord> record(reinterpret_cast<NotifyRecord*>(lparam));
    if (target->busy_) {
      target->OnRecord(*record, NotifyRecordTarget::How::kQueuingIn);
      target->queued_.push_back(std::move(*record));
    } else {
      target->busy_ = true;
      target->OnRecord(*record, NotifyRecordTarget::How::kProcessing);
      while (!target->queued_.empty()) {
        NotifyRecord next = std::move(target->queued_.front());
        target->queued_.pop_front();
        target->OnRecord(next, NotifyRecordTarget::How::kProcessingQueued);
      }
      target->busy_ = false;
    }
    target->Release();  // the post's reference
  }
  return DefWindowProcA(hwnd, message, wparam, lparam);
}

bool RegisterNotifyWindowClass() {
  WNDCLASSA wc{};
  wc.style = CS_GLOBALCLASS;
  wc.lpfnWndProc = &NotifyWindowProc;
  wc.lpszClassName = kNotifyWindowClass;
  return RegisterClassA(&wc) != 0;
}

void UnregisterNotifyWindowClass() { UnregisterClassA(kNotifyWindowClass, nullptr); }

HWND CreateNotifyWindow() {
  return CreateWindowExA(0, kNotifyWindowClass, kNotifyWindowClass, WS_OVERLAPPEDWINDOW, 0, 0, 0,
                         0, nullptr, nullptr, nullptr, nullptr);
}

bool PostNotifyRecord(HWND window, NotifyRecordTarget* target, const NotifyRecord& record) {
  auto copy = std::make_unique<NotifyRecord>(record);
  target->AddRef();
  if (!PostMessageA(window, kNotifyRecordMessage, reinterpret_cast<WPARAM>(target),
                    reinterpret_cast<LPARAM>(copy.get()))) {
    target->Release();
    return false;
  }
  copy.release();  // the window procedure owns it now
  return true;
}

}  // namespace zyl::redundancy
