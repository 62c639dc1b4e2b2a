#include "platform/net/wsa_event.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/sleep_notice.h"
#include "platform/base/win_time.h"
#include "platform/net/winsock.h"

namespace zyl::platform {

DWORD WsaEvent::TryAcquire() {
  return signalled_.load(std::memory_order_acquire) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

void WsaEvent::Set() {
  signalled_.store(true, std::memory_order_release);
  BumpAndWake(&word_, false);
}

void WsaEvent::Reset() { signalled_.store(false, std::memory_order_release); }

std::shared_ptr<WsaEvent> LookupWsaEvent(HANDLE handle) {
  DWORD saved = GetLastError();
  auto event = LookupHandleAs<WsaEvent>(handle);
  SetLastError(saved);
  return event;
}

}  // namespace zyl::platform

using zyl::platform::WsaEvent;

WSAEVENT WSACreateEvent() {
  HANDLE h = zyl::platform::InsertHandle(std::make_shared<WsaEvent>());
  return h ? h : WSA_INVALID_EVENT;
}

BOOL WSACloseEvent(WSAEVENT hEvent) {
  if (!zyl::platform::LookupWsaEvent(hEvent)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return CloseHandle(hEvent);
}

BOOL WSASetEvent(WSAEVENT hEvent) {
  auto event = zyl::platform::LookupWsaEvent(hEvent);
  if (!event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  event->Set();
  return TRUE;
}

BOOL WSAResetEvent(WSAEVENT hEvent) {
  auto event = zyl::platform::LookupWsaEvent(hEvent);
  if (!event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  event->Reset();
  return TRUE;
}

DWORD WSAWaitForMultipleEvents(DWORD cEvents, const WSAEVENT* lphEvents, BOOL fWaitAll,
                               DWORD dwTimeout, BOOL /*fAlertable*/) {
  if (cEvents == 0 || cEvents > WSA_MAXIMUM_WAIT_EVENTS || !lphEvents) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WSA_WAIT_FAILED;
  }
  std::vector<std::shared_ptr<zyl::platform::Waitable>> objects;
  for (DWORD i = 0; i < cEvents; ++i) {
    auto object = zyl::platform::LookupHandleAs<zyl::platform::Waitable>(lphEvents[i]);
    if (!object) return WSA_WAIT_FAILED;
    objects.push_back(std::move(object));
  }
  const int64_t deadline =
      dwTimeout == INFINITE ? -1 : static_cast<int64_t>(GetTickCount64()) + static_cast<int64_t>(dwTimeout);
  std::vector<futex_waitv> waiters(cEvents);
  for (;;) {
    for (DWORD i = 0; i < cEvents; ++i) {
      bool shared = false;
      auto* word = objects[i]->WaitWord(&shared);
      waiters[i] = {};
      waiters[i].val = word->load(std::memory_order_acquire);
      waiters[i].uaddr = reinterpret_cast<uintptr_t>(word);
      waiters[i].flags = FUTEX_32 | (shared ? 0 : FUTEX_PRIVATE_FLAG);
    }
    if (fWaitAll) {
      bool all = true;
      for (auto& object : objects) all = all && object->IsSignalled();
      if (all) {
        DWORD result = WAIT_OBJECT_0;
        for (auto& object : objects)
          if (object->TryAcquire() == WAIT_ABANDONED) result = WAIT_ABANDONED_0;
        return result;
      }
    } else {
      for (DWORD i = 0; i < cEvents; ++i) {
        DWORD r = objects[i]->TryAcquire();
        if (r == WAIT_OBJECT_0) return WSA_WAIT_EVENT_0 + i;
        if (r == WAIT_ABANDONED) return WAIT_ABANDONED_0 + i;
      }
    }
    timespec abs{};
    timespec* abs_ptr = nullptr;
    if (deadline >= 0) {
      int64_t now = static_cast<int64_t>(GetTickCount64());
      if (now >= deadline) return WSA_WAIT_TIMEOUT;
      abs.tv_sec = deadline / 1000;
      abs.tv_nsec = (deadline % 1000) * 1000000;
      abs_ptr = &abs;
    }
    zyl::platform::RunSleepNotice();
    long rc = syscall(SYS_futex_waitv, waiters.data(), cEvents, 0, abs_ptr, CLOCK_MONOTONIC);
    if (rc < 0 && errno != EAGAIN && errno != EINTR && errno != ETIMEDOUT) {
      SetLastError(zyl::platform::ErrorFromErrno(errno));
      return WSA_WAIT_FAILED;
    }
  }
}
