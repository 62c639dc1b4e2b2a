// Named objects made, opened and closed by one thread under one hold of the
// scope lock (NamedObjectBatch): they are the objects other processes see,
// others wait for the batch, and objects of an earlier hold of the same
// directory still close inside a batch.
#include "platform/kernel/named_object_batch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace {

using namespace std::chrono_literals;
using zyl::platform::NamedObjectBatch;
using zyl::test::ChildProcess;

const WCHAR* const kBatchNames[] = {u"Global\\BatchN", u"Global\\BatchF", u"Global\\BatchD"};

// Opens the three events, sets them and says "set"; on "check" says whether
// any of them can still be opened ("open" or "gone").
ZYL_CHILD(batch_event_peer) {
  for (const WCHAR* name : kBatchNames) {
    HANDLE event = OpenEventW(EVENT_ALL_ACCESS, FALSE, name);
    if (event == nullptr) return 2;
    SetEvent(event);
    CloseHandle(event);
  }
  zyl::test::ChildSay("set");
  if (!zyl::test::ChildHear(30s)) return 3;
  bool any = false;
  for (const WCHAR* name : kBatchNames) {
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, name);
    if (event != nullptr) {
      any = true;
      CloseHandle(event);
    }
  }
  zyl::test::ChildSay(any ? "open" : "gone");
  return 0;
}

class NamedObjectBatchTest : public zyl::test::InstanceTest {};

TEST_F(NamedObjectBatchTest, ObjectsOfABatchAreTheOnesOtherProcessesOpen) {
  HANDLE events[3] = {};
  {
    NamedObjectBatch batch(kBatchNames[0]);
    NamedObjectBatch inner(kBatchNames[1]);  // within a batch: nothing more
    for (int i = 0; i < 3; ++i) {
      events[i] = CreateEventW(nullptr, TRUE, FALSE, kBatchNames[i]);
      ASSERT_NE(events[i], nullptr) << i;
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS)) << i;
    }
    // Made again in the same batch: the same object.
    HANDLE again = CreateEventW(nullptr, TRUE, FALSE, kBatchNames[0]);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    CloseHandle(again);
  }
  ChildProcess peer = ChildProcess::Start("batch_event_peer");
  ASSERT_TRUE(peer.WaitForLine("set", 30s));
  EXPECT_EQ(WaitForMultipleObjects(3, events, TRUE, 10000), WAIT_OBJECT_0);
  {
    NamedObjectBatch batch(kBatchNames[0]);
    for (HANDLE& event : events) EXPECT_TRUE(CloseHandle(event));
  }
  ASSERT_TRUE(peer.WriteLine("check"));
  EXPECT_TRUE(peer.WaitForLine("gone", 30s)) << "the last close in a batch left an object";
  EXPECT_EQ(peer.Wait(30s).value_or(-1), 0);
}

// While a thread holds a batch, another thread's creation in that scope
// waits for it; a creation of the other scope does not.
TEST_F(NamedObjectBatchTest, OtherThreadsWaitForTheBatchToEnd) {
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE made = nullptr;
  std::thread other;
  {
    NamedObjectBatch batch(u"Global\\BatchHeld");
    HANDLE local = nullptr;
    std::thread local_maker([&] { local = CreateEventW(nullptr, TRUE, FALSE, u"Local\\BatchFree"); });
    local_maker.join();
    EXPECT_NE(local, nullptr);
    if (local) CloseHandle(local);
    other = std::thread([&] {
      made = CreateEventW(nullptr, TRUE, FALSE, u"Global\\BatchWaits");
      SetEvent(done);
    });
    // Bounded on purpose: the creation must not finish while the batch holds the lock.
    EXPECT_EQ(WaitForSingleObject(done, 200), static_cast<DWORD>(WAIT_TIMEOUT));
  }
  EXPECT_EQ(WaitForSingleObject(done, 10000), WAIT_OBJECT_0);
  other.join();
  EXPECT_NE(made, nullptr);
  if (made) CloseHandle(made);
  CloseHandle(done);
}

// An object made before the process switched to another instance and back
// was made through an earlier hold of the same directory; closing it inside
// a batch must not wait for the batch's own lock.
TEST_F(NamedObjectBatchTest, ObjectOfAnEarlierHoldOfTheDirectoryClosesInABatch) {
  HANDLE early = CreateEventW(nullptr, TRUE, FALSE, u"Global\\BatchEarly");
  ASSERT_NE(early, nullptr);
  {
    zyl::test::TempInstance other;
    HANDLE there = CreateEventW(nullptr, TRUE, FALSE, u"Global\\BatchElsewhere");
    ASSERT_NE(there, nullptr);
    CloseHandle(there);
  }
  HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread closer([&] {
    NamedObjectBatch batch(u"Global\\BatchLate");
    HANDLE late = CreateEventW(nullptr, TRUE, FALSE, u"Global\\BatchLate");
    CloseHandle(early);
    if (late) CloseHandle(late);
    SetEvent(closed);
  });
  const DWORD result = WaitForSingleObject(closed, 10000);
  EXPECT_EQ(result, WAIT_OBJECT_0) << "the close waited for the batch's own lock";
  if (result != WAIT_OBJECT_0) {
    closer.detach();  // hung: the test has failed
  } else {
    closer.join();
  }
  HANDLE gone = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\BatchEarly");
  EXPECT_EQ(gone, nullptr);
  if (gone) CloseHandle(gone);
  CloseHandle(closed);
}

}  // namespace
