// LocalServer: the class table and module of a COM server program (a
// local server), for its "RegServer" / "UnregServer" switches and its run.
//
//   zyl::com::LocalServer server(kClasses, &kLibrary, &kAppId);
//   if (LocalServer::HasSwitch(argc, argv, "RegServer"))
//     return server.RegisterServer();
//   server.RegisterClassObjects(CLSCTX_LOCAL_SERVER);  // all at once
//   server.WaitUntilUnused(bound);   // or a main loop ended by the
//                                    // module's last-unlock handler
//   server.RevokeClassObjects();
//
// Registration writes every class with LocalServer32 = the program's path
// (and the AppID named on each class), the ProgIDs, the AppID and the type
// library; unregistration removes the same. The class objects registered
// with COM do not lock the module: the program's lifetime is that of its
// objects and LockServer locks, and the module's last-unlock handler tells
// the program to end. A program that COM activation started ("-Embedding")
// is told so too (the same handler) when no client has been connected to
// it for a while or its instance's directory is gone, whatever locks
// remain (activation.h, SetLocalServerEndHandler).
//
// Ownership: one object per program, living for the program's run; the
// class table must outlive it. Threads: RegisterClassObjects and
// RevokeClassObjects from the thread that runs the server's apartment;
// the rest from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/comkit/inproc_server.h"

namespace zyl::com {

class LocalServer {
 public:
  LocalServer(std::span<const ClassEntry> classes, const TypeLibrary* type_lib = nullptr,
              const AppIdRegistration* app_id = nullptr);
  ~LocalServer() { RevokeClassObjects(); }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  Module& module() { return module_; }

  // Whether argv[1..argc) holds the switch `name` as "-name" or "/name",
  // in any letter case.
  static bool HasSwitch(int argc, const char* const* argv, const char* name);

  // Stops at the first failure and removes what it wrote.
  HRESULT RegisterServer(const std::u16string& program_path);
  // Registers the running program.
  HRESULT RegisterServer();
  HRESULT UnregisterServer();

  // Registers one class object per class for `context` (REGCLS_MULTIPLEUSE,
  // suspended until all are in, then resumed together). On failure the
  // ones already registered are revoked.
  HRESULT RegisterClassObjects(DWORD context);
  void RevokeClassObjects();

  // Waits, at most `bound`, until the module's last object and lock have
  // gone (also when that was before the call, as long as no object or lock
  // has been handed out again since); true when they have. A program
  // that was never used waits the whole bound; one that replaced the
  // module's last-unlock handler must end its loop from its own handler.
  // From its call on, the program ends with its last object: that moment
  // suspends the class objects (CoSuspendClassObjects), so that a client
  // asking later reaches the next server.
  bool WaitUntilUnused(std::chrono::milliseconds bound);

 private:
  // With unused_lock_ held, once the program ends with its last object.
  void EndIfStillUnusedLocked();

  std::span<const ClassEntry> classes_;
  const TypeLibrary* type_lib_;
  const AppIdRegistration* app_id_;
  // Before the module: its last-unlock handler uses them.
  std::mutex unused_lock_;  // guards unused_
  std::condition_variable unused_changed_;
  bool unused_ = false;
  bool ends_when_unused_ = false;  // guarded by unused_lock_
  bool told_to_end_ = false;       // by activation, whatever locks remain; guarded by unused_lock_
  Module module_;
  std::vector<DWORD> cookies_;  // of the registered class objects
};

}  // namespace zyl::com
