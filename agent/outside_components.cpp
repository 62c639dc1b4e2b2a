#include "agent/outside_components.h"

#include "common/trace_helper.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/module/module.h"
#include "platform/registry/registry_api.h"
#include "platform/service/event_log.h"

namespace zyl::agent {
namespace {

constexpr DWORD kTraceLevel = 32;

DWORD ValueCount(HKEY root, const WCHAR* path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  DWORD values = 0;
  if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                       nullptr, nullptr, nullptr) != ERROR_SUCCESS)
    values = 0;
  RegCloseKey(key);
  return values;
}

}  // namespace

HRESULT SyncShellExtensionRegistration() {
  HMODULE library = LoadLibraryW(u"Dunwick.dll");
  if (library == nullptr) {
    QvDTraceHelper::logDebug(kTraceLevel, u"SyncShellExtensionRegistration - Dunwick.dll not installed, skipped");
    return E_FAIL;
  }
  const bool installed = ValueCount(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Halvorn\\ZYL\\Services\\Discovery") > 0;
  const bool registered = ValueCount(HKEY_CLASSES_ROOT, kShellExtensionClassKey) > 1;
  HRESULT hr = S_OK;
  const char* name = installed && !registered ? "DllRegisterServer"
                     : registered && !installed ? "DllUnregisterServer"
                                                : nullptr;
  if (name != nullptr) {
    auto entry = reinterpret_cast<HRESULT (*)()>(GetProcAddress(library, name));
    hr = entry ? entry() : TYPE_E_DLLFUNCTIONNOTFOUND;
  }
  FreeLibrary(library);
  return hr;
}

void EnableFirewallAccess() {
  DWORD admin = 0;
  DWORD size = sizeof admin;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, u"Software\\Halvorn\\ZYL\\Discovery", u"ZylFireWallAdmin",
                   RRF_RT_REG_DWORD, nullptr, &admin, &size) != ERROR_SUCCESS)
    admin = 0;
  if (HANDLE source = RegisterEventSourceW(nullptr, u"Ostrig")) {
    const std::u16string text = platform::FormatW(u"RegValue(ZylFireWallAdmin) == %lu", static_cast<unsigned long>(admin));
    const WCHAR* strings[] = {text.c_str()};
    ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 1, 257, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
  }
  if (admin == 0) return;
  HMODULE library = LoadLibraryW(u"Gilmoor.dll");
  if (library == nullptr) {
    QvDTraceHelper::logDebug(kTraceLevel, u"EnableFirewallAccess - Gilmoor.dll not installed, skipped");
    return;
  }
  static const char* const kNames[] = {"InitThread", "CleanUpThread", "EnableRPCServer", "EnableApplication",
                                       "EnableZylForXPFireWall"};
  void* last = nullptr;
  for (const char* name : kNames) {
    last = reinterpret_cast<void*>(GetProcAddress(library, name));
    if (last == nullptr) {
      QvDTraceHelper::logDebug(kTraceLevel, u"EnableFirewallAccess - Gilmoor.dll lacks a function, skipped");
      break;
    }
  }
  if (last != nullptr) reinterpret_cast<HRESULT (*)()>(last)();
  FreeLibrary(library);
}

}  // namespace zyl::agent
