// The repository of the service: one data object per folder shared by its
// clients, the spellings of a folder that meet, the paths it refuses,
// mirrors of another computer's folders (one slow computer stalls no other
// folder), the dynamic providers and its overview document.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "distribution/service/dist_repository.h"
#include "distribution/service/tests/dcf_fixture.h"
#include "distribution/service/zyl_dist_data.h"
#include "platform/files/path_info.h"
#include "platform/files/path_map.h"
#include "platform/files/profile.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "platform/registry/share_info.h"

namespace {

using namespace std::chrono_literals;

// What the repository published and which filter it follows.
struct DiscoveryLog {
  // Held by the fake for every change, and by the tests while they read. It is not recursive, so a
  // test must let go of it before it calls anything that ends in the fake.
  std::mutex lock;
  std::map<LONG, std::u16string> published;
  std::vector<LONG> withdrawn;
  std::u16string filter;
  // Ids start at 100, which keeps them apart from the 0 that a registration without effect
  // answers.
  LONG next = 100;
};

class FakeDiscovery : public DistDiscovery {
 public:
  // The log is borrowed and has to outlive the repository that owns this object.
  explicit FakeDiscovery(DiscoveryLog* log) : log_(log) {}
  // The first argument is ignored; only the data is logged, under the id handed out.
  HRESULT Publish(const std::u16string&, const std::u16string& data, LONG* id) override {
    std::lock_guard<std::mutex> hold(log_->lock);
    *id = log_->next++;
    log_->published[*id] = data;
    return S_OK;
  }
  // The id is noted even if it was never published, so a surplus withdrawal shows up in the list.
  void Withdraw(LONG id) override {
    std::lock_guard<std::mutex> hold(log_->lock);
    log_->withdrawn.push_back(id);
    log_->published.erase(id);
  }
  void SetFilter(const std::u16string& filter) override {
    std::lock_guard<std::mutex> hold(log_->lock);
    log_->filter = filter;
  }

