// A diagnosis object for tests: records every trace line (formatted) with
// its type, and installs itself as the distribution data's diagnosis object
// for its lifetime.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/base/diagnosis_base.h"

class TraceRecorder : public CDiagnosisBase {
 public:
  struct Line {
    DWORD type;
    DWORD level;
    std::u16string text;
  };
  TraceRecorder();
  ~TraceRecorder() override;

  std::vector<Line> Lines() const;
  // The lines that contain `part`.
  std::vector<std::u16string> Matching(const std::u16string& part) const;
  void Clear();

  void Close() override {}
  void TraceW(DWORD type, DWORD level, const WCHAR* format, ...) override;
  void TraceA(DWORD, DWORD, const char*, ...) override {}
  void WriteW(const WCHAR*) override {}
  void WriteA(const char*) override {}
  DWORD GetType() override { return 7; }
  DWORD GetLevel() override { return 0xFFFFFFFF; }
  BOOL IsTraceEnabled(DWORD, DWORD) override { return TRUE; }
  void TraceContextW(DWORD, DWORD, DWORD, const WCHAR*, ...) override {}
  void TraceContextA(DWORD, DWORD, DWORD, const char*, ...) override {}
  BOOL IsTraceEnabledContext(DWORD, DWORD, DWORD) override { return TRUE; }
  void TraceTextW(DWORD type, DWORD level, const WCHAR* text) override;
  void TraceTextA(DWORD, DWORD, const char*) override {}

 private:
  mutable std::mutex lock_;
  std::vector<Line> lines_;
};
