// The process-exit watcher against real processes: reports, registrations,
// already-ended processes and long runs of ended processes.
#include "central/common/process_exit_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/apartment/co_init.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/environment.h"
#include "platform/base/errors.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildProcess;

// Exit reports, collected for the test thread.
struct Reports {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<uint32_t, void*>> seen;
  APTTYPE apartment = APTTYPE_CURRENT;

  static HRESULT OnExit(uint32_t pid, void* context);
  bool WaitFor(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return seen.size() >= count; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size();
  }
};
Reports* g_reports = nullptr;

HRESULT Reports::OnExit(uint32_t pid, void* context) {
  APTTYPE type = APTTYPE_CURRENT;
  APTTYPEQUALIFIER qualifier;
  CoGetApartmentType(&type, &qualifier);
  std::lock_guard<std::mutex> lock(g_reports->mutex);
  g_reports->apartment = type;
  g_reports->seen.emplace_back(pid, context);
  g_reports->changed.notify_all();
  return S_OK;
}

// A process that runs until its input ends.
ChildProcess Holder() { return ChildProcess::StartProgram("/bin/sh", {"-c", "read x"}); }

class ProcessExitWatcherTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    g_reports = &reports_;
    watcher_ = new CProcessExitWatcher(&Reports::OnExit);
  }
  void TearDown() override {
    watcher_->Release();
    g_reports = nullptr;
    InstanceTest::TearDown();
  }
  Reports reports_;
  CProcessExitWatcher* watcher_ = nullptr;
};

TEST_F(ProcessExitWatcherTest, KilledProcessIsReportedOnceWithItsContext) {
  ChildProcess child = Holder();
  ASSERT_TRUE(child.valid());
  const auto pid = static_cast<uint32_t>(child.pid());
  int context = 0;
  ASSERT_EQ(watcher_->WatchProcess(pid, &context), S_OK);
  ASSERT_EQ(watcher_->WatchProcess(pid, &context), S_OK);  // one entry, two registrations
  EXPECT_EQ(watcher_->RegistrationCount(), 2);
  child.Kill(9);
  ASSERT_TRUE(reports_.WaitFor(1, 20s));
  ASSERT_TRUE(child.Wait(20s).has_value());
  // A second process ending proves that no late second report of the first
  // one is on its way (reports come in order on one thread).
  ChildProcess other = Holder();
  ASSERT_EQ(watcher_->WatchProcess(static_cast<uint32_t>(other.pid()), nullptr), S_OK);
  other.CloseInput();
  ASSERT_TRUE(reports_.WaitFor(2, 20s));
  std::lock_guard<std::mutex> lock(reports_.mutex);
  ASSERT_EQ(reports_.seen.size(), 2u);
  EXPECT_EQ(reports_.seen[0], std::make_pair(pid, static_cast<void*>(&context)));
  EXPECT_EQ(reports_.seen[1].first, static_cast<uint32_t>(other.pid()));
  EXPECT_EQ(reports_.apartment, APTTYPE_MTA);
  // Reported processes give their registrations back.
  EXPECT_EQ(watcher_->RegistrationCount(), 0);
}

TEST_F(ProcessExitWatcherTest, AlreadyEndedProcessIsReportedAtOnce) {
  ChildProcess child = Holder();
  const auto pid = static_cast<uint32_t>(child.pid());
  child.CloseInput();
  ASSERT_TRUE(child.Wait(20s).has_value());  // ended and reaped: the id names nobody now
  int context = 0;
  ASSERT_EQ(watcher_->WatchProcess(pid, &context), S_OK);
  ASSERT_TRUE(reports_.WaitFor(1, 20s));
  std::lock_guard<std::mutex> lock(reports_.mutex);
  EXPECT_EQ(reports_.seen[0], std::make_pair(pid, static_cast<void*>(&context)));
}

