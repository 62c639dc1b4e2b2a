// The gate of a connection's callback: a close waits for the callbacks that
// run on other threads, bounded, and not for one of its own thread; after
// the close no callback starts, also when the connection thread switches
// the callbacks on again for a connect attempt that was under way.
#include "central/access/tibbert/cal_client_connect_impl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/base/errors.h"

namespace {

using namespace std::chrono_literals;

HRESULT NoOp(uint32_t, uint16_t, uint64_t, void*, uint32_t, void*, void*) { return S_OK; }

// A reference of the gate that gives itself back.
struct Gate {
  Gate() : request(new CCALClientConnectImpl()) {
    request->callback = NoOp;
    request->EnableCallbacks(1);
  }
  ~Gate() { request->Release(); }
  CCALClientConnectImpl* request;
};

// A callback of the gate that runs on its own thread until released.
class HeldCallback {
 public:
  explicit HeldCallback(CCALClientConnectImpl* request)
      : thread_([this, request] {
          const bool began = request->BeginCallback() != nullptr;
          std::unique_lock<std::mutex> guard(lock_);
          began_ = began;
          entered_ = true;
          changed_.notify_all();
          changed_.wait_for(guard, 30s, [this] { return released_; });
          if (began) request->EndCallback();
        }) {}
  ~HeldCallback() {
    Release();
    thread_.join();
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, 10s, [this] { return entered_; }) && began_;
  }
  void Release() {
    std::lock_guard<std::mutex> guard(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool began_ = false;
  bool released_ = false;
  std::thread thread_;
};

TEST(CallbackGateTest, CloseWaitsForTheCallbacksOfOtherThreadsOnly) {
  Gate gate;
  // This thread is inside a callback of the connection as well: its close
  // waits for the other thread's callback, never for its own.
  ASSERT_NE(gate.request->BeginCallback(), nullptr);
  HeldCallback other(gate.request);
  ASSERT_TRUE(other.WaitEntered());

  EXPECT_FALSE(gate.request->CloseCallbacks(200)) << "the close did not wait for the other thread";
  EXPECT_FALSE(gate.request->IsIdle());
  other.Release();
  EXPECT_TRUE(gate.request->CloseCallbacks(10000));
  EXPECT_FALSE(gate.request->IsIdle()) << "this thread's callback still runs";
  gate.request->EndCallback();
  EXPECT_TRUE(gate.request->IsIdle());
}

TEST(CallbackGateTest, NoCallbackStartsAfterTheCloseEvenWhenSwitchedOnAgain) {
  Gate gate;
  ASSERT_NE(gate.request->BeginCallback(), nullptr);
  gate.request->EndCallback();
  EXPECT_TRUE(gate.request->CloseCallbacks(0));
  EXPECT_EQ(gate.request->BeginCallback(), nullptr);
  gate.request->EnableCallbacks(1);
  EXPECT_EQ(gate.request->BeginCallback(), nullptr);
  EXPECT_TRUE(gate.request->IsIdle());
}

}  // namespace
