// CAppChecker: supervision of the applications registered through the
// monitor pipe. One record per application in the application map
// "Global\PingServer-ApplicationMap" (512 applications, keyed by name); a
// check thread looks every second whether each supervised application's
// process still runs and whether it reported within its time-out, and every
// change of an application's status is announced through onAppStateChanged.
//
// Who may do what (the pipe's peer credentials): a process registers only
// itself (the record's application process id must be the sender's); status
// reports and the removal come from the process that registered; the
// superuser may do all of it. Process handles are kept in this process only;
// the handle field of a record is written for its readers and never read
// back.
//
// Announcements are made after the map's mutex is released (so that no
// reader of the map waits for a pipe client), in the order of the changes.
//
// Threads: the record operations from pipe threads, the check from the check
// thread. Each operation holds the object's lock for its whole run (taken
// before the map's mutex, which is held only while the map is touched).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ipc/shm_str_hash.h"
#include "monitor/vigrem/monitor_dispatch.h"

namespace vigrem {

inline constexpr const WCHAR* kApplicationMapName = u"Global\\PingServer-ApplicationMap";

class CShmAppMap : public zyl::CShmStrHash<WCHAR, 128, CApplication> {
 public:
  static constexpr int kCapacity = 512;
  CShmAppMap();
};

class CAppChecker {
 public:
  static constexpr DWORD kCheckPeriodMs = 1000;
  using TickSource = std::function<DWORD()>;

  // `tick` gives the millisecond tick count (GetTickCount unless a test
  // injects another clock).
  explicit CAppChecker(TickSource tick = {});
  virtual ~CAppChecker();
  CAppChecker(const CAppChecker&) = delete;
  CAppChecker& operator=(const CAppChecker&) = delete;

  // The owner's announcement of a changed record.
  virtual void onAppStateChanged(const CApplication& record) { (void)record; }

  HRESULT registerApp(const CApplication& telegram, const PipePeer& peer);
  HRESULT unregisterApp(const WCHAR* name, const PipePeer& peer);
  HRESULT setAppStatus(const WCHAR* name, DWORD status, const PipePeer& peer);
  HRESULT getAppStatus(const WCHAR* name);

  // The check thread: started once, stopped cooperatively.
  HRESULT startChecking();
  HRESULT stopChecking();
  bool isChecking() const { return m_thread.joinable(); }
  // One round of checks (the check thread's work, callable by tests).
  void checkApplications();

 private:
  struct Announcements;
  // Updates the record; true (and the record queued) when the status changed.
  bool fireNewState(CApplication& record, uint32_t code, uint32_t status, Announcements& out);
  void supervise(CApplication& record, DWORD pid);
  void release(CApplication& record);
  void announce(Announcements& out);
  bool mayChange(const CApplication& record, const PipePeer& peer) const;

  TickSource m_tick;
  CShmAppMap m_map;
  std::mutex m_lock;  // one operation at a time; before the map's mutex
  std::map<std::u16string, HANDLE> m_handles;
  std::thread m_thread;
  HANDLE m_hStop = nullptr;
};

}  // namespace vigrem
