// CProcessExitWatcher: tells its owner when a watched process has ended.
//
// One thread per watcher waits, in one wait of at most 64 handles, on a stop
// event, the command queue's event and the handles of up to 61 watched
// processes. Owners add and remove processes by queuing commands
// (WatchProcess, UnwatchProcess); the thread calls the exit callback once for
// every watched process that ends, with the context given when it was
// watched, and at once for a process that has already ended when the watch
// command is carried out.
//
// Registrations: every accepted watch request counts until it is unwatched
// or its process has been reported; CanWatchMore is true while fewer than 58
// count. A reported process gives its places back by itself, so ended
// processes never use up a watcher. An unwatch request lowers the count only
// for a process that is still registered; the thread drops the process from
// its wait set when its last registration is gone.
//
// Lifetime: reference counted (AddRef, Release); created with count 1; the
// last Release stops and joins the thread and deletes the watcher. Threads:
// any thread may call the public operations; the registration table has one
// lock (never held while the callback runs); the wait set belongs to the
// watcher thread. The callback runs on the watcher thread inside the
// multithreaded apartment; it may queue further requests but must not
// release the last reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "platform/base/types.h"

using ProcessExitCallback = HRESULT (*)(uint32_t process_id, void* context);

class CProcessExitWatcher {
 public:
  static constexpr uint32_t kWatchCommand = 512;
  static constexpr uint32_t kUnwatchCommand = 513;
  static constexpr int32_t kMaxRegistrations = 58;
  static constexpr uint32_t kMaxWaitEntries = 63;  // stop, commands, 61 processes

  explicit CProcessExitWatcher(ProcessExitCallback callback);
  CProcessExitWatcher(const CProcessExitWatcher&) = delete;
  CProcessExitWatcher& operator=(const CProcessExitWatcher&) = delete;

  ULONG AddRef();
  ULONG Release();

  // E_FAIL when the thread is not running, without a command queue, or when
  // CanWatchMore is false; else queues the request and gives S_OK.
  HRESULT WatchProcess(uint32_t process_id, void* context);
  // E_FAIL when the thread is not running or without a command queue; else
  // queues the request and gives S_OK.
  HRESULT UnwatchProcess(uint32_t process_id);
  bool CanWatchMore();
  int32_t RegistrationCount();

 private:
  struct WatchCommand {
    uint32_t code;
    uint32_t process_id;
    void* context;
  };
  struct Entry {
    HANDLE handle;
    uint32_t process_id;
    void* context;
  };

  ~CProcessExitWatcher();
  HRESULT StartThread();
  static DWORD WatchThread(void* self);
  void Watch();
  bool IsRunning() const;
  void DrainCommands();
  // Forgets every registration of a process; true when it had any.
  bool ForgetProcess(uint32_t process_id);
  void Report(uint32_t process_id, void* context);

  std::atomic<ULONG> refs_{1};
  ProcessExitCallback callback_;
  std::mutex registrations_lock_;
  std::unordered_map<uint32_t, int32_t> registrations_;  // process id -> requests
  int32_t registration_count_ = 0;
  HANDLE started_ = nullptr;
  HANDLE thread_ = nullptr;
  HANDLE stop_ = nullptr;
  HANDLE not_running_ = nullptr;
  class CommandQueue;  // watch and unwatch commands for the thread
  CommandQueue* commands_ = nullptr;
};
