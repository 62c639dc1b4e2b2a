// An STA thread for the benchmarks that call across apartments: it makes
// one object of `Object`, marshals it for another apartment as `iid`, and
// pumps its message queue until the host goes.
#pragma once

#include <atomic>
#include <future>
#include <thread>
#include <utility>

#include "platform/apartment/com_apartment.h"
#include "platform/apartment/marshal.h"
#include "platform/kernel/message_queue.h"
#include "platform/kernel/thread_id.h"

namespace zyl::bench {

template <typename Object>
class StaHost {
 public:
  explicit StaHost(const IID& iid) {
    std::promise<IStream*> ready;
    auto marshalled = ready.get_future();
    thread_ = std::thread([this, &ready, iid] {
      CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
      tid_ = GetCurrentThreadId();
      auto* object = new Object;
      IStream* stream = nullptr;
      CoMarshalInterThreadInterfaceInStream(iid, object, &stream);
      object->Release();
      ready.set_value(stream);
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
      CoUninitialize();
    });
    stream_ = marshalled.get();
  }
  ~StaHost() {
    PostThreadMessageW(tid_, WM_QUIT, 0, 0);
    thread_.join();
  }
  StaHost(const StaHost&) = delete;
  StaHost& operator=(const StaHost&) = delete;
  // The marshalled object, for CoGetInterfaceAndReleaseStream.
  IStream* TakeStream() { return std::exchange(stream_, nullptr); }

 private:
  std::thread thread_;
  std::atomic<DWORD> tid_{0};
  IStream* stream_ = nullptr;
};

}  // namespace zyl::bench
