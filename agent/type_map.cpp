#include "agent/type_map.h"

#include <vector>

#include "common/registry_util.h"
#include "common/trace_helper.h"
#include "discovery/xml/xml_dom.h"
#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"

namespace zyl::agent {
namespace {

constexpr DWORD kTypeLevel = 0x8;
constexpr DWORD kLibraryLevel = 0x100;

HRESULT ChildText(const xml::xmlNode& root, const WCHAR* name, std::u16string* text) {
  BSTR value = nullptr;
  const HRESULT hr = xml::xmlGetChildText(root, name, &value);
  if (SUCCEEDED(hr)) text->assign(value ? value : u"", SysStringLen(value));
  SysFreeString(value);
  return hr;
}

// One reference on a type server library with its entry point (null when
// the library lacks it). TYPE_E_CANTLOADLIBRARY when it does not load from
// the library directory.
HRESULT BindTypeServer(const std::u16string& dll, platform::LibraryBinding* binding,
                       TalkByBSTRFn* talk) {
  *talk = nullptr;
  const platform::LibraryEntryPoint entries[] = {platform::OptionalEntry("talkByBSTR", talk)};
  const HRESULT hr = binding->Bind(std::u16string_view(dll), entries);
  if (FAILED(hr)) {
    QvDTraceHelper::logError(kLibraryLevel, u"CUBXType::LoadDll() - Failed!. m_bstrDLL(%ls) (%hs)",
                             dll.c_str(), binding->failure().c_str());
    return TYPE_E_CANTLOADLIBRARY;
  }
  return S_OK;
}

HRESULT CallTypeServer(TalkByBSTRFn talk, const WCHAR* text, BSTR* reply) {
  if (!talk) return TYPE_E_DLLFUNCTIONNOTFOUND;
  BSTR request = SysAllocString(text ? text : u"");
  const HRESULT hr = talk(request, reply);
  SysFreeString(request);
  return hr;
}

}  // namespace

HRESULT CUBXType::init(const WCHAR* text) {
  xml::xmlNode root;
  HRESULT hr = xml::xmlLoad(text, &root);
  if (FAILED(hr)) return hr;
  description = text;
  hr = ChildText(root, u"DLL", &dll);
  if (FAILED(hr)) return hr;
  std::u16string resident_text;
  hr = ChildText(root, u"StayResident", &resident_text);
  if (FAILED(hr)) return hr;
  if (!resident_text.empty()) CharUpperW(resident_text.data());
  stayResident = resident_text == u"YES";
  return stayResident ? LoadDll() : S_OK;
}

HRESULT CUBXType::LoadDll() {
  TalkByBSTRFn talk = nullptr;
  return BindTypeServer(dll, &resident, &talk);
}

HRESULT CTypeMap::init() {
  HRESULT hr = addType(kRemoteCallType);
  for (DWORD i = 0;; ++i) {
    WCHAR subkey[256];
    if (FAILED(CRegistryUtil::getSubkeyName(HKEY_LOCAL_MACHINE, kKnownTypesKey, i, subkey, 256)))
      break;
    subkey[255] = 0;
    const std::u16string path = std::u16string(kKnownTypesKey) + u"\\" + subkey;
    BSTR description = nullptr;
    const HRESULT read =
        CRegistryUtil::key2XML(HKEY_LOCAL_MACHINE, path.c_str(), subkey, &description);
    hr = description ? addType(description) : read;
    SysFreeString(description);
  }
  letGo();
  fireInfo(u"<startup/>");
  return hr;
}

HRESULT CTypeMap::addType(const WCHAR* text) {
  AgentLockGuard guard(AgentLock());
  xml::xmlNode root;
  HRESULT hr = xml::xmlLoad(text, &root);
  if (FAILED(hr)) return hr;
  std::u16string name;
  hr = ChildText(root, u"Name", &name);
  if (SUCCEEDED(hr) && find(name.c_str(), nullptr) == S_OK) {
    QvDTraceHelper::logWarning(kTypeLevel, u"CTypeMap::addType(%ls) alredy exists!", name.c_str());
    return S_OK;
  }
  auto type = std::make_unique<CUBXType>();
  if (SUCCEEDED(hr)) hr = type->init(text);
  if (hr == S_OK) hr = insert(name.c_str(), std::move(type));
  if (hr != S_OK)
    QvDTraceHelper::logError(kTypeLevel, u"CTypeMap::addType - Failed hr:0x%X, %ls",
                             static_cast<unsigned>(hr), text);
  return hr;
}

void CTypeMap::holdUntilRead() {
  std::lock_guard<std::mutex> guard(m_readLock);
  m_held = true;
}

void CTypeMap::letGo() {
  {
    std::lock_guard<std::mutex> guard(m_readLock);
    m_held = false;
  }
  m_readChanged.notify_all();
}

HRESULT CTypeMap::talkByBSTR(const WCHAR* type_name, const WCHAR* request, BSTR* reply) {
  if (!reply) return E_POINTER;
  *reply = nullptr;
  {
    std::unique_lock<std::mutex> guard(m_readLock);
    if (!m_readChanged.wait_for(guard, kReadBound, [this] { return !m_held; }))
      QvDTraceHelper::logError(kTypeLevel, u"CTypeMap::talkByBSTR - types still not read after %d s",
                               static_cast<int>(kReadBound.count()));
  }
  platform::LibraryBinding binding;
  TalkByBSTRFn talk = nullptr;
  HRESULT hr;
  {
    AgentLockGuard guard(AgentLock());
    CUBXType* type = nullptr;
    hr = type_name ? find(type_name, &type) : HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    if (FAILED(hr)) {
      QvDTraceHelper::logError(kTypeLevel, u"CTypeMap::talkByBSTR - Can't find TypeServer(%ls)",
                               type_name ? type_name : u"");
      return hr;
    }
    hr = BindTypeServer(type->dll, &binding, &talk);
  }
  if (FAILED(hr)) return hr;
  return CallTypeServer(talk, request, reply);
}

HRESULT CTypeMap::fireInfo(const WCHAR* text) {
  QvDTraceHelper::logDebug(kTypeLevel, u"CTypeMap::fireInfo- %ls", text ? text : u"");
  struct Server {
    platform::LibraryBinding binding;
    TalkByBSTRFn talk = nullptr;
  };
  std::vector<std::unique_ptr<Server>> servers;
  {
    AgentLockGuard guard(AgentLock());
    for (const auto& [name, type] : m_entries) {
      auto server = std::make_unique<Server>();
      if (BindTypeServer(type->dll, &server->binding, &server->talk) == S_OK)
        servers.push_back(std::move(server));
    }
  }
  HRESULT hr = S_OK;
  for (const auto& server : servers) {
    BSTR reply = nullptr;
    hr = CallTypeServer(server->talk, text, &reply);
    SysFreeString(reply);
  }
  return hr;
}

HRESULT CTypeMap::removeAll() {
  letGo();
  fireInfo(u"<cleanup/>");
  return CBaseMap<CUBXType>::removeAll();
}

}  // namespace zyl::agent
