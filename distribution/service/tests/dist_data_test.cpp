// CZylDistData over a project folder of ".dcf" files: which files are read
// and in which order, the lookups of the multiplexers, the shapes of the
// lists and tables, the changes written into the files, and the XML form
// read back by a fresh object.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "distribution/service/tests/dcf_fixture.h"
#include "distribution/service/tests/fixture_project.h"
#include "distribution/service/tests/variant_rows.h"
#include "distribution/service/zyl_dist_data.h"
#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "platform/oleaut/variant.h"
#include "platform/registry/computer_name.h"

namespace {

using Texts = std::vector<std::u16string>;

// An owned BSTR argument or result.
class Bstr {
 public:
  Bstr() = default;
  // A null text gives a null BSTR, because SysAllocString returns null for null. The
  // preferred-server cases build their absent hosts this way. An empty text gives a BSTR of length
  // zero instead, which is not the same argument.
  explicit Bstr(const char16_t* text) : b_(SysAllocString(text)) {}
  ~Bstr() { SysFreeString(b_); }
  // Two copies would free the same string twice, so a Bstr stays with its scope and is handed on
  // as a raw BSTR or by out().
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  // Frees the held string before the call that fills it, so one object can serve many lookups.
  // Because the old value is gone, a later check of text() cannot pass on a result left from an
  // earlier call.
  BSTR* out() {
    SysFreeString(b_);
    b_ = nullptr;
    return &b_;
  }
  BSTR get() const { return b_; }
  // The length comes from SysStringLen, not from a terminator. Null reads as empty text here, so a
  // check that must tell the two apart has to use get().
  std::u16string text() const { return b_ ? std::u16string(b_, SysStringLen(b_)) : std::u16string(); }

 private:
  BSTR b_ = nullptr;
};

// Owns a VARIANT from VariantInit to VariantClear. An array whose pointer is stored in it belongs
// to it from then on and is destroyed together with its strings, so the tests do not destroy the
// arrays they build.
class Var {
 public:
  Var() { VariantInit(&v_); }
  ~Var() { VariantClear(&v_); }
  // VariantClear leaves VT_EMPTY behind. A test that expects VT_EMPTY after a call therefore sees
  // what that call left, not the array of the call before.
  VARIANT* out() {
    VariantClear(&v_);
    return &v_;
  }
  const VARIANT& get() const { return v_; }

 private:
  VARIANT v_;
};

// Builds the folder PRJ and an object that has read nothing yet. Each test decides when to call
// ReadProject, so it can rewrite or delete files first, or work on the object while it is still
// empty.
class DistDataTest : public DcfTest {
 protected:
  void SetUp() override {
    DcfTest::SetUp();
    mkdir((root() + "/PRJ").c_str(), 0755);
    Write("PRJ/prj.dcf", kFixtureProject);
    // SRV1 PCA repeats an entry that prj.dcf has too. Since the host is the same, the read goes
    // on, unlike with PCZ in the conflict test. The CFG type and its server in the "<?XML>" form
    // come from this file.
    Write("PRJ/a.dcf",
          "[ServerHosts]\r\nServer1=SRV1 PCA\r\nServer9=<?XML>Cfg-A PCX\r\n"
          "[First-Level-Provider]\r\nCFG=\r\n[CFG-First]\r\nServer=<?XML>Cfg-A\r\n"
          "[CFG-Prefix]\r\nPrefix1=XP <?XML>Cfg-A\r\n");
    // The extension begins with ".dcf" but is longer. The file gives SRV1 another host, so reading
    // it would show up in the lookup of SRV1.
    Write("PRJ/x.dcfx", "[ServerHosts]\r\nServer1=SRV1 ELSEWHERE\r\n");
    // The upper-case extension must still count as ".dcf". PCZ as a distribution host also marks
    // whether this last file was reached.
    Write("PRJ/Z.DCF", "[DistributionHosts]\r\nServer1=pcz\r\n");
    data_ = zyl::com::Object<CZylDistData>::New(nullptr, &hr_);
    ASSERT_EQ(hr_, S_OK);
  }
  void TearDown() override {
    // TearDown runs even when a fatal assertion ended SetUp early, so the pointer may still be
    // null here.
    if (data_ != nullptr) data_->Release();
    DcfTest::TearDown();
  }
  HRESULT ReadProject() { return data_->ReadFromDirectory(File("PRJ"), u""); }

