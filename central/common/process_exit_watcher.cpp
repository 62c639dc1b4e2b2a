/*
 * Watches processes for their end on one thread of its own, which waits on a stop event, the
 * command queue's event and a handle per watched process. WatchProcess and UnwatchProcess change
 * the registration counts under registrations_lock_ and queue a command; the thread alone opens,
 * keeps and closes the process handles. When a process ends, its registrations are removed, and
 * the callback runs on the watcher's thread only if there were some. StartThread waits for the
 * thread's start signal, and the destructor stops and joins the thread.
 */
#include "central/common/process_exit_watcher.h"

#include "platform/apartment/co_init.h"
#include "common/trace_helper.h"
#include "platform/base/access_rights.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/thread/process.h"
#include "platform/thread/thread.h"
#include "common/base/work_queue.h"

namespace {

constexpr DWORD kTraceLevel = 0x80080000u;
// The thread signals its start before its first wait.
constexpr DWORD kStartTimeout = 50000;

}  // namespace

class CProcessExitWatcher::CommandQueue : public CWorkQueue<WatchCommand> {};

CProcessExitWatcher::CProcessExitWatcher(ProcessExitCallback callback) : callback_(callback) {
  // Manual-reset and signalled from the start, so IsRunning answers false until the thread resets
  // it.
  not_running_ = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  commands_ = new CommandQueue;
  stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  StartThread();
}

CProcessExitWatcher::~CProcessExitWatcher() {
  if (thread_) {
    SetEvent(stop_);
    // No bound: the thread leaves at its next wake-up, unless an exit
    // callback never returns. Joining (not only waiting for "not running")
    // keeps it from touching the watcher after deletion.
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
  }
  if (started_) CloseHandle(started_);
  if (stop_) CloseHandle(stop_);
  delete commands_;
  if (not_running_) CloseHandle(not_running_);
}

ULONG CProcessExitWatcher::AddRef() { return ++refs_; }

// The last release must not come from inside the exit callback, since the destructor would then
// wait for the thread it runs on.
ULONG CProcessExitWatcher::Release() {
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

bool CProcessExitWatcher::IsRunning() const {
  return not_running_ && WaitForSingleObject(not_running_, 0) == WAIT_TIMEOUT;
}

bool CProcessExitWatcher::CanWatchMore() {
  std::lock_guard<std::mutex> lock(registrations_lock_);
  return registration_count_ < kMaxRegistrations;
}

int32_t CProcessExitWatcher::RegistrationCount() {
  std::lock_guard<std::mutex> lock(registrations_lock_);
  return registration_count_;
}

HRESULT CProcessExitWatcher::WatchProcess(uint32_t process_id, void* context) {
  if (!commands_ || !IsRunning()) return E_FAIL;
  auto command = std::make_unique<WatchCommand>(WatchCommand{kWatchCommand, process_id, context});
  {
    std::lock_guard<std::mutex> lock(registrations_lock_);
    if (registration_count_ >= kMaxRegistrations) return E_FAIL;
    // Counted per process: two watches of process 10 need two UnwatchProcess calls, but its end
    // gives one report, with the context of the first.
    ++registrations_[process_id];
    ++registration_count_;
    // Queued under the lock so that the thread sees commands in the order of
    // the registrations.
    commands_->Push(std::move(command));
  }
  return S_OK;
}

HRESULT CProcessExitWatcher::UnwatchProcess(uint32_t process_id) {
  if (!commands_ || !IsRunning()) return E_FAIL;
  auto command = std::make_unique<WatchCommand>(WatchCommand{kUnwatchCommand, process_id, nullptr});
  std::lock_guard<std::mutex> lock(registrations_lock_);
  auto it = registrations_.find(process_id);
  // A process without a registration changes no count and still gives S_OK.
  if (it != registrations_.end()) {
    --registration_count_;
    if (--it->second == 0) registrations_.erase(it);
  }
  commands_->Push(std::move(command));
  return S_OK;
}

bool CProcessExitWatcher::ForgetProcess(uint32_t process_id) {
  std::lock_guard<std::mutex> lock(registrations_lock_);
  auto it = registrations_.find(process_id);
  if (it == registrations_.end()) return false;
  // Drops all registrations of the process at once. True goes only to the call that found them,
  // and that call is the one that may report.
  registration_count_ -= it->second;
  registrations_.erase(it);
  return true;
}

void CProcessExitWatcher::Report(uint32_t process_id, void* context) {
  if (callback_) callback_(process_id, context);
}

void CProcessExitWatcher::DrainCommands() {
  if (!commands_) return;
  commands_->Clear();
}

HRESULT CProcessExitWatcher::StartThread() {
  if (!stop_ || !not_running_ || !commands_) return E_FAIL;
  ResetEvent(stop_);
  if (IsRunning()) return S_OK;
  DrainCommands();
  if (thread_) {
    WaitForSingleObject(thread_, INFINITE);  // it has signalled "not running" already
    CloseHandle(thread_);
    thread_ = nullptr;
  }
  started_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!started_) return E_FAIL;
  thread_ = CreateThread(nullptr, 0, &CProcessExitWatcher::WatchThread, this, 0, nullptr);
  HRESULT hr = E_FAIL;
  if (thread_) {
    // The thread handle is in the wait so that a thread that ends early does not cost the full
    // timeout. If both are signalled, the lower index, the start, wins.
    HANDLE waits[2] = {started_, thread_};
    if (WaitForMultipleObjects(2, waits, FALSE, kStartTimeout) == WAIT_OBJECT_0) hr = S_OK;
  }
  CloseHandle(started_);
  started_ = nullptr;
  return hr;
}

