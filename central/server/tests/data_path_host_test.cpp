// The Harbek program between two computers (network namespaces): an
// application installed at Harbek on one host over the TCP provider, a
// scripted remote client on the other that speaks telegrams through the
// provider's PAL_ functions. 10000 synchronous calls arrive without loss;
// killing the application gives the client a rundown telegram of its
// logical connection; killing Harbek gives the client one rundown of the
// physical connection.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "central/access/qve_telegram.h"
#include "central/server/harbek_program.h"
#include "central/server/pal_wrapper.h"
#include "central/server/phys_rpc_server.h"
#include "central/server/tests/data_path_app_double.h"
#include "central/server/tests/pal_remote_client.h"
#include "harbek.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/utf.h"
#include "platform/comkit/com_ptr.h"
#include "platform/module/module.h"
#include "platform/registry/registry_api.h"
#include "platform/remoting/remoting.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/test_hosts.h"
#include "tests/support/wait.h"
#include "transport/tcp/security/psk_setting.h"

namespace {

using harbek_test::HeaderOf;
using harbek_test::RemoteClient;
using namespace std::chrono_literals;
using zyl::test::ChildHear;
using zyl::test::ChildProcess;
using zyl::test::ChildSay;

constexpr const char16_t* kService = u"{6B1A2C3D-0002-4A5B-8C9D-0E1F20314253}";
constexpr const char* kPassPhrase = "data-path-hosts";
constexpr uint32_t kClientSide = 0x00010001;
constexpr uint16_t kConnectID = 0x0101;
constexpr auto kWait = 20s;

void SetText(const std::u16string& key, const WCHAR* name, const std::u16string& value) {
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, REG_SZ, value.c_str(),
                  static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}

void SetNumber(const std::u16string& key, const WCHAR* name, DWORD value) {
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, REG_DWORD, &value, sizeof value);
}

// Secure mode with the shared key on one computer; on the server computer
// also the start condition and the TCP provider on protocol 1.
ZYL_CHILD(data_path_host_setup) {
  if (args.size() < 2) return 2;
  SetNumber(u"Software\\Wow6432Node\\Halvorn\\ZYL\\Discovery\\Security", u"Level", 1);
  zyl::tcp::CBCryptApi api(zyl::tcp::CBCryptApi::kModeGcm);
  zyl::tcp::SecretBytes key;
  if (!zyl::tcp::DerivePreSharedKey(api, zyl::platform::Utf8ToUtf16Lossy(kPassPhrase), &key) ||
      FAILED(zyl::tcp::WritePreSharedKey(key))) {
    ChildSay("failed");
    return 3;
  }
  if (args[0] == "server") {
    SetNumber(kHarbekServicesKey, u"Harbek", 1);
    const std::u16string protocol = HarbekPALWrapper::ProtocolKey(1);
    SetText(protocol, u"ServerDLL64", u"Grendam_x64.dll");
    SetText(protocol, u"Name", u"TCP");
    SetText(protocol, u"UsedEndpoint", zyl::platform::Utf8ToUtf16Lossy(args[1]));
  }
  ChildSay("ok");
  return 0;
}

