#include "monitor/quarrin/ostlin_type.h"

#include <vector>

#include "monitor/quarrin/project_menu.h"
#include "monitor/quarrin/project_ui.h"
#include "monitor/quarrin/quarrin_trace.h"
#include "monitor/quarrin/remote_file.h"
#include "monitor/quarrin/scarrow_link.h"
#include "monitor/quarrin/xml_element.h"
#include "platform/base/errors.h"
#include "platform/base/wide_string.h"
#include "platform/files/file_attributes.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/computer_name.h"
#include "platform/registry/registry_api.h"

namespace quarrin {
namespace {

constexpr DWORD kLevelType = 1;

std::u16string Take(BSTR text) {
  std::u16string s(text != nullptr ? text : u"", SysStringLen(text));
  SysFreeString(text);
  return s;
}

std::u16string EntryKey(const std::u16string& dsn) {
  return std::u16string(kProjectListKey) + u"\\" + dsn;
}

// Name of subkey `index` of the project list (at most `chars` - 1 characters).
bool SubkeyName(DWORD index, DWORD chars, std::u16string* name) {
  HKEY list = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProjectListKey, 0, KEY_READ, &list) != ERROR_SUCCESS)
    return false;
  std::vector<WCHAR> buffer(chars);
  DWORD length = chars;
  const LSTATUS status =
      RegEnumKeyExW(list, index, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr);
  RegCloseKey(list);
  if (status != ERROR_SUCCESS) return false;
  name->assign(buffer.data(), length);
  return true;
}

HRESULT ReadString(const std::u16string& key, const WCHAR* value, DWORD chars,
                   std::u16string* text) {
  std::vector<WCHAR> buffer(chars);
  DWORD bytes = chars * sizeof(WCHAR);
  const LSTATUS status = RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value, RRF_RT_REG_SZ,
                                      nullptr, buffer.data(), &bytes);
  if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  text->assign(buffer.data());
  return S_OK;
}

bool SameKeyAt(DWORD index, const std::u16string& dsn) {
  std::u16string name;
  return SubkeyName(index, 128, &name) && namesEqual(name, dsn, true);
}

}  // namespace

ULONGLONG ReadUnsigned(std::u16string_view text) {
  const bool hex = text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X');
  ULONGLONG value = 0;
  for (size_t i = hex ? 2 : 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    int digit = -1;
    if (c >= u'0' && c <= u'9') digit = c - u'0';
    if (hex && c >= u'a' && c <= u'f') digit = c - u'a' + 10;
    if (hex && c >= u'A' && c <= u'F') digit = c - u'A' + 10;
    if (digit < 0) break;
    value = value * (hex ? 16 : 10) + static_cast<ULONGLONG>(digit);
  }
  return value;
}

bool IsListedProjectPath(const std::u16string& path) {
  if (path.empty()) return false;
  std::u16string dsn;
  for (DWORD index = 0; SubkeyName(index, 256, &dsn); ++index) {
    for (const WCHAR* value : {u"FullPath", u"UncPath"}) {
      std::u16string listed;
      if (SUCCEEDED(ReadString(EntryKey(dsn), value, 1024, &listed)) && listed == path) return true;
    }
  }
  return false;
}

ProjectFile CheckProjectFile(const std::u16string& path) {
  if (path.empty()) return ProjectFile::kUnknown;
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return ProjectFile::kPresent;
  const DWORD error = GetLastError();
  const bool unc = path.size() >= 2 && (path[0] == u'\\' || path[0] == u'/') &&
                   (path[1] == u'\\' || path[1] == u'/');
  if (!unc && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND))
    return ProjectFile::kConfirmedMissing;
  return ProjectFile::kUnknown;
}

HRESULT COstlinType::readProjectData(DWORD index, const WCHAR* root, std::u16string* dsn,
                                     std::u16string* xml) {
  if (!SubkeyName(index, 128, dsn)) return HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS);
  const std::u16string key = EntryKey(*dsn);
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), u"State", REG_SZ, u"", sizeof(WCHAR));
  HKEY entry = nullptr;
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &entry);
  if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  CXmlElement data;
  data.createRoot(root);
  std::vector<WCHAR> name(128), value(16386);
  for (DWORD i = 0;; ++i) {
    DWORD chars = 128, bytes = 32768, type = REG_NONE;
    status = RegEnumValueW(entry, i, name.data(), &chars, nullptr, &type,
                           reinterpret_cast<BYTE*>(value.data()), &bytes);
    if (status != ERROR_SUCCESS) break;
    if (type != REG_SZ) continue;
    value[bytes / sizeof(WCHAR)] = 0;
    // A value whose name is no element name is left out of the Data.
    data.addTextChild(std::u16string(name.data(), chars).c_str(), value.data());
  }
  RegCloseKey(entry);
  *xml = data.xml();
  return xml->empty() ? E_FAIL : S_OK;
}