  HRESULT hr_ = S_OK;
  CZylDistData* data_ = nullptr;
};

TEST_F(DistDataTest, MainFileByFolderNameThenTheOthersAndNoDcfx) {
  ASSERT_EQ(ReadProject(), S_OK);
  // The folder is PRJ and the file prj.dcf, so the main file is found without regard to case. Of
  // the four files on disk three are listed, which is also the count in the trace below.
  EXPECT_EQ(data_->Files(), (Texts{File("PRJ") + u"\\prj.dcf", File("PRJ") + u"\\a.dcf", File("PRJ") + u"\\Z.DCF"}));
  Bstr h1, h2;
  ASSERT_EQ(data_->LookupServer(Bstr(u"srv1").get(), h1.out(), h2.out()), S_OK);
  EXPECT_EQ(h1.text(), u"PCA");  // not the host of x.dcfx
  EXPECT_EQ(traces_->Matching(u"CZylDistData::ReadFromDirectory - Dir:").size(), 1u);
  EXPECT_EQ(traces_->Matching(u"Number of dcf files:3").size(), 1u);
}

TEST_F(DistDataTest, WithoutAFileNamedLikeTheFolderTheFirstFoundIsMain) {
  Write("PRJ/prj.dcf", "");
  ASSERT_EQ(unlink((root() + "/PRJ/prj.dcf").c_str()), 0);
  ASSERT_EQ(ReadProject(), S_OK);
  // With prj.dcf gone, the read still succeeds on the remaining files, and a.dcf takes the first
  // place, which is that of the main file.
  EXPECT_EQ(data_->Files().front(), File("PRJ") + u"\\a.dcf");
}

TEST_F(DistDataTest, AConflictStopsLaterFilesAndKeepsEarlierEntries) {
  // prj.dcf has already placed SRV1 on PCA, so Server1=SRV1 PCZ is the conflict. Server6 stands
  // before it and is kept. Server7 stands after it in the same section and is dropped. The file
  // itself is not added to Files().
  Write("PRJ/a.dcf", "[ServerHosts]\r\nServer6=NEWSRV PCN\r\nServer1=SRV1 PCZ\r\nServer7=AFTER PCN\r\n[Area]\r\nA9=X\r\n");
  EXPECT_EQ(ReadProject(), E_FAIL);
  EXPECT_EQ(data_->Files(), (Texts{File("PRJ") + u"\\prj.dcf"}));
  Bstr h1, h2;
  EXPECT_EQ(data_->LookupServer(Bstr(u"NEWSRV").get(), h1.out(), h2.out()), S_OK);
  EXPECT_EQ(data_->LookupServer(Bstr(u"AFTER").get(), h1.out(), h2.out()), E_INVALIDARG);
  // Later sections of the failing file are read; later files are not.
  Var hosts;
  ASSERT_EQ(data_->GetDistHosts(hosts.out()), S_OK);
  // A read that had reached Z.DCF would have added a row for PCZ. The single row PCD shows that it
  // stopped before that file.
  EXPECT_EQ(RowsOf(hosts.get()), (std::vector<Texts>{{u"PCD"}}));
}

TEST_F(DistDataTest, AFolderWithoutDcfFilesIsNotFound) {
  mkdir((root() + "/EMPTY").c_str(), 0755);
  // ERROR_FILE_NOT_FOUND is 2, which HRESULT_FROM_WIN32 turns into 0x80070002, the number expected
  // in the trace on the next line.
  EXPECT_EQ(data_->ReadFromDirectory(File("EMPTY"), u""), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(traces_->Matching(u"FAILED:0x80070002").size(), 1u);
}

TEST_F(DistDataTest, LookupPrefixTable) {
  ASSERT_EQ(ReadProject(), S_OK);
  // The three texts are checked for failing rows too: a refused lookup must leave server and hosts
  // empty, not half filled.
  struct Case {
    const char16_t* prefix;
    const char16_t* type;
    HRESULT hr;
    const char16_t* server;
    const char16_t* host1;
    const char16_t* host2;
  };
  // TAG and TAGX both lead TAGX_1. The longer one is tried first, so the answer is SRV1 and not
  // the SRVX of TAG. With TAG_1, TAGX does not match and TAG gives SRVX. A prefix that matches
  // nothing, such as "::TAG", falls to the default server of its type, and fails if the type has
  // none, as Q does under EMPTY.
  const Case cases[] = {
      {u"@local::TAG", u"ALARM", E_ABORT, u"", u"", u""},
      {u"x@defaulty", u"ALARM", S_OK, u"SRV1", u"PCA", u"PCB"},
      {u"AREA7::SRV1::", u"ALARM", S_OK, u"SRV1", u"PCA", u"PCB"},   // A::B:: is looked up as B::
      {u"SRV1::TAG_9", u"ALARM", S_OK, u"SRV1", u"PCA", u"PCB"},     // leading part
      {u"::TAG", u"ALARM", S_OK, u"SRV1", u"PCA", u"PCB"},           // not reduced; default server
      {u"tag", u"alarm", S_OK, u"SRVX", u"PCB", u"PCA"},             // exact
      {u"TAGX", u"ALARM", S_OK, u"SRV1", u"PCA", u"PCB"},            // exact beats leading TAG
      {u"TAGX_1", u"ALARM", S_OK, u"SRV1", u"PCA", u"PCB"},          // longest prefix first
      {u"TAG_1", u"ALARM", S_OK, u"SRVX", u"PCB", u"PCA"},
      {u"ORPHAN.1", u"ALARM", S_OK, u"NOHOST", u"", u""},            // server without a host
      {u"pfx 1.A", u"ALARM", S_OK, u"SRV 1", u"PCC", u""},           // bracketed, no pair
      {u"xp", u"cfg", S_OK, u"<?XML>Cfg-A", u"PCX", u""},            // keeps its case
      {u"Q", u"EMPTY", E_INVALIDARG, u"", u"", u""},                 // no default server
      {u"@default", u"EMPTY", E_INVALIDARG, u"", u"", u""},
      {u"TAG", u"NOTYPE", E_INVALIDARG, u"", u"", u""},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message. Each char16_t is narrowed to char, so a prefix in the
    // table should stay within ASCII to be readable.
    SCOPED_TRACE(std::string(c.prefix, c.prefix + std::char_traits<char16_t>::length(c.prefix)));
    Bstr server, h1, h2;
    EXPECT_EQ(data_->LookupPrefix(Bstr(c.prefix).get(), Bstr(c.type).get(), server.out(), h1.out(), h2.out()),
              c.hr);
    EXPECT_EQ(server.text(), c.server);
    EXPECT_EQ(h1.text(), c.host1);
    EXPECT_EQ(h2.text(), c.host2);
  }
  Bstr server, h1, h2;
  // A missing input is an invalid argument, while a missing output pointer is E_POINTER. Callers
  // can tell the two mistakes apart by the code.
  EXPECT_EQ(data_->LookupPrefix(nullptr, Bstr(u"ALARM").get(), server.out(), h1.out(), h2.out()), E_INVALIDARG);
  EXPECT_EQ(data_->LookupPrefix(Bstr(u"TAG").get(), Bstr(u"ALARM").get(), nullptr, h1.out(), h2.out()), E_POINTER);
  EXPECT_EQ(traces_->Matching(u"CZylDistData::LookupPrefix Prefix:TAGX_1 ServerType:ALARM returns 0x00000000").size(),
            1u);
}

TEST_F(DistDataTest, ServerCentralDefaultAndLocalLookups) {
  ASSERT_EQ(ReadProject(), S_OK);
  Bstr server, h1, h2;
  // The partner rule: host 1 is the server's own host.
  ASSERT_EQ(data_->LookupServer(Bstr(u"cas1").get(), h1.out(), h2.out()), S_OK);
  EXPECT_EQ(h1.text() + u"," + h2.text(), u"PCA,PCB");
  // The central rule: the pair in configured order.
  ASSERT_EQ(data_->LookupCentralServer(Bstr(u"ALARM").get(), nullptr, server.out(), h1.out(), h2.out()), S_OK);
  // The configured pair is PCB, PCA, as GetRedundantHosts lists it in a later test. The same CAS1
  // therefore comes back as PCA,PCB from LookupServer, which starts with the server's own host,
  // and as PCB,PCA from here.
  EXPECT_EQ(server.text() + u"," + h1.text() + u"," + h2.text(), u"CAS1,PCB,PCA");
  ASSERT_EQ(data_->LookupDefaultServer(Bstr(u"ALARM").get(), server.out(), h1.out(), h2.out()), S_OK);
  EXPECT_EQ(server.text() + u"," + h1.text() + u"," + h2.text(), u"SRV1,PCA,PCB");
  EXPECT_EQ(data_->LookupDefaultServer(Bstr(u"EMPTY").get(), server.out(), h1.out(), h2.out()), E_INVALIDARG);
  // The same server is a success in LookupPrefix, where ORPHAN.1 yields NOHOST with empty hosts.
  // Asked for directly, a server without a host is an error.
  EXPECT_EQ(data_->LookupServer(Bstr(u"NOHOST").get(), h1.out(), h2.out()), E_INVALIDARG);

  Bstr prefix;
  ASSERT_EQ(data_->LookupLocalServerPrefix(Bstr(u"ALARM").get(), prefix.out()), S_OK);
  EXPECT_EQ(prefix.text(), u"AREA1::LOC");
  EXPECT_EQ(data_->LookupLocalServerPrefix(Bstr(u"EMPTY").get(), prefix.out()), E_FAIL);
  // Checks the pointer itself, since text() would be empty for an empty string as well: on failure
  // the output must be null.
  EXPECT_EQ(prefix.get(), nullptr);
  Bstr area;
  // The area is the part before "::" in the server's prefix: LOCALSRV is entered under AREA1::LOC,
  // which gives AREA1. SRVX is entered under TAG, which has no "::", so the call below succeeds
  // with an empty area.
  ASSERT_EQ(data_->GetAreaOfServer(Bstr(u"ALARM").get(), Bstr(u"localsrv").get(), area.out()), S_OK);
  EXPECT_EQ(area.text(), u"AREA1");
  ASSERT_EQ(data_->GetAreaOfServer(Bstr(u"ALARM").get(), Bstr(u"SRVX").get(), area.out()), S_OK);
  EXPECT_EQ(area.text(), u"");

  Bstr dflt, central, iid, host;
  ASSERT_EQ(data_->ReadFirstLevelServer(Bstr(u"ALARM").get(), dflt.out(), central.out(), iid.out(), host.out(),
                                        server.out()),
            S_OK);
  EXPECT_EQ(dflt.text() + u"," + central.text() + u"," + host.text() + u"," + server.text(), u"SRV1,CAS1,PCA,SRV1");
  EXPECT_EQ(iid.text(), u"{11111111-2222-3333-4444-555555555555}");

  Var second;
  ASSERT_EQ(data_->GetSecondLevelServer(Bstr(u"ALARM").get(), second.out()), S_OK);
  // Each row holds a server and its two hosts, the server's own host first. SRVX runs on PCB and
  // SRV1 on PCA, so the one redundant pair appears in both orders.
  EXPECT_EQ(RowsOf(second.get()), (std::vector<Texts>{{u"SRVX", u"PCB", u"PCA"}, {u"SRV1", u"PCA", u"PCB"}}));
}

TEST_F(DistDataTest, MultiLookupsAnswerPerElement) {
  ASSERT_EQ(ReadProject(), S_OK);
  Var prefixes;
  Texts input = {u"TAG", u"@local", u"TAGX_1"};
  SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, 3);
  BSTR* data = static_cast<BSTR*>(array->pvData);
  for (size_t i = 0; i < 3; ++i) data[i] = SysAllocString(input[i].c_str());
  // out() clears the VARIANT before type and array are set. From the assignment of parray on,
  // prefixes owns the array and its three strings.
  VARIANT* in = prefixes.out();
  in->vt = VT_ARRAY | VT_BSTR;
  in->parray = array;
  Var servers, h1s, h2s, errors;
  // S_FALSE says that the call worked but not for each element. "@local" is refused with E_ABORT
  // in the errors array, and empty texts hold its place in the other arrays, so index i means the
  // same input in all of them.
  ASSERT_EQ(data_->LookupPrefixMulti(Bstr(u"ALARM").get(), prefixes.get(), servers.out(), h1s.out(), h2s.out(),
                                     errors.out()),
            S_FALSE);
  EXPECT_EQ(ListOf(servers.get()), (Texts{u"SRVX", u"", u"SRV1"}));
  EXPECT_EQ(ListOf(h1s.get()), (Texts{u"PCB", u"", u"PCA"}));
  EXPECT_EQ(ListOf(h2s.get()), (Texts{u"PCA", u"", u"PCB"}));
  ASSERT_EQ(errors.get().vt, VT_ARRAY | VT_I4);
  LONG* codes = static_cast<LONG*>(errors.get().parray->pvData);
  EXPECT_EQ(codes[0], S_OK);
  EXPECT_EQ(codes[1], E_ABORT);
  EXPECT_EQ(codes[2], S_OK);

  Var bad;
  // A VARIANT that is no array of strings fails the call as a whole, with no answers per element.
  bad.out()->vt = VT_I4;
  EXPECT_EQ(data_->LookupPrefixMulti(Bstr(u"ALARM").get(), bad.get(), servers.out(), h1s.out(), h2s.out(),
                                     errors.out()),
            E_INVALIDARG);
  Var names;
  SAFEARRAY* list = SafeArrayCreateVector(VT_BSTR, 0, 2);
  static_cast<BSTR*>(list->pvData)[0] = SysAllocString(u"SRV1");
  static_cast<BSTR*>(list->pvData)[1] = SysAllocString(u"NOPE");
  names.out()->vt = VT_ARRAY | VT_BSTR;
  // A second out() would clear the type that was just set, so the array is put in through get().
  const_cast<VARIANT&>(names.get()).parray = list;
  ASSERT_EQ(data_->LookupServerMulti(names.get(), h1s.out(), h2s.out(), errors.out()), S_FALSE);
  EXPECT_EQ(ListOf(h1s.get()), (Texts{u"PCA", u""}));
  EXPECT_EQ(static_cast<LONG*>(errors.get().parray->pvData)[1], E_INVALIDARG);
}

TEST_F(DistDataTest, ListsTablesAndPreferredServers) {
  ASSERT_EQ(ReadProject(), S_OK);
  Var v;
  ASSERT_EQ(data_->GetServerTypes(v.out()), S_OK);
  // EMPTY is listed although it has no prefixes. GetServerPrefixes answers for it with S_FALSE and
  // VT_EMPTY, in place of an array with no rows.
  EXPECT_EQ(ListOf(v.get()), (Texts{u"ALARM", u"EMPTY", u"CFG"}));
  ASSERT_EQ(data_->GetServerPrefixes(Bstr(u"ALARM").get(), v.out()), S_OK);
  std::vector<Texts> rows = RowsOf(v.get());
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows.front(), (Texts{u"AREA1::LOC", u"LOCALSRV"}));  // longest first
  EXPECT_EQ(rows.back(), (Texts{u"TAG", u"SRVX"}));
  EXPECT_EQ(data_->GetServerPrefixes(Bstr(u"EMPTY").get(), v.out()), S_FALSE);
  EXPECT_EQ(v.get().vt, VT_EMPTY);
  ASSERT_EQ(data_->GetRedundantHosts(v.out()), S_OK);
  EXPECT_EQ(RowsOf(v.get()), (std::vector<Texts>{{u"PCB", u"PCA"}}));
  ASSERT_EQ(data_->GetServerHost(v.out()), S_OK);
  WCHAR name[32];
  DWORD size = 32;
  // On input size is the room in the buffer, on return the length without the terminator. The
  // comparison with row 4 below can therefore build its text from name and size.
  ASSERT_TRUE(GetComputerNameW(name, &size));
  rows = RowsOf(v.get());
  EXPECT_EQ(rows[4], (Texts{u"LOCALSRV", std::u16string(name, size)}));
  ASSERT_EQ(data_->GetPlant(v.out()), S_OK);
  EXPECT_EQ(ListOf(v.get()), (Texts{u"PLANT A", u"PLANT B"}));
  Bstr text;
  ASSERT_EQ(data_->GetOwnPlant(text.out()), S_OK);
  EXPECT_EQ(text.text(), u"PLANT A");
  ASSERT_EQ(data_->GetOwnProject(text.out()), S_OK);
  EXPECT_EQ(text.text(), u"PRJ1");
  ASSERT_EQ(data_->GetDefaultArea(text.out()), S_OK);
  EXPECT_EQ(text.text(), u"HALL1");

