/*
 * Sends the module's traces and information pages through one link object and builds the address
 * and error texts used in them. Opening the link also registers a sink, so that the security
 * classes' traces take the same path through Trace; closing undoes both in reverse order.
 */
#include "transport/tcp/diagnosis_link.h"

#include <cstdarg>

#include "common/base/elsmere_link.h"
#include "common/security/security_trace.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/base/format_message.h"
#include "platform/base/memory.h"
#include "platform/base/utf.h"

namespace grendam {

namespace {

zyl::diagnosis::ElsmereLink g_link;

}  // namespace

// The security classes trace through the module's diagnosis object.
class SecuritySink : public zyl::tcp::SecurityTraceSink {
 public:
  bool IsTraceEnabled(DWORD type, DWORD level) override { return TraceEnabled(type, level); }
  // The text goes in as an argument, not as the format, so a percent sign in it is printed as it
  // stands.
  void TraceText(DWORD type, DWORD level, const char* text) override { Trace(type, level, "%s", text); }
};
SecuritySink g_security_sink;

void OpenDiagnosis(DiagnosisInfoCallback info_callback) {
  // Without a diagnosis object the sink is not registered.
  if (g_link.Open(u"GRENDAM", info_callback) == nullptr) return;
  zyl::tcp::SetSecurityTraceSink(&g_security_sink);
}

void CloseDiagnosis() {
  // The sink goes first, so that the security classes no longer reach the link through it when it
  // closes.
  zyl::tcp::SetSecurityTraceSink(nullptr);
  g_link.Close();
}

void WriteInformation(const std::u16string& text) { g_link.WriteInformation(text); }

bool TraceEnabled(DWORD type, DWORD level) { return g_link.TraceEnabled(type, level); }

void Trace(DWORD type, DWORD level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  g_link.TraceV(type, level, format, args);
  va_end(args);
}

std::string AddressText(DWORD address) {
  return zyl::platform::FormatA("%d.%d.%d.%d", address & 0xFF, (address >> 8) & 0xFF,
                                (address >> 16) & 0xFF, (address >> 24) & 0xFF);
}

std::string ErrorText(DWORD error) {
  char16_t* message = nullptr;
  std::string text;
  // With ALLOCATE_BUFFER the call stores a pointer to its own buffer in message, hence the cast
  // and the LocalFree below.
  const DWORD chars = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<LPWSTR>(&message), 0, nullptr);
  if (chars != 0 && message != nullptr) {
    text = Utf8(std::u16string(message, chars));
    LocalFree(message);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return zyl::platform::FormatA("0x%x: %s", error, text.c_str());
}

std::string Utf8(const std::u16string& text) { return zyl::platform::Utf16ToUtf8Lossy(text); }

}  // namespace grendam
