// The program's own state document for the diagnosis viewer: this test
// process plays the viewer (its mapping and started event, the handshake
// with the objects the service made) while the service runs redundancy with
// an application whose name holds markup and an advised event sink; each
// document is parsed with libxml2.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/comkit/dual_interface.h"
#include "platform/comkit/object.h"
#include "platform/kernel/file_mapping.h"
#include "platform/kernel/mutex.h"
#include "redundancy/control/tests/harbek_service_double.h"
#include "redundancy/control/tests/tandrel_service_fixture.h"

namespace {

using namespace tandrel_test;

inline constexpr zyl::com::TypeLibrary kLib{&LIBID_TANDRELLib, 1, 0, u"tandrel.tlb"};
constexpr size_t kMappingChars = 32768;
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

// A state document as libxml2 read it.
struct StateDocument {
  std::vector<std::string> order;              // the value elements, in document order
  std::map<std::string, std::string> values;   // their texts
  std::vector<std::map<std::string, std::string>> applications;  // CFireInstance attributes
  std::vector<std::map<std::string, std::string>> multi_clients;  // Multiclient attributes
};

std::string Text(const xmlChar* text) { return text != nullptr ? reinterpret_cast<const char*>(text) : ""; }

std::vector<std::map<std::string, std::string>> Items(xmlNodePtr list, const char* name) {
  std::vector<std::map<std::string, std::string>> items;
  for (xmlNodePtr item = list->children; item != nullptr; item = item->next) {
    if (item->type != XML_ELEMENT_NODE) continue;
    std::map<std::string, std::string> attributes;
    attributes["element"] = Text(item->name);
    for (xmlAttrPtr a = item->properties; a != nullptr; a = a->next) {
      xmlChar* value = xmlGetProp(item, a->name);
      attributes[Text(a->name)] = Text(value);
      xmlFree(value);
    }
    EXPECT_EQ(attributes["element"], name);
    items.push_back(std::move(attributes));
  }
  return items;
}

// Null when the text is no well-formed state document.
std::optional<StateDocument> ParseStateDocument(const std::u16string& document) {
  const std::string utf8 = zyl::platform::Utf16ToUtf8Lossy(document);
  xmlDocPtr doc = xmlReadMemory(utf8.data(), static_cast<int>(utf8.size()), "state.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) return std::nullopt;
  std::optional<StateDocument> out;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  xmlChar* type = xmlGetProp(root, reinterpret_cast<const xmlChar*>("type"));
  if (Text(root->name) == "Data" && Text(type) == "2") {
    out.emplace();
    for (xmlNodePtr child = root->children; child != nullptr; child = child->next) {
      if (child->type != XML_ELEMENT_NODE) continue;
      const std::string name = Text(child->name);
      if (name == "CFireInstances") {
        out->applications = Items(child, "CFireInstance");
      } else if (name == "MultiClients") {
        out->multi_clients = Items(child, "Multiclient");
      } else {
        xmlChar* text = xmlNodeGetContent(child);
        out->order.push_back(name);
        out->values[name] = Text(text);
        xmlFree(text);
      }
    }
  }
  xmlFree(type);
  xmlFreeDoc(doc);
  return out;
}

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
    StopViewer();
    connect_.reset();
    harbek_double::StopHarbek();
    TandrelServiceTest::TearDown();
  }