  struct Case {
    const char16_t* client;
    const char16_t* host1;
    const char16_t* host2;
    HRESULT hr;
    const char16_t* preferred;
  };
  // OS9 gets PCA although its hosts come in lower case and as PCB, PCA, so neither case nor order
  // of the pair matters. An unknown pair is E_FAIL, half a pair is E_INVALIDARG, and no pair at
  // all is accepted, as for OS8.
  const Case cases[] = {
      {u"os7", u"PCA", u"PCB", S_OK, u""},  // "???"
      {u"OS8", nullptr, nullptr, S_OK, u"PCB"},
      {u"OS9", u"pcb", u"pca", S_OK, u"PCA"},
      {u"OS9", u"PCA", u"PCC", E_FAIL, u""},
      {u"OS9", nullptr, u"PCA", E_INVALIDARG, u""},
  };
  for (const Case& c : cases) {
    Bstr preferred;
    Bstr h1(c.host1), h2(c.host2);
    EXPECT_EQ(data_->GetPreferredServer2(Bstr(c.client).get(), c.host1 ? h1.get() : nullptr,
                                         c.host2 ? h2.get() : nullptr, preferred.out()),
              c.hr);
    EXPECT_EQ(preferred.text(), c.preferred);
  }
  ASSERT_EQ(data_->GetPreferredServers(v.out()), S_OK);
  EXPECT_EQ(RowsOf(v.get()), (std::vector<Texts>{{u"PCA", u"PCB", u"", u"PCA"}}));
  ASSERT_EQ(data_->GetPreferredServers2(v.out()), S_OK);
  EXPECT_EQ(RowsOf(v.get()).size(), 2u);
}

