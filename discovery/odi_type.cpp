// CODIType: a provider's objects through the agent, and the type
// descriptions in the registry where the agent finds the type servers.
#include <new>
#include <string>
#include <string_view>

#include "common/registry_util.h"
#include "discovery/odi_library.h"
#include "discovery/scarrow.h"
#include "ostrig.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/base/wide_string.h"
#include "platform/module/library_binding.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"

namespace zyl::discovery {
namespace {

constexpr HRESULT kInvalidName = static_cast<HRESULT>(0x8007007Bu);
constexpr HRESULT kInvalidData = static_cast<HRESULT>(0x8007000Du);

BSTR Copy(const WCHAR* text) { return text ? SysAllocString(text) : nullptr; }
BSTR Copy(BSTR text, bool) { return text ? SysAllocStringLen(text, SysStringLen(text)) : nullptr; }

std::u16string Escaped(const WCHAR* text) { return xml::EscapeText(text ? text : u""); }

bool HasAny(const WCHAR* text, const WCHAR* characters) {
  return std::u16string_view(text).find_first_of(characters) != std::u16string_view::npos;
}

std::u16string TypeKey(const WCHAR* type) { return std::u16string(kDiscoveryKey) + u"\\KnownTypes\\" + type; }

// One agent call with the agent activated for it.
template <typename Call>
HRESULT WithAgent(Call call) {
  IOstrigComp* agent = nullptr;
  HRESULT hr = CreateAgent(&agent);
  if (FAILED(hr)) return hr;
  hr = call(agent);
  agent->Release();
  return hr;
}

// A type server library named by path must lie in the product's library
// directory; a bare name is looked up there by the agent.
bool DllInLibraryDirectory(const std::u16string& dll) {
  if (dll.find_first_of(u"/\\") == std::u16string::npos) return true;
  return !platform::LibraryPathInLibraryDirectory(platform::Utf16ToUtf8Lossy(dll)).empty();
}

}  // namespace
}  // namespace zyl::discovery

using namespace zyl::discovery;
namespace xml = zyl::xml;

CODIType::CODIType(const WCHAR* type, const WCHAR* server_id) { setIdentity(type, server_id); }

CODIType::~CODIType() {
  SysFreeString(m_text);
  SysFreeString(m_serverId);
  SysFreeString(m_type);
}

CODIType::CODIType(const CODIType& other)
    : m_initialised(other.m_initialised),
      m_text(Copy(other.m_text, true)),
      m_serverId(Copy(other.m_serverId, true)),
      m_type(Copy(other.m_type, true)) {}

CODIType& CODIType::operator=(const CODIType& other) {
  if (this != &other) {
    BSTR text = Copy(other.m_text, true), server = Copy(other.m_serverId, true), type = Copy(other.m_type, true);
    SysFreeString(m_text);
    SysFreeString(m_serverId);
    SysFreeString(m_type);
    m_text = text;
    m_serverId = server;
    m_type = type;
    m_initialised = other.m_initialised;
  }
  return *this;
}

HRESULT CODIType::setIdentity(const WCHAR* type, const WCHAR* server_id) {
  BSTR new_type = Copy(type), new_server = Copy(server_id);
  SysFreeString(m_type);
  SysFreeString(m_serverId);
  m_type = new_type;
  m_serverId = new_server;
  m_initialised = true;
  return S_OK;
}

