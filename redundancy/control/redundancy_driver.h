// CRedundancyDriver: the state machine of one server of a redundant pair.
//
// It takes every input that bears on the choice of master (runtime, AS
// count, the four partner links, terminal-bus adapter, multi-clients,
// requests of administrators and applications, partner telegrams), decides
// the internal state, negotiates with the partner over partner telegrams,
// postpones a fault while the partner is not stable, isolates and reboots
// the server on fault when configured, and raises the redundancy alarms.
//
// Ownership: the module creates one driver when redundancy starts and
// deletes it when redundancy stops; the driver never owns the host or the
// partner channels. Threads: inputs come from any thread; the negotiate,
// transition and partner-update queues and the fault worker run the
// follow-up work (CDriverThreads, or a test's queues); the pacer runs every
// CooldownTime ms on the multimedia timer thread (or by hand in tests).
//
// Locks: the object lock of CRedundancyEval (re-entrant) guards every field;
// inputs post their follow-up messages while holding it, so the transition
// thread sees them in the order of the state changes. The fault actions, the
// wait before them and every channel send run without it. The alarm lock
// guards only the alarm state and is taken after the object lock, never
// before. TrySetState calls are serialized by their own mutex, taken before
// the object lock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/types.h"
#include "redundancy/control/counselor.h"
#include "redundancy/control/driver_host.h"
#include "redundancy/control/driver_queues.h"
#include "redundancy/control/redundancy_eval.h"
#include "redundancy/control/sample.h"

namespace zyl::redundancy {

// Source of a partner telegram.
enum PartnerSource : int {
  SOURCE_RPC_CLIENT = 0,
  SOURCE_RPC_SERVER = 1,
  SOURCE_RPC = 2,
  SOURCE_SERIAL = 3,
  SOURCE_REDU_LAN = 4,
};

// The version from which a peer understands the postponed-fault states.
constexpr DWORD kVersionWithPostponedStates = 0x0701FFFF;

// Whether a value, state, AS, WMI or version telegram with sequence number
// `sequence` repeats one already taken, `last` being the last taken.
bool IsOldSequence(DWORD last, DWORD sequence);

// A redundancy LAN is configured: its "MAC" setting is longer than 12
// characters.
bool RedundancyLanConfigured();

struct DriverEnvironment {
  IDriverHost* host = nullptr;
  // Null: the driver runs its queues on threads of its own.
  IDriverQueues* queues = nullptr;
  // The millisecond tick; null: GetTickCount.
  std::function<DWORD()> tick;
  // True: no multimedia timer; the owner calls Pacer.
  bool hand_paced = false;
  // Wait between entering fault and announcing it (and the fault actions).
  DWORD fault_delay_ms = 1000;
  // Thread of the diagnosis writer (0: none).
  DWORD diag_thread_id = 0;
  // Signalled while a fault is postponed; empty: an unnamed event.
  std::u16string postponed_event_name = u"Global\\Tandrel:FAULT_PostPoned";
};

// Driver settings, read and clamped at construction, written back at the end.
struct DriverSettings {
  DWORD CooldownTime = 2000;
  int SampleSize = 6;
  double FreqLevel = 1.001;
  double ASFreqLevel = 1.001;
  BYTE UptimeTiggerPeriod = 2;
};

class CRedundancyDriver : public CRedundancyEval {
 public:
  CRedundancyDriver(int default_state, DriverEnvironment environment);
  ~CRedundancyDriver() override;

  // Inputs.
  void InternalInput(int state, bool notify_partner, bool force);
  void OstlinInput(bool running) override;
  void ASInput(DWORD count, LONG providers) override;
  void SerInput(bool ok) override;
  void ReduLanInput(bool ok) override;
  void UptimeInput(bool saturate) override;
  // Link arguments: -1 unchanged, else connected when not 0 and `network`.
  void RPCInput(int s2p, int c2p, int count, bool network);
  void PartnerInput(const WCHAR* text, size_t length, int source);
  HRESULT TrySetState(int state, DWORD wait_periods, const std::u16string& originator,
                      const std::u16string& reason);
  int CheckASPref();
  bool ApplyPostponedFault();
  void SetPending() { m_lPending.fetch_add(1); }
  void ResetPending() {
    m_lPending.store(0);
    m_lPendingTotal.store(0);
  }

  // The partner announced its shutdown (true) or was heard again (false);
  // the RPC handler reports both.
  void CounselorUpdate(bool partner_shutdown);

  // Alarms and link callbacks.
  void OnRedundancyOk();
  void OnRedundancyFault();
  void ReportLinkStatus();
  static void SerialCB(bool status, const DWORD* comm_flags, CRedundancyDriver* driver);
  static void ReduLanStatus(bool status, CRedundancyDriver* driver);
  // The two process-wide report flags of each link callback start again as
  // after process start (a new redundancy start, and tests).
  static void ResetCableReports();

  // One tick of the pacer.
  void Pacer();
  // Runs one queued message; the queues call it on their threads.
  void HandleMessage(DriverQueue queue, DriverMessage& message);

