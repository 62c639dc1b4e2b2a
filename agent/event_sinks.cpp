/*
 * Keeps the advised sinks in a slot vector and, beside it, a map from sink pointer to name and
 * filter. Advise fills a slot and then adds the map entry; Unadvise and Drop remove the entry
 * first and then empty the slot. Firing takes a reference on one sink at a time and calls it
 * without the lock, so a sink may advise or unadvise from within its event. The slot owns a
 * reference, while the map uses the pointer only as a key.
 */
#include "agent/event_sinks.h"

#include "agent/bstr_text.h"
#include "common/trace_helper.h"
#include "discovery/xml/xml_dom.h"
#include "platform/base/errors.h"
#include "platform/comkit/enumerator.h"

namespace zyl::agent {
namespace {

constexpr DWORD kSinkTraceLevel = 1;

}  // namespace

HRESULT CCallbackMap::addCallback(IOstrigEvents* sink, DWORD cookie) {
  QvDTraceHelper::logDebug(kSinkTraceLevel, u"CCallbackMap::addCallback - pIOstrigevents(0x%p)",
                          static_cast<void*>(sink));
  std::lock_guard<std::mutex> guard(m_lock);
  Entry entry;
  // A default filter accepts everything until setCallbackData supplies another, so a recorded
  // entry never has a null filter.
  entry.filter = std::make_shared<CDiscoveryFilter>();
  entry.cookie = cookie;
  return m_map.emplace(sink, std::move(entry)).second ? S_OK : E_FAIL;
}

HRESULT CCallbackMap::removeCallback(IOstrigEvents* sink) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_map.find(sink);
  if (it == m_map.end()) {
    QvDTraceHelper::logWarning(kSinkTraceLevel,
                               u"CCallbackMap::removeCallback() pIOstrigevents(0x%p) not found in the map!",
                               static_cast<void*>(sink));
    return S_OK;
  }
  QvDTraceHelper::logDebug(kSinkTraceLevel, u"CCallbackMap::removeCallback(%ls) pIOstrigevents(0x%p)",
                          it->second.name.c_str(), static_cast<void*>(sink));
  m_map.erase(it);
  return S_OK;
}

HRESULT CCallbackMap::setCallbackData(const WCHAR* xml) {
  QvDTraceHelper::logDebug(kSinkTraceLevel, u"CCallbackMap::setCallbackData - %ls", xml ? xml : u"");
  xml::xmlNode root;
  HRESULT hr = xml::xmlLoad(xml, &root);
  if (FAILED(hr)) return hr;
  HRESULT read = S_OK;
  const DWORD cookie = xml::xmlGetChildNumberEx(root, u"dwCookie", &read);
  const std::u16string name = ChildText(root, u"Name");
  xml::xmlNode filter;
  std::u16string filterXml;
  if (SUCCEEDED(xml::xmlFindChild(root, u"Filter", &filter)) && !filter.empty())
    filterXml = XmlOf(filter);
  if (read == S_OK) {
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto& [sink, entry] : m_map) {
      if (entry.cookie != cookie) continue;
      // The name is replaced even by an empty one, whereas a request without a Filter child leaves
      // the earlier filter in force.
      entry.name = name;
      // A new object replaces the old one instead of changing it in place, so a copy of the entry
      // got from find keeps reading its own filter undisturbed.
      if (!filterXml.empty()) entry.filter = std::make_shared<CDiscoveryFilter>(filterXml.c_str());
      return S_OK;
    }
  }
  QvDTraceHelper::logError(kSinkTraceLevel, u"CCallbackMap::setCallbackData - pCallback(NULL)");
  return E_FAIL;
}

void CCallbackMap::clear() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_map.clear();
}

std::optional<CCallbackMap::Entry> CCallbackMap::find(IOstrigEvents* sink) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_map.find(sink);
  if (it == m_map.end()) return std::nullopt;
  return it->second;
}

size_t CCallbackMap::size() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_map.size();
}

CProxyIOstrigEvents::CProxyIOstrigEvents(IConnectionPointContainer* container, CCallbackMap* map)
    : m_container(container), m_map(map) {}

CProxyIOstrigEvents::~CProxyIOstrigEvents() { ReleaseAll(); }

STDMETHODIMP CProxyIOstrigEvents::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
    *ppv = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CProxyIOstrigEvents::AddRef() { return m_container->AddRef(); }
STDMETHODIMP_(ULONG) CProxyIOstrigEvents::Release() { return m_container->Release(); }

STDMETHODIMP CProxyIOstrigEvents::GetConnectionInterface(IID* pIID) {
  if (pIID == nullptr) return E_POINTER;
  *pIID = IID_IOstrigEvents;
  return S_OK;
}

STDMETHODIMP CProxyIOstrigEvents::GetConnectionPointContainer(IConnectionPointContainer** ppCPC) {
  if (ppCPC == nullptr) return E_POINTER;
  m_container->AddRef();
  *ppCPC = m_container;
  return S_OK;
}

