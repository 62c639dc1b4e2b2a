// Named events, mutexes, semaphores and timers made with the default
// permissions keep their records in a table per scope, many to a page,
// instead of a page each. These tests check what that must not change:
// processes meet on the same records, a record is given back wherever its
// object ends (last close, a killed holder), its slot serves the next object,
// and a record or locator that a member of the product group forged is
// refused with an error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/memory.h"
#include "platform/kernel/event.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/named_object.h"
#include "platform/kernel/security_descriptor.h"
#include "platform/kernel/semaphore.h"
#include "platform/kernel/wait.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace {

using namespace std::chrono_literals;
using zyl::platform::ObjectLocator;
using zyl::platform::RecordSlot;
using zyl::test::ChildProcess;

std::u16string Name(const std::string& prefix, int i) {
  const std::string name = "Global\\" + prefix + std::to_string(i);
  return std::u16string(name.begin(), name.end());
}

// The mappings of this process of files in the global scope directory.
int ScopeMappings() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int count = 0;
  while (std::getline(maps, line))
    if (line.find("/global/") != std::string::npos) ++count;
  return count;
}

// Opens events "<prefix>0".."<prefix><n-1>" and sets each; answers with the
// number of its mappings of scope files.
ZYL_CHILD(record_table_setter) {
  const int n = std::stoi(args.at(1));
  std::vector<HANDLE> events;
  for (int i = 0; i < n; ++i) {
    HANDLE e = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, Name(args.at(0), i).c_str());
    if (e == nullptr || !SetEvent(e)) return 1;
    events.push_back(e);
  }
  zyl::test::ChildSay("mappings " + std::to_string(ScopeMappings()));
  zyl::test::ChildHear(60s);
  return 0;
}

// Makes events "<prefix>0".."<prefix><n-1>" and waits to be killed.
ZYL_CHILD(record_table_maker) {
  const int n = std::stoi(args.at(1));
  for (int i = 0; i < n; ++i)
    if (CreateEventW(nullptr, FALSE, FALSE, Name(args.at(0), i).c_str()) == nullptr) return 1;
  zyl::test::ChildSay("ready");
  zyl::test::ChildHear(60s);
  return 0;
}

class RecordTableTest : public zyl::test::InstanceTest {
 protected:
  std::string Scope() const { return zyl::test::ObjectScopeDir(root(), "global") + "/"; }
  off_t TableSize() const {
    struct stat st;
    return stat((Scope() + ".records").c_str(), &st) == 0 ? st.st_size : -1;
  }
  std::vector<HANDLE> MakeEvents(const std::string& prefix, int n,
                                 SECURITY_ATTRIBUTES* odd_ones = nullptr) {
    std::vector<HANDLE> made;
    for (int i = 0; i < n; ++i) {
      HANDLE e = CreateEventW(i % 2 ? odd_ones : nullptr, TRUE, FALSE, Name(prefix, i).c_str());
      EXPECT_NE(e, nullptr) << i;
      EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << i << ": a fresh object";
      if (e != nullptr) made.push_back(e);
    }
    return made;
  }
  static void CloseAll(std::vector<HANDLE>* handles) {
    for (HANDLE h : *handles) EXPECT_TRUE(CloseHandle(h));
    handles->clear();
  }
};

TEST_F(RecordTableTest, ObjectsShareRecordPagesAcrossProcesses) {
  constexpr int kEvents = 200;
  // Half of them with a descriptor that gives the default permissions.
  PSECURITY_DESCRIPTOR null_dacl = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:NO_ACCESS_CONTROL", SDDL_REVISION_1,
                                                                   &null_dacl, nullptr));
  SECURITY_ATTRIBUTES defaults{sizeof(SECURITY_ATTRIBUTES), null_dacl, FALSE};
  std::vector<HANDLE> events = MakeEvents("Shared", kEvents, &defaults);
  ASSERT_EQ(events.size(), static_cast<size_t>(kEvents));
  HANDLE mutex = CreateMutexW(nullptr, FALSE, u"Global\\SharedMutex");
  HANDLE semaphore = CreateSemaphoreW(nullptr, 0, 5, u"Global\\SharedSemaphore");
  ASSERT_NE(mutex, nullptr);
  ASSERT_NE(semaphore, nullptr);
  // Each object used to map a page of its own file.
  EXPECT_LE(ScopeMappings(), 2);

  ChildProcess setter = ChildProcess::Start("record_table_setter", {"Shared", std::to_string(kEvents)});
  EXPECT_EQ(setter.ReadLine(60s).value_or("no answer"), "mappings 1");
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(WaitForSingleObject(events[i], 0), WAIT_OBJECT_0) << i;
  setter.CloseInput();
  ASSERT_TRUE(setter.Wait(30s).has_value());

  EXPECT_TRUE(CloseHandle(mutex));
  EXPECT_TRUE(CloseHandle(semaphore));
  CloseAll(&events);
  LocalFree(null_dacl);
}

