/*
 * Turns trace calls of one module into telegrams and hands them to the shared connection object.
 * The printf-style calls test the type and level masks first, then format into a stack buffer
 * behind a thread-id prefix; the TraceText and Write calls skip that test. Trace lines end in
 * EmitW or EmitA, which also pass them to WriteLine or WriteLineA, while Write texts go out as
 * numbered pages. Viewer commands change the masks that the next trace call reads.
 */
#include "diagnosis/global_diagnosis.h"

#include <cstdarg>
#include <cstring>

#include "diagnosis/base_tele.h"
#include "diagnosis/connection_object.h"
#include "diagnosis/debug_output.h"
#include "platform/base/format.h"
#include "platform/base/wide_string.h"
#include "platform/kernel/thread_id.h"

namespace zyl::diag {

namespace {
// Prefix and text together take at most this many characters; a cut line
// ends in "....".
constexpr size_t kTextRoom = 996;
constexpr size_t kEchoChars = 1024;

// These two overloads let the SendPages template build a wide or a narrow telegram from the same
// code.
CBaseTele TextTele(const WCHAR* text, size_t chars) { return CBaseTele::FromTextW(text, chars); }
CBaseTele TextTele(const char* text, size_t chars) { return CBaseTele::FromTextA(text, chars); }
}  // namespace

// The hash is taken as given, not computed from the stored name, which may be shortened. At most
// 37 units are copied into the zeroed 40-unit buffer, so name_ is terminated for names of any
// length, and empty for a null one.
CGlobalDiagnosis::CGlobalDiagnosis(const WCHAR* name, DWORD hash, CConnectionObject* connection)
    : hash_(hash), connection_(connection) {
  std::memset(name_, 0, sizeof name_);
  if (name != nullptr) {
    for (size_t i = 0; i < kStoredChars && name[i] != 0; ++i) name_[i] = name[i];
  }
}

// Relaxed order is enough because each mask stands alone and publishes no other data; a tracing
// thread may briefly see the new type with the old level.
void CGlobalDiagnosis::SetInitialMasks(DWORD type, DWORD level) {
  type_.store(type, std::memory_order_relaxed);
  level_.store(level, std::memory_order_relaxed);
}

// A null argument leaves the stored callback in place, so both kinds can be set at once;
// OnInfoRequest then prefers the narrow one.
void CGlobalDiagnosis::StoreCallbacks(DiagnosisInfoCallbackA a, DiagnosisInfoCallbackW w) {
  if (a != nullptr) callback_a_.store(a);
  if (w != nullptr) callback_w_.store(w);
}

void CGlobalDiagnosis::Close() {
  CBaseTele tele = CBaseTele::Empty();
  tele.SetKind(kKindClose);
  tele.SetModule(hash_);
  tele.SetProcess(connection_->process_id());
  connection_->Send(tele);
  callback_a_.store(nullptr);
  callback_w_.store(nullptr);
}

BOOL CGlobalDiagnosis::IsTraceEnabled(DWORD type, DWORD level) { return Passes(type, level) ? 1 : 0; }

// The context must be equal, unlike type and level, where one common bit suffices. It starts as 0,
// so calls with context 0 match until a viewer sets another number.
BOOL CGlobalDiagnosis::IsTraceEnabledContext(DWORD type, DWORD level, DWORD context) {
  return context == context_.load(std::memory_order_relaxed) && Passes(type, level) ? 1 : 0;
}

void CGlobalDiagnosis::TraceW(DWORD type, DWORD level, const WCHAR* format, ...) {
  if (!Passes(type, level)) return;
  va_list args;
  va_start(args, format);
  FormatAndEmitW(type, level, format, args);
  va_end(args);
}

void CGlobalDiagnosis::TraceA(DWORD type, DWORD level, const char* format, ...) {
  if (!Passes(type, level)) return;
  va_list args;
  va_start(args, format);
  FormatAndEmitA(type, level, format, args);
  va_end(args);
}

void CGlobalDiagnosis::TraceContextW(DWORD type, DWORD level, DWORD context, const WCHAR* format, ...) {
  if (context != context_.load(std::memory_order_relaxed) || !Passes(type, level)) return;
  va_list args;
  va_start(args, format);
  FormatAndEmitW(type, level, format, args);
  va_end(args);
}

void CGlobalDiagnosis::TraceContextA(DWORD type, DWORD level, DWORD context, const char* format, ...) {
  if (context != context_.load(std::memory_order_relaxed) || !Passes(type, level)) return;
  va_list args;
  va_start(args, format);
  FormatAndEmitA(type, level, format, args);
  va_end(args);
}

// No mask test here: the text goes out whatever the masks are, and without the thread-id prefix.
// OnSetLevel and OnSetType depend on this.
void CGlobalDiagnosis::TraceTextW(DWORD type, DWORD level, const WCHAR* text) {
  if (text == nullptr) text = u"";
  EmitW(type, level, text, wcslen(text));
}

void CGlobalDiagnosis::TraceTextA(DWORD type, DWORD level, const char* text) {
  if (text == nullptr) text = "";
  EmitA(type, level, text, std::strlen(text));
}

// Builds prefix and text in one buffer. The caller has tested the masks and owns args, including
// the va_end.
void CGlobalDiagnosis::FormatAndEmitW(DWORD type, DWORD level, const WCHAR* format, va_list args) {
  WCHAR line[kLineChars];
  int p = _snwprintf_s(line, kLineChars, kLineChars - 1, u"TID[%04d] ",
                       static_cast<int>(GetCurrentThreadId()));
  if (p < 0) p = static_cast<int>(wcslen(line));
  // The prefix uses up part of the 996 units: thread 42 gives "TID[0042] ", 10 units, which leaves
  // 986 for the text and its terminator.
  const size_t room = kTextRoom - static_cast<size_t>(p);
  // A null format yields 0 characters, so the line is just the prefix.
  const int n = format != nullptr ? _vsnwprintf_s(line + p, room, _TRUNCATE, format, args) : 0;
  size_t length;
  if (n >= 0) {
    length = static_cast<size_t>(p + n);
  } else {
    length = static_cast<size_t>(p) + wcslen(line + p);
    // A cut text fills the room: 10 + 985 = 995. The dots and terminator then take units 995 to
    // 999 of the 1001-unit buffer, and the length becomes 999. A shorter result with negative n is
    // a formatting failure and gets no dots.
    if (length == kTextRoom - 1) {  // cut, not refused
      std::memcpy(line + length, u"....", 5 * sizeof(WCHAR));
      length += 4;
    }
  }
  EmitW(type, level, line, length);
}

void CGlobalDiagnosis::FormatAndEmitA(DWORD type, DWORD level, const char* format, va_list args) {
  char line[kLineChars];
  int p = _snprintf_s(line, kLineChars, kLineChars - 1, "TID[%04d] ",
                      static_cast<int>(GetCurrentThreadId()));
  if (p < 0) p = static_cast<int>(std::strlen(line));
  const size_t room = kTextRoom - static_cast<size_t>(p);
  const int n = format != nullptr ? _vsnprintf_s(line + p, room, _TRUNCATE, format, args) : 0;
  size_t length;
  if (n >= 0) {
    length = static_cast<size_t>(p + n);
  } else {
    length = static_cast<size_t>(p) + std::strlen(line + p);
    if (length == kTextRoom - 1) {
      std::memcpy(line + length, "....", 5);
      length += 4;
    }
  }
  EmitA(type, level, line, length);
}

// The debug output is only a fallback for a failed Send, but WriteLine gets the line in either
// case. The line must be terminated as well as counted, since the echo and WriteLine take no
// length.
void CGlobalDiagnosis::EmitW(DWORD type, DWORD level, const WCHAR* line, size_t chars) {
  CBaseTele tele = CBaseTele::FromTextW(line, chars);
  tele.SetModule(hash_);
  tele.SetProcess(connection_->process_id());
  tele.SetValues(type, level);
  if (!connection_->Send(tele) && DebugOutputEnabled()) {
    WCHAR echo[kEchoChars];
    // A 37-unit name, a space, a 999-unit line and the line end make 1039 units, more than the
    // echo holds. The cut text then has its last units overwritten, so that it still ends in a
    // line break.
    if (_snwprintf_s(echo, kEchoChars, _TRUNCATE, u"%s %s\r\n", name_, line) < 0) {
      std::memcpy(echo + kEchoChars - 3, u"\r\n", 3 * sizeof(WCHAR));
    }
    DebugOutputW(echo);
  }
  connection_->WriteLine(name_, line);
}

void CGlobalDiagnosis::EmitA(DWORD type, DWORD level, const char* line, size_t chars) {
  CBaseTele tele = CBaseTele::FromTextA(line, chars);
  tele.SetModule(hash_);
  tele.SetProcess(connection_->process_id());
  tele.SetValues(type, level);
  if (!connection_->Send(tele) && DebugOutputEnabled()) {
    WCHAR echo[kEchoChars];
    // In a wide format the platform's %S takes a narrow string, which converts the line while it
    // is copied.
    if (_snwprintf_s(echo, kEchoChars, _TRUNCATE, u"%s %S\r\n", name_, line) < 0) {
      std::memcpy(echo + kEchoChars - 3, u"\r\n", 3 * sizeof(WCHAR));
    }
    DebugOutputW(echo);
  }
  connection_->WriteLineA(name_, line);
}

void CGlobalDiagnosis::WriteW(const WCHAR* text) {
  if (text == nullptr) text = u"";
  SendPages(text, wcslen(text), kPageChunkW);
}

void CGlobalDiagnosis::WriteA(const char* text) {
  if (text == nullptr) text = "";
  SendPages(text, std::strlen(text), kPageChunkA);
}

template <class Char>
void CGlobalDiagnosis::SendPages(const Char* text, size_t length, size_t chunk) {
  // Number of full pages. For 25000 wide characters it is 2, and the pages carry the value pairs
  // (2,2), (1,2) and (0,2) with 10000, 10000 and 5000 characters.
  const size_t full = length / chunk;
  const DWORD pid = connection_->process_id();
  auto send = [&](const Char* part, size_t chars, DWORD first) {
    CBaseTele tele = TextTele(part, chars);
    tele.SetKind(kKindPage);
    tele.SetModule(hash_);
    tele.SetProcess(pid);
    tele.SetValues(first, static_cast<DWORD>(full));
    connection_->Send(tele);
  };
  if (full == 0) {
    send(text, length, 0);
    return;
  }
  // The first value counts down and 0 marks the last page. That page is sent even when nothing
  // remains: 20000 wide characters give two full pages and an empty one.
  for (size_t i = 0; i < full; ++i) send(text + i * chunk, chunk, static_cast<DWORD>(full - i));
  send(text + full * chunk, length % chunk, 0);
}

void CGlobalDiagnosis::OnSetLevel(DWORD mask) {
  level_.store(mask, std::memory_order_relaxed);
  WCHAR text[32];
  _snwprintf_s(text, 32, _TRUNCATE, u"Level set to 0x%08X", mask);
  // Level 0 shares no bit with any mask, so a masked trace call would drop this line; TraceTextW
  // lets the confirmation out even after the mask was set to 0.
  TraceTextW(4, 0, text);
}

void CGlobalDiagnosis::OnSetType(DWORD mask) {
  type_.store(mask, std::memory_order_relaxed);
  WCHAR text[32];
  _snwprintf_s(text, 32, _TRUNCATE, u"Type set to 0x%08X", mask);
  TraceTextW(4, 0, text);
}

void CGlobalDiagnosis::OnInfoRequest() {
  // The pointer is loaded once and called from the local copy, so a Close between test and call
  // cannot turn it into a null call.
  if (DiagnosisInfoCallbackA a = callback_a_.load()) {
    a("");
  } else if (DiagnosisInfoCallbackW w = callback_w_.load()) {
    w(u"");
  }
}

}  // namespace zyl::diag
