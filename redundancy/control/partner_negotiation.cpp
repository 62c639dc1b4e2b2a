// The driver's side of the partner protocol: received telegrams, the
// negotiate, transition and partner-update work, and the pacer.
#include <cmath>
#include <cstdio>

#include "platform/kernel/event.h"
#include "redundancy/control/redundancy_driver.h"
#include "redundancy/control/telegram/partner_info.h"

namespace zyl::redundancy {
namespace {

const char* SourceName(int source) {
  switch (source) {
    case SOURCE_RPC_CLIENT:
      return "Brandock";
    case SOURCE_RPC_SERVER:
      return "RPCSrv";
    case SOURCE_RPC:
      return "RPC";
    case SOURCE_SERIAL:
      return "Ser";
    case SOURCE_REDU_LAN:
      return "ReduLAN";
    default:
      return "???";
  }
}

// Values return from the partner as telegram text, so they are compared with a tolerance instead
// of exactly.
bool Near(double a, double b) { return std::fabs(a - b) < 1e-6; }

std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

}  // namespace

// Tells whether s equals last or lies up to 32 numbers behind it, on a count that wraps at
// kTelegramSequenceModulo. With last 100, the numbers 68 to 100 are old, while 67 and 101 are new.
// A number far behind is taken as new, so a sender whose count starts again is not shut out.
bool IsOldSequence(DWORD last, DWORD s) {
  // Below 32 the subtraction in the other branch would wrap around, so the window is tested in two
  // pieces. With last 10, the numbers 0 to 10 are old and so are those from 16362 up to the
  // modulo.
  if (last < 32) {
    return last >= s || (s >= last + 16352 && s < kTelegramSequenceModulo);
  }
  return last - 32 <= s && s <= last;
}

namespace {

// The index of a sequenced telegram type in the per-kind records.
int KindIndex(DWORD type) {
  switch (type) {
    case RQ_TYPE_VALUE:
      return 0;
    case RQ_TYPE_STATE:
      return 1;
    case RQ_TYPE_AS:
      return 2;
    case RQ_TYPE_WMI:
      return 3;
    // Version telegrams use this index. PartnerInput does not sequence the other types that would
    // fall here.
    default:
      return 4;
  }
}

}  // namespace

// Each telegram goes out on every working path, and the paths differ in
// delay: a number older than the last one taken may still be the first copy
// of its telegram, when the copy that came first over a faster path was
// lost. A telegram of a kind supersedes the older ones of the same kind
// only, so such a number is old when it is also no newer than the last
// telegram of its kind that was taken; a copy of a taken telegram, and a
// telegram older than a newer one of its kind, stay old.
bool CRedundancyDriver::IsOld(DWORD type, DWORD s) const {
  // Nothing is old before the first telegram was taken (-2), nor until both the value (0x10) and
  // the state (0x8) are committed. During the first negotiation, copies are therefore processed
  // rather than dropped.
  if (m_nLastPartnerSeq == static_cast<DWORD>(-2) || (m_dwCommitted & 0x18) != 0x18) return false;
  if (!IsOldSequence(m_nLastPartnerSeq, s)) return false;
  const DWORD kind_last = last_kind_seq_[KindIndex(type)];
  return kind_last != static_cast<DWORD>(-2) && IsOldSequence(kind_last, s);
}

// Records a telegram that IsOld has let through; check and record must happen under the same hold,
// or two paths could both take one telegram.
void CRedundancyDriver::Take(DWORD type, DWORD s) {
  // The overall record moves on only with a telegram newer than it, so that
  // a late copy of the newest telegram is still known as old.
  if (m_nLastPartnerSeq == static_cast<DWORD>(-2) || !IsOldSequence(m_nLastPartnerSeq, s)) {
    m_nLastPartnerSeq = s;
  }
  // May move while the overall record stays. With 50 taken last and 40 the last state, a late
  // state telegram 48 is accepted; the state record becomes 48 and the overall one stays 50, so a
  // second copy of 48 is old.
  last_kind_seq_[KindIndex(type)] = s;
}

// Entry point for telegrams from every path. It drops old copies, filters out repeats that need no
// answer and posts the rest as messages, so the negotiation itself runs on the negotiate thread
// and not on the caller's.
void CRedundancyDriver::PartnerInput(const WCHAR* text, size_t length, int source) {
  const CPartnerInfo info(text, length);
  const DWORD type_word = info.TypeWord();
  const DWORD type = info.Type();
  const DWORD sequence = static_cast<DWORD>(info.Sequence());
  const char* from = SourceName(source);
  // Shutdown and switch-down telegrams are not in this list, so they are acted on whatever their
  // number, and a copy from a second path is handled again.
  const bool sequenced = type == RQ_TYPE_VALUE || type == RQ_TYPE_STATE || type == RQ_TYPE_AS ||
                         type == RQ_TYPE_WMI || type == RQ_TYPE_VERSION;
  if (type_word == 0) {
    TraceF("RedDrv::PartnerInput[%s:%u] - %s dropped", from, sequence, PartnerTelegramTypeName(0));
    return;
  }
  // Decisions made under the hold are kept in these flags; the postponed fault and the switch-down
  // are carried out only after it has been released.
  bool apply_postponed = false;
  bool quit = false;
  bool failover = false;
  {
    Hold hold(this);
    if (sequenced && IsOld(type, sequence)) {
      TraceF("RedDrv::PartnerInput[%s:%u] - %s old, dropped", from, sequence,
             PartnerTelegramTypeName(type));
      return;
    }
    if (sequenced) Take(type, sequence);
    partner_name_ = info.Sender();
    if (host_->PartnerVersion() == 0) {
      TraceF("RedDrv::PartnerInput[%s:%u] - RQ_TYPE: %u Partner version still unknown!", from,
             sequence, type);
    }
    const bool update = info.UpdateWanted();
    switch (type) {
      case RQ_TYPE_VALUE: {
        auto payload = std::make_shared<NegotiatePayload>();
        if (!info.GetValues(&payload->values[0], &payload->values[1])) break;
        const double pv = payload->values[0];
        const double ms = payload->values[1];
        // This server has postponed its own fault until the partner can take over. The partner
        // qualifies when its value is at least as good and its state is valid or disabled; with my
        // value 1.00, a partner at 1.00 is enough.
        if (m_bFaultPostponed && (pv >= m_dMyValue || Near(pv, m_dMyValue)) &&
            (IsValidState(m_ePartnerState) || m_ePartnerState == RCEI_DISABLED)) {
          // With the applications in step the fault is applied and this telegram is not
          // negotiated. Otherwise the partner is only marked as validated and the value takes its
          // normal course.
          if (host_->ApplicationsSynchronized()) {
            TraceF(
                "RedDrv::PartnerInput[%s:%u] - Condition met for applying pending RC_FAULT: "
                "validation [partner %.2f >= my %.2f], PartnerState[%d] is valid and we are "
                "synchronized",
                from, sequence, pv, m_dMyValue, m_ePartnerState);
            apply_postponed = true;
            break;
          }
          m_bPartnerValidated = true;
        }
        // A repeated value is passed over once committed; until then it is
        // the answer this host waits for (it asked for it when the first
        // copy came while its own value was unstable).
        if (Near(pv, last_value_[0]) && Near(ms, last_value_[1]) && !m_bValueNegotiating &&
            m_nValueRetries < 4 && !update && Near(ms, m_dMyValue) && Near(pv, m_dPartnerValue) &&
            (m_dwCommitted & 0x10)) {
          last_value_[0] = pv;
          last_value_[1] = ms;
          break;
        }
        // Any telegram that is negotiated restarts the retry count, which the pacer raises while a
        // value is being negotiated.
        m_nValueRetries = 0;
        TraceF(
            "RedDrv::PartnerInput[%s:%u] - RQ_TYPE_VALUE partner/mySeenByPartner [%.2f/%.2f] "
            "=>WM_NEGOTIATE",
            from, sequence, pv, ms);
        Post(DriverQueue::kNegotiate, WM_NEGOTIATE, type_word, 0, payload);
        last_value_[0] = pv;
        last_value_[1] = ms;
        break;
      }
      case RQ_TYPE_STATE: {
        WORD ps = 0;
        WORD ms = 0;
        if (!info.GetStates(&ps, &ms)) break;
        // A postponed fault travels as a state of its own. It is split into a flag and the plain
        // master or standby state, so the rest of the negotiation sees only the plain ones.
        if (ps == RCEI_MASTER_FAULT_POSTPONED || ps == RCEI_STANDBY_FAULT_POSTPONED) {
          m_bPartnerFaultPostponed = true;
          ps = ps == RCEI_MASTER_FAULT_POSTPONED ? RCEI_MASTER : RCEI_STANDBY;
        } else {
          m_bPartnerFaultPostponed = false;
        }
        if (ms == RCEI_MASTER_FAULT_POSTPONED) ms = RCEI_MASTER;
        if (ms == RCEI_STANDBY_FAULT_POSTPONED) ms = RCEI_STANDBY;
        // A repeated state is passed over once the state is committed. This filter ends the
        // exchange: Negotiate answers each state it accepts with a state telegram, so without it
        // the two servers would keep answering each other.
        if (ps != last_state_[0] || ms != last_state_[1] || !last_state_held_ || update ||
            m_eMyState == RCEI_UNINITIALIZED || !(m_dwCommitted & 0x8)) {
          TraceF(
              "RedDrv::PartnerInput[%s:%u] RQ_TYPE_STATE partner/mySeenByPartner [%d/%d] "
              "=>WM_NEGOTIATE",
              from, sequence, ps, ms);
          auto payload = std::make_shared<NegotiatePayload>();
          payload->words[0] = ps;
          payload->words[1] = ms;
          Post(DriverQueue::kNegotiate, WM_NEGOTIATE, type_word, 0, payload);
        }
        last_state_[0] = ps;
        last_state_[1] = ms;
        last_state_held_ = true;
        // A state telegram of any content shows that the partner is there, so the pacer's regular
        // update starts counting from zero again.
        m_nTickCounter = 0;
        // Each state telegram is answered with this server's version, which the receiver stores
        // without sending an answer.
        Post(DriverQueue::kPartnerUpdate, WM_UPDATE_PARTNER, RQ_TYPE_VERSION);
        const bool both_valid = IsValidState(ps) && IsValidState(m_eMyState);
        const bool both_rpc = m_eC2P == LINK_CONNECTED && m_eS2P == LINK_CONNECTED;
        // With both runtimes up and both states valid, recovery is reported only if both RPC
        // directions are connected; with one missing, neither alarm is touched. In the other cases
        // a failure is reported when a state is invalid or the project computer is a server.
        if (m_bOstlinRunning && info.RuntimeFlag() != 0 && both_valid) {
          if (both_rpc) OnRedundancyOk();
        } else if (host_->ProjectComputerIsServer() || !both_valid) {
          OnRedundancyFault();
        } else if (both_rpc) {
          OnRedundancyOk();
        }
        break;
      }
      case RQ_TYPE_AS: {
        DWORD pa = 0;
        DWORD ma = 0;
        if (!info.GetWords(&pa, &ma)) break;
        // Counted like the value retries, so that the pacer's AS retry fires.
        if (pa == last_as_[0] && ma == last_as_[1] && !m_bASNegotiating && m_nASRetries < 4 &&
            !update && (ma & 0xFFFF) == m_nAS && (pa & 0xFFFF) == m_nPartnerAS) {
          last_as_[0] = pa;
          last_as_[1] = ma;
          break;
        }
        m_nASRetries = 0;
        TraceF(
            "RedDrv::PartnerInput[%s:%u] ARQ_TYPE_AS partner/mySeenByPartner [%u/%u] "
            "=>WM_NEGOTIATE",
            from, sequence, pa, ma);
        auto payload = std::make_shared<NegotiatePayload>();
        payload->words[0] = pa;
        payload->words[1] = ma;
        Post(DriverQueue::kNegotiate, WM_NEGOTIATE, type_word, 0, payload);
        last_as_[0] = pa;
        last_as_[1] = ma;
        break;
      }
      case RQ_TYPE_QUIT:
        TraceF("RedDrv::PartnerInput[%s:%u] - RQ_TYPE_QUIT shutdown announcement from partner",
               from, sequence);
        quit = true;
        break;
      case RQ_TYPE_FAILOVER:
        TraceF("RedDrv::PartnerInput[%s:%u] - RQ_TYPE_FAILOVER switch down request from partner",
               from, sequence);
        failover = true;
        break;
      case RQ_TYPE_WMI: {
        DWORD unused = 0;
        DWORD adapter = 0;
        if (!info.GetWords(&unused, &adapter)) break;
        // The second word tells whether the partner still has its network: nonzero clears the
        // network-down mark and asks for a reconnect, while 0 sets the mark and gives up the RPC
        // links at once.
        if (adapter != 0) {
          host_->SetNetworkDown(false);
          PostMain(WM_CONNECT_2_PARTNER_SERVER, 0);
        } else {
          host_->SetNetworkDown(true);
          if (IPartnerRpcLink* rpc = host_->RpcLink()) rpc->PartnerLinksLost();
        }
        break;
      }
      case RQ_TYPE_VERSION: {
        DWORD seen = 0;
        DWORD version = 0;
        if (!info.GetWords(&seen, &version)) break;
        host_->SetPartnerVersion(version);
        TraceF("RedDrv::PartnerInput[%s:%u] - RQ_TYPE_VERSION my/partner version %08x,%08x", from,
               sequence, host_->MyVersion(), version);
        break;
      }
      default:
        break;
    }
    if (quit && counselor_) counselor_->Update(true);
  }
  if (apply_postponed) ApplyPostponedFault();
  if (failover) InternalInput(RCEI_STANDBY, true, false);
  PostDiag();
}

// Runs on the thread of the queue the message was posted to. A message that does not fit its
// queue, or a negotiate message without payload, is ignored.
void CRedundancyDriver::HandleMessage(DriverQueue queue, DriverMessage& message) {
  switch (queue) {
    case DriverQueue::kNegotiate:
      if (message.message == WM_NEGOTIATE && message.payload) {
        Negotiate(static_cast<DWORD>(message.wparam), *message.payload);
      }
      break;
    case DriverQueue::kTransition:
      Transition(message);
      break;
    case DriverQueue::kPartnerUpdate:
      if (message.message == WM_UPDATE_PARTNER) {
        UpdatePartner(static_cast<DWORD>(message.wparam & 0xFFFF), message.lparam);
      } else if (message.message == WM_CHECK_PARTNER) {
        if (IPartnerRpcLink* rpc = host_->RpcLink()) rpc->CheckPartner(message.wparam);
      }
      break;
    case DriverQueue::kFaultWorker:
      if (message.work) message.work();
      break;
  }
}

// Compares what the partner reports to have seen of this server with what this server has now.
// Agreement commits the value or state; disagreement sends the own figure again. Values come
// first: states are held back until the values are settled.
void CRedundancyDriver::Negotiate(DWORD type_word, const NegotiatePayload& payload) {
  // The high byte of the type word holds the update flags, with which the partner asks for an
  // answer even if nothing has changed.
  const bool update = (type_word & 0xFF00) != 0;
  const DWORD now = Tick();
  {
    Hold hold(this);
    const bool link = HasPartnerLinkSeen();
    if (type_word & RQ_TYPE_VALUE) {
      const double ms = payload.values[1];
      const double before = m_dPartnerValue;
      // Without a link the telegram may be a late one, so the partner counts as 0 and cannot win
      // the comparison.
      m_dPartnerValue = link ? payload.values[0] : 0;
      if (ChangedByCable(before, m_dPartnerValue)) {
        // The partner may have judged the cable before this server: judge it
        // again soon here.
        SharedLinkChanged();
        IPartnerSerialLink* serial = host_->SerialLink();
        if (m_dPartnerValue < before && m_bSerial && serial != nullptr) serial->RecheckLineSoon();
      }
      value_sample_->Add(m_dMyValue, now);
      m_dValueFreq = value_sample_->Frequency();
      // A value that changes too often is not negotiated. Pending bit 1 is set instead, and
      // WM_RETARDER sends the value once it has calmed down.
      m_bValueUnstable = m_dValueFreq >= settings_.FreqLevel;
      if (m_bValueUnstable) {
        m_bValueNegotiating = false;
        TraceF("RedDrv::NegotiateThread - RQ_TYPE_VALUE : processing delayed due unstable value");
        m_dwPending |= 1;
      } else if (std::fabs(ms - m_dMyValue) >= 1e-6) {
        TraceF(
            "RedDrv::NegotiateThread - RQ_TYPE_VALUE mismatch my/mySeenByPartner [%.2f/%.2f] "
            "=>WM_UPDATE_PARTNER",
            m_dMyValue, ms);
        // While this is set, state telegrams wait. If the partner does not confirm, the pacer
        // repeats the request from its fifth run on.
        m_bValueNegotiating = true;
        Post(DriverQueue::kPartnerUpdate, WM_UPDATE_PARTNER, RQ_TYPE_VALUE);
      } else {
        m_bValueNegotiating = false;
        m_dwCommitted |= 0x10;
        if (update && link) {
          TraceF(
              "RedDrv::NegotiateThread - RQ_UPDATE_VALUE committed my/partner[%.2f/%.2f] "
              "=>WM_UPDATE_PARTNER",
              m_dMyValue, m_dPartnerValue);
          Post(DriverQueue::kPartnerUpdate, WM_UPDATE_PARTNER, RQ_TYPE_VALUE);
        }
        TraceF(
            "RedDrv::NegotiateThread - RQ_TYPE_VALUE committed my/partner[%.2f/%.2f] "
            "=>WM_TRANSITION",
            m_dMyValue, m_dPartnerValue);
        // The request -1 makes no transition and only sends the state, which leaves an
        // uninitialized server as it is. The request 0 lets the comparison decide.
        const int request = m_eMyState == RCEI_UNINITIALIZED ? -1
                            : m_eASPref == -1                ? RCEI_DISABLED
                                                             : 0;
        // The last argument holds the flags of the partner update that Transition posts
        // afterwards, so the state telegram goes out after the state has been worked out.
        Post(DriverQueue::kTransition, WM_TRANSITION, static_cast<WPARAM>(request), 2);
      }
    } else if (type_word & RQ_TYPE_STATE) {
      const int ps = link ? static_cast<int>(payload.words[0]) : 0;
      const int ms = static_cast<int>(payload.words[1]);
      m_ePartnerState = ps;
      // Forgetting the last state makes PartnerInput negotiate the partner's next state telegram
      // even if it repeats the same states.
      if (!link) last_state_held_ = false;
      // The partner has shown a real state, so the countdown towards entering the default state is
      // cancelled.
      if (ps != RCEI_UNINITIALIZED) m_nDisconnectCountdown = -1;
      if (ps == RCEI_FAULT_ERROR) m_dPartnerValue = 0;
      value_sample_->Add(m_dMyValue, now);
      m_dValueFreq = value_sample_->Frequency();
      m_bValueUnstable = m_dValueFreq >= settings_.FreqLevel;
      if (m_bValueUnstable || m_bValueNegotiating || !(m_dwCommitted & 0x10)) {
        TraceF(
            "RedDrv::NegotiateThread - RQ_TYPE_STATE : processing state delayed due instable "
            "values");
        // Bit 2 keeps the state pending and bit 1 the value: an unstable value sets both (3), and
        // a value that is only unsettled sets just the state bit.
        m_dwPending |= m_bValueUnstable ? 3 : 2;
        if (!m_bValueUnstable && !m_bValueNegotiating) {
          // The values were never committed, and nothing else would send
          // them again once the first value telegrams were lost: ask the
          // partner for its value.
          TraceF(
              "RedDrv::NegotiateThread - RQ_TYPE_STATE : values not committed =>RQ_UPDATE_VALUE");
          Post(DriverQueue::kPartnerUpdate, WM_UPDATE_PARTNER, 0x101);
        }
      } else {
        int request = 0;
        if (!m_bASNegotiating && !m_bASUnstable && m_eASPref == -1) {
          TraceF(
              "RedDrv::NegotiateThread - RQ_TYPE_STATE, ASPref==PREF_PARTNER -> set my state to "
              "RCER_DISABLE =>WM_TRANSITION");
          request = RCEI_DISABLED;
        }
        Post(DriverQueue::kTransition, WM_TRANSITION, static_cast<WPARAM>(request), 2);
        // m_eMyState is still the state before the transition posted above, because that
        // transition needs the hold which is kept here.
        if (ms == m_eMyState) {
          if (!(m_dwCommitted & 0x8)) {
            m_dwCommitted |= 0x8;
            TraceF(
                "RedDrv::NegotiateThread - RQ_TYPE_STATE, first partner state committed:%d "
                "=>WM_UPDATE_PARTNER",
                ps);
            Post(DriverQueue::kPartnerUpdate, WM_UPDATE_PARTNER, RQ_TYPE_STATE);
          } else if (update) {
            TraceF(
                "RedDrv::NegotiateThread - RQ_UPDATE_STATE committed myState:%d "
                "=>WM_UPDATE_PARTNER",
                m_eMyState);
            Post(DriverQueue::kPartnerUpdate, WM_UPDATE_PARTNER, RQ_TYPE_STATE);
          }
        } else {
          TraceF(
              "RedDrv::NegotiateThread - RQ_TYPE_STATE negotiating myState:%d vs. mySeenByPartner "
              "%d =>WM_UPDATE_PARTNER",
              m_eMyState, ms);
          // No second transition is made (-1), only the state telegram with its update flag is
          // sent. It goes through the transition queue so that it follows the transition posted
          // above and carries that one's result.
          Post(DriverQueue::kTransition, WM_TRANSITION, static_cast<WPARAM>(-1), 0x202);
        }
      }
    } else if (type_word & RQ_TYPE_AS) {
      const DWORD pa = link ? payload.words[0] : 0;
      const DWORD ma = payload.words[1];
      // Low word number, high word providers: 0x00020005 means 5 with 2 providers. The number is
      // capped at the configured maximum.
      m_nPartnerAS = std::min<DWORD>(pa & 0xFFFF, Weights().ASMaxValue);
      m_nPartnerASProviders = static_cast<LONG>(pa >> 16);
      as_sample_->Add(m_nAS, now);
      m_dASFreq = as_sample_->Frequency();
      // A frequency below 1 also counts as unstable here, as it does in WM_AS_TRIGGER.
      m_bASUnstable = m_dASFreq >= settings_.ASFreqLevel || m_dASFreq < 1;
      if (m_bASUnstable) {
        m_bASNegotiating = false;
        TraceF(
            "RedDrv::NegotiateThread - RQ_TYPE_AS : processing delayed due AS unstability, ASFreq: "
            "%.2f",
            m_dASFreq);
        m_dwPending |= 4;
      } else if ((ma & 0xFFFF) == m_nAS) {
        m_bASNegotiating = false;
        if (update) Post(DriverQueue::kPartnerUpdate, WM_UPDATE_PARTNER, RQ_TYPE_AS);
        TraceF("RedDrv::NegotiateThread - RQ_TYPE_AS : committing to number AS:%u", m_nAS);
        PostMain(WM_CHECK_AS, 0);
      } else {
        TraceF(
            "RedDrv::NegotiateThread - RQ_TYPE_AS negotiating AS my/mySeenByPartner [%u/%u] "
            "=>WM_UPDATE_PARTNER",
            m_nAS, ma & 0xFFFF);
        m_bASNegotiating = true;
        Post(DriverQueue::kPartnerUpdate, WM_UPDATE_PARTNER, RQ_TYPE_AS);
      }
    }
  }
  PostDiag();
}

// Works off what Negotiate and the pacer post. The pacer's WM_RETARDER and WM_AS_TRIGGER take a
// new sample each time and send what was held back while a figure was unstable.
void CRedundancyDriver::Transition(DriverMessage& message) {
  switch (message.message) {
    case WM_BROADCAST_STATE:
      PostMain(WM_BROADCAST_STATE, message.wparam);
      PostDiag();
      break;
    case WM_RETARDER: {
      Hold hold(this);
      value_sample_->Add(m_dMyValue, Tick());
      m_dValueFreq = value_sample_->Frequency();
      // Stable means a frequency from 1 up to, but not including, FreqLevel. A server in fault
      // goes on regardless, so its pending telegrams are not held back by a restless value.
      const bool stable = settings_.FreqLevel > m_dValueFreq && m_dValueFreq >= 1;
      if (!stable && m_eMyState != RCEI_FAULT_ERROR) {
        m_bValueUnstable = true;
        m_bValueNegotiating = false;
        TraceF("RedDrv::TransitionThread - WM_RETARDER delayed due unstable value - stability %.2f",
               m_dValueFreq);
        break;
      }
      m_dwCommitted |= 4;
      m_bValueUnstable = false;
      if (m_dwPending & 0x1) {
        const bool update = (m_dwPending & 0x100) != 0;
        TraceF("RedDrv::TransitionThread - WM_RETARDER, %s =>WM_UPDATE_PARTNER",
               update ? "RQ_UPDATE_VALUE" : "RQ_TYPE_VALUE");
        // The pending update flag 0x100 is passed on, so a held-back request for an answer stays a
        // request. Both bits are cleared together.
        Post(DriverQueue::kPartnerUpdate, WM_UPDATE_PARTNER, update ? 0x101 : 0x1);
        m_dwPending &= ~0x101u;
        // Before the comparison below, which sees the value that goes out.
        ValueToPartner();
      }
      // While the value is still being negotiated the bit stays set, and a later WM_RETARDER tries
      // again. The value step comes first because the state is derived from the values.
      if ((m_dwPending & 0x2) && !m_bValueNegotiating) {
        const int old_state = m_eMyState;
        const int now_state =
            StateTransition(ComparisonValue(), HasPartnerLinkSeen(), m_ePartnerState, 0);
        if (now_state != old_state) {
          TraceF(
              "RedDrv::TransitionThread - WM_RETARDER -> RQ_TYPE_STATE update from %d -> %d "
              "=>WM_UPDATE_PARTNER",
              old_state, now_state);
        }
        Post(DriverQueue::kPartnerUpdate, WM_UPDATE_PARTNER, 0x202);
        m_dwPending &= ~0x202u;
      }
      if (m_dwPending & 0x400) {
        TraceF("RedDrv::TransitionThread - WM_RETARDER -> RQ_UPDATE_MC => WM_BROADCAST_STATE");
        PostMain(WM_BROADCAST_STATE, 1);
        m_dwPending &= ~0x400u;
      }
      break;
    }
    case WM_TRANSITION: {
      // The cast through LONG turns the WPARAM back into the signed request, so the posted -1 is
      // recognised whatever the width of WPARAM.
      const int request = static_cast<int>(static_cast<LONG>(message.wparam));
      if (request != -1) {
        Hold hold(this);
        const int old_state = m_eMyState;
        StateTransition(ComparisonValue(), HasPartnerLinkSeen(), m_ePartnerState, request);
        if (m_eMyState != old_state) {
          TraceF("RedDrv::TransitionThread - WM_TRANSITION internal state set from %s -> %s",
                 StateText(old_state), StateText(m_eMyState));
        }
      }
      // Posted after the transition, so UpdatePartner reads the new state. A zero means that the
      // partner is not told.
      if (message.lparam != 0) {
        Post(DriverQueue::kPartnerUpdate, WM_UPDATE_PARTNER, static_cast<WPARAM>(message.lparam));
      }
      break;
    }
    case WM_AS_TRIGGER: {
      Hold hold(this);
      as_sample_->Add(m_nAS, Tick());
      m_dASFreq = as_sample_->Frequency();
      // The same window as for values, from 1 up to but not including the limit, with its own
      // sample and pending bits: 0x4 for the telegram and 0x800 for its update flag.
      if (settings_.ASFreqLevel > m_dASFreq && m_dASFreq >= 1) {
        m_bASUnstable = false;
        if (m_dwPending & 0x4) {
          const bool update = (m_dwPending & 0x800) != 0;
          TraceF("RedDrv::TransitionThread - WM_AS_TRIGGER , %s =>WM_UPDATE_PARTNER",
                 update ? "RQ_UPDATE_AS" : "RQ_TYPE_AS");
          Post(DriverQueue::kPartnerUpdate, WM_UPDATE_PARTNER, update ? 0x804 : 0x4);
          m_dwPending &= ~0x804u;
        }
      } else {
        m_bASUnstable = true;
        m_bASNegotiating = false;
        TraceF(
            "RedDrv::TransitionThread - WM_AS_TRIGGER delayed due unstable ASValues - stability "
            "%.2f",
            m_dASFreq);
      }
      break;
    }
    default:
      break;
  }
}

// Builds one telegram from the current figures and sends the same text, with the same number, over
// every usable path; the receiver drops the extra copies by that number. Figures are read when the
// message is handled and not when it was posted, so a delayed message still sends the latest ones.
void CRedundancyDriver::UpdatePartner(DWORD flags, LPARAM argument) {
  std::u16string telegram;
  const char* request = nullptr;
  bool version_telegram = false;
  {
    Hold hold(this);
    // Number and contents are taken under one hold, so a higher number never carries older
    // figures, apart from the wrap at the modulo.
    const LONG counter = ++m_nSequence;
    const DWORD sequence = static_cast<DWORD>(counter) % kTelegramSequenceModulo;
    const std::u16string name = host_->ComputerName();
    const DWORD partner_version = host_->PartnerVersion();
    // One telegram per call: the first matching type wins, so flags of several types in one
    // message would send only the first.
    if (flags & RQ_TYPE_VALUE) {
      const bool update = (flags & RQ_UPDATE_VALUE) != 0;
      request = update ? "RQ_UPDATE_VALUE" : "RQ_TYPE_VALUE";
      telegram = WriteValueTelegram(sequence, update, name, m_dMyValue, m_dPartnerValue);
      ValueToPartner();
    } else if (flags & RQ_TYPE_STATE) {
      const bool update = (flags & RQ_UPDATE_STATE) != 0;
      request = update ? "RQ_UPDATE_STATE" : "RQ_TYPE_STATE";
      int mine = m_eMyState;
      int partner = m_ePartnerState;
      // A partner with an older version does not get the states for a postponed fault but the
      // plain ones.
      if (partner_version > kVersionWithPostponedStates) {
        mine = ExtendedState(partner_version);
        if (m_bPartnerFaultPostponed && partner == RCEI_MASTER)
          partner = RCEI_MASTER_FAULT_POSTPONED;
        if (m_bPartnerFaultPostponed && partner == RCEI_STANDBY)
          partner = RCEI_STANDBY_FAULT_POSTPONED;
      }
      telegram =
          WriteStateTelegram(sequence, update, name, mine, partner, m_bOstlinRunning ? 1 : 0);
    } else if (flags & RQ_TYPE_AS) {
      const bool update = (flags & RQ_UPDATE_AS) != 0;
      request = update ? "RQ_UPDATE_AS" : "RQ_TYPE_AS";
      telegram =
          WriteAsTelegram(sequence, update, name, static_cast<int>(m_nAS),
                          static_cast<int>(m_nPartnerAS), m_nASProviders, m_nPartnerASProviders);
    } else if (flags & RQ_TYPE_WMI) {
      request = "RQ_TYPE_WMI";
      telegram = WriteWmiTelegram(sequence, (flags & RQ_UPDATE_WMI) != 0, name,
                                  static_cast<int>(argument));
    } else if (flags & RQ_TYPE_VERSION) {
      request = "RQ_TYPE_VERSION";
      version_telegram = true;
      telegram = WriteVersionTelegram(sequence, (flags & RQ_UPDATE_VERSION) != 0, name,
                                      host_->MyVersion(), partner_version);
    }
  }
  // Flags without a known type send nothing, although a sequence number has been used; a gap in
  // the numbers does no harm to IsOldSequence.
  if (request == nullptr) return;
  const std::string text = Narrow(telegram);
  TraceF("%s sending %s ", request, text.c_str());
  // Sent outside the lock: a channel may wait for its peer.
  const char* results[4] = {"-", "-", "-", "-"};
  IPartnerRpcLink* rpc = host_->RpcLink();
  if (rpc != nullptr && IsLinkUp(LINK_C2P)) {
    results[1] = rpc->SendOnClientLink(telegram) ? "OK" : "FALSE";
  }
  if (rpc != nullptr && IsLinkUp(LINK_S2P)) {
    results[0] = rpc->SendOnServerLink(telegram) ? "OK" : "FALSE";
  }
  IPartnerSerialLink* serial = host_->SerialLink();
  // The serial cable carries every type except the version telegram.
  if (serial != nullptr && serial->LinkUp() && !version_telegram) {
    results[2] = serial->Write(telegram) ? "OK" : "FALSE";
  }
  if (IPartnerLanLink* lan = host_->LanLink()) results[3] = lan->Send(telegram) ? "OK" : "FALSE";
  TraceF("RedDrv::UpdatePartner - %s %s - result S2P[%s] C2P[%s] Ser[%s] RedLAN[%s]", request,
         text.c_str(), results[0], results[1], results[2], results[3]);
}

// One step of the driver's regular work, which drives every retry and timeout that is counted in
// runs. Messages are posted under the hold, while calls to InternalInput and RPCInput are made
// after it is released.
void CRedundancyDriver::Pacer() {
  if (!host_->RedundancyRunning()) return;
  bool enter_default = false;
  int default_request = 0;
  bool counsel_master = false;
  {
    Hold hold(this);
    if (m_nDisconnectCountdown > 0) --m_nDisconnectCountdown;
    // Counts down only once the partner's state has been committed.
    if (m_nAnswerHold > 0 && (m_dwCommitted & 0x8)) --m_nAnswerHold;
    Post(DriverQueue::kTransition, WM_RETARDER);
    Post(DriverQueue::kTransition, WM_AS_TRIGGER);
    // The difference of two tick counts stays right when the counter wraps. A transition held back
    // while the cable settled is made up for here, unless this server has no state yet.
    if (m_bSharedLinkSettling && Tick() - m_dwSharedLinkTick >= SharedLinkSettleMs()) {
      m_bSharedLinkSettling = false;
      if (m_bSharedLinkHeld && m_eMyState != RCEI_UNINITIALIZED) {
        TraceF("RedDrv::Pacer - cable settled, my/partner [%.2f/%.2f] =>WM_TRANSITION", m_dMyValue,
               m_dPartnerValue);
        // The state it gives goes to the partner, which settles at the same
        // tick: each completes its switch by the other's state telegram.
        Post(DriverQueue::kTransition, WM_TRANSITION, m_eASPref == -1 ? RCEI_DISABLED : 0,
             RQ_TYPE_STATE);
      }
      m_bSharedLinkHeld = false;
    }
    const bool value_stable = !m_bValueUnstable;
    bool state_sent = false;
    if (m_bValueNegotiating) {
      ++m_nValueRetries;
      // The count reaches 5 on the fifth run without a negotiated value telegram. From then on
      // each run asks again with the update flag, until PartnerInput sets the count back to 0.
      if (m_nValueRetries >= 5 && value_stable) {
        Post(DriverQueue::kPartnerUpdate, WM_UPDATE_PARTNER, 0x101);
      }
    } else if (m_eMyState == RCEI_UNINITIALIZED && value_stable &&
               m_eDefaultState != RCEI_STANDALONE && m_nDisconnectCountdown <= 0) {
      // With any path to a partner, its state is asked for on every run. Only with no RPC
      // direction and no serial cable does the server decide alone.
      if (m_eC2P != LINK_NOT_CONNECTED || m_eS2P != LINK_NOT_CONNECTED || m_bSerial) {
        Post(DriverQueue::kPartnerUpdate, WM_UPDATE_PARTNER, 0x202);
        state_sent = true;
      } else {
        // No partner will confirm anything, so value and state are marked as committed here;
        // otherwise later steps would go on waiting for them.
        m_dwCommitted |= 0x18;
        enter_default = true;
        // Only master or standby is requested by name; any other default gives 0.
        default_request = (m_eDefaultState == RCEI_MASTER || m_eDefaultState == RCEI_STANDBY)
                              ? m_eDefaultState
                              : 0;
        m_nDisconnectCountdown = -1;
      }
    }
    if (m_bASNegotiating) {
      ++m_nASRetries;
      if (m_nASRetries >= 5 && !m_bASUnstable) {
        Post(DriverQueue::kPartnerUpdate, WM_UPDATE_PARTNER, 0x804);
      }
    } else if (state_sent) {
      Post(DriverQueue::kPartnerUpdate, WM_UPDATE_PARTNER, 0x804);
    }
    if (host_->RuntimeBound() && host_->AsCheckConfigured() && m_bASCheckRequest) {
      PostMain(WM_CHECK_AS, 0);
    }
    if (counselor_ && counselor_->Consult() && counselor_->Suggestion() != m_eMyState) {
      TraceF("RedDrv::Pacer - evaluating counselor suggest %d", counselor_->Suggestion());
      // Only the suggestion to become master is acted on; any other differing suggestion is merely
      // traced.
      counsel_master = counselor_->Suggestion() == RCEI_MASTER;
    }
    if (m_nDisconnectCountdown <= 0 && HasPartnerLinkSeen() && !m_bValueNegotiating &&
        value_stable) {
      // Thirty runs raise the counter to 30 and the next one sends the update. State telegrams
      // from the partner set it back to 0, so the update goes out only after a silence.
      if (m_nTickCounter >= 30) {
        TraceF("RedDrv::Pacer - launching regular partner update =>WM_UPDATE_PARTNER");
        Post(DriverQueue::kPartnerUpdate, WM_UPDATE_PARTNER, 0x202);
        m_nTickCounter = 0;
      } else {
        ++m_nTickCounter;
      }
    }
  }
  if (enter_default) {
    InternalInput(default_request, false, false);
    TraceF(
        "RedDrv::Pacer - P2P_DISCONNECT countdown finished -> entering default state %d , "
        "concluding partner down **",
        default_request);
  }
  if (counsel_master) InternalInput(RCEI_MASTER, false, false);
  const LONG pending = m_lPending.load();
  const DWORD limit = host_->Countdown();
  // m_lPending is added on each run as long as the total is within the limit. With a step of 1 and
  // a limit of 10, the total stands at 11 after eleven runs and the twelfth ends the waiting and
  // has the partner checked.
  if (m_lPendingTotal.load() > static_cast<LONG>(limit)) {
    TraceF("RedDrv::Pacer - m_lPendingTTL %d/%u elapsed, setpending:FALSE", m_lPendingTotal.load(),
           limit);
    RPCInput(0, 0, -1, NetworkConnected());
    ResetPending();
    Post(DriverQueue::kPartnerUpdate, WM_CHECK_PARTNER, 1);
  } else {
    m_lPendingTotal.fetch_add(pending);
  }
  {
    Hold hold(this);
    // The two RPC directions should agree. A mismatch is repaired only outside the disconnect
    // countdown and after the first committed state, so links that are still being set up are left
    // alone.
    if (m_eS2P != m_eC2P && m_nDisconnectCountdown <= 0 && (m_dwCommitted & 0x8)) {
      TraceF(
          "RedDrv::Pacer - server connection mismatch: C2P:%d --- S2P:%d = post "
          "WM_CONNECT_2_PARTNER_SERVER",
          m_eC2P, m_eS2P);
      // The argument is 1 when the partner's connection to this server is the missing one, and 0
      // when S2P is connected and C2P is not.
      PostMain(WM_CONNECT_2_PARTNER_SERVER, m_eS2P != LINK_CONNECTED ? 1 : 0);
    }
  }
  PostDiag();
}

}  // namespace zyl::redundancy
