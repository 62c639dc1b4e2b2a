// COM between processes: a local server started on demand by ProgID,
// automation values both ways, callbacks from the server's threads, the
// server's end with its last object, and what callers see when either side
// is killed or sends garbage.
#include <signal.h>
#include <sys/socket.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/apartment/activation.h"
#include "platform/apartment/apartment.h"
#include "platform/apartment/com_apartment.h"
#include "platform/apartment/hglobal_stream.h"
#include "platform/apartment/marshal.h"
#include "platform/base/errors.h"
#include "platform/base/guid.h"
#include "platform/base/memory.h"
#include "platform/com/classes_root.h"
#include "platform/comkit/object.h"
#include "platform/instance/instance.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "platform/remoting/exporter.h"
#include "platform/remoting/remoting.h"
#include "platform/remoting/server_lifetime.h"
#include "remote_probe.h"
#include "remote_probe_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildProcess;
using zyl::test::WaitUntil;
using namespace zyl::test::remote;

TEST_F(RemotingTest, ServerStartsOnDemandServesValuesAndEndsWithItsLastObject) {
  IRemoteProbe* probe = nullptr;
  ASSERT_EQ(CreateProbe(&probe), S_OK);
  LONG caller_pid = 0, caller_uid = -1, server_pid = 0;
  ASSERT_EQ(probe->Caller(&caller_pid, &caller_uid, &server_pid), S_OK);
  EXPECT_EQ(caller_pid, getpid());
  EXPECT_EQ(caller_uid, static_cast<LONG>(getuid()));
  EXPECT_NE(server_pid, getpid());
  EXPECT_TRUE(Alive(server_pid));

  // BSTR in and out.
  BSTR text = SysAllocString(u"héllo");
  BSTR echoed = nullptr;
  ASSERT_EQ(probe->Echo(text, &echoed), S_OK);
  EXPECT_EQ(std::u16string(echoed), u"echo:héllo");
  SysFreeString(echoed);
  ASSERT_EQ(probe->Echo(nullptr, &echoed), S_OK);
  EXPECT_EQ(std::u16string(echoed), u"echo:");
  SysFreeString(echoed);

  // A VARIANT in, nested VARIANT arrays out.
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"inside");
  VARIANT wrapped;
  ASSERT_EQ(probe->Wrap(v, &wrapped), S_OK);
  ASSERT_EQ(wrapped.vt, VT_ARRAY | VT_VARIANT);
  LONG i = 1;
  VARIANT e;
  ASSERT_EQ(SafeArrayGetElement(wrapped.parray, &i, &e), S_OK);
  EXPECT_EQ(e.vt, VT_I4);
  EXPECT_EQ(e.lVal, VT_BSTR);
  i = 2;
  ASSERT_EQ(SafeArrayGetElement(wrapped.parray, &i, &e), S_OK);
  ASSERT_EQ(e.vt, VT_ARRAY | VT_VARIANT);
  VARIANT leaf;
  i = 0;
  ASSERT_EQ(SafeArrayGetElement(e.parray, &i, &leaf), S_OK);
  ASSERT_EQ(leaf.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(leaf.bstrVal), u"inside");
  VariantClear(&leaf);
  VariantClear(&e);
  VariantClear(&wrapped);
  VariantClear(&v);

  // SAFEARRAYs in and out.
  SAFEARRAY* numbers = SafeArrayCreateVector(VT_I4, 5, 4);
  for (LONG k = 5; k < 9; ++k) {
    LONG value = k * 100;
    SafeArrayPutElement(numbers, &k, &value);
  }
  double sum = 0;
  ASSERT_EQ(probe->Sum(numbers, &sum), S_OK);
  EXPECT_EQ(sum, 2600.0);
  SafeArrayDestroy(numbers);
  SAFEARRAY* words = SafeArrayCreateVector(VT_BSTR, 0, 3);
  const char16_t* in_words[] = {u"a", u"bb", u"ccc"};
  for (LONG k = 0; k < 3; ++k) {
    BSTR w = SysAllocString(in_words[k]);
    SafeArrayPutElement(words, &k, w);
    SysFreeString(w);
  }
  SAFEARRAY* reversed = nullptr;
  ASSERT_EQ(probe->Reverse(words, &reversed), S_OK);
  ASSERT_NE(reversed, nullptr);
  BSTR first = nullptr;
  i = 0;
  SafeArrayGetElement(reversed, &i, &first);
  EXPECT_EQ(std::u16string(first), u"ccc");
  SysFreeString(first);
  SafeArrayDestroy(reversed);
  SafeArrayDestroy(words);

  // [in, out] values: the old ones are replaced.
  VARIANT number;
  VariantInit(&number);
  number.vt = VT_I4;
  number.lVal = 21;
  BSTR mark = SysAllocString(u"x");
  ASSERT_EQ(probe->Swap(&number, &mark), S_OK);
  EXPECT_EQ(number.lVal, 42);
  EXPECT_EQ(std::u16string(mark), u"x!");
  SysFreeString(mark);
  // A failing call that did not touch its [in, out] values gives them back
  // as they were.
  number.vt = VT_R8;
  mark = SysAllocString(u"y");
  EXPECT_EQ(probe->Swap(&number, &mark), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(std::u16string(mark), u"y");
  SysFreeString(mark);
  // A failure's [out] values travel too: a reason left with it arrives.
  VARIANT detail;
  VariantInit(&detail);
  detail.vt = VT_I4;
  LONG code = 0;
  BSTR reason = SysAllocString(u"valve stuck");
  EXPECT_EQ(probe->FailWithReason(reason, &detail, &code), E_FAIL);
  ASSERT_EQ(detail.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(detail.bstrVal), u"valve stuck");
  EXPECT_EQ(code, 7);
  VariantClear(&detail);
  SysFreeString(reason);
  SysFreeString(text);

  double scaled = 0;
  ASSERT_EQ(probe->Scale(1.5f, 4, 10000000000LL, &scaled), S_OK);
  EXPECT_EQ(scaled, 10000000006.0);

  // A second object of the same server, handed out as an [out] interface.
  IRemoteProbe* child = nullptr;
  ASSERT_EQ(probe->Child(&child), S_OK);
  ASSERT_NE(child, nullptr);
  LONG child_server = 0;
  ASSERT_EQ(child->Caller(&caller_pid, &caller_uid, &child_server), S_OK);
  EXPECT_EQ(child_server, server_pid);
  // Proxies handed back to their own process arrive as the objects
  // themselves.
  VARIANT_BOOL same = VARIANT_FALSE;
  ASSERT_EQ(probe->IsSelf(probe, &same), S_OK);
  EXPECT_EQ(same, VARIANT_TRUE);
  ASSERT_EQ(probe->IsSelf(child, &same), S_OK);
  EXPECT_EQ(same, VARIANT_FALSE);
  ASSERT_EQ(probe->IsSelf(nullptr, &same), S_OK);
  EXPECT_EQ(same, VARIANT_FALSE);

  // A sink called back from the server's own thread.
  Sink* sink_object = nullptr;
  IRemoteSink* sink = nullptr;
  ASSERT_EQ(zyl::com::CreateObject<Sink>(nullptr, &sink), S_OK);
  sink_object = static_cast<Sink*>(sink);
  ASSERT_EQ(probe->Advise(sink), S_OK);
  ASSERT_EQ(probe->StartTicks(5, 1), S_OK);
  EXPECT_TRUE(WaitUntil([&] { return sink_object->ticks.load() == 5; }, 10s));
  EXPECT_EQ(sink_object->last_text, u"tick");
  // Handing out the sink made this process's exporter: reachable by the
  // instance's owner and group only.
  std::string endpoint;
  ASSERT_EQ(zyl::platform::GetExporterEndpoint(&endpoint), S_OK);
  struct stat st;
  ASSERT_EQ(::stat(endpoint.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0007, 0u);

  // Identity: one proxy per object, QueryInterface for IUnknown agrees.
  IUnknown* a = nullptr;
  IUnknown* b = nullptr;
  probe->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
  probe->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
  EXPECT_EQ(a, b);
  a->Release();
  b->Release();
  IRemoteSink* wrong = nullptr;
  EXPECT_EQ(probe->QueryInterface(IID_IRemoteSink, reinterpret_cast<void**>(&wrong)), E_NOINTERFACE);

  child->Release();
  probe->Release();
  // Both objects are gone: the server ends, and gives back the sink.
  EXPECT_TRUE(WaitUntil([&] { return !Alive(server_pid); }, 15s));
  EXPECT_TRUE(WaitUntil([&] { return OnlyOwner(sink); }, 10s));
  sink->Release();
}

TEST_F(RemotingTest, KillingTheServerFailsPendingAndLaterCallsAtOnce) {
  AdvisedProbe advised;
  ASSERT_EQ(CreateAdvisedProbe(&advised), S_OK);
  IRemoteProbe* probe = advised.probe;

  // During a call: the server pauses a minute; it is killed meanwhile.
  auto pending = std::async(std::launch::async, [&] { return probe->Pause(60000); });
  ASSERT_TRUE(WaitUntil([&] { return advised.sink_object()->pausing.load(); }, 10s));
  ASSERT_EQ(::kill(advised.server_pid, SIGKILL), 0);
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  HRESULT during = pending.get();
  EXPECT_TRUE(IsPeerGoneCode(during)) << std::hex << during;

  // Between calls: every later call fails too, with an [out] value cleared.
  BSTR out = reinterpret_cast<BSTR>(0x1);
  HRESULT later = probe->Echo(nullptr, &out);
  EXPECT_EQ(later, kUnavailable) << std::hex << later;
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(probe->Nop(), kUnavailable);
}

TEST_F(RemotingTest, KillingTheServerBetweenCalls) {
  IRemoteProbe* probe = nullptr;
  ASSERT_EQ(CreateProbe(&probe), S_OK);
  LONG pid, uid, server_pid = 0;
  ASSERT_EQ(probe->Caller(&pid, &uid, &server_pid), S_OK);
  ASSERT_EQ(::kill(server_pid, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return !Alive(server_pid); }, 10s));
  HRESULT hr = probe->Nop();
  EXPECT_TRUE(IsPeerGoneCode(hr)) << std::hex << hr;
  EXPECT_EQ(probe->Nop(), kUnavailable);
  probe->Release();
  // A new request starts a new server.
  ASSERT_EQ(CreateProbe(&probe), S_OK);
  LONG again = 0;
  ASSERT_EQ(probe->Caller(&pid, &uid, &again), S_OK);
  EXPECT_NE(again, server_pid);
  probe->Release();
}

