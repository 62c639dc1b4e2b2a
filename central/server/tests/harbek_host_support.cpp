#include "central/server/tests/harbek_host_support.h"

#include "central/server/tests/pal_remote_client.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "central/server/harbek_program.h"
#include "central/server/pal_wrapper.h"
#include "central/server/phys_rpc_server.h"
#include "central/server/tests/data_path_app_double.h"
#include "central/server/tests/pal_remote_client.h"
#include "common/security/psk_setting.h"
#include "harbek.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/apartment/marshal.h"
#include "platform/base/utf.h"
#include "platform/comkit/com_ptr.h"
#include "platform/registry/registry_api.h"
#include "platform/remoting/remoting.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace harbek_test {

const char16_t* const kHostService = u"{6B1A2C3D-0002-4A5B-8C9D-0E1F20314253}";

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildHear;
using zyl::test::ChildProcess;
using zyl::test::ChildSay;

const char16_t* const kService = kHostService;
constexpr const char* kPassPhrase = "data-path-hosts";
constexpr auto kHostWait = 20s;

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
  explicit AppSink(harbek_test::AppDouble* app) : app_(app) { ++live; }
  virtual ~AppSink() { --live; }
  // Sinks not yet freed in this process.
  static inline std::atomic<int> live{0};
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

// The application: installs on the protocols of its argument (TCP when
// there is none), says "installed <hr> <id>", serves until its input ends.
ZYL_CHILD(data_path_host_app) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  zyl::platform::EnableRemoting();
  zyl::com::ComPtr<IQvEPhysRPCServerPAL> server;
  HRESULT hr = E_FAIL;
  const auto until = std::chrono::steady_clock::now() + kHostWait;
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
  const ULONG flags = args.empty() ? 0x2 : static_cast<ULONG>(std::stoul(args[0], nullptr, 0));
  hr = server->InstallService(flags, sink, &id);
  ChildSay("installed " + std::to_string(hr) + " " + std::to_string(id));
  // "send <msg> <send id> <text>": one message of the application to the
  // client that connected last; answers "sent <hr>". "await <notice>":
  // waits up to 20 s for a notice ("connect", "disconnect", "rundown");
  // answers "notice <notice>" or "no notice <notice>".
  while (auto line = ChildHear(120s)) {
    std::istringstream in(*line);
    std::string cmd, text;
    in >> cmd;
    if (cmd == "await") {
      in >> text;
      const bool seen = zyl::test::WaitUntil(
          [&] {
            for (const auto& n : app.Notices())
              if (n.what == text) return true;
            return false;
          },
          kHostWait);
      ChildSay((seen ? "notice " : "no notice ") + text);
      continue;
    }
    int msg = 0, send_id = 0;
    in >> msg >> send_id >> text;
    if (cmd != "send") continue;
    const auto notices = app.Notices();
    uint16_t client = 0xFFFF;
    for (const auto& n : notices)
      if (n.what == "connect") client = n.client_stub_id;
    const HRESULT sent = app.Send(client, static_cast<uint16_t>(msg), static_cast<uint16_t>(send_id),
                                  std::vector<uint8_t>(text.begin(), text.end()));
    ChildSay("sent " + std::to_string(sent));
  }
  server.reset();
  // The server process may still hold the sink: its references go back
  // when this process's exporter hears of its end, which may come after
  // this process ends. Cut them off here, so that the last Release frees
  // the sink whatever the order.
  // A call that was on its way when the server ended may still hold the
  // sink for a moment; its end is awaited, bounded.
  CoDisconnectObject(sink, 0);
  sink->Release();
  const bool freed = zyl::test::WaitUntil([] { return AppSink::live.load() == 0; }, kHostWait);
  CoUninitialize();
  if (!freed) {
    ChildSay("sink still referenced");
    return 4;
  }
  return 0;
}

