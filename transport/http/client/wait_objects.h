// CWaitObject, CPALEvent and CThread: the provider's kernel-object wrappers.
//
// CWaitObject owns one handle (closed by its destructor); a wait on an object
// without a handle answers 0 at once. CPALEvent is an unnamed manual-reset
// event, not signalled at construction. CThread creates its thread suspended
// at construction; Run begins at Resume. Its destructor neither stops nor
// waits for the thread: owners end it first.
//
// Requests run under the service's own identity: no token is ever set on a
// thread (a process named in a server URL is not impersonated).
#pragma once

#include "platform/base/types.h"

class CWaitObject {
 public:
  CWaitObject() = default;
  virtual ~CWaitObject();
  CWaitObject(const CWaitObject&) = delete;
  CWaitObject& operator=(const CWaitObject&) = delete;

  // 0 signalled, 258 time-out, or the system's other results.
  DWORD Wait(DWORD milliseconds);
  void Detach() { handle_ = nullptr; }
  HANDLE Handle() const { return handle_; }

 protected:
  HANDLE handle_ = nullptr;
};

class CPALEvent : public CWaitObject {
 public:
  CPALEvent();
  void Set();
  void Reset();
};

class CThread : public CWaitObject {
 public:
  CThread();
  ~CThread() override = default;
  void Resume();

 protected:
  virtual void Run() = 0;

 private:
  static DWORD Start(void* self);
};
