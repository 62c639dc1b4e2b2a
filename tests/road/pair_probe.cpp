// The programs on the computers of the installed redundant pair's tests,
// on the platform libraries of the install only.
//
//   pair_probe server
// The test application of a server of the pair: holds the redundancy
// control of its computer (the installed Tandrel as the instance's service,
// started by activation) and reports its states every 50 ms
// (tandrel_holder.h says its lines and commands). Besides:
//   app connect    connects as the application "PAIRAPP" with a health
//                  check (IRedundancyConnect::Connect) -> "<hr>"; then
//                  "app state <n>" for each state notification
//   app fail       its health checks fail from now on -> "0"
//   app disconnect -> "<hr>"
//
//   pair_probe client
// The test client on the client computer: says "ready <hr>", then one
// "notify <id> <pc1> <s1> <pc2> <s2>" line for every notification of the
// redundancy state server (the installed Mossgrave, started on demand),
// and answers each input line with "<line> = <answer>" (HRESULTs in hex):
//   subscribe <pc1> <pc2>   QueryMasterDiag        -> "<hr> <id>"
//   snapshot <pc1> <pc2>    QueryMasterSyncDiag    -> "<hr> <s1> <s2>"
//   release <id>            ReleaseNotificationDiag -> "<hr>"
//   lookup <prefix> <type>  DistribConfig's LookupPrefix on this computer's
//                           default configuration -> "<hr> <server> <host1> <host2>"
//                           ("-" for an empty text)
//   thistow <pc1> <pc2>     the mux client's InitMTA (CS context, no
//                           preference)          -> "<hr> <initial state> <id>";
//                           then "thistow <id> <state>" for each host choice
//                           it tells (1 the first host, 2 the second, 3 fault)
// Ends when its input ends; the exit code is 0 when the end went well.
#include <unistd.h>

#include <atomic>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "distconfig.h"
#include "mossgrave.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/utf.h"
#include "platform/comkit/com_ptr.h"
#include "platform/oleaut/bstr.h"
#include "platform/remoting/remoting.h"
#include "redundancy/control/tests/tandrel_holder.h"
#include "redundancy/state/tests/notify_sink.h"
#include "redundancy/thistow/tests/multiplexer_double.h"
#include "tests/road/road_program.h"
#include "thistow.h"

