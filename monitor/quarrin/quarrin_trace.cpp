#include "monitor/quarrin/quarrin_trace.h"

#include <atomic>
#include <cstdarg>
#include <vector>

#include "common/base/lazy_elsmere_link.h"
#include "common/debug_output.h"
#include "platform/base/format.h"

namespace quarrin {
namespace {

constexpr size_t kGroupChars = 255;
constexpr size_t kLineChars = 32384;

zyl::diagnosis::LazyElsmereLink g_link;
// The object once its masks are read: lines go to the debug output until then.
std::atomic<CDiagnosisBase*> g_diagnosis{nullptr};
std::atomic<DWORD> g_typeMask{0};
std::atomic<DWORD> g_levelMask{0};

int NoInformation(const WCHAR*) { return 0; }

CDiagnosisBase* Open(zyl::diagnosis::ElsmereLink& link) {
  // Closes the link when the library is unloaded.
  static zyl::diagnosis::LazyElsmereLink::CloseAtExit closer(g_link);
  CDiagnosisBase* object = link.Open(u"Quarrin", &NoInformation);
  if (object != nullptr) {
    g_typeMask.store(object->GetType());
    g_levelMask.store(object->GetLevel());
    g_diagnosis.store(object, std::memory_order_release);
  }
  return object;
}

bool Enabled(DWORD type, DWORD level) {
  return (g_typeMask.load() & type) != 0 && (g_levelMask.load() & level) != 0;
}

}  // namespace

CDiagnosisBase* Diagnosis() {
  g_link.Get(&Open);
  return g_diagnosis.load(std::memory_order_acquire);
}

void CloseDiagnosis() {
  g_diagnosis.store(nullptr);
  g_link.Close();
}

CTRACE::CTRACE(const WCHAR* group) : m_group(group != nullptr ? group : u"") {
  if (m_group.size() > kGroupChars) m_group.resize(kGroupChars);
}

void CTRACE::vtrace(DWORD type, DWORD level, const WCHAR* format, va_list args) const {
  CDiagnosisBase* diagnosis = Diagnosis();
  if (diagnosis != nullptr && !Enabled(type, level)) return;
  std::vector<WCHAR> line(kLineChars + 1);
  const int n = _vsnwprintf(line.data(), kLineChars, format, args);
  line[kLineChars] = 0;
  size_t length = n < 0 ? std::char_traits<char16_t>::length(line.data()) : static_cast<size_t>(n);
  while (length > 0 && (line[length - 1] == u'\r' || line[length - 1] == u'\n')) line[--length] = 0;
  if (diagnosis != nullptr)
    diagnosis->TraceW(type, level, u"%ls", line.data());
  else
    zyl::WriteDebugOutput(line.data());
}

void CTRACE::error(const WCHAR* format, ...) const {
  va_list args;
  va_start(args, format);
  vtrace(kTypeAll, 1, format, args);
  va_end(args);
}

void CTRACE::warning(const WCHAR* format, ...) const {
  va_list args;
  va_start(args, format);
  vtrace(kTypeAll, 1, format, args);
  va_end(args);
}

void CTRACE::errorUnless(bool ok, const WCHAR* format, ...) const {
  if (ok) return;
  va_list args;
  va_start(args, format);
  vtrace(kTypeAll, 1, format, args);
  va_end(args);
}

void CTRACE::plain(const WCHAR* format, ...) const {
  va_list args;
  va_start(args, format);
  vtrace(kTypeAll, 1, format, args);
  va_end(args);
}

void CTRACE::traceEx(const WCHAR*, const WCHAR*, DWORD type, DWORD level, const WCHAR* format,
                     ...) const {
  va_list args;
  va_start(args, format);
  vtrace(type, level, format, args);
  va_end(args);
}

const CTRACE& TraceQuarrin() {
  static const CTRACE group(u"Quarrin");
  return group;
}
const CTRACE& TraceRemoteClient() {
  static const CTRACE group(u"RemoteClient");
  return group;
}
const CTRACE& TraceRemoteFile() {
  static const CTRACE group(u"RemoteFile");
  return group;
}
const CTRACE& TraceOstlinType() {
  static const CTRACE group(u"OstlinType");
  return group;
}
const CTRACE& TraceProjectMenu() {
  static const CTRACE group(u"ProjectContextMenu");
  return group;
}

const CTRACE& TraceCompatibility() {
  static const CTRACE group(u"OstrigCompatibility");
  return group;
}

}  // namespace quarrin
