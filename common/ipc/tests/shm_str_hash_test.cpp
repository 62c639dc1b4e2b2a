// The shared-memory string hash table: its lookup rules, one block seen by
// several processes, and the rebuild after a holder died inside a change.
#include "common/ipc/shm_str_hash.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/sync_object.h"
#include "platform/kernel/wait.h"
#include "platform/base/access_rights.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace {

using zyl::test::ChildProcess;
using zyl::test::InstanceTest;

constexpr auto kHashWait = std::chrono::milliseconds(15000);

struct Record {
  uint32_t a;
  uint32_t b;
  char text[1388];
};
static_assert(sizeof(Record) == 1396);

// A record whose consistency rule is b == 2 * a; the rebuild restores it.
class Table : public zyl::CShmStrHash<char16_t, 64, Record> {
 public:
  explicit Table(const char16_t* name = u"Global\\TestTable", int capacity = 20) {
    result = createHashTable(name, capacity);
  }
  DWORD result;
  int repaired = 0;

 protected:
  void RepairRecord(Record& r) override {
    if (r.b != 2 * r.a) {
      r.b = 2 * r.a;
      ++repaired;
    }
  }
};

Record Make(uint32_t a) {
  Record r{};
  r.a = a;
  r.b = 2 * a;
  return r;
}

TEST_F(InstanceTest, TableFollowsItsLookupRules) {
  Table t;
  ASSERT_EQ(t.result, 0u);
  EXPECT_EQ(Table::BlockSize(20), 32096u) << "entry 1528 bytes, room for capacity + 1";
  Record r = Make(1);
  EXPECT_EQ(t.insertByPtr(u"", &r), nullptr);
  EXPECT_EQ(t.insertByPtr(nullptr, &r), nullptr);
  EXPECT_EQ(t.Find(u""), nullptr);

  ASSERT_NE(t.insertByPtr(u"first", &r), nullptr);
  ASSERT_NE(t.insertByPtr(u"second", nullptr), nullptr);
  EXPECT_EQ(t.insertByPtr(u"first", &r), nullptr) << "an existing key is never overwritten";
  EXPECT_EQ(t.GetCount(), 2);

  std::u16string longKey(70, u'k');
  ASSERT_NE(t.insertByPtr(longKey.c_str(), &r), nullptr);
  EXPECT_EQ(t.Find(longKey.c_str()), nullptr);
  EXPECT_NE(t.Find(longKey.substr(0, 63).c_str()), nullptr);

  // A freed slot is reused first: iteration is in slot order, not insertion.
  EXPECT_TRUE(t.Remove(u"first"));
  EXPECT_FALSE(t.Remove(u"first"));
  ASSERT_NE(t.insertByPtr(u"third", &r), nullptr);
  std::vector<std::u16string> order;
  for (auto* e = t.GetFirstEntry(); e; e = t.GetNextEntry(e)) order.emplace_back(e->key);
  EXPECT_EQ(order, (std::vector<std::u16string>{u"third", u"second", longKey.substr(0, 63)}));

  for (int i = 0; t.GetCount() < 20; ++i)
    ASSERT_NE(t.insertByPtr((u"fill" + std::u16string(1, u'a' + i)).c_str(), &r), nullptr);
  EXPECT_EQ(t.insertByPtr(u"one-too-many", &r), nullptr);
  EXPECT_TRUE(t.Clear());
  EXPECT_EQ(t.GetCount(), 0);
  EXPECT_EQ(t.GetFirstEntry(), nullptr);
}

ZYL_CHILD(table_reader) {
  Table t(u"Global\\TestTable", 5);  // another capacity: the block stays as made
  zyl::test::ChildSay("result " + std::to_string(t.result));
  t.Lock();
  auto* r = t.FindValue(u"shared");
  zyl::test::ChildSay("value " + std::to_string(r ? r->a : 0) + " capacity " +
                      std::to_string(t.Capacity()));
  t.Unlock();
  return 0;
}

TEST_F(InstanceTest, ASecondProcessSeesTheSameBlockUnchanged) {
  Table t;
  Record r = Make(42);
  ASSERT_NE(t.insertByPtr(u"shared", &r), nullptr);
  ChildProcess reader = ChildProcess::Start("table_reader");
  EXPECT_TRUE(reader.WaitForLine("result 183", kHashWait));
  // The reader maps only its own five entries' worth and is bounded by them.
  EXPECT_TRUE(reader.WaitForLine("value 42 capacity 5", kHashWait));
  EXPECT_EQ(reader.Wait(kHashWait), 0);
  EXPECT_EQ(t.Capacity(), 20);
}

