// A server process for the generic proxy's tests across processes, built
// on the server access layer (its CAL_ server functions bound by name): it
// publishes one object of the probe interface under a class id and speaks
// the call telegram: the hello, calls and their replies (executed in
// arrival order on one worker thread), queries, releases, and calls of its
// own on an object that a client handed to it (two-way, waiting for the
// client's reply, or one-way).
//
//   args: <service id> <library file>
//   says: "ready", answers to the commands
//   hears: "codes" (the one-way codes received, in order), "hold" (calls
//          of Nothing are no longer answered), "seen <n>" (waits until n
//          calls of Nothing arrived), "hellos", "releases", "clients",
//          "call <n>" (calls Fail(i) on the client's object n times),
//          "notify <n>" (the same one-way); ends when its input ends.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "central/access/duverin/duverin_exports.h"
#include "ferrox_probe.h"
#include "platform/base/errors.h"
#include "platform/base/guid.h"
#include "platform/base/utf.h"
#include "platform/module/module.h"
#include "proxystub/core/call_telegram.h"
#include "proxystub/core/gen_call_function_data.h"
#include "proxystub/core/gen_mux_config.h"
#include "proxystub/tests/ferrox_test_util.h"
#include "proxystub/proxy/tests/proxy_test_support.h"
#include "proxystub/core/tlb_function.h"
#include "proxystub/core/tlb_interface.h"
#include "tests/support/child_process.h"

namespace {

using namespace std::chrono_literals;
using namespace zyl::ferrox;

constexpr int kFail = 11;
constexpr int kNothing = 13;

struct Layer {
  decltype(&CAL_ServerInitialize) initialize = nullptr;
  decltype(&CAL_ServerUnInitialize) uninitialize = nullptr;
  decltype(&CAL_StartListen) listen = nullptr;
  decltype(&CAL_ServerSendAsync) send_async = nullptr;
};

// The published object: records one-way codes, holds what it is given.
class ServerProbe : public proxy_test::FailRecorder {
 public:
  STDMETHODIMP Hold(IUnknown* other, IUnknown** back) override {
    std::lock_guard<std::mutex> lock(mu);
    if (auto* handle = dynamic_cast<proxy_test::RemoteHandle*>(other)) held = handle->key;
    return ferrox_test::Probe::Hold(other, back);
  }
  GUID held{};
};

class MiniStub {
 public:
  Layer layer;
  uint64_t listen_id = 0;
  ServerProbe probe;
  ComPtr<CGenMuxConfig> config = ComPtr<CGenMuxConfig>::Attach(new CGenMuxConfig());
  GUID object_id{0x5E5E0002, 1, 2, {9, 9, 9, 9, 9, 9, 9, 9}};

  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::pair<uint16_t, std::string>> work;
  std::map<GUID, std::string, zyl::platform::GuidLess> replies;
  std::vector<std::string> hellos;
  int releases = 0;
  int nothing_seen = 0;
  bool hold = false;
  bool stop = false;
  uint16_t client = 0;
  int clients = 0;

  void Enqueue(uint16_t from, const void* data, uint32_t length) {
    std::lock_guard<std::mutex> lock(mu);
    work.emplace_back(from, std::string(static_cast<const char*>(data), length));
    changed.notify_all();
  }

  HRESULT Send(uint16_t to, const std::string& t) {
    return layer.send_async(listen_id, to, 1, t.data(), static_cast<uint32_t>(t.size()), 0, nullptr, 0);
  }

  void Run() {
    for (;;) {
      std::pair<uint16_t, std::string> item;
      {
        std::unique_lock<std::mutex> lock(mu);
        changed.wait(lock, [&] { return stop || !work.empty(); });
        if (stop) return;
        item = std::move(work.front());
        work.pop_front();
      }
      Execute(item.first, item.second);
    }
  }

