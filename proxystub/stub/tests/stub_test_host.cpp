#include "proxystub/stub/tests/stub_test_host.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/apartment/error_info.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/module/module.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "platform/registry/registry_api.h"
#include "proxystub/core/generic_notify.h"
#include "proxystub/stub/generic_stub.h"
#include "tests/support/child_process.h"
#include "tests/support/wait.h"

namespace stub_test {
namespace {

using namespace std::chrono_literals;

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(hr));
  return text;
}

std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

void SetString(HKEY key, const char16_t* name, const std::u16string& value) {
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
}

HKEY Create(HKEY parent, const std::u16string& path) {
  HKEY key = nullptr;
  RegCreateKeyExW(parent, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  return key;
}

// An information sink of the stub: prints every connection state.
class InfoSink : public zyl::ferrox::IQvGenericInfo {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == zyl::ferrox::IID_IQvGenericInfo) {
      *out = this;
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
  STDMETHODIMP OnGenericInfo(ULONG state, VARIANT* value) override {
    zyl::test::ChildSay("info " + std::to_string(state) + " " +
                        std::to_string(value && value->vt == VT_I4 ? value->lVal : -1));
    return S_OK;
  }

 private:
  virtual ~InfoSink() = default;
  std::atomic<ULONG> refs_{1};
};

}  // namespace

Counter::~Counter() {
  for (auto& [cookie, sink] : sinks_) sink->Release();
  if (met_event_) CloseHandle(met_event_);
}

STDMETHODIMP Counter::QueryInterface(REFIID iid, void** out) {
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

STDMETHODIMP_(ULONG) Counter::Release() {
  ULONG left = --refs_;
  if (!left) delete this;
  return left;
}

STDMETHODIMP Counter::Add(LONG value, LONG* total) {
  if (!total) return E_POINTER;
  *total = total_ += value;
  return S_OK;
}

STDMETHODIMP Counter::Note(LONG value) {
  std::lock_guard<std::mutex> lock(lock_);
  notes_.push_back(value);
  return S_OK;
}

std::string Counter::NoteList() {
  std::lock_guard<std::mutex> lock(lock_);
  std::string list;
  for (LONG v : notes_) list += (list.empty() ? "" : ",") + std::to_string(v);
  return list;
}

STDMETHODIMP Counter::Notes(BSTR* list) {
  if (!list) return E_POINTER;
  const std::string text = NoteList();
  *list = SysAllocString(std::u16string(text.begin(), text.end()).c_str());
  return S_OK;
}

STDMETHODIMP Counter::Fail(BSTR text) {
  ICreateErrorInfo* create = nullptr;
  if (SUCCEEDED(CreateErrorInfo(&create))) {
    std::u16string description(text ? text : u"");
    std::u16string source(kCounterSource);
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

size_t Counter::SinkCount() {
  std::lock_guard<std::mutex> lock(lock_);
  return sinks_.size();
}

STDMETHODIMP Counter::Fire(LONG value, LONG* called) {
  std::vector<IStubSink*> sinks;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (auto& [cookie, sink] : sinks_) {
      sink->AddRef();
      sinks.push_back(sink);
    }
  }
  LONG count = 0;
  for (IStubSink* sink : sinks) {
    if (SUCCEEDED(sink->OnEvent(value))) ++count;
    sink->Release();
  }
  if (called) *called = count;
  return S_OK;
}

STDMETHODIMP Counter::FireNotes(LONG count) {
  std::vector<IStubSink*> sinks;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (auto& [cookie, sink] : sinks_) {
      sink->AddRef();
      sinks.push_back(sink);
    }
  }
  HRESULT hr = S_OK;
  for (IStubSink* sink : sinks) {
    for (LONG i = 0; i < count && SUCCEEDED(hr); ++i) hr = sink->OnNote(i);
    sink->Release();
  }
  return hr;
}

STDMETHODIMP Counter::Caller(LONG* client) {
  if (!client || !stub_) return E_POINTER;
  USHORT id = 0;
  HRESULT hr = stub_->GetCallerConnectionID(nullptr, &id);
  *client = SUCCEEDED(hr) ? id : -1;
  return hr;
}

STDMETHODIMP Counter::Slow(LONG milliseconds) {
  zyl::test::ChildSay("slowing");
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  return S_OK;
}

void Counter::OpenMeeting() {
  std::lock_guard<std::mutex> lock(lock_);
  if (!met_event_) met_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  met_ = true;
  SetEvent(met_event_);
}

STDMETHODIMP Counter::Meet(LONG count, LONG busy, LONG* met) {
  if (!met) return E_POINTER;
  HANDLE event;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (!met_event_) met_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    event = met_event_;
  }
  if (++meeting_ >= count) OpenMeeting();
  zyl::test::ChildSay("meeting");
  bool opened;
  if (busy) {
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (!met_.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    opened = met_.load();
  } else {
    opened = WaitForSingleObject(event, 15000) == WAIT_OBJECT_0;
  }
  *met = meeting_.load();
  return opened ? S_OK : E_ABORT;
}

STDMETHODIMP Counter::EnumConnectionPoints(IUnknown** out) {
  if (out) *out = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP Counter::FindConnectionPoint(REFIID iid, IStubConnectionPoint** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IStubSink) return CONNECT_E_NOCONNECTION;
  AddRef();
  *out = this;
  return S_OK;
}

STDMETHODIMP Counter::GetConnectionInterface(IID* iid) {
  if (!iid) return E_POINTER;
  *iid = IID_IStubSink;
  return S_OK;
}

STDMETHODIMP Counter::GetConnectionPointContainer(IStubCPContainer** out) {
  if (!out) return E_POINTER;
  AddRef();
  *out = this;
  return S_OK;
}

STDMETHODIMP Counter::Advise(IUnknown* sink, ULONG* cookie) {
  if (!sink || !cookie) return E_POINTER;
  IStubSink* typed = nullptr;
  HRESULT hr = sink->QueryInterface(IID_IStubSink, reinterpret_cast<void**>(&typed));
  if (FAILED(hr)) return CONNECT_E_CANNOTCONNECT;
  std::lock_guard<std::mutex> lock(lock_);
  *cookie = next_cookie_++;
  sinks_[*cookie] = typed;
  return S_OK;
}

STDMETHODIMP Counter::Unadvise(ULONG cookie) {
  IStubSink* sink = nullptr;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = sinks_.find(cookie);
    if (it == sinks_.end()) return CONNECT_E_NOCONNECTION;
    sink = it->second;
    sinks_.erase(it);
  }
  sink->Release();
  return S_OK;
}

