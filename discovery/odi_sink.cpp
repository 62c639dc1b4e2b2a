#include "discovery/odi_sink.h"

#include <atomic>

#include "discovery/odi_library.h"
#include "ostrig.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/com/object_interfaces.h"
#include "platform/oleaut/bstr.h"

namespace zyl::discovery {
namespace {

bool IsWildcard(const std::u16string& text) { return text.empty() || text == u"*"; }

class OstrigSink final : public IOstrigEvents {
 public:
  OstrigSink(ODI_EVENT_CALLBACK callback, void* context) : m_callback(callback), m_context(context) {}

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IOstrigEvents) {
      *ppv = static_cast<IOstrigEvents*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
  }
  STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

  STDMETHODIMP onDiscoveryEvent(LONG event, BSTR xml) override {
    if (!m_callback) return E_POINTER;
    const WCHAR* text = xml ? xml : u"";
    if (TraceEnabled(kTypeInfo, 4))
      Trace(kTypeInfo, 4, u"OstrigSink::onDiscoveryEvent - <%ls>%ls</%ls>", EventName(event), text, EventName(event));
    void* context = m_context.load();
    if (event >= 1 && event <= 3) {
      CODIRecord record = CODIRecord::FromObject(text);
      if (!filter.MatchObject(record)) return E_POINTER;
      return m_callback(context, &record, event, record.namePart ? record.namePart->c_str() : nullptr);
    }
    if (event >= 4 && event <= 9) {
      CODIRecord record = CODIRecord::FromComputer(text);
      if (event <= 7 && !filter.MatchComputer(record)) return E_POINTER;
      return m_callback(context, &record, event, record.computer ? record.computer->c_str() : nullptr);
    }
    return E_POINTER;
  }

  void SetContext(void* context) { m_context.store(context); }
  CODISinkFilter filter;

 private:
  std::atomic<ULONG> m_refs{1};
  const ODI_EVENT_CALLBACK m_callback;
  std::atomic<void*> m_context;
};

// The agent's connection point for the events; null on failure (`hr`).
IConnectionPoint* EventsPoint(IOstrigComp* agent, HRESULT* hr) {
  IConnectionPointContainer* container = nullptr;
  *hr = agent->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
  if (FAILED(*hr)) return nullptr;
  IConnectionPoint* point = nullptr;
  *hr = container->FindConnectionPoint(IID_IOstrigEvents, &point);
  container->Release();
  return SUCCEEDED(*hr) ? point : nullptr;
}

}  // namespace

const WCHAR* EventName(LONG event) {
  static const WCHAR* const kNames[] = {
      u"ODI_OBJECT_CREATED",       u"ODI_OBJECT_UPDATED",        u"ODI_OBJECT_REMOVED",
      u"ODI_COMPUTER_STARTUP",     u"ODI_COMPUTER_SHUTDOWN",     u"ODI_COMPUTER_DISCONNECTED",
      u"ODI_COMPUTER_RECONNECTED", u"ODI_NETCABLE_CONNECTED",    u"ODI_NETCABLE_DISCONNECTED"};
  return event >= 1 && event <= 9 ? kNames[event - 1] : u"ODI_UNKNOWN_EVENT_ID";
}

HRESULT CODISinkFilter::Set(const WCHAR* filter) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!filter || !*filter) {
    m_matchAll = true;
    return S_OK;
  }
  xml::xmlNode root;
  const HRESULT hr = xml::xmlLoad(filter, &root);
  if (FAILED(hr)) {
    m_matchAll = true;
    return hr;
  }
  struct Field {
    const WCHAR* name;
    std::u16string* text;
  } fields[] = {{u"Computer", &m_computer}, {u"Type", &m_type}, {u"Name", &m_name}, {u"Domain", &m_domain},
                {u"State", &m_state},       {u"IP", &m_ip},     {u"IPMask", &m_mask}, {u"IPSegment", &m_segment}};
  m_matchAll = true;
  for (const Field& field : fields) {
    Text text;
    *field.text = xml::xmlGetChildText(root, field.name, text.out()) == S_OK ? text.str() : std::u16string();
    m_matchAll = m_matchAll && IsWildcard(*field.text);
  }
  return S_OK;
}

