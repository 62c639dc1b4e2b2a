#include "transport/rpc/provider_support.h"

#include <atomic>
#include <cstdarg>

#include "platform/base/format.h"
#include "platform/base/utf.h"
#include "platform/module/module.h"
#include "platform/registry/computer_name.h"
#include "platform/registry/registry_api.h"

namespace rpcpal {

namespace {
HMODULE g_library = nullptr;
std::atomic<CDiagnosisBase*> g_object{nullptr};
}  // namespace

void OpenDiagnosis(const WCHAR* library, const WCHAR* module, DiagnosisInfoCallbackW callback) {
  g_library = LoadLibraryW(library);
  if (g_library == nullptr) return;
  auto create = reinterpret_cast<PFN_CreateDiagnosisObjectW>(
      GetProcAddress(g_library, "CreateDiagnosisObjectW"));
  CDiagnosisBase* object = create ? create(module, callback) : nullptr;
  if (object == nullptr) {
    FreeLibrary(g_library);
    g_library = nullptr;
    return;
  }
  g_object.store(object);
}

void CloseDiagnosis() {
  CDiagnosisBase* object = g_object.exchange(nullptr);
  if (object != nullptr && g_library != nullptr) object->Close();
  if (g_library != nullptr) {
    FreeLibrary(g_library);
    g_library = nullptr;
  }
}

void WriteInformation(const std::u16string& text) {
  if (CDiagnosisBase* object = g_object.load()) object->WriteW(text.c_str());
}

bool TraceEnabled(DWORD type, DWORD level) {
  CDiagnosisBase* object = g_object.load();
  return object != nullptr && object->IsTraceEnabled(type, level);
}

void Trace(DWORD type, DWORD level, const char* format, ...) {
  CDiagnosisBase* object = g_object.load();
  if (object == nullptr || !object->IsTraceEnabled(type, level)) return;
  va_list args;
  va_start(args, format);
  const std::string text = zyl::platform::FormatVA(format, args);
  va_end(args);
  object->TraceTextA(type, level, text.c_str());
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
  b->module = LoadLibraryW(library);
  if (b->module == nullptr) return;
  b->Cache_PingByIP =
      reinterpret_cast<decltype(b->Cache_PingByIP)>(GetProcAddress(b->module, "Cache_PingByIP"));
  b->Cache_PingByName = reinterpret_cast<decltype(b->Cache_PingByName)>(
      GetProcAddress(b->module, "Cache_PingByName"));
  b->Cache_PingByNameSecure = reinterpret_cast<decltype(b->Cache_PingByNameSecure)>(
      GetProcAddress(b->module, "Cache_PingByNameSecure"));
  b->ResolveName =
      reinterpret_cast<decltype(b->ResolveName)>(GetProcAddress(b->module, "ResolveName"));
  b->GetHost = reinterpret_cast<decltype(b->GetHost)>(GetProcAddress(b->module, "GetHost"));
  if (b->Cache_PingByIP == nullptr || b->Cache_PingByName == nullptr) {
    FreeLibrary(b->module);
    *b = PingBinding{};
  }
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
