// A diagnosis object for the redundancy tests: records every text line.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/base/diagnosis_base.h"

namespace zyl::redundancy {

// Keeps only what arrives through TraceTextA; the other trace and write calls are dropped.
class RecordingDiagnosis : public CDiagnosisBase {
 public:
  void Close() override {}
  void TraceW(DWORD, DWORD, const WCHAR*, ...) override {}
  void TraceA(DWORD, DWORD, const char*, ...) override {}
  void WriteW(const WCHAR*) override {}
  void WriteA(const char*) override {}
  DWORD GetType() override { return 7; }
  // All level bits are set and the IsTraceEnabled calls say yes, so code that asks before tracing
  // does not skip its text.
  DWORD GetLevel() override { return 0xFFFFFFFF; }
  BOOL IsTraceEnabled(DWORD, DWORD) override { return TRUE; }
  void TraceContextW(DWORD, DWORD, DWORD, const WCHAR*, ...) override {}
  void TraceContextA(DWORD, DWORD, DWORD, const char*, ...) override {}
  BOOL IsTraceEnabledContext(DWORD, DWORD, DWORD) override { return TRUE; }
  void TraceTextW(DWORD, DWORD, const WCHAR*) override {}
  void TraceTextA(DWORD, DWORD, const char* text) override {
    std::lock_guard<std::mutex> hold(lock);
    lines.emplace_back(text);
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(lock);
    lines.clear();
  }
  // Matches case-sensitively anywhere within one line; a text split over two lines is not found.
  bool Traced(const std::string& part) {
    std::lock_guard<std::mutex> hold(lock);
    for (const auto& line : lines)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
  // Guards lines against tracing from other threads. It is not recursive: a test that holds it to
  // read lines must not call Clear or Traced meanwhile.
  std::mutex lock;
  std::vector<std::string> lines;
};

}  // namespace zyl::redundancy
