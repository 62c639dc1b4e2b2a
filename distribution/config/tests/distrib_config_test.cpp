// DistribConfig in this process against the real distribution service of a
// fresh instance, with the fixture project: what each method forwards and
// how its answer is cleaned up, binding without a Load, the path rules, and
// the service restarted under a bound object.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <signal.h>
#include <thread>

#include "distribution/config/tests/mirrick_fixture.h"
#include "distribution/service/tests/variant_rows.h"
#include "platform/base/memory.h"
#include "platform/files/path_info.h"
#include "platform/files/profile.h"

namespace mirrick_test {
namespace {

// A VARIANT answer as text: a table as "a b|c d", a list as "a,b", else
// its type.
std::string Render(VARIANT* v) {
  std::string text;
  if (v->vt == (VT_ARRAY | VT_VARIANT)) {
    if (SafeArrayGetDim(v->parray) != 2) {
      text = "<dims " + std::to_string(SafeArrayGetDim(v->parray)) + ">";
    } else {
      for (const Texts& row : RowsOf(*v)) {
        if (!text.empty()) text += "|";
        for (size_t c = 0; c < row.size(); ++c) text += (c ? " " : "") + Narrow(row[c]);
      }
      if (text.empty()) text = "<empty table>";
    }
  } else if (v->vt == (VT_ARRAY | VT_BSTR)) {
    for (const std::u16string& item : ListOf(*v)) text += (text.empty() ? "" : ",") + Narrow(item);
    if (text.empty()) text = "<empty list>";
  } else {
    text = "<vt " + std::to_string(v->vt) + ">";
  }
  VariantClear(v);
  return text;
}

struct Answer {
  HRESULT hr;
  std::string out;
};

TEST_F(MirrickTest, EveryMethodForwardsAndCleansUpItsAnswer) {
  ComPtr<Config> config = NewConfig();
  ASSERT_EQ(config->Load(Folder().c_str(), 0), S_OK);
  const std::u16string self = zyl::mirrick::CDistribConfig::ComputerName();
  ASSERT_FALSE(self.empty());
  const std::string me = Narrow(self);
  Config* c = config.get();
  using Call = std::function<Answer()>;
  auto strings = [](HRESULT hr, std::initializer_list<BSTR*> outs) {
    Answer a{hr, ""};
    bool first = true;
    for (BSTR* out : outs) {
      a.out += (first ? "" : ";") + Take(out);
      first = false;
    }
    return a;
  };
  BSTR s1 = nullptr, s2 = nullptr, s3 = nullptr, s4 = nullptr;
  VARIANT v;
  VariantInit(&v);
  const struct {
    const char* name;
    Call call;
    HRESULT hr;
    std::string out;
  } cases[] = {
      {"GetServerTypes", [&] { HRESULT hr = c->GetServerTypes(&v); return Answer{hr, Render(&v)}; }, S_OK,
       "ALARM,EMPTY"},
      {"GetSecondLevelServer", [&] { HRESULT hr = c->GetSecondLevelServer(B(u"ALARM"), &v); return Answer{hr, Render(&v)}; },
       S_OK, "SRVX PCB PCA|SRV1 PCA PCB"},
      {"ReadFirstLevelServer", [&] { return strings(c->ReadFirstLevelServer(B(u"ALARM"), &s1, &s2, &s3), {&s1, &s2, &s3}); },
       S_OK, "SRV1;{11111111-2222-3333-4444-555555555555};SRV1"},
      {"ReadFirstLevelServer of an unknown type: empty strings",
       [&] { return strings(c->ReadFirstLevelServer(B(u"NOSUCH"), &s1, &s2, &s3), {&s1, &s2, &s3}); },
       E_INVALIDARG, ";;"},
      {"ReadFirstLevelServer2", [&] { return strings(c->ReadFirstLevelServer2(B(u"ALARM"), &s1, &s2, &s3, &s4), {&s1, &s2, &s3, &s4}); },
       S_OK, "SRV1;CAS1;{11111111-2222-3333-4444-555555555555};SRV1"},
      {"LookupCentralServer", [&] { return strings(c->LookupCentralServer(B(u"ALARM"), &s1, &s2, &s3), {&s1, &s2, &s3}); },
       S_OK, "CAS1;PCB;PCA"},
      {"LookupCentralServer3", [&] { return strings(c->LookupCentralServer3(B(u"ALARM"), B(u"TAG"), &s1, &s2, &s3), {&s1, &s2, &s3}); },
       S_OK, "CAS1;PCB;PCA"},
      {"LookupDefaultServer", [&] { return strings(c->LookupDefaultServer(B(u"ALARM"), &s1, &s2, &s3), {&s1, &s2, &s3}); },
       S_OK, "SRV1;PCA;PCB"},
      {"LookupPrefix of a redundant pair", [&] { return strings(c->LookupPrefix(B(u"TAG"), B(u"ALARM"), &s1, &s2, &s3), {&s1, &s2, &s3}); },
       S_OK, "SRVX;PCB;PCA"},
      {"LookupPrefix: host 1 localhost is this computer",
       [&] { return strings(c->LookupPrefix(B(u"AREA1::LOC"), B(u"ALARM"), &s1, &s2, &s3), {&s1, &s2, &s3}); },
       S_OK, "LOCALSRV;" + me + ";"},
      {"LookupServer", [&] { return strings(c->LookupServer(B(u"SRVX"), &s1, &s2), {&s1, &s2}); }, S_OK, "PCB;PCA"},
      {"GetRedundantHosts", [&] { HRESULT hr = c->GetRedundantHosts(&v); return Answer{hr, Render(&v)}; }, S_OK, "PCB PCA"},
      {"GetServerPrefixes", [&] { HRESULT hr = c->GetServerPrefixes(B(u"ALARM"), &v); return Answer{hr, Render(&v)}; },
       S_OK, "AREA1::LOC LOCALSRV|ORPHAN NOHOST|SRV1:: SRV1|PFX 1 SRV 1|TAGX SRV1|TAG SRVX"},
      {"GetServerPrefixes of a type without any: empty table",
       [&] { HRESULT hr = c->GetServerPrefixes(B(u"EMPTY"), &v); return Answer{hr, Render(&v)}; }, S_OK, "<empty table>"},
      {"GetServerHost", [&] { HRESULT hr = c->GetServerHost(&v); return Answer{hr, Render(&v)}; },
       S_OK, "SRV1 PCA|SRVX PCB|SRV 1 PCC|CAS1 PCA|LOCALSRV " + me},
      {"GetDistHosts", [&] { HRESULT hr = c->GetDistHosts(&v); return Answer{hr, Render(&v)}; }, S_OK, "PCD"},
      {"GetAreaOfServer", [&] { return strings(c->GetAreaOfServer(B(u"ALARM"), B(u"SRV1"), &s1), {&s1}); }, S_OK, "SRV1"},
      {"LookupLocalServerPrefix", [&] { return strings(c->LookupLocalServerPrefix(B(u"ALARM"), &s1), {&s1}); }, S_OK, "AREA1::LOC"},
      {"GetPreferredServer", [&] { return strings(c->GetPreferredServer(B(u"PCA"), B(u"PCB"), B(u""), &s1), {&s1}); }, S_OK, "PCA"},
      {"GetPreferredServer2", [&] { return strings(c->GetPreferredServer2(B(u"OS8"), B(u"PCA"), B(u"PCB"), &s1), {&s1}); }, S_OK, "PCB"},
      {"GetPreferredServers", [&] { HRESULT hr = c->GetPreferredServers(&v); return Answer{hr, Render(&v)}; }, S_OK, "PCA PCB  PCA"},
      {"GetPreferredServers2", [&] { HRESULT hr = c->GetPreferredServers2(&v); return Answer{hr, Render(&v)}; }, S_OK, "OS7 ???|OS8 PCB"},
      {"GetDefaultArea", [&] { return strings(c->GetDefaultArea(&s1), {&s1}); }, S_OK, "HALL1"},
      {"GetProject", [&] { HRESULT hr = c->GetProject(&v); return Answer{hr, Render(&v)}; }, S_OK, "PRJ1"},
      {"GetOwnProject", [&] { return strings(c->GetOwnProject(&s1), {&s1}); }, S_OK, "PRJ1"},
      {"GetPlant", [&] { HRESULT hr = c->GetPlant(&v); return Answer{hr, Render(&v)}; }, S_OK, "PLANT A,PLANT B"},
      {"GetOwnPlant", [&] { return strings(c->GetOwnPlant(&s1), {&s1}); }, S_OK, "PLANT A"},
      // Changes reach the folder's data and what it answers next; a host 2
      // of "localhost" is answered as the service has it.
      {"AddRedundantHost", [&] { return Answer{c->AddRedundantHost(B(u"PCL"), B(u"localhost")), ""}; }, S_OK, ""},
      {"AddServerHost", [&] { return Answer{c->AddServerHost(B(u"SRVL"), B(u"PCL")), ""}; }, S_OK, ""},
      {"AddServerPrefix", [&] { return Answer{c->AddServerPrefix(B(u"ALARM"), B(u"LPX"), B(u"SRVL")), ""}; }, S_OK, ""},
      {"LookupPrefix: host 2 localhost stays",
       [&] { return strings(c->LookupPrefix(B(u"LPX"), B(u"ALARM"), &s1, &s2, &s3), {&s1, &s2, &s3}); },
       S_OK, "SRVL;PCL;LOCALHOST"},
      {"RemoveServerPrefix", [&] { return Answer{c->RemoveServerPrefix(B(u"ALARM"), B(u"LPX")), ""}; }, S_OK, ""},
      {"LookupPrefix of a removed prefix: the default server",
       [&] { return strings(c->LookupPrefix(B(u"LPX"), B(u"ALARM"), &s1, &s2, &s3), {&s1, &s2, &s3}); },
       S_OK, "SRV1;PCA;PCB"},
      {"RemoveAllRedundantHosts", [&] { return Answer{c->RemoveAllRedundantHosts(), ""}; }, S_OK, ""},
      {"GetRedundantHosts of none: empty table", [&] { HRESULT hr = c->GetRedundantHosts(&v); return Answer{hr, Render(&v)}; },
       S_OK, "<empty table>"},
      {"RemoveAllDistHosts", [&] { return Answer{c->RemoveAllDistHosts(), ""}; }, S_OK, ""},
      {"GetDistHosts of none: empty table", [&] { HRESULT hr = c->GetDistHosts(&v); return Answer{hr, Render(&v)}; },
       S_OK, "<empty table>"},
      {"WriteFirstLevelServer2", [&] {
         return Answer{c->WriteFirstLevelServer2(B(u"EMPTY"), B(u"SRVX"), B(u"SRVX"), B(u"CAS1"), B(u"{22222222-2222-3333-4444-555555555555}")), ""}; },
       S_OK, ""},
      {"ReadFirstLevelServer2 after writing", [&] { return strings(c->ReadFirstLevelServer2(B(u"EMPTY"), &s1, &s2, &s3, &s4), {&s1, &s2, &s3, &s4}); },
       S_OK, "SRVX;CAS1;{22222222-2222-3333-4444-555555555555};SRVX"},
      {"WriteFirstLevelServer drops the central server", [&] {
         return Answer{c->WriteFirstLevelServer(B(u"EMPTY"), B(u"SRVX"), B(u"SRVX"), B(u"{22222222-2222-3333-4444-555555555555}")), ""}; },
       S_OK, ""},
      {"ReadFirstLevelServer2 after the plain write", [&] { return strings(c->ReadFirstLevelServer2(B(u"EMPTY"), &s1, &s2, &s3, &s4), {&s1, &s2, &s3, &s4}); },
       S_OK, "SRVX;;{22222222-2222-3333-4444-555555555555};SRVX"},
      {"Merge", [&] { return Answer{c->Merge(nullptr), ""}; }, E_NOTIMPL, ""},
  };
  for (const auto& row : cases) {
    Answer a = row.call();
    EXPECT_EQ(Hex(a.hr), Hex(row.hr)) << row.name;
    EXPECT_EQ(a.out, row.out) << row.name;
  }
}

}  // namespace
}  // namespace mirrick_test