TEST_F(DistDataTest, EmptyObjectAnswersEmptyShapes) {
  Var v;
  EXPECT_EQ(data_->GetServerTypes(v.out()), S_OK);
  EXPECT_EQ(v.get().vt, VT_EMPTY);
  // With nothing read, these three tables answer S_FALSE and the group below answers S_OK, both
  // with VT_EMPTY. A caller must look at the type of the VARIANT before using the array, whatever
  // the success code.
  for (auto method : {&CZylDistData::GetRedundantHosts, &CZylDistData::GetServerHost, &CZylDistData::GetDistHosts}) {
    EXPECT_EQ((data_->*method)(v.out()), S_FALSE);
    EXPECT_EQ(v.get().vt, VT_EMPTY);
  }
  for (auto method : {&CZylDistData::GetPreferredServers, &CZylDistData::GetPreferredServers2, &CZylDistData::GetPlant,
                      &CZylDistData::GetProject}) {
    EXPECT_EQ((data_->*method)(v.out()), S_OK);
    EXPECT_EQ(v.get().vt, VT_EMPTY);
  }
  Bstr text;
  EXPECT_EQ(data_->GetDefaultArea(text.out()), E_FAIL);
  EXPECT_EQ(data_->GetOwnPlant(text.out()), S_OK);
  EXPECT_EQ(text.text(), u"");
  EXPECT_EQ(data_->GetServerTypes(nullptr), E_POINTER);
  ASSERT_EQ(data_->ToXML(text.out()), S_OK);
  // The 28 characters are the first three lines: 10, 7 and 8 characters plus three line ends.
  EXPECT_EQ(text.text().substr(0, 28), u"<DistData>\n<Files>\n</Files>\n");
}

