#include "agent/net_qv_komm.h"

#include <unistd.h>

#include <mutex>
#include <new>

#include "agent/ostrig_comp.h"
#include "common/trace_helper.h"
#include "discovery/xml/xml_dom.h"
#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "platform/remoting/remoting.h"

namespace zyl::agent {
namespace {

constexpr DWORD kLevelTalk = 32;
constexpr DWORD kLevelObject = 0x80000;

std::mutex g_lock;
CNetQvKomm* g_singleton = nullptr;

std::u16string ChildText(const xml::xmlNode& root, const WCHAR* name) {
  BSTR text = nullptr;
  std::u16string value;
  if (SUCCEEDED(xml::xmlGetChildText(root, name, &text)) && text != nullptr)
    value.assign(text, SysStringLen(text));
  SysFreeString(text);
  return value;
}

bool NameIs(const std::u16string& name, const WCHAR* tag) {
  return _wcsicmp(name.c_str(), tag) == 0;
}

// Replaces the project entry of the command's DSN by the command's seven
// values; the first write that failed is the result.
HRESULT WriteProjectToRegistry(const xml::xmlNode& root) {
  const std::u16string dsn = ChildText(root, u"DSN");
  if (dsn.empty() || dsn.find(u'\\') != std::u16string::npos) return E_INVALIDARG;
  const std::u16string key = std::u16string(kProjectListKey) + u"\\" + dsn;
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str());
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
  HRESULT result = S_OK;
  for (const WCHAR* name :
       {u"Name", u"TYPE", u"DSN", u"FullPath", u"UncPath", u"SERVER", u"HOST"}) {
    const std::u16string value = ChildText(root, name);
    const LSTATUS status =
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, REG_SZ, value.c_str(),
                        static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
    if (status != ERROR_SUCCESS && result == S_OK)
      result = HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  }
  QvDTraceHelper::logDebug(kLevelObject, u"We call WriteProjectToRegistry()");
  return result;
}

bool CallerIsAdministrator() {
  platform::CallerIdentity who;
  if (!platform::GetCallerIdentity(&who)) return IsAdministrator(geteuid(), getegid(), getpid());
  return IsAdministrator(who.uid, who.gid, who.pid);
}

}  // namespace

HRESULT NetQvKommTalk(const WCHAR* input, bool admin) {
  QvDTraceHelper::logDebug(kLevelTalk, u"<TalkByString>%ls</TalkByString>",
                           input != nullptr ? input : u"");
  xml::xmlNode root;
  HRESULT hr = E_INVALIDARG;
  if (input != nullptr && SUCCEEDED(xml::xmlLoad(input, &root))) {
    BSTR tag = nullptr;
    xml::xmlGetNodeName(root, &tag);
    const std::u16string name(tag != nullptr ? tag : u"");
    SysFreeString(tag);
    if (NameIs(name, u"WriteProjectToRegistry")) {
      hr = admin ? WriteProjectToRegistry(root) : E_ACCESSDENIED;
    } else if (NameIs(name, u"CleanRegistry")) {
      hr = S_OK;
    } else if (NameIs(name, u"FindServerForDSN") || NameIs(name, u"IsPasswordAvailable") ||
               NameIs(name, u"SetUserPassword")) {
      hr = E_NOTIMPL;
    } else {
      hr = E_NOTIMPL;
      QvDTraceHelper::logError(kLevelObject, u"TalkByString: UNKNOWN TAG(%s)", name.c_str());
    }
  }
  if (FAILED(hr))
    QvDTraceHelper::logError(kLevelObject, u"<TalkByString><hr>0x%x</hr>%ls</TalkByString>",
                             static_cast<unsigned>(hr), input != nullptr ? input : u"");
  return hr;
}

CNetQvKomm::CNetQvKomm(com::Module* module) : m_module(module) {
  QvDTraceHelper::logDebug(kLevelObject, u"CNetQvKomm::CNetQvKomm()");
}

HRESULT CNetQvKomm::CreateSingleton(com::Module* module, IUnknown* outer, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  CNetQvKomm* object = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_singleton == nullptr) g_singleton = new (std::nothrow) CNetQvKomm(module);
    object = g_singleton;
  }
  return object ? object->QueryInterface(riid, ppv) : E_OUTOFMEMORY;
}

STDMETHODIMP CNetQvKomm::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_INetQvKomm) {
    *ppv = static_cast<INetQvKomm*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

// The object lives as long as the process; references only keep the
// server running.
STDMETHODIMP_(ULONG) CNetQvKomm::AddRef() {
  if (m_module) m_module->Lock();
  return 2;
}

STDMETHODIMP_(ULONG) CNetQvKomm::Release() {
  if (m_module) m_module->Unlock();
  return 1;
}

STDMETHODIMP CNetQvKomm::SendToGroup(BSTR buffer) {
  COstrigComp* agent = COstrigComp::Instance(m_module);
  if (agent == nullptr) return E_POINTER;
  BSTR all = SysAllocString(u"*");
  const HRESULT hr = agent->sendV60String(buffer, all);
  SysFreeString(all);
  return hr;
}

STDMETHODIMP CNetQvKomm::SendToHost(BSTR host, BSTR input) {
  COstrigComp* agent = COstrigComp::Instance(m_module);
  return agent != nullptr ? agent->sendV60String(input, host) : E_POINTER;
}

STDMETHODIMP CNetQvKomm::TalkByString(BSTR input, BSTR*) {
  return NetQvKommTalk(input, CallerIsAdministrator());
}

}  // namespace zyl::agent
