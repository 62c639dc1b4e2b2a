// CPALThread: the provider's thread in the multithreaded apartment. It
// makes the CWebPAL object, registers it in the running-object table as
// "!QvEWebPAL" while it runs, and carries out the sends and stops of
// callers whose threads are in a single-threaded apartment (CAction).
//
// CAction: one unit of work that runs on the calling thread or, posted, on
// the PAL thread; a posted action's caller waits for its completion.
//
// Owner: CHttpPalServer. Start and Stop come from PAL_Listen and the last
// PAL_StopListen (serialised by the server's listen lock); Post from any
// thread. The list lock guards the list and the running flag.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/base/errors.h"
#include "platform/base/types.h"

class CAction {
 public:
  virtual ~CAction() = default;
  virtual HRESULT Run() { return E_UNEXPECTED; }

  // Runs on the PAL thread: stores the result and wakes the waiting caller.
  void RunPosted();
  // The caller's wait for a posted action. Without a bound: the action
  // lives on the caller's stack and must not be left behind; the PAL thread
  // runs every action it accepted before it ends.
  HRESULT WaitForCompletion();

 private:
  std::mutex lock_;
  std::condition_variable done_changed_;
  bool done_ = false;
  HRESULT result_ = E_FAIL;
};

class CPALThread {
 public:
  CPALThread() = default;
  CPALThread(const CPALThread&) = delete;
  CPALThread& operator=(const CPALThread&) = delete;
  ~CPALThread() { Stop(); }

  // Starts the thread unless it runs; answers its start result (the
  // running-object-table registration's).
  HRESULT Start();
  // Posts the stop marker and waits for the thread.
  void Stop();
  bool Running();
  // Appends `action` while the thread runs; false otherwise.
  bool Post(CAction* action);

 private:
  void Main();

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<CAction*> actions_;  // nullptr: the stop marker
  bool running_ = false;
  bool started_ = false;
  HRESULT start_result_ = S_OK;
  std::thread thread_;
};

// Runs `action` as the exports do: on the calling thread when it can enter
// the multithreaded apartment, else on the PAL thread; when the PAL thread
// does not run either, on the calling thread all the same (its result then
// never depends on the apartment).
HRESULT RunAction(CAction* action, CPALThread* thread);