// Deletes the probe's LocalServer32 entry.
ZYL_CHILD(probe_entry_remover) {
  CLSID clsid;
  if (FAILED(CLSIDFromProgID(u"ZylRemote.Probe", &clsid))) return 1;
  const std::u16string key = u"CLSID\\" + zyl::platform::FormatGuid(clsid) + u"\\LocalServer32";
  return SHDeleteKeyW(HKEY_CLASSES_ROOT, key.c_str()) == ERROR_SUCCESS ? 0 : 2;
}

// The class's entry in the registry is looked at for every request, also
// while its server runs and after earlier requests found it: removed by
// another process, the class is no longer served; back, it is served again
// by the same server.
TEST_F(RemotingTest, AServerEntryRemovedWhileTheServerRunsEndsTheRequests) {
  IRemoteProbe* probe = nullptr;
  ASSERT_EQ(CreateProbe(&probe), S_OK);
  LONG pid, uid, server_pid = 0;
  ASSERT_EQ(probe->Caller(&pid, &uid, &server_pid), S_OK);
  IRemoteProbe* second = nullptr;
  ASSERT_EQ(CreateProbe(&second), S_OK);
  second->Release();

  CLSID clsid;
  ASSERT_EQ(CLSIDFromProgID(u"ZylRemote.Probe", &clsid), S_OK);
  const std::u16string key = u"CLSID\\" + zyl::platform::FormatGuid(clsid) + u"\\LocalServer32";
  std::u16string command;
  ASSERT_TRUE(zyl::platform::GetClassesString(key, nullptr, &command));
  // Another process of the instance deletes the entry.
  ChildProcess remove = ChildProcess::Start("probe_entry_remover");
  ASSERT_EQ(remove.Wait(30s), 0);
  IRemoteProbe* refused = reinterpret_cast<IRemoteProbe*>(0x1);
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IRemoteProbe,
                             reinterpret_cast<void**>(&refused)),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(refused, nullptr);

  ASSERT_EQ(zyl::platform::SetClassesString(key, nullptr, command), ERROR_SUCCESS);
  ASSERT_EQ(CreateProbe(&second), S_OK);
  LONG again = 0;
  ASSERT_EQ(second->Caller(&pid, &uid, &again), S_OK);
  EXPECT_EQ(again, server_pid);
  second->Release();
  probe->Release();
}

