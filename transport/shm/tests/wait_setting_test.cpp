// The channel's wait settings as the provider reads them from the registry.
#include <gtest/gtest.h>

#include <string>

#include "platform/registry/registry_api.h"
#include "tests/support/instance_fixture.h"
#include "transport/shm/sh_mem_base.h"
#include "transport/shm/tests/shm_sides.h"

namespace {

// The fixture gives the tests a private instance, so the values written below belong to that
// instance.
class ShmWaitSettingTest : public zyl::test::InstanceTest {};

// One stored value: its registry type, its number and the wait that ReadWaitSetting must then
// give.
struct StoredCase {
  const char* what;
  DWORD type;
  DWORD value;
  DWORD expected;
};

TEST_F(ShmWaitSettingTest, OnlyAUsableDwordReplacesTheDefault) {
  const StoredCase cases[] = {
      {"one millisecond", REG_DWORD, 1, 1},
      {"two seconds", REG_DWORD, 2000, 2000},
      {"the largest allowed", REG_DWORD, gorlin::kMaxWaitMs, gorlin::kMaxWaitMs},
      {"zero", REG_DWORD, 0, gorlin::kDefaultWaitMs},
      {"above the largest", REG_DWORD, gorlin::kMaxWaitMs + 1, gorlin::kDefaultWaitMs},
      {"infinite", REG_DWORD, 0xFFFFFFFFu, gorlin::kDefaultWaitMs},
      {"binary", REG_BINARY, 2000, gorlin::kDefaultWaitMs},
  };
  // Both settings go through the same cases, each starting from a missing value.
  for (const WCHAR* name : {gorlin::kConnectTimeoutValue, gorlin::kSendTimeoutValue}) {
    EXPECT_EQ(gorlin::ReadWaitSetting(name), gorlin::kDefaultWaitMs) << "missing";
    for (const StoredCase& c : cases) {
      // Each case overwrites the previous one with the same four bytes of storage, so the binary
      // case differs from "two seconds" in its type alone: 2000 as REG_BINARY must give the
      // default.
      ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, gorlin::kSettingsKey, name, c.type, &c.value,
                                sizeof c.value),
                ERROR_SUCCESS);
      EXPECT_EQ(gorlin::ReadWaitSetting(name), c.expected) << c.what;
    }
    // The size counts the terminator: (4 + 1) * 2 = 10 bytes.
    const std::u16string text = u"2000";
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, gorlin::kSettingsKey, name, REG_SZ, text.c_str(),
                              static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    EXPECT_EQ(gorlin::ReadWaitSetting(name), gorlin::kDefaultWaitMs) << "text";
    // A wait of 0 removes the value, which leaves the name as it was before its round.
    ASSERT_TRUE(gorlin_test::SetWaitSetting(name, 0));
    EXPECT_EQ(gorlin::ReadWaitSetting(name), gorlin::kDefaultWaitMs) << "removed";
  }
}

// Each setting is read under its own name.
TEST_F(ShmWaitSettingTest, TheTwoWaitsAreSeparateSettings) {
  // Only the connect wait is stored; a reader that mixed up the names would give 1500 for the send
  // wait as well.
  ASSERT_TRUE(gorlin_test::SetWaitSetting(gorlin::kConnectTimeoutValue, 1500));
  EXPECT_EQ(gorlin::ReadWaitSetting(gorlin::kConnectTimeoutValue), 1500u);
  EXPECT_EQ(gorlin::ReadWaitSetting(gorlin::kSendTimeoutValue), gorlin::kDefaultWaitMs);
}

}  // namespace
