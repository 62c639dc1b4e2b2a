/*
 * Keeps one shared link to the diagnosis library for the process and formats trace lines for it.
 * Acquire hands out the living binding or makes a new one; a weak pointer finds it without keeping
 * it alive.
 */
#include "diagnosis/pellwin/diagnosis_binding.h"

#include <atomic>
#include <cstdarg>
#include <mutex>

#include "platform/base/format.h"

namespace AHC {
namespace {

std::mutex g_binding_lock;                            // guards g_binding
std::weak_ptr<CDiagnosisBinding> g_binding;           // the process's binding while one lives
std::atomic<CDiagnosisBase*> g_info_target{nullptr};  // the object the info callback writes to

// The callback gets no object argument, so it finds its target through the global pointer and
// writes nothing while that is null.
int AnswerInfoRequest(const char*) {
  if (CDiagnosisBase* diagnosis = g_info_target.load()) {
    diagnosis->WriteA(
        "<html><head><titel>Diagnosis Client</title></head><body><H1>No Info</H1></body></html>");
  }
  return 0;
}

}  // namespace

CDiagnosisBinding::CDiagnosisBinding() {
  m_diagnosis = m_link.Open("Pellwin", &AnswerInfoRequest);
  g_info_target = m_diagnosis;
}

CDiagnosisBinding::~CDiagnosisBinding() {
  // Cleared before the link closes, so that an info request arriving afterwards does not write to
  // a closed object.
  g_info_target = nullptr;
  m_link.Close();
}

std::shared_ptr<CDiagnosisBinding> CDiagnosisBinding::Acquire() {
  std::lock_guard<std::mutex> guard(g_binding_lock);
  // lock() yields null once the last reference is gone, even though g_binding was set before; a
  // new binding then replaces it.
  std::shared_ptr<CDiagnosisBinding> binding = g_binding.lock();
  if (!binding) {
    binding.reset(new CDiagnosisBinding());
    g_binding = binding;
  }
  return binding;
}

bool CDiagnosisBinding::IsEnabled(DWORD type) const {
  return m_diagnosis != nullptr && m_diagnosis->IsTraceEnabled(type, kTraceLevel) != 0;
}

void CDiagnosisBinding::Trace(DWORD type, const char* format, ...) {
  if (!IsEnabled(type)) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  _vsnprintf_s(text, sizeof(text), _TRUNCATE, format, args);
  va_end(args);
  // The finished text goes through "%s", so percent signs inside it are not read as format fields
  // again.
  m_diagnosis->TraceA(type, kTraceLevel, "%s", text);
}

}  // namespace AHC