// The scripted remote client (see the header).
ZYL_CHILD(data_path_host_client) {
  RemoteClient client;
  const std::u16string library =
      args.empty() ? std::u16string(u"Grendam_x64.dll") : zyl::platform::Utf8ToUtf16Lossy(args[0]);
  if (!client.Load(library.c_str())) {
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
      const auto until = std::chrono::steady_clock::now() + kHostWait;
      while (FAILED(hr = client.Connect(address, port)) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(100ms);  // the listener may still be starting
      if (FAILED(hr)) {
        ChildSay("connect failed " + std::to_string(hr));
        continue;
      }
      hr = client.Send(QvEBuildConnectRequest(kClientSide, 1, kConnectID, u"remote-station", kService),
                       QVE_CONNECT_REQUEST_SIZE);
      std::vector<uint8_t> answer;
      if (FAILED(hr) || !client.Next(&answer, kHostWait)) {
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
        if (!client.Next(&answer, kHostWait)) break;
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
      if (client.Next(&t, kHostWait)) {
        const QvETelegramHeader h = HeaderOf(t);
        ChildSay("telegram " + std::to_string(h.MsgID) + " " + std::to_string(h.SendToID) + " " +
                 std::to_string(h.ConnectID));
      } else {
        ChildSay("no telegram");
      }
    } else if (cmd == "await-rundown") {
      ChildSay(client.WaitRundown(kHostWait) ? "rundown" : "no rundown");
    } else if (cmd == "rundowns") {
      ChildSay("rundowns " + std::to_string(client.Rundowns()));
    } else if (cmd == "disconnect") {
      ChildSay("disconnected " + std::to_string(client.Disconnect()));
    } else if (cmd == "garbage") {
      size_t count = 0;
      in >> count;
      count = std::max<size_t>(count, 1);
      auto* bytes = static_cast<uint8_t*>(QvETransportAlloc(static_cast<uint32_t>(count)));
      std::memset(bytes, 0xFF, count);
      ChildSay("garbage " +
               std::to_string(client.Send(reinterpret_cast<QvETelegramHeader*>(bytes), static_cast<uint32_t>(count))));
    }
  }
  return 0;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::string HarbekHosts::Start(const std::string& port) {
  // Every process of the test binds from a library directory that holds
  // the product's libraries with the ping library.
  lib_dir = MakeProviderLibraryDirectory(DATA_PATH_LIB_DIR, PING_LIBRARY);
  setenv("ZYL_LIB_DIR", lib_dir.c_str(), 1);
  net = std::make_unique<zyl::test::TestNetwork>(2);
  if (!net->ok()) return net->error();
  for (int host : {0, 1}) {
    ChildProcess setup =
        net->StartChild(host, "data_path_host_setup", {host == 0 ? "server" : "client", port});
    if (!setup.WaitForLine("ok", kHostWait) || setup.Wait(kHostWait) != 0) return "setup failed";
  }
  ChildProcess reg = net->StartProgram(0, HARBEK_PROGRAM, {"-RegServer"});
  if (reg.Wait(kHostWait) != 0) return "registration failed";
  return StartHarbek();
}

std::string HarbekHosts::StartHarbek() {
  const std::string log = net->Root(0) + "/log/eventlog.txt";
  const auto started = [&] {
    std::string text = ReadAll(log);
    size_t count = 0;
    for (size_t at = text.find("Service started"); at != std::string::npos;
         at = text.find("Service started", at + 1))
      ++count;
    return count;
  };
  const size_t before = started();
  harbek = net->StartProgram(0, HARBEK_PROGRAM, {"-Service"});
  if (!zyl::test::WaitUntil([&] { return started() > before; }, kHostWait))
    return "Harbek did not start";
  return "";
}

std::string HarbekHosts::StartApp(const std::string& protocol_flags) {
  app = net->StartChild(0, "data_path_host_app", {protocol_flags});
  auto installed = app.ReadLine(kHostWait);
  if (!installed) return "application silent";
  if (installed->rfind("installed 0 ", 0) != 0) return *installed;
  return "";
}

std::string HarbekHosts::AskApp(const std::string& command) {
  if (!app.WriteLine(command)) return "";
  return app.ReadLine(kHostWait).value_or("");
}

void HarbekHosts::Stop() {
  // The server stops before the application ends, so that its stop does
  // not meet the removal of the application's installation.
  // Only a server not yet reaped: the pid of one that was may be another
  // process's by now.
  if (harbek.valid() && !harbek.Wait(std::chrono::milliseconds(0)).has_value()) {
    harbek.Kill(SIGTERM);
    harbek.Wait(kHostWait);
  }
  if (app.valid()) {
    // A child still running ends when its input closes, with 0 unless it
    // failed or the sanitizers found a leak; one a test killed is not asked.
    const bool running = !app.Wait(std::chrono::milliseconds(0)).has_value();
    app.CloseInput();
    const auto code = app.Wait(kHostWait);
    if (running) { EXPECT_EQ(code, 0) << "the application child did not end cleanly"; }
  }
  net.reset();
  if (!lib_dir.empty()) zyl::test::RemoveTree(lib_dir);
  lib_dir.clear();
}

}  // namespace harbek_test