  void Execute(uint16_t from, const std::string& t) {
    TelegramHeader h;
    if (!ReadTelegramHeader(t.data(), t.size(), &h)) return;
    TelegramHeader answer = h;
    answer.kind = kKindReply;
    answer.param_count = 0;
    answer.object_id = object_id;
    std::string reply;
    if (h.kind == kKindQueryInterface) {
      IID asked{};
      ReadQueryInterfaceTelegram(t.data(), t.size(), &answer, &asked);
      answer.kind = kKindReply;
      answer.object_id = object_id;
      void* object = nullptr;
      answer.result = probe.QueryInterface(asked, &object);
      if (object) static_cast<IUnknown*>(object)->Release();
      Send(from, BuildHeaderTelegram(answer));
      return;
    }
    if (h.method == kNothing) {
      std::lock_guard<std::mutex> lock(mu);
      ++nothing_seen;
      changed.notify_all();
      if (hold) return;
    }
    CFunctionData* frame = nullptr;
    auto* work_object = new proxy_test::ServerWork();
    if (!work_object->PrepareInParams(reinterpret_cast<const uint8_t*>(t.data()), t.size(), config.get(), &frame, 0)) {
      answer.result = E_NOINTERFACE;
      reply = BuildHeaderTelegram(answer);
    } else {
      static_cast<CGenCallFunctionData*>(frame)->InvokeOn(static_cast<IFerroxProbe*>(&probe));
      work_object->BuildTelegram(&reply, frame, false);
      TelegramHeader r;
      ReadTelegramHeader(reply.data(), reply.size(), &r);
      answer.result = r.result;
      answer.param_count = r.param_count;
      WriteTelegramHeader(&reply, answer);
    }
    if (frame) frame->Release();
    work_object->Release();
    // Replies to one-way calls find no pending request and are dropped.
    if (!(h.kind & 0x20)) Send(from, reply);
  }

  // Calls Fail(i) on the client's object; two-way calls wait for the reply.
  HRESULT CallClient(int n, bool one_way) {
    GUID key;
    {
      std::lock_guard<std::mutex> lock(probe.mu);
      key = probe.held;
    }
    if (key == GUID{}) return E_UNEXPECTED;
    ComPtr<CTLBInterface> itf = ComPtr<CTLBInterface>::Attach(config->GetInterface(IID_IFerroxProbe));
    ComPtr<CTLBFunction> fail = ComPtr<CTLBFunction>::Attach(itf->GetFunction(kFail));
    auto* writer = new proxy_test::ServerWork();
    HRESULT result = S_OK;
    for (int i = 0; i < n && SUCCEEDED(result); ++i) {
      CFunctionData* frame = fail->CreateCallFrame();
      *static_cast<LONG*>(static_cast<CGenCallFunctionData*>(frame)->ValueTarget(0, 1)) = i;
      std::string call;
      writer->BuildTelegram(&call, frame, true);
      frame->Release();
      TelegramHeader h;
      ReadTelegramHeader(call.data(), call.size(), &h);
      h.kind = one_way ? kKindAsyncCall : kKindCall;
      h.method = kFail;
      h.iid = IID_IFerroxProbe;
      CoCreateGuid(&h.request_id);
      h.object_id = key;
      WriteTelegramHeader(&call, h);
      result = Send(client, call);
      if (one_way || FAILED(result)) continue;
      std::unique_lock<std::mutex> lock(mu);
      if (!changed.wait_for(lock, 10s, [&] { return replies.count(h.request_id) > 0; })) return E_ABORT;
      TelegramHeader r;
      ReadTelegramHeader(replies[h.request_id].data(), replies[h.request_id].size(), &r);
      result = r.result;
    }
    writer->Release();
    return result;
  }
};

MiniStub* g_stub = nullptr;

void* Allocate(uint32_t size) { return std::malloc(size ? size : 1); }
void Free(void* block) { std::free(block); }

HRESULT OnEvent(uint32_t, uint16_t client, uint16_t event, uint64_t, uint64_t, void* data, uint32_t length,
                void** answer, uint32_t* answer_length) {
  MiniStub* stub = g_stub;
  if (event == CAL_SERVER_EVENT_CONNECT) {
    std::lock_guard<std::mutex> lock(stub->mu);
    stub->client = client;
    ++stub->clients;
    return S_OK;
  }
  if (event == CAL_SERVER_EVENT_DISCONNECT || event == CAL_SERVER_EVENT_RUNDOWN) {
    std::lock_guard<std::mutex> lock(stub->mu);
    --stub->clients;
    return S_OK;
  }
  if (event != CAL_SERVER_EVENT_DATA) return S_OK;
  if (answer && answer_length) {
    // A synchronous message (a release) gets an empty answer.
    *answer = nullptr;
    *answer_length = 0;
  }
  TelegramHeader h;
  if (!ReadTelegramHeader(data, length, &h)) return S_OK;
  std::lock_guard<std::mutex> lock(stub->mu);
  if (h.kind == kKindHello) {
    uint32_t pid = 0;
    std::string name;
    stub->hellos.push_back(ReadHelloTelegram(data, length, &pid, &name) ? name : "<bad>");
  } else if (h.kind == kKindRelease) {
    ++stub->releases;
  } else if (h.kind == kKindReply) {
    stub->replies[h.request_id] = std::string(static_cast<char*>(data), length);
  } else {
    stub->work.emplace_back(client, std::string(static_cast<char*>(data), length));
  }
  stub->changed.notify_all();
  return S_OK;
}

}  // namespace