  // Getters and setters for the module and the administration.
  int ExtendedState(DWORD peer_version) const;
  bool FaultPostponed() const;
  bool PartnerFaultPostponed() const;
  bool PartnerValidated() const;
  // The tick at which the current postponement began (0: none), and its
  // end for the once-per-postponement report.
  DWORD PostponeTick() const;
  void ClearPostponeTick();
  bool ValueNegotiating() const;
  bool ASNegotiating() const;
  bool ValueStable() const;
  bool ASStable() const;
  // The change frequencies of the value and AS samples, as last measured.
  double ValueFrequency() const;
  double ASFrequency() const;
  WORD AnswerHold() const;
  DWORD Committed() const;
  void AddCommitted(DWORD bits);
  void SetDisconnectCountdown(int ticks);
  int DisconnectCountdown() const;
  void SetASUnstable(bool unstable);
  void SetASCheckRequest(bool request);
  int ASPref() const;
  const DriverSettings& Settings() const { return settings_; }
  // Messages that could not be posted (each was traced).
  DWORD LostMessages() const { return lost_messages_.load(); }
  // The partner's name from its last telegram (lower case).
  std::u16string PartnerName() const;
  // -1 in fault (unless standalone by configuration), 0 while the value is
  // unstable or negotiated, else the value comparison. Under the lock.
  int ComparisonValue() const;
  // The cable is one link both servers share, but each judges it on its own
  // ping ticks: for up to a ping period one counts it in its value and the
  // other does not. Where a cable is configured, for a settle period after
  // either value changed by the cable's weight (this server's as it sends
  // it, the partner's as it arrives, so that both periods begin together), a
  // comparison that the cable's share alone decides counts as a tie on both
  // servers, whichever of them counts the cable; then the values are
  // compared as they stand. The period covers two ping periods for the other
  // end to judge the cable and the time its changed value needs to become
  // stable (a full value sample of pacer ticks) before it is sent.
  DWORD SharedLinkSettleMs() const;

 private:
  void TraceF(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  bool Post(DriverQueue queue, UINT message, WPARAM wparam = 0, LPARAM lparam = 0,
            std::shared_ptr<const NegotiatePayload> payload = nullptr);
  bool PostMain(UINT message, WPARAM wparam);
  void PostDiag();
  DWORD Tick() const;

  int StateTransition(int cmp, bool link, int partner_state, int requested_state);
  bool HasPartnerLinkSeen();
  // A value changed by the cable's weight: starts the settle period.
  void SharedLinkChanged();
  // Whether a value went from `before` to `now` by the cable's weight (both
  // known, that is not 0).
  bool ChangedByCable(double before, double now) const;
  // This server's value goes to the partner: a change by the cable's weight
  // starts the settle period here, as its arrival does at the partner.
  void ValueToPartner();
  void LossRule(bool link_before, const char* trace_format);
  void RunFaultActions();
  void Negotiate(DWORD type, const NegotiatePayload& payload);
  void Transition(DriverMessage& message);
  void UpdatePartner(DWORD flags, LPARAM argument);
  // Whether a value, state, AS, WMI or version telegram is old; Take
  // records one that was not.
  bool IsOld(DWORD type, DWORD sequence) const;
  void Take(DWORD type, DWORD sequence);
  std::u16string Text(const char* ascii) const;

  DriverEnvironment env_;
  IDriverHost* const host_;
  DriverSettings settings_;
  std::unique_ptr<CDriverThreads> own_queues_;
  IDriverQueues* queues_ = nullptr;
  std::unique_ptr<CSample> value_sample_;
  std::unique_ptr<CSample> as_sample_;
  std::unique_ptr<CCounselor> counselor_;
  UINT pacer_timer_ = 0;

  bool m_bFaultPostponed = false;
  bool m_bPartnerFaultPostponed = false;
  bool m_bPartnerValidated = false;
  DWORD m_dwPostponeTick = 0;
  LONG m_nSequence = 1;
  DWORD m_nLastPartnerSeq = static_cast<DWORD>(-2);
  // The last number taken of each kind of sequenced telegram (value, state,
  // AS, WMI, version), -2 for none yet.
  DWORD last_kind_seq_[5] = {static_cast<DWORD>(-2), static_cast<DWORD>(-2),
                             static_cast<DWORD>(-2), static_cast<DWORD>(-2),
                             static_cast<DWORD>(-2)};
  HANDLE m_hStateReached = nullptr;
  HANDLE m_hStateCancelled = nullptr;
  std::timed_mutex m_hSetStateMutex;
  int m_eTargetState = 0;
  HANDLE m_hFaultPostponedEvent = nullptr;
  bool m_bValueNegotiating = false;
  bool m_bValueUnstable = true;
  bool m_bASNegotiating = false;
  bool m_bASUnstable = true;
  bool m_bASCheckRequest = false;
  DWORD m_dwPending = 0;
  DWORD m_dwCommitted = 0;
  DWORD m_nValueRetries = 0;
  DWORD m_nASRetries = 0;
  int m_nDisconnectCountdown = -1;
  WORD m_nAnswerHold = 0;
  WORD m_nTickCounter = 0;
  int m_eASPref = 0;
  double last_value_[2] = {0, 0};
  WORD last_state_[2] = {0, 0};
  // The partner's state held was taken from the pair in last_state_; false
  // once it was forgotten (no partner link), so that the next state
  // telegram is negotiated even when it repeats that pair.
  bool last_state_held_ = false;
  DWORD last_as_[2] = {0, 0};
  double m_dValueFreq = 0;
  // The last change of a value by the cable's weight (see ComparisonValue),
  // and whether a comparison was held since.
  bool m_bSharedLinkSettling = false;
  DWORD m_dwSharedLinkTick = 0;
  mutable bool m_bSharedLinkHeld = false;
  // This server's value as last sent to the partner (0 while no partner
  // link exists, as the partner's value is then).
  double m_dSentValue = 0;
  double m_dASFreq = 0;
  std::atomic<LONG> m_lPending{0};
  std::atomic<LONG> m_lPendingTotal{0};
  std::mutex alarm_lock_;
  int m_eAlarmState = 0;
  std::u16string partner_name_;
  std::atomic<DWORD> lost_messages_{0};
};

}  // namespace zyl::redundancy
