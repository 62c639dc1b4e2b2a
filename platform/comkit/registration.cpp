// Writing and removing COM registrations in the registry store.
#include "platform/comkit/registration.h"

#include "platform/base/errors.h"
#include "platform/base/guid.h"
#include "platform/base/utf.h"
#include "platform/com/classes_root.h"
#include "platform/com/type_lib_registration.h"
#include "platform/module/module.h"
#include "platform/registry/registry_api.h"

namespace zyl::com {
namespace {

using zyl::platform::FormatGuid;
using zyl::platform::GetClassesString;

HRESULT FromStatus(LSTATUS status) {
  return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status);
}

HRESULT SetString(const std::u16string& key, const char16_t* name, const std::u16string& value) {
  return FromStatus(zyl::platform::SetClassesString(key, name, value));
}

HRESULT CreateKey(const std::u16string& key) {
  HKEY h = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr,
                                   REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &h, nullptr);
  if (status == ERROR_SUCCESS) RegCloseKey(h);
  return FromStatus(status);
}

// Deletes HKCR\<key> with everything below it; a key that is not there is
// no error.
HRESULT DeleteTree(const std::u16string& key) {
  LSTATUS status = SHDeleteKeyW(HKEY_CLASSES_ROOT, key.c_str());
  if (status == ERROR_FILE_NOT_FOUND) return S_OK;
  return FromStatus(status);
}

HRESULT Check(HRESULT* first, HRESULT hr) {
  if (FAILED(hr) && SUCCEEDED(*first)) *first = hr;
  return hr;
}

std::u16string ClassKey(const CLSID& clsid) { return u"CLSID\\" + FormatGuid(clsid); }

std::u16string TypeLibraryPath(const TypeLibrary& lib, const std::u16string& directory) {
  std::u16string file(lib.file);
  if (file.find(u'/') != std::u16string::npos) return file;
  std::u16string dir = directory;
  if (dir.empty()) {
    if (!zyl::platform::Utf8ToUtf16(zyl::platform::LibraryDirectory(), &dir)) dir.clear();
  }
  return dir + u"/" + file;
}

}  // namespace

HRESULT RegisterProgId(const char16_t* prog_id, const char16_t* description, const CLSID& clsid,
                       const char16_t* cur_ver) {
  if (prog_id == nullptr || *prog_id == u'\0') return E_INVALIDARG;
  std::u16string key(prog_id);
  HRESULT hr = S_OK;
  Check(&hr, SetString(key, nullptr, description != nullptr ? description : u""));
  Check(&hr, SetString(key + u"\\CLSID", nullptr, FormatGuid(clsid)));
  if (cur_ver != nullptr) Check(&hr, SetString(key + u"\\CurVer", nullptr, cur_ver));
  return hr;
}

HRESULT UnregisterProgId(const char16_t* prog_id, const CLSID& clsid) {
  if (prog_id == nullptr || *prog_id == u'\0') return E_INVALIDARG;
  std::u16string named;
  GUID named_clsid;
  if (!GetClassesString(std::u16string(prog_id) + u"\\CLSID", nullptr, &named) ||
      !zyl::platform::ParseGuid(named, &named_clsid) || named_clsid != clsid)
    return S_FALSE;
  return DeleteTree(prog_id);
}