STDMETHODIMP CProxyIOstrigEvents::Advise(IUnknown* pUnkSink, DWORD* pdwCookie) {
  if (pdwCookie != nullptr) *pdwCookie = 0;
  if (pUnkSink == nullptr || pdwCookie == nullptr) return E_POINTER;
  IOstrigEvents* sink = nullptr;
  // The reference that QueryInterface hands out becomes the slot's; when no slot can be had it is
  // released again.
  HRESULT hr = pUnkSink->QueryInterface(IID_IOstrigEvents, reinterpret_cast<void**>(&sink));
  if (hr == E_NOINTERFACE) return CONNECT_E_CANNOTCONNECT;
  if (FAILED(hr)) return hr;
  DWORD cookie = 0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    size_t slot = 0;
    while (slot < m_sinks.size() && m_sinks[slot] != nullptr) ++slot;
    if (slot == m_sinks.size()) {
      try {
        // The index found before growth is the first new slot: with 4 slots taken, slot is 4, the
        // vector grows to 8 and the cookie becomes 5.
        m_sinks.resize(m_sinks.empty() ? kFirstSlots : m_sinks.size() * 2, nullptr);
      } catch (const std::bad_alloc&) {
        // A failed resize leaves the vector unchanged; this mark keeps the cookie at 0, which
        // leads to CONNECT_E_ADVISELIMIT below.
        slot = SIZE_MAX;
      }
    }
    if (slot != SIZE_MAX) {
      m_sinks[slot] = sink;
      cookie = static_cast<DWORD>(slot + 1);
    }
  }
  if (cookie == 0) {
    sink->Release();
    return CONNECT_E_ADVISELIMIT;
  }
  *pdwCookie = cookie;
  m_map->addCallback(sink, cookie);
  return S_OK;
}

STDMETHODIMP CProxyIOstrigEvents::Unadvise(DWORD dwCookie) {
  IOstrigEvents* sink = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // Cookie 0 or one past the last slot leaves sink null; the map then finds nothing and the
    // second check answers CONNECT_E_NOCONNECTION.
    if (dwCookie != 0 && dwCookie <= m_sinks.size()) sink = m_sinks[dwCookie - 1];
  }
  m_map->removeCallback(sink);
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (sink == nullptr || m_sinks[dwCookie - 1] != sink) return CONNECT_E_NOCONNECTION;
    m_sinks[dwCookie - 1] = nullptr;
  }
  // Release may run the sink's own code, so it comes after the lock. Only the caller that emptied
  // the slot gets here, so the slot's reference is given back once.
  sink->Release();
  return S_OK;
}

STDMETHODIMP CProxyIOstrigEvents::EnumConnections(IEnumConnections** ppEnum) {
  if (ppEnum == nullptr) return E_POINTER;
  *ppEnum = nullptr;
  std::vector<CONNECTDATA> data;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    for (size_t i = 0; i < m_sinks.size(); ++i) {
      if (m_sinks[i] == nullptr) continue;
      // These references keep the sinks alive once the lock is gone, while the enumerator is
      // built; they are given back whatever Create returned.
      m_sinks[i]->AddRef();
      data.push_back(CONNECTDATA{m_sinks[i], static_cast<DWORD>(i + 1)});
    }
  }
  HRESULT hr = com::ConnectionEnumerator::Create(data.data(), data.size(), ppEnum);
  for (CONNECTDATA& entry : data) entry.pUnk->Release();
  return hr;
}

bool CProxyIOstrigEvents::IsDisconnected(HRESULT hr) {
  return hr == RPC_E_DISCONNECTED || hr == HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) ||
         hr == CO_E_OBJNOTCONNECTED;
}

// A sink advised during the round is called if it took a free slot not yet reached; one in a slot
// added by growth waits for the next event.
HRESULT CProxyIOstrigEvents::Fire_onDiscoveryEvent(LONG id, BSTR xml) {
  HRESULT result = E_FAIL;
  size_t n = 0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    n = m_sinks.size();
  }
  for (size_t i = 0; i < n; ++i) {
    IOstrigEvents* sink = nullptr;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (i < m_sinks.size()) sink = m_sinks[i];
      // The extra reference keeps the sink alive through the call even if its slot is emptied
      // meanwhile; the event is then still delivered.
      if (sink != nullptr) sink->AddRef();
    }
    if (sink == nullptr) continue;
    result = sink->onDiscoveryEvent(id, xml);
    if (IsDisconnected(result)) {
      QvDTraceHelper::logWarning(kSinkTraceLevel,
                                 u"CProxyIOstrigEvents::Fire_onDiscoveryEvent - sink of cookie %u gone (hr:0x%x), dropped",
                                 static_cast<unsigned>(i + 1), static_cast<unsigned>(result));
      // Drop gives back the slot's reference; the loop's own is still held and is released below.
      Drop(static_cast<DWORD>(i + 1), sink);
    }
    sink->Release();
  }
  return result;
}

void CProxyIOstrigEvents::Drop(DWORD cookie, IOstrigEvents* sink) {
  m_map->removeCallback(sink);
  bool held = false;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // No lock was held during the sink's call, so the slot may have been emptied or taken by
    // another sink meanwhile; then it is left alone and nothing is released.
    if (cookie <= m_sinks.size() && m_sinks[cookie - 1] == sink) {
      m_sinks[cookie - 1] = nullptr;
      held = true;
    }
  }
  if (held) sink->Release();
}

void CProxyIOstrigEvents::ReleaseAll() {
  std::vector<IOstrigEvents*> sinks;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // Swapping first leaves an empty vector behind, so the releases run without the lock and a
    // repeated call, such as the destructor's, finds nothing.
    sinks.swap(m_sinks);
  }
  for (IOstrigEvents* sink : sinks)
    if (sink != nullptr) sink->Release();
}

size_t CProxyIOstrigEvents::AdvisedCount() {
  std::lock_guard<std::mutex> guard(m_lock);
  size_t count = 0;
  for (IOstrigEvents* sink : m_sinks) count += sink != nullptr;
  return count;
}

}  // namespace zyl::agent
