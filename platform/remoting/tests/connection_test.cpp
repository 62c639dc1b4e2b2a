// The waits of a connection's threads: a caller waiting for its answer, and
// a reader waiting for the next call, wake once per frame that comes, not
// when the peer takes what they sent.
#include "platform/remoting/connection.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "platform/remoting/wire.h"

namespace zyl::platform::remoting {
namespace connection_test {

using namespace std::chrono_literals;

// The scheduler state of thread `tid` of this process ('S': asleep).
char ThreadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t end = text.rfind(')');
  return end == std::string::npos || end + 2 >= text.size() ? '?' : text[end + 2];
}

// Whether thread `tid` went to sleep within 10 s. There is no event for
// that: the state is looked at until it shows.
bool WaitAsleep(pid_t tid) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ThreadState(tid) == 'S') return true;
    std::this_thread::yield();
  }
  return false;
}

long VoluntarySwitches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

struct CallerRun {
  pid_t tid = 0;
  double switches_per_call = 0;
  bool answered = true;
};

// The peer takes each request only once the caller sleeps in its wait for
// the answer, and answers once the caller sleeps again: a wake-up for the
// bytes taken shows as a second switch per call.
TEST(ConnectionTest, CallerWaitingForItsAnswerWakesOnlyForTheAnswer) {
  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  Connection caller(sockets[0], /*outgoing=*/true, "test");
  Connection callee(sockets[1], /*outgoing=*/false, "test");
  constexpr int kCalls = 20;
  std::promise<pid_t> started;
  auto run = std::async(std::launch::async, [&] {
    CallerRun result;
    result.tid = gettid();
    started.set_value(result.tid);
    const long before = VoluntarySwitches();
    for (int i = 0; i < kCalls; ++i) {
      std::string answer;
      result.answered = result.answered && caller.Call(kCall, "request " + std::to_string(i), &answer) == S_OK &&
                        answer == "answer " + std::to_string(i);
    }
    result.switches_per_call = static_cast<double>(VoluntarySwitches() - before) / kCalls;
    return result;
  });
  // However the test ends, the caller's wait ends with it.
  struct EndCaller {
    Connection& c;
    ~EndCaller() { c.Fail(); }
  } end_caller{caller};
  auto tid_future = started.get_future();
  ASSERT_EQ(tid_future.wait_for(10s), std::future_status::ready);
  const pid_t tid = tid_future.get();
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(WaitAsleep(tid)) << "call " << i;
    FrameHeader h{};
    std::string body;
    ASSERT_TRUE(callee.ReadFrame(&h, &body));
    ASSERT_EQ(body, "request " + std::to_string(i));
    ASSERT_TRUE(WaitAsleep(tid)) << "call " << i;
    ASSERT_TRUE(callee.Send(static_cast<std::uint16_t>(kCall | kAnswer), h.call_id, "answer " + std::to_string(i)));
  }
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  const CallerRun result = run.get();
  EXPECT_TRUE(result.answered);
  // One sleep per call, for the answer (the requests' own sends never block).
  EXPECT_LT(result.switches_per_call, 1.5);
}

}  // namespace connection_test
}  // namespace zyl::platform::remoting
