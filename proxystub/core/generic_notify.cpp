#include "proxystub/core/generic_notify.h"

#include <condition_variable>
#include <new>

#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/message_queue.h"
#include "platform/kernel/thread_id.h"
#include "platform/kernel/wait.h"
#include "platform/thread/thread.h"

namespace zyl::ferrox {
namespace {

// Queue threads that have not ended yet, for the module's unload.
struct Running {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
};
// The module's unload asks for the count after its other objects are gone,
// and a queue thread may still end after that: the record is never
// destroyed. It lives in the module's own storage, not on the heap, so it
// goes with the module and an unloaded module leaves nothing allocated.
Running& Threads() {
  alignas(Running) static unsigned char storage[sizeof(Running)];
  static Running* r = new (storage) Running;
  return *r;
}

// A queue thread's wait for its end is bounded: a sink that never returns
// must not hold the releasing thread for ever.
constexpr DWORD kThreadEndBound = 10000;

}  // namespace

struct CGenericNotify::Shared {
  std::mutex mu;
  std::map<int, std::vector<IUnknown*>> sinks;
  HANDLE thread = nullptr;
  HANDLE ready = nullptr;
  DWORD thread_id = 0;
};

CGenericNotify::CGenericNotify() : shared_(std::make_shared<Shared>()) {}

CGenericNotify::~CGenericNotify() {
  std::map<int, std::vector<IUnknown*>> sinks;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    sinks.swap(shared_->sinks);
  }
  for (auto& [event, list] : sinks)
    for (IUnknown* sink : list) sink->Release();
  if (shared_->thread) {
    PostThreadMessageW(shared_->thread_id, WM_QUIT, 0, 0);
    if (shared_->thread_id != GetCurrentThreadId()) WaitForSingleObject(shared_->thread, kThreadEndBound);
    CloseHandle(shared_->thread);
  }
  if (shared_->ready) CloseHandle(shared_->ready);
}

DWORD CGenericNotify::Run(void* parameter) {
  std::shared_ptr<Shared> shared = std::move(*static_cast<std::shared_ptr<Shared>*>(parameter));
  delete static_cast<std::shared_ptr<Shared>*>(parameter);
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
  SetEvent(shared->ready);
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.message < WM_USER) continue;
    auto* value = reinterpret_cast<VARIANT*>(msg.lParam);
    if (msg.message == WM_USER) {
      std::lock_guard<std::mutex> lock(shared->mu);
      auto it = shared->sinks.find(0);
      if (it != shared->sinks.end())
        for (IUnknown* sink : it->second) {
          IQvGenericInfo* info = nullptr;
          if (SUCCEEDED(sink->QueryInterface(IID_IQvGenericInfo, reinterpret_cast<void**>(&info))) && info) {
            info->OnGenericInfo(static_cast<ULONG>(msg.wParam), value);
            info->Release();
          }
        }
    }
    if (value) {
      VariantClear(value);
      delete value;
    }
  }
  // Values still queued when the queue ends are freed, not lost.
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
    if (msg.message >= WM_USER && msg.lParam) {
      auto* value = reinterpret_cast<VARIANT*>(msg.lParam);
      VariantClear(value);
      delete value;
    }
  shared.reset();
  Running& r = Threads();
  std::lock_guard<std::mutex> lock(r.mu);
  --r.count;
  r.cv.notify_all();
  return 0;
}

HRESULT CGenericNotify::Register(int event, IUnknown* sink) {
  if (!sink) return E_POINTER;
  std::lock_guard<std::mutex> lock(shared_->mu);
  if (!shared_->thread) {
    shared_->ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!shared_->ready) return E_UNEXPECTED;
    {
      std::lock_guard<std::mutex> running(Threads().mu);
      ++Threads().count;
    }
    auto* parameter = new std::shared_ptr<Shared>(shared_);
    shared_->thread = CreateThread(nullptr, 0, &CGenericNotify::Run, parameter, 0, &shared_->thread_id);
    if (!shared_->thread) {
      delete parameter;
      std::lock_guard<std::mutex> running(Threads().mu);
      --Threads().count;
      return E_UNEXPECTED;
    }
    // The thread sets the event as its first act; it needs no lock.
    if (WaitForSingleObject(shared_->ready, kThreadEndBound) != WAIT_OBJECT_0) return E_UNEXPECTED;
  }
  sink->AddRef();
  shared_->sinks[event].push_back(sink);
  return S_OK;
}

HRESULT CGenericNotify::Unregister(int event, IUnknown* sink) {
  std::vector<IUnknown*> removed;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    auto it = shared_->sinks.find(event);
    if (it == shared_->sinks.end()) return E_UNEXPECTED;
    auto& list = it->second;
    for (auto s = list.begin(); s != list.end();)
      if (*s == sink) {
        removed.push_back(*s);
        s = list.erase(s);
      } else {
        ++s;
      }
  }
  for (IUnknown* s : removed) s->Release();
  return S_OK;
}

HRESULT CGenericNotify::Post(int event, ULONG state, const VARIANT* value) {
  DWORD thread_id;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    if (!shared_->thread) return S_OK;
    thread_id = shared_->thread_id;
  }
  auto* copy = new VARIANT;
  VariantInit(copy);
  if (value) VariantCopy(copy, value);
  if (!PostThreadMessageW(thread_id, WM_USER + static_cast<UINT>(event), state,
                          reinterpret_cast<LPARAM>(copy))) {
    VariantClear(copy);
    delete copy;
  }
  return S_OK;
}

bool WaitForNotificationThreads(DWORD milliseconds) {
  Running& r = Threads();
  std::unique_lock<std::mutex> lock(r.mu);
  return r.cv.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return r.count == 0; });
}

}  // namespace zyl::ferrox
