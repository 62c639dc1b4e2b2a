#include "monitor/plonder/plugin_entry.h"

#include <cstring>

#include "discovery/xml/xml_dom.h"
#include "monitor/plonder/plonder_trace.h"
#include "monitor/plonder/scarrow_link.h"
#include "monitor/plonder/shared_maps.h"
#include "platform/apartment/co_init.h"
#include "platform/base/format.h"

using plonder::kLevelApplication;
using plonder::kTypeError;
using plonder::kTypeInfo;
using plonder::Trace;

namespace {

constexpr DWORD kLevelTypeServer = 16;
constexpr const WCHAR* kTypeName = u"ZylMonitor";
constexpr const WCHAR* kRegistration =
    u"<RegisterType><Name>ZylMonitor</Name><Method>C-DLL</Method><DLL>Plonder.dll</DLL>"
    u"<DLL64>Plonder_x64.dll</DLL64><StayResident>NO</StayResident></RegisterType>";

std::u16string Take(BSTR text) {
  std::u16string s(text != nullptr ? text : u"", SysStringLen(text));
  SysFreeString(text);
  return s;
}

}  // namespace

namespace plonder {

HRESULT LocalApplicationStatus(const std::u16string& name, DWORD* status) {
  const HRESULT hr = SharedMaps::Get().LookupApplication(name.c_str(), status);
  if (FAILED(hr)) {
    Trace(kTypeInfo, kLevelApplication, u"CAppChecker::getAppStatus(%ls). Not found!!",
          name.c_str());
    return hr;
  }
  Trace(kTypeInfo, kLevelApplication, u"CAppChecker::getAppStatus(%ls). Status(0x%x)", name.c_str(),
        static_cast<unsigned>(*status));
  return S_OK;
}

HRESULT queryRemoteAppStatus(const WCHAR* host, const WCHAR* application, DWORD* status,
                             DWORD timeout_ms) {
  if (host == nullptr || application == nullptr || status == nullptr) return E_INVALIDARG;
  const CCoInit com(COINIT_MULTITHREADED);
  ScarrowLink scarrow;
  HRESULT hr = scarrow.Bind();
  if (FAILED(hr)) return hr;
  const std::u16string command = u"<GetApplicationStatus><Application>" +
                                 zyl::xml::EscapeText(application) +
                                 u"</Application></GetApplicationStatus>";
  BSTR answer = nullptr;
  LONG remote = 0;
  hr = scarrow.sendCommand(u"Plonder.Dll.pingRemoteApplication", host, kTypeName, command.c_str(),
                           timeout_ms, &answer, &remote);
  SysFreeString(answer);
  *status = static_cast<DWORD>(remote);
  return hr;
}

}  // namespace plonder

PLONDER_EXPORT HRESULT DllInstall(BOOL install, const WCHAR*) {
  plonder::ScarrowLink scarrow;
  const HRESULT bound = scarrow.Bind();
  if (FAILED(bound)) return bound;
  return install ? scarrow.registerType(kRegistration) : scarrow.unregisterType(kTypeName);
}

PLONDER_EXPORT HRESULT talkByBSTR(BSTR command, BSTR* answer) {
  if (answer == nullptr) return E_POINTER;
  *answer = nullptr;
  if (command == nullptr) return E_INVALIDARG;
  Trace(kTypeInfo, kLevelTypeServer,
        u"<Ping_talkByBSTR><DLL>Plonder.dll</DLL>%ls</Ping_talkByBSTR>", command);
  zyl::xml::xmlNode root;
  if (FAILED(zyl::xml::xmlLoad(command, &root))) {
    Trace(kTypeError, kLevelTypeServer, u"Plonder.dll.talkByBSTR. Invalid XML");
    return E_INVALIDARG;
  }
  BSTR root_name = nullptr;
  zyl::xml::xmlGetNodeName(root, &root_name);
  const std::u16string tag = Take(root_name);
  if (tag != u"GetApplicationStatus") {
    Trace(kTypeError, kLevelTypeServer, u"Plonder.dll.talkByBSTR. UnknownTag(%ls)", tag.c_str());
    return E_NOTIMPL;
  }
  BSTR name_text = nullptr;
  zyl::xml::xmlGetChildText(root, u"Application", &name_text);
  const std::u16string name = Take(name_text);
  DWORD status = 0;
  const HRESULT found = plonder::LocalApplicationStatus(name, &status);
  if (FAILED(found)) return found;
  const std::u16string text = u"<ApplicationStatus><Application>" + zyl::xml::EscapeText(name) +
                              u"</Application><Status>" +
                              zyl::platform::FormatW(u"%u", static_cast<unsigned>(status)) +
                              u"</Status></ApplicationStatus>";
  *answer = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (*answer == nullptr) return E_OUTOFMEMORY;
  Trace(kTypeInfo, kLevelTypeServer, u"%ls", text.c_str());
  return static_cast<HRESULT>(status);
}