TEST_F(DistDataTest, ChangesGoIntoTheMainFileAndReadBack) {
  ASSERT_EQ(ReadProject(), S_OK);
  EXPECT_EQ(data_->AddServerHost(Bstr(u"srv 2").get(), Bstr(u"pc 2").get()), S_OK);
  EXPECT_EQ(data_->AddServerHost(Bstr(u"SRV1").get(), Bstr(u"PCZ").get()), E_FAIL);
  // The server must have a host before it can get a prefix, so SRV 2 is entered first. GHOST has
  // none, and its prefix is refused on the next line.
  EXPECT_EQ(data_->AddServerPrefix(Bstr(u"ALARM").get(), Bstr(u"p2").get(), Bstr(u"SRV 2").get()), S_OK);
  EXPECT_EQ(data_->AddServerPrefix(Bstr(u"ALARM").get(), Bstr(u"p3").get(), Bstr(u"GHOST").get()), E_INVALIDARG);
  EXPECT_EQ(data_->AddRedundantHost(Bstr(u"pca").get(), Bstr(u"pcb").get()), S_OK);  // crossed: same pair
  EXPECT_EQ(data_->AddRedundantHost(Bstr(u"PCA").get(), Bstr(u"PCC").get()), E_FAIL);
  EXPECT_EQ(data_->AddRedundantHost(Bstr(u"PC 2").get(), Bstr(u"PC 3").get()), S_OK);
  EXPECT_EQ(data_->RemoveRedundantHost(Bstr(u"nobody").get()), S_OK);
  // The names differ in case alone and count as the same host, so there is nothing to rename.
  EXPECT_EQ(data_->RenameHost(Bstr(u"PCA").get(), Bstr(u"pca").get()), E_INVALIDARG);
  EXPECT_EQ(data_->SetPlant(Bstr(u"").get()), E_INVALIDARG);
  EXPECT_EQ(data_->SetPlant(nullptr), E_POINTER);
  EXPECT_EQ(data_->AddDistHost(Bstr(u"pcd").get()), S_OK);  // listed already: one line
  std::string main = Read("PRJ/prj.dcf");
  // Names are written in upper case, and those with a space go into angle brackets so that server
  // and host can be told apart. The key is Server6 even though a.dcf holds a Server9, so the
  // numbers of other files do not count here.
  EXPECT_NE(main.find("Server6=<SRV 2> <PC 2>\r\n"), std::string::npos);
  // ALARM had six prefixes, so the new one becomes Prefix7. The refused P3 takes no number.
  EXPECT_NE(main.find("Prefix7=P2 <SRV 2>\r\n"), std::string::npos);
  EXPECT_NE(main.find("Host2=PC 2 PC 3\r\n"), std::string::npos);
  EXPECT_EQ(main.find("Server2=PCD"), std::string::npos);

  // A fresh object reads the bracketed values back.
  CZylDistData* fresh = zyl::com::Object<CZylDistData>::New(nullptr, &hr_);
  ASSERT_EQ(fresh->ReadFromDirectory(File("PRJ"), u""), S_OK);
  Bstr server, h1, h2;
  ASSERT_EQ(fresh->LookupPrefix(Bstr(u"P2.X").get(), Bstr(u"ALARM").get(), server.out(), h1.out(), h2.out()), S_OK);
  EXPECT_EQ(server.text() + u"," + h1.text() + u"," + h2.text(), u"SRV 2,PC 2,");
  fresh->Release();
  EXPECT_EQ(data_->RemoveServerPrefix(Bstr(u"ALARM").get(), Bstr(u"p2").get()), S_OK);
  EXPECT_EQ(Read("PRJ/prj.dcf").find("Prefix7="), std::string::npos);
}