 private:
  DiscoveryLog* log_;
};

// Another computer's service: hands out the data object it is given, after
// an optional wait.
class FakeService : public zyl::com::ObjectRoot, public IZylDistService {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IZylDistService>>;
  // Notes the path before it waits, then answers with one more reference, which belongs to the
  // caller. Without a data object it fails and leaves the output untouched.
  HRESULT GetDistData(BSTR path, IZylDistData** out) override {
    asked = std::u16string(path, SysStringLen(path));
    if (gate) gate->wait();
    if (!data) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    data->AddRef();
    *out = data;
    return S_OK;
  }
  HRESULT GetDistDataForSystem(BSTR, IZylDistData**) override { return E_NOTIMPL; }
  HRESULT RegisterProvider(BSTR, LONG*) override { return E_NOTIMPL; }
  HRESULT UnregisterProvider(LONG) override { return S_OK; }
  HRESULT SetClientInfo(BSTR, BSTR, ULONG) override { return S_OK; }
  IZylDistData* data = nullptr;  // not owned
  // Null means answer at once. Otherwise it points to a future owned by the test, which must live
  // until the last request is answered.
  std::shared_future<void>* gate = nullptr;
  std::u16string asked;
};

// A data object whose XML form is broken.
class BrokenXmlData : public CZylDistData {
 public:
  // Reports success with two elements left open, so the failure appears only when the receiver
  // parses the text.
  HRESULT ToXML(BSTR* xml) override {
    *xml = SysAllocString(u"<DistData><ServerHosts>");
    return S_OK;
  }
};

std::u16string Canonical(const std::u16string& path) {
  std::u16string out;
  EXPECT_TRUE(zyl::platform::CanonicalPath(path, &out));
  return out;
}

std::u16string HostOf(IZylDistData* data, const char16_t* server) {
  BSTR h1 = nullptr, h2 = nullptr, name = SysAllocString(server);
  HRESULT hr = data->LookupServer(name, &h1, &h2);
  std::u16string host = SUCCEEDED(hr) && h1 ? std::u16string(h1) : u"<" + std::u16string(u"none") + u">";
  SysFreeString(name);
  SysFreeString(h1);
  SysFreeString(h2);
  return host;
}

constexpr const char* kProject =
    "[ServerHosts]\r\nServer1=SRV1 PCA\r\nServer2=SRV2 PCREMOTE\r\n"
    "[First-Level-Provider]\r\nALARM= \r\n[ALARM-First]\r\nServer=SRV1\r\n"
    "[ALARM-Prefix]\r\nPrefix1=TAG SRV1\r\n";

class RepositoryTest : public DcfTest {
 protected:
  // Lays out one project folder with two files inside the root "roots" and a second project beside
  // it in "outside". The repository starts with that one root and two computers it may mirror; no
  // service runs on either until a test calls Remote.
  void SetUp() override {
    DcfTest::SetUp();
    ASSERT_EQ(mkdir((root() + "/roots").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root() + "/roots/PRJ").c_str(), 0755), 0);
    Write("roots/PRJ/prj.dcf", kProject);
    Write("roots/PRJ/b.dcf", "[DistributionHosts]\r\nServer1=pcb\r\n");
    ASSERT_EQ(mkdir((root() + "/outside").c_str(), 0755), 0);
    Write("outside/o.dcf", kProject);
    Make({Canonical(File("roots"))}, {u"PCREMOTE", u"PCSLOW"});
  }
  void TearDown() override {
    // The repository goes first, while the services it may have been handed still hold the test's
    // reference.
    repository_.reset();
    for (auto* s : services_) s->Release();
    DcfTest::TearDown();
  }
  // Builds the repository under test. Calling it again gives a test other roots or computers, with
  // the same log and the same fake services.
  void Make(std::vector<std::u16string> roots, std::vector<std::u16string> hosts) {
    // Assignment alone would build the new repository before destroying the old one, and both
    // would be using the log at the same time.
    repository_.reset();
    RepositorySettings settings{std::move(roots), std::move(hosts)};
    repository_ = std::make_unique<CDistRepository>(
        std::move(settings),
        [this](const std::u16string& host, IZylDistService** out) -> HRESULT {
          // The map compares host names with their case, so a service must be entered in the
          // spelling the repository asks with, which is upper case even for a path on "pcremote".
          auto found = remote_.find(host);
          if (found == remote_.end()) return HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
          // The caller gets its own reference; the one from New stays with the test until
          // TearDown.
          found->second->AddRef();
          *out = found->second;
          return S_OK;
        },
        std::make_unique<FakeDiscovery>(&log_));
  }
  // Makes a service for a host and keeps it in two places: the map finds it, the list releases it.
  // The returned pointer carries no extra reference.
  FakeService* Remote(const std::u16string& host) {
    HRESULT hr = S_OK;
    auto* service = zyl::com::Object<FakeService>::New(nullptr, &hr);
    services_.push_back(service);
    remote_[host] = service;
    return service;
  }
  // Requests a folder on behalf of a client. The result carries a reference the caller must
  // release, and is null on failure. The request also enters the client as a user of the folder,
  // which lasts until RemoveClient and not just until the release.
  IZylDistData* Get(const std::u16string& path, CDistRepository::ClientId client, HRESULT* hr = nullptr) {
    IZylDistData* data = nullptr;
    HRESULT result = repository_->GetDistData(path, client, &data);
    if (hr) *hr = result;
    return data;
  }

  // Declared before the repository, so it is destroyed after it.
  DiscoveryLog log_;
  std::map<std::u16string, FakeService*> remote_;
  std::vector<FakeService*> services_;
  std::unique_ptr<CDistRepository> repository_;
};

TEST_F(RepositoryTest, ClientsOfOneFolderShareItsDataUntilBothHaveGone) {
  // Spellings of one folder: with a trailing separator, with "." and "..",
  // by a link inside the roots, and by one of its ".dcf" files.
  ASSERT_EQ(symlink((root() + "/roots/PRJ").c_str(), (root() + "/roots/alias").c_str()), 0);
  IZylDistData* first = Get(File("roots/PRJ"), 1);
  ASSERT_NE(first, nullptr);
  for (const std::u16string& spelling : {File("roots/PRJ/"), File("roots/PRJ/../PRJ/."), File("roots/alias"),
                                         File("roots/PRJ/b.dcf")}) {
    IZylDistData* same = Get(spelling, 2);
    EXPECT_EQ(same, first) << std::string(spelling.begin(), spelling.end());
    if (same) same->Release();
  }
  EXPECT_EQ(HostOf(first, u"SRV1"), u"PCA");
  // From here on no reference of the test keeps the object; the folder stays cached through its
  // clients alone.
  first->Release();
  Write("roots/PRJ/prj.dcf", "[ServerHosts]\r\nServer1=SRV1 PCNEW\r\n");
  repository_->RemoveClient(1);
  // The file already says PCNEW, so the answer PCA proves that the cached object was used. This
  // request enters client 3, who therefore has to leave as well before the folder is dropped.
  IZylDistData* kept = Get(File("roots/PRJ"), 3);  // client 2 is still there
  EXPECT_EQ(HostOf(kept, u"SRV1"), u"PCA");
  kept->Release();
  repository_->RemoveClient(2);
  repository_->RemoveClient(3);
  IZylDistData* again = Get(File("roots/PRJ"), 4);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(HostOf(again, u"SRV1"), u"PCNEW");  // read again from disk
  again->Release();
}