HRESULT COstlinType::onStartup() {
  std::u16string list = u"<UBXObjectList>";
  for (DWORD index = 0;;) {
    std::u16string dsn, text;
    if (FAILED(readProjectData(index, u"Data", &dsn, &text))) {
      if (!SubkeyName(index, 128, &dsn)) break;
      ++index;
      continue;
    }
    CXmlElement data;
    data.parse(text.c_str());
    const std::u16string path = data.getSubText(u"FullPath");
    switch (CheckProjectFile(path)) {
      case ProjectFile::kPresent:
        list += u"<UBXObject><ExtendedName><Name>" + escapeXmlText(data.getSubText(u"Name")) +
                u"</Name><Unicity>" + escapeXmlText(dsn) + u"</Unicity></ExtendedName>" + text +
                u"</UBXObject>";
        ++index;
        break;
      case ProjectFile::kConfirmedMissing:
        TraceOstlinType().warning(
            u"COstlinType::onStartup - project file '%ls' is gone; entry '%ls' removed",
            path.c_str(), dsn.c_str());
        deleteProjectEntry(dsn.c_str());
        // The next entry has moved to this index unless the deletion failed.
        if (SameKeyAt(index, dsn)) ++index;
        break;
      case ProjectFile::kUnknown:
        // Kept, but not shown while its file cannot be seen.
        ++index;
        break;
    }
  }
  list += u"</UBXObjectList>";
  ScarrowLink scarrow;
  const HRESULT hr = scarrow.Bind();
  if (FAILED(hr)) return hr;
  return scarrow.WithType(kProjectTypeName, u"COstlinType::onStartup", [&](void* type) {
    LONG count = 0;
    return scarrow.createObjectList(type, list.c_str(), &count);
  });
}

void COstlinType::refresh(const WCHAR* dsn) {
  if (dsn != nullptr && *dsn != 0 && std::u16string_view(dsn) != u"*") {
    checkMyProject(dsn);
    return;
  }
  for (DWORD index = 0;;) {
    std::u16string name;
    if (!SubkeyName(index, 260, &name)) break;
    checkMyProject(name.c_str());
    if (SameKeyAt(index, name)) ++index;
  }
}

HRESULT COstlinType::checkMyProject(const WCHAR* dsn) {
  if (dsn == nullptr) return E_POINTER;
  std::u16string path;
  const HRESULT hr = ReadString(EntryKey(dsn), u"FullPath", 260, &path);
  if (FAILED(hr)) {
    TraceOstlinType().error(u"COstlinType::checkMyProject(%s) failed. hr(0x%x)", dsn,
                            static_cast<unsigned>(hr));
    return hr;
  }
  if (CheckProjectFile(path) != ProjectFile::kConfirmedMissing) return S_OK;
  return removeProject(dsn);
}

HRESULT COstlinType::removeProject(const WCHAR* dsn) {
  if (dsn == nullptr) return E_POINTER;
  deleteProjectEntry(dsn);
  LONG id = 0;
  const std::u16string computer = LocalComputerName();
  const HRESULT hr = findObjectByDSN(computer.c_str(), dsn, &id);
  if (SUCCEEDED(hr)) {
    ScarrowLink scarrow;
    if (SUCCEEDED(scarrow.Bind()))
      scarrow.WithType(kProjectTypeName, u"COstlinType::checkMyProject",
                       [&](void* type) { return scarrow.removeObject(type, id); });
  }
  return hr;
}

void COstlinType::deleteProjectEntry(const WCHAR* dsn) {
  // A DSN names one entry: no empty name, no path.
  if (dsn == nullptr || *dsn == 0 ||
      std::u16string_view(dsn).find(u'\\') != std::u16string_view::npos)
    return;
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, EntryKey(dsn).c_str());
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, EntryKey(dsn).c_str());
}