  // The viewer's own objects, then the service's handshake objects.
  void StartViewer() {
    mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kMappingChars * 2,
                                  u"Global\\Tandrel:DiagData");
    started_ = CreateEventW(nullptr, TRUE, TRUE, u"Global\\Tandrel:DiagAppStarted");
    ready_ = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, u"Global\\Tandrel:DiagReadyForUpdate");
    update_ = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Tandrel:DiagUpdateAvailable");
    sync_ = OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\Tandrel:DiagSync");
    ASSERT_TRUE(mapping_ && started_ && ready_ && update_ && sync_);
  }
  void StopViewer() {
    for (HANDLE* h : {&mapping_, &started_, &ready_, &update_, &sync_}) {
      if (*h != nullptr) CloseHandle(*h);
      *h = nullptr;
    }
  }
  // The next document of any type (empty when none came in time).
  std::u16string NextDocument(DWORD wait_ms) {
    SetEvent(ready_);
    if (WaitForSingleObject(update_, wait_ms) != WAIT_OBJECT_0) return {};
    if (WaitForSingleObject(sync_, wait_ms) != WAIT_OBJECT_0) return {};
    auto* view = static_cast<const char16_t*>(MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 0));
    std::u16string document;
    if (view != nullptr) document.assign(view, std::char_traits<char16_t>::length(view));
    UnmapViewOfFile(view);
    ReleaseMutex(sync_);
    return document;
  }
  // The first state document for which `wanted` holds, within `wait`;
  // every state document on the way must parse.
  std::optional<StateDocument> StateDocumentWhere(const std::function<bool(const StateDocument&)>& wanted,
                                                  std::chrono::milliseconds wait = 60s) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      const std::u16string document = NextDocument(5000);
      if (document.find(u"<Data type=\"2\">") == std::u16string::npos) continue;
      last_ = zyl::platform::Utf16ToUtf8Lossy(document);
      std::optional<StateDocument> parsed = ParseStateDocument(document);
      EXPECT_TRUE(parsed.has_value()) << "not well-formed:\n" << last_;
      if (!parsed) return std::nullopt;
      if (wanted(*parsed)) return parsed;
    }
    return std::nullopt;
  }

  HANDLE mapping_ = nullptr, started_ = nullptr, ready_ = nullptr, update_ = nullptr, sync_ = nullptr;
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
  ASSERT_EQ(CoCreateInstance(CLSID_TandrelContainer, nullptr, CLSCTX_LOCAL_SERVER, IID_IConnectionPointContainer,
                             container.out_void()),
            S_OK);
  zyl::com::ComPtr<IConnectionPoint> point;
  ASSERT_EQ(container->FindConnectionPoint(IID_ITandrel, point.out()), S_OK);
  zyl::com::ComPtr<ITandrel> events;
  ASSERT_EQ(zyl::com::CreateObject<AgreeingEvents>(nullptr, events.out()), S_OK);
  DWORD advised = 0;
  ASSERT_EQ(point->Advise(events.get(), &advised), S_OK);

  ASSERT_NO_FATAL_FAILURE(StartViewer());
  std::optional<StateDocument> doc = StateDocumentWhere([](const StateDocument& d) {
    return !d.applications.empty() && d.values.at("Stable") == "1" && d.values.at("NumberOfCOMClients") == "2";
  });
  ASSERT_TRUE(doc.has_value()) << "last state document:\n" << last_ << Log();

  const std::vector<std::string> kOrder = {
      "State", "PartnerState", "ExternalState", "Preference", "Validation", "PartnerValidation",
      "NumberOfMultiClients", "NumberOfCOMClients", "NumberOfAS", "NumberOfPartnerAS", "NumberOfASProvider",
      "NumberOfPartnerASProvider", "PartnerClientID", "PartnerServerID", "Client2PState", "Server2PState",
      "SerialConnected", "SecondaryLANConnected", "Stable", "ASStable", "PrefCertainty", "Frequency",
      "ASFrequency", "UptimeLeft", "Enabled", "OstlinRunning", "BrewmarkRunning", "WayfoldRunning",
      "FAULTPostPoned", "FAULTPostPonedPartner", "OstlinNeedsSynchronization", "OstlinIsSynchronized",
      "BrewmarkNeedsSynchronization", "BrewmarkIsSynchronized", "WayfoldNeedsSynchronization",
      "WayfoldIsSynchronized"};
  EXPECT_EQ(doc->order, kOrder) << last_;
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
