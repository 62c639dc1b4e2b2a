/*
 * Opens one shared diagnosis link on first use and hands out its pointer; the state lets a single
 * thread open or close it and never returns to kUntried, so no second open follows.
 */
#include "central/access/rpc_server/server_diagnosis.h"

#include <atomic>
#include <string>

#include "common/base/elsmere_link.h"

namespace server_core {
namespace {

enum : int { kUntried = 0, kConnecting = 1, kSettled = 2 };
std::atomic<int> g_state{kUntried};
std::atomic<CDiagnosisBase*> g_diagnosis{nullptr};
zyl::diagnosis::ElsmereLink g_link;
std::u16string& ModuleName() {
  static std::u16string name = u"Duverin";
  return name;
}

}  // namespace

void ServerDiagnosisSetModule(const WCHAR* module_name) {
  if (module_name != nullptr && g_state.load() == kUntried) ModuleName() = module_name;
}

CDiagnosisBase* ServerDiagnosis() {
  int expected = kUntried;
  // One thread wins the exchange and opens; callers arriving meanwhile do not wait and get null.
  if (g_state.load(std::memory_order_acquire) == kUntried &&
      g_state.compare_exchange_strong(expected, kConnecting)) {
    g_diagnosis.store(g_link.Open(ModuleName().c_str(), nullptr));
    g_state.store(kSettled, std::memory_order_release);
  }
  return g_diagnosis.load(std::memory_order_acquire);
}

// If nothing was opened yet, later ServerDiagnosis calls return null; otherwise this changes
// nothing.
void ServerDiagnosisStopOpening() {
  int expected = kUntried;
  g_state.compare_exchange_strong(expected, kSettled);
}

void ServerDiagnosisClose() {
  int expected = kSettled;
  if (!g_state.compare_exchange_strong(expected, kConnecting)) return;
  // Cleared before the link closes, so new callers get null.
  g_diagnosis.store(nullptr);
  g_link.Close();
  g_state.store(kSettled, std::memory_order_release);
}

}  // namespace server_core
