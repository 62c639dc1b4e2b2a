// The diagnosis-library stand-in: a CDiagnosisBase that formats and records
// trace lines instead of sending them anywhere. With ELSMERE_DOUBLE_NULL set
// in the environment its factory returns null.
#include "common/tests/elsmere_double.h"

#include <cstdarg>
#include <cstdlib>

#include "common/base/diagnosis_base.h"
#include "platform/base/format.h"

namespace {

ElsmereDoubleRecord g_record;

class RecordingDiagnosis : public CDiagnosisBase {
 public:
  void Close() override {
    std::lock_guard<std::mutex> hold(g_record.lock);
    ++g_record.close_calls;
    g_record.info_callback = nullptr;
  }
  void TraceW(DWORD type, DWORD level, const WCHAR* format, ...) override {
    if (!Passes(type, level)) return;
    // The whole text is kept, so that tests see exactly what was handed over.
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    const int length = _vscwprintf(format, measure);
    va_end(measure);
    std::u16string text(length > 0 ? static_cast<std::size_t>(length) + 1 : 1, u'\0');
    if (length > 0) _vsnwprintf(text.data(), text.size(), format, args);
    va_end(args);
    text.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    Record(type, level, text.c_str());
  }
  void TraceA(DWORD, DWORD, const char*, ...) override {}
  void WriteW(const WCHAR* page) override {
    std::lock_guard<std::mutex> hold(g_record.lock);
    g_record.pages.emplace_back(page != nullptr ? page : u"");
  }
  void WriteA(const char*) override {}
  DWORD GetType() override { return g_record.type_mask; }
  DWORD GetLevel() override { return g_record.level_mask; }
  BOOL IsTraceEnabled(DWORD type, DWORD level) override {
    std::lock_guard<std::mutex> hold(g_record.lock);
    ++g_record.enabled_queries;
    return (type & g_record.type_mask) != 0 && (level & g_record.level_mask) != 0;
  }
  void TraceContextW(DWORD, DWORD, DWORD, const WCHAR*, ...) override {}
  void TraceContextA(DWORD, DWORD, DWORD, const char*, ...) override {}
  BOOL IsTraceEnabledContext(DWORD, DWORD, DWORD) override { return FALSE; }
  void TraceTextW(DWORD type, DWORD level, const WCHAR* text) override {
    Record(type, level, text);
  }
  void TraceTextA(DWORD, DWORD, const char*) override {}

 private:
  static bool Passes(DWORD type, DWORD level) {
    std::lock_guard<std::mutex> hold(g_record.lock);
    return (type & g_record.type_mask) != 0 && (level & g_record.level_mask) != 0;
  }
  static void Record(DWORD type, DWORD level, const WCHAR* text) {
    std::lock_guard<std::mutex> hold(g_record.lock);
    g_record.lines.push_back({type, level, text != nullptr ? text : u""});
  }
};

RecordingDiagnosis g_object;

}  // namespace

extern "C" CDiagnosisBase* CreateDiagnosisObjectW(const WCHAR* module_name,
                                                  DiagnosisInfoCallbackW callback) {
  std::lock_guard<std::mutex> hold(g_record.lock);
  ++g_record.create_calls;
  g_record.module_name = module_name != nullptr ? module_name : u"";
  if (std::getenv("ELSMERE_DOUBLE_NULL") != nullptr) return nullptr;
  if (callback != nullptr) g_record.info_callback = callback;
  return &g_object;
}

extern "C" ElsmereDoubleRecord* ElsmereDoubleState() { return &g_record; }
