// The test local server: one class (ProgID "ZylRemote.Probe"), living in
// the MTA. "-RegServer" registers it, "-UnregServer" removes it, anything
// else (as "-Embedding") serves until the last object goes. Writes "ready"
// once its class is offered, "tick-failed 0x........" when a sink call
// fails, and "ended" before it exits.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/apartment/marshal.h"
#include "platform/base/errors.h"
#include "platform/comkit/local_server.h"
#include "platform/comkit/object.h"
#include "platform/oleaut/bstr.h"
#include "platform/remoting/remoting.h"
#include "remote_probe.h"

namespace {

constexpr zyl::com::TypeLibrary kLibrary{&LIBID_RemoteProbeLib, 1, 0, u"remote_probe.tlb"};

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

class Probe : public zyl::com::ObjectRoot, public IRemoteProbe {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IRemoteProbe>>;

  ~Probe() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    if (ticker_.joinable()) {
      if (ticker_.get_id() == std::this_thread::get_id()) ticker_.detach();  // its last reference
      else ticker_.join();
    }
    if (sink_) sink_->Release();
  }

  STDMETHODIMP Nop() override { return S_OK; }
  STDMETHODIMP Echo(BSTR text, BSTR* result) override {
    if (!result) return E_POINTER;
    std::u16string s = u"echo:";
    if (text) s.append(text, SysStringLen(text));
    *result = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
    return S_OK;
  }
  // A VT_ARRAY|VT_VARIANT of [the value, its VARTYPE, [the value again]].
  STDMETHODIMP Wrap(VARIANT value, VARIANT* result) override {
    SAFEARRAY* inner = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    LONG i = 0;
    SafeArrayPutElement(inner, &i, &value);
    SAFEARRAY* outer = SafeArrayCreateVector(VT_VARIANT, 0, 3);
    SafeArrayPutElement(outer, &i, &value);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value.vt;
    i = 1;
    SafeArrayPutElement(outer, &i, &v);
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = inner;
    i = 2;
    SafeArrayPutElement(outer, &i, &v);
    SafeArrayDestroy(inner);
    VariantInit(result);
    result->vt = VT_ARRAY | VT_VARIANT;
    result->parray = outer;
    return S_OK;
  }
  STDMETHODIMP Sum(SAFEARRAY* values, double* sum) override {
    if (!values || !sum) return E_INVALIDARG;
    LONG lo, hi;
    SafeArrayGetLBound(values, 1, &lo);
    SafeArrayGetUBound(values, 1, &hi);
    double total = 0;
    for (LONG i = lo; i <= hi; ++i) {
      LONG v = 0;
      SafeArrayGetElement(values, &i, &v);
      total += v;
    }
    *sum = total;
    return S_OK;
  }
  STDMETHODIMP Reverse(SAFEARRAY* values, SAFEARRAY** result) override {
    if (!values || !result) return E_INVALIDARG;
    LONG lo, hi;
    SafeArrayGetLBound(values, 1, &lo);
    SafeArrayGetUBound(values, 1, &hi);
    SAFEARRAY* out = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(hi - lo + 1));
    for (LONG i = lo; i <= hi; ++i) {
      BSTR s = nullptr;
      SafeArrayGetElement(values, &i, &s);
      LONG j = hi - i;
      SafeArrayPutElement(out, &j, s);
      SysFreeString(s);
    }
    *result = out;
    return S_OK;
  }
  // Doubles a VT_I4 value and appends "!" to the text.
  STDMETHODIMP Swap(VARIANT* value, BSTR* text) override {
    if (!value || !text) return E_POINTER;
    if (value->vt != VT_I4) return DISP_E_TYPEMISMATCH;
    value->lVal *= 2;
    std::u16string s(*text ? *text : u"", *text ? SysStringLen(*text) : 0);
    s += u"!";
    SysFreeString(*text);
    *text = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
    return S_OK;
  }
  STDMETHODIMP Advise(IRemoteSink* sink) override {
    if (sink) sink->AddRef();
    std::lock_guard<std::mutex> lock(mu_);
    if (sink_) sink_->Release();
    sink_ = sink;
    return S_OK;
  }
  STDMETHODIMP StartTicks(LONG count, LONG interval_ms) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!sink_ || ticker_.joinable()) return E_UNEXPECTED;
    IRemoteSink* sink = sink_;
    sink->AddRef();
    AddRef();  // the ticks keep the object until they end
    ticker_ = std::thread([this, sink, count, interval_ms] {
      for (LONG i = 0; i < count; ++i) {
        std::u16string text = u"tick";
        BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        LONG answer = 0;
        HRESULT hr = sink->OnTick(i, b, &answer);
        SysFreeString(b);
        if (FAILED(hr)) {
          char line[64];
          std::snprintf(line, sizeof line, "tick-failed 0x%08X", static_cast<unsigned>(hr));
          Say(line);
          break;
        }
        std::unique_lock<std::mutex> wait(mu_);
        if (cv_.wait_for(wait, std::chrono::milliseconds(interval_ms), [&] { return stop_; })) break;
      }
      sink->Release();
      Release();
    });
    return S_OK;
  }
  // Tells the sink (index -1) that it is pausing, then pauses.
  STDMETHODIMP Pause(LONG ms) override {
    IRemoteSink* sink = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      sink = sink_;
      if (sink) sink->AddRef();
    }
    if (sink) {
      LONG answer;
      sink->OnTick(-1, nullptr, &answer);
      sink->Release();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return S_OK;
  }
  STDMETHODIMP Caller(LONG* pid, LONG* uid, LONG* server_pid) override {
    zyl::platform::CallerIdentity who;
    if (!zyl::platform::GetCallerIdentity(&who)) return E_FAIL;
    *pid = who.pid;
    *uid = static_cast<LONG>(who.uid);
    *server_pid = getpid();
    return S_OK;
  }
  STDMETHODIMP Child(IRemoteProbe** child) override {
    return zyl::com::CreateObject<Probe>(module(), child);
  }
  STDMETHODIMP Bytes(SAFEARRAY* data, LONG* length) override {
    if (!length) return E_POINTER;
    *length = data ? static_cast<LONG>(data->rgsabound[0].cElements) : 0;
    return S_OK;
  }
  STDMETHODIMP Scale(FLOAT factor, SHORT count, LONGLONG big, double* result) override {
    *result = factor * count + static_cast<double>(big);
    return S_OK;
  }
  // Whether `other` is this very object (not a proxy of it).
  STDMETHODIMP IsSelf(IRemoteProbe* other, VARIANT_BOOL* same) override {
    if (!same) return E_POINTER;
    *same = other == static_cast<IRemoteProbe*>(this) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  STDMETHODIMP FailWithReason(BSTR reason, VARIANT* detail, LONG* code) override {
    if (!detail || !code) return E_POINTER;
    VariantClear(detail);
    detail->vt = VT_BSTR;
    detail->bstrVal = SysAllocStringLen(reason, SysStringLen(reason));
    *code = 7;
    return E_FAIL;
  }
  // Cuts every holder off, remote ones included.
  STDMETHODIMP DisconnectSelf() override {
    return CoDisconnectObject(static_cast<IRemoteProbe*>(this), 0);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  IRemoteSink* sink_ = nullptr;
  std::thread ticker_;
};

const zyl::com::ClassEntry kClasses[] = {
    zyl::com::ClassEntryFor<Probe>({.clsid = &CLSID_RemoteProbe,
                                    .description = u"Remote Probe",
                                    .prog_id = u"ZylRemote.Probe.1",
                                    .version_independent_prog_id = u"ZylRemote.Probe",
                                    .type_lib = &LIBID_RemoteProbeLib}),
};

}  // namespace

int main(int argc, char** argv) {
  using zyl::com::LocalServer;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  zyl::platform::EnableRemoting();
  LocalServer server(kClasses, &kLibrary);
  const bool reg = LocalServer::HasSwitch(argc, argv, "RegServer");
  if (reg || LocalServer::HasSwitch(argc, argv, "UnregServer")) {
    HRESULT hr = reg ? server.RegisterServer() : server.UnregisterServer();
    CoUninitialize();
    return SUCCEEDED(hr) ? 0 : 1;
  }
  if (FAILED(server.RegisterClassObjects(CLSCTX_LOCAL_SERVER))) return 2;
  Say("ready");
  // Bounded, so that a server nobody uses does not outlive its test.
  server.WaitUntilUnused(std::chrono::seconds(60));
  server.RevokeClassObjects();
  zyl::platform::WaitForIncomingCalls(std::chrono::seconds(5));
  Say("ended");
  std::fflush(stdout);
  _exit(0);  // calls of detached connection threads may still be winding down
}
