// The connection module's small decisions: protocol flags and ids, which
// names mean this computer, and when the local shortcut may be used.
#include "central/access/tibbert/client_connection_module.h"

#include <gtest/gtest.h>

#include "common/registry_util.h"
#include "platform/registry/computer_name.h"
#include "platform/registry/registry_api.h"
#include "tests/support/instance_fixture.h"

namespace {

class ClientModuleTest : public zyl::test::InstanceTest {};

TEST_F(ClientModuleTest, ProtocolFlagsAndIds) {
  // The low word of 0x00010002 is 2, the id that the flag 0 row below expects, so this write has
  // to come before the loop.
  ASSERT_EQ(
      zyl::CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Wow6432Node\\HALVORN\\ZYL\\PAL",
                                   u"DefaultClientProtocol", 0x00010002),
      S_OK);
  // A single bit maps to its position (4 is bit 2, so id 2); two bits at once (3) or a bit past
  // the third (8) give 65535.
  const struct {
    uint32_t flag;
    uint16_t id;
  } to_id[] = {{0, 2}, {1, 0}, {2, 1}, {4, 2}, {3, 65535}, {8, 65535}};
  for (const auto& c : to_id)
    EXPECT_EQ(CCALClientModul::ProtocolIdFromFlag(c.flag), c.id) << c.flag;
  // Ids 0 to 2 give 1 << id and others 0, so 65535 does not lead back to the flag it came from.
  const struct {
    uint16_t id;
    uint32_t flag;
  } to_flag[] = {{0, 1}, {1, 2}, {2, 4}, {3, 0}, {65535, 0}};
  for (const auto& c : to_flag)
    EXPECT_EQ(CCALClientModul::ProtocolFlagFromId(c.id), c.flag) << c.id;
}

TEST_F(ClientModuleTest, NamesOfThisComputer) {
  WCHAR computer[16] = {};
  // Counted in characters with the terminator: 15 for the longest NetBIOS name plus one.
  DWORD size = 16;
  ASSERT_TRUE(GetComputerNameW(computer, &size));
  std::u16string lower(computer);
  for (auto& c : lower) c = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
  const struct {
    const WCHAR* name;
    bool local;
  } cases[] = {{u"Localhost", true},  {u"LOCALHOST", true},  {u"127.0.0.1", true},
               {u"", true},           {nullptr, true},       {computer, true},
               {lower.c_str(), true}, {u"127.0.0.2", false}, {u"otherhost", false}};
  for (const auto& c : cases) {
    // The null row must not reach length(), which would read through the pointer.
    EXPECT_EQ(CCALClientModul::IsLocalName(c.name), c.local)
        << (c.name ? std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name))
                   : "null");
  }
}

TEST_F(ClientModuleTest, ShortcutCanBeSwitchedOff) {
  EXPECT_TRUE(CCALClientModul::IsShortcutAllowed());
  ASSERT_EQ(
      zyl::CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Wow6432Node\\HALVORN\\ZYL\\CAL",
                                   u"DisableCalShortcut", 1),
      S_OK);
  // The same process asks twice, so an answer cached from the first call would fail here.
  EXPECT_FALSE(CCALClientModul::IsShortcutAllowed());
}

}  // namespace
