// The application string that the redundancy state clients receive: this
// computer, "!Ostlin!" while an event sink is advised, then the connected
// applications with a name, in connection order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/apartment/com_apartment.h"
#include "platform/comkit/com_ptr.h"
#include "platform/comkit/dual_interface.h"
#include "platform/comkit/object.h"
#include "platform/oleaut/bstr.h"
#include "redundancy/control/app_connect.h"
#include "redundancy/control/tandrel_container.h"
#include "redundancy/control/tandrel_module.h"
#include "tandrel.h"
#include "tests/support/instance_fixture.h"

namespace {

using zyl::redundancy::Applications;
using zyl::redundancy::EventSinkCount;

inline constexpr zyl::com::TypeLibrary kLib{&LIBID_TANDRELLib, 1, 0, u"tandrel.tlb"};

class QuietSink : public zyl::com::ObjectRoot, public zyl::com::DualInterface<ITandrel2, kLib> {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<ITandrel2>,
                                            zyl::com::ImplementsVia<IDispatch, ITandrel2>>;
  STDMETHODIMP StateNotification(TandrelEnum) override { return S_OK; }
  STDMETHODIMP HealthCheck(VARIANT*) override { return S_OK; }
};

class ApplicationStringTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  }
  void TearDown() override {
    Applications().DisconnectingAll();
    CoUninitialize();
    InstanceTest::TearDown();
  }
  LONG Connect(const char16_t* name) {
    zyl::com::ComPtr<ITandrel2> sink;
    EXPECT_EQ(zyl::com::CreateObject<QuietSink>(nullptr, sink.out()), S_OK);
    BSTR text = SysAllocString(name);
    LONG cookie = 0;
    EXPECT_EQ(Applications().Connect(sink.get(), nullptr, &cookie, text, nullptr), S_OK);
    SysFreeString(text);
    return cookie;
  }
};

TEST_F(ApplicationStringTest, NamedApplicationsInOrderAndTheEventSinks) {
  // The module the connections ask (the program's run is not needed: the
  // computer name stays empty and redundancy does not run, so no
  // application is called).
  zyl::redundancy::CServiceModule module;
  EXPECT_EQ(Applications().ApplicationString(), u"");
  const LONG mixer = Connect(u"Mixer");
  Connect(u"");
  Connect(u"OstlinRT");  // only while the runtime runs
  Connect(u"Archive");
  EXPECT_EQ(Applications().ApplicationString(), u"\\Mixer\\Archive");
  EventSinkCount().fetch_add(1);
  Applications().MarkRebuild();
  EXPECT_EQ(Applications().ApplicationString(), u"\\!Ostlin!\\Mixer\\Archive");
  EventSinkCount().fetch_sub(1);
  EXPECT_EQ(Applications().Disconnect(mixer), S_OK);
  EXPECT_EQ(Applications().ApplicationString(), u"\\Archive");
  EXPECT_EQ(Applications().Count(), 3u);
}

// The first text behind the colon binds the process; others are refused.
TEST(DisplayNameTest, TheFirstNameBehindTheColonIsKept) {
  using zyl::redundancy::CheckDisplayName;
  EXPECT_EQ(CheckDisplayName(nullptr), E_FAIL);
  EXPECT_EQ(CheckDisplayName(u"TandrelContainer"), E_INVALIDARG);
  EXPECT_EQ(CheckDisplayName(u"Tandrel:A"), S_OK);
  EXPECT_EQ(CheckDisplayName(u"Tandrel:a"), S_OK);
  EXPECT_EQ(CheckDisplayName(u"Other:A"), S_OK);
  EXPECT_EQ(CheckDisplayName(u"Tandrel:b"), E_ACCESSDENIED);
  EXPECT_EQ(CheckDisplayName(u"Tandrel:A:b"), E_ACCESSDENIED);
}

}  // namespace
