// CAdapterNotifier: the adapter monitoring's event thread. It turns the
// kernel's routing-socket (rtnetlink) notifications into calls on its owner:
// - onCableEvent(link name) when a link's carrier (media connect state)
//   changes;
// - onIPChanged() when the IPv4 address table changes, a link appears or
//   goes away or its hardware address changes (several changes read at
//   once give one call);
// - onTimeout() after 10 s without either.
// A notification set-up that fails (or a socket that breaks) is traced and
// opened again with a growing pause (0.5 s doubling to 30 s), so events are
// never lost for good; after a reopen, or when the kernel dropped
// notifications (ENOBUFS), carrier states are compared with a fresh reading
// and the owner gets onIPChanged, since anything may have changed meanwhile.
//
// Threads: start and stop from one owner thread; the hooks run on the event
// thread, one at a time. stop() ends the thread cooperatively (it returns
// once the current hook has returned).
#pragma once

#include <future>
#include <map>
#include <string>
#include <thread>

#include "platform/base/types.h"

namespace vigrem {

class CAdapterNotifier {
 public:
  static constexpr DWORD kIdleMs = 10000;
  static constexpr DWORD kFirstRetryMs = 500;
  static constexpr DWORD kMaxRetryMs = 30000;

  CAdapterNotifier() = default;
  virtual ~CAdapterNotifier();
  CAdapterNotifier(const CAdapterNotifier&) = delete;
  CAdapterNotifier& operator=(const CAdapterNotifier&) = delete;

  // S_OK (also when running already), or the error of creating the thread.
  // On S_OK the links have been read: every change from then on reaches the
  // hooks.
  HRESULT start();
  // Ends the event thread; 0.
  HRESULT stop();
  bool isRunning() const { return m_thread.joinable(); }

  virtual void onCableEvent(const WCHAR* instanceName) { (void)instanceName; }
  virtual void onIPChanged() {}
  virtual void onTimeout() {}

 protected:
  // The socket the thread reads; tests replace it to make the set-up fail.
  virtual int openEventSocket();

 private:
  struct Link {
    std::string name;
    bool carrier = false;
    std::string address;  // hardware address bytes
  };
  // Sets `seeded` once the links have first been read.
  void userThreadProc(std::promise<void>* seeded);
  // Waits up to `ms` for the stop signal; true when stopping.
  bool waitStop(DWORD ms);
  // Reads every link; hands a carrier change of a known link to the owner
  // when `report`.
  void resync(bool report);
  // One batch of messages; false when the socket broke.
  bool readBatch(int fd);

  std::thread m_thread;
  int m_stopFd = -1;
  std::map<int, Link> m_links;  // by interface index; event thread only
};

}  // namespace vigrem
