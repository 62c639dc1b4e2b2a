// The object map: insertion with the computer's facts, updates of the data
// part, removal, lists and single facts.
#include "agent/object_map.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent/computer_map.h"
#include "agent/tests/map_test_host.h"
#include "discovery/xml/xml_dom.h"
#include "tests/support/instance_fixture.h"

namespace zyl::agent {
namespace {

using test::ComputerXml;
using test::RecordingMapHost;
using test::TakeText;

// Builds object descriptions as XML, puts them into an object map and checks what the map stores,
// answers and removes. Each test starts with a computer map that knows PCA, with an address and
// mask, while the local computer is PCB. The object map works on that computer map, from which an
// inserted object takes its network facts. `Insert` and `Info` wrap the two calls that nearly
// every test makes, and expect the XML to load and the fact to exist.
std::u16string ObjectXml(const std::u16string& fq_name, const std::u16string& data) {
  return u"<UBXObject><Header><FQName>" + fq_name + u"</FQName><Event>Created</Event></Header>" +
         data + u"</UBXObject>";
}

class ObjectMapTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    // The host and both maps get the same local name, PCB, which later decides which objects count
    // as local.
    computers_ = std::make_unique<CComputerMap>(&host_, host_.localName);
    ASSERT_EQ(computers_->reset(), S_OK);
    xml::xmlNode node;
    ASSERT_EQ(xml::xmlLoad(
                  ComputerXml(u"PCA", u"192.168.17.5", u"<SecMode>65537</SecMode>").c_str(), &node),
              S_OK);
    bool is_new = false;
    // PCA must be known before any object is inserted, because the objects' domain, address and
    // mask are expected to come from this entry.
    ASSERT_EQ(computers_->addComputer(u"PCA", &node, &is_new, nullptr), S_OK);
    objects_ = std::make_unique<CObjectMap>(computers_.get(), host_.localName);
  }
  void TearDown() override {
    // The object map goes first because it was given a raw pointer to the computer map. The
    // computer map in turn is shut down while `host_`, which it also points to, still exists.
    objects_.reset();
    computers_->shutdown(false);
    computers_.reset();
    InstanceTest::TearDown();
  }
  HRESULT Insert(const std::u16string& fq_name,
                 const std::u16string& data = u"<Data><State>1</State></Data>",
                 CUBXObject** object = nullptr) {
    xml::xmlNode node;
    // EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns a
    // value.
    EXPECT_EQ(xml::xmlLoad(ObjectXml(fq_name, data).c_str(), &node), S_OK);
    return objects_->insertObject(node, object);
  }
  std::u16string Info(DWORD id, const WCHAR* what) {
    BSTR text = nullptr;
    // Use this only for facts that must exist. Tests that expect an error call `getObjectInfo`
    // directly.
    EXPECT_EQ(objects_->getObjectInfo(id, what, &text), S_OK) << "asked for a fact";
    return TakeText(text);
  }

  RecordingMapHost host_;
  std::unique_ptr<CComputerMap> computers_;
  std::unique_ptr<CObjectMap> objects_;
};

TEST_F(ObjectMapTest, InsertionAddsTheHeaderAndTheComputersFacts) {
  CUBXObject* object = nullptr;
  // The name is written `pca` although the computer was added as PCA, so the facts are found only
  // if the lookup ignores case.
  ASSERT_EQ(Insert(u"pca:TYPE_PROJECT:Plant:", u"<Data><State>Running</State></Data>", &object),
            S_OK);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->state, u"Running");
  EXPECT_EQ(object->domain, u"WORKGROUP");
  EXPECT_EQ(object->ipSegmentText, u"192.168.17.0/24");
  const std::u16string all = Info(object->objectID, u"All");
  // `ObjectXml` put an Event into the header; it belongs to the message and must not stay in the
  // stored object.
  EXPECT_EQ(all.find(u"<Event>"), std::u16string::npos);
  // The identifier is assigned at insertion, so the expected element is built from the object and
  // not written as a constant.
  const std::string id = std::to_string(object->objectID);
  const std::u16string id_element =
      u"<ObjectID>" + std::u16string(id.begin(), id.end()) + u"</ObjectID>";
  for (const std::u16string& part :
       {std::u16string(u"<Display>Normal</Display>"), std::u16string(u"<IP>192.168.17.5</IP>"),
        std::u16string(u"<Mask>255.255.255.0</Mask>"),
        std::u16string(u"<Domain>WORKGROUP</Domain>"), std::u16string(u"<SecMode>65537</SecMode>"),
        id_element})
    EXPECT_NE(all.find(part), std::u16string::npos);

  // An object of an unknown computer is still inserted, without network facts.
  ASSERT_EQ(Insert(u"PCZ:TYPE_PROJECT:Plant:", u"<Data/>", &object), S_OK);
  // PCZ was not added to the computer map, so there is no mask to copy and no IP element either.
  EXPECT_EQ(object->mask, 0u);
  EXPECT_EQ(Info(object->objectID, u"All").find(u"<IP>"), std::u16string::npos);

  xml::xmlNode nameless;
  ASSERT_EQ(xml::xmlLoad(u"<UBXObject><Header/><Data/></UBXObject>", &nameless), S_OK);
  EXPECT_EQ(objects_->insertObject(nameless, &object), E_INVALIDARG);
  // `object` still pointed to the PCZ object before this call, so null proves that a failed
  // insertion clears the output.
  EXPECT_EQ(object, nullptr);
}