namespace {

using namespace std::chrono_literals;

std::optional<std::string> Hear() {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  return line;
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::string Text(BSTR text) {
  const std::string out = text != nullptr ? zyl::platform::Utf16ToUtf8Lossy(text) : "";
  SysFreeString(text);
  return out.empty() ? "-" : out;
}

constexpr zyl::com::TypeLibrary kTandrelLibrary{&LIBID_TANDRELLib, 1, 0, u"tandrel.tlb"};

// The application's callback: its health check answers E_FAIL with a
// reason once `failing` is set.
class Application : public zyl::com::ObjectRoot, public zyl::com::DualInterface<ITandrel2, kTandrelLibrary> {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<ITandrel2>,
                                            zyl::com::ImplementsVia<IDispatch, ITandrel2>>;
  STDMETHODIMP StateNotification(TandrelEnum state) override {
    road::Say("app state " + std::to_string(static_cast<int>(state)));
    return S_OK;
  }
  STDMETHODIMP HealthCheck(VARIANT* reserved) override {
    if (!failing) return S_OK;
    if (reserved != nullptr) {
      VariantClear(reserved);
      reserved->vt = VT_BSTR;
      reserved->bstrVal = SysAllocString(u"pair test application fault");
    }
    return E_FAIL;
  }
  std::atomic<bool> failing{false};
};

class Multiplexer : public zyl::test::MultiplexerDouble {
 protected:
  void OnTold(LONG id, int value) override {
    road::Say("thistow " + std::to_string(id) + " " + std::to_string(value));
  }
};

int Server() {
  zyl::redundancy::test::TandrelHolderIo io;
  io.say = road::Say;
  io.hear = Hear;
  io.sample = 50ms;
  HRESULT hr = S_OK;
  auto application = zyl::com::ComPtr<Application>::Attach(zyl::com::Object<Application>::New(nullptr, &hr));
  zyl::com::ComPtr<IRedundancyConnect> connect;
  LONG cookie = 0;
  io.command = [&](const std::string& line, ITandrelHelper* helper) -> std::optional<std::string> {
    if (line == "app connect") {
      HRESULT result = helper->QueryInterface(IID_IRedundancyConnect, connect.out_void());
      VARIANT options;
      VariantInit(&options);
      BSTR name = SysAllocString(u"PAIRAPP");
      if (SUCCEEDED(result)) result = connect->Connect(application.get(), &cookie, name, &options);
      SysFreeString(name);
      VariantClear(&options);
      return road::Hex(result);
    }
    if (line == "app fail") {
      application->failing = true;
      return road::Hex(S_OK);
    }
    if (line == "app disconnect") return road::Hex(connect ? connect->Disconnect(cookie) : E_UNEXPECTED);
    return std::nullopt;
  };
  io.releasing = [&] {
    if (connect && cookie != 0) connect->Disconnect(cookie);
    connect.reset();
  };
  const auto held = zyl::redundancy::test::HoldTandrel(io);
  road::Say(held == zyl::redundancy::test::Held::kEnded ? "stopped" : "not stopped");
  return held == zyl::redundancy::test::Held::kEnded ? 0 : 3;
}

int Client() {
  zyl::com::ComPtr<IMossgraveDiag> diag;
  zyl::com::ComPtr<IDistConfMux> config;
  HRESULT hr = CoCreateInstance(CLSID_MossgraveDiag, nullptr, CLSCTX_LOCAL_SERVER, IID_IMossgraveDiag,
                                diag.out_void());
  if (SUCCEEDED(hr))
    hr = CoCreateInstance(CLSID_DistribConfig, nullptr, CLSCTX_INPROC_SERVER, IID_IDistConfMux, config.out_void());
  if (FAILED(hr)) {
    road::Say("ready " + road::Hex(hr));
    return 2;
  }
  auto sink = zyl::com::ComPtr<zyl::test::NotifySink>::Attach(zyl::com::Object<zyl::test::NotifySink>::New(nullptr, &hr));
  sink->told = [](const zyl::test::Notification& n) {
    road::Say("notify " + std::to_string(n.id) + " " + n.pc1 + " " + std::to_string(n.s1) + " " + n.pc2 + " " +
              std::to_string(n.s2));
  };
  auto multiplexer = zyl::com::ComPtr<Multiplexer>::Attach(zyl::com::Object<Multiplexer>::New(nullptr, &hr));
  zyl::com::ComPtr<IQvRedundancyMuxClientMTA> mux;
  road::Say("ready " + road::Hex(hr));
  while (auto line = Hear()) {
    const std::vector<std::string> words = Words(*line);
    auto word = [&](size_t i) { return zyl::platform::Utf8ToUtf16Lossy(words.size() > i ? words[i] : ""); };
    BSTR a = SysAllocString(word(1).c_str()), b = SysAllocString(word(2).c_str()), none = SysAllocString(u"");
    std::string answer = "unknown";
    const std::string verb = words.empty() ? "" : words[0];
    if (verb == "subscribe") {
      LONG id = 0;
      hr = diag->QueryMasterDiag(static_cast<ULONG>(getpid()), a, b, none, sink.get(), &id);
      answer = road::Hex(hr) + " " + std::to_string(id);
    } else if (verb == "snapshot") {
      MossgraveEnum s1 = RSE_UNINITIALIZED, s2 = RSE_UNINITIALIZED;
      hr = diag->QueryMasterSyncDiag(a, b, none, &s1, &s2);
      answer = road::Hex(hr) + " " + std::to_string(s1) + " " + std::to_string(s2);
    } else if (verb == "release" && words.size() == 2) {
      answer = road::Hex(diag->ReleaseNotificationDiag(std::atol(words[1].c_str())));
    } else if (verb == "lookup") {
      BSTR server = nullptr, host1 = nullptr, host2 = nullptr;
      hr = config->LookupPrefix(a, b, &server, &host1, &host2);
      answer = road::Hex(hr) + " " + Text(server) + " " + Text(host1) + " " + Text(host2);
    } else if (verb == "thistow") {
      hr = mux ? S_OK
               : CoCreateInstance(CLSID_QvRedundancyMuxClient, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IQvRedundancyMuxClientMTA, mux.out_void());
      QvMossgraveEnum initial = QVREDUNDANCYNOTIFY_UNINITIALIZED;
      LONG id = 0;
      if (SUCCEEDED(hr)) hr = mux->InitMTA(multiplexer.get(), InitMTA_CS, none, a, b, none, &initial, &id);
      answer = road::Hex(hr) + " " + std::to_string(initial) + " " + std::to_string(id);
    }
    for (BSTR text : {a, b, none}) SysFreeString(text);
    road::Say(*line + " = " + answer);
  }
  mux.reset();
  diag.reset();
  config.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    road::Say("failed COM");
    return 2;
  }
  zyl::platform::EnableRemoting();
  const int code = mode == "server" ? Server() : mode == "client" ? Client() : 2;
  CoUninitialize();
  return code;
}
