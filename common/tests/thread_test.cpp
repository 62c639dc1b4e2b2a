// Worker threads: start-up handshake, message loop, COM entry, exit and the
// creator's impersonation.
#include "common/thread.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/com_entry.h"
#include "common/event.h"
#include "platform/base/errors.h"
#include "platform/kernel/thread_id.h"
#include "platform/kernel/wait.h"
#include "tests/support/wait.h"

#if defined(HOLLIN_HAVE_APARTMENT)
#include "platform/apartment/com_apartment.h"
#endif

namespace {

using zyl::test::kDefaultWait;

constexpr UINT kWork = WM_USER + 1;
constexpr UINT kBlock = WM_USER + 2;

// The apartment the fake COM entry put the calling thread into (0 = none).
thread_local DWORD t_apartment = 0;
// The calls are counted on the worker and read on the test's thread, hence atomic.
std::atomic<int> g_initialize_calls{0};
std::atomic<int> g_uninitialize_calls{0};
// Tests set this before they create the worker, so the worker reads it without a lock.
HRESULT g_initialize_result = S_OK;

HRESULT FakeInitialize(void*, DWORD co_init) {
  ++g_initialize_calls;
  // A failed entry is counted but leaves the thread without an apartment, as a real failed
  // initialization would.
  if (FAILED(g_initialize_result)) return g_initialize_result;
  t_apartment = co_init == zyl::kCoInitApartmentThreaded ? 1 : 2;
  return S_OK;
}

void FakeUninitialize() {
  ++g_uninitialize_calls;
  t_apartment = 0;
}

// A thread that records what its operations saw. The three manual-reset events exist before Create
// can be called, so the worker and the test can signal each other from the first operation on.
class Worker : public zyl::CThread {
 public:
  explicit Worker(HRESULT init_result = S_OK) : init_result_(init_result) {
    done_.Create(true, false);
    in_handler_.Create(true, false);
    release_.Create(true, false);
  }
  // The worker uses this object's members, so it must have ended before they are destroyed. The
  // base destructor would be too late: it runs after the members are gone.
  ~Worker() override { Exit(0, INFINITE); }

  HRESULT init_result_;
  std::atomic<int> init_calls{0}, run_calls{0}, exit_calls{0};
  std::atomic<int> work_messages{0};
  // 99 stands for an operation that never ran, which keeps it apart from 0, an operation that ran
  // outside an apartment.
  std::atomic<DWORD> apartment_at_init{99}, apartment_at_run{99}, apartment_at_exit{99};
  std::atomic<long> euid_at_init{-1};
  DWORD exit_code_ = 7;
  zyl::CEvent done_, in_handler_, release_;

