/*
 * Turns each wide trace call into one stored line: TraceW formats and hands the text to
 * TraceTextW, which appends it under the lock. Readers get copies, so tracing can go on while a
 * test inspects them.
 */
#include "distribution/service/tests/trace_recorder.h"

#include <cstdarg>

#include "distribution/service/dist_diagnosis.h"
#include "platform/base/format.h"

TraceRecorder::TraceRecorder() { SetDistDiagnosis(this); }
TraceRecorder::~TraceRecorder() { SetDistDiagnosis(nullptr); }

void TraceRecorder::TraceW(DWORD type, DWORD level, const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  int needed = _vscwprintf(format, args);
  va_end(args);
  // One extra unit holds the terminator, which the resize below drops again: "%d" with 42 needs 2,
  // gets 3, keeps 2. A failed count gives an empty line.
  std::u16string text(needed > 0 ? needed + 1 : 1, u'\0');
  va_start(args, format);
  _vsnwprintf(text.data(), text.size(), format, args);
  va_end(args);
  text.resize(needed > 0 ? needed : 0);
  TraceTextW(type, level, text.c_str());
}

void TraceRecorder::TraceTextW(DWORD type, DWORD level, const WCHAR* text) {
  std::lock_guard<std::mutex> hold(lock_);
  lines_.push_back({type, level, text});
}

std::vector<TraceRecorder::Line> TraceRecorder::Lines() const {
  std::lock_guard<std::mutex> hold(lock_);
  return lines_;
}

std::vector<std::u16string> TraceRecorder::Matching(const std::u16string& part) const {
  std::vector<std::u16string> out;
  // Lines() takes the non-recursive lock itself, so it must not be held here.
  for (const Line& line : Lines())
    if (line.text.find(part) != std::u16string::npos) out.push_back(line.text);
  return out;
}

void TraceRecorder::Clear() {
  std::lock_guard<std::mutex> hold(lock_);
  lines_.clear();
}
