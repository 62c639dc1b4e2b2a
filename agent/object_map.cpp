#include "agent/object_map.h"

#include <atomic>

#include "agent/agent_helpers.h"
#include "agent/agent_lock.h"
#include "agent/bstr_text.h"
#include "agent/computer_map.h"
#include "agent/discovery_filter.h"
#include "common/trace_helper.h"
#include "platform/base/errors.h"
#include "platform/base/wide_string.h"
#include "platform/oleaut/bstr.h"

namespace zyl::agent {
namespace {

constexpr DWORD kObjectLevel = 0x4;

std::atomic<DWORD> g_lastObjectID{1024};

HRESULT GivePart(const WCHAR* part, BSTR* out) {
  *out = SysAllocString(part ? part : u"");
  return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

// ---- CUBXObject ---------------------------------------------------------------

HRESULT CUBXObject::initByXML(const xml::xmlNode& node, CComputerMap* computers) {
  state = ChildText(node, u"Data/State");
  fqName = ChildText(node, u"Header/FQName");
  parsed.parse(fqName.c_str());
  objectID = ++g_lastObjectID;
  xml::xmlSetChildNumber(node, u"Header/ObjectID", objectID);
  xml::xmlSetChildText(node, u"Header/Display", u"Normal");
  xml::xmlRemoveChildByPath(node, u"Header/Event");
  {
    AgentLockGuard guard(AgentLock());
    CComputer* computer = nullptr;
    const WCHAR* computer_name = parsed.computer();
    if (computers && computer_name && computers->find(computer_name, &computer) == S_OK) {
      segment = computer->ip & computer->ipMask;
      mask = computer->ipMask;
      domain = computer->domain;
      ipText = computer->ipText;
      ipSegmentText = computer->ipSegmentText;
      xml::xmlSetChildText(node, u"Header/Domain", domain.c_str());
      xml::xmlSetChildText(node, u"Header/IP", ipText.c_str());
      xml::xmlSetChildText(node, u"Header/Mask", computer->ipMaskText.c_str());
      xml::xmlSetChildNumber(node, u"Header/SecMode", computer->secMode());
    } else {
      QvDTraceHelper::logWarning(
          kObjectLevel, u"CUBXObject::initByXML() Computer(%ls) for Object(%ls) not in our map!",
          computer_name ? computer_name : u"", fqName.c_str());
    }
  }
  BSTR text = nullptr;
  const HRESULT hr = xml::xmlGetXml(node, &text);
  xml = TakeBstr(text);
  return hr;
}

HRESULT CUBXObject::updateByXML(const xml::xmlNode& update) {
  xml::xmlNode root;
  xml::xmlNode old_data;
  xml::xmlNode new_data;
  if (xml::xmlLoad(xml.c_str(), &root) != S_OK ||
      xml::xmlGetNode(root, u"Data", &old_data) != S_OK ||
      xml::xmlGetNode(update, u"Data", &new_data) != S_OK)
    return S_FALSE;
  const std::u16string before = XmlOf(old_data);

  const LONG attributes = xml::xmlGetAttributeCount(new_data);
  for (LONG i = 0; i < attributes; ++i) {
    BSTR name = nullptr;
    BSTR value = nullptr;
    if (xml::xmlGetAttributeAt(new_data, i, &name, &value) != S_OK || !name) {
      QvDTraceHelper::logError(kObjectLevel,
                               u"CUBXObject::updateByXML(%ls) failed! getAttribut(%d) failed!",
                               fqName.c_str(), static_cast<int>(i));
    } else {
      xml::xmlSetAttribute(old_data, name, value ? value : u"");
    }
    SysFreeString(name);
    SysFreeString(value);
  }

  const LONG children = xml::xmlGetChildCount(new_data);
  for (LONG i = 0; i < children; ++i) {
    xml::xmlNode child;
    BSTR name = nullptr;
    if (xml::xmlGetChildAt(new_data, i, &child) != S_OK ||
        xml::xmlGetNodeName(child, &name) != S_OK || !name) {
      SysFreeString(name);
      QvDTraceHelper::logError(kObjectLevel,
                               u"CUBXObject::updateByXML(%ls) failed! getChild(%d) failed!",
                               fqName.c_str(), static_cast<int>(i));
      continue;
    }
    if (xml::xmlGetNodeType(child) == xml::kNodeElement) {
      if (std::u16string_view(name) == u"State") {
        BSTR text = nullptr;
        xml::xmlGetText(child, &text);
        state = TakeBstr(text);
        xml::xmlSetChildText(old_data, u"State", state.c_str());
      } else {
        xml::xmlNode old_child;
        BSTR old_name = nullptr;
        if (xml::xmlFindChild(old_data, name, &old_child) == S_OK &&
            xml::xmlGetNodeType(old_child) == xml::kNodeElement &&
            xml::xmlGetNodeName(old_child, &old_name) == S_OK && old_name) {
          xml::xmlReplaceChildXml(old_data, old_name, XmlOf(child).c_str());
        }
        SysFreeString(old_name);
      }
    }
    SysFreeString(name);
  }

  if (XmlOf(old_data) == before) return S_FALSE;
  const std::u16string after = XmlOf(root);
  if (after.empty()) return E_OUTOFMEMORY;
  xml = after;
  return S_OK;
}

HRESULT CUBXObject::setDisplay(const WCHAR* text) {
  BSTR stored = SysAllocStringLen(xml.data(), static_cast<UINT>(xml.size()));
  const HRESULT hr = xml::xmlSetChildTextInString(&stored, u"Header/Display", text ? text : u"");
  if (SUCCEEDED(hr) && stored) xml.assign(stored, SysStringLen(stored));
  SysFreeString(stored);
  return hr;
}

// ---- CObjectMap -----------------------------------------------------------------

HRESULT CObjectMap::insertObject(const xml::xmlNode& node, CUBXObject** object) {
  if (object) *object = nullptr;
  auto created = std::make_unique<CUBXObject>();
  const HRESULT hr = created->initByXML(node, m_computers);
  if (created->fqName.empty()) {
    QvDTraceHelper::logError(kObjectLevel, u"CUBXObject::initByXML - Failed !- FQName == NULL, %ls",
                             XmlOf(node).c_str());
    return E_INVALIDARG;
  }
  if (FAILED(hr)) return hr;
  AgentLockGuard guard(AgentLock());
  CUBXObject* stored = created.get();
  if (!m_objects.emplace(created->fqName, std::move(created)).second) {
    QvDTraceHelper::logError(kObjectLevel,
                             u"CUBXObject::insertObject - m_theMap.insert(%ls) failed!",
                             stored->fqName.c_str());
    return E_FAIL;
  }
  m_forgotten.erase(stored->fqName);
  if (object) *object = stored;
  return S_OK;
}

HRESULT CObjectMap::find(const WCHAR* fqName, CUBXObject** object) {
  AgentLockGuard guard(AgentLock());
  if (!fqName) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  auto it = m_objects.find(fqName);
  if (it == m_objects.end()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  if (object) *object = it->second.get();
  return S_OK;
}

HRESULT CObjectMap::findByID(DWORD id, CUBXObject** object) {
  AgentLockGuard guard(AgentLock());
  for (const auto& [key, candidate] : m_objects) {
    if (candidate->objectID == id) {
      if (object) *object = candidate.get();
      return S_OK;
    }
  }
  return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

HRESULT CObjectMap::removeObject(const WCHAR* fqName) {
  AgentLockGuard guard(AgentLock());
  return fqName && m_objects.erase(fqName) ? S_OK : HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

HRESULT CObjectMap::removeComputerObjects(const WCHAR* computer,
                                          std::vector<std::u16string>* removed) {
  AgentLockGuard guard(AgentLock());
  int count = 0;
  for (auto it = m_objects.begin(); it != m_objects.end();) {
    if (EqualNoCase(it->second->parsed.computer(), computer)) {
      if (removed) removed->push_back(it->second->xml);
      it = m_objects.erase(it);
      ++count;
    } else {
      ++it;
    }
  }
  for (auto it = m_forgotten.begin(); it != m_forgotten.end();) {
    if (EqualNoCase(it->second.computer.c_str(), computer)) {
      if (removed) removed->push_back(std::move(it->second.xml));
      it = m_forgotten.erase(it);
    } else {
      ++it;
    }
  }
  QvDTraceHelper::logDebug(kObjectLevel, u" CObjectMap::removeComputerObjects - %d items from %ls",
                           count, computer ? computer : u"");
  return S_OK;
}

HRESULT CObjectMap::forgetComputerObjects(const WCHAR* computer, DWORD now) {
  AgentLockGuard guard(AgentLock());
  int count = 0;
  for (auto it = m_objects.begin(); it != m_objects.end();) {
    CUBXObject& object = *it->second;
    if (EqualNoCase(object.parsed.computer(), computer)) {
      m_forgotten.emplace(
          object.fqName, Forgotten{std::move(object.xml),
                                   object.parsed.computer() ? object.parsed.computer() : u"", now});
      it = m_objects.erase(it);
      ++count;
    } else {
      ++it;
    }
  }
  QvDTraceHelper::logDebug(kObjectLevel, u" CObjectMap::removeComputerObjects - %d items from %ls",
                           count, computer ? computer : u"");
  return S_OK;
}

bool CObjectMap::takeForgotten(const WCHAR* fqName, std::u16string* xml) {
  AgentLockGuard guard(AgentLock());
  auto it = fqName ? m_forgotten.find(fqName) : m_forgotten.end();
  if (it == m_forgotten.end()) return false;
  if (xml) *xml = std::move(it->second.xml);
  m_forgotten.erase(it);
  return true;
}

std::vector<std::u16string> CObjectMap::takeForgottenSince(DWORD now, DWORD bound) {
  AgentLockGuard guard(AgentLock());
  std::vector<std::u16string> taken;
  for (auto it = m_forgotten.begin(); it != m_forgotten.end();) {
    if (now - it->second.since >= bound) {
      taken.push_back(std::move(it->second.xml));
      it = m_forgotten.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

HRESULT CObjectMap::removeAll(bool foreignOnly) {
  AgentLockGuard guard(AgentLock());
  m_forgotten.clear();
  if (!foreignOnly) {
    m_objects.clear();
    return S_OK;
  }
  for (auto it = m_objects.begin(); it != m_objects.end();) {
    if (!EqualNoCase(it->second->parsed.computer(), m_localName.c_str()))
      it = m_objects.erase(it);
    else
      ++it;
  }
  return S_OK;
}

HRESULT CObjectMap::setDisplayOfComputer(const WCHAR* computer, const WCHAR* text) {
  AgentLockGuard guard(AgentLock());
  for (const auto& [key, object] : m_objects)
    if (EqualNoCase(object->parsed.computer(), computer)) object->setDisplay(text);
  return S_OK;
}

HRESULT CObjectMap::ListMatching(const WCHAR* filterXml, const WCHAR* open, const WCHAR* close,
                                 BSTR* text, DWORD* count) {
  CDiscoveryFilter filter(filterXml);
  std::u16string list = open;
  DWORD matched = 0;
  {
    AgentLockGuard guard(AgentLock());
    for (const auto& [key, object] : m_objects) {
      CDiscoveryFilter::ObjectFacts facts;
      facts.computer = object->parsed.computer();
      facts.type = object->parsed.type();
      facts.name = object->parsed.name();
      facts.domain = object->domain.c_str();
      facts.state = object->state.c_str();
      facts.ip = object->segment;
      facts.mask = object->mask;
      if (!filter.matchesObject(facts)) continue;
      list += object->xml;
      ++matched;
    }
  }
  list += close;
  if (count) *count = matched;
  return GiveText(list, text);
}

HRESULT CObjectMap::getObjectList(const xml::xmlNode* request, BSTR* text) {
  if (!text) return E_POINTER;
  BSTR filter_xml = nullptr;
  if (request && !request->empty() &&
      xml::xmlGetChildXml(*request, u"Filter", &filter_xml) != S_OK) {
    SysFreeString(filter_xml);
    filter_xml = nullptr;
  }
  const HRESULT hr = ListMatching(filter_xml, u"<ObjectList>", u"</ObjectList>", text, nullptr);
  SysFreeString(filter_xml);
  return hr;
}

HRESULT CObjectMap::getLocalObjectList(BSTR* text, DWORD* count) {
  if (count) *count = 0;
  if (!text) return E_POINTER;
  const std::u16string filter =
      u"<Filter><Computer>" + xml::EscapeText(m_localName) + u"</Computer></Filter>";
  return ListMatching(filter.c_str(), u"<UBXObjectList>", u"</UBXObjectList>", text, count);
}

bool CObjectMap::hasLocalObjects() {
  AgentLockGuard guard(AgentLock());
  for (const auto& [key, object] : m_objects)
    if (EqualNoCase(object->parsed.computer(), m_localName.c_str())) return true;
  return false;
}

HRESULT CObjectMap::getObjectInfo(DWORD id, const WCHAR* what, BSTR* text) {
  if (!text) return E_POINTER;
  *text = nullptr;
  AgentLockGuard guard(AgentLock());
  CUBXObject* object = nullptr;
  if (findByID(id, &object) != S_OK) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  if (EqualNoCase(what, u"Name")) return GivePart(object->parsed.name(), text);
  if (EqualNoCase(what, u"Type")) return GivePart(object->parsed.type(), text);
  if (EqualNoCase(what, u"Computer")) return GivePart(object->parsed.computer(), text);
  if (EqualNoCase(what, u"Domain")) return GiveText(object->domain, text);
  if (EqualNoCase(what, u"FQName")) return GiveText(object->fqName, text);
  if (EqualNoCase(what, u"State")) return GiveText(object->state, text);
  if (EqualNoCase(what, u"All")) return GiveText(object->xml, text);
  if (EqualNoCase(what, u"Header") || EqualNoCase(what, u"Data")) {
    xml::xmlNode root;
    const HRESULT hr = xml::xmlLoad(object->xml.c_str(), &root);
    if (FAILED(hr)) return hr;
    return xml::xmlGetChildXml(root, EqualNoCase(what, u"Header") ? u"Header" : u"Data", text);
  }
  return E_NOTIMPL;
}

size_t CObjectMap::count() {
  AgentLockGuard guard(AgentLock());
  return m_objects.size();
}

}  // namespace zyl::agent