// Many threads of one process share one connection: each gets its own
// answer whichever thread receives it, and short calls do not wait behind
// a long one (nor behind its call back into this process).
TEST_F(RemotingTest, ConcurrentCallersGetTheirOwnAnswersPastALongCall) {
  IRemoteProbe* probe = nullptr;
  ASSERT_EQ(CreateProbe(&probe), S_OK);
  IRemoteSink* sink = nullptr;
  ASSERT_EQ(zyl::com::CreateObject<Sink>(nullptr, &sink), S_OK);
  auto* sink_object = static_cast<Sink*>(sink);
  ASSERT_EQ(probe->Advise(sink), S_OK);
  auto pending = std::async(std::launch::async, [&] { return probe->Pause(8000); });
  ASSERT_TRUE(WaitUntil([&] { return sink_object->pausing.load(); }, 10s));

  constexpr int kThreads = 8;
  constexpr int kCalls = 100;
  std::atomic<int> right{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        std::u16string text = u"t" + std::u16string(1, static_cast<char16_t>(u'a' + t)) +
                              std::u16string(static_cast<size_t>(i % 7), u'x');
        BSTR in = SysAllocString(text.c_str());
        BSTR out = nullptr;
        if (probe->Echo(in, &out) == S_OK && out && std::u16string(out) == u"echo:" + text) ++right;
        SysFreeString(in);
        SysFreeString(out);
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(right.load(), kThreads * kCalls);
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout) << "short calls waited for the long one";
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(pending.get(), S_OK);
  EXPECT_EQ(probe->Nop(), S_OK);
  probe->Release();
  sink->Release();
}

TEST_F(RemotingTest, CoDisconnectObjectCutsOffRemoteHolders) {
  IRemoteProbe* probe = nullptr;
  ASSERT_EQ(CreateProbe(&probe), S_OK);
  LONG pid, uid, server_pid = 0;
  ASSERT_EQ(probe->Caller(&pid, &uid, &server_pid), S_OK);
  IRemoteProbe* other = nullptr;  // keeps the server running
  ASSERT_EQ(probe->Child(&other), S_OK);
  ASSERT_EQ(probe->DisconnectSelf(), S_OK);
  EXPECT_EQ(probe->Nop(), RPC_E_DISCONNECTED);
  EXPECT_EQ(other->Nop(), S_OK);
  // The disconnected object's references went with the disconnection: once
  // the other object goes, the server ends though a proxy is still held here.
  other->Release();
  EXPECT_TRUE(WaitUntil([&] { return !Alive(server_pid); }, 15s));
  probe->Release();
}

// A call that reaches a disconnected object still gives back what its
// arguments handed over: the caller's sink is not held by the server.
TEST_F(RemotingTest, ACallRefusedForADisconnectedObjectReleasesItsArguments) {
  IRemoteProbe* probe = nullptr;
  ASSERT_EQ(CreateProbe(&probe), S_OK);
  IRemoteProbe* other = nullptr;  // keeps the server running
  ASSERT_EQ(probe->Child(&other), S_OK);
  IRemoteSink* sink = nullptr;
  ASSERT_EQ(zyl::com::CreateObject<Sink>(nullptr, &sink), S_OK);
  ASSERT_EQ(probe->DisconnectSelf(), S_OK);
  EXPECT_EQ(probe->Advise(sink), RPC_E_DISCONNECTED);
  EXPECT_TRUE(WaitUntil([&] { return OnlyOwner(sink); }, 10s)) << "the refused call kept the sink";
  EXPECT_EQ(other->Nop(), S_OK);
  other->Release();
  probe->Release();
  sink->Release();
}

// A client that activates the probe server, says "holding <server pid>"
// and keeps its object until it is killed.
ZYL_CHILD(holding_client) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  IRemoteProbe* probe = nullptr;
  if (FAILED(CreateProbe(&probe))) return 1;
  IRemoteProbe* child = nullptr;  // a second object, made by the server itself
  if (FAILED(probe->Child(&child))) return 2;
  LONG pid, uid, server_pid = 0;
  if (FAILED(probe->Caller(&pid, &uid, &server_pid))) return 3;
  zyl::test::ChildSay("holding " + std::to_string(server_pid));
  zyl::test::ChildHear(60s);
  return 0;
}

TEST_F(RemotingTest, AServerStartedByActivationEndsWhenEveryClientWasKilled) {
  ChildProcess clients[2];
  LONG server_pid = 0;
  for (ChildProcess& client : clients) {
    client = ChildProcess::Start("holding_client");
    auto line = client.ReadLine(30s);
    ASSERT_TRUE(line.has_value());
    ASSERT_EQ(line->rfind("holding ", 0), 0u) << *line;
    const LONG serving = std::stol(line->substr(8));
    if (server_pid != 0) { EXPECT_EQ(serving, server_pid) << "two servers for one class"; }
    server_pid = serving;
  }
  ASSERT_TRUE(Alive(server_pid));
  for (ChildProcess& client : clients) {
    client.Kill(SIGKILL);
    ASSERT_TRUE(client.Wait(10s).has_value());
  }
  EXPECT_TRUE(WaitUntil([&] { return !Alive(server_pid); }, zyl::platform::remoting::kClientlessBound + 20s))
      << "the server outlived its clients";
}

TEST_F(RemotingTest, AServerStartedByActivationEndsWhenNoClientComes) {
  // Started as activation starts it, and never reached.
  ChildProcess server = ChildProcess::StartProgram(REMOTE_PROBE_SERVER, {"-Embedding"});
  ASSERT_TRUE(server.WaitForLine("ready", 20s));
  EXPECT_TRUE(server.WaitForLine("ended", zyl::platform::remoting::kClientlessBound + 20s));
  EXPECT_EQ(server.Wait(10s), 0);
}

TEST_F(RemotingTest, AServerStartedByActivationThatCannotOfferItsClassesStillEndsWithoutClients) {
  // The instance's COM directory is a link, where no server listens: the
  // server cannot publish its classes, so no client can come.
  const std::string com = root() + "/run/com";
  zyl::test::RemoveTree(com);
  ::mkdir((root() + "/run").c_str(), 0770);
  ASSERT_EQ(::mkdir((root() + "/elsewhere").c_str(), 0770), 0);
  ASSERT_EQ(::symlink((root() + "/elsewhere").c_str(), com.c_str()), 0);
  ChildProcess server = ChildProcess::StartProgram(REMOTE_PROBE_SERVER, {"-Embedding"});
  ASSERT_TRUE(server.WaitForLine("ready", 20s));
  // At the bound for servers without clients, not only when its own wait
  // for its objects runs out (60 s).
  EXPECT_TRUE(server.WaitForLine("ended", zyl::platform::remoting::kClientlessBound + 20s));
  EXPECT_EQ(server.Wait(10s), 0);
}

TEST_F(RemotingTest, AServerThatReachedItsOwnClassStillEndsWithoutClients) {
  // Neither its connection to itself nor the reference it obtained through
  // it keeps it running.
  ChildProcess server = ChildProcess::StartProgram(REMOTE_PROBE_SERVER, {"-SelfActivate", "-Embedding"});
  ASSERT_TRUE(server.WaitForLine("ready", 20s));
  ASSERT_TRUE(server.WaitForLine("self-activated", 20s));
  // Its object is gone with the reference it held of itself: it ends as a
  // server without objects, before the bound for servers without clients.
  EXPECT_TRUE(server.WaitForLine("ended", zyl::platform::remoting::kClientlessBound / 2));
  EXPECT_EQ(server.Wait(10s), 0);
}

