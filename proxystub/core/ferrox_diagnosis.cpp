#include "proxystub/core/ferrox_diagnosis.h"

#include <atomic>

#include "common/base/elsmere_link.h"

namespace zyl::ferrox {
namespace {

enum LinkState : int { kUntried = 0, kConnecting = 1, kSettled = 2 };
std::atomic<int> g_state{kUntried};
std::atomic<CDiagnosisBase*> g_diagnosis{nullptr};
zyl::diagnosis::ElsmereLink g_link;

const char kInfoPage[] =
    "<html><head><titel>Diagnosis Client</title></head><body><H1>No Info</H1></body></html>";

int InfoCallback(const char*) {
  if (CDiagnosisBase* d = g_diagnosis.load(std::memory_order_acquire)) d->WriteA(kInfoPage);
  return 0;
}

// Closes the link when the module is unloaded; made with the link, so it
// runs before the diagnosis library loaded then is torn down.
struct LinkCloser {
  ~LinkCloser() { FerroxDiagnosisClose(); }
};

void Connect() {
  static LinkCloser closer;
  g_diagnosis.store(g_link.Open("QvGenericProxyStub", &InfoCallback), std::memory_order_release);
}

}  // namespace

CDiagnosisBase* FerroxDiagnosis() {
  int state = g_state.load(std::memory_order_acquire);
  if (state == kUntried && g_state.compare_exchange_strong(state, kConnecting, std::memory_order_acq_rel)) {
    Connect();
    g_state.store(kSettled, std::memory_order_release);
  }
  return g_diagnosis.load(std::memory_order_acquire);
}

void FerroxDiagnosisClose() {
  g_state.store(kSettled, std::memory_order_release);
  g_diagnosis.store(nullptr, std::memory_order_release);
  g_link.Close();
}

}  // namespace zyl::ferrox