// Takes the table's mutex, leaves the block half-changed and dies.
ZYL_CHILD(table_vandal) {
  Table t;
  t.Lock();
  auto* e = t.Find(u"kept");
  e->value.b = 7;  // a record changed halfway
  auto* f = t.Find(u"dropped");
  f->used = 9;  // a flag that is neither free nor used
  auto* header = static_cast<int32_t*>(static_cast<void*>(t.GetFirstEntry())) - 2;
  header[1] = 1000;  // count
  zyl::test::ChildSay("damaged");
  zyl::test::ChildHear(std::chrono::milliseconds(30000));
  return 0;
}

TEST_F(InstanceTest, ATableWhoseHolderDiedIsRebuiltBeforeUse) {
  Table t;
  Record r = Make(5);
  ASSERT_NE(t.insertByPtr(u"kept", &r), nullptr);
  ASSERT_NE(t.insertByPtr(u"dropped", &r), nullptr);
  ChildProcess vandal = ChildProcess::Start("table_vandal");
  ASSERT_TRUE(vandal.WaitForLine("damaged", kHashWait));
  vandal.Kill();
  vandal.Wait(kHashWait);

  ASSERT_EQ(t.Lock(), S_OK);
  EXPECT_EQ(t.RebuildCount(), 1u);
  EXPECT_EQ(t.repaired, 1);
  EXPECT_EQ(t.GetCount(), 1);
  ASSERT_NE(t.FindValue(u"kept"), nullptr);
  EXPECT_EQ(t.FindValue(u"kept")->b, 10u);
  EXPECT_EQ(t.Find(u"dropped"), nullptr);
  EXPECT_EQ(t.Unlock(), S_OK);
  EXPECT_EQ(t.Lock(), S_OK);
  EXPECT_EQ(t.RebuildCount(), 1u) << "a normal release needs no rebuild";
  t.Unlock();
}

TEST_F(InstanceTest, AHeaderBeyondTheViewIsNotFollowed) {
  Table t(u"Global\\Bounds", 4);
  Record r = Make(1);
  ASSERT_NE(t.insertByPtr(u"a", &r), nullptr);
  auto* header = static_cast<int32_t*>(static_cast<void*>(t.GetFirstEntry())) - 2;
  header[0] = 1 << 30;  // capacity far beyond the block
  header[1] = -5;
  EXPECT_EQ(t.Capacity(), 4);
  EXPECT_EQ(t.GetCount(), 0);
  int seen = 0;
  for (auto* e = t.GetFirstEntry(); e; e = t.GetNextEntry(e)) ++seen;
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(t.insertByPtr(u"b", &r) != nullptr, true);
}

// The table mutex's record is writable by every process of the product
// group. A lock word naming a live thread that never lets go, or a holder
// that never releases, is answered with an error within the bound; the
// table is then left alone, and nobody ends.
ZYL_CHILD(table_mutex_holder) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, u"Global\\Wedged-MUTEX");
  const bool taken = mutex != nullptr && WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0;
  zyl::test::ChildSay(taken ? "holding" : "failed");
  zyl::test::ChildHear(std::chrono::milliseconds(60000));
  return 0;
}

TEST_F(InstanceTest, AForgedOrWedgedTableMutexIsAnsweredWithAnError) {
  Table forged(u"Global\\Forged", 4);
  Table wedged(u"Global\\Wedged", 4);
  ASSERT_EQ(forged.result, 0u);
  ASSERT_EQ(wedged.result, 0u);
  ChildProcess holder = ChildProcess::Start("table_mutex_holder");
  ASSERT_TRUE(holder.WaitForLine("holding", kHashWait));
  struct Case {
    Table* table;
    const char16_t* mutex_name;
    bool forge_lock_word;  // else the holder owns the mutex
  } cases[] = {{&forged, u"Global\\Forged-MUTEX", true},
               {&wedged, u"Global\\Wedged-MUTEX", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.forge_lock_word ? "forged lock word" : "holder that never releases");
    Table& t = *c.table;
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, c.mutex_name);
    ASSERT_NE(mutex, nullptr);
    if (c.forge_lock_word) {
      // The lock word names a live thread of another process.
      zyl::platform::LookupSync(mutex, zyl::platform::SyncKind::kMutex)
          ->state()
          ->lock.store(static_cast<uint32_t>(holder.pid()));
    }
    const auto start = std::chrono::steady_clock::now();
    {
      zyl::CShmTableLock lock(t);
      EXPECT_FALSE(lock.held());
      EXPECT_TRUE(FAILED(lock.result()));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(zyl::CShmTableBase::kLockBoundMs) + kHashWait);
    if (c.forge_lock_word)
      zyl::platform::LookupSync(mutex, zyl::platform::SyncKind::kMutex)->state()->lock.store(0);
    CloseHandle(mutex);
  }
  holder.WriteLine("end");
  EXPECT_TRUE(holder.Wait(kHashWait).has_value());
}

}  // namespace
