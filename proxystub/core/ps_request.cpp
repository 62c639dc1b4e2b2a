#include "proxystub/core/ps_request.h"

#include <algorithm>

#include "platform/base/errors.h"
#include "platform/base/guid.h"
#include "platform/base/handle_table.h"
#include "platform/base/win_time.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "proxystub/core/generic_sync_event.h"
#include "proxystub/core/proxy_trace.h"

namespace zyl::ferrox {
namespace {

constexpr DWORD kStepMs = 60000;
constexpr int kWaitFailures = 3;

}  // namespace

void PauseAfterBusy(int attempt) {
  // 10, 20, 40 ... ms, at most 500 ms: the server gets room to drain.
  Sleep(std::min<DWORD>(500, 10u << std::min(attempt, 6)));
}

CPSRequest::CPSRequest(CGenericSyncEvent* failure) {
  UuidCreate(&id_);
  completion_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (failure) failure->AddRef();
  failure_ = failure;
}

CPSRequest::~CPSRequest() {
  DropFailureEvent();
  if (completion_) CloseHandle(completion_);
}

void CPSRequest::DropFailureEvent() {
  if (CGenericSyncEvent* event = failure_.exchange(nullptr)) event->Release();
}

void CPSRequest::Signal() {
  if (completion_) SetEvent(completion_);
}

bool CPSRequest::WaitForCompletition(DWORD timeout_ms) {
  CGenericSyncEvent* failure = failure_.exchange(nullptr);
  HANDLE failure_handle = failure ? failure->GetHandle() : nullptr;
  bool completed = false;
  if (!failure_handle || !completion_) {
    // Nothing to tell a lost connection from a reply: cancel at once.
    SetError(kServerUnavailable);
    Cancel();
  } else {
    HANDLE handles[2] = {failure_handle, completion_};
    int minutes = 0;
    int failures = 0;
    DWORD waited = 0;
    for (;;) {
      const DWORD step = std::min(kStepMs, timeout_ms - waited);
      const DWORD start = GetTickCount();
      const DWORD rc = WaitForMultipleObjects(2, handles, FALSE, step);
      if (rc == WAIT_OBJECT_0) {
        ProxyTrace(1, u"CPSRequest::WaitForCompletition - connection failure -> cancel");
        SetError(kServerUnavailable);
        Cancel();
        break;
      }
      if (rc == WAIT_OBJECT_0 + 1) {
        completed = true;
        break;
      }
      if (rc == WAIT_TIMEOUT) {
        waited += std::max<DWORD>(step, GetTickCount() - start);
        if (waited >= timeout_ms) {
          ProxyTrace(1, u"CPSRequest::WaitForCompletition - no reply within %u ms -> cancel",
                     static_cast<unsigned>(timeout_ms));
          SetError(kServerUnavailable);
          Cancel();
          break;
        }
        ProxyTrace(2, u"CPSRequest::WaitForCompletition - still waiting (%d min)...", ++minutes);
        continue;
      }
      if (rc == WAIT_FAILED) {
        if (++failures < kWaitFailures) continue;
        ProxyTrace(1, u"CPSRequest::WaitForCompletition - WAIT_FAILED -> Cancel");
        SetError(HRESULT_FROM_WIN32(GetLastError()));
        Cancel();
        break;
      }
      break;
    }
  }
  if (failure) {
    if (failure_handle) failure->Release();  // the reference GetHandle added
    failure->Release();
  }
  return completed;
}

}  // namespace zyl::ferrox
