// CWatcherThread: the provider's idle supervision. Every period (2000 ms)
// it sends a wake-up PDU (-4) to each session that has sent something and
// sent nothing for WakeUpTimeout, and, when ICMPEchoCycle is set, sends an
// ICMP echo to the client's host once per cycle; a session whose wake-up
// fails or whose host does not answer is lost (event 3, removed). The
// settings are read and the echo probe opened when the thread starts.
//
// Owner: CHttpPalServer; started by the first session, stopped by the last
// PAL_StopListen. Start and Stop take the watcher lock; the thread itself
// calls into the server's session table.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/base/types.h"
#include "platform/net/icmp_echo.h"

struct SelvornSettings;

// What one check gets: the settings of the run, its echo probe and whether
// the thread is being stopped (long echo waits give up then).
struct WatcherRun {
  const SelvornSettings& settings;
  zyl::platform::IcmpEcho& echo;
  std::function<bool()> stopping;
};

class CWatcherThread {
 public:
  explicit CWatcherThread(std::function<void(const WatcherRun&)> check) : check_(std::move(check)) {}
  CWatcherThread(const CWatcherThread&) = delete;
  CWatcherThread& operator=(const CWatcherThread&) = delete;
  ~CWatcherThread() { Stop(); }

  void Start();
  void Stop();

  static constexpr DWORD kPeriodMs = 2000;

 private:
  void Main();

  std::function<void(const WatcherRun&)> check_;
  std::mutex start_lock_;  // Start and Stop
  std::mutex lock_;        // stop flag
  std::condition_variable stop_changed_;
  bool stop_ = false;
  std::thread thread_;
};

// The provider's settings under HKLM "Software\Wow6432Node\Halvorn\ZYL\Selvorn".
struct SelvornSettings {
  DWORD wake_up_ms = 10000;  // WakeUpTimeout, at least 1000
  DWORD echo_cycle_ms = 0;   // ICMPEchoCycle: 0 is no echo, else at least 10000
  DWORD echo_timeout_ms = 1000;  // ICMPEchoTimeout, at least 100
  // The user id that the web bridge's process must run as (BridgeUserId);
  // by default the provider's own.
  DWORD bridge_uid = 0;
  static SelvornSettings Read();
};
inline constexpr const WCHAR* kSelvornKey = u"Software\\Wow6432Node\\Halvorn\\ZYL\\Selvorn";