TEST_F(RemotingTest, AServerStartedByActivationEndsWithItsInstance) {
  IRemoteProbe* probe = nullptr;
  ASSERT_EQ(CreateProbe(&probe), S_OK);
  LONG pid, uid, server_pid = 0;
  ASSERT_EQ(probe->Caller(&pid, &uid, &server_pid), S_OK);
  // The instance goes while this client still holds the server's object.
  zyl::test::RemoveTree(root());
  EXPECT_TRUE(WaitUntil([&] { return !Alive(server_pid); }, 20s)) << "the server outlived its instance";
  EXPECT_NE(probe->Nop(), S_OK);
  probe->Release();
}

// Classes whose LocalServer32 entry does not give a server: the request
// fails when the program ends without registering (not after the wait for a
// slow server), and the entry is never run through a shell.
TEST_F(RemotingTest, ServersThatCannotStartFailTheRequest) {
  const CLSID clsid{0x8B1F2C30, 0x6D4E, 0x4A71, {0x9E, 0x52, 0x3C, 0x0A, 0x7D, 0x1B, 0x5E, 0x77}};
  const std::u16string key = u"CLSID\\" + zyl::platform::FormatGuid(clsid) + u"\\LocalServer32";
  const std::string marker = root() + "/ran";
  struct Case {
    const char* name;
    std::string command;
  } cases[] = {
      {"program that ends at once", "/bin/false"},
      {"no such program", root() + "/missing-server"},
      {"shell syntax", "/bin/true; touch " + marker},
      {"empty entry", "   "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string command(c.command.begin(), c.command.end());
    ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, command.c_str(),
                              static_cast<DWORD>((command.size() + 1) * sizeof(char16_t))),
              ERROR_SUCCESS);
    IUnknown* object = reinterpret_cast<IUnknown*>(0x1);
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&object)),
              CO_E_SERVER_EXEC_FAILURE);
    EXPECT_EQ(object, nullptr);
  }
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

// A client in a single-threaded apartment: the server's callbacks, both
// from its own thread and from inside a call the client is making, run on
// the client's STA thread.
TEST_F(RemotingTest, CallbacksIntoAnStaRunOnItsThread) {
  IRemoteProbe* probe = nullptr;
  ASSERT_EQ(CreateProbe(&probe), S_OK);
  std::thread sta([&] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    IRemoteProbe* here = nullptr;
    ASSERT_EQ(CreateProbe(&here), S_OK);
    IRemoteSink* sink = nullptr;
    ASSERT_EQ(zyl::com::CreateObject<Sink>(nullptr, &sink), S_OK);
    auto* s = static_cast<Sink*>(sink);
    ASSERT_EQ(here->Advise(sink), S_OK);
    EXPECT_EQ(here->Pause(1), S_OK);  // calls back into us during the call
    EXPECT_TRUE(s->pausing.load());
    ASSERT_EQ(here->StartTicks(3, 1), S_OK);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (s->ticks.load() < 3 && std::chrono::steady_clock::now() < deadline) {
      zyl::platform::com::PumpComCalls();
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(s->ticks.load(), 3);
    {
      std::lock_guard<std::mutex> lock(s->mu);
      EXPECT_EQ(s->threads, std::set<std::thread::id>{std::this_thread::get_id()});
    }
    here->Release();
    // The server gives the sink back once its probe is gone.
    EXPECT_TRUE(WaitUntil(
        [&] {
          zyl::platform::com::PumpComCalls();
          return OnlyOwner(sink);
        },
        10s));
    sink->Release();
    CoUninitialize();
  });
  sta.join();
  probe->Release();
}

std::string StreamBytes(IStream* stream) {
  HGLOBAL memory = nullptr;
  GetHGlobalFromStream(stream, &memory);
  STATSTG stat{};
  stream->Stat(&stat, STATFLAG_NONAME);
  auto* p = static_cast<const char*>(GlobalLock(memory));
  std::string bytes(p, static_cast<size_t>(stat.cbSize.QuadPart));
  GlobalUnlock(memory);
  return bytes;
}

IStream* StreamOf(const std::string& bytes) {
  IStream* stream = nullptr;
  CreateStreamOnHGlobal(nullptr, TRUE, &stream);
  ULONG written = 0;
  stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
  LARGE_INTEGER start{};
  stream->Seek(start, STREAM_SEEK_SET, nullptr);
  return stream;
}

// In a child: marshals `sink` for another process (MSHCTX_LOCAL, NORMAL)
// and writes the data as hex; false when it cannot be marshalled.
bool SayMarshalData(IRemoteSink* sink) {
  IStream* stream = nullptr;
  CreateStreamOnHGlobal(nullptr, TRUE, &stream);
  const bool marshalled =
      SUCCEEDED(CoMarshalInterface(stream, IID_IRemoteSink, sink, MSHCTX_LOCAL, nullptr, MSHLFLAGS_NORMAL));
  if (marshalled) zyl::test::ChildSay(Hex(StreamBytes(stream)));
  stream->Release();
  return marshalled;
}

// A sink that counts how many of its calls run at once and whether each
// caller's calls (text: the caller's name, index: its count from 0) begin
// in order. Each call holds the CPU for 300 microseconds of its thread's
// own time, well below the time after which a long call gives the reading
// of its connection on.
class OverlapSink : public zyl::com::ObjectRoot, public IRemoteSink {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IRemoteSink>>;
  STDMETHODIMP OnTick(LONG index, BSTR text, LONG* answer) override {
    const int now = ++inside_;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    if (gather) Gather(now);
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto caller = last_.emplace(text ? std::u16string(text, SysStringLen(text)) : u"", -1).first;
      if (index != caller->second + 1) ++disorder;
      caller->second = index;
      ++calls;
    }
    timespec start{}, now_cpu{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    do {
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now_cpu);
    } while ((now_cpu.tv_sec - start.tv_sec) * 1000000000L + (now_cpu.tv_nsec - start.tv_nsec) < 300000L);
    --inside_;
    *answer = index * 10;
    return S_OK;
  }
  std::atomic<int> most{0};
  std::atomic<int> disorder{0};
  std::atomic<int> calls{0};
  // Set for calls that may run side by side: the first calls wait (at most
  // 10 s) until kGathered of them are inside at once, so that a loaded
  // machine, which may run the short calls one after the other although
  // they could overlap, still shows that they can.
  static constexpr int kGathered = 4;
  bool gather = false;

 private:
  void Gather(int now) {
    std::unique_lock<std::mutex> lock(gather_mu_);
    if (gathered_) return;
    if (now >= kGathered) {
      gathered_ = true;
      gather_cv_.notify_all();
      return;
    }
    gather_cv_.wait_for(lock, 10s, [&] { return gathered_; });
  }
  std::mutex gather_mu_;
  std::condition_variable gather_cv_;
  bool gathered_ = false;
  std::atomic<int> inside_{0};
  std::mutex mu_;
  std::map<std::u16string, LONG> last_;  // each caller's last index
};

