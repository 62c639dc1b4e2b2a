/*
 * Runs the thread that keeps the application registered with the redundancy control while the
 * runtime is active. Start creates it, and Run waits for the control to be running and then enters
 * the message loop. A poll timer watches the deactivation event and posts connect or disconnect
 * messages, while a second timer checks that the application keeps reporting. Registering and
 * unregistering happen on this one thread, so the two cannot overlap. Stopping needs both an event
 * and a quit message, because the thread waits in two different ways.
 */
#include "diagnosis/pellwin/health_check_thread.h"

#include <mutex>
#include <string>

#include "common/brevant_sec_attributes.h"
#include "common/hresult_text.h"
#include "diagnosis/pellwin/tandrel_sink.h"
#include "distconfig.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/access_rights.h"
#include "platform/base/environment.h"
#include "platform/base/format.h"
#include "platform/base/utf.h"
#include "platform/base/wide_string.h"
#include "platform/base/win_time.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/module/module.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "platform/oleaut/variant.h"
#include "platform/registry/computer_name.h"
#include "platform/thread/thread.h"
#include "platform/thread/thread_id.h"

namespace AHC {
namespace {

// The executable's file name without directory and extension.
std::u16string ExecutableName() {
  WCHAR path[MAX_PATH] = {};
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // On failure the length is 0 and the name stays empty.
  std::u16string name(path, length);
  size_t slash = name.find_last_of(u"/\\");
  if (slash != std::u16string::npos) name.erase(0, slash + 1);
  // Only the last extension goes: "Demo.Server.exe" becomes "Demo.Server". A dot in first place is
  // kept, so ".demo" does not turn into an empty name.
  size_t dot = name.find_last_of(u'.');
  if (dot != std::u16string::npos && dot > 0) name.erase(dot);
  return name;
}

// Text for the ANSI trace calls (the ANSI code page is UTF-8).
std::string Narrow(const std::u16string& text) { return zyl::platform::Utf16ToUtf8Lossy(text); }

std::string ErrorText(HRESULT hr) { return Narrow(zyl::HResultText(hr)); }

// Whether this computer may register: the two answers of the server query
// are kept per process, and each runtime deactivation allows two more
// queries.
class CServerQuery {
 public:
  static CServerQuery& Instance() {
    static CServerQuery query;
    return query;
  }
  // Called at each poll that finds the runtime inactive, so the next activation starts with two
  // fresh queries.
  void Allow() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_allowance = 2;
  }
  bool CanConnect(CDiagnosisBinding& trace);

 private:
  static bool IsComputerServer();
  static bool IsRedundantProject(CDiagnosisBinding& trace);

  std::mutex m_lock;  // guards all fields; held while querying
  int m_allowance = 2;
  bool m_isServer = false;
  bool m_isRedundant = false;
};

// Each query uses up one allowance, and at 0 the last answers are returned without asking again. A
// computer that does not qualify is thus queried at the first two polls after activation (2 to 1,
// 1 to 0) and answered from memory at the third. A change made later is noticed only after the
// runtime was deactivated.
bool CServerQuery::CanConnect(CDiagnosisBinding& trace) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_allowance > 0) {
    --m_allowance;
    m_isServer = IsComputerServer();
    // The configuration component is asked only on a server computer; elsewhere the short circuit
    // avoids starting it.
    m_isRedundant = m_isServer && IsRedundantProject(trace);
    trace.Trace(kTypeInfo,
                "AHC::QueryCanConnectToTandrel - is computer server:%d, is redundant project:%d%s",
                m_isServer ? 1 : 0, m_isRedundant ? 1 : 0,
                m_allowance == 0 ? " ==> healtcheck NOT active" : "");
  }
  return m_isServer && m_isRedundant;
}

// The computer counts as a server when the named event exists and is signalled. The zero time-out
// only looks at the event and does not wait.
bool CServerQuery::IsComputerServer() {
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, kComputerIsServerEventName);
  if (event == nullptr) return false;
  bool signalled = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
  CloseHandle(event);
  return signalled;
}

