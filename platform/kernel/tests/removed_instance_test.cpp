// A process whose instance is removed while it holds named objects: its
// releases and whatever else it does on its way out (closing, a lookup, a
// log or trace folder asked for, a new object) fail quietly and make
// nothing again, neither the root nor the object store.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/instance/instance.h"
#include "platform/kernel/event.h"
#include "platform/kernel/file_mapping.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/semaphore.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace removed_instance_test {

using namespace std::chrono_literals;
using zyl::test::ChildProcess;

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// What the process does once its instance is gone, each said as
// "<name> <last error>" (0: it succeeded, which it must not).
struct LateStep {
  const char* name;
  std::function<bool()> run;  // true when it succeeded
};

// Holds an event, an owned mutex, a semaphore and a mapped view (local and
// global names); says "holding"; on its next input line runs the late steps
// and says each result, then "done", and ends.
ZYL_CHILD(instance_holder) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"Global\\HeldEvent");
  HANDLE mutex = CreateMutexW(nullptr, TRUE, u"HeldMutex");
  HANDLE semaphore = CreateSemaphoreW(nullptr, 1, 4, u"Local\\HeldSemaphore");
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1 << 16, u"Global\\HeldMap");
  void* view = mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0) : nullptr;
  if (event == nullptr || mutex == nullptr || semaphore == nullptr || view == nullptr) return 1;
  static_cast<char*>(view)[0] = 1;
  zyl::test::ChildSay("holding");
  if (!zyl::test::ChildHear(60s)) return 2;
  const std::vector<LateStep> steps = {
      {"release", [&] { return ReleaseMutex(mutex) != FALSE; }},
      {"unmap", [&] { return UnmapViewOfFile(view) != FALSE; }},
      {"close", [&] {
         bool all = true;
         for (HANDLE h : {event, mutex, semaphore, mapping}) all = CloseHandle(h) != FALSE && all;
         return all;
       }},
      {"create", [] {
         HANDLE made = CreateEventW(nullptr, FALSE, FALSE, u"Global\\MadeLate");
         if (made != nullptr) CloseHandle(made);
         return made != nullptr;
       }},
      {"open", [] {
         HANDLE opened = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\HeldEvent");
         if (opened != nullptr) CloseHandle(opened);
         return opened != nullptr;
       }},
      {"runtime", [] { return !zyl::platform::RuntimeDir().empty(); }},
      {"com", [] { return !zyl::platform::ComDir().empty(); }},
      {"trace", [] { return !zyl::platform::TraceDir().empty(); }},
      {"log", [] { return !zyl::platform::LogDir().empty(); }},
      {"dump", [] { return !zyl::platform::DumpDir().empty(); }},
      {"registry", [] { return !zyl::platform::RegistryPath().empty(); }},
      {"layout", [] { return zyl::platform::CreateInstanceLayout(); }},
  };
  for (const LateStep& step : steps) {
    SetLastError(0);
    const bool succeeded = step.run();
    zyl::test::ChildSay(std::string(step.name) + " " + (succeeded ? "0" : std::to_string(GetLastError())));
  }
  zyl::test::ChildSay("done");
  return 0;
}

class RemovedInstanceTest : public zyl::test::InstanceTest {};

TEST_F(RemovedInstanceTest, AHolderOfObjectsEndsWithoutMakingTheInstanceAgain) {
  ChildProcess holder = ChildProcess::Start("instance_holder");
  ASSERT_TRUE(holder.WaitForLine("holding", 30s));
  const std::string store = zyl::platform::MemoryObjectStorePath(root());
  zyl::test::RemoveInstance(root());
  ASSERT_FALSE(Exists(root()));
  ASSERT_TRUE(holder.WriteLine("go"));

  // Releasing and closing what it held succeed as they do on Windows (its
  // handles are its own); everything that would need the instance fails,
  // with the path's absence as the reason.
  struct Expected {
    const char* step;
    bool succeeds;
  } expected[] = {
      {"release", true}, {"unmap", true}, {"close", true},     {"create", false},
      {"open", false},   {"runtime", false}, {"com", false},   {"trace", false},
      {"log", false},    {"dump", false},    {"registry", false}, {"layout", false},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.step);
    auto line = holder.ReadLine(30s);
    ASSERT_TRUE(line.has_value());
    const std::string prefix = std::string(e.step) + " ";
    ASSERT_EQ(line->rfind(prefix, 0), 0u) << *line;
    const unsigned long error = std::stoul(line->substr(prefix.size()));
    EXPECT_EQ(error, e.succeeds ? 0u : static_cast<unsigned long>(ERROR_PATH_NOT_FOUND));
  }
  EXPECT_TRUE(holder.WaitForLine("done", 30s));
  EXPECT_EQ(holder.Wait(30s), 0);

  EXPECT_FALSE(Exists(root())) << "the ending process made its instance's root again";
  if (!store.empty()) { EXPECT_FALSE(Exists(store)) << "the ending process made the object store again"; }
}

}  // namespace removed_instance_test
