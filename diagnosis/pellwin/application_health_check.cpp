/*
 * Connects an application's calls with a state object and a health-check thread that are both
 * shared and may live longer than the application's object. State calls go straight to the shared
 * state, while requests for the thread are posted as messages under the state's lock. Connect and
 * Disconnect hand m_thread over under that lock and wait outside it. Whoever empties m_thread also
 * stops the thread and gives back the exception filter. Locks nest in the order export lock, state
 * lock, filter lock.
 */
#include "diagnosis/pellwin/application_health_check.h"

#include <atomic>
#include <mutex>

#include "diagnosis/pellwin/diagnosis_binding.h"
#include "diagnosis/pellwin/health_check_settings.h"
#include "diagnosis/pellwin/health_check_thread.h"
#include "diagnosis/pellwin/health_state.h"
#include "platform/base/environment.h"
#include "platform/service/crash_handler.h"

namespace {

// The process's current object and its state (read by the exception
// filter, which runs in a signal handler: atomics only).
std::atomic<CApplicationHealthCheck*> g_current{nullptr};
std::atomic<AHC::CHealthState*> g_currentState{nullptr};

// The filter is installed while any object is connected.
std::mutex g_filterLock;  // guards g_filterUsers, g_previousFilter changes
// Goes up once per connected object and down once when its m_thread is taken away.
int g_filterUsers = 0;
std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_previousFilter{nullptr};

// The object made by ConnectToApplicationHealthCheck.
std::mutex g_exportLock;  // serialises the C exports
// Owned here, and the only object that the disconnect export deletes.
CApplicationHealthCheck* g_exportObject = nullptr;

// Marks the current object's state as crashed, then passes the exception on to the filter that was
// installed before, so that one still has its say.
LONG HealthCheckExceptionFilter(EXCEPTION_POINTERS* info) {
  if (AHC::CHealthState* state = g_currentState.load()) state->MarkCrashed();
  if (LPTOP_LEVEL_EXCEPTION_FILTER previous = g_previousFilter.load()) return previous(info);
  return EXCEPTION_CONTINUE_SEARCH;
}

void InstallFilter() {
  std::lock_guard<std::mutex> guard(g_filterLock);
  // Only the first user swaps the filter. A second swap would store this very filter as the
  // previous one, and it would then call itself without end.
  if (g_filterUsers++ == 0)
    g_previousFilter.store(SetUnhandledExceptionFilter(&HealthCheckExceptionFilter));
}

void RemoveFilter() {
  std::lock_guard<std::mutex> guard(g_filterLock);
  // The last user puts the earlier filter back. A call without a matching InstallFilter would
  // upset the count for other connected objects.
  if (--g_filterUsers == 0) SetUnhandledExceptionFilter(g_previousFilter.exchange(nullptr));
}

int Pid() { return static_cast<int>(GetCurrentProcessId()); }

}  // namespace

CApplicationHealthCheck::CApplicationHealthCheck(bool AutomaticConnect, DWORD dwTimeout)
    : m_trace(AHC::CDiagnosisBinding::Acquire()),
      m_state(std::make_shared<AHC::CHealthState>(dwTimeout)) {
  m_trace->Trace(AHC::kTypeInfo, "AHC::c'tor - AutomaticConnect:%d, dwTimeout:%d, PID[%d]",
                 AutomaticConnect ? 1 : 0, static_cast<int>(dwTimeout), Pid());
  // Published before Connect installs the filter, so a crash right afterwards finds this state. A
  // later object takes over both pointers from an earlier one.
  g_currentState.store(m_state.get());
  g_current.store(this);
  if (AutomaticConnect) Connect();
}

CApplicationHealthCheck::~CApplicationHealthCheck() {
  m_trace->Trace(AHC::kTypeInfo, "AHC::d'tor - PID[%d]", Pid());
  if (IsConnected()) Disconnect();
  CApplicationHealthCheck* self = this;
  // Clears the pointers only if this object is still the current one. With A made before B,
  // destroying A leaves B current; destroying B leaves no current object, even if A still exists.
  if (g_current.compare_exchange_strong(self, nullptr)) g_currentState.store(nullptr);
}

// The lock is held from the test of m_thread until it is set, so two callers cannot both start a
// thread. From then on IsConnected answers true, even while this call still waits for the thread
// to run.
bool CApplicationHealthCheck::Connect() {
  std::shared_ptr<AHC::CHealthCheckThread> thread;
  m_state->Lock();
  if (m_thread) {
    m_state->Unlock();
    m_trace->Trace(AHC::kTypeInfo, "AHC::Connect - already connected,PID[%d]", Pid());
    return false;
  }
  m_trace->Trace(AHC::kTypeInfo, "AHC::Connect - PID[%d]", Pid());
  // The time-outs are read anew for each start, so changed registry values apply from the next
  // Connect.
  HRESULT hr =
      AHC::CHealthCheckThread::Start(m_state, m_trace, AHC::HealthCheckSettings::Read(), &thread);
  if (SUCCEEDED(hr)) {
    m_thread = thread;
    InstallFilter();
  }
  m_state->Unlock();
  if (FAILED(hr)) {
    m_trace->Trace(AHC::kTypeError, "AHC::Connect - thread start failed hr:0x%x, PID[%d]", hr,
                   Pid());
    return false;
  }
  if (!thread->WaitUntilRunning()) {
    // It could not enter COM, or did not run in time: stop it and stay not
    // connected, unless a Disconnect took it meanwhile.
    m_trace->Trace(AHC::kTypeError, "AHC::Connect - health-check thread did not start, PID[%d]",
                   Pid());
    m_state->Lock();
    // If m_thread is no longer this thread, a Disconnect has emptied it and has done the stop and
    // the RemoveFilter itself. Doing them here again would count one filter user down twice.
    bool ours = m_thread == thread;
    if (ours) m_thread.reset();
    m_state->Unlock();
    if (ours) {
      thread->RequestStop();
      RemoveFilter();
    }
    return false;
  }
  m_trace->Trace(AHC::kTypeInfo, "AHC::Connect - succeess, PID[%d]", Pid());
  return true;
}

