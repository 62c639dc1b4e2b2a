// The isolation adapter list as the administration appends to it: the
// agent's 1000-byte mapping with its count, written under its "-MUTEX".
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/file_mapping.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/wait.h"
#include "redundancy/control/tandrel_container.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using zyl::redundancy::AppendIsolationAdapter;

// The tests take the agent's part: the fixture creates the named mapping and its mutex, calls
// AppendIsolationAdapter with the mapping's name and reads the result through a view of its own.
// The list is a 4-byte count followed by 6-byte addresses without gaps. Count, SetCount and Entry
// access the view without the mutex, so a test that runs a second thread has to order the accesses
// itself.
constexpr const char16_t* kList = u"Global\\IsolationListUnderTest";

class IsolationListTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    // Backed by no file, so a new mapping starts zeroed and the count begins at 0.
    mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1000, kList);
    ASSERT_NE(mapping_, nullptr);
    mutex_ = CreateMutexW(nullptr, FALSE, u"Global\\IsolationListUnderTest-MUTEX");
    ASSERT_NE(mutex_, nullptr);
    view_ = static_cast<BYTE*>(MapViewOfFile(mapping_, FILE_MAP_WRITE, 0, 0, 1000));
    ASSERT_NE(view_, nullptr);
  }
  // Runs even when an ASSERT in SetUp failed, hence the null checks on members that may never have
  // been set.
  void TearDown() override {
    if (view_ != nullptr) UnmapViewOfFile(view_);
    if (mutex_ != nullptr) CloseHandle(mutex_);
    if (mapping_ != nullptr) CloseHandle(mapping_);
    InstanceTest::TearDown();
  }
  uint32_t Count() {
    uint32_t count = 0;
    std::memcpy(&count, view_, sizeof count);
    return count;
  }
  void SetCount(uint32_t count) { std::memcpy(view_, &count, sizeof count); }
  std::string Entry(uint32_t index) {
    char text[13];
    // Entry 2, for example, starts at byte 4 + 6 * 2 = 16.
    const BYTE* at = view_ + 4 + 6 * index;
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", at[0], at[1], at[2], at[3], at[4], at[5]);
    return text;
  }

  HANDLE mapping_ = nullptr;
  HANDLE mutex_ = nullptr;
  BYTE* view_ = nullptr;
};

TEST_F(IsolationListTest, AddressesAreAppendedInTransmissionOrder) {
  struct Case {
    const char16_t* mac;
    HRESULT result;
    const char* stored;  // nullptr: nothing appended
  };
  // The cases share one list that grows from row to row. In the fourth row the pair "G0" is stored
  // as 00, which gives the first row's address again: a duplicate is appended, not merged. The
  // last three rows have 11, 13 and 0 digits, and only 12 are accepted.
  const Case cases[] = {
      {u"001B21AABBCC", S_OK, "001B21AABBCC"},
      {u"001b21aabbcd", S_OK, "001B21AABBCD"},
      {u"001B21AABBZZ", S_OK, "001B21AABB00"},  // a pair that is no hexadecimal number
      {u"G01B21AABBCC", S_OK, "001B21AABBCC"},
      {u"001B21AABBC", E_INVALIDARG, nullptr},
      {u"001B21AABBCCD", E_INVALIDARG, nullptr},
      {u"", E_INVALIDARG, nullptr},
  };
  uint32_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored != nullptr ? c.stored : "refused"));
    EXPECT_EQ(AppendIsolationAdapter(c.mac, kList), c.result);
    if (c.stored != nullptr) {
      ASSERT_EQ(Count(), ++expected);
      EXPECT_EQ(Entry(expected - 1), c.stored);
    } else {
      EXPECT_EQ(Count(), expected);
    }
  }
}

TEST_F(IsolationListTest, The166thAdapterDoesNotFit) {
  // 165 entries end at byte 4 + 6 * 165 = 994. One more would end exactly at 1000 and is still
  // refused, so 165 is the highest count the append produces.
  for (int i = 0; i < 165; ++i) ASSERT_EQ(AppendIsolationAdapter(u"0A0B0C0D0E0F", kList), S_OK) << i;
  EXPECT_EQ(Count(), 165u);
  BYTE after[1000];
  std::memcpy(after, view_, sizeof after);
  EXPECT_EQ(AppendIsolationAdapter(u"0A0B0C0D0E0F", kList), E_OUTOFMEMORY);
  EXPECT_EQ(std::memcmp(after, view_, sizeof after), 0);
}

TEST_F(IsolationListTest, AForgedCountIsRefusedWithNothingWritten) {
  // 166 is the smallest count above the limit. Such a count gives E_UNEXPECTED, whereas a list
  // that is properly full gives E_OUTOFMEMORY.
  for (uint32_t forged : {0xFFFFFFFFu, 10000u, 166u}) {
    SCOPED_TRACE(forged);
    // The pattern makes a stray write visible anywhere in the mapping; the count is set afterwards
    // because the fill covers it too.
    std::memset(view_, 0x5A, 1000);
    SetCount(forged);
    BYTE before[1000];
    std::memcpy(before, view_, sizeof before);
    EXPECT_EQ(AppendIsolationAdapter(u"001B21AABBCC", kList), E_UNEXPECTED);
    EXPECT_EQ(std::memcmp(before, view_, sizeof before), 0);
  }
}

TEST_F(IsolationListTest, WithoutTheAgentsMappingNothingIsWritten) {
  // A missing mapping counts as success, but the address is still checked: 11 digits are refused
  // even without a list.
  EXPECT_EQ(AppendIsolationAdapter(u"001B21AABBCC", u"Global\\NoSuchIsolationList"), S_OK);
  EXPECT_EQ(AppendIsolationAdapter(u"001B21AABBC", u"Global\\NoSuchIsolationList"), E_INVALIDARG);
}

// A writer that holds the list's mutex (the agent reading it) keeps the
// append waiting; it goes on once the mutex is free.
TEST_F(IsolationListTest, TheAppendWaitsForTheListsMutex) {
  ASSERT_EQ(WaitForSingleObject(mutex_, 0), WAIT_OBJECT_0);
  HRESULT result = E_PENDING;
  std::thread writer([&] { result = AppendIsolationAdapter(u"001B21AABBCC", kList); });
  // The writer cannot finish while this thread owns the mutex; it has
  // mapped the view and waits.
  EXPECT_FALSE(zyl::test::WaitUntil([&] { return Count() != 0; }, std::chrono::milliseconds(300)));
  // The mutex belongs to this thread, so it must be released here and before the join; otherwise
  // the writer would wait on and the join would not return. `result` is read only after the join.
  ReleaseMutex(mutex_);
  writer.join();
  EXPECT_EQ(result, S_OK);
  EXPECT_EQ(Count(), 1u);
}

}  // namespace