TEST_F(RecordTableTest, FreedSlotsServeLaterObjects) {
  // More objects than one chunk of the table holds, made and closed again.
  constexpr int kEvents = 600;
  std::vector<HANDLE> events = MakeEvents("Round", kEvents);
  const off_t grown = TableSize();
  ASSERT_GT(grown, 0);
  CloseAll(&events);
  SetLastError(0);
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, Name("Round", 0).c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    events = MakeEvents("Round", kEvents);  // the names again, fresh
    for (HANDLE e : events) EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    EXPECT_EQ(TableSize(), grown);
    CloseAll(&events);
  }
}

TEST_F(RecordTableTest, SlotsOfAKilledHolderAreFreed) {
  constexpr int kEach = 400;  // two sets overflow one chunk of the table
  struct Case {
    const char* what;
    bool files_removed;  // as a holder killed after removing them leaves it
  } cases[] = {{"its files left behind", false}, {"its files already removed", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string prefix = c.files_removed ? "Removed" : "Left";
    ChildProcess maker = ChildProcess::Start("record_table_maker", {prefix, std::to_string(kEach)});
    ASSERT_TRUE(maker.WaitForLine("ready", 60s));
    const off_t size = TableSize();
    ASSERT_GT(size, 0);
    maker.Kill();
    ASSERT_TRUE(maker.Wait(30s).has_value());
    if (c.files_removed) {
      for (int i = 0; i < kEach; ++i) {
        const std::u16string name = Name(prefix, i);
        ASSERT_EQ(unlink((Scope() + std::string(name.begin() + 7, name.end())).c_str()), 0);
      }
    }
    std::vector<HANDLE> events = MakeEvents("After", kEach);
    EXPECT_EQ(TableSize(), size);
    SetLastError(0);
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, Name(prefix, 0).c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    CloseAll(&events);
  }
}

TEST_F(RecordTableTest, ForgedRecordsAndLocatorsAreRefused) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"Global\\Forged");
  ASSERT_NE(event, nullptr);
  const int file = open((Scope() + "Forged").c_str(), O_RDWR | O_CLOEXEC);
  const int table = open((Scope() + ".records").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(file, 0);
  ASSERT_GE(table, 0);
  ObjectLocator locator;
  ASSERT_EQ(pread(file, &locator, sizeof locator, 0), static_cast<ssize_t>(sizeof locator));
  ASSERT_EQ(locator.magic, zyl::platform::kLocatorMagic);
  const off_t at = static_cast<off_t>(locator.slot) * sizeof(RecordSlot);
  const off_t page = at & ~static_cast<off_t>(4095);
  void* mapped = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, table, page);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* slot = reinterpret_cast<RecordSlot*>(static_cast<char*>(mapped) + (at - page));
  unsigned char kept_slot[sizeof(RecordSlot)];
  std::memcpy(kept_slot, static_cast<const void*>(slot), sizeof kept_slot);

  struct Case {
    const char* what;
    std::function<void(ObjectLocator*, RecordSlot*)> forge;
  } cases[] = {
      {"slot marked free", [](ObjectLocator*, RecordSlot* s) { s->used = 0; }},
      {"slot of a later generation", [](ObjectLocator*, RecordSlot* s) { ++s->generation; }},
      {"slot of another file", [](ObjectLocator*, RecordSlot* s) { ++s->ino; }},
      {"record of another kind",
       [](ObjectLocator*, RecordSlot* s) { s->state.kind = static_cast<uint32_t>(zyl::platform::SyncKind::kMutex); }},
      {"record wiped", [](ObjectLocator*, RecordSlot* s) { s->state.magic = 0; }},
      {"locator beyond the table", [](ObjectLocator* l, RecordSlot*) { l->slot = 0xfffffff0u; }},
      {"locator naming the table's header", [](ObjectLocator* l, RecordSlot*) { l->slot = 0; }},
      {"locator of another table", [](ObjectLocator* l, RecordSlot*) { ++l->table_ino; }},
      {"locator of another kind",
       [](ObjectLocator* l, RecordSlot*) { l->kind = static_cast<uint32_t>(zyl::platform::SyncKind::kSemaphore); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ObjectLocator forged = locator;
    c.forge(&forged, slot);
    ASSERT_EQ(pwrite(file, &forged, sizeof forged, 0), static_cast<ssize_t>(sizeof forged));
    SetLastError(0);
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Forged"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Put right again, the object opens.
    std::memcpy(static_cast<void*>(slot), kept_slot, sizeof kept_slot);
    ASSERT_EQ(pwrite(file, &locator, sizeof locator, 0), static_cast<ssize_t>(sizeof locator));
    HANDLE opened = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Forged");
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(CloseHandle(opened));
  }
  munmap(mapped, 4096);
  close(table);
  close(file);
  EXPECT_TRUE(CloseHandle(event));
}

}  // namespace
