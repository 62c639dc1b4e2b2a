// Message-only windows: classes, creation and destruction messages, posted
// and sent messages across threads, retrieval filters, WM_CLOSE.
#include "platform/kernel/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/kernel/event.h"
#include "platform/kernel/tests/kernel_test_bounds.h"
#include "platform/kernel/thread_id.h"
#include "platform/kernel/wait.h"

namespace {

using zyl::test::kernel::kLong;

constexpr UINT kPing = WM_USER + 1;     // answered with wparam + 1
constexpr UINT kRelay = WM_USER + 2;    // sends kPing to the window in lparam

struct Seen {
  HWND hwnd;
  UINT message;
  DWORD thread;
};

// Guards g_seen: ProbeProc runs on the thread that owns the window, so a WindowThread's pump and
// the test thread may append at the same time.
std::mutex g_mu;
std::vector<Seen> g_seen;
// One-shot: ProbeProc takes the flag back with exchange(false), so one WM_CREATE is refused and
// later windows are created normally.
std::atomic<bool> g_refuse_create{false};
std::atomic<LPVOID> g_create_param{nullptr};

// Returns a copy in arrival order, so a test can index the result without holding g_mu while other
// threads still record.
std::vector<Seen> SeenOf(UINT message) {
  std::lock_guard<std::mutex> lock(g_mu);
  std::vector<Seen> out;
  for (const Seen& s : g_seen)
    if (s.message == message) out.push_back(s);
  return out;
}

LRESULT ProbeProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  {
    // The lock ends with this block, before the switch. kRelay sends on to a window of another
    // thread, whose ProbeProc call needs g_mu as well; holding it across that send would deadlock.
    std::lock_guard<std::mutex> lock(g_mu);
    g_seen.push_back({hwnd, message, GetCurrentThreadId()});
  }
  switch (message) {
    case WM_CREATE:
      g_create_param = reinterpret_cast<CREATESTRUCTA*>(lparam)->lpCreateParams;
      // Answering -1 to WM_CREATE makes CreateWindowExA give up the window and return null.
      return g_refuse_create.exchange(false) ? -1 : 0;
    case kPing:
      return static_cast<LRESULT>(wparam + 1);
    case kRelay:
      return SendMessageA(reinterpret_cast<HWND>(lparam), kPing, wparam, 0);
    default:
      // The tests depend on the default handling: it accepts WM_NCCREATE, and it turns WM_CLOSE
      // into the destruction of the window.
      return DefWindowProcA(hwnd, message, wparam, lparam);
  }
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(g_mu);
      // The record is shared by the whole process; without clearing it, the exact counts in a test
      // would include messages of earlier tests.
      g_seen.clear();
    }
    WNDCLASSA wc{};
    wc.style = CS_GLOBALCLASS;
    wc.lpfnWndProc = &ProbeProc;
    wc.lpszClassName = "ProbeWnd";
    atom_ = RegisterClassA(&wc);
    ASSERT_NE(atom_, 0);
  }
  // Unregistering fails while a window of the class exists, so this also checks that the test left
  // no window behind.
  void TearDown() override { EXPECT_TRUE(UnregisterClassA("ProbeWnd", nullptr)); }

  static HWND Create() {
    return CreateWindowExA(0, "ProbeWnd", "ProbeWnd", WS_OVERLAPPEDWINDOW, 0, 0, 0, 0,
                           HWND_MESSAGE, nullptr, nullptr, nullptr);
  }
  ATOM atom_ = 0;
};

// A thread that owns one window and pumps GetMessage/DispatchMessage until
// WM_QUIT.
class WindowThread {
 public:
  WindowThread() {
    // Manual-reset and initially unset; the constructor blocks on it until the new thread has
    // stored hwnd_ and tid_, so both accessors are usable as soon as it returns.
    ready_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = std::thread([this] {
      hwnd_ = CreateWindowExA(0, "ProbeWnd", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                              nullptr);
      tid_ = GetCurrentThreadId();
      SetEvent(ready_);
      // The loop runs only on results above 0: WM_QUIT gives 0 and an error gives -1, and both end
      // it.
      MSG msg;
      while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
      // The window may already have been destroyed by a dispatched message. Destruction has to
      // happen here, because a thread that does not own the window is refused.
      if (IsWindow(hwnd_)) DestroyWindow(hwnd_);
    });
    EXPECT_EQ(WaitForSingleObject(ready_, kLong), WAIT_OBJECT_0);
  }
  ~WindowThread() {
    // The quit message must come before the join, since the pump has no other regular way to end.
    PostThreadMessageA(tid_, WM_QUIT, 0, 0);
    thread_.join();
    CloseHandle(ready_);
  }
  HWND hwnd() const { return hwnd_; }
  DWORD tid() const { return tid_; }

 private:
  HANDLE ready_;
  std::atomic<HWND> hwnd_{nullptr};
  std::atomic<DWORD> tid_{0};
  std::thread thread_;
};

