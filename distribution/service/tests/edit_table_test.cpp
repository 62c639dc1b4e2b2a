// Editing a copy of a project folder step by step: after every change the
// main file is compared as text with what it must hold, so that a change
// writes exactly its own lines and a refused change writes nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>

#include "distribution/service/tests/dcf_fixture.h"
#include "distribution/service/zyl_dist_data.h"
#include "platform/oleaut/bstr.h"

namespace {

// Lets a literal be passed where a BSTR is expected. A temporary lives to the end of the full
// expression, so the string is valid during the call and freed right after it. A callee that needs
// the text later has to copy it.
struct B {
  explicit B(const char16_t* t) : b(SysAllocString(t)) {}
  ~B() { SysFreeString(b); }
  operator BSTR() const { return b; }
  BSTR b;
};

// Each numbered section holds one entry, so the first accepted addition gets number 2. ALARM has a
// blank value and thus no default server.
constexpr const char* kStart =
    "[ServerHosts]\r\nServer1=SRV1 PCA\r\n"
    "[RedundantHosts]\r\nHost1=PCA PCB\r\n"
    "[First-Level-Provider]\r\nALARM= \r\n"
    "[ALARM-Prefix]\r\nPrefix1=TAG SRV1\r\n"
    "[DistributionHosts]\r\nServer1=PCD\r\n";

class EditTableTest : public DcfTest {
 protected:
  void SetUp() override {
    DcfTest::SetUp();
    ASSERT_EQ(mkdir((root() + "/COPY").c_str(), 0755), 0);
    // The file bears the folder's name, which makes it the main file that changes are written
    // into.
    Write("COPY/copy.dcf", kStart);
    HRESULT hr = S_OK;
    data_ = zyl::com::Object<CZylDistData>::New(nullptr, &hr);
    ASSERT_EQ(data_->ReadFromDirectory(File("COPY"), u""), S_OK);
  }
  void TearDown() override {
    if (data_) data_->Release();
    DcfTest::TearDown();
  }
  CZylDistData* data_ = nullptr;
};

TEST_F(EditTableTest, EachStepWritesItsOwnLinesOnly) {
  struct Step {
    const char* name;
    std::function<HRESULT(CZylDistData*)> change;
    HRESULT result;
    std::string file;  // the main file after the step
  };
  // Holds the expected text as it grows. The rows of a braced list are evaluated in order, so a
  // plain file in a row means the text after the last with() above it. Moving a row changes what
  // the rows after it expect.
  std::string file = kStart;
  // Edits the running text and returns a copy for the row. If the searched text is missing, the
  // check fails and the text stays as it was, since replace would throw on npos.
  auto with = [&](const std::string& from, const std::string& to) {
    size_t at = file.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) file.replace(at, from.size(), to);
    return file;
  };
  // The searched lines include their values because Server1= stands in two sections and find stops
  // at the first hit. All expected texts are ready before the first change runs on the object.
  const Step steps[] = {
      {"a new server host", [](CZylDistData* d) { return d->AddServerHost(B(u"srv2"), B(u"pcc")); }, S_OK,
       with("Server1=SRV1 PCA\r\n", "Server1=SRV1 PCA\r\nServer2=SRV2 PCC\r\n")},
      {"the same server host again", [](CZylDistData* d) { return d->AddServerHost(B(u"SRV2"), B(u"PCC")); }, S_OK,
       file},
      {"a conflicting server host", [](CZylDistData* d) { return d->AddServerHost(B(u"SRV2"), B(u"PCX")); }, E_FAIL,
       file},
      {"the pair crossed", [](CZylDistData* d) { return d->AddRedundantHost(B(u"PCB"), B(u"PCA")); }, S_OK, file},
      {"a pair with a member taken", [](CZylDistData* d) { return d->AddRedundantHost(B(u"PCA"), B(u"PCC")); },
       E_FAIL, file},
      {"a new pair", [](CZylDistData* d) { return d->AddRedundantHost(B(u"pce"), B(u"pcf")); }, S_OK,
       with("Host1=PCA PCB\r\n", "Host1=PCA PCB\r\nHost2=PCE PCF\r\n")},
      {"a prefix of a server without host", [](CZylDistData* d) {
         // GHOST has no host, so P9 is refused and uses up no number: the next accepted prefix,
         // P2, is written as Prefix2.
         return d->AddServerPrefix(B(u"ALARM"), B(u"P9"), B(u"GHOST")); }, E_INVALIDARG, file},
      {"a new prefix", [](CZylDistData* d) { return d->AddServerPrefix(B(u"ALARM"), B(u"p2"), B(u"SRV2")); }, S_OK,
       with("Prefix1=TAG SRV1\r\n", "Prefix1=TAG SRV1\r\nPrefix2=P2 SRV2\r\n")},
      {"a listed distribution host", [](CZylDistData* d) { return d->AddDistHost(B(u"pcd")); }, S_OK, file},
      {"a new distribution host", [](CZylDistData* d) { return d->AddDistHost(B(u"pcg")); }, S_OK,
       with("Server1=PCD\r\n", "Server1=PCD\r\nServer2=PCG\r\n")},
      {"the prefix removed", [](CZylDistData* d) { return d->RemoveServerPrefix(B(u"ALARM"), B(u"P2")); }, S_OK,
       with("Prefix2=P2 SRV2\r\n", "")},
      {"a prefix that is not there", [](CZylDistData* d) { return d->RemoveServerPrefix(B(u"ALARM"), B(u"P2")); },
       E_FAIL, file},
      {"the server host removed", [](CZylDistData* d) { return d->RemoveServerHost(B(u"SRV2")); }, S_OK,
       with("Server2=SRV2 PCC\r\n", "")},
      {"a host renamed in other case only", [](CZylDistData* d) { return d->RenameHost(B(u"PCA"), B(u"pca")); },
       E_INVALIDARG, file},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(step.change(data_), step.result) << step.name;
    // Compared after refused steps too, where the file must be the same as before. The checks do
    // not end the loop, so one wrong write also shows in the steps after it; the first name
    // reported is the one to look at.
    EXPECT_EQ(Read("COPY/copy.dcf"), step.file) << step.name;
  }
}

}  // namespace

