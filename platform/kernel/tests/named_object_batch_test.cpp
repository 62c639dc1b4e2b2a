// Named objects made, opened and closed by one thread under one hold of the
// scope lock (NamedObjectBatch): they are the objects other processes see,
// others wait for the batch, and objects of an earlier hold of the same
// directory still close inside a batch.
#include "platform/kernel/named_object_batch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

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

// Makes the events named in `args` and says "made"; holds them until its
// input ends (or it is killed).
ZYL_CHILD(batch_event_maker) {
  std::vector<HANDLE> events;
  for (const std::string& name : args) {
    const std::u16string wide(name.begin(), name.end());
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, wide.c_str());
    if (event == nullptr) return 2;
    events.push_back(event);
  }
  zyl::test::ChildSay("made");
  zyl::test::ChildHear(30s);
  for (HANDLE event : events) CloseHandle(event);
  return 0;
}

class NamedObjectBatchTest : public zyl::test::InstanceTest {};

std::string Narrow(const WCHAR* name) {
  std::string out;
  for (; *name; ++name) out.push_back(static_cast<char>(*name));
  return out;
}

// A batch whose creations meet objects that another process made looks for
// the next name before it makes it: names that exist are opened, missing
// ones and a file whose holder was killed are made afresh, in any order.
TEST_F(NamedObjectBatchTest, CreationsAfterExistingOnesMakeWhatIsMissing) {
  ChildProcess killed = ChildProcess::Start("batch_event_maker", {"Global\\MixLeft"});
  ASSERT_TRUE(killed.WaitForLine("made", 30s));
  killed.Kill();  // its file stays, held by nobody
  ChildProcess maker =
      ChildProcess::Start("batch_event_maker", {"Global\\MixA", "Global\\MixB"});
  ASSERT_TRUE(maker.WaitForLine("made", 30s));
  const struct {
    const WCHAR* name;
    bool mapping;
    bool existed;
  } steps[] = {
      {u"Global\\MixA", false, true},      {u"Global\\MixNew1", false, false},
      {u"Global\\MixB", false, true},      {u"Global\\MixLeft", false, false},
      {u"Global\\MixNew2", false, false},  {u"Global\\MixA", false, true},
      {u"Global\\MixMapping", true, false},
  };
  std::vector<HANDLE> handles;
  {
    NamedObjectBatch batch(u"Global\\MixA");
    for (const auto& step : steps) {
      HANDLE handle =
          step.mapping
              ? CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192, step.name)
              : CreateEventW(nullptr, TRUE, FALSE, step.name);
      const DWORD error = GetLastError();
      ASSERT_NE(handle, nullptr) << Narrow(step.name);
      EXPECT_EQ(error, static_cast<DWORD>(step.existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS))
          << Narrow(step.name);
      handles.push_back(handle);
    }
  }
  // What was made is a live object that others open: set through one
  // handle, seen through another.
  for (const WCHAR* name : {u"Global\\MixNew1", u"Global\\MixLeft", u"Global\\MixNew2"}) {
    HANDLE opened = OpenEventW(EVENT_ALL_ACCESS, FALSE, name);
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(SetEvent(opened));
    CloseHandle(opened);
  }
  EXPECT_EQ(WaitForSingleObject(handles[1], 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(handles[3], 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(handles[4], 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(handles[0], 0), static_cast<DWORD>(WAIT_TIMEOUT));
  for (HANDLE handle : handles) CloseHandle(handle);
  maker.CloseInput();
  EXPECT_EQ(maker.Wait(30s).value_or(-1), 0);
  EXPECT_TRUE(killed.Wait(30s).has_value());
}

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
