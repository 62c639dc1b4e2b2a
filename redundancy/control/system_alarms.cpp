/*
 * Carries alarm requests from the calling threads to one alarm thread and from there to an
 * IAlarmData server. CreateAlarm and CreateAlarmEx fill a Request, and Post hands its raw pointer
 * over in a thread message. The thread function in Start moves each pointer into the Worker's
 * queue and, after draining its messages, lets Worker::Work send from the head. An
 * IAlarmServerSource supplies the server for each call and is made, used and destroyed on the
 * alarm thread. Start must have succeeded before requests are taken, and Stop ends the thread and
 * drops what is left.
 */
#include "redundancy/control/system_alarms.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

#include "commlib/date_conversion.h"
#include "distconfig.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/co_init.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/utf.h"
#include "platform/base/win_time.h"
#include "platform/kernel/event.h"
#include "platform/kernel/message_queue.h"
#include "platform/kernel/wait.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "platform/oleaut/variant.h"
#include "platform/remoting/running_object_table.h"
#include "platform/thread/thread.h"

namespace zyl::redundancy {

// One alarm on its way to the server. It is owned by a unique_ptr except while its pointer travels
// in a message's lParam; then whoever removes the message owns it.
struct CSystemAlarms::Request {
  DWORD state = 0;
  DWORD number = 0;
  SYSTEMTIME time{};  // UTC, when the request was made
  std::u16string texts[3];
  // Counts only failures that Retryable rejects, and lasts across calls of Work.
  int refusals = 0;
};

namespace {

constexpr HRESULT kAlarmServerBusy = static_cast<HRESULT>(0x80044700u);
constexpr HRESULT kAlarmServerNotReady = static_cast<HRESULT>(0x80044000u);
constexpr int kProcessValueTexts = 11;

// These failures leave a request at the head of the queue for any number of tries. Send reports a
// missing or lost server as RPC_E_RETRY to land here.
bool Retryable(HRESULT hr) {
  return hr == kAlarmServerBusy || hr == RPC_E_RETRY || hr == RPC_E_DISCONNECTED || hr == kAlarmServerNotReady;
}

std::string Narrow(const std::u16string& text) { return zyl::platform::Utf16ToUtf8Lossy(text); }

// The runtime's alarm server ("!QvAlgRTServer" in the running-object
// table), else DistribConfig's alarm multiplexer; each looked up once and
// kept until it is forgotten.
class RuntimeAlarmSource : public IAlarmServerSource {
 public:
  explicit RuntimeAlarmSource(IModuleSink* sink) : sink_(sink) {}
  ~RuntimeAlarmSource() override { Forget(); ReleaseMux(); }

  HRESULT Get(IAlarmData** server) override {
    *server = nullptr;
    // Both look-ups run until they have succeeded once. A runtime that registers later is thus
    // found by a later call and then preferred to the multiplexer.
    LookUpMux();
    const HRESULT rot = LookUpRot();
    IAlarmData* chosen = rot_ != nullptr ? rot_ : mux_;
    if (chosen == nullptr) return FAILED(rot) ? rot : E_FAIL;
    // The caller gets a reference of its own, so the pointer stays valid when Forget releases the
    // one held here.
    chosen->AddRef();
    *server = chosen;
    return S_OK;
  }
  void Forget() override {
    if (rot_ != nullptr) rot_->Release();
    rot_ = nullptr;
  }

