// The program's own state document for the diagnosis viewer: this test
// process plays the viewer (TestViewer) while the service runs redundancy
// with an application whose name holds markup and an advised event sink;
// each document is parsed with libxml2.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/comkit/dual_interface.h"
#include "platform/comkit/object.h"
#include "redundancy/control/tests/diagnosis_viewer.h"
#include "redundancy/control/tests/harbek_service_double.h"
#include "redundancy/control/tests/tandrel_service_fixture.h"

namespace {

using namespace tandrel_test;

inline constexpr zyl::com::TypeLibrary kLib{&LIBID_TANDRELLib, 1, 0, u"tandrel.tlb"};
constexpr char16_t kLevelsKey[] = u"SOFTWARE\\HALVORN\\OSTLIN\\DIAGNOSIS\\LEVELS\\Tandrel";

// An application's sink that is always healthy.
class HealthySink : public zyl::com::ObjectRoot, public zyl::com::DualInterface<ITandrel2, kLib> {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<ITandrel2>,
                                            zyl::com::ImplementsVia<IDispatch, ITandrel2>>;
  STDMETHODIMP StateNotification(TandrelEnum) override { return S_OK; }
  STDMETHODIMP HealthCheck(VARIANT*) override { return S_OK; }
};

// An event sink of TandrelContainer that agrees to everything.
class AgreeingEvents : public zyl::com::ObjectRoot, public ITandrel {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<ITandrel>>;
  STDMETHODIMP QuerySetState(TandrelEnum, BSTR) override { return S_OK; }
  STDMETHODIMP PrepareState() override { return S_OK; }
  STDMETHODIMP SetState() override { return S_OK; }
  STDMETHODIMP QueryAlive() override { return S_OK; }
};

class TandrelStateDocumentTest : public TandrelServiceTest {
 protected:
  void SetUp() override {
    TandrelServiceTest::SetUp();
    // QueryAlive every 500 ms: while a viewer runs, each cycle asks for a
    // state document. Only event entries go to the viewer as trace lines.
    // The supervision faults the server while the central communication
    // service does not run: its double runs.
    SetDword(HKEY_LOCAL_MACHINE, kSettingsKey, u"HealthCheckInterval", 500);
    SetDword(HKEY_LOCAL_MACHINE, kLevelsKey, u"DefaultLevel", 0);
    ASSERT_NO_FATAL_FAILURE(harbek_double::InstallHarbek());
    ASSERT_NO_FATAL_FAILURE(harbek_double::StartHarbek());
  }
  void TearDown() override {
    viewer_.Close();
    connect_.reset();
    harbek_double::StopHarbek();
    TandrelServiceTest::TearDown();
  }

  std::optional<StateDocument> StateDocumentWhere(
      const std::function<bool(const StateDocument&)>& wanted) {
    return viewer_.StateDocumentWhere(wanted, 60s, &last_);
  }

  TestViewer viewer_;
  std::string last_;  // the last state document seen, for failure messages
};

TEST_F(TandrelStateDocumentTest, TheServiceDescribesItsApplicationsSinksAndSamples) {
  // The first server of a pair whose partner never comes: master alone,
  // its value sampled by the driver.
  ASSERT_NO_FATAL_FAILURE(Start({u"HOSTA", u"HOSTB"}, 2));
  // An application whose name holds every character that XML reserves.
  const std::u16string name = u"App <&> \"one\" 'two'";
  zyl::com::ComPtr<ITandrel2> sink;
  ASSERT_EQ(zyl::com::CreateObject<HealthySink>(nullptr, sink.out()), S_OK);
  BSTR text = SysAllocString(name.c_str());
  VARIANT none;
  VariantInit(&none);
  LONG cookie = 0;
  ASSERT_EQ(connect_->Connect(sink.get(), &cookie, text, &none), S_OK);
  SysFreeString(text);
  // An event sink of the container counts as a COM client too.
  zyl::com::ComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(CoCreateInstance(CLSID_TandrelContainer, nullptr, CLSCTX_LOCAL_SERVER,
                             IID_IConnectionPointContainer, container.out_void()),
            S_OK);
  zyl::com::ComPtr<IConnectionPoint> point;
  ASSERT_EQ(container->FindConnectionPoint(IID_ITandrel, point.out()), S_OK);
  zyl::com::ComPtr<ITandrel> events;
  ASSERT_EQ(zyl::com::CreateObject<AgreeingEvents>(nullptr, events.out()), S_OK);
  DWORD advised = 0;
  ASSERT_EQ(point->Advise(events.get(), &advised), S_OK);

  ASSERT_TRUE(viewer_.Open());
  std::optional<StateDocument> doc = StateDocumentWhere([](const StateDocument& d) {
    return !d.applications.empty() && d.values.at("Stable") == "1" &&
           d.values.at("NumberOfCOMClients") == "2";
  });
  ASSERT_TRUE(doc.has_value()) << "last state document:\n" << last_ << Log();

  EXPECT_EQ(doc->order, kStateDocumentOrder) << last_;
  ASSERT_EQ(doc->applications.size(), 1u) << last_;
  EXPECT_EQ(zyl::platform::Utf8ToUtf16Lossy(doc->applications[0]["AppString"]), name) << last_;
  char hex[16];
  std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(cookie));
  EXPECT_EQ(doc->applications[0]["Cookie"], hex);
  EXPECT_TRUE(doc->multi_clients.empty());
  EXPECT_EQ(doc->values["NumberOfMultiClients"], "0");
  EXPECT_EQ(doc->values["State"], "2");
  EXPECT_EQ(doc->values["ExternalState"], "2");
  EXPECT_EQ(doc->values["Enabled"], "1");
  EXPECT_EQ(doc->values["Client2PState"], "2");
  // The value counts as stable only while its sample's frequency lies in
  // [1, FreqLevel): the document gives the measured frequency.
  const double frequency = std::stod(doc->values["Frequency"]);
  EXPECT_GE(frequency, 1.0) << last_;
  EXPECT_LT(frequency, 1.001) << last_;
  EXPECT_NE(doc->values["Frequency"].find('.'), std::string::npos) << "six decimals";
  EXPECT_EQ(doc->values["Frequency"].size() - doc->values["Frequency"].find('.'), 7u);

  // Unadvised and disconnected: both leave the document.
  ASSERT_EQ(point->Unadvise(advised), S_OK);
  ASSERT_EQ(connect_->Disconnect(cookie), S_OK);
  doc = StateDocumentWhere([](const StateDocument& d) {
    return d.applications.empty() && d.values.at("NumberOfCOMClients") == "0";
  });
  EXPECT_TRUE(doc.has_value()) << "last state document:\n" << last_;
}

}  // namespace