bool CServerQuery::IsRedundantProject(CDiagnosisBinding& trace) {
  // Room for the longest NetBIOS computer name, 15 characters, and the terminator.
  WCHAR computer[16] = {};
  DWORD size = 16;
  if (!GetComputerNameW(computer, &size)) return false;
  zyl::com::ComPtr<IDistConfAdmin> admin;
  HRESULT hr = CoCreateInstance(CLSID_DistribConfig, nullptr, CLSCTX_SERVER, IID_IDistConfAdmin,
                                admin.out_void());
  if (FAILED(hr)) {
    trace.Trace(kTypeError,
                "AHC::QueryCanConnectToTandrel - DistribConfig CoCreateInstance failed hr=0x%x",
                hr);
    return false;
  }
  VARIANT hosts;
  VariantInit(&hosts);
  hr = admin->GetRedundantHosts(&hosts);
  bool redundant = false;
  if (FAILED(hr)) {
    trace.Trace(kTypeError, "AHC::QueryCanConnectToTandrel - GetRedundantHosts failed hr=0x%x", hr);
  } else if (hosts.vt != (VT_ARRAY | VT_VARIANT) || hosts.parray == nullptr ||
             SafeArrayGetDim(hosts.parray) != 2) {
    // The list comes from another component: anything but a table of pairs
    // is refused, not guessed at.
    trace.Trace(
        kTypeError,
        "AHC::QueryCanConnectToTandrel - GetRedundantHosts answered no host table (vt:0x%x)",
        hosts.vt);
  } else {
    // The preset bounds describe an empty table, so a bounds call that fails leads to no rows
    // rather than to a loop over unset numbers.
    LONG row_low = 0, row_high = -1, col_low = 0, col_high = -1;
    SafeArrayGetLBound(hosts.parray, 1, &row_low);
    SafeArrayGetUBound(hosts.parray, 1, &row_high);
    SafeArrayGetLBound(hosts.parray, 2, &col_low);
    SafeArrayGetUBound(hosts.parray, 2, &col_high);
    // The column count matters only if there are rows; an empty table simply means not redundant
    // and traces no error. Bounds 0 and 1 give 1 - 0 + 1 = 2 columns, which is enough.
    if (row_high >= row_low && col_high - col_low + 1 < 2) {
      trace.Trace(kTypeError,
                  "AHC::QueryCanConnectToTandrel - GetRedundantHosts answered %d columns, not 2",
                  static_cast<int>(col_high - col_low + 1));
    } else {
      for (LONG row = row_low; row <= row_high && !redundant; ++row) {
        // Only the first two columns are compared, and further ones are ignored. The lower bounds
        // come from the array, so tables counted from 0 and from 1 both work.
        for (LONG col = col_low; col <= col_low + 1 && !redundant; ++col) {
          LONG index[2] = {row, col};
          VARIANT host;
          VariantInit(&host);
          // Cells that are not strings are passed over. The comparison ignores case, so "HostA"
          // matches "HOSTA".
          if (SUCCEEDED(SafeArrayGetElement(hosts.parray, index, &host)) && host.vt == VT_BSTR &&
              host.bstrVal != nullptr && _wcsicmp(host.bstrVal, computer) == 0) {
            redundant = true;
          }
          // SafeArrayGetElement hands out a copy of the string, which has to be freed for each
          // cell, including the one that matched.
          VariantClear(&host);
        }
      }
    }
  }
  // Frees the table on every path that gets here; after a failed call that left the variant empty
  // it does nothing.
  VariantClear(&hosts);
  return redundant;
}

}  // namespace

// Must run on a thread that has initialised COM. The result of SetState is not reported back to
// the caller.
void RequestServerState(CDiagnosisBinding& trace, int state) {
  trace.Trace(kTypeWarning, "AHC::OnSetServerState - state:%d PID[%d]", state,
              static_cast<int>(GetCurrentProcessId()));
  zyl::com::ComPtr<ITandrelAdmin> admin;
  if (FAILED(CoCreateInstance(CLSID_TandrelContainer, nullptr, CLSCTX_SERVER, IID_ITandrelAdmin,
                              admin.out_void()))) {
    return;
  }
  // Other states are traced above but do not reach the control.
  if (state == RCE_MASTER || state == RCE_STANDBY) admin->SetState(state);
}

CHealthCheckThread::CHealthCheckThread(std::shared_ptr<CHealthState> state,
                                       std::shared_ptr<CDiagnosisBinding> trace,
                                       const HealthCheckSettings& settings)
    : m_state(std::move(state)), m_trace(std::move(trace)), m_settings(settings) {}

// Runs when the last reference goes. The running thread holds one itself, so these handles stay
// open at least as long as it uses them.
CHealthCheckThread::~CHealthCheckThread() {
  if (m_thread != nullptr) CloseHandle(m_thread);
  if (m_started != nullptr) CloseHandle(m_started);
  if (m_stop != nullptr) CloseHandle(m_stop);
}

