// Tracing of the remote-services library: one CTRACE per group of the
// library ("Quarrin", "RemoteClient", "RemoteFile", "OstlinType",
// "OstrigCompatibility", ...). Lines go to the library's diagnosis object
// (module "Quarrin"), made at the first trace rather than while the library
// is being loaded (the diagnosis factory starts a thread, which may not be
// waited for under the loader's lock) and closed when the library unloads.
// Without the diagnosis library lines go to the debug output.
//
// Types: 1 error, 2 warning, 4 information. The masks are read from the
// object once, when it is made; a line is written when its type bits and
// its level bits each meet the masks.
//
// Threads: any; the groups hold nothing but their names.
#pragma once

#include <string>

#include "common/base/diagnosis_base.h"
#include "platform/base/types.h"

namespace quarrin {

inline constexpr DWORD kTypeError = 1;
inline constexpr DWORD kTypeWarning = 2;
inline constexpr DWORD kTypeInfo = 4;
inline constexpr DWORD kTypeAll = 0xFFFFFFFFu;

// The library's diagnosis object, or null; links at the first call.
CDiagnosisBase* Diagnosis();
// Closes the object; done when the library unloads.
void CloseDiagnosis();

class CTRACE {
 public:
  explicit CTRACE(const WCHAR* group = nullptr);
  virtual ~CTRACE() = default;

  void error(const WCHAR* format, ...) const;
  void warning(const WCHAR* format, ...) const;
  void errorUnless(bool ok, const WCHAR* format, ...) const;
  void plain(const WCHAR* format, ...) const;
  void traceEx(const WCHAR* context, const WCHAR* kind, DWORD type, DWORD level,
               const WCHAR* format, ...) const;
  void vtrace(DWORD type, DWORD level, const WCHAR* format, va_list args) const;

  const std::u16string& group() const { return m_group; }

 private:
  std::u16string m_group;
};

// The library's groups.
const CTRACE& TraceQuarrin();
const CTRACE& TraceRemoteClient();
const CTRACE& TraceRemoteFile();
const CTRACE& TraceOstlinType();
const CTRACE& TraceCompatibility();
const CTRACE& TraceProjectMenu();

}  // namespace quarrin