bool CODISinkFilter::Matches(const std::u16string& filter, const std::optional<std::u16string>& value) {
  if (IsWildcard(filter)) return true;
  if (!value || value->empty()) return false;
  if (*value == filter) return true;
  for (size_t at = filter.find(*value); at != std::u16string::npos; at = filter.find(*value, at + 1)) {
    const size_t end = at + value->size();
    if ((at == 0 || filter[at - 1] == u' ') && (end == filter.size() || filter[end] == u' ')) return true;
  }
  return false;
}

bool CODISinkFilter::MatchObject(const CODIRecord& record) {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_matchAll ||
         (Matches(m_computer, record.computerPart) && Matches(m_type, record.typePart) &&
          Matches(m_name, record.namePart) && Matches(m_domain, record.domain) && Matches(m_state, record.state) &&
          Matches(m_ip, record.ip) && Matches(m_mask, record.mask) && Matches(m_segment, record.ipSegment));
}

bool CODISinkFilter::MatchComputer(const CODIRecord& record) {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_matchAll || (Matches(m_computer, record.computer) && Matches(m_domain, record.domain) &&
                        Matches(m_ip, record.ip) && Matches(m_mask, record.mask) &&
                        Matches(m_segment, record.ipSegment));
}

IOstrigEvents* CreateOstrigSink(const WCHAR* filter, ODI_EVENT_CALLBACK callback, void* context) {
  auto* sink = new OstrigSink(callback, context);
  sink->filter.Set(filter);
  return sink;
}

}  // namespace zyl::discovery

using namespace zyl::discovery;
namespace xml = zyl::xml;

extern "C" {

HRESULT odi_advise2(const WCHAR* sink_name, const WCHAR* filter, ODI_EVENT_CALLBACK callback, void* context,
                    uintptr_t* cookie) {
  if (cookie) *cookie = 0;
  IOstrigComp* agent = nullptr;
  HRESULT hr = CreateAgent(&agent);
  if (FAILED(hr)) return hr;
  IConnectionPoint* point = EventsPoint(agent, &hr);
  if (!point) {
    agent->Release();
    return hr;
  }
  // Filter and callback are in place before the first event can come.
  auto* sink = static_cast<OstrigSink*>(CreateOstrigSink(filter, callback, context));
  DWORD connection = 0;
  hr = point->Advise(sink, &connection);
  if (SUCCEEDED(hr)) {
    if (!context) sink->SetContext(reinterpret_cast<void*>(static_cast<uintptr_t>(connection)));
    xml::xmlNode request;
    xml::xmlLoad(u"<UBXAdvise/>", &request);
    xml::xmlAppendChildText(request, u"Method", u"AtlAdvise");
    xml::xmlAppendChildTextF(request, u"dwCookie", u"0x%08x", static_cast<unsigned>(connection));
    std::u16string name = sink_name ? sink_name : u"";
    WCHAR suffix[16];
    _snwprintf(suffix, 16, u"[0x%08x]", static_cast<unsigned>(connection));
    name = (name + suffix).substr(0, 255);
    xml::xmlAppendChildText(request, u"Name", name.c_str());
    xml::xmlAppendChildText(request, u"Process", ProcessIdentity());
    hr = talkByXDOM(request, nullptr);
    if (FAILED(hr)) {
      Trace(kTypeError, 8, u"odi_unadvise2(). Ostrig::talkByXDOM() failed! dwCookie(%lu) hr(0x%08x)",
            static_cast<unsigned>(connection), static_cast<unsigned>(hr));
      point->Unadvise(connection);
      connection = 0;
    }
  }
  sink->Release();
  point->Release();
  agent->Release();
  if (cookie && SUCCEEDED(hr)) *cookie = connection;
  return hr;
}

uintptr_t odi_advise(const WCHAR* sink_name, const WCHAR* filter, ODI_EVENT_CALLBACK callback) {
  uintptr_t cookie = 0;
  return SUCCEEDED(odi_advise2(sink_name, filter, callback, nullptr, &cookie)) ? cookie : 0;
}

HRESULT odi_setSinkFilter(uintptr_t, const WCHAR*) { return E_NOTIMPL; }

HRESULT odi_unadvise(uintptr_t cookie) {
  if (cookie == 0) {
    Trace(kTypeError, 8, u"odi_unadvise(). 0 == dwCookie. Never connected or already disconnected");
    return S_FALSE;
  }
  IOstrigComp* agent = nullptr;
  HRESULT hr = CreateAgent(&agent);
  if (FAILED(hr)) return hr;
  if (IConnectionPoint* point = EventsPoint(agent, &hr)) {
    hr = point->Unadvise(static_cast<DWORD>(cookie));
    point->Release();
  }
  agent->Release();
  return hr;
}

}  // extern "C"