TEST_F(WindowTest, ClassesByNameWithoutCaseAndByAtom) {
  WNDCLASSA again{};
  again.lpfnWndProc = &ProbeProc;
  again.lpszClassName = "probewnd";
  EXPECT_EQ(RegisterClassA(&again), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
  EXPECT_EQ(CreateWindowExA(0, "NoSuchWnd", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                            nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);

  HWND by_atom = CreateWindowExA(0, MAKEINTATOM(atom_), nullptr, 0, 0, 0, 0, 0, nullptr, nullptr,
                                 nullptr, nullptr);
  ASSERT_NE(by_atom, nullptr);
  // The refused call leaves the class registered, which TearDown relies on for its own
  // unregistration.
  EXPECT_FALSE(UnregisterClassA("PROBEWND", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
  EXPECT_TRUE(DestroyWindow(by_atom));
  EXPECT_FALSE(UnregisterClassA("NoSuchWnd", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
}

TEST_F(WindowTest, CreationAndDestructionMessages) {
  int param = 0;
  HWND hwnd = CreateWindowExA(0, "ProbeWnd", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              nullptr, &param);
  ASSERT_NE(hwnd, nullptr);
  // &param reached ProbeProc as lpCreateParams of the CREATESTRUCTA that WM_CREATE carries.
  EXPECT_EQ(g_create_param.load(), &param);
  EXPECT_EQ(SeenOf(WM_NCCREATE).size(), 1u);
  DWORD pid = 0;
  EXPECT_EQ(GetWindowThreadProcessId(hwnd, &pid), GetCurrentThreadId());
  EXPECT_NE(pid, 0u);
  EXPECT_TRUE(DestroyWindow(hwnd));
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(SeenOf(WM_DESTROY).size(), 1u);
  EXPECT_EQ(SeenOf(WM_NCDESTROY).size(), 1u);
  EXPECT_FALSE(DestroyWindow(hwnd));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);

  // A refused WM_CREATE: no window, and it was destroyed.
  g_refuse_create = true;
  EXPECT_EQ(Create(), nullptr);
  // The count is cumulative: one WM_DESTROY from the first window and one from the refused window.
  EXPECT_EQ(SeenOf(WM_DESTROY).size(), 2u);
}

TEST_F(WindowTest, PostedFromAnotherThreadAndDispatchedOnTheOwner) {
  HWND hwnd = Create();
  ASSERT_NE(hwnd, nullptr);
  std::thread poster([hwnd] {
    EXPECT_TRUE(PostMessageA(hwnd, kPing, 41, 0));
  });
  // Joining before the next post fixes the queue order: kPing first, then WM_APP.
  poster.join();
  PostThreadMessageA(GetCurrentThreadId(), WM_APP, 0, 0);
  MSG msg;
  ASSERT_EQ(GetMessageA(&msg, nullptr, 0, 0), 1);
  EXPECT_EQ(msg.hwnd, hwnd);
  EXPECT_EQ(msg.message, kPing);
  // DispatchMessageA returns the procedure's own result, here 41 + 1.
  EXPECT_EQ(DispatchMessageA(&msg), 42);
  ASSERT_EQ(SeenOf(kPing).size(), 1u);
  EXPECT_EQ(SeenOf(kPing)[0].thread, GetCurrentThreadId());
  ASSERT_EQ(GetMessageA(&msg, nullptr, 0, 0), 1);
  // A message posted to a thread belongs to no window, so its hwnd is null.
  EXPECT_EQ(msg.hwnd, nullptr);
  EXPECT_EQ(msg.message, WM_APP);
  EXPECT_TRUE(DestroyWindow(hwnd));
}

TEST_F(WindowTest, RetrievalFilters) {
  HWND a = Create();
  HWND b = Create();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  PostMessageA(a, kPing, 1, 0);
  PostThreadMessageA(GetCurrentThreadId(), WM_APP, 2, 0);
  PostMessageA(b, kPing, 3, 0);
  MSG msg;
  // The filter on b passes over the two older entries, 1 and 2, and leaves them queued.
  ASSERT_TRUE(PeekMessageA(&msg, b, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 3u);
  // A window handle of -1 selects only messages without a window, so 2 is taken although a's
  // message 1 is older.
  ASSERT_TRUE(PeekMessageA(&msg, reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1)), 0, 0,
                           PM_REMOVE));
  EXPECT_EQ(msg.wParam, 2u);
  EXPECT_FALSE(PeekMessageA(&msg, b, 0, 0, PM_REMOVE));
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.hwnd, a);
  // Another thread's window is no filter of this thread.
  WindowThread other;
  // An invalid filter gives -1, distinct from the 0 of WM_QUIT, and returns at once instead of
  // blocking.
  EXPECT_EQ(GetMessageA(&msg, other.hwnd(), 0, 0), -1);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  DestroyWindow(a);
  DestroyWindow(b);
}

TEST_F(WindowTest, SentFromAnotherThreadRunsOnTheOwnerWhileItPumps) {
  WindowThread owner;
  // Blocks until the owner's thread, inside its GetMessageA loop, has run ProbeProc; 9 comes back
  // as 10.
  EXPECT_EQ(SendMessageA(owner.hwnd(), kPing, 9, 0), 10);
  ASSERT_EQ(SeenOf(kPing).size(), 1u);
  EXPECT_EQ(SeenOf(kPing)[0].thread, owner.tid());
  // On the owner's own thread the procedure is called directly.
  HWND mine = Create();
  EXPECT_EQ(SendMessageA(mine, kPing, 1, 0), 2);
  EXPECT_EQ(SeenOf(kPing)[1].thread, GetCurrentThreadId());
  DestroyWindow(mine);
  EXPECT_EQ(SendMessageA(mine, kPing, 1, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(WindowTest, SendersAnswerWhatIsSentToThemWhileTheyWait) {
  // This thread's window gets kPing from the owner's procedure while this
  // thread waits in SendMessageA for kRelay.
  HWND mine = Create();
  WindowThread owner;
  // The owner's ProbeProc sends kPing with 5 back to this thread, which is itself blocked here. It
  // has to run that call while waiting, or both threads would wait for each other; 5 + 1 = 6 then
  // returns through both sends.
  EXPECT_EQ(SendMessageA(owner.hwnd(), kRelay, 5, reinterpret_cast<LPARAM>(mine)), 6);
  ASSERT_EQ(SeenOf(kPing).size(), 1u);
  EXPECT_EQ(SeenOf(kPing)[0].thread, GetCurrentThreadId());
  DestroyWindow(mine);
}

TEST_F(WindowTest, ASentMessageWakesMsgWaitAndPeekRunsIt) {
  HWND mine = Create();
  MSG msg;
  PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);  // no input is new from here on
  std::atomic<LRESULT> answer{0};
  std::atomic<bool> answered{false};
  std::thread sender([&] {
    answer = SendMessageA(mine, kPing, 20, 0);
    answered = true;
  });
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The event is never set, so only a message can end the wait early; that is reported as
  // WAIT_OBJECT_0 plus the handle count, here 1.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &never, FALSE, kLong, QS_SENDMESSAGE), WAIT_OBJECT_0 + 1);
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));  // ran the sent one, nothing posted
  // Bounded: the sender never waits for ever, even when the check above failed.
  for (DWORD waited = 0; !answered && waited < kLong; waited += 10) {
    MsgWaitForMultipleObjects(1, &never, FALSE, 10, QS_SENDMESSAGE);
    PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE);
  }
  sender.join();
  EXPECT_EQ(answer.load(), 21);
  CloseHandle(never);
  DestroyWindow(mine);
}

TEST_F(WindowTest, CloseDestroysAndDropsTheWindowsPostedMessages) {
  HWND hwnd = Create();
  std::thread other([hwnd] {
    EXPECT_FALSE(DestroyWindow(hwnd));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(PostMessageA(hwnd, WM_CLOSE, 0, 0));
    EXPECT_TRUE(PostMessageA(hwnd, kPing, 0, 0));
  });
  other.join();
  MSG msg;
  // Takes WM_CLOSE only; kPing is still queued when the window is destroyed by the dispatch below.
  ASSERT_EQ(GetMessageA(&msg, nullptr, 0, 0), 1);
  EXPECT_EQ(msg.message, WM_CLOSE);
  DispatchMessageA(&msg);
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(SeenOf(WM_DESTROY).size(), 1u);
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));  // kPing went with the window
  EXPECT_FALSE(PostMessageA(hwnd, kPing, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(WindowTest, AWindowGoesWithItsThreadAndAWaitingSenderGetsZero) {
  HANDLE created = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE sent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<HWND> hwnd{nullptr};
  std::thread owner([&] {
    hwnd = Create();
    SetEvent(created);
    // Ends without ever pumping once the message is on its way.
    WaitForSingleObject(sent, kLong);
  });
  ASSERT_EQ(WaitForSingleObject(created, kLong), WAIT_OBJECT_0);
  // Starts at a value other than 0, so that the 0 checked below must have come from SendMessageA.
  std::atomic<LRESULT> answer{-5};
  std::thread sender([&] {
    // Set before the send because SendMessageA blocks until it is answered, while the owner waits
    // for this event before it ends.
    SetEvent(sent);
    answer = SendMessageA(hwnd.load(), kPing, 1, 0);
  });
  owner.join();
  sender.join();
  // Either the thread was gone before the send (no window) or the pending
  // send was answered with 0 when the thread ended; the procedure never ran.
  EXPECT_EQ(answer.load(), 0);
  EXPECT_TRUE(SeenOf(kPing).empty());
  EXPECT_FALSE(IsWindow(hwnd.load()));
  CloseHandle(created);
  CloseHandle(sent);
}

}  // namespace