// The application's sink over the application double.
class AppSink : public zyl::com::DualInterface<IHarbekNotify, kHarbekTypeLibrary> {
 public:
  explicit AppSink(harbek_test::AppDouble* app) : app_(app) {}
  virtual ~AppSink() = default;
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IHarbekNotify) {
      *ppv = static_cast<IHarbekNotify*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  STDMETHODIMP SetID(USHORT) override { return S_OK; }
  STDMETHODIMP GetID(USHORT* id) override { return id ? (*id = 0, S_OK) : E_FAIL; }
  STDMETHODIMP OnClientConnect(USHORT client, USHORT server, USHORT connect, BSTR name,
                               BSTR address, IHarbekDataNotify** data) override {
    if (data == nullptr) return E_FAIL;
    IUnknown* unused = nullptr;
    const HRESULT hr = app_->OnClientConnect(client, server, connect, name, address, &unused);
    *data = nullptr;
    return hr;
  }
  STDMETHODIMP OnClientDisconnect(USHORT client) override { return app_->OnClientDisconnect(client); }
  STDMETHODIMP OnRundown(USHORT client) override { return app_->OnRundown(client); }
  STDMETHODIMP GetUuid(BSTR* uuid) override { return app_->GetUuid(uuid); }
  STDMETHODIMP GetSecurity(BSTR* text) override { return Empty(text); }
  STDMETHODIMP GetEndpoint(BSTR* text) override { return Empty(text); }
  STDMETHODIMP GetNumberOfProtocols(ULONG* count) override { return count ? (*count = 0, S_OK) : E_FAIL; }
  STDMETHODIMP GetProtocol(ULONG, BSTR* text) override { return Empty(text); }
  STDMETHODIMP GetCallConfig(UINT* a, UINT* b) override {
    if (!a || !b) return E_FAIL;
    *a = 1;
    *b = 10;
    return S_OK;
  }
  STDMETHODIMP GetWaitStatus(UINT* w) override { return w ? (*w = 0, S_OK) : E_FAIL; }
  STDMETHODIMP GetApplicationPID(ULONG* pid) override {
    DWORD value = 0;
    const HRESULT hr = app_->GetApplicationPID(&value);
    if (pid) *pid = value;
    return hr;
  }

 private:
  static HRESULT Empty(BSTR* text) {
    if (text == nullptr) return E_FAIL;
    *text = SysAllocString(u"");
    return S_OK;
  }
  std::atomic<ULONG> refs_{1};
  harbek_test::AppDouble* app_;
};

// The application: installs on TCP, says "installed <hr> <id>", serves
// until its input ends.
ZYL_CHILD(data_path_host_app) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  zyl::platform::EnableRemoting();
  zyl::com::ComPtr<IQvEPhysRPCServerPAL> server;
  HRESULT hr = E_FAIL;
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < until) {
    hr = CoCreateInstance(CLSID_QvEPhysRPCServer, nullptr, CLSCTX_LOCAL_SERVER,
                          IID_IQvEPhysRPCServerPAL, server.out_void());
    if (SUCCEEDED(hr)) break;
    std::this_thread::sleep_for(50ms);  // the server is still starting
  }
  if (FAILED(hr)) {
    ChildSay("activation " + std::to_string(hr));
    return 3;
  }
  harbek_test::AppDouble app(kService);
  auto* sink = new AppSink(&app);
  USHORT id = 0xFFFF;
  hr = server->InstallService(0x2, sink, &id);
  ChildSay("installed " + std::to_string(hr) + " " + std::to_string(id));
  while (ChildHear(120s)) {
  }
  server.reset();
  sink->Release();
  CoUninitialize();
  return 0;
}