ZYL_CHILD(ferrox_mini_stub) {
  HMODULE library = LoadLibraryW(zyl::platform::Utf8ToUtf16Lossy(args.at(1)).c_str());
  if (!library) return 2;
  MiniStub stub;
  g_stub = &stub;
  stub.layer.initialize = reinterpret_cast<decltype(&CAL_ServerInitialize)>(GetProcAddress(library, "CAL_ServerInitialize"));
  stub.layer.uninitialize =
      reinterpret_cast<decltype(&CAL_ServerUnInitialize)>(GetProcAddress(library, "CAL_ServerUnInitialize"));
  stub.layer.listen = reinterpret_cast<decltype(&CAL_StartListen)>(GetProcAddress(library, "CAL_StartListen"));
  stub.layer.send_async =
      reinterpret_cast<decltype(&CAL_ServerSendAsync)>(GetProcAddress(library, "CAL_ServerSendAsync"));
  if (!stub.layer.initialize || !stub.layer.uninitialize || !stub.layer.listen || !stub.layer.send_async) return 3;
  if (FAILED(stub.config->AddTypeLibrary(u"ferrox_probe.tlb"))) return 4;
  if (FAILED(stub.layer.initialize())) return 5;
  const std::u16string service = zyl::platform::Utf8ToUtf16Lossy(args.at(0));
  if (FAILED(stub.layer.listen(0, service.c_str(), nullptr, OnEvent, Allocate, Free, 0, &stub.listen_id))) return 6;
  std::thread worker([&] { stub.Run(); });
  zyl::test::ChildSay("ready");
  while (auto line = zyl::test::ChildHear(120s)) {
    std::string say;
    if (*line == "codes") {
      std::lock_guard<std::mutex> lock(stub.probe.mu);
      say = "codes";
      for (LONG c : stub.probe.codes) say += " " + std::to_string(c);
    } else if (*line == "hold") {
      std::lock_guard<std::mutex> lock(stub.mu);
      stub.hold = true;
      say = "ok";
    } else if (line->rfind("seen ", 0) == 0) {
      const int n = std::stoi(line->substr(5));
      std::unique_lock<std::mutex> lock(stub.mu);
      say = stub.changed.wait_for(lock, 10s, [&] { return stub.nothing_seen >= n; }) ? "seen" : "not seen";
    } else if (*line == "hellos") {
      std::lock_guard<std::mutex> lock(stub.mu);
      say = "hellos";
      for (auto& h : stub.hellos) say += " " + h;
    } else if (*line == "releases") {
      std::lock_guard<std::mutex> lock(stub.mu);
      say = "releases " + std::to_string(stub.releases);
    } else if (*line == "clients") {
      std::lock_guard<std::mutex> lock(stub.mu);
      say = "clients " + std::to_string(stub.clients);
    } else if (line->rfind("call ", 0) == 0 || line->rfind("notify ", 0) == 0) {
      const bool one_way = line->rfind("notify ", 0) == 0;
      const HRESULT hr = stub.CallClient(std::stoi(line->substr(one_way ? 7 : 5)), one_way);
      char text[32];
      std::snprintf(text, sizeof text, "called %08X", static_cast<unsigned>(hr));
      say = text;
    }
    zyl::test::ChildSay(say);
  }
  {
    std::lock_guard<std::mutex> lock(stub.mu);
    stub.stop = true;
    stub.changed.notify_all();
  }
  worker.join();
  stub.layer.uninitialize();
  stub.config->UnloadAll();
  return 0;
}
