// The hidden notification window: records posted from another thread reach
// the request on the window's thread, in order; a record that arrives while
// one is handled waits and follows it; every post's reference is given back.
#include "redundancy/thistow/notify_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/event.h"
#include "platform/kernel/thread_id.h"
#include "platform/kernel/wait.h"

namespace {

using namespace zyl::redundancy;
using How = NotifyRecordTarget::How;

constexpr DWORD kBound = 10000;

class RecordingTarget : public NotifyRecordTarget {
 public:
  void AddRef() override { ++refs; }
  void Release() override { --refs; }
  void OnRecord(const NotifyRecord& record, How how) override {
    seen.push_back({record.request_id, how, GetCurrentThreadId()});
    // While handling the first record the multiplexer pumps (as a call into
    // it may): the second record is dispatched inside this call.
    if (record.request_id == 1 && how == How::kProcessing) {
      MSG msg;
      for (DWORD waited = 0; waited < kBound && seen.size() < 2; waited += 10) {
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
        if (seen.size() < 2) MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLPOSTMESSAGE);
      }
    }
  }
  struct Seen {
    int32_t id;
    How how;
    DWORD thread;
  };
  std::atomic<int> refs{1};
  std::vector<Seen> seen;
};

class NotifyWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(RegisterNotifyWindowClass()); }
  void TearDown() override { UnregisterNotifyWindowClass(); }
};

TEST_F(NotifyWindowTest, RecordsArriveOnTheWindowThreadInOrderAndWaitWhileOneIsHandled) {
  HWND window = CreateNotifyWindow();
  ASSERT_NE(window, nullptr);
  RecordingTarget target;
  std::thread sink([&] {
    for (int32_t id = 1; id <= 3; ++id) {
      EXPECT_TRUE(PostNotifyRecord(window, &target, {id, u"HOSTA", 2, u"HOSTB", 3}));
    }
  });
  sink.join();
  MSG msg;
  for (DWORD waited = 0; waited < kBound && target.seen.size() < 5; waited += 10) {
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    if (target.seen.size() < 5) MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLPOSTMESSAGE);
  }
  ASSERT_EQ(target.seen.size(), 5u);
  // 1 is handled; 2 and 3 come in meanwhile and wait; then they follow in
  // their order.
  const std::vector<std::pair<int32_t, How>> expected{{1, How::kProcessing},
                                                      {2, How::kQueuingIn},
                                                      {3, How::kQueuingIn},
                                                      {2, How::kProcessingQueued},
                                                      {3, How::kProcessingQueued}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(target.seen[i].id, expected[i].first) << i;
    EXPECT_EQ(target.seen[i].how, expected[i].second) << i;
  }
  for (const auto& s : target.seen) EXPECT_EQ(s.thread, GetCurrentThreadId());
  EXPECT_EQ(target.refs.load(), 1);
  EXPECT_TRUE(DestroyWindow(window));
}

TEST_F(NotifyWindowTest, APostToAGoneWindowKeepsNothing) {
  HWND window = CreateNotifyWindow();
  ASSERT_NE(window, nullptr);
  SendMessageA(window, WM_CLOSE, 0, 0);  // the default handling destroys it
  EXPECT_FALSE(IsWindow(window));
  RecordingTarget target;
  EXPECT_FALSE(PostNotifyRecord(window, &target, {1, u"HOSTA", 2, u"", 0}));
  EXPECT_EQ(target.refs.load(), 1);
}

}  // namespace