STDMETHODIMP Counter::EnumConnections(IUnknown** out) {
  if (out) *out = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP Counter::InterfaceSupportsErrorInfo(REFIID iid) { return iid == IID_IStubCounter ? S_OK : S_FALSE; }

void WriteCounterGroup(const std::u16string& progid, bool one_way) {
  const std::u16string entry = u"SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\ProxyStub\\" + progid + u"\\Typelib StubCounter";
  HKEY key = Create(HKEY_LOCAL_MACHINE, entry);
  SetString(key, u"Path", u"stub_counter.tlb");
  const std::u16string counter = zyl::platform::FormatGuid(IID_IStubCounter);
  HKEY server = Create(key, u"Server");
  SetString(server, u"IID", counter);
  if (one_way) {
    HKEY modes = Create(server, counter);
    DWORD note = kNote;
    RegSetValueExW(modes, u"Note", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&note), sizeof note);
    RegCloseKey(modes);
  }
  RegCloseKey(server);
  HKEY supported = Create(key, u"SupportedIIDs");
  SetString(supported, u"IStubSink", zyl::platform::FormatGuid(IID_IStubSink));
  if (one_way) {
    HKEY modes = Create(supported, u"IStubSink");
    DWORD note = kOnNote;
    RegSetValueExW(modes, u"OnNote", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&note), sizeof note);
    RegCloseKey(modes);
  }
  SetString(supported, u"IConnectionPointContainer", zyl::platform::FormatGuid(IID_IStubCPContainer));
  SetString(supported, u"IConnectionPoint", zyl::platform::FormatGuid(IID_IStubConnectionPoint));
  RegCloseKey(supported);
  RegCloseKey(key);
}

HRESULT RegisterFerrox() {
  HMODULE library = LoadLibraryW(u"Ferrox_x64.dll");
  if (!library) return HRESULT_FROM_WIN32(GetLastError());
  auto regsvr = reinterpret_cast<HRESULT (*)()>(GetProcAddress(library, "DllRegisterServer"));
  HRESULT hr = regsvr ? regsvr() : E_FAIL;
  FreeLibrary(library);
  return hr;
}

}  // namespace stub_test