// Sets *out only on success. On each earlier return the local reference destroys the object, and
// its destructor closes the handles made so far.
HRESULT CHealthCheckThread::Start(std::shared_ptr<CHealthState> state,
                                  std::shared_ptr<CDiagnosisBinding> trace,
                                  const HealthCheckSettings& settings,
                                  std::shared_ptr<CHealthCheckThread>* out) {
  std::shared_ptr<CHealthCheckThread> self(new (std::nothrow)
                                               CHealthCheckThread(state, trace, settings));
  if (!self) return E_OUTOFMEMORY;
  // Both events are manual-reset: once set they stay set, so a stop request is still seen by a
  // later test.
  self->m_started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  self->m_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (self->m_started == nullptr || self->m_stop == nullptr)
    return HRESULT_FROM_WIN32(GetLastError());
  // The thread's own reference; the thread takes it over.
  auto* handover = new (std::nothrow) std::shared_ptr<CHealthCheckThread>(self);
  if (handover == nullptr) return E_OUTOFMEMORY;
  DWORD id = 0;
  // Created suspended so that m_thread and m_threadId are filled in before the thread runs; it
  // posts messages to itself by that id.
  HANDLE thread =
      CreateThread(nullptr, 0, &CHealthCheckThread::ThreadMain, handover, CREATE_SUSPENDED, &id);
  if (thread == nullptr) {
    // The error code is fetched before the delete, which might change it.
    HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
    delete handover;
    return hr;
  }
  self->m_thread = thread;
  self->m_threadId = id;
  ResumeThread(thread);
  *out = std::move(self);
  return S_OK;
}

// Waiting for the thread handle as well ends the wait at once when the thread gives up early, for
// example because COM failed. If both handles are signalled, the lower index wins, so a thread
// that started and has already ended still counts as started.
bool CHealthCheckThread::WaitUntilRunning() {
  HANDLE handles[2] = {m_started, m_thread};
  return WaitForMultipleObjects(2, handles, FALSE, m_settings.start_timeout_ms) == WAIT_OBJECT_0;
}

// The event ends the wait for the control in Run, and the quit message ends the message loop. The
// event is set first: if the post fails because the thread has no queue yet, Run still finds the
// event set.
void CHealthCheckThread::RequestStop() {
  SetEvent(m_stop);
  PostThreadMessageW(m_threadId, WM_QUIT, 0, 0);
}

// The thread's own handle cannot become signalled while that thread waits on it, so such a call is
// refused instead of running into the time-out.
bool CHealthCheckThread::WaitForEnd() {
  if (IsCurrentThread()) return false;
  return WaitForSingleObject(m_thread, m_settings.stop_timeout_ms) == WAIT_OBJECT_0;
}

// False when the message could not be queued, for instance because the thread has ended.
bool CHealthCheckThread::Post(UINT message, WPARAM wparam, LPARAM lparam) {
  return PostThreadMessageW(m_threadId, message, wparam, lparam) != FALSE;
}

bool CHealthCheckThread::IsCurrentThread() const { return GetCurrentThreadId() == m_threadId; }

DWORD CHealthCheckThread::ThreadMain(LPVOID parameter) {
  auto* handover = static_cast<std::shared_ptr<CHealthCheckThread>*>(parameter);
  // The reference now lives on this thread's stack and keeps the object alive throughout Run, even
  // when everyone else has let go of it.
  std::shared_ptr<CHealthCheckThread> self = std::move(*handover);
  delete handover;
  self->Run();
  return 0;
}

// The initial state counts only if this call creates the event; an existing one keeps its state.
// The deactivation event therefore starts as "inactive", and the control's event as "not running",
// until another party changes it.
HANDLE CHealthCheckThread::CreateOrOpenEvent(const WCHAR* name, bool initially_signalled,
                                             const char* what) {
  zyl::CBrevantSecAttributes attributes;
  HANDLE event = CreateEventW(attributes, TRUE, initially_signalled ? TRUE : FALSE, name);
  if (event != nullptr) return event;
  HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
  DWORD pid = GetCurrentProcessId();
  m_trace->Trace(kTypeWarning,
                 "AHC::APPHEALTHCHECK_ThreadFunc - CreateEvent %s failed: hr:0x%x, %s, PID[%d] => "
                 "try OpenEvent",
                 what, hr, ErrorText(hr).c_str(), static_cast<int>(pid));
  // Creating asks for full access, which the event's owner may not grant. Opening asks only for
  // the right to wait, which is enough for how Run and OnPollTimer use the handle.
  event = OpenEventW(SYNCHRONIZE, FALSE, name);
  if (event == nullptr) {
    hr = HRESULT_FROM_WIN32(GetLastError());
    m_trace->Trace(
        kTypeError, "AHC::APPHEALTHCHECK_ThreadFunc - OpenEvent %sfailed: hr:0x%x, %s, PID[%d]",
        initially_signalled ? "" : "RC-running ", hr, ErrorText(hr).c_str(), static_cast<int>(pid));
  }
  return event;
}

