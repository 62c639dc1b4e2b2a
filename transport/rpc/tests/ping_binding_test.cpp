// Binding the ping library by name: a complete library fills a binding, a
// missing or incomplete one leaves it empty and not loaded, and two bindings
// of one library each hold it, so giving back one leaves the other usable.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/base/errors.h"
#include "platform/module/module.h"
#include "platform/net/icmp_echo.h"
#include "transport/rpc/provider_support.h"

namespace {

class PingBinding : public ::testing::Test {
 protected:
  void SetUp() override { setenv("ZYL_LIB_DIR", RPC_TEST_LIB_DIR, 1); }
};

struct BindCase {
  const WCHAR* library;
  bool bound;
};

TEST_F(PingBinding, OnlyALibraryWithBothPingsIsBound) {
  const BindCase cases[] = {
      {u"Plonder_x64.dll", true},
      {u"PingHalf_x64.dll", false},  // lacks Cache_PingByName
      {u"NoSuchPing_x64.dll", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(reinterpret_cast<const char*>(c.library));
    rpcpal::PingBinding binding;
    rpcpal::BindPing(c.library, &binding);
    EXPECT_EQ(binding.module != nullptr, c.bound);
    EXPECT_EQ(binding.Cache_PingByIP != nullptr, c.bound);
    EXPECT_EQ(binding.Cache_PingByName != nullptr, c.bound);
    EXPECT_EQ(binding.Cache_PingByNameSecure != nullptr, c.bound);
    // A refused library is given back at once.
    if (!c.bound) { EXPECT_EQ(GetModuleHandleW(c.library), nullptr); }
    rpcpal::UnbindPing(&binding);
    EXPECT_EQ(binding.module, nullptr);
    EXPECT_EQ(binding.Cache_PingByIP, nullptr);
  }
}

TEST_F(PingBinding, EachOfTwoBindingsHoldsTheLibrary) {
  // The library pings for real: this computer must answer its own echo.
  if (!zyl::platform::IcmpEcho().Available()) {
    GTEST_SKIP() << "no ICMP socket can be opened here";
  }
  rpcpal::PingBinding connect_binding, watch_binding;
  rpcpal::BindPing(u"Plonder_x64.dll", &connect_binding);
  rpcpal::BindPing(u"Plonder_x64.dll", &watch_binding);
  ASSERT_NE(connect_binding.Cache_PingByIP, nullptr);
  ASSERT_NE(watch_binding.Cache_PingByIP, nullptr);
  const DWORD address = 0x0A00007F;  // 127.0.0.10
  EXPECT_EQ(connect_binding.Cache_PingByIP(address), S_OK);
  rpcpal::UnbindPing(&connect_binding);
  // The library is still loaded for the other binding and still pings.
  ASSERT_NE(GetModuleHandleW(u"Plonder_x64.dll"), nullptr);
  EXPECT_EQ(watch_binding.Cache_PingByIP(0x0B00007F), S_OK);  // 127.0.0.11
  rpcpal::UnbindPing(&watch_binding);
  EXPECT_EQ(GetModuleHandleW(u"Plonder_x64.dll"), nullptr);
}

}  // namespace