 private:
  void ReleaseMux() {
    if (mux_ != nullptr) mux_->Release();
    mux_ = nullptr;
  }
  // Each format must hold exactly one conversion for an unsigned value, since hr is the only
  // argument passed.
  void TraceF(bool error, const char* format, HRESULT hr) {
    char line[256];
    std::snprintf(line, sizeof line, format, static_cast<unsigned>(hr));
    if (error) {
      sink_->ErrorTrace(line);
    } else {
      sink_->Trace(1, line);
    }
  }
  HRESULT LookUpRot() {
    if (rot_ != nullptr) return S_OK;
    IRunningObjectTable* table = nullptr;
    HRESULT hr = GetRunningObjectTable(0, &table);
    if (FAILED(hr)) return hr;
    IMoniker* moniker = nullptr;
    hr = CreateItemMoniker(u"!", u"QvAlgRTServer", &moniker);
    IUnknown* object = nullptr;
    if (SUCCEEDED(hr)) hr = table->GetObject(moniker, &object);
    // The moniker and the table are released on both paths; only the object found is needed
    // further.
    if (moniker != nullptr) moniker->Release();
    table->Release();
    if (FAILED(hr)) {
      TraceF(false, "RC_Mod::GetIAlarmDataROT - QvAlgRTServer not found in ROT, hr = %X", hr);
      return hr;
    }
    hr = object->QueryInterface(IID_IAlarmData, reinterpret_cast<void**>(&rot_));
    object->Release();
    if (FAILED(hr)) {
      TraceF(true, "RC_Mod::GetIAlarmDataROT - QI(IID_IAlarmData) FAILED : hr = %X", hr);
      return hr;
    }
    TraceF(false, "RC_Mod::GetIAlarmDataROT - IAlarmData registered in GIT, hr = %X", hr);
    return S_OK;
  }
  // Returns no result: a failure leaves mux_ null, which Get tests, and the next Get tries again.
  void LookUpMux() {
    if (mux_ != nullptr) return;
    IDistributedConfiguration* config = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_DistribConfig, nullptr, CLSCTX_ALL, IID_IDistributedConfiguration,
                                  reinterpret_cast<void**>(&config));
    if (FAILED(hr)) {
      TraceF(true, "RC_Mod::GetIAlarmDataMux - CoCreate CLSID_DistribConfig FAILED, hr = %X", hr);
      return;
    }
    IUnknown* server = nullptr;
    BSTR type = SysAllocString(u"IAlarmData");
    hr = config->GetServer(type, &server);
    SysFreeString(type);
    config->Release();
    // Success without an object also counts as a failure and is traced as E_FAIL.
    if (FAILED(hr) || server == nullptr) {
      TraceF(true, "RC_Mod::GetIAlarmDataMux - GetServer(IAlarmData) FAILED, hr = %X", FAILED(hr) ? hr : E_FAIL);
      return;
    }
    hr = server->QueryInterface(IID_IAlarmData, reinterpret_cast<void**>(&mux_));
    server->Release();
    TraceF(FAILED(hr), FAILED(hr) ? "RC_Mod::GetIAlarmDataMux - QI(IID_IAlarmData) FAILED, hr = %X"
                                  : "RC_Mod::GetIAlarmDataMux - IAlarmData registered in GIT, hr = %X",
           hr);
  }

  IModuleSink* const sink_;
  IAlarmData* rot_ = nullptr;
  IAlarmData* mux_ = nullptr;
};

// A one-element array VARIANT of `type`; `data` as SafeArrayPutElement
// takes it.
VARIANT OneElement(VARTYPE type, void* data) {
  VARIANT v;
  VariantInit(&v);
  SAFEARRAY* array = SafeArrayCreateVector(type, 0, 1);
  LONG index = 0;
  // SafeArrayPutElement stores a copy, so the caller still frees its own data. It takes a BSTR
  // itself but the address of a LONG, DATE or VARIANT. On failure the result stays VT_EMPTY.
  if (array != nullptr && SUCCEEDED(SafeArrayPutElement(array, &index, data))) {
    V_VT(&v) = VT_ARRAY | type;
    v.parray = array;
  } else if (array != nullptr) {
    SafeArrayDestroy(array);
  }
  return v;
}

VARIANT OneBstr(const std::u16string& text) {
  BSTR value = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  VARIANT v = OneElement(VT_BSTR, value);
  SysFreeString(value);
  return v;
}

VARIANT OneLong(LONG value) { return OneElement(VT_I4, &value); }

}  // namespace

std::unique_ptr<IAlarmServerSource> MakeRuntimeAlarmSource(IModuleSink* sink) {
  return std::make_unique<RuntimeAlarmSource>(sink);
}