void CHealthCheckThread::Run() {
  DWORD pid = GetCurrentProcessId();
  m_trace->Trace(kTypeInfo, "AHC::APPHEALTHCHECK_ThreadFunc - START, PID[%d]",
                 static_cast<int>(pid));
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return;  // Connect sees the thread end
  // The queue exists before the thread counts as running, so that requests
  // posted right after Connect are kept.
  MSG message;
  PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);

  HANDLE deactivate = CreateOrOpenEvent(kDeactivateEventName, true, "Deactivate AHC");
  SetEvent(m_started);

  bool stopped = false;
  // When the event can be neither created nor opened, the wait is skipped and the message loop
  // starts at once.
  if (HANDLE running = CreateOrOpenEvent(kTandrelRunningEventName, false, "RC-running")) {
    // No time-out: the redundancy control may start much later; the stop
    // event ends the wait.
    HANDLE handles[2] = {m_stop, running};
    // Any result but the second handle counts as a stop, including a failed wait and the case
    // where both are signalled. Messages posted during this wait stay queued until the loop
    // starts.
    stopped = WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0 + 1;
    CloseHandle(running);
  }
  // A stop requested before the queue existed lost its quit message.
  if (!stopped && WaitForSingleObject(m_stop, 0) == WAIT_OBJECT_0) stopped = true;
  if (!stopped) {
    RunMessageLoop(deactivate);
    // The loop can end while still registered. The registration is given back here, before
    // CoUninitialize, because the COM pointer must not be used after that.
    if (m_connection) DisconnectFromTandrel();
    m_trace->Trace(kTypeWarning, "AHC::APPHEALTHCHECK_ThreadFunc - END, PID[%d]",
                   static_cast<int>(pid));
  }
  if (deactivate != nullptr) CloseHandle(deactivate);
  CoUninitialize();
}

void CHealthCheckThread::RunMessageLoop(HANDLE deactivate) {
  DWORD period = m_state->GetCheckPeriod();
  // The timers belong to the thread, not to a window, so their messages are told apart by the id
  // in wParam.
  if (period != kNoCheckPeriod) m_checkTimer = SetTimer(nullptr, 0, period, nullptr);
  m_pollTimer = SetTimer(nullptr, 0, m_settings.poll_period_ms, nullptr);

  MSG message;
  // WM_QUIT yields 0 and an error -1; the comparison with 0 ends the loop on both.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    switch (message.message) {
      case WM_TIMER:
        // An id of 0 means that no check timer is set. A leftover message of a timer already
        // killed matches neither current id and is dropped.
        if (m_checkTimer != 0 && message.wParam == m_checkTimer) {
          OnCheckTimer();
        } else if (message.wParam == m_pollTimer) {
          OnPollTimer(deactivate);
        }
        break;
      case kConnect:
        // Every poll with an active runtime posts this message, so the test makes the repeats do
        // nothing once registered.
        if (!m_connection) ConnectToTandrel();
        break;
      case kDisconnect:
        if (m_connection) DisconnectFromTandrel();
        break;
      case kSetServerState:
        RequestServerState(*m_trace, static_cast<int>(message.wParam));
        break;
      case kRestartCheckTimer:
        if (m_checkTimer != 0) KillTimer(nullptr, m_checkTimer);
        m_checkTimer = 0;
        // The period comes from the shared state, not from the message, so several quick changes
        // all end with the latest value. The new timer starts a full period from now.
        period = m_state->GetCheckPeriod();
        if (period != kNoCheckPeriod) m_checkTimer = SetTimer(nullptr, 0, period, nullptr);
        break;
      default:
        DispatchMessageW(&message);
        break;
    }
  }
  if (m_checkTimer != 0) KillTimer(nullptr, m_checkTimer);
  KillTimer(nullptr, m_pollTimer);
  m_checkTimer = m_pollTimer = 0;
}

void CHealthCheckThread::OnCheckTimer() {
  // Takes the flag, so each period needs a report of its own. With 5000 ms and a single report at
  // 1000 ms, the timer at 5000 passes and the one at 10000 turns the state to 2.
  if (m_state->TakeReportedFlag()) return;
  m_state->SetApplicationState(2, "internal timeout occurred");
  m_trace->Trace(kTypeInfo, "ApplicationHealthCheck:Module=%s:INFO=%s",
                 Narrow(ExecutableName()).c_str(),
                 "no call to SetApplicationState occured in the required time");
}