TEST_F(DistDataTest, XmlFormGivesAFreshObjectTheSameLookups) {
  ASSERT_EQ(ReadProject(), S_OK);
  Bstr xml;
  ASSERT_EQ(data_->ToXML(xml.out()), S_OK);
  EXPECT_NE(xml.text().find(u"<File path=\"" + File("PRJ") + u"\\prj.dcf\" />\n<File path="), std::u16string::npos);
  CZylDistData* mirror = zyl::com::Object<CZylDistData>::New(nullptr, &hr_);
  ASSERT_TRUE(mirror->LoadFromXML(xml.text()));
  EXPECT_TRUE(mirror->Files().empty());
  // The prefixes cover an exact match, the longest leading part, a server without a host, a name
  // with a space and the fall to the default server. Result codes are compared as well as texts,
  // so a mirror failing in another way would be noticed.
  for (const char16_t* prefix : {u"TAG", u"TAGX_1", u"SRV1::X", u"ORPHAN", u"pfx 1", u"Q"}) {
    Bstr s1, a1, b1, s2, a2, b2;
    HRESULT hr1 = data_->LookupPrefix(Bstr(prefix).get(), Bstr(u"ALARM").get(), s1.out(), a1.out(), b1.out());
    HRESULT hr2 = mirror->LookupPrefix(Bstr(prefix).get(), Bstr(u"ALARM").get(), s2.out(), a2.out(), b2.out());
    EXPECT_EQ(hr1, hr2);
    EXPECT_EQ(s1.text() + a1.text() + b1.text(), s2.text() + a2.text() + b2.text());
  }
  Bstr again;
  ASSERT_EQ(mirror->ToXML(again.out()), S_OK);
  // The list of files is the one part that differs, because a mirror has read none. Cutting at its
  // end tag leaves the tables, which must match character for character.
  std::u16string body = xml.text().substr(xml.text().find(u"</Files>\n"));
  EXPECT_EQ(again.text(), u"<DistData>\n<Files>\n" + body);
  // Text that is not the document fails the load and leaves the tables
  // empty.
  CZylDistData* other = zyl::com::Object<CZylDistData>::New(nullptr, &hr_);
  // One object takes all four texts in turn: a document type with an entity, elements left open, a
  // wrong root and empty text. The check of GetServerHost after them thus covers rows left by any
  // of the four.
  EXPECT_FALSE(other->LoadFromXML(u"<!DOCTYPE d [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><DistData>&e;</DistData>"));
  EXPECT_FALSE(other->LoadFromXML(u"<DistData><ServerHosts>"));
  EXPECT_FALSE(other->LoadFromXML(u"<Other><ServerHosts/></Other>"));
  EXPECT_FALSE(other->LoadFromXML(u""));
  Var v;
  EXPECT_EQ(other->GetServerHost(v.out()), S_FALSE);
  other->Release();
  mirror->Release();
}

}  // namespace

