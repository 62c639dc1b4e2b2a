// The advised sinks of the agent object: the connection point for
// IOstrigEvents (CProxyIOstrigEvents) and the name and filter the agent
// keeps for each sink (CCallbackMap).
//
// A cookie is the 1-based index of the sink's slot; the slots start at 4,
// double when full, and a freed slot is taken by the next advise. Every
// event goes to every advised sink, one after the other, in slot order;
// the filter is kept for the sinks' own use, not applied here.
//
// A sink whose process is gone answers its call with a disconnection; it
// is dropped then (slot freed, map entry removed), so that later events do
// not wait for it and the slot is reused.
//
// Threads: any. The object lock guards the slots and is never held while a
// sink is called; the map lock guards the map; neither is taken while the
// other is held.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/discovery_filter.h"
#include "ostrig.h"
#include "platform/com/object_interfaces.h"

namespace zyl::agent {

class CCallbackMap {
 public:
  struct Entry {
    std::u16string name;
    std::shared_ptr<CDiscoveryFilter> filter;
    DWORD cookie = 0;
  };

  // E_FAIL when the sink is recorded already (the old entry stays).
  HRESULT addCallback(IOstrigEvents* sink, DWORD cookie);
  // S_OK, also when the sink is not recorded (traced).
  HRESULT removeCallback(IOstrigEvents* sink);
  // A "UBXAdvise" or "SetSinkFilter" request: dwCookie names the sink, Name
  // and Filter are taken. E_FAIL for a cookie that is not recorded.
  HRESULT setCallbackData(const WCHAR* xml);
  void clear();
  std::optional<Entry> find(IOstrigEvents* sink);
  size_t size();

 private:
  std::mutex m_lock;
  std::map<IOstrigEvents*, Entry> m_map;
};

class CProxyIOstrigEvents final : public IConnectionPoint {
 public:
  static constexpr size_t kFirstSlots = 4;

  // `container` owns this point and counts its references.
  CProxyIOstrigEvents(IConnectionPointContainer* container, CCallbackMap* map);
  ~CProxyIOstrigEvents();
  CProxyIOstrigEvents(const CProxyIOstrigEvents&) = delete;
  CProxyIOstrigEvents& operator=(const CProxyIOstrigEvents&) = delete;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP GetConnectionInterface(IID* pIID) override;
  STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override;
  STDMETHODIMP Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override;
  STDMETHODIMP Unadvise(DWORD dwCookie) override;
  STDMETHODIMP EnumConnections(IEnumConnections** ppEnum) override;

  // The result of the last sink called; E_FAIL when none was.
  HRESULT Fire_onDiscoveryEvent(LONG id, BSTR xml);
  // Gives every sink back (the agent object ends).
  void ReleaseAll();
  size_t AdvisedCount();

  // A call result that says the sink's process is gone.
  static bool IsDisconnected(HRESULT hr);

 private:
  // Frees the slot of `cookie` when it still holds `sink`.
  void Drop(DWORD cookie, IOstrigEvents* sink);

  IConnectionPointContainer* const m_container;
  CCallbackMap* const m_map;
  std::mutex m_lock;  // the object lock: guards m_sinks
  std::vector<IOstrigEvents*> m_sinks;  // one reference each; null: free
};

}  // namespace zyl::agent