HRESULT CODIType::makeHeader(const WCHAR* event, const WCHAR* name, BSTR* header) {
  if (!event || !name || !header) return E_POINTER;
  std::u16string object_name, unicity, visible;
  if (xml::xmlIsValid(name)) {
    xml::xmlNode root;
    xml::xmlLoad(name, &root);
    Text text;
    if (xml::xmlGetChildText(root, u"Name", text.out()) != S_OK || text.str().empty()) return E_INVALIDARG;
    object_name = text.str();
    if (xml::xmlGetChildText(root, u"Unicity", text.out()) == S_OK) unicity = text.str();
    if (xml::xmlGetChildText(root, u"Visible", text.out()) == S_OK) visible = text.str();
  } else {
    if (HasAny(name, u"<>&:\\/*?|")) {
      Trace(kTypeError, 8,
            u"CODIType::makeHeader(%ls). The Name(%ls) of the object is invalid. Following chars are not allowed: "
            u"<>&:\\/*?|",
            event, name);
      return kInvalidName;
    }
    object_name = name;
  }
  if (unicity.empty()) {
    LONG value = 0;
    WithAgent([&value](IOstrigComp* agent) { return agent->getUnicityLong(&value); });
    const std::string number = std::to_string(value);
    unicity.assign(number.begin(), number.end());
  }
  if (visible.empty()) visible = u"1";
  // Every value is written as character data: a name cannot add elements.
  *header = formatBSTR(
      u"<Header><Event>%ls</Event><FQName>%ls:%ls:%ls:%ls</FQName><ServerID>%ls:%ls:</ServerID><Visible>%ls</Visible>"
      u"</Header>",
      Escaped(event).c_str(), Escaped(HeaderComputerName()).c_str(), Escaped(m_type).c_str(),
      Escaped(object_name.c_str()).c_str(), Escaped(unicity.c_str()).c_str(), Escaped(m_serverId).c_str(),
      Escaped(ProcessIdentity()).c_str(), Escaped(visible.c_str()).c_str());
  return *header ? S_OK : E_FAIL;
}

bool CODIType::isValidObjData(const WCHAR* data) {
  xml::xmlNode root;
  return data && SUCCEEDED(xml::xmlLoad(data, &root));
}

bool CODIType::isValidObjList(const WCHAR* list) { return isValidObjData(list); }

HRESULT CODIType::callerBlock(BSTR* block) const {
  *block = formatBSTR(u"<Caller><Type>%ls</Type><ServerID>%ls</ServerID><Process>%ls</Process></Caller>",
                      Escaped(m_type).c_str(), Escaped(m_serverId).c_str(), Escaped(ProcessIdentity()).c_str());
  return *block ? S_OK : E_OUTOFMEMORY;
}

HRESULT CODIType::createObject(const WCHAR* name, const WCHAR* data, LONG* id) {
  if (!id) return E_POINTER;
  if (!isValidObjData(data)) {
    Trace(kTypeError, 8, u"CODIType::createObject(). The Data is not a valid xml string or <State> Element is missing. %ls",
          data ? data : u"");
    return kInvalidData;
  }
  Text header;
  HRESULT hr = makeHeader(u"create", name, header.out());
  if (FAILED(hr)) return hr;
  Text data_text(SysAllocString(data));
  return WithAgent([&](IOstrigComp* agent) { return agent->createObject(header.get(), data_text.get(), id); });
}

HRESULT CODIType::createObjectList(const WCHAR* list, LONG* count) {
  xml::xmlNode root;
  if (!list || FAILED(xml::xmlLoad(list, &root))) {
    Trace(kTypeError, 8, u"CODIType::createObjectList(). Invalid XML!");
    return E_INVALIDARG;
  }
  const LONG children = xml::xmlGetChildCount(root);
  for (LONG index = 0; index < children; ++index) {
    xml::xmlNode child;
    if (xml::xmlGetChildAt(root, index, &child) != S_OK) continue;
    Text name, header;
    if (xml::xmlGetChildXml(child, u"ExtendedName", name.out()) != S_OK) continue;
    if (FAILED(makeHeader(u"create", name.get(), header.out()))) continue;
    xml::xmlReplaceChildXml(child, u"ExtendedName", header.get());
  }
  Text changed, empty(SysAllocString(u""));
  xml::xmlGetXml(root, changed.out());
  return WithAgent(
      [&](IOstrigComp* agent) { return agent->createObjectList(empty.get(), changed.get(), count); });
}

HRESULT CODIType::updateObject(LONG id, const WCHAR* data) {
  if (!isValidObjData(data)) {
    Trace(kTypeError, 8, u"CODIType::updateObject(). The Data is not a valid xml string. %ls", data ? data : u"");
    return kInvalidData;
  }
  Text caller, data_text(SysAllocString(data));
  HRESULT hr = callerBlock(caller.out());
  if (FAILED(hr)) return hr;
  return WithAgent([&](IOstrigComp* agent) { return agent->updateObject(id, caller.get(), data_text.get()); });
}

