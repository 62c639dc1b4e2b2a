// RegisterTypeLib and friends over the registry store; see
// type_lib_registration.h.
#include "platform/com/type_lib_registration.h"

#include <cstdio>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/guid.h"
#include "platform/base/utf.h"
#include "platform/com/classes_root.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"

namespace zyl::platform {
namespace {

std::u16string Ascii(const char* s) { return std::u16string(s, s + std::char_traits<char>::length(s)); }

std::u16string GuidText(const GUID& g) { return FormatGuid(g, GuidForm::kBracedUpper); }

std::u16string Hex(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return Ascii(buf);
}

std::u16string VersionText(unsigned major, unsigned minor) { return Hex(major) + u"." + Hex(minor); }

bool SetString(const std::u16string& path, const char16_t* name, const std::u16string& value) {
  return SetClassesString(path, name, value) == ERROR_SUCCESS;
}

std::vector<std::u16string> SubKeys(const std::u16string& path) {
  std::vector<std::u16string> names;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
  for (DWORD i = 0;; ++i) {
    char16_t name[256];
    DWORD chars = 256;
    if (RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, chars);
  }
  RegCloseKey(key);
  return names;
}

bool IsRegisteredInterface(const TYPEATTR& a) {
  return a.typekind == TKIND_DISPATCH ||
         (a.typekind == TKIND_INTERFACE && (a.wTypeFlags & (TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION)));
}

}  // namespace

bool ParseTypeLibVersion(const std::u16string& text, unsigned* major, unsigned* minor) {
  std::string s;
  if (!Utf16ToUtf8(text, &s)) return false;
  unsigned a = 0, b = 0;
  int used = 0;
  if (std::sscanf(s.c_str(), "%x.%x%n", &a, &b, &used) != 2 || used != static_cast<int>(s.size())) return false;
  if (a > 0xFFFF || b > 0xFFFF) return false;
  *major = a;
  *minor = b;
  return true;
}

}  // namespace zyl::platform

using namespace zyl::platform;

HRESULT RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir) {
  if (ptlib == nullptr || szFullPath == nullptr) return E_INVALIDARG;
  TLIBATTR* attr = nullptr;
  HRESULT hr = ptlib->GetLibAttr(&attr);
  if (FAILED(hr)) return hr;
  TLIBATTR a = *attr;
  ptlib->ReleaseTLibAttr(attr);
  BSTR name = nullptr;
  BSTR doc = nullptr;
  ptlib->GetDocumentation(-1, &name, &doc, nullptr, nullptr);
  std::u16string title = doc != nullptr ? std::u16string(doc) : (name != nullptr ? std::u16string(name) : u"");
  SysFreeString(name);
  SysFreeString(doc);

  std::u16string path(szFullPath);
  std::u16string lib_key = u"TypeLib\\" + GuidText(a.guid);
  std::u16string ver_key = lib_key + u"\\" + VersionText(a.wMajorVerNum, a.wMinorVerNum);
  std::u16string help_dir = szHelpDir != nullptr ? std::u16string(szHelpDir) : path.substr(0, path.rfind(u'/') + 1);
  bool ok = SetString(ver_key, nullptr, title) && SetString(ver_key + u"\\FLAGS", nullptr, Hex(a.wLibFlags)) &&
            SetString(ver_key + u"\\HELPDIR", nullptr, help_dir) &&
            SetString(ver_key + u"\\" + Hex(a.lcid) + u"\\win64", nullptr, path);
  if (!ok) return TYPE_E_REGISTRYACCESS;

  std::u16string libid = GuidText(a.guid);
  std::u16string version = VersionText(a.wMajorVerNum, a.wMinorVerNum);
  for (UINT i = 0; i < ptlib->GetTypeInfoCount(); ++i) {
    ITypeInfo* info = nullptr;
    if (FAILED(ptlib->GetTypeInfo(i, &info))) continue;
    TYPEATTR* ta = nullptr;
    if (SUCCEEDED(info->GetTypeAttr(&ta))) {
      if (IsRegisteredInterface(*ta)) {
        BSTR iname = nullptr;
        info->GetDocumentation(MEMBERID_NIL, &iname, nullptr, nullptr, nullptr);
        std::u16string key = u"Interface\\" + GuidText(ta->guid);
        // The automation marshaller serves both dual and pure dispatch
        // interfaces; it is {00020424-...} for vtable interfaces and
        // {00020420-...} for dispinterfaces.
        const char* ps = (ta->wTypeFlags & TYPEFLAG_FDUAL) || ta->typekind == TKIND_INTERFACE
                             ? "{00020424-0000-0000-C000-000000000046}"
                             : "{00020420-0000-0000-C000-000000000046}";
        ok = SetString(key, nullptr, iname != nullptr ? std::u16string(iname) : u"") &&
             SetString(key + u"\\ProxyStubClsid32", nullptr, Ascii(ps)) &&
             SetString(key + u"\\TypeLib", nullptr, libid) && SetString(key + u"\\TypeLib", u"Version", version);
        SysFreeString(iname);
      }
      info->ReleaseTypeAttr(ta);
    }
    info->Release();
    if (!ok) return TYPE_E_REGISTRYACCESS;
  }
  return S_OK;
}