// An empty path is the default directory of "BREVANT.CFG": its "Path", or
// "KALMOPath" when there is none; without the file the request fails.
TEST_F(RepositoryTest, TheEmptyPathIsTheConfiguredDefaultDirectory) {
  HRESULT hr = S_OK;
  EXPECT_EQ(Get(u"", 1, &hr), nullptr);
  EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  WCHAR dir[MAX_PATH];
  UINT n = GetWindowsDirectoryW(dir, MAX_PATH);
  ASSERT_GT(n, 0u);
  const std::u16string cfg = std::u16string(dir, n) + u"\\BREVANT.CFG";
  // The call creates the file, so this is the first request that finds a configuration. Only
  // "KALMOPath" is set at this point.
  ASSERT_TRUE(WritePrivateProfileStringW(u"DCF", u"KALMOPath", File("roots/PRJ").c_str(), cfg.c_str()));
  IZylDistData* by_kalmo = Get(u"", 1);
  ASSERT_NE(by_kalmo, nullptr);
  IZylDistData* named = Get(File("roots/PRJ"), 2);
  EXPECT_EQ(by_kalmo, named);
  // Now both keys exist and "Path" wins. The file is read again for each request: the project
  // folder is still cached, yet the next empty path leads to "outside".
  ASSERT_TRUE(WritePrivateProfileStringW(u"DCF", u"Path", File("outside").c_str(), cfg.c_str()));
  std::u16string directory;
  // Reading the directory does not check it against the roots; the refusal comes from GetDistData
  // below.
  EXPECT_EQ(CDistRepository::ReadDefaultDirectory(&directory), S_OK);
  EXPECT_EQ(directory, File("outside"));
  EXPECT_EQ(Get(u"", 3, &hr), nullptr);  // outside the project roots
  EXPECT_EQ(hr, E_ACCESSDENIED);
  by_kalmo->Release();
  named->Release();
}

TEST_F(RepositoryTest, FoldersThatDifferInCaseStayApart) {
  // Needs a file system that tells "prj" from "PRJ"; on another one this mkdir fails because the
  // folder exists.
  ASSERT_EQ(mkdir((root() + "/roots/prj").c_str(), 0755), 0);
  Write("roots/prj/prj.dcf", "[ServerHosts]\r\nServer1=SRV1 PCLOWER\r\n");
  IZylDistData* upper = Get(File("roots/PRJ"), 1);
  IZylDistData* lower = Get(File("roots/prj"), 1);
  ASSERT_NE(upper, nullptr);
  ASSERT_NE(lower, nullptr);
  EXPECT_NE(upper, lower);
  EXPECT_EQ(HostOf(lower, u"SRV1"), u"PCLOWER");
  upper->Release();
  lower->Release();
}