using stub_test::Counter;
using stub_test::Hex;
using namespace std::chrono_literals;

ZYL_CHILD(stub_host) {
  if (args.size() < 2) return 2;
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 3;
  IQvGenericStub2* stub = nullptr;
  HRESULT hr = CoCreateInstance(zyl::ferrox::CLSID_CGenericStub, nullptr, CLSCTX_INPROC_SERVER, IID_IQvGenericStub2,
                                reinterpret_cast<void**>(&stub));
  if (FAILED(hr)) {
    zyl::test::ChildSay("ready " + Hex(hr));
    return 4;
  }
  auto* counter = new Counter();
  counter->SetStub(stub);
  const std::u16string progid(args[0].begin(), args[0].end());
  GUID instance{};
  const bool with_instance = args[1] != "-" && zyl::platform::ParseGuid(std::string_view(args[1]), &instance);
  VARIANT options;
  stub_test::CounterOptions(&options);
  BSTR name = SysAllocString(progid.c_str());
  hr = stub->Init(static_cast<IStubCounter*>(counter), name, 1, with_instance ? &instance : nullptr, &options);
  SysFreeString(name);
  VariantClear(&options);
  zyl::test::ChildSay("ready " + Hex(hr));
  ULONG cookie = 0;
  while (auto line = zyl::test::ChildHear(120s)) {
    if (*line == "exit") break;
    if (*line == "terminate") {
      zyl::test::ChildSay("terminated " + Hex(stub ? stub->Terminate() : E_POINTER));
    } else if (*line == "shutdown") {
      zyl::test::ChildSay("shutdown " + Hex(stub ? stub->Shutdown() : E_POINTER));
    } else if (line->rfind("fire ", 0) == 0) {
      LONG called = -1;
      hr = counter->Fire(std::stol(line->substr(5)), &called);
      zyl::test::ChildSay("fired " + std::to_string(called) + " " + Hex(hr));
    } else if (line->rfind("firenotes ", 0) == 0) {
      zyl::test::ChildSay("firednotes " + Hex(counter->FireNotes(std::stol(line->substr(10)))));
    } else if (*line == "open") {
      counter->OpenMeeting();
      zyl::test::ChildSay("opened");
    } else if (*line == "notes") {
      zyl::test::ChildSay("notes " + counter->NoteList());
    } else if (*line == "sinks") {
      zyl::test::ChildSay("sinks " + std::to_string(counter->SinkCount()));
    } else if (*line == "caller") {
      USHORT id = 0;
      zyl::test::ChildSay("caller " + Hex(stub ? stub->GetCallerConnectionID(nullptr, &id) : E_POINTER));
    } else if (*line == "advise") {
      auto* sink = new stub_test::InfoSink();
      hr = stub ? stub->Advise(0, sink, &cookie) : E_POINTER;
      sink->Release();
      zyl::test::ChildSay("advised " + Hex(hr));
    } else if (*line == "clients") {
      auto* object = static_cast<zyl::ferrox::CGenericStub*>(stub);
      for (uint16_t id = 0;; ++id) {
        zyl::ferrox::StubClientInfo info;
        if (object->GetClientInfo(id, &info))
          zyl::test::ChildSay("client " + std::to_string(id) + " " + std::to_string(info.claimed_process_id) + " " +
                              info.claimed_computer + " " + stub_test::Narrow(info.transport_computer) + " " +
                              (info.local ? "1" : "0"));
        if (id == 0xFFFF) break;
      }
      zyl::test::ChildSay("end");
    } else if (*line == "release") {
      if (stub) stub->Release();
      stub = nullptr;
      counter->SetStub(nullptr);
      zyl::test::ChildSay("released");
    }
  }
  // As a publisher ends: the listen first, then the last reference; the
  // process ends only when nothing of the library runs any more.
  if (stub) {
    stub->Terminate();
    stub->Release();
  }
  counter->Release();
  HMODULE library = GetModuleHandleW(u"Ferrox_x64.dll");
  auto can_unload = library ? reinterpret_cast<HRESULT (*)()>(GetProcAddress(library, "DllCanUnloadNow")) : nullptr;
  const bool idle = !can_unload || zyl::test::WaitUntil([&] { return can_unload() == S_OK; }, 20s);
  CoUninitialize();
  return idle ? 0 : 5;
}