// The alarm thread's side: the queue and the calls of the server.
class CSystemAlarms::Worker {
 public:
  Worker(CSystemAlarms* owner, std::unique_ptr<IAlarmServerSource> source)
      : owner_(owner), source_(std::move(source)) {}

  void Append(std::unique_ptr<Request> request) {
    // Room is made before the push, so the queue never exceeds kMaxQueued: with 1000 waiting, the
    // head goes and the new request becomes the 1000th.
    if (queue_.size() >= kMaxQueued) {
      TraceF(0xFFFFFFFF, "RC_Mod::AlarmThread - queue full, alarm %u dropped", queue_.front()->number);
      queue_.pop_front();
    }
    queue_.push_back(std::move(request));
    owner_->queued_.store(queue_.size());
  }

  void Work() {
    while (!queue_.empty()) {
      // The reference is valid until pop_front, so the traces that use it must come before that.
      Request& request = *queue_.front();
      HRESULT hr = S_OK;
      // A request with any other state is not sent; hr stays S_OK and it is taken off the queue.
      if (request.state == kAlarmStateCome || request.state == kAlarmStateGo) {
        hr = Send(request);
        TraceF(1, "RC_Mod::AlarmThread - CreateAlarmInternal hr=0x%08x", static_cast<unsigned>(hr));
      }
      if (FAILED(hr)) {
        if (Retryable(hr)) {
          owner_->host_->Trace(1, "RC_Mod::AlarmThread - retry");
          return;
        }
        // With kMaxTries at 3, the first and second refusal end this pass and keep the request;
        // the third drops it and the loop goes on with the next one.
        if (++request.refusals < kMaxTries) return;
        TraceF(0xFFFFFFFF, "RC_Mod::AlarmThread - alarm %u refused %d times (hr=0x%08x), dropped", request.number,
               request.refusals, static_cast<unsigned>(hr));
      }
      queue_.pop_front();
      owner_->queued_.store(queue_.size());
    }
  }

 private:
  void TraceF(DWORD level, const char* format, ...) __attribute__((format(printf, 3, 4))) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // 0xFFFFFFFF is no trace level here but selects the host's error trace.
    if (level == 0xFFFFFFFF) {
      owner_->host_->ErrorTrace(line);
    } else {
      owner_->host_->Trace(level, line);
    }
  }

  // One IAlarmData::Create. A server that is gone is forgotten (looked up
  // again next time) and the request retried; no server at all is retried
  // too, since the runtime may not have started it yet.
  HRESULT Send(const Request& request) {
    IAlarmData* server = nullptr;
    HRESULT hr = source_->Get(&server);
    if (FAILED(hr) || server == nullptr) {
      TraceCall(request, hr);
      return RPC_E_RETRY;
    }
    const std::u16string computer = owner_->host_->ComputerName();
    VARIANT servers = OneBstr(u"@default::GMT_InterfaceCall");
    VARIANT numbers = OneLong(static_cast<LONG>(request.number));
    VARIANT computers = OneBstr(computer);
    VARIANT states = OneLong(static_cast<LONG>(request.state));
    DATE date = 0;
    QvDateFromSt(&request.time, &date);
    VARIANT times = OneElement(VT_DATE, &date);
    VARIANT value;
    VariantInit(&value);
    // The third text counts here only for kAlarmStateGo. With kAlarmStateCome and only texts[2]
    // filled, value stays empty; if one of the first two is filled, the third is sent along.
    const bool with_texts = request.state == kAlarmStateGo
                                ? !(request.texts[0].empty() && request.texts[1].empty() && request.texts[2].empty())
                                : !(request.texts[0].empty() && request.texts[1].empty());
    if (with_texts) {
      // Of the 11 slots, 0 to 2 take the texts and 10 the computer name; the others stay null. An
      // empty text keeps its slot, so texts "A", "" and "C" fill slots 0 and 2.
      SAFEARRAY* texts = SafeArrayCreateVector(VT_BSTR, 0, kProcessValueTexts);
      for (LONG i = 0; i < 3; ++i) {
        if (request.texts[i].empty()) continue;
        BSTR text = SysAllocStringLen(request.texts[i].data(), static_cast<UINT>(request.texts[i].size()));
        SafeArrayPutElement(texts, &i, text);
        SysFreeString(text);
      }
      LONG last = kProcessValueTexts - 1;
      BSTR name = SysAllocStringLen(computer.data(), static_cast<UINT>(computer.size()));
      SafeArrayPutElement(texts, &last, name);
      SysFreeString(name);
      V_VT(&value) = VT_ARRAY | VT_BSTR;
      value.parray = texts;
    }
    // The element is a copy of value, including its array of texts, so value and values are each
    // cleared after the call. Without texts the single element is an empty VARIANT.
    VARIANT values = OneElement(VT_VARIANT, &value);
    VARIANT errors;
    VariantInit(&errors);
    hr = server->Create(servers, numbers, computers, states, times, values, &errors);
    for (VARIANT* v : {&servers, &numbers, &computers, &states, &times, &value, &values, &errors}) VariantClear(v);
    server->Release();
    // Both codes become RPC_E_RETRY, so Work keeps the request without counting a refusal.
    if (hr == RPC_E_DISCONNECTED || hr == HRESULT_FROM_WIN32(1722)) {
      source_->Forget();
      hr = RPC_E_RETRY;
    }
    TraceCall(request, hr);
    return hr;
  }

  void TraceCall(const Request& request, HRESULT hr) {
    TraceF(1, "RC_Mod::%s - AlarmState:%d, ID:%d, Par1:%s, Par2:%s, Par3:%s, returned hr:%X",
           request.state == kAlarmStateGo ? "CreateAlarmQuitInternal" : "CreateAlarmInternal",
           static_cast<int>(request.state), static_cast<int>(request.number), Narrow(request.texts[0]).c_str(),
           Narrow(request.texts[1]).c_str(), Narrow(request.texts[2]).c_str(), static_cast<unsigned>(hr));
  }

  CSystemAlarms* const owner_;
  std::unique_ptr<IAlarmServerSource> source_;
  // Touched only by the alarm thread and therefore without a lock; other threads see its size
  // through the atomic queued_.
  std::deque<std::unique_ptr<Request>> queue_;
};