// ---- CODISink ----

CODISink::CODISink() = default;

CODISink::~CODISink() {
  // The agent must not call into a destroyed object.
  if (m_cookie) unadvise();
  SysFreeString(m_text);
  m_text = nullptr;
  m_reserved = 0;
}

// A copy does not own the original's subscription (its destructor would
// end it): it starts unadvised.
CODISink::CODISink(const CODISink& other)
    : m_text(other.m_text ? SysAllocStringLen(other.m_text, SysStringLen(other.m_text)) : nullptr),
      m_reserved(other.m_reserved) {}

CODISink& CODISink::operator=(const CODISink& other) {
  if (this != &other) {
    BSTR copy = other.m_text ? SysAllocStringLen(other.m_text, SysStringLen(other.m_text)) : nullptr;
    SysFreeString(m_text);
    m_text = copy;
    m_reserved = other.m_reserved;
  }
  return *this;
}

void CODISink::onCreateObject(void*, const WCHAR*, const WCHAR*) {}
void CODISink::onUpdateObject(void*, const WCHAR*, const WCHAR*) {}
void CODISink::onRemoveObject(void*, const WCHAR*) {}
void CODISink::onComputerStartup(void*, const WCHAR*) {}
void CODISink::onComputerShutdown(void*, const WCHAR*) {}
void CODISink::onComputerDisconnected(void*, const WCHAR*) {}
void CODISink::onComputerReconnected(void*, const WCHAR*) {}
void CODISink::onDiscoveryEvent(void*, int, const WCHAR*) {}
void CODISink::onNetAdapterCable(void*, bool) {}

HRESULT CODISink::advise(const WCHAR* name, const WCHAR* filter) {
  if (m_cookie != 0) return S_FALSE;
  return odi_advise2(name, filter, &CODISink::Dispatch, this, &m_cookie);
}

HRESULT CODISink::setFilter(const WCHAR* filter) { return odi_setSinkFilter(m_cookie, filter); }

HRESULT CODISink::unadvise() {
  if (m_cookie == 0) return E_INVALIDARG;
  const HRESULT hr = odi_unadvise(m_cookie);
  m_cookie = 0;
  return hr;
}

HRESULT CODISink::Dispatch(void* context, void* record, LONG event, const WCHAR* key) {
  if (!context) return E_POINTER;
  auto* sink = static_cast<CODISink*>(context);
  const auto* data = static_cast<CODIRecord*>(record);
  const WCHAR* object_data = data && data->data ? data->data->c_str() : nullptr;
  switch (event) {
    case 1: sink->onCreateObject(record, key, object_data); break;
    case 2: sink->onUpdateObject(record, key, object_data); break;
    case 3: sink->onRemoveObject(record, key); break;
    case 4: sink->onComputerStartup(record, key); break;
    case 5: sink->onComputerShutdown(record, key); break;
    case 6: sink->onComputerDisconnected(record, key); break;
    case 7: sink->onComputerReconnected(record, key); break;
    case 8: sink->onNetAdapterCable(record, true); break;
    case 9: sink->onNetAdapterCable(record, false); break;
    default: return E_NOTIMPL;
  }
  return S_OK;
}
