// Settings of the redundancy state server: defaults, ranges, write back.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "platform/registry/registry_api.h"
#include "redundancy/state/mossgrave_settings.h"
#include "tests/support/instance_fixture.h"

namespace {

using namespace zyl::redundancy;

class MossgraveSettingsTest : public zyl::test::InstanceTest {
 protected:
  // ASSERT_EQ returns only from this helper, which must therefore return void; after a failed
  // write the calling test records the failure but runs on.
  static void Put(const WCHAR* name, DWORD value) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kMossgraveSettingsKey, name, REG_DWORD, &value,
                              sizeof(value)),
              ERROR_SUCCESS);
  }
  // The result of the read is ignored: a value that does not exist leaves 0xDEAD in place, so that
  // number in a test means "not stored".
  static DWORD Stored(const WCHAR* name) {
    DWORD value = 0xDEAD;
    DWORD size = sizeof(value);
    RegGetValueW(HKEY_LOCAL_MACHINE, kMossgraveSettingsKey, name, RRF_RT_REG_DWORD, nullptr,
                 &value, &size);
    return value;
  }
};

TEST_F(MossgraveSettingsTest, MissingKeyIsCreatedWithTheDefaults) {
  const MossgraveSettings s = LoadMossgraveSettings();
  EXPECT_EQ(s.SyncTimeout, 6000u);
  EXPECT_EQ(s.SnapshotWaitMs(), 30000u);
  EXPECT_EQ(Stored(u"SyncTimeout"), 6000u);
  EXPECT_EQ(Stored(u"MaxSuppress"), 5u);
  EXPECT_EQ(Stored(u"SyncLimit"), 10u);
  EXPECT_EQ(Stored(u"ServerTTL"), 60u);
  MossgraveSettings again;
  // A second read finds nothing left to write, which shows that the first load stored a complete
  // set within the ranges.
  EXPECT_FALSE(ReadMossgraveSettings(&again).NeedsWriteBack());
}

TEST_F(MossgraveSettingsTest, OneMissingValueWritesAllBack) {
  // ServerTTL is left out on purpose. The load must add it as 60 while the stored 2000 and 3 stay
  // as they are, not fall back to defaults.
  Put(u"SyncTimeout", 2000);
  Put(u"MaxSuppress", 0);
  Put(u"SyncLimit", 3);
  MossgraveSettings s;
  EXPECT_TRUE(ReadMossgraveSettings(&s).value_missing);
  LoadMossgraveSettings();
  EXPECT_EQ(Stored(u"SyncTimeout"), 2000u);
  EXPECT_EQ(Stored(u"SyncLimit"), 3u);
  EXPECT_EQ(Stored(u"ServerTTL"), 60u);
  // The snapshot waits at least two periods.
  EXPECT_EQ(LoadMossgraveSettings().SnapshotWaitMs(), 4000u);
}

struct RangeCase {
  const char* name;
  const WCHAR* value;
  DWORD stored;
  DWORD in_force;
  bool written_back;
};

// The base fixture already is a gtest Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class MossgraveSettingsRanges : public MossgraveSettingsTest,
                                public ::testing::WithParamInterface<RangeCase> {};

TEST_P(MossgraveSettingsRanges, ClampedAndWrittenBackOnlyForTheTiming) {
  const RangeCase& c = GetParam();
  // Without this load the other values would be missing, and that alone causes a write back,
  // hiding whether the clamping did.
  LoadMossgraveSettings();  // every value present
  Put(c.value, c.stored);
  const MossgraveSettings s = LoadMossgraveSettings();
  // The string_view makes these comparisons go by text instead of by pointer. Any name not listed
  // falls through to ServerTTL, so a case for a new setting needs its own branch.
  const DWORD MossgraveSettings::*field =
      c.value == std::u16string_view(u"SyncTimeout")   ? &MossgraveSettings::SyncTimeout
      : c.value == std::u16string_view(u"MaxSuppress") ? &MossgraveSettings::MaxSuppress
      : c.value == std::u16string_view(u"SyncLimit")   ? &MossgraveSettings::SyncLimit
                                                       : &MossgraveSettings::ServerTTL;
  EXPECT_EQ(s.*field, c.in_force);
  // A SyncTimeout of 500 is raised to 1000 and stored as 1000, whereas a SyncLimit of 15 counts as
  // 10 but stays 15 in the registry.
  EXPECT_EQ(Stored(c.value), c.written_back ? c.in_force : c.stored);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MossgraveSettingsRanges,
    ::testing::Values(RangeCase{"SyncTimeoutLow", u"SyncTimeout", 500, 1000, true},
                      RangeCase{"SyncTimeoutHigh", u"SyncTimeout", 70000, 60000, true},
                      RangeCase{"MaxSuppressHigh", u"MaxSuppress", 40, 30, true},
                      RangeCase{"MaxSuppressZero", u"MaxSuppress", 0, 0, false},
                      RangeCase{"SyncLimitZero", u"SyncLimit", 0, 1, false},
                      RangeCase{"SyncLimitHigh", u"SyncLimit", 15, 10, false},
                      RangeCase{"ServerTTLLow", u"ServerTTL", 3, 5, false},
                      RangeCase{"ServerTTLOff", u"ServerTTL", 0xFFFFFFFFu, 0xFFFFFFFFu, false}),
    [](const ::testing::TestParamInfo<RangeCase>& info) { return info.param.name; });

// The switch is off while the value is absent, and each Put shows in the next call without a load
// in between.
TEST_F(MossgraveSettingsTest, DebugIsReadEachTimeAndNeverWritten) {
  EXPECT_FALSE(MossgraveDebugSetting());
  LoadMossgraveSettings();
  EXPECT_EQ(Stored(u"Debug"), 0xDEADu);  // not written
  Put(u"Debug", 1);
  EXPECT_TRUE(MossgraveDebugSetting());
  Put(u"Debug", 0);
  EXPECT_FALSE(MossgraveDebugSetting());
}

}  // namespace