// Serves an OverlapSink from its single-threaded apartment (args: "sta",
// its main thread pumps) or the multithreaded one ("mta"): writes its
// marshal data as hex, on any line "most <n> disorder <n> calls <n>", and
// ends once the other process gave its reference back.
ZYL_CHILD(overlap_sink_owner) {
  const bool sta = args.at(0) == "sta";
  if (FAILED(CoInitializeEx(nullptr, sta ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED))) return 1;
  zyl::platform::EnableRemoting();
  IRemoteSink* sink = nullptr;
  if (FAILED(zyl::com::CreateObject<OverlapSink>(nullptr, &sink))) return 1;
  static_cast<OverlapSink*>(sink)->gather = !sta;
  if (!SayMarshalData(sink)) return 1;
  // The test's line is awaited on another thread, so that an STA pumps.
  std::atomic<bool> heard{false};
  std::thread hear([&] {
    zyl::test::ChildHear(60s);
    heard = true;
  });
  auto pump = [&] {
    if (sta) zyl::platform::com::PumpComCalls();
    std::this_thread::sleep_for(100us);
  };
  while (!heard) pump();
  hear.join();
  auto* s = static_cast<OverlapSink*>(sink);
  zyl::test::ChildSay("most " + std::to_string(s->most.load()) + " disorder " + std::to_string(s->disorder.load()) +
                      " calls " + std::to_string(s->calls.load()));
  const bool given_back = WaitUntil(
      [&] {
        pump();
        return OnlyOwner(sink);
      },
      20s);
  sink->Release();
  CoUninitialize();
  return given_back ? 0 : 3;
}

struct DispatchCase {
  const char* apartment;
  bool side_by_side;  // the calls of different threads run at the same time
};

class CallDispatchTest : public RemotingTest, public ::testing::WithParamInterface<DispatchCase> {};

// Eight threads of this process make short calls on one object of another
// process over their one connection: into the multithreaded apartment they
// run side by side, into a single-threaded one one at a time; either way
// each thread's calls begin in the order it made them.
TEST_P(CallDispatchTest, ShortCallsOfOneProcessesThreads) {
  ChildProcess owner = ChildProcess::Start("overlap_sink_owner", {GetParam().apartment});
  auto data = owner.ReadLine(20s);
  ASSERT_TRUE(data.has_value());
  IStream* stream = StreamOf(Unhex(*data));
  IRemoteSink* sink = nullptr;
  ASSERT_EQ(CoUnmarshalInterface(stream, IID_IRemoteSink, reinterpret_cast<void**>(&sink)), S_OK);
  stream->Release();

  constexpr int kThreads = 8;
  constexpr int kCalls = 40;
  std::atomic<int> right{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t)
    callers.emplace_back([&, t] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      BSTR name = SysAllocString((u"caller " + std::u16string(1, static_cast<char16_t>(u'a' + t))).c_str());
      for (LONG i = 0; i < kCalls; ++i) {
        LONG answer = 0;
        if (sink->OnTick(i, name, &answer) == S_OK && answer == i * 10) ++right;
      }
      SysFreeString(name);
      CoUninitialize();
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(right.load(), kThreads * kCalls);

  ASSERT_TRUE(owner.WriteLine("report"));
  auto report = owner.ReadLine(20s);
  ASSERT_TRUE(report.has_value());
  std::istringstream words(*report);
  std::string w1, w2, w3;
  int most = 0, disorder = -1, calls = 0;
  words >> w1 >> most >> w2 >> disorder >> w3 >> calls;
  EXPECT_EQ(calls, kThreads * kCalls) << *report;
  EXPECT_EQ(disorder, 0) << *report;
  if (GetParam().side_by_side) {
    EXPECT_GE(most, OverlapSink::kGathered) << *report;
  } else {
    EXPECT_EQ(most, 1) << *report;
  }
  sink->Release();
  EXPECT_EQ(owner.Wait(30s), 0);
}

INSTANTIATE_TEST_SUITE_P(Apartments, CallDispatchTest,
                         ::testing::Values(DispatchCase{"mta", true}, DispatchCase{"sta", false}),
                         [](const ::testing::TestParamInfo<DispatchCase>& info) {
                           return std::string(info.param.apartment);
                         });

// Marshals a sink for other processes (MSHCTX_LOCAL, NORMAL), writes the
// data as hex, and reports the sink's ticks when asked.
ZYL_CHILD(marshalling_owner) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  zyl::platform::EnableRemoting();
  IRemoteSink* sink = nullptr;
  zyl::com::CreateObject<Sink>(nullptr, &sink);
  if (!SayMarshalData(sink)) return 1;
  if (!zyl::test::ChildHear(30s)) return 2;
  zyl::test::ChildSay("ticks " + std::to_string(static_cast<Sink*>(sink)->ticks.load()));
  zyl::test::ChildHear(30s);
  // The other process's reference comes back.
  if (!WaitUntil([&] { return OnlyOwner(sink); }, 10s)) return 3;
  sink->Release();
  return 0;
}

TEST_F(RemotingTest, MarshalDataForAnotherProcessIsUnmarshalledOnce) {
  ChildProcess owner = ChildProcess::Start("marshalling_owner");
  auto data = owner.ReadLine(20s);
  ASSERT_TRUE(data.has_value());
  const std::string bytes = Unhex(*data);

  IStream* stream = StreamOf(bytes);
  IRemoteSink* sink = nullptr;
  ASSERT_EQ(CoUnmarshalInterface(stream, IID_IRemoteSink, reinterpret_cast<void**>(&sink)), S_OK);
  stream->Release();
  LONG answer = 0;
  BSTR text = SysAllocString(u"over");
  EXPECT_EQ(sink->OnTick(4, text, &answer), S_OK);
  EXPECT_EQ(answer, 40);
  SysFreeString(text);

  // NORMAL data serves one unmarshal only.
  stream = StreamOf(bytes);
  IRemoteSink* again = nullptr;
  EXPECT_EQ(CoUnmarshalInterface(stream, IID_IRemoteSink, reinterpret_cast<void**>(&again)),
            CO_E_OBJNOTCONNECTED);
  EXPECT_EQ(again, nullptr);
  stream->Release();

  // Data that begins like ours but does not hold together is refused.
  std::string bad = bytes.substr(0, 4) + std::string(1, '\1') + std::string("\xff\xff", 2);
  stream = StreamOf(bad);
  EXPECT_EQ(CoUnmarshalInterface(stream, IID_IRemoteSink, reinterpret_cast<void**>(&again)),
            RPC_E_INVALID_OBJREF);
  stream->Release();

  ASSERT_TRUE(owner.WriteLine("count"));
  EXPECT_TRUE(owner.WaitForLine("ticks 1", 10s));
  sink->Release();
  ASSERT_TRUE(owner.WriteLine("end"));
  EXPECT_EQ(owner.Wait(10s), 0);
}

