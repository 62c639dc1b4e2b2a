// Settings of the redundancy control: defaults, corrections, write back.
#include <gtest/gtest.h>

#include "platform/registry/registry_api.h"
#include "redundancy/control/tandrel_settings.h"
#include "tests/support/instance_fixture.h"

namespace {

using namespace zyl::redundancy;

// Checks how the settings are read from the registry and corrected: a test plants values under
// kTandrelSettingsKey, ReadTandrelSettings reports what was missing or corrected,
// LoadTandrelSettings writes the result back, and Stored reads it again. The key does not exist
// when a test begins, so tests about single values call LoadTandrelSettings first; otherwise the
// other values would be missing as well.
class TandrelSettingsTest : public zyl::test::InstanceTest {
 protected:
  static void Put(const WCHAR* name, DWORD value) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kTandrelSettingsKey, name, REG_DWORD, &value,
                              sizeof(value)),
              ERROR_SUCCESS);
  }
  // The fallback 0xDEAD equals none of the values expected here, so a missing value fails the
  // comparison instead of passing for a default.
  static DWORD Stored(const WCHAR* name) { return ReadSettingDword(name, 0xDEADu); }
};

TEST_F(TandrelSettingsTest, MissingKeyGivesDefaultsAndWriteBackCreatesIt) {
  TandrelSettings s;
  const SettingsReadResult r = ReadTandrelSettings(&s);
  EXPECT_TRUE(r.key_missing);
  EXPECT_TRUE(r.NeedsWriteBack());
  EXPECT_EQ(s.CommPort, 1u);
  EXPECT_EQ(s.HealthCheckTimeout, 60000u);
  LoadTandrelSettings();
  EXPECT_EQ(Stored(u"NotifyDelay"), 1000u);
  EXPECT_EQ(Stored(u"Countdown"), 10u);
  // Starts at 9, so the 0 expected below can only come from the stored byte.
  BYTE graceful = 9;
  EXPECT_TRUE(ReadSettingBytes(u"Graceful", &graceful, 1));
  EXPECT_EQ(graceful, 0);
  ReadTandrelSettings(&s);
  EXPECT_FALSE(ReadTandrelSettings(&s).NeedsWriteBack());
}

struct CorrectionCase {
  const char* name;
  std::vector<std::pair<const WCHAR*, DWORD>> stored;
  std::vector<std::pair<const WCHAR*, DWORD>> expected;
};

class TandrelSettingsCorrections : public TandrelSettingsTest,
                                   public ::testing::WithParamInterface<CorrectionCase> {};

TEST_P(TandrelSettingsCorrections, CorrectedAndWrittenBack) {
  LoadTandrelSettings();  // every value present
  for (const auto& [name, value] : GetParam().stored) Put(name, value);
  TandrelSettings s;
  // The plain read has to come before the load below: once the corrected values are written back,
  // there is nothing left to report as corrected.
  EXPECT_TRUE(ReadTandrelSettings(&s).corrected);
  LoadTandrelSettings();
  for (const auto& [name, value] : GetParam().expected) {
    EXPECT_EQ(Stored(name), value);
  }
}

// Both suspend cases end at the product 36 * 5000 = 180000. From 10 * 5000 = 50000 the cycles are
// raised; from 36 * 100 = 3600 the interval is, as the cycles are already at 36.
INSTANTIATE_TEST_SUITE_P(
    Cases, TandrelSettingsCorrections,
    ::testing::Values(CorrectionCase{"RetryCountRaisesTimeout",
                                     {{u"RetryCount", 100}, {u"HealthCheckTimeout", 1000}},
                                     {{u"RetryCount", 200}, {u"HealthCheckTimeout", 20000}}},
                      CorrectionCase{"SuspendProductTooSmall",
                                     {{u"MaxSuspendCycles", 10}, {u"HealthCheckInterval", 5000}},
                                     {{u"MaxSuspendCycles", 36}, {u"HealthCheckInterval", 5000}}},
                      CorrectionCase{"SuspendProductFromInterval",
                                     {{u"MaxSuspendCycles", 36}, {u"HealthCheckInterval", 100}},
                                     {{u"MaxSuspendCycles", 36}, {u"HealthCheckInterval", 5000}}},
                      CorrectionCase{"CountdownRaised", {{u"Countdown", 3}}, {{u"Countdown", 10}}}),
    [](const ::testing::TestParamInfo<CorrectionCase>& info) { return info.param.name; });

TEST_F(TandrelSettingsTest, CommPortZeroAndWrongSizeValues) {
  LoadTandrelSettings();
  Put(u"CommPort", 0);
  // Two bytes of REG_BINARY where a DWORD belongs count as a missing value, and the default 10 is
  // used. A DWORD 3 would end at 10 too, but as a correction, so value_missing below tells the two
  // apart.
  const WORD short_value = 3;
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, kTandrelSettingsKey, u"Countdown", REG_BINARY, &short_value,
                  sizeof(short_value));
  TandrelSettings s;
  const SettingsReadResult r = ReadTandrelSettings(&s);
  EXPECT_EQ(s.CommPort, 0u);  // a pair without serial link
  EXPECT_EQ(s.Countdown, 10u);
  EXPECT_TRUE(r.value_missing);
}

}  // namespace