namespace mirrick_test {
namespace {

std::u16string CurFile(Config* config, HRESULT* hr) {
  LPOLESTR name = nullptr;
  *hr = config->GetCurFile(&name);
  std::u16string text = name == nullptr ? u"<null>" : name;
  CoTaskMemFree(name);
  return text;
}

std::string DefaultArea(Config* config) {
  BSTR area = nullptr;
  HRESULT hr = config->GetDefaultArea(&area);
  return vessany_test::Hex(hr) + " " + Take(&area);
}

// An object never loaded serves what another object of the process loaded
// last; when the last object has gone, a new one falls back to the product
// configuration file, and fails without it.
TEST_F(MirrickTest, ObjectsNeverLoadedBindToTheLastFolderOrTheProductFile) {
  ASSERT_EQ(mkdir((root() + "/projects/OTHER").c_str(), 0755), 0);
  Write("projects/OTHER/OTHER.dcf", "[Area]\r\nDefault=OTHERHALL\r\n");
  {
    ComPtr<Config> first = NewConfig();
    HRESULT hr = S_OK;
    EXPECT_EQ(CurFile(first.get(), &hr), u"<null>");
    EXPECT_EQ(hr, E_NOINTERFACE);
    EXPECT_EQ(first->GetCurFile(nullptr), E_INVALIDARG);
    // The path is made canonical before the service sees it.
    ASSERT_EQ(first->Load((File("projects/OTHER") + u"/../PRJ/.").c_str(), 0), S_OK);
    EXPECT_EQ(CurFile(first.get(), &hr), Folder());
    EXPECT_EQ(hr, S_OK);
    ComPtr<Config> second = NewConfig();
    EXPECT_EQ(DefaultArea(second.get()), "00000000 HALL1");
    EXPECT_EQ(CurFile(second.get(), &hr), Folder());
  }
  {
    ComPtr<Config> lone = NewConfig();
    EXPECT_EQ(DefaultArea(lone.get()), vessany_test::Hex(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) + " <null>");
  }
  WCHAR dir[MAX_PATH];
  UINT n = GetWindowsDirectoryW(dir, MAX_PATH);
  ASSERT_GT(n, 0u);
  const std::u16string cfg = std::u16string(dir, n) + u"\\BREVANT.CFG";
  ASSERT_TRUE(WritePrivateProfileStringW(u"DCF", u"Path", File("projects/OTHER").c_str(), cfg.c_str()));
  ComPtr<Config> fallback = NewConfig();
  EXPECT_EQ(DefaultArea(fallback.get()), "00000000 OTHERHALL");
}

TEST_F(MirrickTest, PathsWithoutAFolderOfThisComputerFailBeforeTheService) {
  ComPtr<Config> config = NewConfig();
  const struct {
    const char* name;
    std::u16string path;
    HRESULT hr;
  } cases[] = {
      {"relative", u"projects/PRJ", E_FAIL},
      {"drive letter", u"C:\\projects\\PRJ", E_FAIL},
      {"empty", u"", E_FAIL},
      {"missing folder", File("projects/NONE"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
  };
  for (const auto& c : cases) EXPECT_EQ(vessany_test::Hex(config->Load(c.path.c_str(), 0)), vessany_test::Hex(c.hr)) << c.name;
  EXPECT_FALSE(ServiceRuns());
  EXPECT_EQ(config->Load(nullptr, 0), E_FAIL);
}

// The service as a service of the instance, killed and started again by
// the service control: a bound object rebinds on its next call, and
// concurrent calls on one object rebind it once.
class MirrickRestartTest : public MirrickTest {
 protected:
  void TearDown() override {
    Zylsvc({"stop", kService, "--wait", "20"});
    MirrickTest::TearDown();
  }
  static constexpr const char* kService = "ZYL Distribution Service";
  static int Zylsvc(const std::vector<std::string>& args, std::string* output = nullptr) {
    ChildProcess child = ChildProcess::StartProgram(ZYLSVC_PROGRAM, args);
    ChildProcess::Run run = child.Finish(nullptr, 60s);
    if (output != nullptr) *output = run.output;
    return run.code;
  }
  void Start() {
    ASSERT_EQ(Zylsvc({"start", kService}), 0);
    ASSERT_EQ(Zylsvc({"wait", kService, "--timeout", "30"}), 0);
    ASSERT_TRUE(zyl::test::WaitUntil(ServiceRuns, 30s));
  }
  void Kill() {
    std::string output;
    ASSERT_EQ(Zylsvc({"query", kService}, &output), 0);
    const size_t at = output.find("PID: ");
    ASSERT_NE(at, std::string::npos) << output;
    const int pid = std::stoi(output.substr(at + 5));
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(zyl::test::WaitUntil([] { return !ServiceRuns(); }, 30s));
  }
};

TEST_F(MirrickRestartTest, ARestartedServiceIsBoundAgainOnTheNextCall) {
  Start();
  ComPtr<Config> config = NewConfig();
  ASSERT_EQ(config->Load(Folder().c_str(), 0), S_OK);
  EXPECT_EQ(DefaultArea(config.get()), "00000000 HALL1");
  const long before = zyl::mirrick::CDistribConfig::Rebindings();
  Kill();
  Start();
  EXPECT_EQ(DefaultArea(config.get()), "00000000 HALL1");
  EXPECT_EQ(zyl::mirrick::CDistribConfig::Rebindings(), before + 1);
  EXPECT_EQ(DefaultArea(config.get()), "00000000 HALL1");
  EXPECT_EQ(zyl::mirrick::CDistribConfig::Rebindings(), before + 1);

  // Eight threads call at once on the object whose service went again.
  Kill();
  Start();
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<std::string> answers(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      BSTR h1 = nullptr, h2 = nullptr;
      HRESULT hr = config->LookupServer(B(u"SRVX"), &h1, &h2);
      answers[i] = vessany_test::Hex(hr) + " " + Take(&h1) + " " + Take(&h2);
      CoUninitialize();
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& answer : answers) EXPECT_EQ(answer, "00000000 PCB PCA");
  EXPECT_EQ(zyl::mirrick::CDistribConfig::Rebindings(), before + 2);
}

}  // namespace
}  // namespace mirrick_test

namespace mirrick_test {
namespace {

// The registered library: the class by its ProgID in this process, every
// interface of it, the error-information answer, the dual interfaces by
// name, and IPersistFile's fixed answers.
TEST_F(MirrickTest, TheRegisteredClassAnswersItsInterfaces) {
  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(u"DistribConfig.1", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_DistribConfig);
  ComPtr<IUnknown> object;
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, object.out_void()), S_OK);
  ComPtr<ISupportErrorInfo> errors;
  ASSERT_EQ(object.As(&errors), S_OK);
  const struct {
    const char* name;
    IID iid;
    HRESULT error_info;
  } interfaces[] = {
      {"IDistributedConfiguration", IID_IDistributedConfiguration, S_OK},
      {"IDistConfAdmin", IID_IDistConfAdmin, S_OK},
      {"IDistConfAdmin2", IID_IDistConfAdmin2, S_OK},
      {"IDistConfAdmin3", IID_IDistConfAdmin3, S_OK},
      {"IDistConfMux", IID_IDistConfMux, S_OK},
      {"IDistConfMuxMulti", IID_IDistConfMuxMulti, S_FALSE},
      {"IPersistFile", IID_IPersistFile, S_FALSE},
      {"IDistConfPreferredServer", IID_IDistConfPreferredServer, S_OK},
      {"IDistConfPreferredServer2", IID_IDistConfPreferredServer2, S_OK},
      {"IDistConfArea", IID_IDistConfArea, S_OK},
      {"IDistConfProject", IID_IDistConfProject, S_OK},
      {"IDistConfRename", IID_IDistConfRename, S_OK},
      {"IDistConfPlant", IID_IDistConfPlant, S_OK},
  };
  for (const auto& i : interfaces) {
    void* p = nullptr;
    EXPECT_EQ(object->QueryInterface(i.iid, &p), S_OK) << i.name;
    if (p != nullptr) static_cast<IUnknown*>(p)->Release();
    EXPECT_EQ(errors->InterfaceSupportsErrorInfo(i.iid), i.error_info) << i.name;
  }
  const struct {
    IID iid;
    const char16_t* method;
  } duals[] = {{IID_IDistributedConfiguration, u"GetServer"},
               {IID_IDistConfPreferredServer, u"GetPreferredServers"},
               {IID_IDistConfPreferredServer2, u"RemoveAllPreferredServer2"}};
  for (const auto& d : duals) {
    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(object->QueryInterface(d.iid, dispatch.out_void()), S_OK);
    const OLECHAR* name = d.method;
    DISPID id = DISPID_UNKNOWN;
    EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, const_cast<LPOLESTR*>(&name), 1, 0, &id), S_OK)
        << Narrow(d.method);
  }
  ComPtr<IPersistFile> file;
  ASSERT_EQ(object.As(&file), S_OK);
  CLSID persisted{};
  EXPECT_EQ(file->GetClassID(&persisted), S_OK);
  EXPECT_EQ(persisted, CLSID_DistribConfig);
  EXPECT_EQ(file->IsDirty(), S_OK);
  EXPECT_EQ(file->Save(u"x", TRUE), E_NOTIMPL);
  EXPECT_EQ(file->SaveCompleted(u"x"), E_NOTIMPL);
}

// Loads on one object racing its calls (each Load releases the pointers
// the calls fetch): every call answers, and the sanitizers see no use of a
// released object.
TEST_F(MirrickTest, LoadsRacingCallsOnOneObject) {
  ComPtr<Config> config = NewConfig();
  ASSERT_EQ(config->Load(Folder().c_str(), 0), S_OK);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      for (int i = 0; i < 25; ++i) {
        if (t % 2 == 0) {
          if (config->Load(Folder().c_str(), 0) != S_OK) ++failures;
        } else {
          BSTR h1 = nullptr, h2 = nullptr;
          if (config->LookupServer(B(u"SRVX"), &h1, &h2) != S_OK || Take(&h1) != "PCB") ++failures;
          Take(&h2);
        }
      }
      CoUninitialize();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace mirrick_test
