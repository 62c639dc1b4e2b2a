// Named events, mutexes and semaphores created with the system's security
// attributes, shared with a child process that opens, signals and abandons
// them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ostream>
#include <string>

#include "common/brevant_sec_attributes.h"
#include "common/event.h"
#include "common/mutex.h"
#include "common/semaphore.h"
#include "platform/base/errors.h"
#include "platform/kernel/event.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/security_descriptor.h"
#include "platform/kernel/semaphore.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildHear;
using zyl::test::ChildProcess;
using zyl::test::ChildSay;

constexpr const WCHAR* kEventName = u"Global\\HollinSharedEvent";
constexpr const WCHAR* kMutexName = u"Global\\HollinSharedMutex";
constexpr const WCHAR* kSemaphoreName = u"Global\\HollinSharedSemaphore";

// The child opens the three objects, signals the event, releases the
// semaphore twice, takes the mutex and waits; told to, it returns without
// releasing the mutex (its thread ends owning it), or it is killed.
ZYL_CHILD(hollin_named_peer) {
  zyl::CEvent event;
  zyl::CMutex mutex;
  zyl::CSemaphore semaphore;
  if (!event.Open(kEventName, EVENT_ALL_ACCESS) || !mutex.Open(kMutexName, MUTEX_ALL_ACCESS) ||
      !semaphore.Open(kSemaphoreName, SEMAPHORE_ALL_ACCESS)) {
    ChildSay("open failed");
    return 1;
  }
  if (!event.Set() || !semaphore.Release(2) || !mutex.Wait(5000)) {
    ChildSay("signal failed");
    return 2;
  }
  ChildSay("owned");
  ChildHear(30s);  // "exit", or killed while waiting
  return 0;
}

struct AbandonCase {
  const char* label;
  bool kill_child;
  friend void PrintTo(const AbandonCase& c, std::ostream* os) { *os << c.label; }
};

class NamedObjectsTest : public zyl::test::InstanceTest,
                         public ::testing::WithParamInterface<AbandonCase> {};

TEST_P(NamedObjectsTest, ChildOpensSignalsAndAbandons) {
  zyl::CBrevantSecAttributes attributes;
  ASSERT_EQ(attributes.GetHResult(), S_OK);
  zyl::CEvent event;
  zyl::CMutex mutex;
  zyl::CSemaphore semaphore;
  ASSERT_TRUE(event.Create(true, false, kEventName, attributes));
  ASSERT_TRUE(mutex.Create(false, kMutexName, attributes));
  ASSERT_TRUE(semaphore.Create(0, 5, kSemaphoreName, attributes));

  ChildProcess child = ChildProcess::Start("hollin_named_peer");
  ASSERT_TRUE(child.WaitForLine("owned", 10s));
  EXPECT_TRUE(event.Wait(5000));
  EXPECT_TRUE(semaphore.Wait(0));
  EXPECT_TRUE(semaphore.Wait(0));
  EXPECT_FALSE(semaphore.Wait(0));
  EXPECT_FALSE(mutex.Wait(0));  // the child owns it

  if (GetParam().kill_child) {
    child.Kill(9);
  } else {
    ASSERT_TRUE(child.WriteLine("exit"));
  }
  ASSERT_TRUE(child.Wait(10s).has_value());

  bool abandoned = false;
  EXPECT_TRUE(mutex.Wait(5000, &abandoned));
  EXPECT_TRUE(abandoned);
  EXPECT_TRUE(mutex.Release());

  // The objects' files grant nothing to the world and belong to the
  // product's group.
  for (const char* file : {"HollinSharedEvent", "HollinSharedMutex", "HollinSharedSemaphore"}) {
    const std::string path = zyl::test::ObjectScopeDir(root(), "global") + "/" + file;
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_mode & 0007, 0u) << path;
    EXPECT_EQ(info.st_gid, zyl::platform::ProductGroupId()) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, NamedObjectsTest,
                         ::testing::Values(AbandonCase{"ChildReturns", false},
                                           AbandonCase{"ChildKilled", true}),
                         [](const ::testing::TestParamInfo<AbandonCase>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace
