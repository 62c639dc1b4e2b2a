// The program Ostrig as a process: started by COM activation for a local
// client and as a service of the instance (with the refusal of a start for
// COM right after a stop), serving the agent object to clients in other
// processes: objects created, updated and removed reach every advised sink
// in order, another user's process may not touch them nor change the
// settings, and a subscriber killed with SIGKILL is dropped without holding
// up the events of the others. Every process a test starts has ended when
// it returns.
#include <gtest/gtest.h>

#include <grp.h>
#include <net/if.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_helpers.h"
#include "agent/isolation.h"
#include "agent/service_module.h"
#include "ostrig.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"
#include "platform/base/win_time.h"
#include "platform/com/object_interfaces.h"
#include "platform/kernel/event.h"
#include "platform/net/net_links.h"
#include "platform/kernel/wait.h"
#include "platform/base/handle_table.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "platform/remoting/remoting.h"
#include "platform/service/service_control.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/process_guard.h"
#include "tests/support/test_hosts.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildProcess;
using zyl::test::ChildSay;
using zyl::test::WaitUntil;

// Runs the real agent program and talks to it across process boundaries as its clients do. The
// fixture prepares an instance with tracing switched on; a test registers the program, activates
// the agent, advises sinks and then compares events, return codes, registry and log files. Helper
// children play the clients that must run apart: another user, a subscriber that hangs, and a host
// whose network link goes down. References and connections are given back before a test waits for
// the server to end, because a plain local server stays while clients hold it.
constexpr const char* kSecretPhrase = "Geheim-Phrase-4711";
constexpr HRESULT kAccessDenied = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);

// Both conversions copy character by character and so are right for ASCII text only.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// Records the object events it gets ("<id> <FQName>") and the process that
// fired them.
class TestSink final : public IOstrigEvents {
 public:
  // With `block` set, the first object event does not return, which holds the agent in its call to
  // this sink.
  explicit TestSink(bool block = false) : block_(block) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IOstrigEvents) {
      *ppv = static_cast<IOstrigEvents*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG left = --refs_;
    // A sink must be created with `new` and given up with `Release`, because the last release
    // deletes it. The agent's connection holds references too, so `delete` in a test would leave
    // that one dangling.
    if (left == 0) delete this;
    return left;
  }
  // Late binding is not supported: events reach the sink through `onDiscoveryEvent` directly, so
  // these methods only have to exist.
  STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP onDiscoveryEvent(LONG id, BSTR xml) override {
    zyl::platform::CallerIdentity who;
    // Set before the event is added to the list. A test that has waited for an event can therefore
    // rely on `server()` being filled.
    if (zyl::platform::GetCallerIdentity(&who)) server_ = who.pid;
    // Other event kinds are acknowledged but not recorded, so they can't disturb the counts the
    // tests wait for.
    if (id < 1 || id > 3) return S_OK;
    const std::u16string text = xml ? xml : u"";
    // The name lies between the tags, and 8 is the length of `<FQName>`. In
    // `<FQName>A:T:N:0</FQName>` begin is 0 and end is 15, which leaves 7 characters, `A:T:N:0`.
    // If a tag is missing the event is recorded with an empty name and not dropped.
    const size_t begin = text.find(u"<FQName>");
    const size_t end = text.find(u"</FQName>");
    std::string name = begin == std::u16string::npos || end == std::u16string::npos
                           ? std::string()
                           : Narrow(text.substr(begin + 8, end - begin - 8));
    {
      // Events arrive on threads of the remoting layer while the test thread reads the list. The
      // block ends before the notification, so a woken waiter can take the lock at once.
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(std::to_string(id) + " " + name);
    }
    changed_.notify_all();
    if (block_) {
      // Tells the parent that the agent is now inside the call. `pause` returns after a handled
      // signal, hence the loop.
      ChildSay("blocked");
      for (;;) pause();
    }
    return S_OK;
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  bool WaitForCount(size_t count, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before waiting, so events that came earlier count, and a wake-up
    // without enough events goes on waiting. On a timeout the result is false.
    return changed_.wait_for(lock, bound, [&] { return events_.size() >= count; });
  }
  pid_t server() const { return server_.load(); }

 private:
  const bool block_;
  // The creator holds the first reference.
  std::atomic<ULONG> refs_{1};
  std::atomic<pid_t> server_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// True when the process is gone or is a zombie that nobody has collected yet. The program name in
// the stat line may itself contain blanks and brackets, so the search goes for the last `)`; the
// state letter follows after one blank. In `42 (Ostrig) Z 1` the bracket is at 10 and the state at
// 12.
bool ProcessEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const size_t paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] == 'Z';
}

// The type named here is compared with the object's type on updates and removals.
std::u16string Caller(const std::string& type) {
  return u"<Caller><Type>" + Wide(type) + u"</Type><ServerID>1</ServerID></Caller>";
}
// Gives names such as `HOST:TestType:Pump1:0`. The first part is this computer's own name, so the
// object counts as a local one.
std::u16string ObjectName(const std::string& type, const std::string& name) {
  return std::u16string(zyl::agent::LocalComputerName()) + u":" + Wide(type) + u":" + Wide(name) + u":0";
}

HRESULT Create(IOstrigComp* agent, const std::u16string& name, LONG* id) {
  BSTR header = SysAllocString((u"<Header><Event>create</Event><FQName>" + name + u"</FQName></Header>").c_str());
  BSTR data = SysAllocString(u"<Data><State>Running</State></Data>");
  // Input strings stay with the caller in COM, so they are freed here whatever the call returned.
  const HRESULT hr = agent->createObject(header, data, id);
  SysFreeString(header);
  SysFreeString(data);
  return hr;
}
HRESULT Update(IOstrigComp* agent, LONG id, const std::string& type, const char16_t* state) {
  BSTR caller = SysAllocString(Caller(type).c_str());
  // Replaces only the state; the type passed in lets a test pretend to be a caller of another
  // kind.
  BSTR data = SysAllocString((u"<Data><State>" + std::u16string(state) + u"</State></Data>").c_str());
  const HRESULT hr = agent->updateObject(id, caller, data);
  SysFreeString(caller);
  SysFreeString(data);
  return hr;
}
HRESULT Remove(IOstrigComp* agent, LONG id, const std::string& type) {
  BSTR caller = SysAllocString(Caller(type).c_str());
  const HRESULT hr = agent->removeObject(id, caller);
  SysFreeString(caller);
  return hr;
}
HRESULT Talk(IOstrigComp* agent, const std::u16string& request, std::u16string* answer = nullptr) {
  BSTR input = SysAllocString(request.c_str());
  BSTR out = nullptr;
  // `out` starts as null so that a failed call leaves something that can be tested and freed. A
  // null answer is handed on as an empty text.
  const HRESULT hr = agent->TalkByString(input, &out);
  if (answer) *answer = out ? out : u"";
  SysFreeString(out);
  SysFreeString(input);
  return hr;
}

// The caller owns the returned reference. Null stands for any failure, and the HRESULT is lost, so
// the child that has to report the code makes the call itself.
IOstrigComp* Activate() {
  IOstrigComp* agent = nullptr;
  const HRESULT hr = CoCreateInstance(CLSID_OstrigComp, nullptr, CLSCTX_LOCAL_SERVER, IID_IOstrigComp,
                                      reinterpret_cast<void**>(&agent));
  return SUCCEEDED(hr) ? agent : nullptr;
}

IConnectionPoint* EventsPoint(IOstrigComp* agent) {
  IConnectionPointContainer* container = nullptr;
  if (FAILED(agent->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container))))
    return nullptr;
  IConnectionPoint* point = nullptr;
  // The result is not checked because `point` stays null if the agent has no such connection
  // point. The point holds its own reference and remains usable after the container is released.
  container->FindConnectionPoint(IID_IOstrigEvents, &point);
  container->Release();
  return point;
}

size_t ConnectionCount(IConnectionPoint* point) {
  IEnumConnections* connections = nullptr;
  // SIZE_MAX can't be mistaken for a real number of connections, not even for zero.
  if (FAILED(point->EnumConnections(&connections))) return SIZE_MAX;
  size_t count = 0;
  CONNECTDATA data{};
  ULONG fetched = 0;
  while (connections->Next(1, &data, &fetched) == S_OK && fetched == 1) {
    // Each returned entry carries a reference that the receiver must give back; keeping it would
    // keep the sink connected to this process.
    data.pUnk->Release();
    ++count;
  }
  connections->Release();
  return count;
}

// The text of every file below `dir`.
std::string AllText(const std::string& dir) {
  std::string all;
  std::error_code error;
  // With the error code a folder that can't be opened gives an empty text and no exception. Tests
  // should therefore also look for something that must be there.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, error)) {
    // The registry store is left out, along with files whose names continue after `registry.db`:
    // the search is meant for traces and logs, not for stored settings.
    if (!entry.is_regular_file() || entry.path().filename().string().rfind("registry.db", 0) == 0) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    all += text.str();
  }
  return all;
}

// Whether `all` holds `text` as it is or as UTF-16 (the trace files).
bool Holds(const std::string& all, const std::string& text) {
  // UTF-16 in little-endian order puts a zero byte after each ASCII character, so `ab` is searched
  // as four bytes.
  std::string wide;
  for (char c : text) {
    wide += c;
    wide += '\0';
  }
  return all.find(text) != std::string::npos || all.find(wide) != std::string::npos;
}

// Prepares an instance that a second user can reach, declares discovery installed so that the
// agent is needed, and turns on all traces. Everything is written to the registry before a test
// starts the program. Needs root, because it changes the owner of the instance's folder.
class OstrigProcessTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    // The instance belongs to the group "users", so that a process of
    // another user in that group reaches the agent.
    setenv("ZYL_GROUP", "users", 1);
    InstanceTest::SetUp();
    const group* users = ::getgrnam("users");
    ASSERT_NE(users, nullptr);
    users_ = users->gr_gid;
    ASSERT_EQ(::chown(root().c_str(), 0, users_), 0);
    // Owner and group may enter the folder, others may not. The group can't write at this level.
    ASSERT_EQ(::chmod(root().c_str(), 0750), 0);
    // In the multithreaded apartment, events are delivered on other threads, so the test thread
    // may block in a wait without holding them up.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    zyl::platform::EnableRemoting();
    static const WCHAR kPath[] = u"installed";
    // Without a value under this key `IsAgentNeeded` is false and the program would end at once;
    // one test deletes it for that reason.
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Halvorn\\ZYL\\Services\\Discovery", u"Path",
                              REG_SZ, kPath, sizeof kPath),
              ERROR_SUCCESS);
    DWORD one = 1;
    // Asks for the text trace `ostrig.txt`, which the pass phrase test reads later.
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"Software\\Halvorn\\ZYL\\Discovery", u"FileTrace", REG_DWORD, &one,
                    sizeof one);
    // Every trace line of the agent's processes goes to text files of the
    // instance.
    const WCHAR* diagnosis = u"SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\DIAGNOSIS";
    const std::u16string levels = std::u16string(diagnosis) + u"\\LEVELS\\Ostrig";
    DWORD types = 7, all = 0xFFFFFFFF;
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, levels.c_str(), u"DefaultType", REG_DWORD, &types, sizeof types);
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, levels.c_str(), u"DefaultLevel", REG_DWORD, &all, sizeof all);
    const std::u16string folder = Wide(root() + "/Diagnosis");
    std::filesystem::create_directories(root() + "/Diagnosis");
    // The size of a registry string is in bytes and includes the terminator.
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, diagnosis, u"LogFileDirectory", REG_SZ, folder.c_str(),
                    static_cast<DWORD>((folder.size() + 1) * sizeof(WCHAR)));
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, diagnosis, u"TraceToFile", REG_DWORD, &one, sizeof one);
  }
  void TearDown() override {
    // COM is closed while the instance still exists, and the variable is cleared last so that it
    // does not reach tests of other fixtures.
    CoUninitialize();
    InstanceTest::TearDown();
    unsetenv("ZYL_GROUP");
  }
  static int Register(const char* how) {
    ChildProcess reg = ChildProcess::StartProgram(OSTRIG_PROGRAM, {how});
    // -1 means that the program did not end within the minute; otherwise the result is its exit
    // code.
    return reg.Wait(60s).value_or(-1);
  }
  // Registers the program, activates the agent and finds its events point
  // (the test releases both).
  void ConnectAgent() {
    // The assertions here return only from this method. Tests call it inside
    // ASSERT_NO_FATAL_FAILURE so that they don't go on with null pointers.
    ASSERT_EQ(Register("-RegServer"), 0);
    agent_ = Activate();
    ASSERT_NE(agent_, nullptr);
    point_ = EventsPoint(agent_);
    ASSERT_NE(point_, nullptr);
  }
  gid_t users_ = 0;
  IOstrigComp* agent_ = nullptr;
  IConnectionPoint* point_ = nullptr;
};

TEST_F(OstrigProcessTest, ActivatedByComItFiresObjectEventsToEverySinkAndEndsWithItsLastClient) {
  ASSERT_NO_FATAL_FAILURE(ConnectAgent());
  IOstrigComp* agent = agent_;
  IConnectionPoint* point = point_;

  // Three sinks get cookies 1 to 3; a freed cookie is taken again.
  TestSink* sinks[4] = {new TestSink, new TestSink, new TestSink, new TestSink};
  DWORD cookies[4] = {};
  // The numbers are handed out from 1, and the lowest free one is reused: after cookie 2 is given
  // back, the fourth sink gets 2 and not 4.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(point->Advise(sinks[i], &cookies[i]), S_OK);
  EXPECT_EQ(cookies[0], 1u);
  EXPECT_EQ(cookies[1], 2u);
  EXPECT_EQ(cookies[2], 3u);
  ASSERT_EQ(point->Unadvise(cookies[1]), S_OK);
  ASSERT_EQ(point->Advise(sinks[3], &cookies[3]), S_OK);
  EXPECT_EQ(cookies[3], 2u);
  // Three were added, one removed and one added again.
  EXPECT_EQ(ConnectionCount(point), 3u);

  const std::u16string name = ObjectName("TestType", "Pump1");
  LONG id = -1;
  EXPECT_TRUE(SUCCEEDED(Create(agent, name, &id)));
  LONG again = -1;
  // The name is taken, so the second creation fails with this exact code and must not fire an
  // event.
  EXPECT_EQ(Create(agent, name, &again), static_cast<HRESULT>(0x80320009u));
  LONG found = -1;
  BSTR lookup = SysAllocString(name.c_str());
  EXPECT_EQ(agent->lookUpObject(lookup, &found), S_OK);
  SysFreeString(lookup);
  EXPECT_EQ(found, id);
  // `testtype` is accepted for an object of TestType: the type is compared without regard to case.
  EXPECT_TRUE(SUCCEEDED(Update(agent, id, "testtype", u"Stopped")));
  EXPECT_EQ(Update(agent, id, "OtherType", u"Broken"), E_FAIL) << "a caller of another type";
  struct Info {
    const char16_t* request;
    HRESULT result;
    const char16_t* answer;
  } infos[] = {{u"State", S_OK, u"Stopped"}, {u"callback", S_FALSE, u"Not Found!"}};
  for (const Info& info : infos) {
    BSTR caller = SysAllocString(Caller("TestType").c_str());
    BSTR request = SysAllocString(info.request);
    BSTR answer = nullptr;
    EXPECT_EQ(agent->getObjectInfo(caller, id, request, &answer), info.result) << Narrow(info.request);
    EXPECT_EQ(std::u16string(answer ? answer : u""), info.answer) << Narrow(info.request);
    SysFreeString(answer);
    SysFreeString(request);
    SysFreeString(caller);
  }
  EXPECT_TRUE(SUCCEEDED(Remove(agent, id, "TestType")));

  // A share of this computer resolves to its local path.
  static const WCHAR kShare[] = u"Path=/srv/projects\0Type=0\0";
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Shares",
                            u"Projects", REG_MULTI_SZ, kShare, sizeof kShare),
            ERROR_SUCCESS);
  const std::u16string local = zyl::agent::LocalComputerName();
  std::u16string path;
  EXPECT_EQ(Talk(agent, u"<ResolveShare><Host>" + local + u"</Host><Share>Projects</Share></ResolveShare>", &path),
            S_OK);
  EXPECT_EQ(path, u"/srv/projects");
  EXPECT_EQ(Talk(agent, u"<ResolveShare><Host>" + local + u"</Host><Share>Absent</Share></ResolveShare>"),
            HRESULT_FROM_WIN32(2310u));

  LONG first = -1, second = -1;
  EXPECT_EQ(agent->getUnicityLong(&first), S_OK);
  EXPECT_EQ(agent->getUnicityLong(&second), S_OK);
  // The counter goes up by one per call, with no other client drawing numbers in between.
  EXPECT_EQ(second, first + 1);

  const std::string shown = Narrow(name);
  // Created, updated and removed, in this order. The list is compared as a whole, so an event from
  // the refused creation or the refused update would fail the test.
  const std::vector<std::string> expected{"1 " + shown, "2 " + shown, "3 " + shown};
  // Sink 1 is left out because it was unadvised before the object was created.
  for (int i : {0, 2, 3}) {
    EXPECT_TRUE(sinks[i]->WaitForCount(3, 10s)) << "sink " << i;
    EXPECT_EQ(sinks[i]->Events(), expected) << "sink " << i;
  }
  EXPECT_TRUE(sinks[1]->Events().empty()) << "unadvised before the events";
  // The process number has to be read while the sink still exists; it is used after everything has
  // been released.
  const pid_t server = sinks[0]->server();
  ASSERT_GT(server, 0);

  // The connections are undone before the agent is released, so that this client leaves nothing
  // behind that could keep the server running.
  for (int i : {0, 2, 3}) EXPECT_EQ(point->Unadvise(cookies[i]), S_OK);
  for (TestSink* sink : sinks) sink->Release();
  point->Release();
  agent->Release();
  // A plain local server ends with its last client.
  EXPECT_TRUE(WaitUntil([&] { return ProcessEnded(server); }, 30s));
}

// The type server that the agent loads while it starts takes the agent
// through its class and gives it back. The client that started the
// program and asks for the agent only after that start still gets it, and
// the program then ends with that client.
TEST_F(OstrigProcessTest, TheClientThatStartedItIsServedAfterItsTypeServersGaveTheAgentBack) {
  ASSERT_EQ(Register("-RegServer"), 0);
  // The class object holds no lock: the start's own references are the
  // agent's only ones until the client asks.
  IClassFactory* factory = nullptr;
  // Starts the program but does not ask for an agent object yet. That gap between start and first
  // request is what the test is about.
  ASSERT_EQ(CoGetClassObject(CLSID_OstrigComp, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  HANDLE running = OpenEventW(SYNCHRONIZE, FALSE, zyl::agent::kOstrigRunningEvent);
  ASSERT_NE(running, nullptr);
  // The event is set when the agent's start is complete. Asking earlier would hide the case where
  // the agent ends itself too soon.
  EXPECT_EQ(WaitForSingleObject(running, 30000), WAIT_OBJECT_0);
  CloseHandle(running);
  // The search begins at the parent, so it finds this test process as well, which is then taken
  // out. What is left must be exactly the one server.
  std::set<zyl::test::ProcessKey> agents = zyl::test::ProcessesBelow(getppid());
  std::erase_if(agents, [](const zyl::test::ProcessKey& key) { return key.first == getpid(); });
  EXPECT_EQ(agents.size(), 1u);
  // The type server's last give-back comes at its own time after the
  // start: the agent must not have taken it for its last client's.
  std::this_thread::sleep_for(1s);

  IOstrigComp* agent = nullptr;
  // Succeeds only if the server is still alive and willing to create the object after its start.
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IOstrigComp, reinterpret_cast<void**>(&agent)), S_OK);
  factory->Release();
  ASSERT_NE(agent, nullptr);
  LONG value = 0;
  EXPECT_EQ(agent->getUnicityLong(&value), S_OK);
  agent->Release();
  // With the last reference gone, each process found earlier has to end.
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& key : agents)
      if (!ProcessEnded(key.first)) return false;
    return true;
  }, 30s));
}

// Connects as user 65534 in the group "users" and reports what the agent
// answers: args: object id.
ZYL_CHILD(ostrig_plain_user) {
  // The second argument is the numeric id of the group, passed in by the test.
  const gid_t users = static_cast<gid_t>(std::stoul(args.at(1)));
  const gid_t groups[] = {users};
  // The order matters: groups first, then the group id, and the user id last, because after giving
  // up root the process may not change its groups any more. Each step that fails has its own exit
  // code, from 11 on.
  if (setgroups(1, groups) != 0 || setresgid(users, users, users) != 0 || setresuid(65534, 65534, 65534) != 0)
    return 11;
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 12;
  IOstrigComp* agent = nullptr;
  const HRESULT activated = CoCreateInstance(CLSID_OstrigComp, nullptr, CLSCTX_LOCAL_SERVER, IID_IOstrigComp,
                                             reinterpret_cast<void**>(&agent));
  if (FAILED(activated) || agent == nullptr) {
    // Reported in the place of the first expected line, so a failed activation shows up with its
    // code in the parent's message.
    ChildSay("activation " + std::to_string(static_cast<unsigned>(activated)));
    return 13;
  }
  const LONG id = std::stol(args.at(0));
  auto say = [](const char* what, HRESULT hr) {
    ChildSay(std::string(what) + " " + std::to_string(static_cast<unsigned>(hr)));
  };
  // The caller type is the right one for the object, so a refusal can come only from the user the
  // process runs as.
  say("update", Update(agent, id, "TestType", u"Hijacked"));
  say("remove", Remove(agent, id, "TestType"));
  say("settings", Talk(agent, u"<NewSettings><SecSettings><Level>1</Level><NewPSK>" + Wide(kSecretPhrase) +
                                  u"</NewPSK></SecSettings></NewSettings>"));
  BSTR text = SysAllocString(u"<raw/>");
  say("multicast", agent->sendMulticast(text));
  SysFreeString(text);
  LONG value = 0;
  // These last two calls must work for any user who reaches the agent. They also show that the
  // refusals before them were not caused by a broken connection.
  say("unicity", agent->getUnicityLong(&value));
  std::u16string answer;
  say("objects", Talk(agent, u"<GetObjectList/>", &answer));
  agent->Release();
  CoUninitialize();
  return 0;
}

TEST_F(OstrigProcessTest, AnotherUsersProcessMayNotTouchObjectsNorChangeSettings) {
  ASSERT_NO_FATAL_FAILURE(ConnectAgent());
  IOstrigComp* agent = agent_;
  IConnectionPoint* point = point_;
  auto* sink = new TestSink;
  DWORD cookie = 0;
  ASSERT_EQ(point->Advise(sink, &cookie), S_OK);
  LONG id = -1;
  ASSERT_TRUE(SUCCEEDED(Create(agent, ObjectName("TestType", "Valve"), &id)));
  // The event is awaited here because `server()` is known only after the agent has called the
  // sink.
  ASSERT_TRUE(sink->WaitForCount(1, 10s));
  const pid_t server = sink->server();

  ChildProcess child = ChildProcess::Start("ostrig_plain_user", {std::to_string(id), std::to_string(users_)});
  // The child prints codes as unsigned decimal numbers, so the expected value is converted in the
  // same way.
  const std::string denied = std::to_string(static_cast<unsigned>(kAccessDenied));
  const std::pair<const char*, std::string> expected[] = {
      {"update", denied}, {"remove", denied}, {"settings", denied}, {"multicast", denied},
      {"unicity", "0"},   {"objects", "0"},
  };
  // The lines are read in the order in which the child makes its calls; a new call there needs a
  // new entry here at the same place.
  for (const auto& [what, code] : expected) {
    auto line = child.ReadLine(30s);
    ASSERT_TRUE(line.has_value()) << what << ", the child ended with " << child.Wait(5s).value_or(-1);
    EXPECT_EQ(*line, std::string(what) + " " + code);
  }
  EXPECT_EQ(child.Wait(30s).value_or(-1), 0);

  // The creator itself still may; an administrator may change the settings.
  EXPECT_TRUE(SUCCEEDED(Update(agent, id, "TestType", u"Open")));
  // Only a refusal would be wrong here. Whether the settings can be applied in the test instance
  // is left open.
  EXPECT_NE(Talk(agent, u"<NewSettings><SecSettings><Level>1</Level><NewPSK>" + Wide(kSecretPhrase) +
                            u"</NewPSK></SecSettings></NewSettings>"),
            kAccessDenied);
  EXPECT_TRUE(SUCCEEDED(Remove(agent, id, "TestType")));

  point->Unadvise(cookie);
  sink->Release();
  point->Release();
  agent->Release();
  // The files are read only after the server has ended, when it can write no more to them.
  ASSERT_TRUE(WaitUntil([&] { return server > 0 && ProcessEnded(server); }, 30s));
  // The agent traced and logged all of it: never the pass phrase.
  EXPECT_TRUE(std::filesystem::exists(root() + "/log/ostrig.txt"));
  const std::string everything = AllText(root());
  // The next two checks make the last one meaningful: without them an empty trace would pass as a
  // trace without the phrase.
  EXPECT_TRUE(Holds(everything, "OstrigComp::createObject")) << "the traces were written";
  EXPECT_TRUE(Holds(everything, "NewSettings")) << "the settings requests were traced";
  EXPECT_FALSE(Holds(everything, kSecretPhrase));
}

// A subscriber whose sink never returns: args none. Says "ready" once
// advised and "blocked" inside the first event.
ZYL_CHILD(ostrig_stuck_subscriber) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 12;
  IOstrigComp* agent = Activate();
  if (agent == nullptr) return 13;
  IConnectionPoint* point = EventsPoint(agent);
  DWORD cookie = 0;
  // The new sink is not released, which does no harm because this process ends only by being
  // killed.
  if (point == nullptr || FAILED(point->Advise(new TestSink(true), &cookie))) return 14;
  // The cookie goes into the line so that the parent can check that this subscriber was the first.
  ChildSay("ready " + std::to_string(cookie));
  for (;;) pause();
}

TEST_F(OstrigProcessTest, ASubscriberKilledWhileCalledIsDroppedAndLaterEventsComeOnTime) {
  ASSERT_NO_FATAL_FAILURE(ConnectAgent());
  IOstrigComp* agent = agent_;
  IConnectionPoint* point = point_;
  ChildProcess subscriber = ChildProcess::Start("ostrig_stuck_subscriber");
  // Waiting for this line ensures that the stuck sink is advised before the test's own, so that
  // the agent calls it first.
  ASSERT_EQ(subscriber.ReadLine(30s).value_or(""), "ready 1");
  auto* sink = new TestSink;
  DWORD cookie = 0;
  ASSERT_EQ(point->Advise(sink, &cookie), S_OK);
  EXPECT_EQ(cookie, 2u);

  LONG id = -1;
  ASSERT_TRUE(SUCCEEDED(Create(agent, ObjectName("TestType", "First"), &id)));
  ASSERT_EQ(subscriber.ReadLine(30s).value_or(""), "blocked");
  // The agent calls its sinks one after the other, so the second gets nothing while the first
  // hangs.
  EXPECT_FALSE(sink->WaitForCount(1, 300ms)) << "the stuck subscriber comes first";
  // The death of the process ends the pending call with an error. Only then does the same event go
  // on to the next sink.
  subscriber.Kill(SIGKILL);
  EXPECT_TRUE(sink->WaitForCount(1, 5s));

  // The second object measures the time after the failure: if the dead connection were still tried
  // with a long timeout, the 3 seconds would be exceeded.
  const auto before = std::chrono::steady_clock::now();
  LONG later = -1;
  ASSERT_TRUE(SUCCEEDED(Create(agent, ObjectName("TestType", "Second"), &later)));
  EXPECT_TRUE(sink->WaitForCount(2, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  // Only the test's own sink is left.
  EXPECT_EQ(ConnectionCount(point), 1u) << "the dead subscriber was dropped";
  const pid_t server = sink->server();

  point->Unadvise(cookie);
  sink->Release();
  point->Release();
  agent->Release();
  EXPECT_TRUE(WaitUntil([&] { return server > 0 && ProcessEnded(server); }, 30s));
}

// The service entry of the agent, for the controls of the test.
class Service {
 public:
  // Opening may fail without an error being raised here. A test checks `valid()` first, and uses
  // false as the proof that no entry exists.
  Service() {
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager_) service_ = OpenServiceW(manager_, u"Ostrig", SERVICE_ALL_ACCESS);
  }
  ~Service() {
    if (service_) CloseServiceHandle(service_);
    if (manager_) CloseServiceHandle(manager_);
  }
  bool valid() const { return service_ != nullptr; }
  DWORD State() {
    SERVICE_STATUS status{};
    // 0 is none of the defined service states, so a failed query can't satisfy a wait for one.
    return QueryServiceStatus(service_, &status) ? status.dwCurrentState : 0;
  }
  DWORD Pid() {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    // 0 for a failed query; the tests check for it before they look the process up.
    return QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                                &needed)
               ? status.dwProcessId
               : 0;
  }
  bool Start(bool for_com) {
    // The single argument is what marks a start for COM, and the refusal after a recent stop
    // depends on it. The same start without arguments counts as an ordinary one.
    LPCWSTR args[] = {u"-Service"};
    return StartServiceW(service_, for_com ? 1 : 0, for_com ? args : nullptr) != FALSE;
  }
  bool Stop() {
    SERVICE_STATUS status{};
    return ControlService(service_, SERVICE_CONTROL_STOP, &status) != FALSE;
  }
  // Polls for up to 30 seconds. A state that is passed through between two polls can be missed, so
  // wait for lasting states only.
  bool WaitFor(DWORD state) {
    return WaitUntil([&] { return State() == state; }, 30s);
  }

 private:
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

// False means that the value is absent, which tests use to see that a start has deleted it.
bool ReadStopTime(std::vector<BYTE>* bytes) {
  BYTE data[64];
  DWORD size = sizeof data;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, u"Software\\Halvorn\\ZYL\\Discovery", u"ServiceStopEvent", RRF_RT_REG_BINARY,
                   nullptr, data, &size) != ERROR_SUCCESS)
    return false;
  // Takes the size the registry reported, not the size of the buffer, so that the length can be
  // checked too.
  bytes->assign(data, data + size);
  return true;
}

// Stores a stop time in the same form as the agent does, a binary SYSTEMTIME in UTC. A negative
// age puts it into the future; -3600 gives one hour ahead.
void WriteStopTime(double seconds_ago) {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  ULONGLONG value = static_cast<ULONGLONG>(now.dwHighDateTime) << 32 | now.dwLowDateTime;
  value -= static_cast<LONGLONG>(seconds_ago * 1e7);
  FILETIME stop{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
  SYSTEMTIME stored{};
  FileTimeToSystemTime(&stop, &stored);
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"Software\\Halvorn\\ZYL\\Discovery", u"ServiceStopEvent", REG_BINARY, &stored,
                  sizeof stored);
}

bool Running() {
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\OSTRIG.EXE-OSTRIG::runService()");
  if (event == nullptr) return false;
  // Zero timeout: this asks for the state and does not wait. An event that exists but is not set
  // counts as not running.
  const bool set = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
  CloseHandle(event);
  return set;
}

TEST_F(OstrigProcessTest, AsAServiceItServesUntilStoppedAndRefusesAStartForComRightAfterAStop) {
  ASSERT_EQ(Register("-Service"), 0);
  Service service;
  ASSERT_TRUE(service.valid());

  // In the foreground through the service tool, as the unit runs it.
  {
    ChildProcess run = ChildProcess::StartProgram(ZYLSVC_PROGRAM, {"run", "Ostrig"});
    ASSERT_TRUE(service.WaitFor(SERVICE_RUNNING));
    EXPECT_TRUE(WaitUntil(Running, 30s));
    // With the service already running, activation should reach it. Releasing the agent does not
    // end the service, unlike the plain local server.
    IOstrigComp* agent = Activate();
    ASSERT_NE(agent, nullptr);
    LONG value = -1;
    EXPECT_EQ(agent->getUnicityLong(&value), S_OK);
    agent->Release();
    // SIGTERM to the tool has to lead to an orderly stop: exit code 0, the state stopped and a
    // stop time written.
    run.Kill(SIGTERM);
    EXPECT_EQ(run.Wait(30s).value_or(-1), 0);
    EXPECT_EQ(service.State(), static_cast<DWORD>(SERVICE_STOPPED));
  }
  std::vector<BYTE> stopped;
  ASSERT_TRUE(ReadStopTime(&stopped));
  // Eight 2-byte fields of a SYSTEMTIME. The start check takes no other size for a stop time.
  EXPECT_EQ(stopped.size(), 16u);

  // A start for COM (one argument) right after the stop does not run.
  ASSERT_TRUE(service.Start(true));
  // The start request itself succeeds; the refusal shows only in the service going back to stopped
  // without the running event being set.
  ASSERT_TRUE(service.WaitFor(SERVICE_STOPPED));
  EXPECT_FALSE(Running());
  std::vector<BYTE> still;
  ASSERT_TRUE(ReadStopTime(&still));
  EXPECT_EQ(still, stopped) << "a refused start leaves the stop time";

  // 61 s after a stop, and with a stop time in the future, it runs.
  for (double seconds_ago : {61.0, -3600.0}) {
    // Overwrites the time written by the previous stop, which lies only moments back and would
    // cause a refusal.
    WriteStopTime(seconds_ago);
    ASSERT_TRUE(service.Start(true)) << seconds_ago;
    ASSERT_TRUE(service.WaitFor(SERVICE_RUNNING)) << seconds_ago;
    EXPECT_TRUE(WaitUntil(Running, 30s));
    // Read while the service runs, since the number is needed after the stop to check that the
    // process has ended.
    const DWORD pid = service.Pid();
    EXPECT_FALSE(ReadStopTime(&still)) << "the stop time is deleted at the start";
    ASSERT_TRUE(service.Stop());
    ASSERT_TRUE(service.WaitFor(SERVICE_STOPPED));
    EXPECT_TRUE(WaitUntil([&] { return pid != 0 && ProcessEnded(static_cast<pid_t>(pid)); }, 30s));
  }
  // A start by the service manager without argument runs whatever the stop time.
  ASSERT_TRUE(service.Start(false));
  // The last stop was moments ago, well inside the 60 seconds, so only the missing argument lets
  // this start through.
  ASSERT_TRUE(service.WaitFor(SERVICE_RUNNING));
  const DWORD pid = service.Pid();
  ASSERT_TRUE(service.Stop());
  ASSERT_TRUE(service.WaitFor(SERVICE_STOPPED));
  EXPECT_TRUE(WaitUntil([&] { return pid != 0 && ProcessEnded(static_cast<pid_t>(pid)); }, 30s));
  // "Install" registers a plain local server: the service entry goes.
  EXPECT_EQ(Register("-Install"), 0);
  // A new object is used because the one above still holds a handle from before the entry was
  // removed.
  EXPECT_FALSE(Service().valid());
  EXPECT_EQ(Register("-UnregServer"), 0);
}

TEST_F(OstrigProcessTest, RegistrationPutsSavedSettingsBackAndLeavesTheDiscoveryDefaults) {
  const WCHAR* discovery = u"Software\\Halvorn\\ZYL\\Discovery";
  const WCHAR* saved = u"Software\\Halvorn\\ZYL\\DiscoverySave";
  const auto put_dword = [](const WCHAR* key, const WCHAR* name, DWORD value) {
    return RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_DWORD, &value, sizeof value);
  };
  const auto put_text = [](const WCHAR* key, const WCHAR* name, const std::u16string& text) {
    return RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_SZ, text.c_str(),
                           static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
  };
  // An absent value is kept apart from a stored 0.
  const auto dword = [](const WCHAR* key, const WCHAR* name) -> std::optional<DWORD> {
    DWORD value = 0, size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS)
      return std::nullopt;
    return value;
  };
  const auto text = [](const WCHAR* key, const WCHAR* name) -> std::string {
    WCHAR value[256] = {};
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
      return "(none)";
    return std::string(value, value + std::char_traits<WCHAR>::length(value));
  };
  // A set-up kept settings aside; the multicast address in place is no
  // address at all.
  ASSERT_EQ(put_dword(saved, u"MulticastPort", 9010), ERROR_SUCCESS);
  ASSERT_EQ(put_text(saved, u"MulticastProxy", u"10.1.2.3"), ERROR_SUCCESS);
  const std::u16string security = std::u16string(saved) + u"\\Security";
  ASSERT_EQ(put_dword(security.c_str(), u"Level", 1), ERROR_SUCCESS);
  // 40 characters of `9` can't be an IP address, so the registration is expected to put the
  // default in its place.
  ASSERT_EQ(put_text(discovery, u"MulticastIP", std::u16string(40, u'9')), ERROR_SUCCESS);

  ASSERT_EQ(Register("-RegServer"), 0);
  // Values from the saved key arrive under the discovery key, and those of its Security subkey
  // arrive in the subkey of the same name.
  EXPECT_EQ(dword(discovery, u"MulticastPort"), 9010u);
  EXPECT_EQ(text(discovery, u"MulticastProxy"), "10.1.2.3");
  EXPECT_EQ(dword(u"Software\\Halvorn\\ZYL\\Discovery\\Security", u"Level"), 1u);
  // TTL and receive buffer were neither set nor saved, so they get their defaults.
  EXPECT_EQ(dword(discovery, u"MulticastTTL"), 1u);
  EXPECT_EQ(dword(discovery, u"ReceiveBuffer"), 320000u);
  EXPECT_EQ(text(discovery, u"MulticastIP"), "234.5.6.7");
  HKEY gone = nullptr;
  // The saved key must be gone after the transfer; otherwise the next registration would write the
  // old settings over newer ones.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, saved, 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);

  // Settings that stand are kept by the next registration.
  ASSERT_EQ(put_dword(discovery, u"MulticastTTL", 4), ERROR_SUCCESS);
  ASSERT_EQ(put_text(discovery, u"MulticastIP", u"234.9.9.9"), ERROR_SUCCESS);
  // Now nothing is saved and every value is valid, so a default may fill gaps only: the 4 must not
  // fall back to 1.
  ASSERT_EQ(Register("-RegServer"), 0);
  EXPECT_EQ(dword(discovery, u"MulticastTTL"), 4u);
  EXPECT_EQ(dword(discovery, u"MulticastPort"), 9010u);
  EXPECT_EQ(text(discovery, u"MulticastIP"), "234.9.9.9");
  EXPECT_EQ(Register("-UnregServer"), 0);
}

TEST_F(OstrigProcessTest, TheDiagnosisViewerGetsTheAgentsStatistics) {
  ASSERT_EQ(Register("-RegServer"), 0);
  ChildProcess agent = ChildProcess::StartProgram(OSTRIG_PROGRAM, {"-Debug"});
  // The viewer asks only after the agent is up, as the statistics come from the running program.
  ASSERT_TRUE(WaitUntil(Running, 30s));
  ChildProcess viewer = ChildProcess::StartProgram(OSPREL_PROGRAM, {"--poll-ms", "20", "--ack-ms", "2000"});
  ASSERT_TRUE(viewer.WaitForLine("READY", 10s));
  // The viewer addresses a program by its process number and module name.
  ASSERT_TRUE(viewer.WriteLine("info " + std::to_string(agent.pid()) + " Ostrig"));
  std::string page;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (page.empty() && std::chrono::steady_clock::now() < deadline) {
    // Other lines may come before the page and are skipped. The outer deadline bounds the search
    // even if such lines keep coming, give or take one read of 5 seconds.
    const std::optional<std::string> line = viewer.ReadLine(5s);
    if (line && line->rfind("PAGE", 0) == 0) page = *line;
  }
  EXPECT_NE(page.find("module=Ostrig"), std::string::npos) << page;
  EXPECT_NE(page.find("Ostrig startup:"), std::string::npos) << page;
  EXPECT_NE(page.find("Tele Rx:"), std::string::npos) << page;
  viewer.WriteLine("quit");
  EXPECT_EQ(viewer.Wait(10s), std::optional<int>(0));
  // In debug mode the program has no client whose release would end it, so the test has to stop
  // it.
  agent.Kill(SIGTERM);
  EXPECT_TRUE(agent.Wait(30s).has_value());
  EXPECT_EQ(Register("-UnregServer"), 0);
}

TEST_F(OstrigProcessTest, NotNeededItEndsWithoutServing) {
  ASSERT_EQ(Register("-RegServer"), 0);
  // Removes what the fixture set up, so neither component counts as installed. The program treats
  // this as a normal end with exit code 0 and not as an error.
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Halvorn\\ZYL\\Services");
  ChildProcess debug = ChildProcess::StartProgram(OSTRIG_PROGRAM, {"-Debug"});
  EXPECT_EQ(debug.Wait(30s).value_or(-1), 0);
  EXPECT_FALSE(Running());
  // Without the AppID key a start without switch ends at once with the
  // registry's error.
  ASSERT_EQ(Register("-UnregServer"), 0);
  // Unregistering comes first, then the key is deleted in any case, so the start surely finds no
  // AppID.
  RegDeleteTreeW(HKEY_CLASSES_ROOT, u"AppID\\{AE4B201F-289A-4ADD-AA0D-80C2B180E4F8}");
  ChildProcess plain = ChildProcess::StartProgram(OSTRIG_PROGRAM, {});
  // The registry error becomes the exit code unchanged; ERROR_FILE_NOT_FOUND is 2.
  EXPECT_EQ(plain.Wait(30s).value_or(-1), static_cast<int>(ERROR_FILE_NOT_FOUND));
}

// In a test host: "isolate" takes eth0 down as an isolation does (and
// installs discovery, so that the agent is needed), then holds; "state"
// waits, bounded, until eth0 is up and says so.
ZYL_CHILD(ostrig_host_links) {
  // False for a link that is down and also when there is no eth0. The address is filled in either
  // way if the adapter is found.
  const auto eth0 = [](std::vector<uint8_t>* address) {
    std::vector<zyl::platform::NetAdapter> adapters;
    zyl::platform::ReadNetlinkAdapters(&adapters);
    for (const auto& adapter : adapters) {
      if (adapter.name != "eth0") continue;
      if (address) *address = adapter.address;
      return (adapter.flags & IFF_UP) != 0;
    }
    return false;
  };
  if (args.at(0) == "ask") {
    // What the redundancy control does: sets the agent's isolation event,
    // and resets it once the link is down.
    HANDLE event = nullptr;
    // The agent is started at about the same time as this child, so the event may not exist yet
    // and opening it is repeated until it does.
    WaitUntil([&] { return (event = OpenEventW(EVENT_MODIFY_STATE, FALSE, zyl::agent::kIsolationEventName)) != nullptr; },
              30s);
    if (event == nullptr) {
      ChildSay("no isolation event");
      return 1;
    }
    // Taken before the event is set, so the measured time contains the whole delay of the agent.
    const auto set = std::chrono::steady_clock::now();
    SetEvent(event);
    const bool down = WaitUntil([&] { return !eth0(nullptr); }, 30s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - set);
    ChildSay(down ? "down after " + std::to_string(took.count()) : std::string("still up"));
    // Resetting the event is the signal to end the isolation. It is done even if the link stayed
    // up, so that the agent is not left in that state.
    ResetEvent(event);
    CloseHandle(event);
    ChildSay(WaitUntil([&] { return eth0(nullptr); }, 30s) ? "up again" : "still down");
    return 0;
  }
  if (args.at(0) == "isolate" || args.at(0) == "configure") {
    static const WCHAR kPath[] = u"installed";
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Halvorn\\ZYL\\Services\\Discovery", u"Path", REG_SZ, kPath,
                    sizeof kPath);
    std::vector<uint8_t> address;
    eth0(&address);
    // The address read from eth0 tells the agent which adapter is its own, and so which link to
    // take down.
    const std::u16string mac = Wide(zyl::platform::MacText(address, '-'));
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"Software\\Halvorn\\ZYL\\Discovery", u"LocalMAC", REG_SZ, mac.c_str(),
                    static_cast<DWORD>((mac.size() + 1) * sizeof(WCHAR)));
    // `configure` ends here with only the registry prepared; `isolate` goes on and takes the link
    // down itself.
    if (args.at(0) == "configure") return 0;
    zyl::agent::CNetworkIsolation isolation;
    const bool done = isolation.ShutdownNetwork(true, nullptr);
    // Reports both what the call returned and what the link really does, and the test requires the
    // two to agree.
    ChildSay(std::string(done ? "isolated" : "failed") + (eth0(nullptr) ? " up" : " down"));
    // Holds the isolation open. The parent kills the process here, so the destructor of
    // `isolation` does not run and the link stays down.
    for (;;) pause();
  }
  const bool up = WaitUntil([&] { return eth0(nullptr); }, 30s);
  ChildSay(up ? "eth0 up" : "eth0 down");
  return 0;
}

TEST(OstrigHostTest, TheIsolationEventTakesTheAgentsLinkDownAfterTheDelayAndItsResetBringsItBack) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  zyl::test::TestNetwork net(1);
  ASSERT_TRUE(net.ok()) << net.error();
  // The settings have to be complete before the agent starts, so this child is awaited first.
  ChildProcess configure = net.StartChild(0, "ostrig_host_links", {"configure"});
  ASSERT_EQ(configure.Wait(30s).value_or(-1), 0);
  ChildProcess reg = net.StartProgram(0, OSTRIG_PROGRAM, {"-RegServer"});
  ASSERT_EQ(reg.Wait(60s).value_or(-1), 0);
  ChildProcess agent = net.StartProgram(0, OSTRIG_PROGRAM, {"-Debug"});
  ChildProcess control = net.StartChild(0, "ostrig_host_links", {"ask"});
  // 45 seconds is longer than each of the child's own waits of 30, so it normally reports its own
  // failure before this read gives up.
  const std::string down = control.ReadLine(45s).value_or("no answer");
  ASSERT_EQ(down.rfind("down after ", 0), 0u) << down;
  // `down after ` has 11 characters, so `down after 2150` gives 2150. The lower bound shows that
  // the agent waits at least 2 seconds before it acts on the event.
  EXPECT_GE(std::stol(down.substr(11)), 2000);
  // Follows the child's reset of the event and shows that the isolation can be undone without
  // restarting the agent.
  EXPECT_EQ(control.ReadLine(45s).value_or("no answer"), "up again");
  EXPECT_EQ(control.Wait(10s).value_or(-1), 0);
  agent.Kill(SIGTERM);
  EXPECT_TRUE(agent.Wait(30s).has_value());
}

TEST(OstrigHostTest, TheAgentBringsBackLinksThatACrashDuringAnIsolationLeftDown) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  zyl::test::TestNetwork net(1);
  ASSERT_TRUE(net.ok()) << net.error();
  ChildProcess isolating = net.StartChild(0, "ostrig_host_links", {"isolate"});
  // The link must be down before the kill; otherwise the agent would have nothing to bring back
  // and the test would prove nothing.
  ASSERT_EQ(isolating.ReadLine(30s).value_or("no answer"), "isolated down");
  // SIGKILL can't be handled, so no clean-up code of the child runs.
  isolating.Kill(SIGKILL);
  ASSERT_TRUE(isolating.Wait(10s).has_value());

  ChildProcess reg = net.StartProgram(0, OSTRIG_PROGRAM, {"-RegServer"});
  ASSERT_EQ(reg.Wait(60s).value_or(-1), 0);
  ChildProcess agent = net.StartProgram(0, OSTRIG_PROGRAM, {"-Debug"});
  ChildProcess state = net.StartChild(0, "ostrig_host_links", {"state"});
  // The link was left down by a process that no longer exists, so the agent must find that out
  // from what the isolation stored, without any event being set.
  EXPECT_EQ(state.ReadLine(40s).value_or("no answer"), "eth0 up");
  EXPECT_EQ(state.Wait(10s).value_or(-1), 0);
  agent.Kill(SIGTERM);
  EXPECT_TRUE(agent.Wait(30s).has_value());
}

}  // namespace
