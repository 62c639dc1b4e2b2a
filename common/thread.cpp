#include "common/thread.h"

#include <cstring>
#include <memory>

#include "common/com_entry.h"
#include "common/diagnosis_link.h"
#include "common/handle_util.h"
#include "common/hresult_text.h"
#include "common/thread_identity.h"
#include "platform/base/errors.h"
#include "platform/kernel/event.h"
#include "platform/kernel/thread_id.h"
#include "platform/kernel/wait.h"
#include "platform/thread/thread.h"

namespace zyl {

struct CThread::StartupRecord {
  CThread* thread = nullptr;
  int com_model = COM_MODEL_NONE;
  HANDLE started = nullptr;  // manual-reset, set when start-up is done
  HRESULT result = E_FAIL;
  bool impersonate = false;
  internal::ImpersonationToken token;
};

CThread::CThread() : m_hThread(nullptr), m_threadId(0), m_name(nullptr) {}

CThread::~CThread() {
  // No time-out: the thread may still run code of this object, which must
  // not be freed under it; it ends on the quit message.
  if (m_hThread != nullptr) Exit(0, INFINITE);
  delete[] m_name;
  m_name = nullptr;
}

HRESULT CThread::Create(int com_model, unsigned stack_size, LPSECURITY_ATTRIBUTES attributes) {
  if (IsCreated()) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
  HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (started == nullptr) return HRESULT_FROM_WIN32(GetLastError());

  auto record = std::make_unique<StartupRecord>();
  record->thread = this;
  record->com_model = com_model;
  record->started = started;
  record->impersonate = internal::CaptureImpersonation(&record->token);

  unsigned thread_id = 0;
  // Created suspended so that handle and id are stored before the thread runs.
  const uintptr_t handle = _beginthreadex(attributes, stack_size, &CThread::ThreadFunction,
                                          record.get(), CREATE_SUSPENDED, &thread_id);
  HRESULT hr;
  if (handle == 0) {
    hr = HRESULT_FROM_WIN32(GetLastError());
    if (SUCCEEDED(hr)) hr = E_FAIL;
  } else {
    m_hThread = reinterpret_cast<HANDLE>(handle);
    m_threadId = thread_id;
    ResumeThread(m_hThread);
    // No time-out: the thread signals as soon as its start-up (COM entry and
    // OnInitInstance) is done, on every path.
    WaitForSingleObject(started, INFINITE);
    hr = record->result;
  }
  CloseHandle(started);
  return hr;
}

unsigned CThread::ThreadFunction(void* parameter) {
  auto* record = static_cast<StartupRecord*>(parameter);
  CThread* self = record->thread;

  if (record->impersonate) {
    const HRESULT hr = internal::ApplyImpersonation(record->token);
    if (FAILED(hr)) {
      internal::Trace(internal::kTypeWarning, internal::kLevelThreads,
                      u"CThread_ThreadFunction - ImpersonateLoggedOnUser Failed: hr:0x%X, (%ls)",
                      hr, HResultText(hr).c_str());
    }
  }

  bool com_entered = false;
  if (record->com_model == COM_MODEL_APARTMENT || record->com_model == COM_MODEL_MULTITHREADED) {
    const HRESULT hr =
        EnterCom(record->com_model == COM_MODEL_APARTMENT ? zyl::kCoInitApartmentThreaded
                                                          : zyl::kCoInitMultithreaded);
    if (FAILED(hr)) {
      record->result = hr;
      SetEvent(record->started);
      return static_cast<unsigned>(-1);
    }
    com_entered = true;
  }

  // Creates the queue and drops anything already in it; a quit message
  // there means "stop before starting".
  bool quit = false;
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) quit = true;
  }

  unsigned exit_code = static_cast<unsigned>(-1);
  if (quit) {
    record->result = E_FAIL;
    SetEvent(record->started);
  } else {
    const HRESULT hr = self->OnInitInstance();
    record->result = hr;
    SetEvent(record->started);  // the record belongs to Create again from here
    if (SUCCEEDED(hr)) self->OnRun();
    exit_code = self->OnExitInstance();
  }
  if (com_entered) LeaveCom();
  return exit_code;
}

void CThread::Exit(DWORD exit_code, DWORD timeout_ms) {
  if (m_hThread == nullptr) return;
  PostThreadMessageW(m_threadId, WM_QUIT, 0, static_cast<LPARAM>(exit_code));
  if (GetCurrentThreadId() != m_threadId) WaitForSingleObject(m_hThread, timeout_ms);
  if (internal::IsValidHandle(m_hThread)) CloseHandle(m_hThread);
  m_hThread = nullptr;
}

void CThread::Terminate(DWORD exit_code) {
  if (IsCreated()) PostThreadMessageW(m_threadId, WM_QUIT, 0, static_cast<LPARAM>(exit_code));
}

DWORD CThread::Suspend() { return SuspendThread(m_hThread); }

DWORD CThread::Resume() { return ResumeThread(m_hThread); }

DWORD CThread::GetExitCode() const {
  DWORD code = 0;
  if (!GetExitCodeThread(m_hThread, &code)) return 0;
  return code;
}

int CThread::GetPriority() const { return GetThreadPriority(m_hThread); }

bool CThread::SetPriority(int priority) { return SetThreadPriority(m_hThread, priority) != FALSE; }

bool CThread::PostMessageZyl(UINT message, WPARAM wparam, LPARAM lparam) {
  return PostThreadMessageW(m_threadId, message, wparam, lparam) != FALSE;
}

bool CThread::IsCreated() const { return internal::IsValidHandle(m_hThread); }

void CThread::SetName(LPCWSTR name) {
  delete[] m_name;
  m_name = nullptr;
  if (name == nullptr) return;
  std::size_t length = 0;
  while (name[length] != 0) ++length;
  m_name = new WCHAR[length + 1];
  std::memcpy(m_name, name, (length + 1) * sizeof(WCHAR));
}

HRESULT CThread::OnInitInstance() { return S_OK; }

void CThread::OnRun() {
  MSG message;
  // Ends on WM_QUIT (0) and on a failed retrieval (-1).
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (!OnMessage(message)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
}

bool CThread::OnMessage(const MSG&) { return false; }

DWORD CThread::OnExitInstance() { return 0; }

}  // namespace zyl