ZYL_CHILD(data_path_host_client) {
  RemoteClient client;
  if (!client.Load()) {
    ChildSay("no provider");
    return 2;
  }
  uint32_t server_side = QVE_NO_ID;
  while (auto line = ChildHear(120s)) {
    std::istringstream in(*line);
    std::string cmd;
    in >> cmd;
    if (cmd == "connect") {
      std::string address, port;
      in >> address >> port;
      HRESULT hr = E_FAIL;
      const auto until = std::chrono::steady_clock::now() + kWait;
      while (FAILED(hr = client.Connect(address, port)) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(100ms);  // the listener may still be starting
      if (FAILED(hr)) {
        ChildSay("connect failed " + std::to_string(hr));
        continue;
      }
      hr = client.Send(QvEBuildConnectRequest(kClientSide, 1, kConnectID, u"remote-station", kService),
                       QVE_CONNECT_REQUEST_SIZE);
      std::vector<uint8_t> answer;
      if (FAILED(hr) || !client.Next(&answer, kWait)) {
        ChildSay("no answer");
        continue;
      }
      server_side = answer.size() >= 36 ? *reinterpret_cast<const uint32_t*>(answer.data() + 32) : QVE_NO_ID;
      ChildSay("connected " + std::to_string(server_side));
    } else if (cmd == "calls") {
      int count = 0;
      in >> count;
      int done = 0;
      for (; done < count; ++done) {
        const uint16_t send_id = static_cast<uint16_t>(done);
        auto* call = static_cast<uint8_t*>(QvETransportAlloc(32 + 4));
        QvETelegramHeader h{QVE_TELEGRAM_VERSION_HEADER, 32, server_side, kClientSide, QVE_NO_ID, 0,
                            send_id, kConnectID, QVE_RPC_CLIENTSYNCHRON, 0, QVE_FLAG_CONTAINERS};
        std::memcpy(call, &h, sizeof(h));
        const uint32_t payload = static_cast<uint32_t>(done);
        std::memcpy(call + 32, &payload, 4);
        if (FAILED(client.Send(reinterpret_cast<QvETelegramHeader*>(call), 36))) break;
        std::vector<uint8_t> answer;
        if (!client.Next(&answer, kWait)) break;
        const QvETelegramHeader a = HeaderOf(answer);
        uint32_t echoed = 0;
        if (answer.size() == 32 + 5 + 4) std::memcpy(&echoed, answer.data() + 37, 4);
        if (a.SendID != send_id || a.Status != 0 || a.MsgID != QVE_RPC_CLIENTSYNCHRON ||
            echoed != payload)
          break;
      }
      ChildSay("calls " + std::to_string(done));
    } else if (cmd == "await-telegram") {
      std::vector<uint8_t> t;
      if (client.Next(&t, kWait)) {
        const QvETelegramHeader h = HeaderOf(t);
        ChildSay("telegram " + std::to_string(h.MsgID) + " " + std::to_string(h.SendToID) + " " +
                 std::to_string(h.ConnectID));
      } else {
        ChildSay("no telegram");
      }
    } else if (cmd == "await-rundown") {
      ChildSay(client.WaitRundown(kWait) ? "rundown" : "no rundown");
    } else if (cmd == "rundowns") {
      ChildSay("rundowns " + std::to_string(client.Rundowns()));
    }
  }
  return 0;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// How often the event log says "Service started".
size_t StartsIn(const std::string& log) {
  size_t count = 0;
  for (size_t at = log.find("Service started"); at != std::string::npos;
       at = log.find("Service started", at + 1))
    ++count;
  return count;
}

class DataPathHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = zyl::test::TestNetwork::Unavailable()) GTEST_SKIP() << *why;
    // Every process of the test binds from a library directory that holds
    // the product's libraries with the ping-server stand-in in place of the
    // ping library.
    lib_dir_ = harbek_test::MakeProviderLibraryDirectory(DATA_PATH_LIB_DIR, PLONDER_DOUBLE);
    ASSERT_FALSE(lib_dir_.empty());
    setenv("ZYL_LIB_DIR", lib_dir_.c_str(), 1);
    net_ = std::make_unique<zyl::test::TestNetwork>(2);
    ASSERT_TRUE(net_->ok()) << net_->error();
    for (int host : {0, 1}) {
      ChildProcess setup = net_->StartChild(host, "data_path_host_setup",
                                            {host == 0 ? "server" : "client", kPort});
      ASSERT_TRUE(setup.WaitForLine("ok", kWait));
      ASSERT_EQ(setup.Wait(kWait), 0);
    }
    ChildProcess reg = net_->StartProgram(0, HARBEK_PROGRAM, {"-RegServer"});
    ASSERT_EQ(reg.Wait(kWait), 0);
    StartAll();
  }
  // Harbek, the application installed at it and the client connected to
  // the application over the TCP provider.
  void StartAll() {
    const std::string event_log = net_->Root(0) + "/log/eventlog.txt";
    const size_t starts = StartsIn(ReadAll(event_log));
    harbek_ = net_->StartProgram(0, HARBEK_PROGRAM, {"-Service"});
    ASSERT_TRUE(zyl::test::WaitUntil([&] { return StartsIn(ReadAll(event_log)) > starts; }, kWait));
    app_ = net_->StartChild(0, "data_path_host_app");
    auto installed = app_.ReadLine(kWait);
    ASSERT_TRUE(installed.has_value());
    ASSERT_EQ(installed->rfind("installed 0 ", 0), 0u) << *installed;
    client_ = net_->StartChild(1, "data_path_host_client");
    ASSERT_TRUE(client_.WriteLine("connect " + zyl::test::TestNetwork::Address(0) + " " + kPort));
    auto connected = client_.ReadLine(3 * kWait);
    ASSERT_TRUE(connected.has_value());
    ASSERT_EQ(connected->rfind("connected ", 0), 0u) << *connected;
    ASSERT_NE(*connected, "connected " + std::to_string(QVE_NO_ID));
  }
  void TearDown() override {
    if (client_.valid()) {
      client_.CloseInput();
      client_.Wait(kWait);
    }
    if (app_.valid()) {
      app_.CloseInput();
      app_.Wait(kWait);
    }
    // The application's end and the server's stop may meet: the server
    // still stops cleanly (a sanitizer report would make the code non-zero).
    if (harbek_.valid()) {
      ::kill(harbek_.pid(), SIGTERM);
      EXPECT_EQ(harbek_.Wait(kWait).value_or(-1), 0) << "Harbek did not stop cleanly";
    }
    net_.reset();
    if (!lib_dir_.empty()) zyl::test::RemoveTree(lib_dir_);
  }
  std::string Ask(const std::string& command, std::chrono::milliseconds timeout = kWait) {
    if (!client_.WriteLine(command)) return "";
    return client_.ReadLine(timeout).value_or("");
  }

  static constexpr const char* kPort = "47311";
  std::string lib_dir_;
  std::unique_ptr<zyl::test::TestNetwork> net_;
  ChildProcess harbek_;
  ChildProcess app_;
  ChildProcess client_;
};