// Serves a Sink from the multithreaded apartment to another process and
// writes its marshal data as hex; told "exit", it returns from main. Its
// first exit handler (run last, after the exporter's) says "exiting",
// waits to hear that the client has ended, then (bounded) until a thread
// has stopped at the end of its reading, and says "parked <n>".
IRemoteSink* g_exit_sink = nullptr;

void ReportAtExit() {
  zyl::test::ChildSay("exiting");
  if (!zyl::test::ChildHear(30s)) return;
  WaitUntil([] { return zyl::platform::ParkedReaderThreads() > 0; }, 10s);
  zyl::test::ChildSay("parked " + std::to_string(zyl::platform::ParkedReaderThreads()));
}

ZYL_CHILD(exiting_owner) {
  std::atexit(ReportAtExit);
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
  zyl::platform::EnableRemoting();
  if (FAILED(zyl::com::CreateObject<Sink>(nullptr, &g_exit_sink))) return 1;
  if (!SayMarshalData(g_exit_sink)) return 1;
  if (!zyl::test::ChildHear(30s)) return 2;
  return 0;  // the sink stays: its client still holds it
}

// Unmarshals a sink of another process (args: the marshal data as hex),
// makes one call on it, says "called" and waits to be killed.
ZYL_CHILD(one_call_client) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
  IStream* stream = StreamOf(Unhex(args.at(0)));
  IRemoteSink* sink = nullptr;
  const HRESULT unmarshalled = CoUnmarshalInterface(stream, IID_IRemoteSink, reinterpret_cast<void**>(&sink));
  stream->Release();
  if (FAILED(unmarshalled)) return 2;
  LONG answer = 0;
  BSTR text = SysAllocString(u"once");
  const HRESULT called = sink->OnTick(4, text, &answer);
  SysFreeString(text);
  if (called != S_OK || answer != 40) return 3;
  zyl::test::ChildSay("called");
  zyl::test::ChildHear(30s);
  return 0;
}

// The thread that reads a connection which ends while the serving process
// exits stops where its reading ended: it neither runs the connection's
// rundown while the process's statics go nor ends after the libraries
// that would free its per-thread state have gone.
TEST_F(RemotingTest, AReaderWhoseConnectionEndsDuringTheExitStopsThere) {
  ChildProcess owner = ChildProcess::Start("exiting_owner");
  auto data = owner.ReadLine(20s);
  ASSERT_TRUE(data.has_value());
  ChildProcess client = ChildProcess::Start("one_call_client", {*data});
  ASSERT_TRUE(client.WaitForLine("called", 20s));
  ASSERT_TRUE(owner.WriteLine("exit"));
  ASSERT_TRUE(owner.WaitForLine("exiting", 20s));
  client.Kill(SIGKILL);
  ASSERT_TRUE(client.Wait(20s).has_value());
  ASSERT_TRUE(owner.WriteLine("client ended"));
  // The client's calls may have come over more than one connection: each
  // of their readers stops.
  std::optional<std::string> parked;
  while (auto line = owner.ReadLine(20s)) {
    if (line->rfind("parked ", 0) == 0) {
      parked = line;
      break;
    }
  }
  ASSERT_TRUE(parked.has_value());
  EXPECT_GE(std::atoi(parked->c_str() + 7), 1) << *parked;
  EXPECT_EQ(owner.Wait(20s), 0);
}

// A client that advises a sink, starts ticks and waits to be killed.
ZYL_CHILD(ticking_client) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  IRemoteProbe* probe = nullptr;
  if (FAILED(CreateProbe(&probe))) return 1;
  IRemoteSink* sink = nullptr;
  zyl::com::CreateObject<Sink>(nullptr, &sink);
  if (FAILED(probe->Advise(sink)) || FAILED(probe->StartTicks(100000, 2))) return 2;
  auto* s = static_cast<Sink*>(sink);
  if (!WaitUntil([&] { return s->ticks.load() >= 3; }, 10s)) return 3;
  zyl::test::ChildSay("ticking");
  zyl::test::ChildHear(60s);
  return 0;
}

TEST_F(RemotingTest, KillingTheClientReleasesItsReferencesAndFailsItsCallbacks) {
  ChildProcess server = ChildProcess::StartProgram(REMOTE_PROBE_SERVER, {"-Embedding"});
  ASSERT_TRUE(server.WaitForLine("ready", 20s));
  ChildProcess client = ChildProcess::Start("ticking_client");
  ASSERT_TRUE(client.WaitForLine("ticking", 20s));
  client.Kill(SIGKILL);
  ASSERT_TRUE(client.Wait(10s).has_value());
  auto line = server.ReadLine(10s);
  ASSERT_TRUE(line.has_value());
  EXPECT_TRUE(*line == "tick-failed 0x80010108" || *line == "tick-failed 0x800706BA") << *line;
  // The dead client's references are released: the server's last object
  // goes and the server ends.
  EXPECT_TRUE(server.WaitForLine("ended", 15s));
  EXPECT_EQ(server.Wait(10s), 0);
}

// A client killed while its call runs in the server.
ZYL_CHILD(pausing_client) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  IRemoteProbe* probe = nullptr;
  if (FAILED(CreateProbe(&probe))) return 1;
  IRemoteSink* sink = nullptr;
  zyl::com::CreateObject<Sink>(nullptr, &sink);
  if (FAILED(probe->Advise(sink))) return 2;
  LONG pid, uid, server_pid = 0;
  probe->Caller(&pid, &uid, &server_pid);
  std::thread([probe] { probe->Pause(1000); }).detach();
  auto* s = static_cast<Sink*>(sink);
  if (!WaitUntil([&] { return s->pausing.load(); }, 10s)) return 3;
  zyl::test::ChildSay("in-call " + std::to_string(server_pid));
  zyl::test::ChildHear(60s);
  return 0;
}

TEST_F(RemotingTest, AServerOutlivesAClientKilledDuringItsCall) {
  ChildProcess client = ChildProcess::Start("pausing_client");
  auto line = client.ReadLine(20s);
  ASSERT_TRUE(line.has_value());
  ASSERT_EQ(line->rfind("in-call ", 0), 0u) << *line;
  const LONG server_pid = std::stol(line->substr(8));
  client.Kill(SIGKILL);
  ASSERT_TRUE(client.Wait(10s).has_value());
  // The same server serves a new client while the dead one's call is still
  // running there.
  IRemoteProbe* probe = nullptr;
  ASSERT_EQ(CreateProbe(&probe), S_OK);
  LONG pid, uid, serving = 0;
  ASSERT_EQ(probe->Caller(&pid, &uid, &serving), S_OK);
  EXPECT_EQ(serving, server_pid);
  EXPECT_EQ(probe->Nop(), S_OK);
  probe->Release();
}

