// The driver on its own threads and its multimedia-timer pacer, as the
// program runs it.
#include <gtest/gtest.h>

#include "platform/registry/registry_api.h"
#include "redundancy/control/redundancy_driver.h"
#include "redundancy/control/tandrel_settings.h"
#include "redundancy/control/tests/driver_harness.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace zyl::redundancy;

class DriverThreads : public zyl::test::InstanceTest {};

TEST_F(DriverThreads, TimerPacedDriverEntersItsDefaultStateAlone) {
  const DWORD cooldown = 1000;
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, kTandrelSettingsKey, u"CooldownTime", REG_DWORD, &cooldown,
                  4);
  test::FakeHost host(u"SRV1");
  DriverEnvironment env;
  env.host = &host;
  env.postponed_event_name.clear();
  {
    CRedundancyDriver driver(RCEI_STANDBY, env);
    host.driver = &driver;
    driver.SetDisconnectCountdown(2);
    driver.RPCInput(-1, -1, -1, true);
    // Three outcomes of the driver's own threads, each waited for: the pacer
    // traces the end of the countdown only after it has asked for the
    // default state, and the value is committed by the transition thread.
    const std::string entered = "P2P_DISCONNECT countdown finished -> entering default state 3";
    const auto wait = std::chrono::milliseconds(15000);
    EXPECT_TRUE(zyl::test::WaitUntil([&] { return driver.MyState() == RCEI_STANDBY; }, wait));
    EXPECT_TRUE(zyl::test::WaitUntil([&] { return host.Traced(entered); }, wait));
    EXPECT_TRUE(zyl::test::WaitUntil([&] { return (driver.Committed() & 0x4) != 0; }, wait));
    host.driver = nullptr;
  }
  // Written back when the driver ended.
  EXPECT_EQ(ReadSettingDword(u"CooldownTime", 0), 1000u);
  double level = 0;
  EXPECT_TRUE(ReadSettingBytes(u"FreqLevel", &level, sizeof(level)));
  EXPECT_DOUBLE_EQ(level, 1.001);
}

}  // namespace
