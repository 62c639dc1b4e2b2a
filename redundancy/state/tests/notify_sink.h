// A client's IRedundancyNotify in the tests of the redundancy state
// server: records every StateNotification, answers with `answer`, and
// calls `probe` before and `told` after recording a call (both set before
// the sink is handed out; they run on the thread of the call). Made with
// zyl::com::Object<NotifySink>::New (no module). And whether the server
// program runs.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "mossgrave.h"
#include "platform/base/utf.h"
#include "platform/comkit/dual_interface.h"
#include "platform/comkit/object.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/mutex.h"

namespace zyl::test {

inline constexpr zyl::com::TypeLibrary kMossgraveLibrary{&LIBID_MOSSGRAVELib, 1, 0, nullptr};

struct Notification {
  LONG id;
  std::string pc1;
  int s1;
  std::string pc2;
  int s2;
  size_t probed = 0;  // what the sink's probe said when the call came
};

class NotifySink : public zyl::com::ObjectRoot,
                   public zyl::com::DualInterface<IRedundancyNotify, kMossgraveLibrary> {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IRedundancyNotify>,
                                            zyl::com::ImplementsVia<IDispatch, IRedundancyNotify>>;
  STDMETHODIMP StateNotification(LONG id, BSTR pc1, MossgraveEnum s1, BSTR pc2, MossgraveEnum s2) override {
    const size_t probed = probe ? probe() : 0;
    const Notification call{id, Text(pc1), static_cast<int>(s1), Text(pc2), static_cast<int>(s2), probed};
    {
      std::lock_guard<std::mutex> hold(lock_);
      calls_.push_back(call);
    }
    if (told) told(call);
    return answer.load();
  }
  size_t count() {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_.size();
  }
  // The first host's states, in the order the calls came.
  std::vector<int> states1() {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<int> states;
    for (const Notification& n : calls_) states.push_back(n.s1);
    return states;
  }
  Notification last() {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_.empty() ? Notification{0, "", -1, "", -1} : calls_.back();
  }
  std::atomic<HRESULT> answer{S_OK};
  std::function<size_t()> probe;
  std::function<void(const Notification&)> told;

 private:
  static std::string Text(BSTR text) { return zyl::platform::Utf16ToUtf8Lossy(text ? text : u""); }
  std::mutex lock_;
  std::vector<Notification> calls_;
};

// Whether a Mossgrave program runs in this instance (holds its
// single-instance mutex).
inline bool MossgraveRuns() {
  HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, u"Mossgrave");
  if (mutex == nullptr) return false;
  CloseHandle(mutex);
  return true;
}

}  // namespace zyl::test
