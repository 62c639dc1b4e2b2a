// The inbound telegram queue: arrival order behind a busy worker, a stop
// with items pending, the long-interpretation report and the statistics.
#include "agent/telegram_receive_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "tests/support/wait.h"

namespace zyl::agent {
namespace {

using zyl::test::kDefaultWait;
using zyl::test::WaitUntil;

std::atomic<DWORD> g_now{1000};
DWORD FakeClock() { return g_now.load(); }

// Records what it interprets; can hold the worker on a telegram until let
// go, and can make an interpretation last a given time on the fake clock.
class Recorder : public ITelegramInterpreter {
 public:
  void interpretTelegram(const WCHAR* text, WORD version) override {
    std::unique_lock<std::mutex> hold(m_lock);
    m_seen.emplace_back(text);
    m_versions.push_back(version);
    m_entered.notify_all();
    m_changed.wait(hold, [&] { return !m_blocking; });
    g_now += m_lasts;
  }
  void Block() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_blocking = true;
  }
  void LetGo() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_blocking = false;
    m_changed.notify_all();
  }
  void SetDuration(DWORD ms) { m_lasts = ms; }
  bool WaitForCount(size_t n) {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_entered.wait_for(hold, kDefaultWait, [&] { return m_seen.size() >= n; });
  }
  std::vector<std::u16string> Seen() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_seen;
  }
  std::vector<WORD> Versions() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_versions;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_entered;
  std::condition_variable m_changed;
  bool m_blocking = false;
  std::atomic<DWORD> m_lasts{0};
  std::vector<std::u16string> m_seen;
  std::vector<WORD> m_versions;
};

DWORD PushText(CTelegramReceiveQueue& queue, const std::u16string& text, WORD version = 2) {
  auto* item = new CTelegramQueueItem(text.c_str(), version, queue.Now());
  const DWORD sequence = queue.Push(item);
  item->Release();
  return sequence;
}

TEST(TelegramReceiveQueue, TenItemsBehindABusyWorkerFollowInPushOrder) {
  Recorder recorder;
  CTelegramReceiveQueue queue(&recorder, &FakeClock);
  recorder.Block();
  EXPECT_EQ(PushText(queue, u"first"), 1u);
  ASSERT_TRUE(recorder.WaitForCount(1));
  std::vector<std::u16string> expected{u"first"};
  for (int i = 0; i < 10; ++i) {
    const std::u16string text = u"item " + std::u16string(1, static_cast<char16_t>(u'0' + i));
    EXPECT_EQ(PushText(queue, text, i % 2 == 0 ? 1 : 2), static_cast<DWORD>(i + 2));
    expected.push_back(text);
  }
  EXPECT_EQ(queue.Size(), 10u);
  EXPECT_EQ(queue.HighWater(), 10u);
  recorder.LetGo();
  ASSERT_TRUE(recorder.WaitForCount(11));
  ASSERT_TRUE(WaitUntil([&] { return queue.Size() == 0; }, kDefaultWait));
  EXPECT_EQ(recorder.Seen(), expected);
  const std::vector<WORD> versions = recorder.Versions();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(versions[i + 1], i % 2 == 0 ? 1 : 2);
}

TEST(TelegramReceiveQueue, StopWithItemsPendingEndsAfterTheItemInProgress) {
  Recorder recorder;
  CTelegramReceiveQueue queue(&recorder, &FakeClock);
  recorder.Block();
  PushText(queue, u"in progress");
  ASSERT_TRUE(recorder.WaitForCount(1));
  for (int i = 0; i < 5; ++i) PushText(queue, u"pending");

  auto stopped = std::async(std::launch::async, [&] { queue.StopThread(); });
  // The stop cannot finish while the worker is inside the interpreter.
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  recorder.LetGo();
  ASSERT_EQ(stopped.wait_for(kDefaultWait), std::future_status::ready);
  EXPECT_EQ(recorder.Seen().size(), 1u);
  EXPECT_EQ(queue.Size(), 5u);
  queue.Cleanup();
  EXPECT_EQ(queue.Size(), 0u);

  // A restart runs again with fresh statistics.
  ASSERT_EQ(queue.StartThread(), S_OK);
  EXPECT_EQ(queue.HighWater(), 0u);
  EXPECT_EQ(PushText(queue, u"after restart"), 1u);
  ASSERT_TRUE(recorder.WaitForCount(2));
  EXPECT_EQ(recorder.Seen().back(), u"after restart");
}

TEST(TelegramReceiveQueue, InterpretationsOver500MsAreReported) {
  Recorder recorder;
  CTelegramReceiveQueue queue(&recorder, &FakeClock);
  const struct {
    DWORD lasts;
    DWORD reported;
  } cases[] = {{500, 0}, {501, 1}, {499, 1}, {2000, 2}};
  size_t count = 0;
  for (const auto& c : cases) {
    recorder.SetDuration(c.lasts);
    PushText(queue, u"slow");
    ASSERT_TRUE(recorder.WaitForCount(++count));
    ASSERT_TRUE(WaitUntil([&] { return queue.LongProcesses() == c.reported; }, kDefaultWait))
        << c.lasts;
  }
}

TEST(TelegramReceiveQueue, LongestWaitIsMeasuredFromEnqueueing) {
  Recorder recorder;
  CTelegramReceiveQueue queue(&recorder, &FakeClock);
  auto* item = new CTelegramQueueItem(u"old", 2, g_now.load() - 300);
  queue.Push(item);
  item->Release();
  ASSERT_TRUE(recorder.WaitForCount(1));
  ASSERT_TRUE(WaitUntil([&] { return queue.LongestWait() == 300; }, kDefaultWait));
  queue.Restart();
  EXPECT_EQ(queue.LongestWait(), 0u);
}

}  // namespace
}  // namespace zyl::agent
