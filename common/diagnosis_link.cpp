#include "common/diagnosis_link.h"

#include "common/debug_output.h"
#include "platform/module/module.h"

namespace zyl::internal {
namespace {

CDiagnosisBase* g_diagnosis = nullptr;
HMODULE g_library = nullptr;

const WCHAR kInfoPage[] =
    u"<html><head><titel>Hollin Diagnosis Client</title></head><body><H1>No "
    u"Info</H1></body></html>";

int InfoCallback(const WCHAR*) {
  if (g_diagnosis != nullptr) g_diagnosis->WriteW(kInfoPage);
  return 0;
}

// Process attach and detach of this library: the constructor runs when the
// library is loaded (by the dynamic linker or LoadLibrary), the destructor
// when it is unloaded or the process exits normally.
struct LibraryAttachment {
  LibraryAttachment() {
    HMODULE self = nullptr;
    if (GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&InfoCallback), &self)) {
      DisableThreadLibraryCalls(self);
    }
    ElsmereConnect(u"Hollin");
  }
  ~LibraryAttachment() { ElsmereDisconnect(); }
};

LibraryAttachment g_attachment;

}  // namespace

CDiagnosisBase* Diagnosis() { return g_diagnosis; }

void ElsmereConnect(const WCHAR* module_name) {
  if (g_diagnosis != nullptr) return;
  if (g_library == nullptr) g_library = LoadLibraryW(u"Elsmere_x64.dll");
  if (g_library == nullptr) return;
  auto create = reinterpret_cast<PFN_CreateDiagnosisObjectW>(
      GetProcAddress(static_cast<HMODULE>(g_library), "CreateDiagnosisObjectW"));
  if (create == nullptr) return;
  g_diagnosis = create(module_name, &InfoCallback);
  if (g_diagnosis == nullptr) {
    WriteDebugOutput(u"Hollin::ElsmereConnect - CreateDiagnosisObject failed\n");
  }
}

void ElsmereDisconnect() {
  if (g_diagnosis != nullptr) {
    g_diagnosis->Close();
    g_diagnosis = nullptr;
  }
  if (g_library != nullptr) {
    FreeLibrary(static_cast<HMODULE>(g_library));
    g_library = nullptr;
  }
}

}  // namespace zyl::internal