HRESULT RegisterComClass(const ClassRegistration& cls, ServerKind kind,
                         const std::u16string& server_path) {
  if (cls.clsid == nullptr || server_path.empty()) return E_INVALIDARG;
  const std::u16string key = ClassKey(*cls.clsid);
  HRESULT hr = S_OK;
  Check(&hr, SetString(key, nullptr, cls.description != nullptr ? cls.description : u""));
  if (cls.app_id != nullptr) Check(&hr, SetString(key, u"AppID", FormatGuid(*cls.app_id)));
  if (kind == ServerKind::kInproc) {
    Check(&hr, SetString(key + u"\\InprocServer32", nullptr, server_path));
    if (cls.threading_model != nullptr)
      Check(&hr, SetString(key + u"\\InprocServer32", u"ThreadingModel", cls.threading_model));
  } else {
    Check(&hr, SetString(key + u"\\LocalServer32", nullptr, server_path));
  }
  if (cls.prog_id != nullptr) Check(&hr, SetString(key + u"\\ProgID", nullptr, cls.prog_id));
  if (cls.version_independent_prog_id != nullptr)
    Check(&hr,
          SetString(key + u"\\VersionIndependentProgID", nullptr, cls.version_independent_prog_id));
  if (cls.programmable) Check(&hr, CreateKey(key + u"\\Programmable"));
  if (cls.type_lib != nullptr)
    Check(&hr, SetString(key + u"\\TypeLib", nullptr, FormatGuid(*cls.type_lib)));
  if (cls.prog_id != nullptr)
    Check(&hr, RegisterProgId(cls.prog_id, cls.description, *cls.clsid, nullptr));
  if (cls.version_independent_prog_id != nullptr)
    Check(&hr, RegisterProgId(cls.version_independent_prog_id, cls.description, *cls.clsid,
                              cls.prog_id));
  if (FAILED(hr)) UnregisterComClass(cls);
  return hr;
}

HRESULT UnregisterComClass(const ClassRegistration& cls) {
  if (cls.clsid == nullptr) return E_INVALIDARG;
  HRESULT hr = S_OK;
  if (cls.version_independent_prog_id != nullptr)
    Check(&hr, UnregisterProgId(cls.version_independent_prog_id, *cls.clsid));
  if (cls.prog_id != nullptr) Check(&hr, UnregisterProgId(cls.prog_id, *cls.clsid));
  Check(&hr, DeleteTree(ClassKey(*cls.clsid)));
  return FAILED(hr) ? hr : S_OK;
}

HRESULT RegisterAppId(const AppIdRegistration& app) {
  if (app.app_id == nullptr) return E_INVALIDARG;
  const std::u16string id = FormatGuid(*app.app_id);
  HRESULT hr = S_OK;
  Check(&hr, SetString(u"AppID\\" + id, nullptr, app.name != nullptr ? app.name : u""));
  if (app.program != nullptr)
    Check(&hr, SetString(u"AppID\\" + std::u16string(app.program), u"AppID", id));
  if (FAILED(hr)) UnregisterAppId(app);
  return hr;
}

HRESULT UnregisterAppId(const AppIdRegistration& app) {
  if (app.app_id == nullptr) return E_INVALIDARG;
  const std::u16string id = FormatGuid(*app.app_id);
  HRESULT hr = S_OK;
  if (app.program != nullptr) {
    // Only while the program's entry still names this AppID.
    std::u16string named;
    std::u16string key = u"AppID\\" + std::u16string(app.program);
    GUID named_id;
    if (GetClassesString(key, u"AppID", &named) && zyl::platform::ParseGuid(named, &named_id) &&
        named_id == *app.app_id)
      Check(&hr, DeleteTree(key));
  }
  Check(&hr, DeleteTree(u"AppID\\" + id));
  return hr;
}

HRESULT RegisterTypeLibrary(const TypeLibrary& lib, const std::u16string& directory) {
  if (lib.file == nullptr) return E_INVALIDARG;
  const std::u16string path = TypeLibraryPath(lib, directory);
  ITypeLib* tlb = nullptr;
  HRESULT hr = LoadTypeLib(path.c_str(), &tlb);
  if (FAILED(hr)) return hr;
  hr = RegisterTypeLib(tlb, path.c_str(), nullptr);
  tlb->Release();
  return hr;
}

HRESULT UnregisterTypeLibrary(const TypeLibrary& lib, const std::u16string& directory) {
  if (lib.file == nullptr) return E_INVALIDARG;
  const std::u16string path = TypeLibraryPath(lib, directory);
  ITypeLib* tlb = nullptr;
  HRESULT hr = LoadTypeLib(path.c_str(), &tlb);
  if (FAILED(hr)) return hr;
  TLIBATTR* attr = nullptr;
  hr = tlb->GetLibAttr(&attr);
  if (SUCCEEDED(hr)) {
    hr = UnRegisterTypeLib(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid,
                           attr->syskind);
    tlb->ReleaseTLibAttr(attr);
  }
  tlb->Release();
  return hr;
}

}  // namespace zyl::com
