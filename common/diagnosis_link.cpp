#include "common/diagnosis_link.h"

#include <atomic>

#include "common/debug_output.h"
#include "common/base/elsmere_link.h"
#include "platform/module/module.h"

namespace zyl::internal {
namespace {

// kUntried until the first use; kConnecting while one thread makes the link
// (other threads skip their traces meanwhile instead of waiting); kSettled
// once it was made or failed or was closed: nothing is tried again unless
// ElsmereConnect is called.
enum LinkState : int { kUntried = 0, kConnecting = 1, kSettled = 2 };
std::atomic<int> g_state{kUntried};
std::atomic<CDiagnosisBase*> g_diagnosis{nullptr};
zyl::diagnosis::ElsmereLink g_link;

const WCHAR kInfoPage[] =
    u"<html><head><titel>Hollin Diagnosis Client</title></head><body><H1>No "
    u"Info</H1></body></html>";

std::atomic<DiagnosisInfoCallbackW> g_info{nullptr};  // the program's answer, if any

int InfoCallback(const WCHAR* request) {
  if (DiagnosisInfoCallbackW info = g_info.load(std::memory_order_acquire)) return info(request);
  if (CDiagnosisBase* diagnosis = g_diagnosis.load(std::memory_order_acquire)) diagnosis->WriteW(kInfoPage);
  return 0;
}

// Process attach of this library: runs when the library is loaded (by the
// dynamic linker or LoadLibrary). It may not wait for another thread: the
// loader's lock is held while it runs, and a new thread needs it for its
// set-up. So the link is made at the first trace, not here.
struct LibraryAttachment {
  LibraryAttachment() {
    HMODULE self = nullptr;
    if (GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&InfoCallback), &self)) {
      DisableThreadLibraryCalls(self);
    }
  }
};

LibraryAttachment g_attachment;

// Closes the link when this library is unloaded or the process exits.
// Made when the link is made, so that it runs before the diagnosis library
// loaded then is torn down (destructors run in the reverse order of their
// making).
struct LinkCloser {
  ~LinkCloser() { ElsmereDisconnect(); }
};

void Connect(const WCHAR* module_name) {
  static LinkCloser closer;
  CDiagnosisBase* diagnosis = g_link.Open(module_name, &InfoCallback);
  if (diagnosis == nullptr && g_link.factory_refused()) {
    WriteDebugOutput(u"Hollin::ElsmereConnect - CreateDiagnosisObject failed\n");
  }
  g_diagnosis.store(diagnosis, std::memory_order_release);
}

}  // namespace

CDiagnosisBase* Diagnosis() {
  if (g_state.load(std::memory_order_acquire) == kUntried) ElsmereConnect(u"Hollin");
  return g_diagnosis.load(std::memory_order_acquire);
}

void ElsmereConnect(const WCHAR* module_name, DiagnosisInfoCallbackW info) {
  if (info != nullptr) g_info.store(info, std::memory_order_release);
  int state = g_state.load(std::memory_order_acquire);
  do {
    if (state == kConnecting) return;
    if (state == kSettled && g_diagnosis.load(std::memory_order_acquire) != nullptr) return;
  } while (!g_state.compare_exchange_weak(state, kConnecting, std::memory_order_acq_rel));
  Connect(module_name);
  g_state.store(kSettled, std::memory_order_release);
}

void ElsmereDisconnect() {
  int state = g_state.load(std::memory_order_acquire);
  do {
    if (state == kConnecting) return;
  } while (!g_state.compare_exchange_weak(state, kConnecting, std::memory_order_acq_rel));
  g_diagnosis.store(nullptr, std::memory_order_release);
  g_link.Close();
  g_state.store(kSettled, std::memory_order_release);
}

}  // namespace zyl::internal