HRESULT CODIType::setNewState(LONG id, const WCHAR* state) {
  Text data(formatBSTR(u"<Data><State>%ls</State></Data>", state ? state : u""));
  return updateObject(id, data.get());
}

HRESULT CODIType::removeObject(LONG id) {
  Text caller;
  HRESULT hr = callerBlock(caller.out());
  if (FAILED(hr)) return hr;
  return WithAgent([&](IOstrigComp* agent) { return agent->removeObject(id, caller.get()); });
}

HRESULT CODIType::registerType(const WCHAR* description) {
  xml::xmlNode root;
  HRESULT hr = xml::xmlLoad(description, &root);
  if (FAILED(hr)) return hr;
  Text name;
  hr = xml::xmlGetChildText(root, u"Name", name.out());
  if (FAILED(hr)) return hr;
  if (hr != S_OK || name.str().empty() || name.str().find_first_of(u"\\/") != std::u16string::npos)
    return E_INVALIDARG;
  Text dll;
  if (xml::xmlGetChildText(root, u"DLL", dll.out()) == S_OK && !DllInLibraryDirectory(dll.str())) {
    Trace(kTypeError, 8, u"CODIType::registerType(%ls). The DLL(%ls) is not in the library directory", name.get(),
          dll.get());
    return TYPE_E_CANTLOADLIBRARY;
  }
  const std::u16string key = TypeKey(name.get());
  HRESULT result = S_OK;
  const LONG children = xml::xmlGetChildCount(root);
  for (LONG index = 0; index < children; ++index) {
    xml::xmlNode child;
    if (xml::xmlGetChildAt(root, index, &child) != S_OK) continue;
    Text value_name, value;
    xml::xmlGetNodeName(child, value_name.out());
    xml::xmlGetText(child, value.out());
    const HRESULT written = zyl::CRegistryUtil::setStr(HKEY_LOCAL_MACHINE, key.c_str(), value_name.get(),
                                                       value.get() ? value.get() : u"");
    if (FAILED(written) && SUCCEEDED(result)) result = written;
  }
  return result;
}

HRESULT CODIType::unregisterType(const WCHAR* type) {
  if (!type) return E_POINTER;
  if (!*type || HasAny(type, u"\\/")) return E_INVALIDARG;
  return zyl::CRegistryUtil::deleteKey(HKEY_LOCAL_MACHINE, TypeKey(type).c_str());
}

extern "C" {

void* odi_initType(const WCHAR* type, const WCHAR* server_id) { return new (std::nothrow) CODIType(type, server_id); }

HRESULT odi_releaseType(void* type) {
  if (!type) return E_POINTER;
  delete static_cast<CODIType*>(type);
  return S_OK;
}

HRESULT odi_createObject(void* type, const WCHAR* name, const WCHAR* data, LONG* id) {
  return type ? static_cast<CODIType*>(type)->createObject(name, data, id) : E_POINTER;
}
HRESULT odi_createObjectList(void* type, const WCHAR* list, LONG* count) {
  return type ? static_cast<CODIType*>(type)->createObjectList(list, count) : E_POINTER;
}
HRESULT odi_updateObject(void* type, LONG id, const WCHAR* data) {
  return type ? static_cast<CODIType*>(type)->updateObject(id, data) : E_POINTER;
}
HRESULT odi_setNewState(void* type, LONG id, const WCHAR* state) {
  return type ? static_cast<CODIType*>(type)->setNewState(id, state) : E_POINTER;
}
HRESULT odi_removeObject(void* type, LONG id) {
  return type ? static_cast<CODIType*>(type)->removeObject(id) : E_POINTER;
}
HRESULT odi_registerType(const WCHAR* description) { return CODIType::registerType(description); }
HRESULT odi_unregisterType(const WCHAR* type) { return CODIType::unregisterType(type); }

}  // extern "C"