// The place a path really leads to decides: links and ".." are followed before the comparison with
// the roots. A missing folder inside the roots answers "not found" instead of "denied", and a
// computer name without a share is an invalid argument even though that computer may be mirrored.
TEST_F(RepositoryTest, PathsThatAreRefused) {
  ASSERT_EQ(symlink((root() + "/outside").c_str(), (root() + "/roots/out").c_str()), 0);
  const struct {
    const char* name;
    std::u16string path;
    HRESULT expected;
  } cases[] = {
      {"outside the roots", File("outside"), E_ACCESSDENIED},
      {"a link out of the roots", File("roots/out"), E_ACCESSDENIED},
      {"up and out", File("roots/PRJ/../../outside"), E_ACCESSDENIED},
      {"missing", File("roots/none"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {"a computer that is not mirrored", u"\\\\PCOTHER\\share\\prj", E_ACCESSDENIED},
      {"no share", u"\\\\PCREMOTE", E_INVALIDARG},
      {"a share this computer lacks", u"\\\\" + CDistRepository::LocalComputerName() + u"\\noshare", 
       HRESULT_FROM_WIN32(NERR_NetNameNotFound)},
  };
  for (const auto& c : cases) {
    HRESULT hr = S_OK;
    IZylDistData* data = Get(c.path, 1, &hr);
    EXPECT_EQ(hr, c.expected) << c.name;
    EXPECT_EQ(data, nullptr) << c.name;
    // Keeps a failing row from leaking the object it should not have received.
    if (data) data->Release();
  }
}

TEST_F(RepositoryTest, AShareOfThisComputerIsItsLocalFolder) {
  const std::u16string share_path = File("roots");
  // A REG_MULTI_SZ value is a list of strings, each closed by a null character, with one more null
  // closing the list. The embedded nulls count in size(), so the byte length passed below covers
  // them all.
  std::u16string value = u"Path=" + share_path + u'\0' + u"Type=0" + u'\0' + u'\0';
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kShareTableKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, u"projects", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(value.data()),
                           static_cast<DWORD>(value.size() * sizeof(char16_t))),
            ERROR_SUCCESS);
  RegCloseKey(key);
  // Loaded by its local path first; each network spelling must then meet this same object. One of
  // them uses forward slashes.
  IZylDistData* local = Get(File("roots/PRJ"), 1);
  const std::u16string host = CDistRepository::LocalComputerName();
  // By name, by "localhost" and by one of its addresses.
  for (const std::u16string& unc : {u"\\\\" + host + u"\\projects\\PRJ", u"//" + host + u"/projects/PRJ",
                                    std::u16string(u"\\\\localhost\\projects\\PRJ"),
                                    std::u16string(u"\\\\127.0.0.1\\projects\\PRJ")}) {
    IZylDistData* shared = Get(unc, 2);
    EXPECT_EQ(shared, local);
    if (shared) shared->Release();
  }
  local->Release();
}

TEST_F(RepositoryTest, AMirrorAnswersAsTheOtherComputerAndChangesItFirst) {
  HRESULT hr = S_OK;
  // Plays the other computer's data object. It reads "outside", which this repository's roots do
  // not cover, so the folder can only be reached through the mirror.
  CZylDistData* theirs = zyl::com::Object<CZylDistData>::New(nullptr, &hr);
  ASSERT_EQ(theirs->ReadFromDirectory(Canonical(File("outside")), u""), S_OK);
  Remote(u"PCREMOTE")->data = theirs;
  IZylDistData* mirror = Get(u"\\\\pcremote\\projects\\o\\", 1, &hr);
  ASSERT_NE(mirror, nullptr) << std::hex << hr;
  // The trailing separator is gone from the path sent on, while the computer name keeps the case
  // the client used.
  EXPECT_EQ(remote_[u"PCREMOTE"]->asked, u"\\\\pcremote\\projects\\o");
  EXPECT_EQ(HostOf(mirror, u"SRV2"), u"PCREMOTE");
  // A file of the same folder shares the mirror.
  IZylDistData* by_file = Get(u"\\\\PCREMOTE\\projects\\o\\o.dcf", 2);
  EXPECT_EQ(by_file, mirror);
  if (by_file) by_file->Release();
  // A change reaches the other computer's files first; a refusal there
  // leaves the mirror as it was.
  BSTR server = SysAllocString(u"NEWSRV"), host = SysAllocString(u"PCN"), conflict = SysAllocString(u"PCZ"),
       srv1 = SysAllocString(u"SRV1");
  EXPECT_EQ(mirror->AddServerHost(server, host), S_OK);
  // The search starts at "=" because the key is chosen by the table and is of no interest here.
  EXPECT_NE(Read("outside/o.dcf").find("=NEWSRV PCN"), std::string::npos);
  // SRV1 is already assigned to PCA, so the other side refuses a second host for it.
  EXPECT_EQ(mirror->AddServerHost(srv1, conflict), E_FAIL);
  EXPECT_EQ(HostOf(mirror, u"SRV1"), u"PCA");
  SysFreeString(server);
  SysFreeString(host);
  SysFreeString(conflict);
  SysFreeString(srv1);
  mirror->Release();
  // The filter follows the computers the folders named when they were
  // asked for (not this one).
  {
    // The inner block ends the lock before RemoveClient, which changes the filter through the fake
    // and would otherwise wait for this mutex forever. PCN, added after the load, is not in the
    // filter.
    std::lock_guard<std::mutex> hold(log_.lock);
    EXPECT_EQ(log_.filter, u"<Filter><Type>ZylServiceProvider</Type><Computer>PCA PCREMOTE</Computer></Filter>");
  }
  repository_->RemoveClient(1);
  repository_->RemoveClient(2);
  std::lock_guard<std::mutex> hold(log_.lock);
  EXPECT_EQ(log_.filter, u"");
  theirs->Release();
}

