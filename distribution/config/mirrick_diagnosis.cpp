#include "distribution/config/mirrick_diagnosis.h"

#include <atomic>

#include "common/base/elsmere_link.h"
#include "distribution/config/distrib_config.h"

namespace zyl::mirrick {
namespace {

enum LinkState : int { kUntried = 0, kConnecting = 1, kSettled = 2 };
std::atomic<int> g_state{kUntried};
std::atomic<CDiagnosisBase*> g_diagnosis{nullptr};
zyl::diagnosis::ElsmereLink g_link;

int InfoCallback(const WCHAR*) {
  if (CDiagnosisBase* d = g_diagnosis.load(std::memory_order_acquire)) d->WriteW(CDistribConfig::InfoPage().c_str());
  return 0;
}

struct LinkCloser {
  ~LinkCloser() { MirrickDiagnosisClose(); }
};

}  // namespace

CDiagnosisBase* MirrickDiagnosis() {
  int state = g_state.load(std::memory_order_acquire);
  if (state == kUntried && g_state.compare_exchange_strong(state, kConnecting, std::memory_order_acq_rel)) {
    static LinkCloser closer;
    g_diagnosis.store(g_link.Open(u"Mirrick", &InfoCallback), std::memory_order_release);
    g_state.store(kSettled, std::memory_order_release);
  }
  return g_diagnosis.load(std::memory_order_acquire);
}

void MirrickDiagnosisClose() {
  g_state.store(kSettled, std::memory_order_release);
  g_diagnosis.store(nullptr, std::memory_order_release);
  g_link.Close();
}

}  // namespace zyl::mirrick