 protected:
  HRESULT OnInitInstance() override {
    ++init_calls;
    apartment_at_init = t_apartment;
    euid_at_init = static_cast<long>(syscall(SYS_geteuid));
    return init_result_;
  }
  void OnRun() override {
    ++run_calls;
    apartment_at_run = t_apartment;
    // The base version runs the message loop; without this call no posted message would reach
    // OnMessage.
    CThread::OnRun();
  }
  bool OnMessage(const MSG& message) override {
    if (message.message == kWork) {
      ++work_messages;
      return true;
    }
    if (message.message == kBlock) {
      // This tells the test that the handler is occupied. The wait that follows is limited, so a
      // test that stops early cannot hang the worker for good.
      in_handler_.Set();
      release_.Wait(kDefaultWait.count());
      return true;
    }
    return false;
  }
  DWORD OnExitInstance() override {
    ++exit_calls;
    apartment_at_exit = t_apartment;
    // The code is copied to the stack first, since exit_code_ may no longer exist once the event
    // is set.
    const DWORD code = exit_code_;
    done_.Set();  // a test may destroy this object from here on
    return code;
  }
};

TEST(ThreadTest, FailedStartUpSkipsRunButNotExit) {
  Worker worker(E_ACCESSDENIED);
  // Create waits for OnInitInstance on the new thread and returns its result, so a start-up
  // failure reaches the creator directly.
  EXPECT_EQ(worker.Create(), E_ACCESSDENIED);
  EXPECT_TRUE(worker.done_.Wait(kDefaultWait.count()));
  EXPECT_EQ(worker.init_calls.load(), 1);
  EXPECT_EQ(worker.run_calls.load(), 0);
  EXPECT_EQ(worker.exit_calls.load(), 1);
}

TEST(ThreadTest, MessagePostedRightAfterCreateReachesOnMessage) {
  Worker worker;
  ASSERT_EQ(worker.Create(), S_OK);
  EXPECT_TRUE(worker.IsCreated());
  EXPECT_NE(worker.GetThreadId(), 0u);
  // Posting to a thread that has no message queue yet fails, so Create may only return once the
  // worker has one.
  EXPECT_TRUE(worker.PostMessageZyl(kWork, 0, 0));
  EXPECT_TRUE(worker.PostMessageZyl(kWork, 0, 0));
  EXPECT_EQ(worker.GetExitCode(), static_cast<DWORD>(STILL_ACTIVE));
  worker.Exit(0, kDefaultWait.count());
  // Exit has waited for the end and given up the handle. Terminate in the next test leaves the
  // handle in place.
  EXPECT_FALSE(worker.IsCreated());
  EXPECT_EQ(worker.work_messages.load(), 2);  // both handled before the quit
  EXPECT_EQ(worker.exit_calls.load(), 1);
}

TEST(ThreadTest, ExitCodeIsTheResultOfOnExitInstance) {
  Worker worker;
  worker.exit_code_ = 42;
  ASSERT_EQ(worker.Create(), S_OK);
  worker.Terminate(5);  // asks the thread to end; the handle stays
  ASSERT_EQ(WaitForSingleObject(static_cast<HANDLE>(worker), kDefaultWait.count()), WAIT_OBJECT_0);
  EXPECT_TRUE(worker.IsCreated());
  // The result of OnExitInstance, 42, wins over the 5 passed to Terminate.
  EXPECT_EQ(worker.GetExitCode(), 42u);
}

TEST(ThreadTest, ExitWithoutTimeOutOnBusyThreadReturnsAtOnce) {
  Worker worker;
  ASSERT_EQ(worker.Create(), S_OK);
  ASSERT_TRUE(worker.PostMessageZyl(kBlock, 0, 0));
  // The test must know that the worker is inside the handler. Otherwise the quit could be
  // processed first and the thread would not be busy at all.
  ASSERT_TRUE(worker.in_handler_.Wait(kDefaultWait.count()));
  worker.Exit(3, 0);
  // With a time-out of 0 the wrapper drops its handle while the thread is still running, so
  // exit_calls is still 0 on the next line.
  EXPECT_FALSE(worker.IsCreated());
  EXPECT_EQ(worker.exit_calls.load(), 0);
  worker.release_.Set();
  // This wait is also needed for the object's lifetime: the handle is gone, so the destructor can
  // no longer wait for the thread.
  EXPECT_TRUE(worker.done_.Wait(kDefaultWait.count()));  // it still ends on the quit message
}

TEST(ThreadTest, SecondCreateWhileRunningIsRefused) {
  Worker worker;
  ASSERT_EQ(worker.Create(), S_OK);
  EXPECT_EQ(worker.Create(), HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
  // The refused call started no second thread, as the count of start-up operations shows.
  EXPECT_EQ(worker.init_calls.load(), 1);
}

TEST(ThreadTest, SetNameKeepsACopyOfTheLastText) {
  zyl::CThread thread;
  EXPECT_EQ(thread.GetName(), nullptr);
  std::u16string first = u"first";
  thread.SetName(first.c_str());
  // Changing the caller's buffer afterwards exposes a wrapper that kept only the pointer.
  first[0] = u'X';
  EXPECT_EQ(std::u16string(thread.GetName()), u"first");
  thread.SetName(u"second");
  EXPECT_EQ(std::u16string(thread.GetName()), u"second");
  thread.SetName(nullptr);
  EXPECT_EQ(thread.GetName(), nullptr);
}

struct ComCase {
  const char* label;
  int model;
  DWORD apartment;  // 1 single-threaded, 2 multithreaded, 0 none
  friend void PrintTo(const ComCase& c, std::ostream* os) { *os << c.label; }
};

class ThreadComTest : public ::testing::TestWithParam<ComCase> {
 protected:
  void SetUp() override {
    // The entry points are shared by the whole process. The previous ones are put back in
    // TearDown, so that later tests do not run against the fakes.
    previous_ = zyl::SetComEntryPoints({&FakeInitialize, &FakeUninitialize});
    g_initialize_calls = 0;
    g_uninitialize_calls = 0;
    g_initialize_result = S_OK;
  }
  void TearDown() override { zyl::SetComEntryPoints(previous_); }
  zyl::ComEntryPoints previous_{};
};

TEST_P(ThreadComTest, ApartmentSpansAllThreeOperations) {
  const ComCase& c = GetParam();
  Worker worker;
  ASSERT_EQ(worker.Create(c.model), S_OK);
  // Waiting for the end here matters, because the apartment at exit and the uninitialize count are
  // complete only when the thread is done.
  worker.Exit(0, kDefaultWait.count());
  EXPECT_EQ(worker.apartment_at_init.load(), c.apartment);
  EXPECT_EQ(worker.apartment_at_run.load(), c.apartment);
  EXPECT_EQ(worker.apartment_at_exit.load(), c.apartment);
  // An entered apartment is left exactly once. Without a model, and with the unknown model 7, COM
  // is not touched at all.
  const int entered = c.apartment != 0 ? 1 : 0;
  EXPECT_EQ(g_initialize_calls.load(), entered);
  EXPECT_EQ(g_uninitialize_calls.load(), entered);
}

INSTANTIATE_TEST_SUITE_P(
    Models, ThreadComTest,
    ::testing::Values(ComCase{"None", zyl::CThread::COM_MODEL_NONE, 0},
                      ComCase{"SingleThreaded", zyl::CThread::COM_MODEL_APARTMENT, 1},
                      ComCase{"Multithreaded", zyl::CThread::COM_MODEL_MULTITHREADED, 2},
                      ComCase{"Unknown", 7, 0}),
    [](const ::testing::TestParamInfo<ComCase>& info) { return std::string(info.param.label); });

TEST_F(ThreadComTest, FailedComEntryFailsCreateBeforeAnyOperation) {
  g_initialize_result = CO_E_NOTINITIALIZED;
  Worker worker;
  EXPECT_EQ(worker.Create(zyl::CThread::COM_MODEL_APARTMENT), CO_E_NOTINITIALIZED);
  // Create reported the failure but kept the handle, so the test can wait for the thread's end and
  // read its exit code.
  ASSERT_EQ(WaitForSingleObject(static_cast<HANDLE>(worker), kDefaultWait.count()), WAIT_OBJECT_0);
  // OnExitInstance never ran, so there is no result of its own to return and the thread ends with
  // this fixed code.
  EXPECT_EQ(worker.GetExitCode(), 0xFFFFFFFFu);
  EXPECT_EQ(worker.init_calls.load(), 0);
  EXPECT_EQ(worker.exit_calls.load(), 0);
  // An initialization that failed must not be balanced by an uninitialize.
  EXPECT_EQ(g_uninitialize_calls.load(), 0);
}

#if defined(HOLLIN_HAVE_APARTMENT)
// With the platform's COM runtime: the thread is in the apartment its model
// names during all three operations.
class ApartmentProbe : public zyl::CThread {
 public:
  ~ApartmentProbe() override { Exit(0, INFINITE); }
  std::vector<int> types;  // written on the worker, read after Exit

 protected:
  HRESULT OnInitInstance() override {
    Record();
    return S_OK;
  }
  void OnRun() override {
    Record();
    CThread::OnRun();
  }
  DWORD OnExitInstance() override {
    Record();
    return 0;
  }

 private:
  void Record() {
    APTTYPE type = APTTYPE_CURRENT;
    APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_NONE;
    if (FAILED(CoGetApartmentType(&type, &qualifier))) {
      // -2 matches neither expected apartment type, so a failed query shows up in the comparison
      // and does not go unnoticed.
      types.push_back(-2);
    } else {
      // The first single-threaded apartment of a process is its main one.
      types.push_back(type == APTTYPE_MAINSTA ? APTTYPE_STA : static_cast<int>(type));
    }
  }
};

TEST(ThreadPlatformComTest, ThreadIsInItsApartmentThroughout) {
  const std::pair<int, int> cases[] = {{zyl::CThread::COM_MODEL_APARTMENT, APTTYPE_STA},
                                       {zyl::CThread::COM_MODEL_MULTITHREADED, APTTYPE_MTA}};
  for (const auto& [model, expected] : cases) {
    ApartmentProbe probe;
    ASSERT_EQ(probe.Create(model), S_OK);
    probe.Exit(0, kDefaultWait.count());
    // Three equal entries are expected, one each from OnInitInstance, OnRun and OnExitInstance, in
    // that order.
    EXPECT_EQ(probe.types, (std::vector<int>{expected, expected, expected})) << "model " << model;
  }
}
#endif

// The creating thread switches its own effective ids (per thread, raw system
// calls) as an impersonating server thread does; the worker it creates runs
// as that client from its first operation on.
TEST(ThreadImpersonationTest, WorkerRunsAsTheImpersonatedClient) {
  if (syscall(SYS_geteuid) != 0) { GTEST_SKIP() << "needs the right to switch credentials"; }
  // A worker made by the unchanged thread is the baseline: it must report effective user id 0.
  Worker plain;
  ASSERT_EQ(plain.Create(), S_OK);
  EXPECT_EQ(plain.euid_at_init.load(), 0);

  Worker impersonating;
  // The raw calls change only the calling thread, so the ids are switched on a separate thread and
  // the test's own stay as they are. The group goes first, because after giving up user id 0 the
  // thread may no longer change its group.
  std::thread creator([&] {
    ASSERT_EQ(syscall(SYS_setresgid, -1, 65534, -1), 0);
    ASSERT_EQ(syscall(SYS_setresuid, -1, 65534, -1), 0);
    EXPECT_EQ(impersonating.Create(), S_OK);
    // The way back runs in reverse: the user id first, which restores the right to set the group.
    // It works because -1 left the real and saved ids at 0.
    syscall(SYS_setresuid, -1, 0, -1);
    syscall(SYS_setresgid, -1, 0, -1);
  });
  creator.join();
  // The worker read its id on its own thread during start-up, so 65534 shows that the identity was
  // in place before the first operation ran.
  EXPECT_EQ(impersonating.euid_at_init.load(), 65534);
  EXPECT_EQ(syscall(SYS_geteuid), 0);  // the test's own thread never changed
}

}  // namespace
