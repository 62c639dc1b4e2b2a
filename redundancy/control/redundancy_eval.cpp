/*
 * Rates one server as a number, compares it with the partner's and derives the next internal state
 * from a rule table. The setters of this server's own inputs store them and recompute the value
 * under the object lock, but leave the state alone. The state moves in Evaluate, which recomputes
 * the value, forgets the partner if no link is left, compares and applies NextState. The weights
 * are read and corrected once in the constructor; the value, the dead band of the comparison and
 * the write-back in the destructor use those corrected numbers.
 */
#include "redundancy/control/redundancy_eval.h"

#include <algorithm>
#include <cmath>

#include "platform/registry/registry_api.h"
#include "redundancy/control/tandrel_settings.h"

namespace zyl::redundancy {
namespace {

// Ties a settings name to the member it fills, so that reading and writing back walk one table. A
// new weight needs a row here and, if it adds to the value, a term in SumOf.
struct WeightField {
  const WCHAR* name;
  DWORD EvalWeights::*field;
};

// In the order in which they are written back.
constexpr WeightField kWeightFields[] = {
    {u"OstlinRTWeight", &EvalWeights::OstlinRTWeight},
    {u"LANWeight", &EvalWeights::LANWeight},
    {u"MCWeight", &EvalWeights::MCWeight},
    {u"ASMaxValue", &EvalWeights::ASMaxValue},
    {u"ASWeight", &EvalWeights::ASWeight},
    {u"ServerWeight", &EvalWeights::ServerWeight},
    {u"ClientWeight", &EvalWeights::ClientWeight},
    {u"SerialWeight", &EvalWeights::SerialWeight},
    {u"Hysteresis", &EvalWeights::Hysteresis},
    {u"UptimeWeight", &EvalWeights::UptimeWeight},
    {u"TInfinite", &EvalWeights::TInfinite},
};

// The highest value a server can reach; with the defaults 4 + 4 + 2 + 0 + 2 + 0 + 4 + 21 = 37.
// Casting the first operand makes the whole sum a double, so large settings cannot wrap a DWORD.
double SumOf(const EvalWeights& w) {
  return static_cast<double>(w.ServerWeight) + w.ClientWeight + w.SerialWeight + w.ASWeight +
         w.MCWeight + w.UptimeWeight + w.OstlinRTWeight + w.LANWeight;
}

}  // namespace

CRedundancyEval::CRedundancyEval(int default_state) : m_eDefaultState(default_state) {
  for (const WeightField& f : kWeightFields) {
    DWORD value = weights_.*f.field;
    if (ReadSettingBytes(f.name, &value, sizeof(value))) weights_.*f.field = value;
  }
  weights_.UptimeWeight = 0;
  weights_.ASWeight = 0;
  weights_.TInfinite = 0;
  // Must come before the factor is derived: with 0 the logarithm below would be log(1) = 0, and 0
  // / 0 would put NaN into the value.
  if (weights_.ASMaxValue == 0) weights_.ASMaxValue = 100;
  m_dMCWeight = weights_.MCWeight;
  m_dASFactor = weights_.ASWeight / std::log(static_cast<double>(weights_.ASMaxValue) + 1.0);
  weights_.Hysteresis = std::clamp<DWORD>(weights_.Hysteresis, 5, 20);
  m_dWeightSum = SumOf(weights_);
  // The weights are whole numbers, so a sum below 1 means that no input would count and servers
  // would tie whatever their inputs. The defaults then replace the weights, while the corrected
  // Hysteresis and ASMaxValue stay. m_dASFactor remains right because ASWeight is 0 before and
  // after.
  if (m_dWeightSum < 1) {
    const DWORD hysteresis = weights_.Hysteresis;
    const DWORD as_max = weights_.ASMaxValue;
    weights_ = EvalWeights{};
    weights_.Hysteresis = hysteresis;
    weights_.ASMaxValue = as_max;
    m_dMCWeight = weights_.MCWeight;
    m_dWeightSum = 37;
  }
  m_bUptimeSaturated = true;
}

CRedundancyEval::~CRedundancyEval() {
  if (!m_bWriteBack) return;
  for (const WeightField& f : kWeightFields) WriteSettingDword(f.name, weights_.*f.field);
}

void CRedundancyEval::Lock() const { lock_.Enter(); }
bool CRedundancyEval::TryLock() const { return lock_.TryEnter(); }
void CRedundancyEval::Unlock() const { lock_.Leave(); }

// With the defaults the base is 4 + 4 = 8; the terminal-bus adapter adds 21 and the runtime 4,
// giving 33, and the cable and the presence of multi-clients (however many) add 2 each, up to 37.
// RPC links and the redundancy LAN add nothing here; they count only as partner links.
void CRedundancyEval::ComputeValue() {
  if (m_eMyState == RCEI_FAULT_ERROR) {
    m_dMyValue = 0;
    return;
  }
  double value = static_cast<double>(weights_.ClientWeight) + weights_.ServerWeight;
  if (m_bSerial) value += weights_.SerialWeight;
  if (m_bNetwork) value += weights_.LANWeight;
  if (m_bOstlinRunning) value += weights_.OstlinRTWeight;
  if (m_nMC > 0) value += m_dMCWeight;
  value += std::log(static_cast<double>(m_nAS) + 1.0) * m_dASFactor;
  m_dMyValue = value;  // the uptime term carries no weight
}

int CRedundancyEval::Compare() const { return CompareValue(m_dMyValue); }

// Gives 1 for better than the partner, -1 for worse, and 0 for a tie or when there is nothing to
// compare with. The band is a percentage of the weight sum: 5 % of 37 is 1.85, so 35 against 37
// gives -1, while a Hysteresis of 20 widens it to 7.4 and the same pair ties. A difference exactly
// on the band is a tie.
int CRedundancyEval::CompareValue(double mine) const {
  if (m_eDefaultState == RCEI_STANDALONE || !HasPartnerLink() ||
      m_ePartnerState == RCEI_UNINITIALIZED) {
    return 0;
  }
  if (std::fabs(mine - m_dPartnerValue) <= weights_.Hysteresis * m_dWeightSum / 100.0) {
    return 0;
  }
  return mine > m_dPartnerValue ? 1 : -1;
}

// S is this server's state, P the partner's, D the configured default and R the request. A
// hand-over takes two steps: the worse master goes to SWITCH_DOWN and becomes STANDBY once P shows
// SWITCH_UP or MASTER, while the better standby passes through SWITCH_UP to MASTER. No rule leads
// out of fault, and entering it also clears the value, which was computed under the old state.
int CRedundancyEval::NextState(int cmp, bool link, int P, int R) {
  const int S = m_eMyState;
  if (S == RCEI_FAULT_ERROR || R == RCEI_FAULT_ERROR) {
    m_dMyValue = 0;
    return RCEI_FAULT_ERROR;
  }
  const int D = m_eDefaultState;
  const bool mc = m_nMC > 0;
  const bool partner_out = P == RCEI_FAULT_ERROR || P == RCEI_DISABLED;
  switch (S) {
    case RCEI_UNINITIALIZED:
      if (link) {
        if (!partner_out && R == RCEI_DISABLED) return RCEI_DISABLED;
        if (partner_out) return RCEI_MASTER;
        if (cmp == -1) return RCEI_STANDBY;
        if (cmp == 1) return RCEI_MASTER;
        // On a tie the later server yields to a partner that is already master. Two servers
        // starting together can both become master here; the tie rule under RCEI_MASTER then sends
        // the one whose default is not master to standby.
        return (P == RCEI_MASTER || P == RCEI_SWITCH_UP) ? RCEI_STANDBY : RCEI_MASTER;
      }
      if (R == RCEI_STANDALONE && D == RCEI_STANDALONE) return RCEI_STANDALONE;
      if (R == RCEI_MASTER && D != RCEI_STANDALONE) return RCEI_MASTER;
      if (R == RCEI_STANDBY && D != RCEI_STANDALONE) return RCEI_STANDBY;
      return S;
    case RCEI_STANDALONE:
      return S;
    case RCEI_MASTER:
      if (!link) return (R == RCEI_STANDBY && !mc) ? RCEI_STANDBY : S;
      if (!partner_out && R == RCEI_DISABLED) return RCEI_DISABLED;
      if (P == RCEI_DISABLED) return RCEI_MASTER;
      if (cmp == -1 && P != RCEI_FAULT_ERROR) return RCEI_SWITCH_DOWN;
      if (cmp == 0 && P == RCEI_STANDBY && R == RCEI_STANDBY) return RCEI_SWITCH_DOWN;
      if (cmp == 0 && P == RCEI_MASTER && D != RCEI_MASTER) return RCEI_STANDBY;
      return S;
    case RCEI_STANDBY:
      if (!link) return (R == RCEI_MASTER || mc) ? RCEI_MASTER : S;
      if (partner_out) return RCEI_MASTER;
      if (R == RCEI_DISABLED) return RCEI_DISABLED;
      if (cmp == 0 && P == RCEI_SWITCH_DOWN) return RCEI_SWITCH_UP;
      if (cmp == 0 && P == RCEI_STANDBY && D == RCEI_MASTER) return RCEI_MASTER;
      if (cmp == 1) return RCEI_SWITCH_UP;
      return S;
    case RCEI_DISABLED:
      if (D == RCEI_STANDALONE) return RCEI_FAULT_ERROR;
      if (R == RCEI_DISABLED && P != RCEI_FAULT_ERROR) return RCEI_DISABLED;
      if (!link) {
        if (R == RCEI_MASTER || mc) return RCEI_MASTER;
        return RCEI_STANDBY;
      }
      if (P == RCEI_UNINITIALIZED || P == RCEI_DISABLED) return D;
      if (P == RCEI_FAULT_ERROR) return RCEI_MASTER;
      if (P == RCEI_MASTER || P == RCEI_SWITCH_UP) {
        return (R == RCEI_MASTER || R == RCEI_STANDBY) ? RCEI_STANDBY : S;
      }
      return (R == RCEI_MASTER || R == RCEI_STANDBY) ? RCEI_MASTER : S;
    case RCEI_SWITCH_UP:
      if (!link || partner_out) return RCEI_MASTER;
      if (R == RCEI_DISABLED) return RCEI_DISABLED;
      if (cmp == -1) {
        if (P == RCEI_MASTER || P == RCEI_SWITCH_UP) return RCEI_STANDBY;
        if (P == RCEI_STANDBY) return RCEI_MASTER;
        return S;
      }
      if (cmp == 0) return P == RCEI_MASTER ? RCEI_STANDBY : RCEI_MASTER;
      return RCEI_MASTER;
    case RCEI_SWITCH_DOWN:
      if (!link) return (R == RCEI_MASTER || mc) ? RCEI_MASTER : RCEI_STANDBY;
      if (partner_out) return RCEI_MASTER;
      if (R == RCEI_DISABLED) return RCEI_DISABLED;
      if (cmp == -1 || cmp == 0) {
        return (P == RCEI_MASTER || P == RCEI_SWITCH_UP) ? RCEI_STANDBY : S;
      }
      return RCEI_MASTER;
    default:
      return S;
  }
}

// One link of the four is enough. The default state is const and can be read before the lock is
// taken.
bool CRedundancyEval::HasPartnerLink() const {
  if (m_eDefaultState == RCEI_STANDALONE) return false;
  Hold hold(this);
  return m_eS2P == LINK_CONNECTED || m_eC2P == LINK_CONNECTED || m_bSerial || m_bReduLan;
}

bool CRedundancyEval::IsLinkUp(int kind) const {
  Hold hold(this);
  switch (kind) {
    case LINK_C2P:
      return m_eC2P == LINK_CONNECTED;
    case LINK_S2P:
      return m_eS2P == LINK_CONNECTED;
    case LINK_BOTH_RPC:
      return m_eC2P == LINK_CONNECTED && m_eS2P == LINK_CONNECTED;
    case LINK_SERIAL:
      return m_bSerial;
    case LINK_REDU_LAN:
      return m_bReduLan;
    default:
      return false;
  }
}

TandrelEnum CRedundancyEval::PublicState() const {
  Hold hold(this);
  return PublicStateOf(m_eMyState);
}

// The partner's data is cleared before the comparison, so a lost link cannot leave an old value or
// state to decide the next step.
void CRedundancyEval::Evaluate(int requested_state) {
  Hold hold(this);
  ComputeValue();
  const bool link = HasPartnerLink();
  if (!link) {
    m_dPartnerValue = 0;
    m_ePartnerState = RCEI_UNINITIALIZED;
  }
  m_eMyState = NextState(Compare(), link, m_ePartnerState, requested_state);
}

void CRedundancyEval::MCInput(DWORD count) {
  Hold hold(this);
  m_nMC = count;
  ComputeValue();
}

void CRedundancyEval::ASInput(DWORD count, LONG providers) {
  Hold hold(this);
  m_nAS = std::min(count, weights_.ASMaxValue);
  m_nASProviders = providers;
  ComputeValue();
}

void CRedundancyEval::PartnerASInput(DWORD count, LONG providers) {
  Hold hold(this);
  m_nPartnerAS = std::min(count, weights_.ASMaxValue);
  m_nPartnerASProviders = providers;
}

void CRedundancyEval::C2PInput(int state) {
  Hold hold(this);
  m_eC2P = state;
  ComputeValue();
}

void CRedundancyEval::S2PInput(int state) {
  Hold hold(this);
  m_eS2P = state;
  ComputeValue();
}

void CRedundancyEval::SerInput(bool ok) {
  Hold hold(this);
  m_bSerial = ok;
  ComputeValue();
}

void CRedundancyEval::ReduLanInput(bool ok) {
  Hold hold(this);
  m_bReduLan = ok;
  ComputeValue();
}

void CRedundancyEval::NetworkInput(bool connected) {
  Hold hold(this);
  m_bNetwork = connected;
  ComputeValue();
}

void CRedundancyEval::OstlinInput(bool running) {
  Hold hold(this);
  m_bOstlinRunning = running;
  ComputeValue();
}

void CRedundancyEval::UptimeInput(bool saturate) {
  Hold hold(this);
  if (m_bUptimeSaturated) return;
  if (saturate) {
    m_bUptimeSaturated = true;
    ComputeValue();
  }
}

// The getters lock for themselves, so two calls may straddle a change. A caller that needs
// matching values holds Lock() around them, which works because the lock is re-entrant.
double CRedundancyEval::MyValue() const {
  Hold h(this);
  return m_dMyValue;
}
double CRedundancyEval::PartnerValue() const {
  Hold h(this);
  return m_dPartnerValue;
}
int CRedundancyEval::MyState() const {
  Hold h(this);
  return m_eMyState;
}
int CRedundancyEval::PartnerState() const {
  Hold h(this);
  return m_ePartnerState;
}
DWORD CRedundancyEval::MCCount() const {
  Hold h(this);
  return m_nMC;
}
DWORD CRedundancyEval::ASCount() const {
  Hold h(this);
  return m_nAS;
}
LONG CRedundancyEval::ASProviders() const {
  Hold h(this);
  return m_nASProviders;
}
DWORD CRedundancyEval::PartnerASCount() const {
  Hold h(this);
  return m_nPartnerAS;
}
LONG CRedundancyEval::PartnerASProviders() const {
  Hold h(this);
  return m_nPartnerASProviders;
}
bool CRedundancyEval::OstlinRunning() const {
  Hold h(this);
  return m_bOstlinRunning;
}
bool CRedundancyEval::NetworkConnected() const {
  Hold h(this);
  return m_bNetwork;
}

}  // namespace zyl::redundancy