TEST_F(ObjectMapTest, ADuplicateNameFailsAndStillUsesAnIdentifier) {
  CUBXObject* first = nullptr;
  CUBXObject* third = nullptr;
  ASSERT_EQ(Insert(u"PCA:T:One:", u"<Data/>", &first), S_OK);
  // Copied now because the object is removed further down and `first` must not be used after that.
  const DWORD first_id = first->objectID;
  EXPECT_EQ(Insert(u"PCA:T:One:"), E_FAIL);
  ASSERT_EQ(Insert(u"PCA:T:Two:", u"<Data/>", &third), S_OK);
  // The refused duplicate used up `first_id + 1`. Identifiers may therefore have gaps, and code
  // must not take them for a count.
  EXPECT_EQ(third->objectID, first_id + 2);
  EXPECT_EQ(objects_->count(), 2u);
  EXPECT_EQ(objects_->removeObject(u"PCA:T:One:"), S_OK);
  // Removal by name must also take the object out of the lookup by identifier.
  EXPECT_EQ(objects_->findByID(first_id, nullptr), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  EXPECT_EQ(objects_->removeObject(u"PCA:T:One:"), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
}

TEST_F(ObjectMapTest, UpdatesChangeOnlyTheDataPart) {
  // `result` is S_OK when something changed and S_FALSE when nothing did. State is the one child
  // that an update may add; other children are replaced only if the stored Data has them.
  // Attributes are both changed and added. `data` and `state` are checked together, as the object
  // keeps the state in a field of its own beside the XML.
  struct Case {
    const char* what;
    std::u16string stored;
    std::u16string update;
    HRESULT result;
    std::u16string data;  // the stored Data afterwards
    std::u16string state;
  } cases[] = {
      {"state changes", u"<Data><State>1</State><Port>8</Port></Data>",
       u"<Data><State>2</State></Data>", S_OK, u"<Data><State>2</State><Port>8</Port></Data>",
       u"2"},
      {"state is appended", u"<Data><Port>8</Port></Data>", u"<Data><State>2</State></Data>", S_OK,
       u"<Data><Port>8</Port><State>2</State></Data>", u"2"},
      {"a known child is replaced, names without regard to case",
       u"<Data><State>1</State><Port>8</Port></Data>", u"<Data><PORT a=\"1\">9</PORT></Data>", S_OK,
       u"<Data><State>1</State><PORT a=\"1\">9</PORT></Data>", u"1"},
      {"children the stored Data lacks change nothing", u"<Data><State>1</State></Data>",
       u"<Data><Other>3</Other></Data>", S_FALSE, u"<Data><State>1</State></Data>", u"1"},
      {"an equal value changes nothing", u"<Data><State>1</State></Data>",
       u"<Data><State>1</State></Data>", S_FALSE, u"<Data><State>1</State></Data>", u"1"},
      {"an attribute changes", u"<Data v=\"1\"><State>1</State></Data>", u"<Data v=\"2\"/>", S_OK,
       u"<Data v=\"2\"><State>1</State></Data>", u"1"},
      {"a missing attribute is added", u"<Data><State>1</State></Data>", u"<Data w=\"x\"/>", S_OK,
       u"<Data w=\"x\"><State>1</State></Data>", u"1"},
      {"an update without Data", u"<Data><State>1</State></Data>", u"<Other/>", S_FALSE,
       u"<Data><State>1</State></Data>", u"1"},
      {"an object without Data", u"", u"<Data><State>2</State></Data>", S_FALSE, u"", u""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The objects of earlier rows stay in the map, so each row needs its own name: ObjectA,
    // ObjectB and so on. A repeated name would make the insertion fail.
    const std::u16string fq_name =
        u"PCA:T:Object" + std::u16string(1, static_cast<char16_t>(u'A' + n++)) + u":";
    CUBXObject* object = nullptr;
    ASSERT_EQ(Insert(fq_name, c.stored, &object), S_OK);
    // Kept to show at the end of the row that the update left the header alone.
    const std::u16string header_before = Info(object->objectID, u"Header");
    xml::xmlNode update;
    ASSERT_EQ(xml::xmlLoad((u"<UBXObject>" + c.update + u"</UBXObject>").c_str(), &update), S_OK);
    EXPECT_EQ(object->updateByXML(update), c.result);
    EXPECT_EQ(object->state, c.state);
    BSTR data = nullptr;
    // Called directly and not through `Info`, because the last row has no Data and the call must
    // then fail with an empty text. The lower-case `data` also checks that the fact's name is
    // matched without regard to case.
    const HRESULT has_data = objects_->getObjectInfo(object->objectID, u"data", &data);
    EXPECT_EQ(TakeText(data), c.data);
    EXPECT_EQ(SUCCEEDED(has_data), !c.data.empty());
    EXPECT_EQ(Info(object->objectID, u"Header"), header_before);
  }
}

TEST_F(ObjectMapTest, RemovalPerComputerAndOfForeignObjects) {
  ASSERT_EQ(Insert(u"PCA:T:One:"), S_OK);
  ASSERT_EQ(Insert(u"pca:T:Two:"), S_OK);
  ASSERT_EQ(Insert(u"PCB:T:Local:"), S_OK);
  ASSERT_EQ(Insert(u"pcb:T:LocalToo:"), S_OK);
  ASSERT_EQ(Insert(u"PCC:T:Other:"), S_OK);
  // Five objects are in the map; the two of PCA go, whichever case their names use, and three
  // stay.
  ASSERT_EQ(objects_->removeComputerObjects(u"Pca"), S_OK);
  EXPECT_EQ(objects_->count(), 3u);
  // With `true` the local computer's objects are spared: PCC's goes, and the two of PCB stay
  // although one is spelled `pcb`. With `false` below nothing is spared.
  ASSERT_EQ(objects_->removeAll(true), S_OK);
  EXPECT_EQ(objects_->count(), 2u);
  EXPECT_EQ(objects_->find(u"PCB:T:Local:", nullptr), S_OK);
  EXPECT_EQ(objects_->find(u"pcb:T:LocalToo:", nullptr), S_OK);
  ASSERT_EQ(objects_->removeAll(false), S_OK);
  EXPECT_EQ(objects_->count(), 0u);
}

TEST_F(ObjectMapTest, ListsFactsAndDisplay) {
  CUBXObject* named = nullptr;
  CUBXObject* nameless = nullptr;
  ASSERT_EQ(Insert(u"PCA:TYPE_PROJECT:Plant:", u"<Data><State>1</State></Data>", &named), S_OK);
  // Differs from the first object only by the missing last colon, so the map takes it as another
  // name.
  ASSERT_EQ(Insert(u"PCA:TYPE_PROJECT:Plant", u"<Data><State>1</State></Data>", &nameless), S_OK);
  ASSERT_EQ(Insert(u"PCB:TYPE_PROJECT:Mine:"), S_OK);

  xml::xmlNode request;
  ASSERT_EQ(
      xml::xmlLoad(u"<GetObjectList><Filter><Name>Plant</Name><NetIP>192.168.17.0</NetIP></Filter>"
                   u"</GetObjectList>",
                   &request),
      S_OK);
  BSTR list = nullptr;
  ASSERT_EQ(objects_->getObjectList(&request, &list), S_OK);
  const std::u16string text = TakeText(list);
  EXPECT_NE(text.find(u"<FQName>PCA:TYPE_PROJECT:Plant:</FQName>"), std::u16string::npos);
  EXPECT_EQ(text.find(u"<FQName>PCA:TYPE_PROJECT:Plant</FQName>"), std::u16string::npos)
      << "a name without its last colon has no name part";
  EXPECT_EQ(text.find(u"Mine"), std::u16string::npos);

  DWORD count = 0;
  // `list` can be used again because `TakeText` has taken over the previous string.
  ASSERT_EQ(objects_->getLocalObjectList(&list, &count), S_OK);
  // Only the PCB object is local.
  EXPECT_EQ(count, 1u);
  // `rfind` with start position 0 can match only at the beginning, so this is a prefix check.
  EXPECT_EQ(TakeText(list).rfind(u"<UBXObjectList><UBXObject>", 0), 0u);

  EXPECT_EQ(Info(named->objectID, u"name"), u"Plant");
  EXPECT_EQ(Info(named->objectID, u"Type"), u"TYPE_PROJECT");
  EXPECT_EQ(Info(named->objectID, u"COMPUTER"), u"PCA");
  EXPECT_EQ(Info(named->objectID, u"Domain"), u"WORKGROUP");
  EXPECT_EQ(Info(named->objectID, u"FQName"), u"PCA:TYPE_PROJECT:Plant:");
  EXPECT_EQ(Info(named->objectID, u"State"), u"1");
  EXPECT_EQ(Info(named->objectID, u"Data"), u"<Data><State>1</State></Data>");
  BSTR text_out = nullptr;
  // Two different failures: the object exists but the fact is unknown, or, in the next line, no
  // object has the identifier.
  EXPECT_EQ(objects_->getObjectInfo(named->objectID, u"Color", &text_out), E_NOTIMPL);
  EXPECT_EQ(objects_->getObjectInfo(1, u"Name", &text_out), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));

  // The call goes by computer, so it also reaches the object whose name part can't be read, and it
  // accepts `pca` for PCA.
  ASSERT_EQ(objects_->setDisplayOfComputer(u"pca", u"Disconnected"), S_OK);
  EXPECT_NE(Info(named->objectID, u"Header").find(u"<Display>Disconnected</Display>"),
            std::u16string::npos);
  EXPECT_NE(Info(nameless->objectID, u"Header").find(u"<Display>Disconnected</Display>"),
            std::u16string::npos);
}

}  // namespace
}  // namespace zyl::agent
