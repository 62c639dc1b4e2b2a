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
//   runtime advise the stand-in of the product runtime's application:
//                  an event sink of the administration object
//                  (TandrelContainer's connection point ITandrel) that
//                  answers every event S_OK -> "<hr>"; then "runtime state
//                  <n>" for each QuerySetState
//   runtime unadvise -> "<hr>"
//   config hold    holds this computer's distribution configuration (its
//                  first lookup made), so that its distribution service
//                  runs and serves other computers while this program
//                  runs -> "<hr>"
// Before it holds the server it registers the test alarm server in the
// running-object table as the runtime's ("!QvAlgRTServer", the installed
// type library of its interface registered): "alarm <number> <state>
// <text 1>|<text 2>|<computer>" for each alarm the control raises there.
//
//   pair_probe client [<log file>]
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
//   at <path>               binds a second configuration object to `path`
//                           (IPersistFile::Load) -> "<hr>"
//   lookup-at <prefix> <type> LookupPrefix on that object, answered as lookup
// With a log file, each notify and thistow line is also appended to it as
// "<steady clock in ns> <line>" (the clock that every process of the
// machine shares), written through before the call returns.
// Ends when its input ends; the exit code is 0 when the end went well.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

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
#include "platform/comkit/registration.h"
#include "platform/remoting/running_object_table.h"
#include "redundancy/control/tests/fake_alarm_server.h"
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

// The stand-in of the product runtime's application: what the
// administration object's events need of it is an S_OK to each.
class RuntimeSink : public zyl::com::ObjectRoot, public ITandrel {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<ITandrel>>;
  STDMETHODIMP QuerySetState(TandrelEnum state, BSTR) override {
    road::Say("runtime state " + std::to_string(static_cast<int>(state)));
    return S_OK;
  }
  STDMETHODIMP PrepareState() override { return S_OK; }
  STDMETHODIMP SetState() override { return S_OK; }
  STDMETHODIMP QueryAlive() override { return S_OK; }
};

// The test alarm server in the running-object table; Revoke on the way out.
class AlarmServer {
 public:
  HRESULT Register() {
    HRESULT hr = zyl::com::RegisterTypeLibrary(zyl::redundancy::kOstlinTypeLibrary);
    IAlarmData* alarms = nullptr;
    if (SUCCEEDED(hr)) hr = zyl::com::CreateObject<zyl::redundancy::test::FakeAlarmServer>(nullptr, &alarms);
    if (FAILED(hr)) return hr;
    alarms_ = zyl::com::ComPtr<IAlarmData>::Attach(alarms);
    static_cast<zyl::redundancy::test::FakeAlarmServer*>(alarms)->on_alarm =
        [](const zyl::redundancy::test::ReceivedAlarm& alarm) {
          auto text = [&](size_t i) {
            return i < alarm.texts.size() ? zyl::platform::Utf16ToUtf8Lossy(alarm.texts[i]) : std::string();
          };
          road::Say("alarm " + std::to_string(alarm.number) + " " + std::to_string(alarm.state) + " " + text(0) +
                    "|" + text(1) + "|" + text(10));
        };
    hr = GetRunningObjectTable(0, table_.out());
    if (SUCCEEDED(hr)) hr = CreateItemMoniker(u"!", u"QvAlgRTServer", moniker_.out());
    if (SUCCEEDED(hr)) hr = table_->Register(0, alarms_.get(), moniker_.get(), &cookie_);
    return hr;
  }
  ~AlarmServer() {
    if (cookie_ != 0) table_->Revoke(cookie_);
  }

 private:
  zyl::com::ComPtr<IAlarmData> alarms_;
  zyl::com::ComPtr<IRunningObjectTable> table_;
  zyl::com::ComPtr<IMoniker> moniker_;
  DWORD cookie_ = 0;
};

// The client's notification log (none without a path).
class NotificationLog {
 public:
  explicit NotificationLog(const char* path) : file_(path != nullptr ? std::fopen(path, "a") : nullptr) {}
  ~NotificationLog() {
    if (file_ != nullptr) std::fclose(file_);
  }
  bool failed(const char* path) const { return path != nullptr && file_ == nullptr; }
  // Says `line` and appends it with the time.
  void Tell(const std::string& line) {
    road::Say(line);
    if (file_ == nullptr) return;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    std::lock_guard<std::mutex> hold(lock_);
    std::fprintf(file_, "%lld %s\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()),
                 line.c_str());
    std::fflush(file_);
  }

 private:
  std::mutex lock_;
  std::FILE* file_;
};

class Multiplexer : public zyl::test::MultiplexerDouble {
 public:
  NotificationLog* log = nullptr;

 protected:
  void OnTold(LONG id, int value) override { log->Tell("thistow " + std::to_string(id) + " " + std::to_string(value)); }
};