HRESULT QueryPathOfRegTypeLib(REFGUID guid, USHORT wMaj, USHORT wMin, LCID lcid, BSTR* lpbstrPathName) {
  if (lpbstrPathName == nullptr) return E_INVALIDARG;
  *lpbstrPathName = nullptr;
  std::u16string lib_key = u"TypeLib\\" + GuidText(guid);
  // The requested version, else the highest minor version of the same major
  // version that is not older than the one asked for.
  std::u16string best;
  int best_minor = -1;
  for (const std::u16string& name : SubKeys(lib_key)) {
    unsigned major, minor;
    if (!ParseTypeLibVersion(name, &major, &minor) || major != wMaj || minor < wMin) continue;
    if (static_cast<int>(minor) > best_minor) {
      best_minor = static_cast<int>(minor);
      best = name;
    }
  }
  if (best.empty()) return TYPE_E_LIBNOTREGISTERED;
  std::u16string ver_key = lib_key + u"\\" + best;
  const LCID candidates[] = {lcid, static_cast<LCID>(lcid & 0x3FF), 0};
  for (LCID l : candidates) {
    for (const char16_t* sys : {u"win64", u"win32"}) {
      std::u16string path;
      if (GetClassesString(ver_key + u"\\" + Hex(l) + u"\\" + sys, nullptr, &path) && !path.empty()) {
        *lpbstrPathName = SysAllocStringLen(path.data(), static_cast<UINT>(path.size()));
        return *lpbstrPathName != nullptr ? S_OK : E_OUTOFMEMORY;
      }
    }
  }
  return TYPE_E_LIBNOTREGISTERED;
}

HRESULT LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid, ITypeLib** pptlib) {
  if (pptlib == nullptr) return E_INVALIDARG;
  *pptlib = nullptr;
  BSTR path = nullptr;
  HRESULT hr = QueryPathOfRegTypeLib(rguid, wVerMajor, wVerMinor, lcid, &path);
  if (FAILED(hr)) return hr;
  hr = LoadTypeLib(path, pptlib);
  SysFreeString(path);
  if (SUCCEEDED(hr)) {
    // The file registered may have been replaced by another library.
    TLIBATTR* attr = nullptr;
    if (SUCCEEDED((*pptlib)->GetLibAttr(&attr))) {
      bool same = attr->guid == rguid;
      (*pptlib)->ReleaseTLibAttr(attr);
      if (!same) {
        (*pptlib)->Release();
        *pptlib = nullptr;
        return TYPE_E_LIBNOTREGISTERED;
      }
    }
  }
  return hr;
}

HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind) {
  if (syskind != SYS_WIN64 && syskind != SYS_WIN32) return E_INVALIDARG;
  std::u16string lib_key = u"TypeLib\\" + GuidText(libID);
  std::u16string ver_key = lib_key + u"\\" + VersionText(wVerMajor, wVerMinor);
  std::u16string lcid_key = ver_key + u"\\" + Hex(lcid);
  std::u16string sys_key = lcid_key + (syskind == SYS_WIN64 ? u"\\win64" : u"\\win32");
  std::u16string path;
  if (!GetClassesString(sys_key, nullptr, &path)) return TYPE_E_REGISTRYACCESS;

  // The interfaces that this library registered, found from the file.
  ITypeLib* lib = nullptr;
  if (SUCCEEDED(LoadTypeLib(path.c_str(), &lib))) {
    std::u16string libid = GuidText(libID);
    for (UINT i = 0; i < lib->GetTypeInfoCount(); ++i) {
      ITypeInfo* info = nullptr;
      if (FAILED(lib->GetTypeInfo(i, &info))) continue;
      TYPEATTR* ta = nullptr;
      if (SUCCEEDED(info->GetTypeAttr(&ta))) {
        std::u16string key = u"Interface\\" + GuidText(ta->guid);
        std::u16string owner;
        if (IsRegisteredInterface(*ta) && GetClassesString(key + u"\\TypeLib", nullptr, &owner) && owner == libid)
          SHDeleteKeyW(HKEY_CLASSES_ROOT, key.c_str());
        info->ReleaseTypeAttr(ta);
      }
      info->Release();
    }
    lib->Release();
  }

  RegDeleteKeyW(HKEY_CLASSES_ROOT, sys_key.c_str());
  if (SubKeys(lcid_key).empty()) RegDeleteKeyW(HKEY_CLASSES_ROOT, lcid_key.c_str());
  // The version key goes when no locale is left under it (FLAGS and HELPDIR
  // are not locales).
  bool locales_left = false;
  for (const std::u16string& name : SubKeys(ver_key))
    if (name != u"FLAGS" && name != u"HELPDIR") locales_left = true;
  if (!locales_left) SHDeleteKeyW(HKEY_CLASSES_ROOT, ver_key.c_str());
  if (SubKeys(lib_key).empty()) RegDeleteKeyW(HKEY_CLASSES_ROOT, lib_key.c_str());
  return S_OK;
}
