#include "common/diagnosis_link.h"

#include <atomic>

#include "common/debug_output.h"
#include "common/base/lazy_elsmere_link.h"
#include "platform/module/module.h"

namespace zyl::internal {
namespace {

// Made at the first trace, or by ElsmereConnect.
zyl::diagnosis::LazyElsmereLink g_link;

const WCHAR kInfoPage[] =
    u"<html><head><titel>Hollin Diagnosis Client</title></head><body><H1>No "
    u"Info</H1></body></html>";

std::atomic<DiagnosisInfoCallbackW> g_info{nullptr};  // the program's answer, if any

int InfoCallback(const WCHAR* request) {
  if (DiagnosisInfoCallbackW info = g_info.load(std::memory_order_acquire)) return info(request);
  if (CDiagnosisBase* diagnosis = g_link.object()) diagnosis->WriteW(kInfoPage);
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

CDiagnosisBase* Open(zyl::diagnosis::ElsmereLink& link, const WCHAR* module_name) {
  // Closes the link when this library is unloaded or the process exits.
  static zyl::diagnosis::LazyElsmereLink::CloseAtExit closer(g_link);
  CDiagnosisBase* diagnosis = link.Open(module_name, &InfoCallback);
  if (diagnosis == nullptr && link.factory_refused()) {
    WriteDebugOutput(u"Hollin::ElsmereConnect - CreateDiagnosisObject failed\n");
  }
  return diagnosis;
}

}  // namespace

CDiagnosisBase* Diagnosis() {
  return g_link.Get([](zyl::diagnosis::ElsmereLink& link) { return Open(link, u"Hollin"); });
}

void ElsmereConnect(const WCHAR* module_name, DiagnosisInfoCallbackW info) {
  if (info != nullptr) g_info.store(info, std::memory_order_release);
  g_link.Connect([module_name](zyl::diagnosis::ElsmereLink& link) { return Open(link, module_name); });
}

void ElsmereDisconnect() { g_link.Close(); }

}  // namespace zyl::internal
