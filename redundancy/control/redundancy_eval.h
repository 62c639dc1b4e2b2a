// CRedundancyEval: how well this server of a redundant pair can serve as
// master, as one number (its validation value), and the rules that give the
// next internal state from the comparison with the partner.
//
// It holds the inputs of the rating (runtime, terminal-bus adapter, serial
// cable, redundancy LAN, RPC links, multi-clients, AS counts), the weights
// read from the settings key, this server's and the partner's values and
// states. Base class of CRedundancyDriver, which feeds it and drives the
// table; nothing else derives from it.
//
// Every field is guarded by the object lock, a re-entrant critical section:
// the setters and Evaluate take it themselves; ComputeValue, Compare and
// NextState expect the caller to hold it. The destructor writes the weights
// back to the settings key (ASWeight, UptimeWeight and TInfinite as 0,
// Hysteresis clamped).
#pragma once

#include "common/critical_section.h"
#include "platform/base/types.h"
#include "redundancy/control/redundancy_state.h"

namespace zyl::redundancy {

// Link state of an RPC direction.
enum LinkState : int { LINK_CONNECTED = 1, LINK_NOT_CONNECTED = 2 };

// Kinds for IsLinkUp.
enum LinkKind : int {
  LINK_C2P = 0,
  LINK_S2P = 1,
  LINK_BOTH_RPC = 2,
  LINK_SERIAL = 3,
  LINK_REDU_LAN = 4,
};

// Weights and their settings, as read (and corrected) at construction.
struct EvalWeights {
  DWORD OstlinRTWeight = 4;
  DWORD LANWeight = 21;
  DWORD MCWeight = 2;
  DWORD ASMaxValue = 100;
  DWORD ASWeight = 0;
  DWORD ServerWeight = 4;
  DWORD ClientWeight = 4;
  DWORD SerialWeight = 2;
  DWORD Hysteresis = 5;
  DWORD UptimeWeight = 0;
  DWORD TInfinite = 0;
};

class CRedundancyEval {
 public:
  explicit CRedundancyEval(int default_state);
  virtual ~CRedundancyEval();
  CRedundancyEval(const CRedundancyEval&) = delete;
  CRedundancyEval& operator=(const CRedundancyEval&) = delete;

  virtual void Evaluate(int requested_state);
  virtual void MCInput(DWORD count);
  virtual void ASInput(DWORD count, LONG providers);
  virtual void PartnerASInput(DWORD count, LONG providers);
  virtual void C2PInput(int state);
  virtual void S2PInput(int state);
  virtual void SerInput(bool ok);
  virtual void ReduLanInput(bool ok);
  virtual void NetworkInput(bool connected);
  virtual void OstlinInput(bool running);
  virtual void UptimeInput(bool saturate);
  virtual void Lock() const;
  virtual bool TryLock() const;
  virtual void Unlock() const;

  // Caller holds the lock.
  void ComputeValue();
  int Compare() const;
  // Compare as if this server's value were `mine`.
  int CompareValue(double mine) const;
  int NextState(int cmp, bool link, int partner_state, int requested_state);

  bool HasPartnerLink() const;
  bool IsLinkUp(int kind) const;
  TandrelEnum PublicState() const;

  double MyValue() const;
  double PartnerValue() const;
  int MyState() const;
  int PartnerState() const;
  int DefaultState() const { return m_eDefaultState; }
  DWORD MCCount() const;
  DWORD ASCount() const;
  LONG ASProviders() const;
  DWORD PartnerASCount() const;
  LONG PartnerASProviders() const;
  bool OstlinRunning() const;
  bool NetworkConnected() const;
  const EvalWeights& Weights() const { return weights_; }
  double WeightSum() const { return m_dWeightSum; }
  // Tests and the diagnosis only.
  void SetWriteBack(bool write_back) { m_bWriteBack = write_back; }

 protected:
  // RAII hold of the object lock.
  class Hold {
   public:
    explicit Hold(const CRedundancyEval* eval) : eval_(eval) { eval_->Lock(); }
    ~Hold() { eval_->Unlock(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    const CRedundancyEval* eval_;
  };

  bool m_bWriteBack = true;
  DWORD m_nMC = 0;
  DWORD m_nAS = 0;
  LONG m_nASProviders = 0;
  DWORD m_nPartnerAS = 0;
  LONG m_nPartnerASProviders = 0;
  int m_eC2P = LINK_NOT_CONNECTED;
  int m_eS2P = LINK_NOT_CONNECTED;
  bool m_bSerial = false;
  bool m_bReduLan = false;
  double m_dMyValue = 0;
  double m_dPartnerValue = 0;
  int m_eMyState = RCEI_UNINITIALIZED;
  const int m_eDefaultState;
  int m_ePartnerState = RCEI_UNINITIALIZED;
  bool m_bOstlinRunning = false;
  bool m_bNetwork = false;
  EvalWeights weights_;
  double m_dMCWeight = 0;
  double m_dASFactor = 0;
  bool m_bUptimeSaturated = true;
  double m_dWeightSum = 0;

 private:
  CCriticalSection lock_;
};

}  // namespace zyl::redundancy
