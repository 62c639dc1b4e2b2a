// The redundancy LAN settings: stored from an XML text, the change event,
// texts that are too long or not XML, and the wait for the partner's IP.
#include "monitor/plonder/redundant_lan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/registry/registry_api.h"
#include "tests/support/instance_fixture.h"

namespace {

using namespace std::chrono_literals;

// The tests write their values straight into this key, with the 32-bit view spelled out in the
// path, so it must stay the key that ReadRedundantLanText and WaitForPartnerIP read.
constexpr const WCHAR* kKey =
    u"Software\\Wow6432Node\\HALVORN\\Redundancy\\Tandrel\\Settings\\RedundantLan";

// The byte count includes the terminator: 255 characters are stored as 512 bytes. A failed ASSERT
// here returns from this helper only, and the calling test runs on.
void SetText(const WCHAR* name, const std::u16string& value) {
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKey, name, REG_SZ, value.c_str(),
                            static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
            ERROR_SUCCESS);
}

// A failed read becomes "(none)", which keeps it apart from a value that is present but empty, as
// the external entity case expects.
std::u16string Stored(const WCHAR* name) {
  std::u16string text;
  return SUCCEEDED(plonder::ReadRedundantLanText(name, &text)) ? text : u"(none)";
}

class RedundantLanTest : public zyl::test::InstanceTest {};

TEST_F(RedundantLanTest, SettingsFromXmlStoreTheLanMacAndSignalTheChange) {
  // Manual reset: a successful wait leaves the event signalled, so each case has to clear it
  // itself.
  HANDLE changed = CreateEventW(nullptr, TRUE, FALSE, u"Global\\RC-Settings-Change");
  ASSERT_NE(changed, nullptr);
  // The cases run in order on one registry: a row that stores no MAC expects the one left by the
  // row before it.
  struct Case {
    const char16_t* xml;
    HRESULT result;
    const char16_t* mac;  // stored afterwards
    bool signalled;
  } cases[] = {
      {u"<Settings><SerialPort>COM2</SerialPort><SecondaryLanMac>00-1A-2B-3C-4D-5E</"
       u"SecondaryLanMac>"
       u"<AnlagenBusLanMac>00-11-22-33-44-55</AnlagenBusLanMac></Settings>",
       S_OK, u"00-1A-2B-3C-4D-5E", true},
      // Without the element the MAC stays and the change is still announced.
      {u"<Settings><SerialPort>COM1</SerialPort></Settings>", S_OK, u"00-1A-2B-3C-4D-5E", true},
      {u"<Settings><Inner><SecondaryLanMac>AA:BB:CC:DD:EE:FF</SecondaryLanMac></Inner></Settings>",
       S_OK, u"AA:BB:CC:DD:EE:FF", true},
      {u"<Settings><SecondaryLanMac>", HRESULT_FROM_WIN32(ERROR_INVALID_DATA), u"AA:BB:CC:DD:EE:FF",
       false},
      {u"not xml at all", HRESULT_FROM_WIN32(ERROR_INVALID_DATA), u"AA:BB:CC:DD:EE:FF", false},
      // An external entity is neither fetched nor expanded.
      {u"<!DOCTYPE s [<!ENTITY x SYSTEM "
       u"\"file:///etc/hostname\">]><s><SecondaryLanMac>&x;</SecondaryLanMac></s>",
       S_OK, u"", true},
  };
  for (const Case& c : cases) {
    // Without this the signal of the third case would still be set when the invalid texts are
    // checked for none.
    ResetEvent(changed);
    EXPECT_EQ(plonder::StoreRedundancySettings(c.xml), c.result);
    EXPECT_EQ(Stored(u"MAC"), c.mac);
    // A zero time-out only polls, so the event must already be set when StoreRedundancySettings
    // returns.
    EXPECT_EQ(WaitForSingleObject(changed, 0),
              c.signalled ? WAIT_OBJECT_0 : static_cast<DWORD>(WAIT_TIMEOUT));
  }
  CloseHandle(changed);
  EXPECT_EQ(plonder::StoreRedundancySettings(nullptr), E_INVALIDARG);
  // Without anyone waiting for the change the settings are stored all the same.
  EXPECT_EQ(plonder::StoreRedundancySettings(u"<s><SecondaryLanMac>01</SecondaryLanMac></s>"),
            S_OK);
  EXPECT_EQ(Stored(u"MAC"), u"01");
}

TEST_F(RedundantLanTest, TextsAreReadUpTo255Characters) {
  std::u16string text;
  EXPECT_EQ(plonder::ReadRedundantLanText(u"IP", &text), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  // 255 characters are the longest text accepted; one more has to fail, not come back cut short.
  SetText(u"IP", std::u16string(255, u'1'));
  EXPECT_EQ(plonder::ReadRedundantLanText(u"IP", &text), S_OK);
  EXPECT_EQ(text.size(), 255u);
  SetText(u"IP", std::u16string(256, u'1'));
  EXPECT_TRUE(FAILED(plonder::ReadRedundantLanText(u"IP", &text)));
}

TEST_F(RedundantLanTest, ThePartnerIPIsAwaitedWithinTheLimit) {
  std::u16string text = u"untouched";
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(plonder::WaitForPartnerIP(300, &text), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  // Only the lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(text, u"untouched");
  SetText(u"PartnerIP", u"");
  EXPECT_EQ(plonder::WaitForPartnerIP(300, &text), E_FAIL) << "present but empty";
  // Written while the caller waits: the next poll finds it.
  HRESULT waited = E_UNEXPECTED;
  // The thread writes waited and text by reference, so both may be read only after the join. The
  // value may be written before or after its first poll; either order passes.
  std::thread waiter([&] { waited = plonder::WaitForPartnerIP(10000, &text); });
  SetText(u"PartnerIP", u"192.168.7.2");
  waiter.join();
  EXPECT_EQ(waited, S_OK);
  EXPECT_EQ(text, u"192.168.7.2");
}

}  // namespace
