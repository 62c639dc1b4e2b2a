// CGenericNotify: the notification queue of a generic proxy: a thread with
// a message queue that delivers connection events (event 0: state 0
// connected, 1 disconnected, 2 connection lost, with a VARIANT) to the
// registered sinks through IQvGenericInfo.
//
// The thread starts with the first Register and ends when the queue's last
// reference goes: the queue posts WM_QUIT and waits for the thread (unless
// the last reference goes on the thread itself, which then ends right
// after), so no thread of the module runs on after its queue. The module
// waits for every queue thread still ending before it unloads
// (WaitForNotificationThreads).
//
// Locks: the queue's lock guards the sink lists; the thread holds it while
// it calls sinks, so a sink must not Register or Unregister on the same
// queue from inside a notification. Threads: any.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/unknown.h"
#include "platform/oleaut/variant.h"
#include "proxystub/core/ferrox_types.h"

namespace zyl::ferrox {

// {2E57BDF2-E1B3-4675-9A7D-C612CA8DDD28}
inline constexpr IID IID_IQvGenericInfo{
    0x2E57BDF2, 0xE1B3, 0x4675, {0x9A, 0x7D, 0xC6, 0x12, 0xCA, 0x8D, 0xDD, 0x28}};

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif
struct IQvGenericInfo : public IUnknown {
  STDMETHOD(OnGenericInfo)(ULONG state, VARIANT* value) PURE;
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

class CGenericNotify : public RefCounted {
 public:
  CGenericNotify();
  // Starts the thread on first use; E_UNEXPECTED when it cannot start.
  HRESULT Register(int event, IUnknown* sink);
  // E_UNEXPECTED when the event has no list.
  HRESULT Unregister(int event, IUnknown* sink);
  // Queues (event, state, a copy of value); nothing before the first
  // Register.
  HRESULT Post(int event, ULONG state, const VARIANT* value);

 protected:
  ~CGenericNotify() override;

 private:
  struct Shared;
  static DWORD Run(void* parameter);
  std::shared_ptr<Shared> shared_;
};

// Waits until every queue thread of the module has ended; false when
// `milliseconds` passed first.
bool WaitForNotificationThreads(DWORD milliseconds);

}  // namespace zyl::ferrox
