// Stand-ins for the shell extension and the firewall library, built into
// directories of their own: each export counts its calls in the registry
// (HKLM "Software\ZylTest\OutsideCalls", one DWORD per export). The shell
// extension's DllRegisterServer also writes its folder class's values, and
// DllUnregisterServer removes them. FAKE_PARTIAL leaves one export out of
// each library.
#include "platform/registry/registry_api.h"

namespace {

void Count(const WCHAR* name) {
  const WCHAR* key = u"Software\\ZylTest\\OutsideCalls";
  DWORD value = 0, size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS) value = 0;
  ++value;
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_DWORD, &value, sizeof value);
}

const WCHAR kFolderClass[] = u"CLSID\\{59B0F512-BD54-46F7-A872-039788A3A5AD}";

}  // namespace

extern "C" {

#ifdef FAKE_SHELL_EXTENSION
__attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  Count(u"DllRegisterServer");
  static const WCHAR kText[] = u"folder";
  RegSetKeyValueW(HKEY_CLASSES_ROOT, kFolderClass, nullptr, REG_SZ, kText, sizeof kText);
  RegSetKeyValueW(HKEY_CLASSES_ROOT, kFolderClass, u"InfoTip", REG_SZ, kText, sizeof kText);
  return S_OK;
}
#ifndef FAKE_PARTIAL
__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  Count(u"DllUnregisterServer");
  RegDeleteTreeW(HKEY_CLASSES_ROOT, kFolderClass);
  return S_OK;
}
#endif
#endif

#ifdef FAKE_FIREWALL
__attribute__((visibility("default"))) HRESULT InitThread() { return S_OK; }
__attribute__((visibility("default"))) HRESULT CleanUpThread() { return S_OK; }
__attribute__((visibility("default"))) HRESULT EnableRPCServer() { return S_OK; }
#ifndef FAKE_PARTIAL
__attribute__((visibility("default"))) HRESULT EnableApplication() { return S_OK; }
#endif
__attribute__((visibility("default"))) HRESULT EnableZylForXPFireWall() {
  Count(u"EnableZylForXPFireWall");
  return S_OK;
}
#endif

}  // extern "C"
