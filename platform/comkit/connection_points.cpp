// Connection points and their container.
#include "platform/comkit/connection_points.h"

#include <algorithm>

#include "platform/base/errors.h"
#include "platform/comkit/enumerator.h"

namespace zyl::com {

ConnectionPoint::ConnectionPoint(IConnectionPointContainer* container, const IID& iid,
                                 ULONG max_connections)
    : container_(container), iid_(iid), max_connections_(max_connections) {}

ConnectionPoint::~ConnectionPoint() {
  for (auto& entry : sinks_) entry.second->Release();
}

std::vector<std::pair<DWORD, IUnknown*>> ConnectionPoint::Snapshot() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::pair<DWORD, IUnknown*>> copy = sinks_;
  for (auto& entry : copy) entry.second->AddRef();
  return copy;
}

bool ConnectionPoint::IsAdvised(DWORD cookie) {
  std::lock_guard<std::mutex> guard(lock_);
  return std::any_of(sinks_.begin(), sinks_.end(),
                     [cookie](const auto& e) { return e.first == cookie; });
}

STDMETHODIMP ConnectionPoint::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
    *ppv = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) ConnectionPoint::AddRef() { return container_->AddRef(); }
STDMETHODIMP_(ULONG) ConnectionPoint::Release() { return container_->Release(); }

STDMETHODIMP ConnectionPoint::GetConnectionInterface(IID* pIID) {
  if (pIID == nullptr) return E_POINTER;
  *pIID = iid_;
  return S_OK;
}

STDMETHODIMP ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** ppCPC) {
  if (ppCPC == nullptr) return E_POINTER;
  container_->AddRef();
  *ppCPC = container_;
  return S_OK;
}

STDMETHODIMP ConnectionPoint::Advise(IUnknown* pUnkSink, DWORD* pdwCookie) {
  if (pdwCookie == nullptr) return E_POINTER;
  *pdwCookie = 0;
  if (pUnkSink == nullptr) return E_POINTER;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (max_connections_ != 0 && sinks_.size() >= max_connections_) return CONNECT_E_ADVISELIMIT;
  }
  // Asked outside the lock: the sink's QueryInterface may call back.
  IUnknown* sink = nullptr;
  if (FAILED(pUnkSink->QueryInterface(iid_, reinterpret_cast<void**>(&sink))) || sink == nullptr)
    return CONNECT_E_CANNOTCONNECT;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (max_connections_ == 0 || sinks_.size() < max_connections_) {
      DWORD cookie = next_cookie_++;
      if (next_cookie_ == 0) next_cookie_ = 1;
      sinks_.emplace_back(cookie, sink);
      *pdwCookie = cookie;
      return S_OK;
    }
  }
  // Lost a race with another Advise; released outside the lock, as the
  // sink may call back into this point.
  sink->Release();
  return CONNECT_E_ADVISELIMIT;
}

STDMETHODIMP ConnectionPoint::Unadvise(DWORD dwCookie) {
  IUnknown* sink = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = std::find_if(sinks_.begin(), sinks_.end(),
                           [dwCookie](const auto& e) { return e.first == dwCookie; });
    if (it == sinks_.end()) return CONNECT_E_NOCONNECTION;
    sink = it->second;
    sinks_.erase(it);
  }
  sink->Release();  // outside the lock: the sink may end and call back
  return S_OK;
}

STDMETHODIMP ConnectionPoint::EnumConnections(IEnumConnections** ppEnum) {
  if (ppEnum == nullptr) return E_POINTER;
  *ppEnum = nullptr;
  std::vector<std::pair<DWORD, IUnknown*>> sinks = Snapshot();
  std::vector<CONNECTDATA> data;
  data.reserve(sinks.size());
  for (auto& [cookie, sink] : sinks) data.push_back(CONNECTDATA{sink, cookie});
  HRESULT hr = ConnectionEnumerator::Create(data.data(), data.size(), ppEnum);
  for (auto& entry : sinks) entry.second->Release();
  return hr;
}

STDMETHODIMP ConnectionPointContainer::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
  if (ppEnum == nullptr) return E_POINTER;
  std::vector<IConnectionPoint*> points;
  for (const auto& p : points_) points.push_back(p.get());
  return ConnectionPointEnumerator::Create(points.data(), points.size(), ppEnum);
}

STDMETHODIMP ConnectionPointContainer::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
  if (ppCP == nullptr) return E_POINTER;
  *ppCP = nullptr;
  ConnectionPoint* point = Source(riid);
  if (point == nullptr) return CONNECT_E_NOCONNECTION;
  point->AddRef();
  *ppCP = point;
  return S_OK;
}

ConnectionPoint* ConnectionPointContainer::AddSource(const IID& iid, ULONG max_connections) {
  points_.push_back(std::make_unique<ConnectionPoint>(this, iid, max_connections));
  return points_.back().get();
}

ConnectionPoint* ConnectionPointContainer::Source(const IID& iid) const {
  for (const auto& p : points_)
    if (p->iid() == iid) return p.get();
  return nullptr;
}

}  // namespace zyl::com
