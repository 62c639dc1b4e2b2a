// CSerialPort: the null-modem cable to the partner server. It opens the
// configured COM port, sends partner telegrams as frames (the text in the
// ANSI code page followed by "#"), reassembles received frames for the
// driver and judges the cable by a ping every 5 s: a silent cable counts as
// disconnected on the fifth ping tick without a frame.
//
// The port "\\.\COMn" is opened exclusively and overlapped; the listen
// thread keeps one read and one comm-event wait pending and waits for them
// and the stop event at most 500 ms at a time; StopListen sets the stop
// event and joins it.
//
// Ownership: the module owns the one instance. Threads: the listen thread
// and the ping thread call the callbacks, under the lock that guards the
// collect buffer and the ping state; writers (the driver's threads, the
// ping, StopListen) are serialized by the write mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

#include "platform/base/types.h"
#include "redundancy/control/driver_host.h"

class CDiagnosisBase;

namespace zyl::redundancy {

class CSerialPort final : public IPartnerSerialLink {
 public:
  using PartnerInputFn = std::function<void(const WCHAR* text, size_t length, int source)>;
  using StatusFn = std::function<void(bool status, const DWORD* comm_flags)>;

  static constexpr size_t kCollectMax = 128;
  static constexpr int kMaxMissedPings = 4;
  // Without a ping timer (the owner ticks): how long after a recheck the
  // frames read still count as on their way before it. With a timer it is
  // a fifth of the ping period.
  static constexpr int kRecheckGraceMs = 1000;

  CSerialPort(const std::u16string& local_name, const std::u16string& partner_name,
              CDiagnosisBase* diagnosis = nullptr);
  ~CSerialPort();
  CSerialPort(const CSerialPort&) = delete;
  CSerialPort& operator=(const CSerialPort&) = delete;

  // Parity codes 0 even, 1 mark, 2 none, 3 odd, 4 space; stop-bits codes 0
  // one, 1 one and a half (two on this platform), 2 two.
  bool COM(int port, DWORD baud, int parity, int data_bits, int stop_bits);
  // StopListen, then the port is closed.
  void Close() override;
  // Bytes written (the frame's length) or -1.
  int Write(const std::u16string& text, bool wait);
  // `ping_ms` 0: no ping timer (the owner calls PingTick).
  bool StartListen(PartnerInputFn partner_input, StatusFn status, DWORD ping_ms = kSerialPingMs);
  void StopListen();
  void CheckDatagram(const BYTE* bytes, size_t count);
  void PingTick();
  // The line judged anew by the frames that come after the next tick: it
  // is lost on the second tick unless one came.
  void Recheck();
  bool IsOpen() const { return port_ != INVALID_HANDLE_VALUE; }
  // The comm-event flags last reported by the port.
  DWORD LastCommEvents();
  bool Connected();

  // IPartnerSerialLink.
  bool LinkUp() override { return Connected(); }
  bool Write(const std::u16string& telegram) override {
    const int written = Write(telegram, true);
    return written > 0;
  }
  void RecheckLineSoon() override { Recheck(); }
  // Signals the notify event: the listen thread reports the last comm-event
  // flags through the status callback.
  void Notify();

 private:
  void Trace(DWORD level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
  void ListenThread();
  void PingThread(DWORD period_ms);
  // Under lock_: records a change of the line's status for Deliver.
  void SetStatus(bool connected);
  // Without lock_: hands the telegrams and status changes recorded under
  // lock_ to the owner's callbacks, in the order they were recorded. The
  // callbacks take the owner's locks, and the owner calls this port under
  // them (Connected, Recheck), so they never run under lock_.
  void Deliver();
  void CheckDatagramLocked(const BYTE* bytes, size_t count);  // under lock_
  void PingTickLocked();  // takes lock_ itself around what it guards
  // The listen thread on the notify event: the status as judged and the
  // last comm-event flags to the status callback.
  void ReportCommEvents();

  const std::u16string local_name_;
  const std::u16string partner_name_;
  CDiagnosisBase* const diagnosis_;
  HANDLE port_ = INVALID_HANDLE_VALUE;
  HANDLE stop_ = nullptr;         // manual reset: ends the listen thread
  HANDLE notify_ = nullptr;       // auto reset: report the comm-event flags
  HANDLE write_event_ = nullptr;  // the write's completion (writes are serialized)

  std::mutex lock_;
  std::u16string collect_;
  bool overflow_traced_ = false;
  DWORD blocks_ = 0;
  DWORD comm_events_ = 0;
  int missed_pings_ = 0;
  bool frame_received_ = false;
  // Set by Recheck until the next ping tick or the first frame read later
  // than recheck_grace_ after it: the frames read sooner may have been on
  // their way before the partner went, so they do not show that the line
  // lives. A later one does: a live partner's ping can come just before
  // the next tick, and the tick after would be too late by a hair.
  bool recheck_interval_ = false;
  std::chrono::steady_clock::time_point recheck_at_;
  std::chrono::milliseconds recheck_grace_{kRecheckGraceMs};
  bool connected_ = false;
  PartnerInputFn partner_input_;
  StatusFn status_;
  // Recorded under lock_ for Deliver: a telegram (text), a status change,
  // or the status with the comm-event flags (Notify).
  struct Pending {
    bool is_status;
    bool status;
    std::u16string text;
    bool has_flags = false;
    DWORD flags = 0;
  };
  std::vector<Pending> pending_;
  std::mutex deliver_lock_;  // one Deliver at a time, so the order holds

  std::timed_mutex write_lock_;
  std::thread listen_thread_;
  std::thread ping_thread_;
  std::mutex ping_lock_;
  std::condition_variable ping_wake_;
  bool ping_stop_ = false;
  std::atomic<bool> listening_{false};
};

}  // namespace zyl::redundancy
