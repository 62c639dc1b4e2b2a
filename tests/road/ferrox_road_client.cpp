// The calling program of the generic proxy road test: registers the
// installed Ferrox library in its computer's instance, creates a generic
// proxy (by its class id) for a ProgID published on another computer, named
// by its address, and calls the published counter on the test's commands.
//
//   ferrox_road_client <instance GUID> <ProgID> <server computer>
// Says "ready <hr>" once the proxy is initialised and answers the counter's
// interface; then per command line:
//   add <n>          -> "add <hr> <total>"
//   query            -> "query <hr container> <hr undescribed interface>"
//   note <from> <n>  -> "noted <hr of the first failure|00000000>"   (one-way)
//   notes            -> "notes <hr> <list the object returned>"
//   fail <text>      -> "fail <hr> <description>|<source>"
//   advise           -> "advised <hr>"          (a sink of this program)
//   fire <n>         -> "fire <hr> <called>"    (the object calls the sink back)
//   firenotes <n>    -> "firenotes <hr>"        (n one-way call-backs into the sink)
//   wait-event <n> <ms> -> "event <n>" when the sink was called with n, else "event -"
//   wait-notes <n> <ms> -> "sink-notes <list>" once n one-way notes arrived
//   unadvise         -> "unadvised <hr>"
//   slow <ms>        -> "slow-started", the call runs on its own thread
//   slow-result <ms> -> "slow <hr>" or "slow -" if it has not ended by then
// Ends when its input ends.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "generic_proxy_lib.h"
#include "platform/apartment/com_apartment.h"
#include "platform/apartment/error_info.h"
#include "tests/road/ferrox_road_common.h"

namespace {

using namespace std::chrono_literals;

// The generic proxy's class.
constexpr CLSID kGenericProxyClass{0x817770A1, 0x8EF8, 0x4C1C, {0x99, 0x9C, 0x7F, 0xDF, 0x10, 0x38, 0x97, 0x75}};

// A sink of this program: records the values it was called with. Its
// methods run on the proxy's threads; the talking thread waits on it.
class Sink final : public IStubSink {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IStubSink) {
      *out = static_cast<IStubSink*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG left = --refs_;
    if (!left) delete this;
    return left;
  }
  STDMETHODIMP OnEvent(LONG value) override { return Record(&events_, value); }
  STDMETHODIMP OnNote(LONG value) override { return Record(&notes_, value); }

  bool WaitForEvent(LONG value, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, timeout, [&] {
      for (LONG v : events_)
        if (v == value) return true;
      return false;
    });
  }
  std::string WaitForNotes(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait_for(hold, timeout, [&] { return notes_.size() >= count; });
    std::string list;
    for (LONG v : notes_) list += (list.empty() ? "" : ",") + std::to_string(v);
    return list;
  }

 private:
  ~Sink() = default;
  HRESULT Record(std::vector<LONG>* into, LONG value) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      into->push_back(value);
    }
    changed_.notify_all();
    return S_OK;
  }

  std::atomic<ULONG> refs_{1};
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<LONG> events_;
  std::vector<LONG> notes_;
};

// The text of the thread's error information: "<description>|<source>".
std::string ErrorText() {
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) != S_OK || !info) return "<none>";
  BSTR description = nullptr, source = nullptr;
  info->GetDescription(&description);
  info->GetSource(&source);
  std::string text = ferrox_road::Narrow(description) + "|" + ferrox_road::Narrow(source);
  SysFreeString(description);
  SysFreeString(source);
  info->Release();
  return text;
}

