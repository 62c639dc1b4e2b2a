// zyl::CThread: base class of worker threads with a message queue, an
// optional COM apartment, the creator's impersonation, a synchronous start-up
// handshake and a stop by quit message.
//
// A derived class overrides OnInitInstance (start-up, on the new thread),
// OnRun (default: a message loop that hands each message to OnMessage),
// OnMessage and OnExitInstance (its result is the thread's exit code).
// Create returns only after OnInitInstance has returned on the new thread,
// with its result, so work may be posted with PostMessageZyl at once.
//
// Threads: one owner thread calls Create, Exit and the destructor;
// PostMessageZyl may be called from any thread after Create. The object
// holds no lock. A derived class stops its thread (Exit) in its own
// destructor: the base destructor also stops it, but by then the derived
// part no longer exists. Not copyable: the handle and the name have one owner.
//
// Platform differences: there is no forced termination, so Terminate only
// asks the thread to end (a quit message); Suspend works only on threads that
// have not started running.
#pragma once

#include "platform/base/types.h"
#include "platform/kernel/message_queue.h"

namespace zyl {

class CThread {
 public:
  enum THREAD_COM_MODEL {
    COM_MODEL_NONE = 0,
    COM_MODEL_APARTMENT = 1,     // single-threaded apartment
    COM_MODEL_MULTITHREADED = 2  // the multithreaded apartment
  };

  CThread();
  virtual ~CThread();
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  // Starts the thread and waits until its start-up is done; the HRESULT of
  // COM entry or of OnInitInstance. HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)
  // while a thread is held.
  HRESULT Create(int com_model = COM_MODEL_NONE, unsigned stack_size = 0,
                 LPSECURITY_ATTRIBUTES attributes = nullptr);
  // Posts WM_QUIT (lParam = exit_code); unless called on the thread itself,
  // waits up to `timeout_ms` for its end; then closes the handle either way.
  void Exit(DWORD exit_code, DWORD timeout_ms);
  // Asks the thread to end (WM_QUIT with `exit_code`); the handle stays held.
  void Terminate(DWORD exit_code);
  DWORD Suspend();
  DWORD Resume();
  DWORD GetExitCode() const;
  int GetPriority() const;
  bool SetPriority(int priority);
  bool PostMessageZyl(UINT message, WPARAM wparam, LPARAM lparam);
  bool IsCreated() const;
  operator HANDLE() const { return m_hThread; }
  DWORD GetThreadId() const { return m_threadId; }
  void SetName(LPCWSTR name);
  LPCWSTR GetName() const { return m_name; }

 protected:
  virtual HRESULT OnInitInstance();
  virtual void OnRun();
  // True when the message was handled; else it is translated and dispatched.
  virtual bool OnMessage(const MSG& message);
  virtual DWORD OnExitInstance();

 private:
  struct StartupRecord;
  static unsigned ThreadFunction(void* parameter);

  HANDLE m_hThread;
  DWORD m_threadId;
  WCHAR* m_name;
};

}  // namespace zyl