TEST_F(DataPathHostTest, TenThousandCallsArriveWithoutLoss) {
  EXPECT_EQ(Ask("calls 10000", 300s), "calls 10000");
}

TEST_F(DataPathHostTest, KillingTheApplicationRunsDownTheLogicalConnection) {
  ASSERT_EQ(Ask("calls 10"), "calls 10");
  ::kill(app_.pid(), SIGKILL);
  app_.Wait(kWait);
  // The installation goes with the process; its client hears the rundown
  // of its logical connection (the idle listener then stops as well).
  EXPECT_EQ(Ask("await-telegram"),
            "telegram 3 " + std::to_string(kClientSide) + " " + std::to_string(kConnectID));
  // The listener that no installation uses any more stops after the
  // rundown telegram has left.
  EXPECT_EQ(Ask("await-rundown"), "rundown");
}

TEST_F(DataPathHostTest, KillingHarbekGivesTheClientOneRundown) {
  ASSERT_EQ(Ask("calls 10"), "calls 10");
  ::kill(harbek_.pid(), SIGKILL);
  harbek_.Wait(kWait);
  harbek_ = ChildProcess();
  EXPECT_EQ(Ask("await-rundown"), "rundown");
  EXPECT_EQ(Ask("rundowns"), "rundowns 1");
}

// The stop of Harbek meets the removal of the installation of an
// application that has just ended: supervision, listeners and the provider's
// threads end before the program does, so Harbek exits with 0 (a sanitizer
// report would make the code non-zero), and the client hears the rundown.
// Even rounds stop Harbek right after the kill (the removal may not have
// started yet); odd rounds stop it when the client hears the rundown of its
// logical connection, which the removal sends while it runs.
TEST_F(DataPathHostTest, StopWhileTheApplicationsInstallationIsRemovedExitsCleanly) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 0) {
      StartAll();
      if (HasFatalFailure()) return;
    }
    ASSERT_EQ(Ask("calls 10"), "calls 10");
    ::kill(app_.pid(), SIGKILL);
    if (round % 2 == 1) {
      ASSERT_TRUE(client_.WriteLine("await-telegram"));
      auto telegram = client_.ReadLine(kWait);
      ::kill(harbek_.pid(), SIGTERM);
      EXPECT_EQ(telegram.value_or(""),
                "telegram 3 " + std::to_string(kClientSide) + " " + std::to_string(kConnectID));
    } else {
      ::kill(harbek_.pid(), SIGTERM);
    }
    EXPECT_EQ(harbek_.Wait(kWait).value_or(-1), 0) << "Harbek did not stop cleanly";
    harbek_ = ChildProcess();
    app_.Wait(kWait);
    app_ = ChildProcess();
    EXPECT_EQ(Ask("await-rundown"), "rundown");
    client_.CloseInput();
    EXPECT_EQ(client_.Wait(kWait).value_or(-1), 0);
    client_ = ChildProcess();
  }
}

}  // namespace
