/*
 * Loads the diagnosis library at run time and publishes its object through an atomic pointer, so
 * tracing threads read it without the lock that serialises connecting and disconnecting. A null
 * pointer turns tracing off.
 */
#include "monitor/vigrem/monitor_trace.h"

#include <atomic>
#include <mutex>

#include "platform/module/module.h"

namespace vigrem {
namespace {

std::mutex g_link_lock;  // guards g_library while linking and unlinking
HMODULE g_library = nullptr;
std::atomic<CDiagnosisBase*> g_diagnosis{nullptr};

const WCHAR kInfoPage[] =
    u"<html><head><title>ZylMonitorX</title></head><body><H1>No Info</H1></body></html>";

// Handed to the library before the object is published, so a call made during creation finds null
// and writes nothing.
int InfoCallback(const WCHAR*) {
  if (CDiagnosisBase* diagnosis = g_diagnosis.load(std::memory_order_acquire))
    diagnosis->WriteW(kInfoPage);
  return 0;
}

}  // namespace

void ElsmereConnect(const WCHAR* module_name) {
  std::lock_guard<std::mutex> lock(g_link_lock);
  // A repeated connect does nothing; after a failed one g_library is null again, so a later call
  // retries.
  if (g_library != nullptr) return;
  g_library = LoadLibraryW(u"Elsmere_x64.dll");
  if (g_library == nullptr) return;
  auto create = reinterpret_cast<PFN_CreateDiagnosisObjectW>(
      GetProcAddress(g_library, "CreateDiagnosisObjectW"));
  CDiagnosisBase* object = create != nullptr ? create(module_name, &InfoCallback) : nullptr;
  if (object == nullptr) {
    FreeLibrary(g_library);
    g_library = nullptr;
    return;
  }
  g_diagnosis.store(object, std::memory_order_release);
}

void ElsmereDisconnect() {
  std::lock_guard<std::mutex> lock(g_link_lock);
  // The pointer is cleared first, so later traces are skipped, and the object is closed while its
  // library is still loaded.
  if (CDiagnosisBase* object = g_diagnosis.exchange(nullptr)) object->Close();
  if (g_library != nullptr) FreeLibrary(g_library);
  g_library = nullptr;
}

CDiagnosisBase* Diagnosis() { return g_diagnosis.load(std::memory_order_acquire); }

void TraceText(DWORD type, DWORD level, const WCHAR* text) {
  CDiagnosisBase* diagnosis = Diagnosis();
  if (diagnosis != nullptr && diagnosis->IsTraceEnabled(type, level))
    diagnosis->TraceTextW(type, level, text);
}

}  // namespace vigrem