TEST_F(ProcessExitWatcherTest, KeepsSupervisingAfterHundredsOfEndedProcesses) {
  size_t expected = 0;
  for (int round = 0; round < 6; ++round) {
    std::vector<ChildProcess> batch;
    for (int i = 0; i < 50; ++i) {
      batch.push_back(Holder());
      ASSERT_EQ(watcher_->WatchProcess(static_cast<uint32_t>(batch.back().pid()), nullptr), S_OK)
          << "round " << round << " process " << i;
    }
    for (ChildProcess& c : batch) c.CloseInput();
    expected += batch.size();
    ASSERT_TRUE(reports_.WaitFor(expected, 60s)) << "round " << round << ": " << reports_.Count();
  }
  EXPECT_TRUE(watcher_->CanWatchMore());
  ChildProcess last = Holder();
  ASSERT_EQ(watcher_->WatchProcess(static_cast<uint32_t>(last.pid()), nullptr), S_OK);
  last.Kill(9);
  ASSERT_TRUE(reports_.WaitFor(expected + 1, 20s));
}

TEST_F(ProcessExitWatcherTest, RegistrationLimitAndUnwatch) {
  const uint32_t self = GetCurrentProcessId();
  for (int i = 0; i < CProcessExitWatcher::kMaxRegistrations; ++i) {
    ASSERT_EQ(watcher_->WatchProcess(self, nullptr), S_OK) << i;
  }
  EXPECT_FALSE(watcher_->CanWatchMore());
  EXPECT_EQ(watcher_->WatchProcess(self, nullptr), E_FAIL);
  EXPECT_EQ(watcher_->UnwatchProcess(self), S_OK);
  EXPECT_TRUE(watcher_->CanWatchMore());
  EXPECT_EQ(watcher_->RegistrationCount(), CProcessExitWatcher::kMaxRegistrations - 1);
  // Unwatching a process that is not registered changes nothing.
  EXPECT_EQ(watcher_->UnwatchProcess(self + 1000000), S_OK);
  EXPECT_EQ(watcher_->RegistrationCount(), CProcessExitWatcher::kMaxRegistrations - 1);
}

TEST_F(ProcessExitWatcherTest, UnwatchedProcessIsNotReported) {
  ChildProcess quiet = Holder();
  ASSERT_EQ(watcher_->WatchProcess(static_cast<uint32_t>(quiet.pid()), nullptr), S_OK);
  ASSERT_EQ(watcher_->UnwatchProcess(static_cast<uint32_t>(quiet.pid())), S_OK);
  EXPECT_EQ(watcher_->RegistrationCount(), 0);
  quiet.Kill(9);
  ASSERT_TRUE(quiet.Wait(20s).has_value());
  ChildProcess loud = Holder();
  ASSERT_EQ(watcher_->WatchProcess(static_cast<uint32_t>(loud.pid()), nullptr), S_OK);
  loud.Kill(9);
  ASSERT_TRUE(reports_.WaitFor(1, 20s));
  std::lock_guard<std::mutex> lock(reports_.mutex);
  ASSERT_EQ(reports_.seen.size(), 1u);
  EXPECT_EQ(reports_.seen[0].first, static_cast<uint32_t>(loud.pid()));
}

TEST_F(ProcessExitWatcherTest, LastReleaseStopsTheThreadAndANewWatcherWorks) {
  watcher_->AddRef();
  EXPECT_EQ(watcher_->Release(), 1u);
  // The last release joins the thread; a fresh watcher still works.
  watcher_->Release();
  watcher_ = new CProcessExitWatcher(&Reports::OnExit);
  EXPECT_EQ(watcher_->WatchProcess(GetCurrentProcessId(), nullptr), S_OK);
}

TEST(CCoInitTest, JoinsAndLeavesTheApartment) {
  {
    CCoInit mta(COINIT_MULTITHREADED);
    EXPECT_EQ(mta.result(), S_OK);
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    ASSERT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
    EXPECT_EQ(type, APTTYPE_MTA);
    CCoInit again(COINIT_APARTMENTTHREADED);
    EXPECT_EQ(again.result(), RPC_E_CHANGED_MODE);
  }
  // Left again: the thread is in no apartment of its own (at most in the
  // implicit MTA while another thread keeps one).
  APTTYPE type = APTTYPE_CURRENT;
  APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_NONE;
  const HRESULT hr = CoGetApartmentType(&type, &qualifier);
  EXPECT_TRUE(hr == CO_E_NOTINITIALIZED || qualifier == APTTYPEQUALIFIER_IMPLICIT_MTA);
}

}  // namespace
