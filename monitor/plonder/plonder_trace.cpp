#include "monitor/plonder/plonder_trace.h"

#include <atomic>

#include "common/base/elsmere_link.h"

namespace plonder {
namespace {

enum LinkState : int { kUntried = 0, kConnecting = 1, kSettled = 2 };
std::atomic<int> g_state{kUntried};
std::atomic<CDiagnosisBase*> g_diagnosis{nullptr};
zyl::diagnosis::ElsmereLink g_link;

const WCHAR kInfoPage[] =
    u"<html><head><title>PingServer</title></head><body><H1>No Info</H1></body></html>";

int InfoCallback(const WCHAR*) {
  if (CDiagnosisBase* diagnosis = g_diagnosis.load(std::memory_order_acquire))
    diagnosis->WriteW(kInfoPage);
  return 0;
}

// Made together with the link, so that it runs before the diagnosis library
// loaded then is torn down (destructors run in the reverse order of making).
struct LinkCloser {
  ~LinkCloser() {
    g_state.store(kSettled, std::memory_order_release);
    g_diagnosis.store(nullptr);
    g_link.Close();
  }
};

void Connect() {
  static LinkCloser closer;
  g_diagnosis.store(g_link.Open(u"PingServer", &InfoCallback), std::memory_order_release);
}

}  // namespace

CDiagnosisBase* Diagnosis() {
  int state = g_state.load(std::memory_order_acquire);
  if (state == kUntried &&
      g_state.compare_exchange_strong(state, kConnecting, std::memory_order_acq_rel)) {
    Connect();
    g_state.store(kSettled, std::memory_order_release);
  }
  return g_diagnosis.load(std::memory_order_acquire);
}

}  // namespace plonder
