#include "monitor/quarrin/quarrin_exports.h"

#include "common/debug_output.h"
#include "monitor/quarrin/compatibility.h"
#include "monitor/quarrin/ostlin_type.h"
#include "monitor/quarrin/quarrin_trace.h"
#include "monitor/quarrin/remote_client.h"
#include "monitor/quarrin/remote_file.h"
#include "monitor/quarrin/scarrow_link.h"
#include "monitor/quarrin/xml_element.h"
#include "platform/module/module.h"
#include "platform/oleaut/bstr.h"

using quarrin::CXmlElement;
using quarrin::namesEqual;

namespace {

constexpr HRESULT kNotProvided = static_cast<HRESULT>(0x80000032);

}  // namespace

QUARRIN_API BOOL DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    zyl::WriteDebugOutput(u"<t> ------- Quarrin.dll: DLL_PROCESS_ATTACH -------------------</t>\n");
  } else if (reason == DLL_PROCESS_DETACH) {
    zyl::WriteDebugOutput(u"<t> ------- Quarrin.dll: DLL_PROCESS_DETACH -------------------</t>\n");
  }
  return TRUE;
}

QUARRIN_API HRESULT talkByBSTR(BSTR command, BSTR* reply) {
  quarrin::COstlinType type;
  return type.talkByBSTR(command, reply);
}

QUARRIN_API HRESULT DllInstall(BOOL install, const WCHAR*) {
  return quarrin::InstallProjectType(install != FALSE);
}

QUARRIN_API HRESULT DiscoverCommand(const WCHAR* command, BSTR* reply) {
  quarrin::TraceQuarrin().traceEx(nullptr, u"warning", quarrin::kTypeWarning, 1,
                                  u"<DiscoverCommand><DLL>Quarrin.dll</DLL>%ls</DiscoverCommand>",
                                  command != nullptr ? command : u"");
  CXmlElement root;
  if (!root.parse(command)) return E_INVALIDARG;
  const std::u16string name = root.getName();
  if (namesEqual(name, u"CleanUpProjectHistory", true)) {
    quarrin::COstlinType type;
    type.refresh(root.getSubText(u"DSN").c_str());
    return S_OK;
  }
  if (namesEqual(name, u"ResolveShare", true)) {
    quarrin::ScarrowLink scarrow;
    const HRESULT hr = scarrow.Bind();
    if (FAILED(hr)) return hr;
    LONG executor = 0;
    return scarrow.sendCommand(u"DiscoverCommand()", root.getSubText(u"Host").c_str(), u"", command,
                               1000, reply, &executor);
  }
  return E_NOTIMPL;
}

QUARRIN_API HRESULT GetXMLSubText(const WCHAR* xml, const WCHAR* name, BSTR* text) {
  if (text == nullptr) return E_POINTER;
  CXmlElement root;
  if (!root.parse(xml)) return E_FAIL;
  const std::u16string value = root.getSubText(name);
  if (value.empty()) return E_FAIL;
  *text = SysAllocString(value.c_str());
  return *text != nullptr ? S_OK : E_OUTOFMEMORY;
}

QUARRIN_API HRESULT CheckPermission(void*, void*, void*, void*) { return kNotProvided; }

QUARRIN_API HRESULT RemoteCommand(const WCHAR* command, BSTR* reply) {
  quarrin::CRemoteClient client;
  return client.doRemoteCommand(quarrin::OwnProgramPath().c_str(), command, reply);
}

QUARRIN_API HRESULT RemoteCallProc(const WCHAR* command, BSTR* reply) {
  return RemoteCommand(command, reply);
}

QUARRIN_API HRESULT RemoteCopyFile(const WCHAR* order, QuarrinCopyCallback callback) {
  return quarrin::CopyRemoteFile(order, callback);
}

QUARRIN_API HRESULT interpretV60Telegram(const char* telegram, void*) {
  if (!quarrin::CompatibilityEnabled()) return S_FALSE;
  quarrin::DiscoveryV60Agent agent;
  return quarrin::InterpretV60Telegram(telegram, &agent);
}

QUARRIN_API HRESULT doCompatibility(const WCHAR* record, BSTR* telegram) {
  if (!quarrin::CompatibilityEnabled()) return S_FALSE;
  std::u16string text;
  const HRESULT hr = quarrin::DoCompatibility(record, telegram != nullptr ? &text : nullptr);
  if (SUCCEEDED(hr) && telegram != nullptr) *telegram = SysAllocString(text.c_str());
  return hr;
}
