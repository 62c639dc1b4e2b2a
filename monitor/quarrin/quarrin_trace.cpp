#include "monitor/quarrin/quarrin_trace.h"

#include <atomic>
#include <cstdarg>
#include <vector>

#include "common/base/elsmere_link.h"
#include "common/debug_output.h"
#include "platform/base/format.h"

namespace quarrin {
namespace {

constexpr size_t kGroupChars = 255;
constexpr size_t kLineChars = 32384;

enum LinkState : int { kUntried = 0, kConnecting = 1, kSettled = 2 };
std::atomic<int> g_state{kUntried};
std::atomic<CDiagnosisBase*> g_diagnosis{nullptr};
std::atomic<DWORD> g_typeMask{0};
std::atomic<DWORD> g_levelMask{0};
zyl::diagnosis::ElsmereLink g_link;

int NoInformation(const WCHAR*) { return 0; }

// Made together with the link, so that it runs before the diagnosis library
// loaded then is torn down (destructors run in the reverse order of making).
struct LinkCloser {
  ~LinkCloser() { CloseDiagnosis(); }
};

bool Enabled(DWORD type, DWORD level) {
  return (g_typeMask.load() & type) != 0 && (g_levelMask.load() & level) != 0;
}

}  // namespace

CDiagnosisBase* Diagnosis() {
  int state = g_state.load(std::memory_order_acquire);
  if (state == kUntried &&
      g_state.compare_exchange_strong(state, kConnecting, std::memory_order_acq_rel)) {
    static LinkCloser closer;
    if (CDiagnosisBase* object = g_link.Open(u"Quarrin", &NoInformation)) {
      g_typeMask.store(object->GetType());
      g_levelMask.store(object->GetLevel());
      g_diagnosis.store(object, std::memory_order_release);
    }
    g_state.store(kSettled, std::memory_order_release);
  }
  return g_diagnosis.load(std::memory_order_acquire);
}

void CloseDiagnosis() {
  g_state.store(kSettled, std::memory_order_release);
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