CSystemAlarms::CSystemAlarms(IAlarmHost* host, SourceFactory source, DWORD retry_ms)
    : host_(host), source_factory_(std::move(source)), retry_ms_(retry_ms) {}

CSystemAlarms::~CSystemAlarms() { Stop(); }

// Returns once the thread has set ready_, or false at once when a thread already exists. After
// Stop it can be called again.
bool CSystemAlarms::Start() {
  if (thread_ != nullptr) return false;
  ready_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  struct Start {
    CSystemAlarms* self;
  };
  auto run = [](LPVOID p) -> DWORD {
    auto* self = static_cast<CSystemAlarms*>(p);
    // Declared before the Worker and so destroyed after it: the server references are released
    // while COM is still initialized on this thread.
    CCoInit apartment(COINIT_MULTITHREADED);
    if (FAILED(apartment.result())) {
      char line[128];
      std::snprintf(line, sizeof line, "RC_Mod::AlarmThread - CoInitializeEx failed hr = %X",
                    static_cast<unsigned>(apartment.result()));
      self->host_->Trace(1, line);
      // Set on this path too, since Start waits for the event without limit.
      SetEvent(self->ready_);
      return static_cast<DWORD>(-1);
    }
    MSG msg;
    // PostThreadMessageW fails for a thread without a message queue. This call creates it and must
    // come before ready_ is set, after which Start may return and requests may be posted.
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the thread's message queue
    Worker worker(self, self->source_factory_ ? self->source_factory_() : MakeRuntimeAlarmSource(self->host_));
    self->host_->Trace(1, "RC_Mod::AlarmThread - starting...");
    SetEvent(self->ready_);
    bool quit = false;
    while (!quit) {
      // Wakes for a message or after retry_ms_. The timeout is what repeats a failed request when
      // no new one arrives.
      MsgWaitForMultipleObjects(0, nullptr, FALSE, self->retry_ms_, QS_ALLINPUT);
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
          quit = true;
          break;
        }
        if (msg.message == WM_CREATE_ALARM || msg.message == WM_CREATE_ALARM_EX) {
          // Takes over the ownership that Post gave up.
          worker.Append(std::unique_ptr<Request>(reinterpret_cast<Request*>(msg.lParam)));
        } else {
          DispatchMessageW(&msg);
        }
      }
      // After a quit nothing more is sent; the remaining requests are freed with the Worker.
      if (!quit) worker.Work();
    }
    // Requests posted after the quit are freed with the queue.
    while (PeekMessageW(&msg, nullptr, WM_CREATE_ALARM, WM_CREATE_ALARM_EX, PM_REMOVE)) {
      delete reinterpret_cast<Request*>(msg.lParam);
    }
    self->host_->Trace(1, "RC_Mod::AlarmThread - done");
    return 0;
  };
  thread_ = CreateThread(nullptr, 0, run, this, 0, &thread_id_);
  if (thread_ == nullptr) {
    CloseHandle(ready_);
    ready_ = nullptr;
    return false;
  }
  WaitForSingleObject(ready_, INFINITE);
  DWORD code = 0;
  if (WaitForSingleObject(thread_, 0) == WAIT_OBJECT_0 && GetExitCodeThread(thread_, &code) && code != 0) {
    Stop();
    return false;
  }
  return true;
}