int Server() {
  AlarmServer alarm_server;
  const HRESULT registered = alarm_server.Register();
  if (FAILED(registered)) {
    road::Say("failed alarm server " + road::Hex(registered));
    return 2;
  }
  zyl::redundancy::test::TandrelHolderIo io;
  io.say = road::Say;
  io.hear = Hear;
  io.sample = 50ms;
  HRESULT hr = S_OK;
  auto application = zyl::com::ComPtr<Application>::Attach(zyl::com::Object<Application>::New(nullptr, &hr));
  zyl::com::ComPtr<IRedundancyConnect> connect;
  LONG cookie = 0;
  auto runtime = zyl::com::ComPtr<RuntimeSink>::Attach(zyl::com::Object<RuntimeSink>::New(nullptr, &hr));
  zyl::com::ComPtr<IConnectionPoint> events;
  DWORD advised = 0;
  zyl::com::ComPtr<IDistConfMux> config;
  auto unadvise = [&] {
    const HRESULT result = events ? events->Unadvise(advised) : E_UNEXPECTED;
    events.reset();
    advised = 0;
    return result;
  };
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
    if (line == "runtime advise") {
      if (events) return road::Hex(E_UNEXPECTED);
      zyl::com::ComPtr<IConnectionPointContainer> container;
      HRESULT result = CoCreateInstance(CLSID_TandrelContainer, nullptr, CLSCTX_LOCAL_SERVER,
                                        IID_IConnectionPointContainer, container.out_void());
      if (SUCCEEDED(result)) result = container->FindConnectionPoint(IID_ITandrel, events.out());
      if (SUCCEEDED(result)) result = events->Advise(static_cast<ITandrel*>(runtime.get()), &advised);
      if (FAILED(result)) events.reset();
      return road::Hex(result);
    }
    if (line == "runtime unadvise") return road::Hex(unadvise());
    if (line == "config hold") {
      if (config) return road::Hex(E_UNEXPECTED);
      HRESULT result =
          CoCreateInstance(CLSID_DistribConfig, nullptr, CLSCTX_INPROC_SERVER, IID_IDistConfMux, config.out_void());
      BSTR prefix = SysAllocString(u"PUMP"), type = SysAllocString(u"ALARM");
      BSTR server = nullptr, host1 = nullptr, host2 = nullptr;
      if (SUCCEEDED(result)) result = config->LookupPrefix(prefix, type, &server, &host1, &host2);
      for (BSTR text : {prefix, type, server, host1, host2}) SysFreeString(text);
      if (FAILED(result)) config.reset();
      return road::Hex(result);
    }
    return std::nullopt;
  };
  io.releasing = [&] {
    config.reset();
    if (events) unadvise();
    if (connect && cookie != 0) connect->Disconnect(cookie);
    connect.reset();
  };
  const auto held = zyl::redundancy::test::HoldTandrel(io);
  road::Say(held == zyl::redundancy::test::Held::kEnded ? "stopped" : "not stopped");
  return held == zyl::redundancy::test::Held::kEnded ? 0 : 3;
}

int Client(const char* log_path) {
  NotificationLog log(log_path);
  if (log.failed(log_path)) {
    road::Say("ready " + road::Hex(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)));
    return 2;
  }
  zyl::com::ComPtr<IMossgraveDiag> diag;
  zyl::com::ComPtr<IDistConfMux> config, config_at;
  HRESULT hr = CoCreateInstance(CLSID_MossgraveDiag, nullptr, CLSCTX_LOCAL_SERVER, IID_IMossgraveDiag,
                                diag.out_void());
  if (SUCCEEDED(hr))
    hr = CoCreateInstance(CLSID_DistribConfig, nullptr, CLSCTX_INPROC_SERVER, IID_IDistConfMux, config.out_void());
  if (FAILED(hr)) {
    road::Say("ready " + road::Hex(hr));
    return 2;
  }
  auto sink = zyl::com::ComPtr<zyl::test::NotifySink>::Attach(zyl::com::Object<zyl::test::NotifySink>::New(nullptr, &hr));
  sink->told = [&log](const zyl::test::Notification& n) {
    log.Tell("notify " + std::to_string(n.id) + " " + n.pc1 + " " + std::to_string(n.s1) + " " + n.pc2 + " " +
              std::to_string(n.s2));
  };
  auto multiplexer = zyl::com::ComPtr<Multiplexer>::Attach(zyl::com::Object<Multiplexer>::New(nullptr, &hr));
  if (multiplexer) multiplexer->log = &log;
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
    } else if (verb == "at" && words.size() == 2) {
      config_at.reset();
      zyl::com::ComPtr<IPersistFile> file;
      hr = CoCreateInstance(CLSID_DistribConfig, nullptr, CLSCTX_INPROC_SERVER, IID_IPersistFile, file.out_void());
      if (SUCCEEDED(hr)) hr = file->Load(a, 0);
      if (SUCCEEDED(hr)) hr = file->QueryInterface(IID_IDistConfMux, config_at.out_void());
      answer = road::Hex(hr);
    } else if (verb == "lookup" || (verb == "lookup-at" && config_at)) {
      BSTR server = nullptr, host1 = nullptr, host2 = nullptr;
      hr = (verb == "lookup" ? config : config_at)->LookupPrefix(a, b, &server, &host1, &host2);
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
  config_at.reset();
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
  const int code = mode == "server" ? Server() : mode == "client" ? Client(argc > 2 ? argv[2] : nullptr) : 2;
  CoUninitialize();
  return code;
}
