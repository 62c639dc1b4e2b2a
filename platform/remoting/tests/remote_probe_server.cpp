// The test local server: one class (ProgID "ZylRemote.Probe"), living in
// the MTA. "-RegServer" registers it, "-UnregServer" removes it, anything
// else (as "-Embedding") serves until the last object goes. Writes "ready"
// once its class is offered ("-SelfActivate": then "self-activated" once it
// reached its own class through activation), "tick-failed 0x........" when a sink call
// fails, and "ended" before it exits.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/apartment/marshal.h"
#include "platform/base/errors.h"
#include "platform/apartment/error_info.h"
#include "platform/apartment/hglobal_stream.h"
#include "platform/comkit/connection_points.h"
#include "platform/comkit/dual_interface.h"
#include "platform/comkit/enumerator.h"
#include "platform/comkit/error_support.h"
#include "platform/comkit/local_server.h"
#include "platform/comkit/object.h"
#include "platform/oleaut/bstr.h"
#include "platform/remoting/remoting.h"
#include "platform/remoting/running_object_table.h"
#include "remote_probe.h"

namespace {

// Runs a process whose single class echoes, transforms or deliberately fails its arguments, so
// that a client can see how values, errors and callbacks cross between processes. main enters the
// multithreaded apartment, enables remoting, offers kClasses, waits until the server is unused,
// then withdraws the class and gives running calls time to finish. Calls may reach a Probe on
// several threads at once, so its label, sink and stop flag share one mutex, which is not held
// during OnTick or while a stream is read or written. The tick thread owns references to both the
// probe and the sink, so neither goes before the ticks end.
constexpr zyl::com::TypeLibrary kLibrary{&LIBID_RemoteProbeLib, 1, 0, u"remote_probe.tlb"};

// Flushes after each line because stdout is fully buffered when it is a pipe, and a process
// waiting for "ready" would otherwise not see it in time.
void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Several bases derive from IUnknown, so the code casts to IRemoteProbe wherever it needs this
// object's AddRef, Release or identity; a bare call or conversion would be ambiguous. Interfaces
// without a base of their own here, IDispatch and IPersist, are reached through the derived
// interface that contains them.
class Probe : public zyl::com::ObjectRoot,
              public IRemoteProbe,
              public zyl::com::DualInterface<IRemoteAutomation, kLibrary>,
              public zyl::com::SupportErrorInfo<IRemoteProbe, IRemoteAutomation>,
              public zyl::com::ConnectionPointContainer,
              public IPersistStream,
              public IParseDisplayName {
 public:
  using Interfaces = zyl::com::InterfaceMap<
      zyl::com::Implements<IRemoteProbe>, zyl::com::Implements<IRemoteAutomation>,
      zyl::com::ImplementsVia<IDispatch, IRemoteAutomation>, zyl::com::Implements<ISupportErrorInfo>,
      zyl::com::Implements<IConnectionPointContainer>, zyl::com::Implements<IPersistStream>,
      zyl::com::ImplementsVia<IPersist, IPersistStream>, zyl::com::Implements<IParseDisplayName>>;

  Probe() { events_ = AddSource(IID_IRemoteEvents); }

  // Runs once the last reference is gone. The ticks hold a reference until their loop is over, so
  // a join here waits only for the thread function to return, not for remaining ticks.
  ~Probe() {
    {
      // The lock ends with this block, before the join, so that it is not held while waiting for a
      // thread that takes mu_ itself.
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    if (ticker_.joinable()) {
      // When the tick thread's own Release was the last one, this destructor runs on that thread.
      // Joining itself would throw std::system_error, and destroying a joinable std::thread would
      // terminate the process, so it is detached.
      if (ticker_.get_id() == std::this_thread::get_id()) ticker_.detach();  // its last reference
      else ticker_.join();
    }
    if (sink_) sink_->Release();
  }

  STDMETHODIMP Nop() override { return S_OK; }
  STDMETHODIMP Echo(BSTR text, BSTR* result) override {
    if (!result) return E_POINTER;
    std::u16string s = u"echo:";
    // Takes the length from the BSTR, not from a terminator, so embedded nulls survive; a null
    // BSTR counts as empty and gives "echo:".
    if (text) s.append(text, SysStringLen(text));
    *result = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
    return S_OK;
  }
  // A VT_ARRAY|VT_VARIANT of [the value, its VARTYPE, [the value again]].
  STDMETHODIMP Wrap(VARIANT value, VARIANT* result) override {
    SAFEARRAY* inner = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    LONG i = 0;
    // SafeArrayPutElement stores a copy of the VARIANT, so the caller's value stays the caller's.
    SafeArrayPutElement(inner, &i, &value);
    SAFEARRAY* outer = SafeArrayCreateVector(VT_VARIANT, 0, 3);
    SafeArrayPutElement(outer, &i, &value);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    // The type is reported as a number: a VT_BSTR value gives a VT_I4 element holding 8.
    v.lVal = value.vt;
    i = 1;
    SafeArrayPutElement(outer, &i, &v);
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = inner;
    i = 2;
    SafeArrayPutElement(outer, &i, &v);
    // The outer array received its own copy of inner, so this one must be destroyed here; outer
    // itself passes to the caller through result.
    SafeArrayDestroy(inner);
    VariantInit(result);
    result->vt = VT_ARRAY | VT_VARIANT;
    result->parray = outer;
    return S_OK;
  }
  // Walks from the lower to the upper bound, both inclusive, so the array need not start at 0:
  // indices 5 to 8 holding 500, 600, 700 and 800 give 2600. An empty array has an upper bound one
  // below its lower bound, and gives 0.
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
      // The result starts at 0 whatever the source's lower bound. With bounds 5 to 8 it has 4
      // elements, and source index 5 goes to 3, index 8 to 0.
      LONG j = hi - i;
      SafeArrayPutElement(out, &j, s);
      // Reading the element made a copy and storing it made another, so the one in between is
      // freed in each round.
      SysFreeString(s);
    }
    *result = out;
    return S_OK;
  }
  // Doubles a VT_I4 value and appends "!" to the text.
  STDMETHODIMP Swap(VARIANT* value, BSTR* text) override {
    if (!value || !text) return E_POINTER;
    // Checked before either value is touched, so that a refused call leaves both the number and
    // the text as the caller passed them.
    if (value->vt != VT_I4) return DISP_E_TYPEMISMATCH;
    value->lVal *= 2;
    // Copies the old text before it is freed below, since the new string is built from it. For 21
    // and "x" the caller gets back 42 and "x!".
    std::u16string s(*text ? *text : u"", *text ? SysStringLen(*text) : 0);
    s += u"!";
    SysFreeString(*text);
    *text = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
    return S_OK;
  }
  // Replaces the sink, or clears it when given null. The new sink gets its reference before the
  // old one is released, so advising the same sink again cannot drop its last reference.
  STDMETHODIMP Advise(IRemoteSink* sink) override {
    if (sink) sink->AddRef();
    std::lock_guard<std::mutex> lock(mu_);
    if (sink_) sink_->Release();
    sink_ = sink;
    return S_OK;
  }
  STDMETHODIMP StartTicks(LONG count, LONG interval_ms) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Needs an advised sink, and allows one run per object: a thread that has finished but was not
    // joined is still joinable, so a second call gets E_UNEXPECTED even after the ticks ended.
    if (!sink_ || ticker_.joinable()) return E_UNEXPECTED;
    IRemoteSink* sink = sink_;
    // A reference of the thread's own, so that a later Advise can replace sink_ while the ticks go
    // on calling the sink they started with.
    sink->AddRef();
    static_cast<IRemoteProbe*>(this)->AddRef();  // the ticks keep the object until they end
    ticker_ = std::thread([this, sink, count, interval_ms] {
      for (LONG i = 0; i < count; ++i) {
        std::u16string text = u"tick";
        BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        LONG answer = 0;
        // Called without mu_, so the sink may call back into this object while it handles the
        // tick.
        HRESULT hr = sink->OnTick(i, b, &answer);
        SysFreeString(b);
        if (FAILED(hr)) {
          char line[64];
          std::snprintf(line, sizeof line, "tick-failed 0x%08X", static_cast<unsigned>(hr));
          Say(line);
          break;
        }
        std::unique_lock<std::mutex> wait(mu_);
        // Sleeps for the interval but wakes early once stop_ is set. The wait also follows the
        // last tick, so the references below are held for one more interval after it.
        if (cv_.wait_for(wait, std::chrono::milliseconds(interval_ms), [&] { return stop_; })) break;
      }
      sink->Release();
      // Must be the thread's last use of the object: this may destroy the probe, mu_ and cv_
      // included.
      static_cast<IRemoteProbe*>(this)->Release();
    });
    return S_OK;
  }
  // Tells the sink (index -1) that it is pausing, then pauses.
  STDMETHODIMP Pause(LONG ms) override {
    IRemoteSink* sink = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Only the pointer and a reference are taken under the lock. Calling the sink or sleeping
      // with mu_ held would block every other call that needs it, such as Advise or get_Label, for
      // the whole pause.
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
  // The new probe shares this one's module but not its state: it starts with an empty label, no
  // sink and no ticks.
  STDMETHODIMP Child(IRemoteProbe** child) override {
    return zyl::com::CreateObject<Probe>(module(), child);
  }
  // Counts the elements of the first dimension; a null array has length 0.
  STDMETHODIMP Bytes(SAFEARRAY* data, LONG* length) override {
    if (!length) return E_POINTER;
    *length = data ? static_cast<LONG>(data->rgsabound[0].cElements) : 0;
    return S_OK;
  }
  // The product is computed in single precision and only then added as a double: 1.5 times 4 plus
  // 10000000000 gives 10000000006.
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
  // Fills both outputs although it fails, so that a caller can check that they arrive together
  // with E_FAIL. The incoming detail is cleared first because it may own a string or an object.
  STDMETHODIMP FailWithReason(BSTR reason, VARIANT* detail, LONG* code) override {
    if (!detail || !code) return E_POINTER;
    VariantClear(detail);
    detail->vt = VT_BSTR;
    detail->bstrVal = SysAllocStringLen(reason, SysStringLen(reason));
    *code = 7;
    return E_FAIL;
  }
  STDMETHODIMP Reflect(VARIANT value, VARIANT* same) override {
    if (!same) return E_POINTER;
    // VariantCopy clears its destination first, so an uninitialised result must become VT_EMPTY
    // before the copy.
    VariantInit(same);
    return VariantCopy(same, &value);
  }
  STDMETHODIMP ReflectObject(IUnknown* object, IUnknown** same) override {
    if (!same) return E_POINTER;
    // The returned pointer carries a reference of its own, which the caller releases; null comes
    // back as null.
    if (object) object->AddRef();
    *same = object;
    return S_OK;
  }
  // Returns the given result as it is, with error information attached only when there is a
  // description. A null description leaves the thread's error object unset by this call.
  STDMETHODIMP RaiseError(LONG result, BSTR description, BSTR source, BSTR help_file,
                          LONG help_context) override {
    if (!description) return result;
    ICreateErrorInfo* made = nullptr;
    if (FAILED(CreateErrorInfo(&made))) return E_OUTOFMEMORY;
    made->SetGUID(IID_IRemoteProbe);
    made->SetDescription(description);
    made->SetSource(source);
    made->SetHelpFile(help_file);
    made->SetHelpContext(static_cast<DWORD>(help_context));
    IErrorInfo* info = nullptr;
    made->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
    SetErrorInfo(0, info);
    // SetErrorInfo keeps its own reference, so both pointers to the error object are given up
    // here.
    info->Release();
    made->Release();
    return result;
  }
  STDMETHODIMP LeaveErrorInfo() override {
    // The HRESULT is dropped on purpose of the contract below: the call succeeds although an error
    // was reported during it.
    zyl::com::ReportError(E_FAIL, IID_IRemoteProbe, u"left behind", u"RemoteProbe");
    return S_OK;
  }
  STDMETHODIMP Items(LONG count, IUnknown** enumerator) override {
    if (!enumerator) return E_POINTER;
    // A negative count is treated as 0 and gives an empty enumerator; a count of 3 gives the
    // numbers 1, 2 and 3. VT_I4 elements own nothing, so the vector needs no clearing.
    std::vector<VARIANT> items(static_cast<size_t>(std::max<LONG>(count, 0)));
    for (size_t i = 0; i < items.size(); ++i) {
      VariantInit(&items[i]);
      items[i].vt = VT_I4;
      items[i].lVal = static_cast<LONG>(i + 1);
    }
    IEnumVARIANT* e = nullptr;
    HRESULT hr = zyl::com::Enumerator<IEnumVARIANT, VARIANT>::Create(items.data(), items.size(), &e);
    *enumerator = e;
    return hr;
  }
  STDMETHODIMP Stream(BSTR content, IUnknown** stream) override {
    if (!stream) return E_POINTER;
    IStream* made = nullptr;
    HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, &made);
    if (FAILED(hr)) return hr;
    ULONG written = 0;
    // Writes the raw bytes of the string without length or terminator: "ab" becomes 4 bytes.
    made->Write(content, SysStringByteLen(content), &written);
    LARGE_INTEGER start{};
    // Writing left the position at the end, so it is moved back for the receiver to read from the
    // first byte.
    made->Seek(start, STREAM_SEEK_SET, nullptr);
    *stream = made;
    return S_OK;
  }
  STDMETHODIMP Fire(LONG value, LONG* sinks) override {
    if (!sinks) return E_POINTER;
    *sinks = static_cast<LONG>(
        events_->Fire<IRemoteEvents>([&](IRemoteEvents* sink) { return sink->Fired(value); }));
    return S_OK;
  }

  // IRemoteAutomation
  STDMETHODIMP get_Label(BSTR* label) override {
    if (!label) return E_POINTER;
    std::lock_guard<std::mutex> lock(mu_);
    *label = SysAllocStringLen(label_.data(), static_cast<UINT>(label_.size()));
    return S_OK;
  }
  STDMETHODIMP put_Label(BSTR label) override {
    std::lock_guard<std::mutex> lock(mu_);
    label_.assign(label ? label : u"", label ? SysStringLen(label) : 0);
    return S_OK;
  }
  STDMETHODIMP Add(LONG a, LONG b, LONG* sum) override {
    if (!sum) return E_POINTER;
    *sum = a + b;
    return S_OK;
  }
  // Adds one to the number, "+" to the text and doubles a VT_I4 VARIANT.
  STDMETHODIMP Bump(LONG* value, BSTR* text, VARIANT* any) override {
    if (!value || !text || !any) return E_POINTER;
    *value += 1;
    std::u16string t(*text ? *text : u"", *text ? SysStringLen(*text) : 0);
    t += u"+";
    SysFreeString(*text);
    *text = SysAllocStringLen(t.data(), static_cast<UINT>(t.size()));
    // Compares the exact type, so a VARIANT that refers to a number (VT_BYREF | VT_I4) takes the
    // other branch and is replaced by the text.
    if (any->vt == VT_I4) {
      any->lVal *= 2;
    } else {
      VariantClear(any);
      any->vt = VT_BSTR;
      any->bstrVal = SysAllocString(u"was not a number");
    }
    return S_OK;
  }
  STDMETHODIMP Maybe(VARIANT extra, VARIANT_BOOL* given) override {
    if (!given) return E_POINTER;
    *given = extra.vt == VT_ERROR && extra.scode == DISP_E_PARAMNOTFOUND ? VARIANT_FALSE : VARIANT_TRUE;
    return S_OK;
  }
  STDMETHODIMP Raise(BSTR description) override {
    return zyl::com::ReportError(E_INVALIDARG, IID_IRemoteAutomation, description, u"RemoteProbe");
  }
  STDMETHODIMP Keep(IUnknown* object, IUnknown** same) override { return ReflectObject(object, same); }
  STDMETHODIMP Untravelled(VARIANT* any, VARIANT* result) override {
    if (!any || !result) return E_POINTER;
    // Static because the result only points at the number: a local would be gone when the caller
    // looks at it.
    static LONG number = 7;
    VariantInit(result);
    result->vt = VT_BYREF | VT_I4;
    result->plVal = &number;
    return S_OK;
  }

  // IParseDisplayName: any name gives a pointer moniker of this probe, which
  // is also left in the bind context as the object parameter of the name.
  STDMETHODIMP ParseDisplayName(IBindCtx* bind, LPOLESTR name, ULONG* eaten, IMoniker** moniker) override {
    if (!moniker) return E_POINTER;
    *moniker = nullptr;
    if (!bind || !name) return E_INVALIDARG;
    IUnknown* self = static_cast<IRemoteProbe*>(this);
    HRESULT hr = bind->RegisterObjectParam(name, self);
    if (FAILED(hr)) return hr;
    // The whole name counts as consumed: "abc" reports 3 characters.
    if (eaten) *eaten = static_cast<ULONG>(std::char_traits<char16_t>::length(name));
    return CreatePointerMoniker(self, moniker);
  }

  // IPersistStream: the label, as a count and its characters.
  STDMETHODIMP GetClassID(CLSID* clsid) override {
    if (!clsid) return E_POINTER;
    *clsid = CLSID_RemoteProbe;
    return S_OK;
  }
  STDMETHODIMP IsDirty() override { return S_FALSE; }
  STDMETHODIMP Load(IStream* stream) override {
    if (!stream) return E_POINTER;
    ULONG n = 0, got = 0;
    HRESULT hr = stream->Read(&n, sizeof n, &got);
    // The count is checked before it sizes the buffer, so a damaged stream cannot ask for more
    // than 4096 characters, and n * 2 below cannot overflow.
    if (FAILED(hr) || got != sizeof n || n > 4096) return STG_E_READFAULT;
    std::u16string text(n, u'\0');
    hr = stream->Read(text.data(), n * 2, &got);
    if (FAILED(hr) || got != n * 2) return STG_E_READFAULT;
    // Locks only after everything was read, so a failed Load keeps the old label and a slow stream
    // does not hold up other calls.
    std::lock_guard<std::mutex> lock(mu_);
    label_ = text;
    return S_OK;
  }
  STDMETHODIMP Save(IStream* stream, BOOL) override {
    if (!stream) return E_POINTER;
    std::u16string text;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Works on a copy so that the stream, which may be slow, is written without the lock.
      text = label_;
    }
    ULONG n = static_cast<ULONG>(text.size()), written = 0;
    HRESULT hr = stream->Write(&n, sizeof n, &written);
    if (SUCCEEDED(hr)) hr = stream->Write(text.data(), n * 2, &written);
    return hr;
  }
  STDMETHODIMP GetSizeMax(ULARGE_INTEGER* size) override {
    if (!size) return E_POINTER;
    std::lock_guard<std::mutex> lock(mu_);
    // Must match what Save writes: a 4-byte count and 2 bytes for each character, so 10 for "abc".
    size->QuadPart = 4 + label_.size() * 2;
    return S_OK;
  }

  // Cuts every holder off, remote ones included.
  STDMETHODIMP DisconnectSelf() override {
    return CoDisconnectObject(static_cast<IRemoteProbe*>(this), 0);
  }

 private:
  // Guards stop_, label_, sink_ and the start of ticker_. It is not recursive, so no method may
  // call another one that locks it while holding it.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::u16string label_;  // guarded by mu_
  zyl::com::ConnectionPoint* events_ = nullptr;
  // An owned reference or null; replaced by Advise and released by the destructor.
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
  // In the multithreaded apartment incoming calls need no message pump, so main can simply block
  // further down.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  zyl::platform::EnableRemoting();
  LocalServer server(kClasses, &kLibrary);
  const bool reg = LocalServer::HasSwitch(argc, argv, "RegServer");
  // With both switches given, registering wins. Either way the process exits without offering its
  // class: 0 for success, 1 for failure.
  if (reg || LocalServer::HasSwitch(argc, argv, "UnregServer")) {
    HRESULT hr = reg ? server.RegisterServer() : server.UnregisterServer();
    CoUninitialize();
    return SUCCEEDED(hr) ? 0 : 1;
  }
  if (FAILED(server.RegisterClassObjects(CLSCTX_LOCAL_SERVER))) return 2;
  // Said only after the class was offered, because whoever started the server takes this line as
  // the signal to connect.
  Say("ready");
  if (LocalServer::HasSwitch(argc, argv, "SelfActivate")) {
    // Reaches its own class through activation, as a client would.
    CLSID clsid;
    IRemoteProbe* self = nullptr;
    if (SUCCEEDED(CLSIDFromProgID(u"ZylRemote.Probe", &clsid)) &&
        SUCCEEDED(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IRemoteProbe,
                                   reinterpret_cast<void**>(&self))) &&
        SUCCEEDED(self->Nop()))
      Say("self-activated");
    // Released even when Nop failed, and before the wait below, since an object still held here
    // would count as in use.
    if (self != nullptr) self->Release();
  }
  // Bounded, so that a server nobody uses does not outlive its test.
  server.WaitUntilUnused(std::chrono::seconds(60));
  // "-LingerWhile PATH": once unused, writes PATH.ending and stays (still
  // offering its class, bounded) while PATH exists.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) != "-LingerWhile") continue;
    const std::string hold = argv[i + 1];
    std::FILE* ending = std::fopen((hold + ".ending").c_str(), "w");
    if (ending != nullptr) std::fclose(ending);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every 5 ms until the path is gone or 30 seconds have passed; the steady clock keeps
    // that bound when the system time is changed.
    while (::access(hold.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Withdrawn before the wait for running calls, so that the class is no longer offered while they
  // finish.
  server.RevokeClassObjects();
  zyl::platform::WaitForIncomingCalls(std::chrono::seconds(5));
  Say("ended");
  std::fflush(stdout);
  // Skips exit handlers and static destructors, which those threads could otherwise run into; it
  // does not flush stdio either, hence the flush before it.
  _exit(0);  // calls of detached connection threads may still be winding down
}
