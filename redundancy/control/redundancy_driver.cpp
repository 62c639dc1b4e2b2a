#include "redundancy/control/redundancy_driver.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "common/brevant_sec_attributes.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/win_time.h"
#include "platform/kernel/event.h"
#include "platform/kernel/message_queue.h"
#include "platform/kernel/wait.h"
#include "platform/registry/registry_api.h"
#include "platform/thread/multimedia_timer.h"
#include "redundancy/control/tandrel_settings.h"
#include "redundancy/control/telegram/partner_info.h"

namespace zyl::redundancy {
namespace {

const char* QueueName(DriverQueue queue) {
  switch (queue) {
    case DriverQueue::kNegotiate:
      return "negotiate";
    case DriverQueue::kTransition:
      return "transition";
    case DriverQueue::kPartnerUpdate:
      return "partner update";
    default:
      return "fault worker";
  }
}

void CALLBACK_Pacer(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
  reinterpret_cast<CRedundancyDriver*>(user)->Pacer();
}

DriverSettings ReadDriverSettings() {
  DriverSettings s;
  s.CooldownTime = ReadSettingDword(u"CooldownTime", 2000);
  if (s.CooldownTime < 1000 || s.CooldownTime > 30000) s.CooldownTime = 2000;
  int32_t size = 6;
  if (ReadSettingBytes(u"SampleSize", &size, sizeof(size))) s.SampleSize = size;
  if (s.SampleSize < 5) s.SampleSize = 5;
  double level = 1.001;
  if (ReadSettingBytes(u"FreqLevel", &level, sizeof(level))) s.FreqLevel = level;
  // NaN fails every comparison: treat it as too low.
  if (!(s.FreqLevel >= 1.000001)) s.FreqLevel = 1.000001;
  if (ReadSettingBytes(u"ASFreqLevel", &level, sizeof(level))) s.ASFreqLevel = level;
  BYTE period = 2;
  if (ReadSettingBytes(u"UptimeTiggerPeriod", &period, 1)) s.UptimeTiggerPeriod = period;
  s.UptimeTiggerPeriod = std::clamp<BYTE>(s.UptimeTiggerPeriod, 2, 20);
  return s;
}

void WriteDriverSettings(const DriverSettings& s) {
  WriteSettingDword(u"CooldownTime", s.CooldownTime);
  const int32_t size = s.SampleSize;
  WriteSetting(u"SampleSize", REG_BINARY, &size, sizeof(size));
  WriteSetting(u"FreqLevel", REG_BINARY, &s.FreqLevel, sizeof(double));
  WriteSetting(u"ASFreqLevel", REG_BINARY, &s.ASFreqLevel, sizeof(double));
  WriteSetting(u"UptimeTiggerPeriod", REG_BINARY, &s.UptimeTiggerPeriod, 1);
}

}  // namespace

bool RedundancyLanConfigured() {
  WCHAR mac[1024] = {};
  HKEY key = nullptr;
  const std::u16string path = std::u16string(kTandrelSettingsKey) + u"\\RedundantLAN";
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  DWORD type = 0;
  DWORD bytes = sizeof(mac) - sizeof(WCHAR);
  const bool read = RegQueryValueExW(key, u"MAC", nullptr, &type, reinterpret_cast<BYTE*>(mac),
                                     &bytes) == ERROR_SUCCESS &&
                    type == REG_SZ;
  RegCloseKey(key);
  return read && std::char_traits<char16_t>::length(mac) > 12;
}

CRedundancyDriver::CRedundancyDriver(int default_state, DriverEnvironment environment)
    : CRedundancyEval(default_state), env_(std::move(environment)), host_(env_.host) {
  {
    CBrevantSecAttributes attributes;
    m_hFaultPostponedEvent = CreateEventW(
        attributes.GetHResult() < 0 ? nullptr : static_cast<SECURITY_ATTRIBUTES*>(attributes), TRUE,
        FALSE, env_.postponed_event_name.empty() ? nullptr : env_.postponed_event_name.c_str());
  }
  m_hStateReached = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_hStateCancelled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (default_state == RCEI_STANDALONE) m_dwCommitted |= 0x18;
  m_nAnswerHold = default_state == RCEI_STANDALONE ? 0 : static_cast<WORD>(host_->Countdown());
  settings_ = ReadDriverSettings();
  if (env_.queues != nullptr) {
    queues_ = env_.queues;
  } else {
    own_queues_ = std::make_unique<CDriverThreads>(
        [this](DriverQueue queue, DriverMessage& message) { HandleMessage(queue, message); });
    queues_ = own_queues_.get();
  }
  if (default_state != RCEI_STANDALONE) {
    const EvalWeights& w = Weights();
    const double scale = (static_cast<double>(w.ServerWeight) + w.ClientWeight + w.SerialWeight +
                          w.ASWeight + w.MCWeight + w.UptimeWeight + w.LANWeight) /
                         10.0;
    value_sample_ = std::make_unique<CSample>(settings_.SampleSize, scale);
    as_sample_ = std::make_unique<CSample>(settings_.SampleSize, w.ASMaxValue / 10.0);
    counselor_ =
        std::make_unique<CCounselor>([this](const std::string& line) { host_->Trace(line); });
    if (!env_.hand_paced) {
      pacer_timer_ = timeSetEvent(settings_.CooldownTime, 1, &CALLBACK_Pacer,
                                  reinterpret_cast<DWORD_PTR>(this), TIME_PERIODIC);
      if (pacer_timer_ == 0) {
        host_->LogEvent(
            LogType::kError,
            u"RedDrv::c'tor - FATAL ERROR - cannot start Pacer - RC process terminated !!");
        host_->PacerFailed();
      }
    }
  }
}

CRedundancyDriver::~CRedundancyDriver() {
  // The kill waits for a running pacer tick; none starts afterwards.
  if (pacer_timer_ != 0) timeKillEvent(pacer_timer_);
  if (own_queues_) own_queues_->Stop();
  ResetEvent(m_hFaultPostponedEvent);
  CloseHandle(m_hFaultPostponedEvent);
  CloseHandle(m_hStateReached);
  CloseHandle(m_hStateCancelled);
  if (m_bWriteBack) WriteDriverSettings(settings_);
  PostDiag();
}

void CRedundancyDriver::TraceF(const char* format, ...) const {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  host_->Trace(line);
}

std::u16string CRedundancyDriver::Text(const char* ascii) const {
  return std::u16string(ascii, ascii + std::char_traits<char>::length(ascii));
}

DWORD CRedundancyDriver::Tick() const { return env_.tick ? env_.tick() : GetTickCount(); }

bool CRedundancyDriver::Post(DriverQueue queue, UINT message, WPARAM wparam, LPARAM lparam,
                             std::shared_ptr<const NegotiatePayload> payload) {
  DriverMessage m;
  m.message = message;
  m.wparam = wparam;
  m.lparam = lparam;
  m.payload = std::move(payload);
  if (queues_->Post(queue, std::move(m))) return true;
  const DWORD lost = ++lost_messages_;
  TraceF("RedDrv::Post - message 0x%X (wParam 0x%lX) to the %s thread lost (%u lost so far)",
         message, static_cast<unsigned long>(wparam), QueueName(queue), lost);
  return false;
}

bool CRedundancyDriver::PostMain(UINT message, WPARAM wparam) {
  if (host_->PostToMain(message, wparam, 0)) return true;
  const DWORD lost = ++lost_messages_;
  TraceF("RedDrv::Post - message 0x%X (wParam 0x%lX) to the main thread lost (%u lost so far)",
         message, static_cast<unsigned long>(wparam), lost);
  return false;
}

void CRedundancyDriver::PostDiag() {
  if (env_.diag_thread_id != 0) {
    PostThreadMessageW(env_.diag_thread_id, WM_DIAG_STATE_CHANGED, 0, 0);
  }
}

bool CRedundancyDriver::HasPartnerLinkSeen() {
  const bool link = HasPartnerLink();
  if (link) m_dwCommitted |= 0x2;
  return link;
}

int CRedundancyDriver::ComparisonValue() const {
  if (m_eMyState == RCEI_FAULT_ERROR && m_eDefaultState != RCEI_STANDALONE) return -1;
  if (m_bValueNegotiating || m_bValueUnstable) return 0;
  const int cmp = Compare();
  if (cmp == 0 || !m_bSharedLinkSettling || Tick() - m_dwSharedLinkTick >= SharedLinkSettleMs()) return cmp;
  // Without a cable no difference is the cable's.
  if (host_->SerialLink() == nullptr) return cmp;
  // Whichever end counts the cable, the difference is the same on both
  // sides: it is held when taking the cable's weight off it gives another
  // result, so that both servers hold the same comparison.
  if (CompareValue(m_dMyValue - cmp * static_cast<double>(Weights().SerialWeight)) == cmp)
    return cmp;
  if (!m_bSharedLinkHeld)
    TraceF("RedDrv::ComparisonValue - my/partner [%.2f/%.2f] differ by the cable alone -> held as a tie",
           m_dMyValue, m_dPartnerValue);
  m_bSharedLinkHeld = true;
  return 0;
}

DWORD CRedundancyDriver::SharedLinkSettleMs() const {
  return 2 * kSerialPingMs + static_cast<DWORD>(settings_.SampleSize) * settings_.CooldownTime;
}

void CRedundancyDriver::SharedLinkChanged() {
  m_bSharedLinkSettling = true;
  m_dwSharedLinkTick = Tick();
}

bool CRedundancyDriver::ChangedByCable(double before, double now) const {
  const double cable = Weights().SerialWeight;
  return before > 0 && now > 0 && cable > 0 && std::fabs(std::fabs(now - before) - cable) < 1e-3;
}

void CRedundancyDriver::ValueToPartner() {
  if (ChangedByCable(m_dSentValue, m_dMyValue)) SharedLinkChanged();
  m_dSentValue = m_dMyValue;
}

// ---------------------------------------------------------------------------
// State changes

int CRedundancyDriver::StateTransition(int cmp, bool link, int partner_state, int requested) {
  Hold hold(this);
  if (m_eDefaultState == RCEI_STANDALONE) {
    m_eMyState = NextState(cmp, link, partner_state, requested);
    SetEvent(m_hStateReached);
    return m_eMyState;
  }
  const int old_state = m_eMyState;
  if (!(m_dwCommitted & 0x4) || !(m_dwCommitted & 0x10) || !(m_dwCommitted & 0x8)) {
    if (m_dwCommitted & 0x4) {
      TraceF(!(m_dwCommitted & 0x10) ? "RedDrv::StateTransition - Inconclusive partner value -> "
                                       "StateTransition cancelled !"
                                     : "RedDrv::StateTransition - Inconclusive partner state -> "
                                       "StateTransition cancelled !");
    }
    SetEvent(m_hStateCancelled);
    return old_state;
  }
  m_eMyState = NextState(cmp, link, partner_state, requested);
  if (m_eTargetState != 0 && m_eMyState >= RCEI_MASTER && m_eMyState <= RCEI_DISABLED) {
    SetEvent(m_hStateReached);
  }
  if (m_eMyState != old_state) {
    TraceF(
        "RedDrv::StateTransition - myState (%d -> %d) (partner %d, req %d, pref %d, stable %d, neg "
        "%d)",
        old_state, m_eMyState, partner_state, requested, cmp, !m_bValueUnstable,
        m_bValueNegotiating);
    PostMain(WM_BROADCAST_STATE, 3);
    if (old_state == RCEI_UNINITIALIZED) m_nDisconnectCountdown = -1;
  }
  return m_eMyState;
}

void CRedundancyDriver::InternalInput(int R, bool notify_partner, bool force) {
  TraceF("RedDrv::InternalInput - required state: %d, bNotifypartner:%d , bForceInput:%d", R,
         notify_partner, force);
  if (m_eDefaultState == RCEI_STANDALONE) {
    Hold hold(this);
    const int old_state = m_eMyState;
    StateTransition(0, false, RCEI_UNINITIALIZED, R);
    if (m_eMyState != old_state) {
      TraceF("RedDrv::InternalInput - state set from %s -> %s", StateText(old_state),
             StateText(m_eMyState));
      PostMain(WM_BROADCAST_STATE, 3);
    }
    PostDiag();
    return;
  }
  const int current = MyState();
  if (!force && R == RCEI_FAULT_ERROR && current == RCEI_FAULT_ERROR) {
    TraceF("RedDrv::InternalInput - Already in RCEI_FAULT_ERROR ==> omit post poned fault case");
    force = true;
  }
  if (!force) {
    Hold hold(this);
    if (m_bFaultPostponed) {
      TraceF("RedDrv::InternalInput - ignore requested sate %d due pending post poned fault state",
             R);
      SetEvent(m_hStateCancelled);
      return;
    }
    if (R == RCEI_FAULT_ERROR && ReadSettingDword(u"EnablePostPonedFault", 1) != 0 &&
        (m_bOstlinRunning || host_->CooperatingProductOnline())) {
      m_bFaultPostponed = true;
      SetEvent(m_hFaultPostponedEvent);
      host_->CreateAlarm(kAlarmCome, 1012363, {host_->ComputerName()});
      m_dwPostponeTick = Tick();
      Post(DriverQueue::kPartnerUpdate, WM_UPDATE_PARTNER, 0x202);
      Post(DriverQueue::kPartnerUpdate, WM_UPDATE_PARTNER, 0x101);
      return;
    }
  }
  bool posted = false;
  bool fault_announced = false;  // the fault worker posts the WM_RETARDER
  {
    Hold hold(this);
    const int old_state = m_eMyState;
    Evaluate(R);
    const bool changed = m_eMyState != old_state;
    if (m_eMyState == RCEI_FAULT_ERROR) {
      // The wait before the fault is announced, the announcement and the
      // fault actions run on the fault worker: the actions wait for link
      // threads that may wait for this lock.
      const bool run_actions = changed && R == RCEI_FAULT_ERROR;
      DriverMessage work;
      work.message = WM_DRIVER_WORK;
      work.work = [this, changed, run_actions, old_state] {
        if (env_.fault_delay_ms != 0) Sleep(env_.fault_delay_ms);
        {
          Hold inner(this);
          TraceF("RedDrv::InternalInput - myState = RCEI_FAULT_ERROR =>WM_TRANSITION");
          m_dwPending |= 0x203;
          Post(DriverQueue::kTransition, WM_TRANSITION, static_cast<WPARAM>(-1), m_dwPending);
          if (changed) {
            m_dwPending |= 0x202;
            TraceF("RedDrv::InternalInput - state changed [%d->%d] =>WM_BROADCAST_STATE", old_state,
                   RCEI_FAULT_ERROR);
            Post(DriverQueue::kTransition, WM_BROADCAST_STATE, 3);
          }
          // After the announcement, so that the state goes to the partner
          // with it rather than at a later pacer round.
          Post(DriverQueue::kTransition, WM_RETARDER);
        }
        if (run_actions) RunFaultActions();
      };
      if (queues_->Post(DriverQueue::kFaultWorker, std::move(work))) {
        posted = true;
        fault_announced = true;
      } else {
        const DWORD lost = ++lost_messages_;
        TraceF("RedDrv::Post - fault announcement lost (%u lost so far)", lost);
      }
    } else {
      if (notify_partner) {
        TraceF("RedDrv::InternalInput - Notifypartner =>WM_TRANSITION");
        m_dwPending |= 2;
        posted |=
            Post(DriverQueue::kTransition, WM_TRANSITION, static_cast<WPARAM>(-1), m_dwPending);
      }
      if (changed) {
        m_dwPending |= 0x202;
        TraceF("RedDrv::InternalInput - state changed [%d->%d] =>WM_BROADCAST_STATE", old_state,
               m_eMyState);
        posted |= Post(DriverQueue::kTransition, WM_BROADCAST_STATE, 3);
      }
    }
  }
  if (!fault_announced) Post(DriverQueue::kTransition, WM_RETARDER);
  if (!posted) SetEvent(m_hStateCancelled);
}

bool CRedundancyDriver::ApplyPostponedFault() {
  {
    Hold hold(this);
    if (!m_bFaultPostponed) return false;
  }
  if (m_dwPostponeTick == 0) {
    host_->LogEvent(LogType::kWarning,
                    u"Partner entered stable condition -> Apply postponed FAULT state");
  }
  InternalInput(RCEI_FAULT_ERROR, false, true);
  Hold hold(this);
  m_bFaultPostponed = false;
  m_dwPostponeTick = 0;
  ResetEvent(m_hFaultPostponedEvent);
  return true;
}

HRESULT CRedundancyDriver::TrySetState(int S, DWORD wait_periods, const std::u16string& originator,
                                       const std::u16string& reason) {
  auto narrow = [](const std::u16string& text) {
    std::string out;
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
  };
  if (S == MyState()) {
    TraceF("RedDrv::TrySetState - to state: %s - Already set!", StateText(S));
    return S_OK;
  }
  const bool immediately = S == RCEI_FAULT_ERROR &&
                           originator.find(u"SelfDiagnosis") != std::u16string::npos &&
                           reason.find(u"RAID status") != std::u16string::npos;
  if (!m_hSetStateMutex.try_lock_for(std::chrono::milliseconds(settings_.CooldownTime))) {
    return E_UNEXPECTED;
  }
  std::unique_lock<std::timed_mutex> serial(m_hSetStateMutex, std::adopt_lock);
  if (S < RCEI_STANDALONE || S > RCEI_DISABLED) return E_INVALIDARG;
  const std::string origin = narrow(originator);
  const std::string why = originator.empty() || !reason.empty() ? narrow(reason) : "none";
  TraceF(
      "RedDrv::TrySetState - to state: %s, waitStates:%u, originator:'%s', reason:'%s', START...",
      StateText(S), wait_periods, origin.c_str(), why.c_str());
  ResetEvent(m_hStateReached);
  ResetEvent(m_hStateCancelled);
  {
    Hold hold(this);
    m_eTargetState = S;
  }
  const bool master_beside_master =
      S == RCEI_MASTER && PartnerState() == RCEI_MASTER && HasPartnerLink();
  if (master_beside_master) {
    TraceF("RedDrv::TrySetState - would lead to MASTER/MASTER -> send failover request to partner");
    LONG sequence;
    {
      Hold hold(this);
      sequence = ++m_nSequence;
    }
    const std::u16string telegram = WriteBareTelegram(
        static_cast<DWORD>(sequence) % kTelegramSequenceModulo, u'f', false, host_->ComputerName());
    bool sent = false;
    if (IPartnerRpcLink* rpc = host_->RpcLink()) sent |= rpc->SendOnServerLink(telegram);
    IPartnerSerialLink* serial_link = host_->SerialLink();
    if (serial_link != nullptr && serial_link->LinkUp()) sent |= serial_link->Write(telegram);
    IPartnerLanLink* lan = host_->LanLink();
    if (lan != nullptr && lan->Active()) sent |= lan->Send(telegram);
    if (!sent) TraceF("RedDrv::TrySetState - send datagram FAILED");
  } else {
    TraceF("RedDrv::TrySetState - to target state %s (2.2)", StateText(S));
    if (immediately) {
      TraceF("RedDrv::TrySetState - %s ==> enter immediately %s state", why.c_str(), StateText(S));
    }
    InternalInput(S, false, immediately);
  }
  HRESULT hr;
  HANDLE events[2] = {m_hStateReached, m_hStateCancelled};
  const uint64_t wait = static_cast<uint64_t>(wait_periods) * settings_.CooldownTime;
  const DWORD result = WaitForMultipleObjects(
      2, events, FALSE, static_cast<DWORD>(std::min<uint64_t>(wait, 0xFFFFFFFEu)));
  if (result == WAIT_OBJECT_0) {
    const int now = MyState();
    if (S == RCEI_FAULT_ERROR && now == RCEI_FAULT_ERROR) {
      std::u16string text = originator.empty()
                                ? std::u16string(u"Fault set by user request")
                                : u"Fault set by " + originator + u" reason: " + reason;
      host_->LogEvent(LogType::kError, text);
      if (m_eDefaultState != RCEI_STANDALONE) {
        host_->CreateAlarm(kAlarmCome, 1012240, {text, u"TrySetState"});
      }
    }
    if (now == S) {
      hr = S_OK;
    } else {
      TraceF("TrySetState failed at this moment -> please try later");
      hr = E_PENDING;
    }
  } else if (result == WAIT_OBJECT_0 + 1) {
    TraceF("TrySetState canceled! (unable to set desired state)");
    hr = E_ABORT;
  } else {
    TraceF("TrySetState timed out!");
    hr = E_FAIL;
  }
  {
    Hold hold(this);
    m_eTargetState = 0;
  }
  TraceF(SUCCEEDED(hr) ? "RedDrv::TrySetState - to state:%s - SUCCEEDED"
                       : "RedDrv::TrySetState - to state:%s - FAILED",
         StateText(S));
  return hr;
}

// ---------------------------------------------------------------------------
// Inputs

void CRedundancyDriver::OstlinInput(bool running) {
  if (m_eDefaultState == RCEI_STANDALONE) {
    CRedundancyEval::OstlinInput(running);
    return;
  }
  bool fault = false;
  {
    Hold hold(this);
    if (running != m_bOstlinRunning) {
      CRedundancyEval::OstlinInput(running);
      TraceF("RedDrv::OstlinInput - OstlinRunning: %d", running);
      m_dwPending |= 0xC05;
      Post(DriverQueue::kTransition, WM_RETARDER);
      Post(DriverQueue::kTransition, WM_AS_TRIGGER);
    }
    fault = !(running && IsValidState(m_eMyState) && IsValidState(m_ePartnerState));
  }
  if (fault) OnRedundancyFault();
  PostDiag();
}

void CRedundancyDriver::ASInput(DWORD count, LONG providers) {
  Hold hold(this);
  if (m_eDefaultState == RCEI_STANDALONE) {
    CRedundancyEval::ASInput(count, providers);
    return;
  }
  if (std::min(count, Weights().ASMaxValue) == m_nAS && providers == m_nASProviders) return;
  CRedundancyEval::ASInput(count, providers);
  TraceF("RedDrv::ASInput - number of AS %u, %d Providers", m_nAS, providers);
  m_dwPending |= 0xC05;
  Post(DriverQueue::kTransition, WM_AS_TRIGGER);
  Post(DriverQueue::kTransition, WM_RETARDER);
  PostDiag();
}

void CRedundancyDriver::UptimeInput(bool saturate) { CRedundancyEval::UptimeInput(saturate); }

void CRedundancyDriver::LossRule(bool link_before, const char* trace_format) {
  m_dPartnerValue = 0;
  m_dSentValue = 0;
  m_ePartnerState = RCEI_UNINITIALIZED;
  last_state_held_ = false;
  m_nPartnerAS = 0;
  m_nPartnerASProviders = 0;
  m_bValueNegotiating = false;
  int required = 0;
  if (m_bNetwork) {
    required = link_before ? RCEI_MASTER : 0;
  } else {
    const bool serial_configured = ReadSettingDword(u"CommPort", 1) != 0;
    const bool lan_configured = RedundancyLanConfigured();
    if (!serial_configured && !lan_configured) {
      required = RCEI_STANDBY;
    } else if (m_eMyState == RCEI_MASTER || m_eMyState == RCEI_STANDBY) {
      required = m_eMyState;
    }
  }
  // A partner that announced its shutdown may keep its links for longer than
  // the counselor's tries last; once the last link is gone they start again.
  if (link_before && counselor_) counselor_->LinksLost();
  m_dwPending |= 2;
  if (required != 0) {
    TraceF(trace_format, required);
    Post(DriverQueue::kTransition, WM_TRANSITION, static_cast<WPARAM>(required), 2);
  }
}

void CRedundancyDriver::SerInput(bool ok) {
  if (m_eDefaultState == RCEI_STANDALONE) return;
  Hold hold(this);
  if (ok == m_bSerial) return;
  const bool link_before = HasPartnerLink();
  if (!ok && link_before) Post(DriverQueue::kPartnerUpdate, WM_CHECK_PARTNER, 0);
  TraceF("RedDrv::SerInput - ser connect state changed from %d to %d", m_bSerial, ok);
  CRedundancyEval::SerInput(ok);
  SharedLinkChanged();
  if (HasPartnerLinkSeen()) {
    m_dwPending |= 5;
    Post(DriverQueue::kTransition, WM_RETARDER);
    Post(DriverQueue::kTransition, WM_AS_TRIGGER);
  } else {
    LossRule(link_before, "RedDrv::SerInput - NO partner connection, reqState:%d =>WM_TRANSITION");
  }
  PostDiag();
}

void CRedundancyDriver::ReduLanInput(bool ok) {
  if (m_eDefaultState == RCEI_STANDALONE) return;
  Hold hold(this);
  if (ok == m_bReduLan) return;
  const bool link_before = HasPartnerLink();
  if (!ok && link_before) Post(DriverQueue::kPartnerUpdate, WM_CHECK_PARTNER, 1);
  CRedundancyEval::ReduLanInput(ok);
  if (HasPartnerLinkSeen()) {
    m_dwPending |= 5;
    Post(DriverQueue::kTransition, WM_RETARDER);
    Post(DriverQueue::kTransition, WM_AS_TRIGGER);
  } else {
    LossRule(link_before, "RedDrv::ReduLanInput - required state %d => WM_TRANSITION");
  }
  PostDiag();
}

void CRedundancyDriver::RPCInput(int s2p, int c2p, int count, bool network) {
  auto link_state = [network](int arg) {
    return (arg != 0 && network) ? LINK_CONNECTED : LINK_NOT_CONNECTED;
  };
  const int new_count = count == -1 ? -1 : (network ? count : 0);
  if (m_eDefaultState == RCEI_STANDALONE) {
    if (new_count != -1) CRedundancyEval::MCInput(static_cast<DWORD>(new_count));
    return;
  }
  bool link_arg_given = s2p != -1 || c2p != -1;
  {
    Hold hold(this);
    const int s2p_before = m_eS2P;
    const int c2p_before = m_eC2P;
    const DWORD mc_before = m_nMC;
    const bool net_before = m_bNetwork;
    const bool link_before = HasPartnerLink();
    int last_applied = 0;
    if (s2p != -1 && link_state(s2p) != m_eS2P) {
      S2PInput(link_state(s2p));
      last_applied = m_eS2P;
    }
    if (c2p != -1 && link_state(c2p) != m_eC2P) {
      C2PInput(link_state(c2p));
      last_applied = m_eC2P;
    }
    if (last_applied == LINK_NOT_CONNECTED) {
      if (IPartnerRpcLink* rpc = host_->RpcLink()) rpc->PartnerLinksLost();
    }
    if (new_count != -1 && static_cast<DWORD>(new_count) != m_nMC) {
      MCInput(static_cast<DWORD>(new_count));
      m_dwPending |= 0x400;
    }
    NetworkInput(network);
    const bool link_now = HasPartnerLinkSeen();
    const bool relevant = s2p_before != m_eS2P || c2p_before != m_eC2P || link_before != link_now ||
                          mc_before != m_nMC || !(net_before && network);
    if (relevant) {
      TraceF(
          "RedDrv::RPCInput - relevant changes: S2P[%d->%d] C2P[%d->%d] MC[%u->%u] GW[%d->%d] "
          "=>trigger update",
          s2p_before, m_eS2P, c2p_before, m_eC2P, mc_before, m_nMC, net_before, network);
      if (link_now) {
        if (!link_before) m_dwPending |= 0x100;
        IPartnerSerialLink* serial = host_->SerialLink();
        if (m_bSerial && serial != nullptr) serial->RecheckLineSoon();
        m_dwPending |= 5;
        Post(DriverQueue::kTransition, WM_RETARDER);
        Post(DriverQueue::kTransition, WM_AS_TRIGGER);
      } else {
        LossRule(link_before,
                 "RedDrv::RPCInput - NO partner connection, required state:%d =>WM_TRANSITION");
      }
    }
  }
  if (link_arg_given && !IsLinkUp(LINK_BOTH_RPC)) OnRedundancyFault();
  PostDiag();
}

int CRedundancyDriver::CheckASPref() {
  Hold hold(this);
  if (m_bASNegotiating || m_bASUnstable) return 0;
  m_eASPref = 0;
  if (m_nASProviders == m_nPartnerASProviders) {
    if (m_nAS > m_nPartnerAS) m_eASPref = 1;
    if (m_nAS < m_nPartnerAS) m_eASPref = -1;
  }
  int required = 0;
  if (m_eMyState == RCEI_MASTER || m_eMyState == RCEI_STANDBY) {
    if (m_eASPref == -1) required = RCEI_DISABLED;
  } else if (m_eMyState == RCEI_DISABLED && m_eASPref != -1) {
    required = (HasPartnerLink() && m_ePartnerState == RCEI_MASTER) ? RCEI_STANDBY : RCEI_MASTER;
  }
  if (required != 0) {
    m_dwPending |= 0x202;
    TraceF("RedDrv::CheckASPref - m_eASPref: %d, m_eMyState: %d, reqState %d =>WM_TRANSITION ",
           m_eASPref, m_eMyState, required);
    Post(DriverQueue::kTransition, WM_TRANSITION, static_cast<WPARAM>(required), m_dwPending);
  }
  return m_eASPref;
}

// ---------------------------------------------------------------------------
// Getters

int CRedundancyDriver::ExtendedState(DWORD peer_version) const {
  Hold hold(this);
  if (m_bFaultPostponed && peer_version > kVersionWithPostponedStates) {
    if (m_eMyState == RCEI_MASTER) return RCEI_MASTER_FAULT_POSTPONED;
    if (m_eMyState == RCEI_STANDBY) return RCEI_STANDBY_FAULT_POSTPONED;
  }
  return m_eMyState;
}
bool CRedundancyDriver::FaultPostponed() const {
  Hold h(this);
  return m_bFaultPostponed;
}
bool CRedundancyDriver::PartnerFaultPostponed() const {
  Hold h(this);
  return m_bPartnerFaultPostponed;
}
DWORD CRedundancyDriver::PostponeTick() const {
  Hold h(this);
  return m_dwPostponeTick;
}
void CRedundancyDriver::ClearPostponeTick() {
  Hold h(this);
  m_dwPostponeTick = 0;
}
bool CRedundancyDriver::PartnerValidated() const {
  Hold h(this);
  return m_bPartnerValidated;
}
bool CRedundancyDriver::ValueNegotiating() const {
  Hold h(this);
  return m_bValueNegotiating;
}
bool CRedundancyDriver::ASNegotiating() const {
  Hold h(this);
  return m_bASNegotiating;
}
bool CRedundancyDriver::ValueStable() const {
  Hold h(this);
  return !m_bValueUnstable;
}
bool CRedundancyDriver::ASStable() const {
  Hold h(this);
  return !m_bASUnstable;
}
double CRedundancyDriver::ValueFrequency() const {
  Hold h(this);
  return m_dValueFreq;
}
double CRedundancyDriver::ASFrequency() const {
  Hold h(this);
  return m_dASFreq;
}
WORD CRedundancyDriver::AnswerHold() const {
  Hold h(this);
  return m_nAnswerHold;
}
DWORD CRedundancyDriver::Committed() const {
  Hold h(this);
  return m_dwCommitted;
}
void CRedundancyDriver::AddCommitted(DWORD bits) {
  Hold h(this);
  m_dwCommitted |= bits;
}
void CRedundancyDriver::SetDisconnectCountdown(int ticks) {
  Hold h(this);
  m_nDisconnectCountdown = ticks;
}
int CRedundancyDriver::DisconnectCountdown() const {
  Hold h(this);
  return m_nDisconnectCountdown;
}
void CRedundancyDriver::SetASUnstable(bool unstable) {
  Hold h(this);
  m_bASUnstable = unstable;
}
void CRedundancyDriver::SetASCheckRequest(bool request) {
  Hold h(this);
  m_bASCheckRequest = request;
}
int CRedundancyDriver::ASPref() const {
  Hold h(this);
  return m_eASPref;
}
void CRedundancyDriver::CounselorUpdate(bool partner_shutdown) {
  Hold h(this);
  if (counselor_) counselor_->Update(partner_shutdown);
}
std::u16string CRedundancyDriver::PartnerName() const {
  Hold h(this);
  return partner_name_;
}

}  // namespace zyl::redundancy