std::string Frame(std::uint32_t magic, std::uint16_t type, std::uint32_t length, const std::string& body) {
  std::string s(24, '\0');
  std::memcpy(&s[0], &magic, 4);
  std::memcpy(&s[4], &type, 2);
  std::uint64_t id = 1;
  std::memcpy(&s[8], &id, 8);
  std::memcpy(&s[16], &length, 4);
  return s + body;
}

// A raw connection to the server for hand-made frames.
class RawConnection {
 public:
  explicit RawConnection(const std::string& endpoint) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, endpoint.c_str(), sizeof a.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }
  void Send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Everything until the peer closes (or 10 s pass): nothing when it closed
  // at once.
  std::string Receive(size_t at_most) {
    std::string all;
    char buf[256];
    while (all.size() < at_most) {
      ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, at_most - all.size()), 0);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
    }
    return all;
  }
  // True when the peer closed the connection without answering.
  bool Dropped() {
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The exporter socket the running probe server registered its class at.
std::string ProbeServerEndpoint() {
  std::ifstream reg(zyl::platform::RuntimeDir() + "/com/class-" +
                    zyl::platform::FormatGuidA(CLSID_RemoteProbe));
  return std::string((std::istreambuf_iterator<char>(reg)), std::istreambuf_iterator<char>());
}

const std::uint32_t kMagic = 0x5A525043;
const std::string kClsidBytes(reinterpret_cast<const char*>(&CLSID_RemoteProbe), 16);
const std::string kIidBytes(reinterpret_cast<const char*>(&IID_IRemoteProbe), 16);

// Makes a probe through a raw create request; gives its object id.
std::string CreateRaw(RawConnection* raw, const std::string& endpoint) {
  raw->Send(Frame(kMagic, 5, 32, kClsidBytes + kIidBytes));
  std::string answer = raw->Receive(24 + 4 + 1 + 2 + endpoint.size() + 8);
  if (answer.size() != 24 + 4 + 1 + 2 + endpoint.size() + 8) return std::string();
  return answer.substr(answer.size() - 8);
}

TEST_F(RemotingTest, MalformedBytesOnTheSocketAreRefused) {
  ChildProcess server = ChildProcess::StartProgram(REMOTE_PROBE_SERVER, {"-Embedding"});
  ASSERT_TRUE(server.WaitForLine("ready", 20s));
  IRemoteProbe* probe = nullptr;
  ASSERT_EQ(CreateProbe(&probe), S_OK);
  const std::string endpoint = ProbeServerEndpoint();
  ASSERT_FALSE(endpoint.empty());

  const std::uint32_t magic = kMagic;
  const std::string& clsid = kClsidBytes;
  const std::string& iid = kIidBytes;
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"wrong magic", Frame(0x12345678, 5, 0, "")},
      {"body over the limit", Frame(magic, 5, 0x7FFFFFFF, "")},
      {"an answer sent to a server", Frame(magic, 0x85, 0, "")},
      {"unknown request type", Frame(magic, 9, 0, "")},
      {"truncated create request", Frame(magic, 5, 20, clsid + "abcd")},
      {"create with trailing bytes", Frame(magic, 5, 40, clsid + iid + std::string(8, 'x'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection raw(endpoint);
    ASSERT_TRUE(raw.connected());
    raw.Send(c.bytes);
    EXPECT_TRUE(raw.Dropped());
  }

  // Arguments of a real object that do not fit their description: an
  // object is made through a well-formed request, then called badly.
  RawConnection raw(endpoint);
  ASSERT_TRUE(raw.connected());
  const std::string oid = CreateRaw(&raw, endpoint);
  ASSERT_EQ(oid.size(), 8u);
  const std::string echo_slot("\x04\0\0\0", 4);
  const std::string bad_bstr = std::string("\x00\x00\x00\x40", 4) + "ab";  // 1 GiB announced
  raw.Send(Frame(magic, 1, static_cast<std::uint32_t>(8 + 16 + 4 + bad_bstr.size() + 1),
                 oid + iid + echo_slot + bad_bstr + std::string(1, '\1')));
  EXPECT_TRUE(raw.Dropped());

  // Late-bound calls whose arrays and arguments do not hold together.
  auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  const std::string dispatch(reinterpret_cast<const char*>(&IID_IDispatch), 16);
  const std::string null_iid = std::string(1, '\1') + std::string(16, '\0');
  const std::string invoke_head = u32(5) + null_iid + u32(0) + u16(1) + std::string(1, '\1');
  struct Late {
    const char* name;
    std::string body;
  } late[] = {
      {"names array longer than the message", u32(5) + null_iid + u32(0xFFFFFFF0) + "ab"},
      {"names array and count that disagree",
       u32(5) + null_iid + u32(1) + u32(1) + u16('a') + u32(2) + u32(0) + std::string(1, '\1')},
      {"more named arguments than arguments", u32(6) + invoke_head + u32(1) + u32(2) + u32(0) + u32(0)},
      {"argument count past the limit", u32(6) + invoke_head + u32(0x7FFFFFFF) + u32(0)},
      {"by-reference argument of a type that cannot travel",
       u32(6) + invoke_head + u32(1) + u32(0) + std::string(1, '\1') + u16(36) + u16(VT_I4) + u32(1)},
      {"typed by-reference argument holding another type",
       u32(6) + invoke_head + u32(1) + u32(0) + std::string(1, '\1') + u16(VT_I4) + u16(VT_I2) + u16(1)},
  };
  for (const Late& c : late) {
    SCOPED_TRACE(c.name);
    RawConnection call(endpoint);
    ASSERT_TRUE(call.connected());
    const std::string body = oid + dispatch + c.body;
    call.Send(Frame(magic, 1, static_cast<std::uint32_t>(body.size()), body));
    EXPECT_TRUE(call.Dropped());
  }

  // The server still serves well-formed calls.
  EXPECT_EQ(probe->Nop(), S_OK);
  BSTR echoed = nullptr;
  EXPECT_EQ(probe->Echo(nullptr, &echoed), S_OK);
  SysFreeString(echoed);
  probe->Release();
}

// Well-formed calls of an object, interface or method that is not there
// are answered (a result and no [out] values, as a caller decodes any
// failed call) and keep the connection.
TEST_F(RemotingTest, CallsOfWhatIsNotThereAreAnsweredWithoutOutValues) {
  ChildProcess server = ChildProcess::StartProgram(REMOTE_PROBE_SERVER, {"-Embedding"});
  ASSERT_TRUE(server.WaitForLine("ready", 20s));
  const std::string endpoint = ProbeServerEndpoint();
  ASSERT_FALSE(endpoint.empty());
  RawConnection raw(endpoint);
  ASSERT_TRUE(raw.connected());
  const std::string oid = CreateRaw(&raw, endpoint);
  ASSERT_EQ(oid.size(), 8u);

  const IID unknown_iid{0x2F6B0C51, 0x8A3D, 0x4E27,
                        {0xB1, 0x94, 0x5C, 0x7E, 0x0A, 0x3F, 0x61, 0xD8}};
  const std::string slot2("\x02\0\0\0", 4);
  const std::string slot_far("\xFF\0\0\0", 4);
  struct Case {
    const char* name;
    std::string body;
    HRESULT expected;
  } cases[] = {
      {"object that is not there", std::string(8, '\x7F') + kIidBytes + slot2, RPC_E_DISCONNECTED},
      {"interface nobody describes",
       oid + std::string(reinterpret_cast<const char*>(&unknown_iid), 16) + slot2, E_NOINTERFACE},
      {"an IUnknown slot", oid + kIidBytes + slot2, RPC_E_INVALID_OBJECT},
      {"slot past the last method", oid + kIidBytes + slot_far, RPC_E_INVALID_OBJECT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    raw.Send(Frame(kMagic, 1, static_cast<std::uint32_t>(c.body.size()), c.body));
    std::string answer = raw.Receive(24 + 4 + 1);
    ASSERT_EQ(answer.size(), 24u + 4 + 1);
    std::uint16_t type;
    std::memcpy(&type, &answer[4], 2);
    EXPECT_EQ(type, 0x81);
    std::uint32_t length;
    std::memcpy(&length, &answer[16], 4);
    EXPECT_EQ(length, 5u);
    HRESULT hr;
    std::memcpy(&hr, &answer[24], 4);
    EXPECT_EQ(hr, c.expected) << std::hex << hr;
    EXPECT_EQ(answer[28], '\0');  // no [out] values follow
  }
}

// A release that arrives right behind a call of the same object (one write,
// so the call is read while the release waits) leaves the object to the
// call: the call runs to its end and answers, and only then does the
// object go, the server's last one, so that the server ends.
TEST_F(RemotingTest, AReleaseRightBehindACallLeavesTheObjectToTheCall) {
  ChildProcess server = ChildProcess::StartProgram(REMOTE_PROBE_SERVER, {"-Embedding"});
  ASSERT_TRUE(server.WaitForLine("ready", 20s));
  const std::string endpoint = ProbeServerEndpoint();
  ASSERT_FALSE(endpoint.empty());
  RawConnection raw(endpoint);
  ASSERT_TRUE(raw.connected());
  const std::string oid = CreateRaw(&raw, endpoint);
  ASSERT_EQ(oid.size(), 8u);
  auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto pause_for = [&](std::uint32_t ms) { return oid + kIidBytes + u32(11) + u32(ms); };  // IRemoteProbe::Pause
  // Two calls of some milliseconds first: calls that take this long run
  // beside the reading of their connection.
  for (int i = 0; i < 2; ++i) {
    raw.Send(Frame(kMagic, 1, static_cast<std::uint32_t>(pause_for(2).size()), pause_for(2)));
    ASSERT_EQ(raw.Receive(24 + 4 + 1).size(), 24u + 4 + 1);
  }
  const std::string pause = pause_for(300);
  const std::string release = oid + std::string("\x01\0\0\0\0\0\0\0", 8);
  raw.Send(Frame(kMagic, 1, static_cast<std::uint32_t>(pause.size()), pause) +
           Frame(kMagic, 4, static_cast<std::uint32_t>(release.size()), release));
  std::string answer = raw.Receive(24 + 4 + 1);
  ASSERT_EQ(answer.size(), 24u + 4 + 1);
  HRESULT hr;
  std::memcpy(&hr, &answer[24], 4);
  EXPECT_EQ(hr, S_OK) << std::hex << hr;
  EXPECT_TRUE(server.WaitForLine("ended", 15s));
  EXPECT_EQ(server.Wait(10s), 0);
}

// The endpoints directory belongs to the product group whatever group and
// umask the process that makes it runs with, so that every member of the
// group can reach the objects a process exports.
ZYL_CHILD(exporter_in_product_group) {
  setenv("ZYL_GROUP", "users", 1);
  ::umask(022);
  std::string endpoint;
  if (FAILED(zyl::platform::remoting::EnsureListening(&endpoint))) return 1;
  struct stat dir {};
  struct stat socket {};
  if (::stat(zyl::platform::ComDir().c_str(), &dir) != 0 || ::stat(endpoint.c_str(), &socket) != 0)
    return 1;
  char line[128];
  std::snprintf(line, sizeof line, "%u %o %u %o", static_cast<unsigned>(dir.st_gid),
                static_cast<unsigned>(dir.st_mode & 07777), static_cast<unsigned>(socket.st_gid),
                static_cast<unsigned>(socket.st_mode & 07777));
  zyl::test::ChildSay(line);
  return 0;
}

TEST_F(RemotingTest, EndpointsBelongToTheProductGroup) {
  const group* users = ::getgrnam("users");
  ASSERT_NE(users, nullptr);
  ChildProcess child = ChildProcess::Start("exporter_in_product_group");
  const std::string gid = std::to_string(users->gr_gid);
  EXPECT_EQ(child.ReadLine(20s).value_or(""), gid + " 2770 " + gid + " 660");
  EXPECT_EQ(child.Wait(20s).value_or(-1), 0);
}

// A process names the socket it listens at in every reference it hands out.
// When the endpoints directory is replaced by one holding a socket of the
// same name, that socket is not the one the process bound: it listens anew
// instead of naming the other socket, and keeps the new endpoint after.
ZYL_CHILD(exporter_endpoint_replaced) {
  std::string first, second, third;
  if (FAILED(zyl::platform::remoting::EnsureListening(&first))) return 1;
  const std::string dir = zyl::platform::ComDir();
  if (::rename(dir.c_str(), (dir + "-old").c_str()) != 0 || ::mkdir(dir.c_str(), 02770) != 0)
    return 2;
  const int planted = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, first.c_str(), sizeof address.sun_path - 1);
  if (planted < 0 || ::bind(planted, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return 3;
  if (FAILED(zyl::platform::remoting::EnsureListening(&second))) return 4;
  if (FAILED(zyl::platform::remoting::EnsureListening(&third))) return 5;
  struct stat st {};
  const bool is_socket = ::stat(second.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  zyl::test::ChildSay(std::string(second != first ? "anew" : "planted socket named") +
                      (third == second ? " kept" : " moved") +
                      (is_socket ? " socket" : " no socket"));
  ::close(planted);
  return 0;
}

TEST_F(RemotingTest, AReplacedEndpointSocketIsNotNamed) {
  ChildProcess child = ChildProcess::Start("exporter_endpoint_replaced");
  EXPECT_EQ(child.ReadLine(20s).value_or("no answer"), "anew kept socket");
  EXPECT_EQ(child.Wait(20s).value_or(-1), 0);
}

}  // namespace