TEST_F(RepositoryTest, AMirrorThatDoesNotLoadIsNotCached) {
  HRESULT hr = S_OK;
  BrokenXmlData* broken = zyl::com::Object<BrokenXmlData>::New(nullptr, &hr);
  Remote(u"PCREMOTE")->data = broken;
  // The remote call itself succeeds; the unclosed XML then fails to parse and comes out as invalid
  // data.
  EXPECT_EQ(Get(u"\\\\PCREMOTE\\p\\x", 1, &hr), nullptr);
  EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
  // PCSLOW may be mirrored, but no service was entered for it, so the connection fails.
  EXPECT_EQ(Get(u"\\\\PCSLOW\\p\\x", 1, &hr), nullptr);  // no service there
  EXPECT_EQ(hr, HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE));
  std::u16string xml;
  // An empty overview proves that neither failed load left an entry behind.
  repository_->ToXML(&xml);
  EXPECT_EQ(xml, u"<DistRepository>\n</DistRepository>\n");
  broken->Release();
}

// One slow computer: requests for other folders are answered meanwhile,
// and a second request for the slow folder waits for the first one's load.
TEST_F(RepositoryTest, ASlowComputerStallsNoOtherFolder) {
  HRESULT hr = S_OK;
  CZylDistData* theirs = zyl::com::Object<CZylDistData>::New(nullptr, &hr);
  ASSERT_EQ(theirs->ReadFromDirectory(Canonical(File("outside")), u""), S_OK);
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  FakeService* slow = Remote(u"PCSLOW");
  slow->data = theirs;
  slow->gate = &gate;
  // It is not fixed which of these two requests starts the load. The checks hold either way,
  // because neither can finish while the gate is shut.
  auto first = std::async(std::launch::async, [&] { return Get(u"\\\\PCSLOW\\p\\o", 1); });
  auto second = std::async(std::launch::async, [&] { return Get(u"\\\\PCSLOW\\p\\o", 2); });
  auto local = std::async(std::launch::async, [&] { return Get(File("roots/PRJ"), 3); });
  // The gate is still shut, so this succeeds only if the local folder is served without waiting
  // for PCSLOW.
  ASSERT_EQ(local.wait_for(10s), std::future_status::ready);
  IZylDistData* local_data = local.get();
  EXPECT_NE(local_data, nullptr);
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  open.set_value();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  IZylDistData* a = first.get();
  IZylDistData* b = second.get();
  EXPECT_NE(a, nullptr);
  // Both clients get one object, so the second request took over the result of the first load.
  EXPECT_EQ(a, b);
  for (IZylDistData* d : {a, b, local_data})
    if (d) d->Release();
  theirs->Release();
}

TEST_F(RepositoryTest, ProvidersReachEveryFolderAndOnlyTheirOwnerTakesThemOut) {
  const std::u16string description =
      u"<Data><Name>dyn</Name><Host>pcd</Host><Type>ALARM</Type><Prefix>dyn</Prefix><ProgId>Mux.A.1</ProgId></Data>";
  // Starts at -1 so that the 0 below must have been written by the call.
  LONG id = -1;
  EXPECT_EQ(repository_->RegisterProvider(u"<Data><Host>h</Host><Type>ALARM</Type><Prefix>p</Prefix></Data>", 7, &id),
            S_OK);
  EXPECT_EQ(id, 0);  // no ProgId: nothing registered
  // The new repository may also open "outside", which is needed for the folder loaded later. The
  // log carries on, and the first id is still 100 because the description without a ProgId
  // published nothing.
  Make({Canonical(File("roots")), Canonical(File("outside"))}, {});
  IZylDistData* before = Get(File("roots/PRJ"), 1);
  ASSERT_EQ(repository_->RegisterProvider(description, 7, &id), S_OK);
  EXPECT_EQ(id, 100);
  // The provider appears as a server whose name is the XML text with its ProgId, and its host is
  // upper-cased from "pcd".
  EXPECT_EQ(HostOf(before, u"<?XML><Cfg><ProgId>Mux.A.1</ProgId></Cfg>"), u"PCD");
  // A folder loaded after the registration has the provider too.
  IZylDistData* later = Get(File("outside"), 1);
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(HostOf(later, u"<?XML><Cfg><ProgId>Mux.A.1</ProgId></Cfg>"), u"PCD");
  // Another client cannot take it out; its owner can, and its discovery
  // object goes with it.
  EXPECT_EQ(repository_->UnregisterProvider(id, 8), E_ACCESSDENIED);
  EXPECT_EQ(HostOf(later, u"<?XML><Cfg><ProgId>Mux.A.1</ProgId></Cfg>"), u"PCD");
  EXPECT_EQ(repository_->UnregisterProvider(id, 7), S_OK);
  EXPECT_EQ(HostOf(later, u"<?XML><Cfg><ProgId>Mux.A.1</ProgId></Cfg>"), u"<none>");
  // The second attempt finds nothing to remove, which is not an error.
  EXPECT_EQ(repository_->UnregisterProvider(id, 7), S_FALSE);
  {
    std::lock_guard<std::mutex> hold(log_.lock);
    // Exactly one withdrawal: neither the refused attempt nor the repeated one reached discovery.
    EXPECT_EQ(log_.withdrawn, std::vector<LONG>{id});
    EXPECT_TRUE(log_.published.empty());
  }
  for (IZylDistData* d : {before, later})
    if (d) d->Release();
}

