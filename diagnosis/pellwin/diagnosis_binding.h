// AHC::CDiagnosisBinding: the health-check library's link to the diagnosis
// library (module name "Pellwin") and its trace calls.
//
// One binding per process while anything of the library needs it: every
// CApplicationHealthCheck object and every health-check thread holds a
// shared reference (Acquire), so a thread that outlives its object still
// traces into a live diagnosis object; the last reference closes the object
// and unloads the diagnosis library. When the library or its factory is
// missing the binding exists but traces nothing.
//
// Threads: Acquire and Trace may be called on any thread; Acquire takes a
// process-wide mutex, Trace takes no lock of its own.
#pragma once

#include <memory>

#include "common/base/diagnosis_base.h"
#include "common/base/elsmere_link.h"
#include "platform/base/types.h"

namespace AHC {

// Level bits of every trace line of the library.
inline constexpr DWORD kTraceLevel = 1;
inline constexpr DWORD kTypeError = 1;
inline constexpr DWORD kTypeWarning = 2;
inline constexpr DWORD kTypeInfo = 4;

class CDiagnosisBinding {
 public:
  ~CDiagnosisBinding();
  CDiagnosisBinding(const CDiagnosisBinding&) = delete;
  CDiagnosisBinding& operator=(const CDiagnosisBinding&) = delete;

  // The process's binding, made on first use.
  static std::shared_ptr<CDiagnosisBinding> Acquire();

  // Formats (platform printf rules, %s narrow, %ls wide) and traces one line
  // when the diagnosis object lets lines of `type` and level 1 pass.
  void Trace(DWORD type, const char* format, ...);
  bool IsEnabled(DWORD type) const;

 private:
  CDiagnosisBinding();

  zyl::diagnosis::ElsmereLink m_link;
  CDiagnosisBase* m_diagnosis = nullptr;  // owned by the diagnosis library; Close()d once
};

}  // namespace AHC