bool CApplicationHealthCheck::Disconnect() {
  m_trace->Trace(AHC::kTypeInfo, "AHC::Disconnect - BEGIN, PID[%d]", Pid());
  m_state->Lock();
  // Taking the pointer under the lock makes one of several simultaneous callers the one that
  // cleans up; the others find it empty. The local reference keeps the handles open during the
  // wait below.
  std::shared_ptr<AHC::CHealthCheckThread> thread = std::move(m_thread);  // leaves it empty
  m_state->Unlock();
  if (thread) {
    thread->RequestStop();
    RemoveFilter();
    // Waited for without the lock: the thread takes it for its check timer.
    if (!thread->IsCurrentThread() && !thread->WaitForEnd()) {
      m_trace->Trace(
          AHC::kTypeWarning,
          "AHC::Disconnect - thread %d did not end in time, left to end on its own, PID[%d]",
          static_cast<int>(thread->ThreadId()), Pid());
    }
  }
  m_trace->Trace(AHC::kTypeInfo, "AHC::Disconnect - END, PID[%d]", Pid());
  return false;
}

void CApplicationHealthCheck::SetApplicationState(QVAPPSTATEENUM state, const char* text) {
  m_state->SetApplicationState(state, text);
}

QVAPPSTATEENUM CApplicationHealthCheck::GetApplicationState() const {
  return static_cast<QVAPPSTATEENUM>(m_state->GetApplicationState());
}

// Only posts the request and returns. The value that GetServerState reports is not changed here.
// Holding the lock keeps m_thread from being taken away during the post.
void CApplicationHealthCheck::SetServerState(QVSERVERSTATEENUM state) {
  m_state->Lock();
  if (m_thread) m_thread->Post(AHC::kSetServerState, static_cast<WPARAM>(state), 0);
  m_state->Unlock();
}

QVSERVERSTATEENUM CApplicationHealthCheck::GetServerState() const {
  return static_cast<QVSERVERSTATEENUM>(m_state->GetServerState());
}

void CApplicationHealthCheck::SetCheckTimer(DWORD ms) {
  m_state->Lock();
  if (m_thread) {
    // The period is stored before the message is posted, because the thread reads it from the
    // shared state when it handles the message.
    m_state->SetCheckPeriod(ms);
    m_thread->Post(AHC::kRestartCheckTimer, 0, 0);
  }
  m_state->Unlock();
}

DWORD CApplicationHealthCheck::GetTimeout() const { return m_state->GetCheckPeriod(); }

bool CApplicationHealthCheck::IsConnected() const {
  m_state->Lock();
  bool connected = m_thread != nullptr;
  m_state->Unlock();
  return connected;
}

// Takes the same flag that the thread's check timer takes, so a report consumed here no longer
// counts for the running check period.
bool CApplicationHealthCheck::IsSetApplicationStateCalled() { return m_state->TakeReportedFlag(); }

// Calls into the redundancy control directly on the calling thread, which therefore needs COM to
// be initialised.
void CApplicationHealthCheck::OnSetServerState(QVSERVERSTATEENUM state) {
  AHC::RequestServerState(*m_trace, state);
}

void CApplicationHealthCheck::InternalSetServerState(QVSERVERSTATEENUM state) {
  m_state->SetServerState(state);
}

DWORD CApplicationHealthCheck::GetCommunicationThreadId() const {
  m_state->Lock();
  DWORD id = m_thread ? m_thread->ThreadId() : 0;
  m_state->Unlock();
  return id;
}

bool CApplicationHealthCheck::IsRegisteredWithControl() const {
  m_state->Lock();
  const bool registered = m_thread != nullptr && m_thread->Registered();
  m_state->Unlock();
  return registered;
}

const char* CApplicationHealthCheck::GetErrorText() const { return m_state->ErrorText(); }

void CApplicationHealthCheck::Lock() { m_state->Lock(); }

void CApplicationHealthCheck::Unlock() { m_state->Unlock(); }

// The export lock covers test and creation, so two callers cannot make two objects. It stays held
// while Connect waits for the thread, so other export calls wait too. A failed connect keeps the
// object, and the next call tries again.
extern "C" bool ConnectToApplicationHealthCheck() {
  std::lock_guard<std::mutex> guard(g_exportLock);
  CApplicationHealthCheck* current = g_current.load();
  if (current == nullptr) {
    g_exportObject = new CApplicationHealthCheck(true, CApplicationHealthCheck::kNoTimeout);
    current = g_exportObject;
  } else if (!current->IsConnected()) {
    current->Connect();
  }
  return current->IsConnected();
}

extern "C" void DisconnectFromApplicationHealthCheck() {
  std::lock_guard<std::mutex> guard(g_exportLock);
  CApplicationHealthCheck* current = g_current.load();
  if (current != nullptr && current == g_exportObject) {
    // The destructor disconnects and, as this object is the current one, also clears g_current, so
    // the next connect call makes a new object.
    delete g_exportObject;
    g_exportObject = nullptr;
  } else if (current != nullptr) {
    current->Disconnect();
  }
}
