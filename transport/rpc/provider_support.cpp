#include "transport/rpc/provider_support.h"

#include <cstdarg>

#include "platform/base/format.h"
#include "platform/base/utf.h"
#include "common/base/elsmere_link.h"
#include "platform/module/library_binding.h"
#include "platform/registry/computer_name.h"
#include "platform/registry/registry_api.h"

namespace rpcpal {

namespace {
zyl::diagnosis::ElsmereLink g_link;
}  // namespace

void OpenDiagnosis(const WCHAR* module, DiagnosisInfoCallbackW callback) { g_link.Open(module, callback); }

void CloseDiagnosis() { g_link.Close(); }

void WriteInformation(const std::u16string& text) { g_link.WriteInformation(text); }

bool TraceEnabled(DWORD type, DWORD level) { return g_link.TraceEnabled(type, level); }

void Trace(DWORD type, DWORD level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  g_link.TraceV(type, level, format, args);
  va_end(args);
}

std::string DottedAddress(DWORD a) {
  return zyl::platform::FormatA("%d.%d.%d.%d", a & 0xFF, (a >> 8) & 0xFF, (a >> 16) & 0xFF,
                                (a >> 24) & 0xFF);
}

std::string Utf8(const WCHAR* text) {
  return text == nullptr ? std::string() : zyl::platform::Utf16ToUtf8Lossy(std::u16string(text));
}

void BindPing(const WCHAR* library, PingBinding* b) {
  *b = PingBinding{};
  using zyl::platform::OptionalEntry;
  using zyl::platform::RequiredEntry;
  const zyl::platform::LibraryEntryPoint entries[] = {
      RequiredEntry("Cache_PingByIP", &b->Cache_PingByIP),
      RequiredEntry("Cache_PingByName", &b->Cache_PingByName),
      OptionalEntry("Cache_PingByNameSecure", &b->Cache_PingByNameSecure),
      OptionalEntry("ResolveName", &b->ResolveName),
      OptionalEntry("GetHost", &b->GetHost),
  };
  zyl::platform::LibraryBinding binding;
  if (FAILED(binding.Bind(std::u16string_view(library != nullptr ? library : u""), entries,
                          zyl::platform::LibraryPlace::kAsNamed))) {
    Trace(kWarning, kLevelAlive, "ping library not bound: %s", binding.failure().c_str());
    return;
  }
  // The binding's reference goes with the table; UnbindPing gives it back.
  b->module = binding.Detach();
}

void UnbindPing(PingBinding* b) {
  if (b->module != nullptr) FreeLibrary(b->module);
  *b = PingBinding{};
}

bool IsThisComputer(const WCHAR* name) {
  WCHAR own[64] = {};
  DWORD size = 64;
  if (name == nullptr || !GetComputerNameW(own, &size)) return false;
  auto up = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
  const std::u16string a(own), b(name);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (up(a[i]) != up(b[i])) return false;
  return true;
}

DWORD ReadSetting(const WCHAR* key, const WCHAR* value, DWORD default_value) {
  DWORD data = 0, size = sizeof data;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, value, RRF_RT_REG_DWORD, nullptr, &data, &size) !=
      ERROR_SUCCESS)
    return default_value;
  return data;
}

bool DebugModeOnTimeout(const WCHAR* key) {
  Trace(kInfo, kLevelAlive, "DebugMode: Ignore Timeout hit");
  return (ReadSetting(key, u"Debug", 0) & 1u) != 0;
}

}  // namespace rpcpal
