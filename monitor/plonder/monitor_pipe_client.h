// QvServiceComm: the ping library's one client of the monitor pipe
// "Zyl_Monitor_X". It sends single requests (send2Service, one exchange on
// the pipe each) and, while at least one notification callback is
// registered, keeps a lasting connection whose reader hands every monitor
// notification to the registered callbacks of the notification's family.
//
// The lasting connection opens with the first registration and closes with
// the removal of the last one; only real removals count. When the monitor
// goes away while callbacks are registered, a reconnect thread opens the
// pipe again (every kReconnectPauseMs) and then tells every callback
// (MonitorCallback::onReconnected), so that host callbacks start their
// supervisions again at the new monitor.
//
// Notifications are checked before anyone reads them: at least the header,
// a length the message holds, the whole record of their family, texts
// terminated in a copy. Others are traced and dropped.
//
// Locks: the connection lock (registration, removal, (re)connecting; the
// reader never takes it) is taken before the list lock (the callback list;
// held by the reader while it delivers). Closing the connection waits for
// the reader, so it happens with the connection lock only. Callbacks run on
// the reader thread with the list lock held: they may send requests; a
// registration or removal from a callback is refused with E_UNEXPECTED
// (it would wait for its own thread).
//
// Owner: the process-wide object (QvServiceComm::Get), destroyed when the
// library is unloaded.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

#include "common/ipc/callback.h"
#include "common/ipc/pipe_client.h"
#include "monitor/vigrem/monitor_telegram.h"
#include "platform/base/types.h"

namespace plonder {

inline constexpr const WCHAR* kMonitorPipe = u"Zyl_Monitor_X";
// Trace levels of the monitor link.
inline constexpr DWORD kLevelHostCallback = 1;
inline constexpr DWORD kLevelPipe = 8;

// The base of the library's notification callbacks.
class MonitorCallback : public zyl::CCallback {
 public:
  using zyl::CCallback::CCallback;
  // The lasting connection was opened again after the monitor went away (a
  // new monitor knows nothing of earlier requests). Reconnect thread, list
  // lock held.
  virtual void onReconnected() {}
};

class QvServiceComm : private zyl::CPipeClient {
 public:
  static constexpr DWORD kRequestTimeoutMs = 2000;
  static constexpr DWORD kRetryPauseMs = 1000;
  static constexpr DWORD kReconnectPauseMs = 500;
  static constexpr DWORD kBufferSize = 16384;

  static QvServiceComm& Get();

  QvServiceComm();
  ~QvServiceComm() override;

  // Registers `callback` (not null), connecting first when it is the first
  // one (two attempts kRetryPauseMs apart). On success the object owns the
  // callback; on failure the caller keeps it. S_OK or the connect error.
  HRESULT addCallback(MonitorCallback* callback);
  // Removes and deletes a registered callback: S_OK, or the result of
  // closing the connection when it was the last one. E_INVALIDARG for one
  // that is not registered (nothing changes).
  HRESULT removeCallback(MonitorCallback* callback);
  // One request to the monitor (length from the header, 16 .. kBufferSize
  // bytes, else E_INVALIDARG): S_OK when the monitor answered, else the
  // transport's error. With `answer`, the monitor's result of the request
  // goes there (S_OK for an answer that is a record, not a result).
  static HRESULT send2Service(const void* telegram, HRESULT* answer = nullptr);

  // Registered callbacks, and whether the lasting connection stands.
  size_t registered();
  bool connected();

 private:
  void onReceiveData(const void* data, DWORD length) override;
  void onPipeError(HRESULT hr) override;
  // Connects the lasting end and waits until the monitor has taken it on
  // (one answered request). Connection lock held.
  HRESULT connectLasting();
  void reconnectLoop();
  // One attempt of the reconnect thread: true when nothing is left to do.
  bool reconnect();

  std::mutex connection_lock_;
  std::mutex list_lock_;
  std::list<MonitorCallback*> callbacks_;  // list lock
  std::atomic<bool> closing_{false};     // a close on purpose is under way
  // The reader's reply to the probe of connectLasting.
  std::mutex probe_lock_;
  std::condition_variable probe_answered_;
  bool probe_seen_ = false;
  // Reconnect thread.
  std::mutex reconnect_lock_;
  std::condition_variable reconnect_wake_;
  bool broken_ = false;
  bool ending_ = false;
  std::thread reconnect_thread_;
};

// Whether the monitor service runs on this computer (looked at most every
// kMonitorCheckMs); without it the library pings by itself and gives up a
// registration at the first failed connect.
inline constexpr DWORD kMonitorCheckMs = 250;
bool MonitorRunning();

// A host telegram of this process: opcode, family 89579, length 700, the
// address with its dotted text, the name (the dotted text when none).
void InitPingHost(vigrem::CPingHost* telegram, const WCHAR* name, uint32_t opcode, DWORD address);

}  // namespace plonder
