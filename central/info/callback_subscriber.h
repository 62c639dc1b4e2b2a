// CCallbackSubscriber: the one reader per process of the information pipe
// "Zyl_KetterlyS_X". It keeps the registered change callbacks, connects the
// pipe for the first registration and disconnects it after the last, and on
// its read thread hands every change message to the callbacks of the
// message's group, and a broken pipe to all of them.
//
// One static object per process. Locks: the connection lock serialises the
// connect and disconnect of registrations (taken first); the subscriber lock
// guards the list and is held while callbacks run on the read thread. The
// last unregistration disconnects after releasing the subscriber lock, so a
// read thread waiting for that lock is never waited for while it waits.
// A callback that registers or unregisters from inside its own call is
// refused with HRESULT_FROM_WIN32(ERROR_POSSIBLE_DEADLOCK).
#pragma once

#include <mutex>
#include <vector>

#include "common/critical_section.h"
#include "common/ipc/callback.h"
#include "common/ipc/pipe_client.h"

#ifndef ERROR_POSSIBLE_DEADLOCK
#define ERROR_POSSIBLE_DEADLOCK 1131u
#endif

namespace zyl::ketterly {

class CCallbackSubscriber : public CPipeClient {
 public:
  static constexpr DWORD kRetryDelayMs = 1000;

  CCallbackSubscriber();
  ~CCallbackSubscriber() override;

  HRESULT registerCallback(CCallback* callback);
  HRESULT unregisterCallback(CCallback* callback);
  void onReceiveData(const void* pvData, DWORD nBytes) override;
  void onPipeError(HRESULT hr) override;

 private:
  bool OnDispatchThread() const;

  std::mutex m_connectLock;
  CCriticalSection m_lock;
  std::vector<CCallback*> m_callbacks;
  std::atomic<DWORD> m_count{0};
  std::atomic<DWORD> m_dispatchThread{0};
};

}  // namespace zyl::ketterly