namespace {

// Clients on several threads: lookups answer consistently while another
// thread adds and removes prefixes of the same type.
TEST_F(DistDataTest, LookupsAndChangesFromSeveralThreads) {
  ASSERT_EQ(ReadProject(), S_OK);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      // Each reader has its own strings, so the threads share the object under test and the
      // counter wrong. local is reused through out(), which frees the result of the pass before.
      Bstr type(u"ALARM"), tag(u"TAG_1"), local;
      for (int i = 0; i < 300; ++i) {
        Bstr server, h1, h2;
        if (data_->LookupPrefix(tag.get(), type.get(), server.out(), h1.out(), h2.out()) != S_OK ||
            server.text() != u"SRVX" || h2.text() != u"PCA")
          ++wrong;
        if (data_->LookupLocalServerPrefix(type.get(), local.out()) != S_OK) ++wrong;
      }
    });
  std::thread writer([&] {
    Bstr type(u"ALARM"), server(u"SRV1");
    for (int i = 0; i < 50; ++i) {
      // The names run from WA to WZ and start again at WA when i is 26. Each is removed before the
      // next is added, so a repeated name meets no old entry. None of them leads TAG_1, so the
      // readers' answer must not change.
      std::u16string name = u"W" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26));
      Bstr prefix(name.c_str());
      data_->AddServerPrefix(type.get(), prefix.get(), server.get());
      data_->RemoveServerPrefix(type.get(), prefix.get());
    }
  });
  // All threads have to end before wrong is read and before TearDown releases the object they use.
  writer.join();
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

namespace {

// A mirror makes every change on the other computer's object first; a
// refusal there leaves the mirror as it was.
TEST_F(DistDataTest, MirrorChangesTheOtherObjectFirst) {
  ASSERT_EQ(ReadProject(), S_OK);
  Bstr xml;
  ASSERT_EQ(data_->ToXML(xml.out()), S_OK);
  CZylDistData* mirror = zyl::com::Object<CZylDistData>::New(nullptr, &hr_);
  ASSERT_TRUE(mirror->LoadFromXML(xml.text()));
  mirror->SetRemote(data_);
  Bstr h1, h2;
  // data_ holds SRV1 on PCA and refuses PCZ. The lookup that follows shows that the mirror did not
  // enter it on its own.
  EXPECT_EQ(mirror->AddServerHost(Bstr(u"SRV1").get(), Bstr(u"PCZ").get()), E_FAIL);
  ASSERT_EQ(mirror->LookupServer(Bstr(u"SRV1").get(), h1.out(), h2.out()), S_OK);
  EXPECT_EQ(h1.text(), u"PCA");
  EXPECT_EQ(mirror->AddServerHost(Bstr(u"NEW").get(), Bstr(u"PCN").get()), S_OK);
  EXPECT_EQ(mirror->LookupServer(Bstr(u"NEW").get(), h1.out(), h2.out()), S_OK);
  EXPECT_EQ(data_->LookupServer(Bstr(u"NEW").get(), h1.out(), h2.out()), S_OK);
  // The mirror has no files, so the line in prj.dcf can come only from the change made on data_.
  EXPECT_NE(Read("PRJ/prj.dcf").find("=NEW PCN\r\n"), std::string::npos);
  mirror->Release();
}

}  // namespace