namespace {

// The XML form of a folder whose path holds "&", and a mirror loaded from
// it: the same document without the file.
TEST_F(EditTableTest, XmlFormOfTheFolderAndItsMirror) {
  ASSERT_EQ(mkdir((root() + "/R&D").c_str(), 0755), 0);
  Write("R&D/r.dcf", kStart);
  HRESULT hr = S_OK;
  CZylDistData* folder = zyl::com::Object<CZylDistData>::New(nullptr, &hr);
  ASSERT_EQ(folder->ReadFromDirectory(File("R&D"), u""), S_OK);
  // Holds what follows the list of files and no path, so the same text serves for the folder and
  // for its mirror. Tables without entries still appear as a pair of tags.
  const std::u16string body =
      u"<FirstLevelProviderTypes>\n<FirstLevelProviderType name=\"ALARM\">\n"
      u"<FirstLevelProvider server=\"\" iid=\"\" default=\"\" >\n<CentralArchiveServers>\n"
      u"</CentralArchiveServers>\n<PrefixCasRelations>\n</PrefixCasRelations>\n</FirstLevelProvider>\n"
      u"<SecondLevelProvider>\n<SecondLevelProviders>\n</SecondLevelProviders>\n</SecondLevelProvider>\n"
      u"<ServerPrefixes>\n<ServerPrefix prefix=\"TAG\" server=\"SRV1\" />\n</ServerPrefixes>\n"
      u"</FirstLevelProviderType>\n</FirstLevelProviderTypes>\n"
      u"<ServerHosts>\n<ServerHost server=\"SRV1\" host=\"PCA\" />\n</ServerHosts>\n"
      u"<RedundantHosts>\n<RedundantHost master=\"PCA\" standby=\"PCB\" />\n</RedundantHosts>\n"
      u"<DistributionHosts>\n<DistributionHost host=\"PCD\" />\n</DistributionHosts>\n"
      u"<Plants>\n</Plants>\n<Areas>\n</Areas>\n<Projects>\n</Projects>\n"
      u"<PreferredServers>\n</PreferredServers>\n<PreferredServer2s>\n</PreferredServer2s>\n</DistData>\n";
  std::u16string path = File("R&D") + u"\\r.dcf";
  // The folder name has to appear escaped in the attribute, or LoadFromXML below could not parse
  // the text.
  path.replace(path.find(u'&'), 1, u"&amp;");
  BSTR xml = nullptr;
  ASSERT_EQ(folder->ToXML(&xml), S_OK);
  // The text is copied by its stored length before the BSTR is freed, and is then used to load the
  // mirror.
  const std::u16string text(xml, SysStringLen(xml));
  SysFreeString(xml);
  EXPECT_EQ(text, u"<DistData>\n<Files>\n<File path=\"" + path + u"\" />\n</Files>\n" + body);
  CZylDistData* mirror = zyl::com::Object<CZylDistData>::New(nullptr, &hr);
  ASSERT_TRUE(mirror->LoadFromXML(text));
  ASSERT_EQ(mirror->ToXML(&xml), S_OK);
  // The mirror was given a document with one File element, yet writes an empty list: the tables
  // are taken over, the paths are not.
  EXPECT_EQ(std::u16string(xml, SysStringLen(xml)), u"<DistData>\n<Files>\n</Files>\n" + body);
  SysFreeString(xml);
  mirror->Release();
  folder->Release();
}

}  // namespace
