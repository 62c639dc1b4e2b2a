#include "transport/http/client/wait_objects.h"

#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/base/handle_table.h"
#include "platform/thread/thread.h"

CWaitObject::~CWaitObject() {
  if (handle_ != nullptr) CloseHandle(handle_);
}

DWORD CWaitObject::Wait(DWORD milliseconds) {
  if (handle_ == nullptr) return 0;
  return WaitForSingleObject(handle_, milliseconds);
}

CPALEvent::CPALEvent() { handle_ = CreateEventW(nullptr, TRUE, FALSE, nullptr); }

void CPALEvent::Set() {
  if (handle_ != nullptr) SetEvent(handle_);
}

void CPALEvent::Reset() {
  if (handle_ != nullptr) ResetEvent(handle_);
}

CThread::CThread() { handle_ = CreateThread(nullptr, 0, &CThread::Start, this, CREATE_SUSPENDED, nullptr); }

void CThread::Resume() {
  if (handle_ != nullptr) ResumeThread(handle_);
}

DWORD CThread::Start(void* self) {
  static_cast<CThread*>(self)->Run();
  return 0;
}