namespace {

// The arguments go into the document as they are, so they must not hold characters such as "&" or
// "<" that XML reserves. The result is null when the description is refused.
CDynamicProvider::Ptr Provider(const std::u16string& type, const std::u16string& prefix,
                               const std::u16string& progid = u"Mux.Alarm.1") {
  return CDynamicProvider::FromDescription(u"<Data><Name>n</Name><Host>pcx</Host><Type>" + type +
                                           u"</Type><Prefix>" + prefix + u"</Prefix><ProgId>" + progid +
                                           u"</ProgId></Data>");
}

TEST(DynamicProvider, DescriptionsThatGiveAProvider) {
  const struct {
    const char16_t* xml;
    bool valid;
  } cases[] = {
      {u"<Data><Host>h</Host><Type>T</Type><Prefix>p</Prefix><ProgId>P.1</ProgId></Data>", true},
      {u"<Data><Host>h</Host><Type>T</Type><Prefix>p</Prefix></Data>", false},  // no ProgId
      {u"<Data><Type>T</Type><Prefix>p</Prefix><ProgId>P.1</ProgId></Data>", false},
      {u"<Data><Host>h</Host><Type>T</Type><Prefix>p</Prefix><ProgId>P.1</ProgId>", false},  // not well-formed
      {u"<Other><Host>h</Host><Type>T</Type><Prefix>p</Prefix><ProgId>P.1</ProgId></Other>", false},
  };
  // The message takes the first 20 characters of the text, so a new case must be at least that
  // long.
  for (const auto& c : cases)
    EXPECT_EQ(CDynamicProvider::FromDescription(c.xml) != nullptr, c.valid) << std::string(c.xml, c.xml + 20);
  auto provider = CDynamicProvider::FromDescription(
      u"<Data><Host>pc 7</Host><Type>ALARM</Type><Prefix>tag&amp;x</Prefix><ProgId>Mux.Alarm.1</ProgId>"
      u"<RedundancyApplication>R</RedundancyApplication></Data>");
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->Host(), u"PC 7");
  // The entity is decoded to "&" and the prefix turned to upper case. DiscoveryData below escapes
  // it again, which is what lets its text be parsed once more.
  EXPECT_EQ(provider->Prefix(), u"TAG&X");
  EXPECT_EQ(provider->ConfigName(), u"<?XML><Cfg><ProgId>Mux.Alarm.1</ProgId><Red>R</Red></Cfg>");
  EXPECT_EQ(provider->DiscoveryData(),
            u"<Data><State></State><Name></Name><Host>PC 7</Host><Type>ALARM</Type><Prefix>TAG&amp;X</Prefix>"
            u"<ProgId>Mux.Alarm.1</ProgId><ProjectName></ProjectName>"
            u"<RedundancyApplication>R</RedundancyApplication></Data>");
  // The discovery document describes the same provider.
  auto again = CDynamicProvider::FromDescription(provider->DiscoveryData());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->ConfigName(), provider->ConfigName());
}

TEST_F(DistDataTest, DynamicProviderStandsAsServerOfItsPrefix) {
  ASSERT_EQ(ReadProject(), S_OK);
  auto provider = Provider(u"ALARM", u"dyn");
  ASSERT_EQ(data_->AddDynamicProvider(*provider), S_OK);
  Bstr server, h1, h2;
  ASSERT_EQ(data_->LookupPrefix(Bstr(u"DYN.TAG").get(), Bstr(u"ALARM").get(), server.out(), h1.out(), h2.out()), S_OK);
  // The name carries the ProgId and, if there is one, the redundancy application, but neither host
  // nor prefix. Without the application the Red element is left out.
  EXPECT_EQ(server.text(), u"<?XML><Cfg><ProgId>Mux.Alarm.1</ProgId></Cfg>");
  EXPECT_EQ(h1.text(), u"PCX");
  // Entered twice, an unconfigured type, a configured prefix: refused, and
  // nothing is left of the refusal.
  EXPECT_EQ(data_->AddDynamicProvider(*provider), E_FAIL);
  EXPECT_EQ(data_->AddDynamicProvider(*Provider(u"NOTYPE", u"q")), E_FAIL);
  // The other ProgId gives this provider a name of its own. With the default one, the lookup below
  // would find the host of the provider already entered, and could not show that the refusal left
  // nothing behind.
  auto taken = Provider(u"ALARM", u"TAG", u"Other.1");
  EXPECT_EQ(data_->AddDynamicProvider(*taken), E_FAIL);
  EXPECT_EQ(data_->LookupServer(Bstr(taken->ConfigName().c_str()).get(), h1.out(), h2.out()), E_INVALIDARG);
  // Never written into a file.
  EXPECT_EQ(Read("PRJ/prj.dcf").find("Cfg"), std::string::npos);
  data_->RemoveDynamicProvider(*provider);
  // The result code is not checked, because DYN.TAG may now fall to the default server. What
  // counts is that the provider's name is no longer the answer.
  data_->LookupPrefix(Bstr(u"DYN.TAG").get(), Bstr(u"ALARM").get(), server.out(), h1.out(), h2.out());
  EXPECT_NE(server.text(), provider->ConfigName());
  EXPECT_EQ(data_->LookupServer(Bstr(provider->ConfigName().c_str()).get(), h1.out(), h2.out()), E_INVALIDARG);
  // The configured prefix of the refused provider's name stays.
  data_->RemoveDynamicProvider(*taken);
  EXPECT_EQ(data_->LookupPrefix(Bstr(u"TAG.X").get(), Bstr(u"ALARM").get(), server.out(), h1.out(), h2.out()), S_OK);
  EXPECT_EQ(server.text(), u"SRVX");
}

}  // namespace
