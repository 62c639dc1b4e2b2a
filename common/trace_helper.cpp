#include "common/trace_helper.h"

#include <cstring>

#include "common/debug_output.h"
#include "common/diagnosis_link.h"
#include "platform/base/format.h"

namespace zyl {
namespace {

constexpr std::size_t kBufferChars = 4096;
constexpr std::size_t kMaxTraceChars = 4086;
constexpr std::size_t kMaxDebugChars = 4093;

}  // namespace

QvDTraceHelper::~QvDTraceHelper() = default;

void QvDTraceHelper::logArgList(DWORD type, DWORD level, const WCHAR* format, va_list args) {
  if (format == nullptr) return;
  WCHAR buffer[kBufferChars] = {};
  const int written = _vsnwprintf(buffer, kMaxTraceChars, format, args);
  if (written <= 0) return;  // nothing formatted, or truncated (-1)
  if (CDiagnosisBase* diagnosis = internal::Diagnosis()) {
    diagnosis->TraceW(type, level, u"%s", buffer);
  }
}

#define ZYL_TRACE_HELPER(name, type_bit)                                       \
  void QvDTraceHelper::name(DWORD level, const WCHAR* format, ...) {           \
    CDiagnosisBase* diagnosis = internal::Diagnosis();                         \
    if (diagnosis == nullptr || !diagnosis->IsTraceEnabled(type_bit, level)) { \
      return;                                                                  \
    }                                                                          \
    va_list args;                                                              \
    va_start(args, format);                                                    \
    logArgList(type_bit, level, format, args);                                 \
    va_end(args);                                                              \
  }

ZYL_TRACE_HELPER(logError, internal::kTypeError)
ZYL_TRACE_HELPER(logWarning, internal::kTypeWarning)
ZYL_TRACE_HELPER(logDebug, internal::kTypeInfo)

#undef ZYL_TRACE_HELPER

void QvDTraceHelper::toOutputDebug(const WCHAR* text) {
  if (text == nullptr) text = u"";
  std::size_t length = 0;
  while (text[length] != 0) ++length;
  if (length > 0 && text[length - 1] == u'\n') {
    WriteDebugOutput(text);
    return;
  }
  WCHAR buffer[kBufferChars] = {};
  const std::size_t copied = length < kMaxDebugChars ? length : kMaxDebugChars;
  std::memcpy(buffer, text, copied * sizeof(WCHAR));
  buffer[copied] = u'\n';
  WriteDebugOutput(buffer);
}

}  // namespace zyl
