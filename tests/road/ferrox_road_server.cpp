// The publishing program of the generic proxy road test: registers the
// installed Ferrox library in its computer's instance, publishes a counter
// object through the generic stub (created by its class id, as any
// publisher does) and answers the test on stdin/stdout.
//
//   ferrox_road_server <instance GUID> <ProgID>
// Says "ready <hr>" after the stub's Init, and unasked "slowing" when a
// Slow call begins; then per command line:
//   notes        -> "notes <comma-separated values noted, in arrival order>"
//   fire <n>     -> "fired <sinks called> <hr>"   (from this program's thread)
//   sinks        -> "sinks <count>"
// Ends when its input ends: stops publishing, then releases the object.
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/apartment/com_apartment.h"
#include "platform/apartment/error_info.h"
#include "qv_generic_stub.h"
#include "tests/road/ferrox_road_common.h"

namespace {

// The generic stub's class.
constexpr CLSID kGenericStubClass{0x2978C47B, 0x5D03, 0x469E, {0x93, 0xE9, 0x5B, 0xCE, 0x34, 0xA4, 0xCF, 0x39}};
constexpr HRESULT kCounterFailure = static_cast<HRESULT>(0x80041234);

// The published object: a counter with one-way notes, a failing method, a
// slow method and one connection point for sinks. Its methods run on the
// stub's threads; `lock_` guards the notes and the sinks.
class Counter final : public IStubCounter, public IStubCPContainer, public IStubConnectionPoint, public ISupportErrorInfo {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IStubCounter)
      *out = static_cast<IStubCounter*>(this);
    else if (iid == IID_IStubCPContainer)
      *out = static_cast<IStubCPContainer*>(this);
    else if (iid == IID_IStubConnectionPoint)
      *out = static_cast<IStubConnectionPoint*>(this);
    else if (iid == IID_ISupportErrorInfo)
      *out = static_cast<ISupportErrorInfo*>(this);
    else
      return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG left = --refs_;
    if (!left) delete this;
    return left;
  }

  STDMETHODIMP Add(LONG value, LONG* total) override {
    if (!total) return E_POINTER;
    *total = total_ += value;
    return S_OK;
  }
  STDMETHODIMP Note(LONG value) override {
    std::lock_guard<std::mutex> hold(lock_);
    notes_.push_back(value);
    return S_OK;
  }
  STDMETHODIMP Notes(BSTR* list) override {
    if (!list) return E_POINTER;
    *list = SysAllocString(road::Wide(NoteList()).c_str());
    return S_OK;
  }
  STDMETHODIMP Fail(BSTR text) override {
    ICreateErrorInfo* create = nullptr;
    if (SUCCEEDED(CreateErrorInfo(&create))) {
      std::u16string description(text ? text : u"");
      std::u16string source(u"RoadCounter");
      create->SetGUID(IID_IStubCounter);
      create->SetDescription(description.data());
      create->SetSource(source.data());
      IErrorInfo* info = nullptr;
      if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
        SetErrorInfo(0, info);
        info->Release();
      }
      create->Release();
    }
    return kCounterFailure;
  }
  STDMETHODIMP Fire(LONG value, LONG* called) override {
    LONG count = 0;
    for (IStubSink* sink : Sinks()) {
      if (SUCCEEDED(sink->OnEvent(value))) ++count;
      sink->Release();
    }
    if (called) *called = count;
    return S_OK;
  }
  STDMETHODIMP Caller(LONG* client) override {
    if (!client) return E_POINTER;
    *client = -1;
    return E_NOTIMPL;
  }
  STDMETHODIMP Slow(LONG milliseconds) override {
    road::Say("slowing");
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return S_OK;
  }
  STDMETHODIMP FireNotes(LONG count) override {
    HRESULT hr = S_OK;
    for (IStubSink* sink : Sinks()) {
      for (LONG i = 0; i < count && SUCCEEDED(hr); ++i) hr = sink->OnNote(i);
      sink->Release();
    }
    return hr;
  }
  STDMETHODIMP Meet(LONG, LONG, LONG* met) override {
    if (met) *met = 0;
    return E_NOTIMPL;
  }

  STDMETHODIMP EnumConnectionPoints(IUnknown** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP FindConnectionPoint(REFIID iid, IStubConnectionPoint** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IStubSink) return CONNECT_E_NOCONNECTION;
    AddRef();
    *out = this;
    return S_OK;
  }
  STDMETHODIMP GetConnectionInterface(IID* iid) override {
    if (!iid) return E_POINTER;
    *iid = IID_IStubSink;
    return S_OK;
  }
  STDMETHODIMP GetConnectionPointContainer(IStubCPContainer** out) override {
    if (!out) return E_POINTER;
    AddRef();
    *out = this;
    return S_OK;
  }
  STDMETHODIMP Advise(IUnknown* sink, ULONG* cookie) override {
    if (!sink || !cookie) return E_POINTER;
    IStubSink* typed = nullptr;
    if (FAILED(sink->QueryInterface(IID_IStubSink, reinterpret_cast<void**>(&typed)))) return CONNECT_E_CANNOTCONNECT;
    std::lock_guard<std::mutex> hold(lock_);
    *cookie = next_cookie_++;
    sinks_[*cookie] = typed;
    return S_OK;
  }
  STDMETHODIMP Unadvise(ULONG cookie) override {
    IStubSink* sink = nullptr;
    {
      std::lock_guard<std::mutex> hold(lock_);
      auto it = sinks_.find(cookie);
      if (it == sinks_.end()) return CONNECT_E_NOCONNECTION;
      sink = it->second;
      sinks_.erase(it);
    }
    sink->Release();
    return S_OK;
  }
  STDMETHODIMP EnumConnections(IUnknown** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID iid) override {
    return iid == IID_IStubCounter ? S_OK : S_FALSE;
  }

  std::string NoteList() {
    std::lock_guard<std::mutex> hold(lock_);
    std::string list;
    for (LONG v : notes_) list += (list.empty() ? "" : ",") + std::to_string(v);
    return list;
  }
  size_t SinkCount() {
    std::lock_guard<std::mutex> hold(lock_);
    return sinks_.size();
  }

 private:
  ~Counter() {
    for (auto& [cookie, sink] : sinks_) sink->Release();
  }
  // The advised sinks, one reference each for the caller.
  std::vector<IStubSink*> Sinks() {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<IStubSink*> sinks;
    for (auto& [cookie, sink] : sinks_) {
      sink->AddRef();
      sinks.push_back(sink);
    }
    return sinks;
  }

  std::atomic<ULONG> refs_{1};
  std::atomic<LONG> total_{0};
  std::mutex lock_;
  std::vector<LONG> notes_;
  std::map<ULONG, IStubSink*> sinks_;
  ULONG next_cookie_ = 1;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ferrox_road_server <instance GUID> <ProgID>\n");
    return 2;
  }
  GUID instance{};
  if (!zyl::platform::ParseGuid(std::string_view(argv[1]), &instance)) return 2;
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (SUCCEEDED(hr)) hr = ferrox_road::RegisterFerrox();
  IQvGenericStub2* stub = nullptr;
  if (SUCCEEDED(hr))
    hr = CoCreateInstance(kGenericStubClass, nullptr, CLSCTX_INPROC_SERVER, IID_IQvGenericStub2,
                          reinterpret_cast<void**>(&stub));
  auto* counter = new Counter();
  if (SUCCEEDED(hr)) {
    VARIANT options;
    ferrox_road::CounterOptions(&options);
    BSTR progid = SysAllocString(road::Wide(argv[2]).c_str());
    // Protocol 0: the computer's default listen mode.
    hr = stub->Init(static_cast<IStubCounter*>(counter), progid, 0, &instance, &options);
    SysFreeString(progid);
    VariantClear(&options);
  }
  road::Say("ready " + road::Hex(hr));
  std::string line;
  while (SUCCEEDED(hr) && std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "notes") {
      road::Say("notes " + counter->NoteList());
    } else if (command == "fire") {
      LONG value = 0, called = -1;
      in >> value;
      const HRESULT fired = counter->Fire(value, &called);
      road::Say("fired " + std::to_string(called) + " " + road::Hex(fired));
    } else if (command == "sinks") {
      road::Say("sinks " + std::to_string(counter->SinkCount()));
    } else {
      road::Say("unknown " + command);
    }
  }
  if (stub) {
    stub->Terminate();
    stub->Release();
  }
  counter->Release();
  CoUninitialize();
  return SUCCEEDED(hr) ? 0 : 3;
}