// A call that runs on its own thread while the test does other things.
struct SlowCall {
  std::thread thread;
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  HRESULT result = E_PENDING;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: ferrox_road_client <instance GUID> <ProgID> <server computer>\n");
    return 2;
  }
  GUID instance{};
  if (!zyl::platform::ParseGuid(std::string_view(argv[1]), &instance)) return 2;
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (SUCCEEDED(hr)) hr = ferrox_road::RegisterFerrox();
  IQvGenericProxy2* proxy = nullptr;
  if (SUCCEEDED(hr))
    hr = CoCreateInstance(kGenericProxyClass, nullptr, CLSCTX_INPROC_SERVER, IID_IQvGenericProxy2,
                          reinterpret_cast<void**>(&proxy));
  IStubCounter* counter = nullptr;
  if (SUCCEEDED(hr)) {
    VARIANT options;
    ferrox_road::CounterOptions(&options);
    BSTR server = SysAllocString(road::Wide(argv[3]).c_str());
    BSTR progid = SysAllocString(road::Wide(argv[2]).c_str());
    // Protocol 0: the first of the layer's protocols.
    hr = proxy->Init(server, progid, 0, &instance, &options);
    SysFreeString(server);
    SysFreeString(progid);
    VariantClear(&options);
  }
  if (SUCCEEDED(hr)) hr = proxy->QueryInterface(IID_IStubCounter, reinterpret_cast<void**>(&counter));
  road::Say("ready " + road::Hex(hr));

  Sink* sink = nullptr;
  IStubConnectionPoint* point = nullptr;
  ULONG cookie = 0;
  SlowCall slow;
  std::string line;
  while (SUCCEEDED(hr) && std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "add") {
      LONG value = 0, total = 0;
      in >> value;
      const HRESULT added = counter->Add(value, &total);
      road::Say("add " + road::Hex(added) + " " + std::to_string(total));
    } else if (command == "query") {
      IStubCPContainer* container = nullptr;
      const HRESULT described = counter->QueryInterface(IID_IStubCPContainer, reinterpret_cast<void**>(&container));
      if (container) container->Release();
      const IID undescribed{0x12345678, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
      void* nothing = nullptr;
      const HRESULT other = counter->QueryInterface(undescribed, &nothing);
      if (nothing) static_cast<IUnknown*>(nothing)->Release();
      road::Say("query " + road::Hex(described) + " " + road::Hex(other));
    } else if (command == "note") {
      LONG from = 0, count = 0;
      in >> from >> count;
      HRESULT first = S_OK;
      for (LONG i = from; i < from + count; ++i) {
        const HRESULT noted = counter->Note(i);
        if (FAILED(noted) && first == S_OK) first = noted;
      }
      road::Say("noted " + road::Hex(first));
    } else if (command == "notes") {
      BSTR list = nullptr;
      const HRESULT listed = counter->Notes(&list);
      road::Say("notes " + road::Hex(listed) + " " + ferrox_road::Narrow(list));
      SysFreeString(list);
    } else if (command == "fail") {
      std::string text;
      std::getline(in >> std::ws, text);
      BSTR wide = SysAllocString(road::Wide(text).c_str());
      const HRESULT failed = counter->Fail(wide);
      SysFreeString(wide);
      road::Say("fail " + road::Hex(failed) + " " + ErrorText());
    } else if (command == "advise") {
      IStubCPContainer* container = nullptr;
      HRESULT advised = counter->QueryInterface(IID_IStubCPContainer, reinterpret_cast<void**>(&container));
      if (SUCCEEDED(advised)) advised = container->FindConnectionPoint(IID_IStubSink, &point);
      if (container) container->Release();
      if (SUCCEEDED(advised)) {
        sink = new Sink();
        advised = point->Advise(sink, &cookie);
      }
      road::Say("advised " + road::Hex(advised));
    } else if (command == "fire") {
      LONG value = 0, called = -1;
      in >> value;
      const HRESULT fired = counter->Fire(value, &called);
      road::Say("fire " + road::Hex(fired) + " " + std::to_string(called));
    } else if (command == "firenotes") {
      LONG count = 0;
      in >> count;
      road::Say("firenotes " + road::Hex(counter->FireNotes(count)));
    } else if (command == "wait-event" || command == "wait-notes") {
      LONG n = 0, ms = 0;
      in >> n >> ms;
      if (!sink) {
        road::Say("no sink");
      } else if (command == "wait-event") {
        road::Say(sink->WaitForEvent(n, std::chrono::milliseconds(ms)) ? "event " + std::to_string(n) : "event -");
      } else {
        road::Say("sink-notes " + sink->WaitForNotes(static_cast<size_t>(n), std::chrono::milliseconds(ms)));
      }
    } else if (command == "unadvise") {
      road::Say("unadvised " + road::Hex(point ? point->Unadvise(cookie) : E_POINTER));
    } else if (command == "slow") {
      LONG ms = 0;
      in >> ms;
      if (!slow.thread.joinable()) {
        slow.thread = std::thread([&slow, counter, ms] {
          const HRESULT co = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
          const HRESULT result = counter->Slow(ms);
          if (SUCCEEDED(co)) CoUninitialize();
          {
            std::lock_guard<std::mutex> hold(slow.lock);
            slow.result = result;
            slow.done = true;
          }
          slow.ended.notify_all();
        });
      }
      road::Say("slow-started");
    } else if (command == "slow-result") {
      LONG ms = 0;
      in >> ms;
      std::unique_lock<std::mutex> hold(slow.lock);
      const bool done = slow.ended.wait_for(hold, std::chrono::milliseconds(ms), [&] { return slow.done; });
      road::Say(done ? "slow " + road::Hex(slow.result) : "slow -");
    } else {
      road::Say("unknown " + command);
    }
  }
  if (slow.thread.joinable()) slow.thread.join();
  if (point) point->Release();
  if (sink) sink->Release();
  if (counter) counter->Release();
  if (proxy) proxy->Release();
  CoUninitialize();
  return SUCCEEDED(hr) ? 0 : 3;
}