void CHealthCheckThread::OnPollTimer(HANDLE deactivate) {
  // Without the event the runtime's state is unknown, and no registration is attempted.
  if (deactivate == nullptr) return;
  // A signalled event means that the runtime is inactive. The trace lines appear only when that
  // changes, but the message is posted at every poll, which is what repeats a registration that
  // did not succeed.
  if (WaitForSingleObject(deactivate, 0) == WAIT_OBJECT_0) {
    if (m_runtimeActive)
      m_trace->Trace(kTypeInfo, "AHC::APPHEALTHCHECK_ThreadFunc - RT deactivation signaled");
    m_runtimeActive = false;
    Post(kDisconnect, 0, 0);
    CServerQuery::Instance().Allow();
  } else {
    if (!m_runtimeActive)
      m_trace->Trace(kTypeInfo, "AHC::APPHEALTHCHECK_ThreadFunc - RT activation signaled");
    m_runtimeActive = true;
    Post(kConnect, 0, 0);
  }
}

// Returns S_FALSE when this computer may not register. That is a success code, so m_connection,
// not the result, tells whether a registration exists.
HRESULT CHealthCheckThread::ConnectToTandrel() {
  if (!CServerQuery::Instance().CanConnect(*m_trace)) return S_FALSE;
  m_trace->Trace(kTypeInfo, "AHC::ConnectToTandrel - START");
  zyl::com::ComPtr<IRedundancyConnect> connection;
  HRESULT hr = CoCreateInstance(CLSID_RedundancyConnect, nullptr, CLSCTX_SERVER,
                                IID_IRedundancyConnect, connection.out_void());
  if (FAILED(hr)) {
    m_trace->Trace(kTypeError,
                   "AHC::ConnectToTandrel - IID_IRedundancyConnect CoCreateInstance failed hr=0x%x",
                   hr);
    return hr;
  }
  // The sink gets shared references to state and trace, so the control can go on calling it after
  // the application's object is gone.
  zyl::com::ComPtr<ITandrel2> sink;
  hr = CTandrel::Create(m_state, m_trace, sink.out());
  if (FAILED(hr)) {
    m_trace->Trace(kTypeError, "AHC::ConnectToTandrel - CTandrel CreateInstance failed hr=0x%x",
                   hr);
    return hr;
  }

  std::u16string executable = ExecutableName();
  SYSTEMTIME now;
  GetLocalTime(&now);
  WCHAR name[260] = {};
  // The local time sets apart several instances of one program: "Demo" at 09:05:07.042 registers
  // as "Demo090507042". A long name is cut to 259 characters.
  _snwprintf_s(name, 260, _TRUNCATE, u"%s%02d%02d%02d%03d", executable.c_str(), now.wHour,
               now.wMinute, now.wSecond, now.wMilliseconds);
  BSTR application = SysAllocString(name);
  VARIANT options;
  VariantInit(&options);
  // Only this executable passes an option value; for all others the variant stays empty.
  if (_wcsicmp(executable.c_str(), u"RaVovavar") == 0) {
    options.vt = VT_I4;
    options.lVal = RC_DONTCARE;
  }
  LONG cookie = 0;
  hr = connection->Connect(sink.get(), &cookie, application, &options);
  VariantClear(&options);
  SysFreeString(application);
  sink.reset();  // the redundancy control holds the sink now
  m_trace->Trace(
      FAILED(hr) ? kTypeError : kTypeInfo,
      "AHC::ConnectToTandrel - Connect to RC: Application=%s PID[%d], Cookie=%d, hr:0x%x",
      Narrow(name).c_str(), static_cast<int>(GetCurrentProcessId()), static_cast<int>(cookie), hr);
  // Only an accepted registration counts as connected; a refused one is
  // tried again at the next poll while the runtime stays active.
  if (SUCCEEDED(hr)) {
    m_connection = std::move(connection);
    m_cookie = cookie;
    m_registered = true;
  }
  m_trace->Trace(kTypeInfo, "AHC::ConnectToTandrel - END");
  return hr;
}

// The caller must have checked m_connection. The result of Disconnect is not looked at: the
// connection is dropped regardless, and a later poll with an active runtime registers anew with a
// new cookie.
void CHealthCheckThread::DisconnectFromTandrel() {
  m_connection->Disconnect(m_cookie);
  m_connection.reset();
  m_registered = false;
  m_trace->Trace(kTypeInfo, "AHC::DisconnectFromTandrel - PID[%d] Cookie=%d",
                 static_cast<int>(GetCurrentProcessId()), static_cast<int>(m_cookie));
  // Cleared only after the trace line, which still shows the old cookie.
  m_cookie = 0;
}

}  // namespace AHC