TEST_F(RepositoryTest, ProvidersOfOtherComputersArriveByDiscovery) {
  IZylDistData* data = Get(File("roots/PRJ"), 1);
  ASSERT_NE(data, nullptr);
  const std::u16string of_pcb =
      u"<Data><State></State><Name>n</Name><Host>PCB</Host><Type>ALARM</Type><Prefix>FAR</Prefix>"
      u"<ProgId>Mux.B.1</ProgId></Data>";
  const std::u16string name = u"<?XML><Cfg><ProgId>Mux.B.1</ProgId></Cfg>";
  EXPECT_EQ(repository_->OnDiscoveryEvent(1, 5, u"PCC", of_pcb), S_OK);  // PCC speaks for PCB: not taken
  EXPECT_EQ(HostOf(data, name.c_str()), u"<none>");
  // The sender must be the host named in the data, compared without case.
  EXPECT_EQ(repository_->OnDiscoveryEvent(1, 5, u"pcb", of_pcb), S_OK);
  EXPECT_EQ(HostOf(data, name.c_str()), u"PCB");
  EXPECT_EQ(repository_->OnDiscoveryEvent(2, 5, u"PCB", of_pcb), S_OK);
  EXPECT_EQ(repository_->OnDiscoveryEvent(10, 5, u"PCB", of_pcb), E_NOTIMPL);
  // This event carries no data, so the provider is found by the id 5 it arrived with.
  EXPECT_EQ(repository_->OnDiscoveryEvent(3, 5, u"PCB", u""), S_OK);
  EXPECT_EQ(HostOf(data, name.c_str()), u"<none>");
  data->Release();
}

// The "&" in the folder name shows that paths are escaped in the attributes.
TEST_F(RepositoryTest, OverviewDocumentOfTheCachedFolders) {
  ASSERT_EQ(mkdir((root() + "/roots/A&B").c_str(), 0755), 0);
  Write("roots/A&B/x.dcf", "[DistributionHosts]\r\nServer1=pcq\r\n");
  IZylDistData* data = Get(File("roots/A&B"), 1);
  ASSERT_NE(data, nullptr);
  const std::u16string dir = Canonical(File("roots/A&B"));
  std::u16string escaped = dir.substr(0, dir.find(u'&')) + u"&amp;B";
  std::u16string xml;
  repository_->ToXML(&xml);
  // Only the head is really compared. Everything after the first "</Files>" line, whose text is 9
  // characters with its line feed, is taken from the output itself.
  EXPECT_EQ(xml, u"<DistRepository>\n<DistData directory=\"" + escaped + u"\">\n<Files>\n<File path=\"" + escaped +
                     u"\\x.dcf\" />\n</Files>\n" + xml.substr(xml.find(u"</Files>\n") + 9));
  EXPECT_NE(xml.find(u"PCQ"), std::u16string::npos);
  // The two closing lines have 12 and 18 characters, line feeds included, hence 30.
  EXPECT_EQ(xml.substr(xml.size() - 30), u"</DistData>\n</DistRepository>\n");
  data->Release();
}

}  // namespace