HRESULT COstlinType::findObjectByDSN(const WCHAR* computer, const WCHAR* dsn, LONG* id) {
  if (computer == nullptr || dsn == nullptr || id == nullptr) return E_POINTER;
  const std::u16string filter = u"<Filter><Computer>" + escapeXmlText(computer) +
                                u"</Computer><Type>OstlinProject</Type><Name>*</Name></Filter>";
  ScarrowLink scarrow;
  HRESULT hr = scarrow.Bind();
  if (FAILED(hr)) return hr;
  BSTR answer = nullptr;
  hr = scarrow.getObjectList(u"Quarrin.dll.findObjectByDSN", filter.c_str(), &answer);
  const std::u16string list = Take(answer);
  if (FAILED(hr)) return hr;
  CXmlElement root;
  if (!root.parse(list.c_str())) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  hr = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  const LONG count = root.childCount();
  for (LONG i = 0; i < count; ++i) {
    const CXmlElement object = root.child(i);
    const CXmlElement data = object.findChild(u"Data");
    if (!namesEqual(data.getSubText(u"DSN"), dsn, true)) continue;
    const std::u16string text = object.findChild(u"Header").getSubText(u"ObjectID");
    *id = static_cast<LONG>(ReadUnsigned(text));
    TraceOstlinType().warning(u"ObjectID(%ls) = %ld. Name()%ls", dsn, static_cast<long>(*id),
                              data.getSubText(u"Name").c_str());
    return S_OK;
  }
  return hr;
}

HRESULT COstlinType::getFileNameOfObject(const WCHAR* fq_name, BSTR* reply) {
  ScarrowLink scarrow;
  HRESULT hr = scarrow.Bind();
  if (FAILED(hr)) return hr;
  BSTR answer = nullptr;
  hr =
      scarrow.getObjectDataByFQName(u"CProjectContextMenu::showProjectDetails()", fq_name, &answer);
  const std::u16string data_text = Take(answer);
  if (FAILED(hr)) return hr;
  CXmlElement data;
  data.parse(data_text.c_str());
  const std::u16string path = data.getSubText(u"UncPath");
  if (path.empty()) return S_OK;
  if (reply == nullptr) return E_POINTER;
  *reply = SysAllocString(path.c_str());
  return S_OK;
}

HRESULT COstlinType::talkByBSTR(const WCHAR* command, BSTR* reply) {
  TraceOstlinType().traceEx(
      nullptr, u"warning", kTypeWarning, kLevelType,
      u"<OstlinType_talkByBSTR><DLL>Quarrin.dll</DLL>%ls</OstlinType_talkByBSTR>",
      command != nullptr ? command : u"");
  CXmlElement root;
  if (!root.parse(command)) return E_INVALIDARG;
  const std::u16string name = root.getName();
  const auto is = [&](const WCHAR* tag) { return namesEqual(name, tag, true); };
  if (is(u"ShowObjectDetails"))
    return ShowProjectDetails(ReadUnsigned(root.getSubText(u"HWND")),
                              root.getSubText(u"FQName").c_str());
  if (is(u"ShowContextMenu"))
    return ShowContextMenu(ReadUnsigned(root.getSubText(u"HWND")),
                           root.getSubText(u"FQName").c_str());
  if (is(u"ObjectDoubleClick") || is(u"shutdown")) return S_OK;
  if (is(u"GetFileNameOfObject"))
    return getFileNameOfObject(root.getSubText(u"FQName").c_str(), reply);
  if (is(u"startup")) return onStartup();
  if (is(u"Refresh")) {
    refresh(nullptr);
    return S_OK;
  }
  if (is(u"TestCommand")) {
    if (reply != nullptr) *reply = SysAllocString(u"<ReplyTestCommand>OK</ReplyTestCommand>");
    return S_OK;
  }
  TraceOstlinType().error(
      u"<OstlinType_talkByBSTR><DLL>Quarrin.dll</DLL>%ls</OstlinType_talkByBSTR> - Tag '%ls' not "
      u"supported!",
      command, name.c_str());
  return E_NOTIMPL;
}

HRESULT InstallProjectType(bool install) {
  std::u16string release;
  if (FAILED(ReadString(kReleaseKey, u"Release", 260, &release))) return S_OK;
  size_t letters = 0;
  while (letters < release.size() && ((release[letters] >= u'A' && release[letters] <= u'Z') ||
                                      (release[letters] >= u'a' && release[letters] <= u'z')))
    ++letters;
  if (_wcsicmp(release.c_str() + letters, u"06.02.00.00_00.00.00.00") > 0) return S_OK;
  ScarrowLink scarrow;
  if (FAILED(scarrow.Bind())) return S_OK;
  if (install)
    scarrow.registerType(kProjectTypeRegistration);
  else
    scarrow.unregisterType(kProjectTypeName);
  return S_OK;
}

}  // namespace quarrin