// Does nothing without a thread, so the destructor can follow an explicit Stop. It must not run on
// the alarm thread, which would then wait for its own end.
void CSystemAlarms::Stop() {
  if (thread_ == nullptr) return;
  const DWORD id = thread_id_;
  // Cleared before the quit is posted, so that Post turns new requests away with E_FAIL.
  thread_id_ = 0;
  PostThreadMessageW(id, WM_QUIT, 0, 0);
  WaitForSingleObject(thread_, INFINITE);
  CloseHandle(thread_);
  CloseHandle(ready_);
  thread_ = nullptr;
  ready_ = nullptr;
  // The queue went with the Worker, and the count has to follow it.
  queued_.store(0);
}

// Removes exactly nine digits: "App123456789" gives "App" and "App1234567890" gives "App1".
// "App12345678" has only eight and stays, as does "123456789", which would leave nothing.
std::u16string CSystemAlarms::WithoutNumberSuffix(const std::u16string& text) {
  constexpr size_t kDigits = 9;
  if (text.size() <= kDigits) return text;
  for (size_t i = text.size() - kDigits; i < text.size(); ++i) {
    if (text[i] < u'0' || text[i] > u'9') return text;
  }
  return text.substr(0, text.size() - kDigits);
}

HRESULT CSystemAlarms::Post(UINT message, std::unique_ptr<Request> request) {
  const DWORD id = thread_id_;
  if (id == 0) return E_FAIL;
  // Stamped here and not when sent, so an alarm held back by retries keeps the time it was raised.
  GetSystemTime(&request->time);
  // Ownership is given up before posting, because after a successful post the alarm thread may
  // free the request at any moment. Only a failed post leaves it to be deleted here.
  Request* raw = request.release();
  if (!PostThreadMessageW(id, message, 0, reinterpret_cast<LPARAM>(raw))) {
    delete raw;
    return E_FAIL;
  }
  return S_OK;
}

HRESULT CSystemAlarms::CreateAlarm(DWORD state, DWORD number, const std::u16string& text1,
                                   const std::u16string& text2) {
  auto request = std::make_unique<Request>();
  request->state = state;
  request->number = number;
  request->texts[0] = text1;
  request->texts[1] = WithoutNumberSuffix(text2);
  return Post(WM_CREATE_ALARM, std::move(request));
}

HRESULT CSystemAlarms::CreateAlarmEx(DWORD state, DWORD number, const std::u16string& text1,
                                     const std::u16string& text2, const std::u16string& text3) {
  auto request = std::make_unique<Request>();
  request->state = state;
  request->number = number;
  request->texts[0] = text1;
  request->texts[1] = text2;
  request->texts[2] = text3;
  return Post(WM_CREATE_ALARM_EX, std::move(request));
}

}  // namespace zyl::redundancy
