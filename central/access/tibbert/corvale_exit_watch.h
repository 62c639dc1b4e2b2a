// CorvaleExitWatch: one watch per process of the central communication
// client's exit mutex, for every connection that goes through that client,
// in place of one wait on its own handle of the mutex per connection.
//
// A connection module adds itself when it starts to go through the client
// and removes itself when it stops; when the client's process ends (the
// mutex is released or found abandoned) every module added is told once
// (CCALClientModul::OnCorvaleExit) and is no longer in the watch: one that
// goes through a new client process adds itself again.
//
// Threads: Add and Remove from any thread; the watch's own thread tells the
// modules, holding the watch's lock, so a module that has been removed is
// never told afterwards.
#pragma once

#include <mutex>
#include <unordered_set>

#include "platform/base/types.h"

class CCALClientModul;

class CorvaleExitWatch {
 public:
  static CorvaleExitWatch& Instance();

  // False when the client's exit mutex cannot be opened (no client runs).
  bool Add(CCALClientModul* module);
  void Remove(CCALClientModul* module);

 private:
  CorvaleExitWatch() = default;
  static DWORD ThreadProc(void* self);
  void Run();

  std::mutex lock_;
  std::unordered_set<CCALClientModul*> modules_;
  HANDLE mutex_ = nullptr;   // open while modules are watched or it has not fired
  HANDLE changed_ = nullptr;  // auto reset: mutex_ was opened
  bool started_ = false;
};
