// CGlobalDiagnosis: the diagnosis object of one module of the process (the
// library's only implementation of CDiagnosisBase).
//
// Created by the factory on the first call for a module name, entered into
// the connection object's table and never freed before the process ends (it
// lives on the library's private heap); Close only drops the callbacks. Any
// thread may trace; the masks and the context number are atomics written by
// the connection thread (viewer commands) and read by tracing threads
// without a lock, so a disabled trace costs two loads and two tests. Lines
// are built in fixed buffers on the stack; every telegram goes through the
// connection object, whose lock serialises the sends.
#pragma once

#include <atomic>

#include "common/base/diagnosis_base.h"
#include "diagnosis/private_heap.h"
#include "platform/base/types.h"

namespace zyl::diag {

class CConnectionObject;

class CGlobalDiagnosis final : public CDiagnosisBase, public PrivateHeapObject {
 public:
  static constexpr size_t kNameChars = 40;     // stored name buffer
  static constexpr size_t kStoredChars = 37;   // at most this many are kept
  static constexpr size_t kLineChars = 1001;   // formatted line buffer
  static constexpr size_t kPageChunkW = 10000;
  static constexpr size_t kPageChunkA = 20000;

  CGlobalDiagnosis(const WCHAR* name, DWORD hash, CConnectionObject* connection);
  ~CGlobalDiagnosis() override = default;

  void Close() override;
  void TraceW(DWORD type, DWORD level, const WCHAR* format, ...) override;
  void TraceA(DWORD type, DWORD level, const char* format, ...) override;
  void WriteW(const WCHAR* text) override;
  void WriteA(const char* text) override;
  DWORD GetType() override { return type_.load(std::memory_order_relaxed); }
  DWORD GetLevel() override { return level_.load(std::memory_order_relaxed); }
  BOOL IsTraceEnabled(DWORD type, DWORD level) override;
  void TraceContextW(DWORD type, DWORD level, DWORD context, const WCHAR* format, ...) override;
  void TraceContextA(DWORD type, DWORD level, DWORD context, const char* format, ...) override;
  BOOL IsTraceEnabledContext(DWORD type, DWORD level, DWORD context) override;
  void TraceTextW(DWORD type, DWORD level, const WCHAR* text) override;
  void TraceTextA(DWORD type, DWORD level, const char* text) override;

  DWORD hash() const { return hash_; }
  const WCHAR* name() const { return name_; }
  DWORD context() const { return context_.load(std::memory_order_relaxed); }

  // Masks read from the registry at creation.
  void SetInitialMasks(DWORD type, DWORD level);
  // A non-null callback replaces the stored one.
  void StoreCallbacks(DiagnosisInfoCallbackA a, DiagnosisInfoCallbackW w);

  // Viewer commands (connection thread).
  void OnSetLevel(DWORD mask);
  void OnSetType(DWORD mask);
  void OnSetContext(DWORD context) { context_.store(context, std::memory_order_relaxed); }
  void OnInfoRequest();

 private:
  void FormatAndEmitW(DWORD type, DWORD level, const WCHAR* format, va_list args);
  void FormatAndEmitA(DWORD type, DWORD level, const char* format, va_list args);
  void EmitW(DWORD type, DWORD level, const WCHAR* line, size_t chars);
  void EmitA(DWORD type, DWORD level, const char* line, size_t chars);
  // Sends `text` as page telegrams of at most `chunk` characters each.
  template <class Char>
  void SendPages(const Char* text, size_t length, size_t chunk);
  bool Passes(DWORD type, DWORD level) const {
    return (type & type_.load(std::memory_order_relaxed)) != 0 &&
           (level & level_.load(std::memory_order_relaxed)) != 0;
  }

  std::atomic<DWORD> level_{0};
  std::atomic<DWORD> type_{0};
  std::atomic<DWORD> context_{0};
  const DWORD hash_;
  std::atomic<DiagnosisInfoCallbackA> callback_a_{nullptr};
  std::atomic<DiagnosisInfoCallbackW> callback_w_{nullptr};
  CConnectionObject* const connection_;
  WCHAR name_[kNameChars];
};

}  // namespace zyl::diag