DWORD CProcessExitWatcher::WatchThread(void* self) {
  static_cast<CProcessExitWatcher*>(self)->Watch();
  return 0;
}

void CProcessExitWatcher::Watch() {
  CCoInit apartment(0 /* multithreaded */);
  // Done before started_ is set, so that IsRunning is already true when StartThread sees the
  // start.
  ResetEvent(not_running_);
  HANDLE handles[kMaxWaitEntries];
  Entry entries[kMaxWaitEntries];
  // Slots 0 and 1 hold the two events, so process entries start at 2 and find can return 0 for
  // none.
  DWORD count = 2;
  handles[0] = stop_;
  handles[1] = commands_->GetEvent();
  SetEvent(started_);

  // Closes the gap in both arrays so that a handle and its entry keep the same index: with a count
  // of 5, removing index 3 moves 4 down to 3.
  auto remove_at = [&](DWORD index) {
    for (DWORD k = index; k + 1 < count; ++k) {
      handles[k] = handles[k + 1];
      entries[k] = entries[k + 1];
    }
    --count;
  };
  auto find = [&](uint32_t pid) -> DWORD {
    for (DWORD k = 2; k < count; ++k) {
      if (entries[k].process_id == pid) return k;
    }
    return 0;
  };

  bool stopping = false;
  while (!stopping) {
    // No bound: the stop event ends the wait.
    const DWORD r = WaitForMultipleObjects(count, handles, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0 || r == WAIT_FAILED || r >= WAIT_OBJECT_0 + count) break;
    if (r == WAIT_OBJECT_0 + 1) {
      while (std::unique_ptr<WatchCommand> command = commands_->Pop()) {
        const uint32_t pid = command->process_id;
        void* context = command->context;
        const uint32_t code = command->code;
        command.reset();
        // A second watch of a process already in the wait adds no handle; the first context stays.
        if (code == kWatchCommand && find(pid) == 0) {
          HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
          if (!process) {
            // Ended before it could be watched: that is its end.
            if (ForgetProcess(pid)) Report(pid, context);
          } else if (count >= kMaxWaitEntries) {
            // Without a free slot the registrations are dropped and no end is reported.
            CloseHandle(process);
            ForgetProcess(pid);
            zyl::QvDTraceHelper::logError(
                kTraceLevel, u"CProcessExitWatcher - no room to watch process %u", pid);
          } else {
            handles[count] = process;
            entries[count] = {process, pid, context};
            ++count;
          }
        } else if (code == kUnwatchCommand) {
          const DWORD index = find(pid);
          bool still_registered;
          {
            std::lock_guard<std::mutex> lock(registrations_lock_);
            // A newer WatchProcess may have registered the process again before this command was
            // handled; then the wait stays.
            still_registered = registrations_.count(pid) != 0;
          }
          if (index != 0 && !still_registered) {
            CloseHandle(entries[index].handle);
            remove_at(index);
          }
        }
        // Looked at after each command, so a long queue does not hold up the stop.
        if (WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) {
          stopping = true;
          break;
        }
      }
      continue;
    }
    const DWORD index = r - WAIT_OBJECT_0;
    // Copied, because remove_at overwrites the slot.
    const Entry ended = entries[index];
    CloseHandle(ended.handle);
    remove_at(index);
    // A process unwatched while it ended is not reported.
    if (ForgetProcess(ended.process_id)) Report(ended.process_id, ended.context);
  }
  DrainCommands();
  // Processes still watched at the stop are let go without a report.
  for (DWORD k = 2; k < count; ++k) CloseHandle(entries[k].handle);
  // Comes last, when the process handles are closed already: from here IsRunning is false.
  SetEvent(not_running_);
}
