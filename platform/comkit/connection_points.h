// Connection points: the outgoing (source) interfaces of an object.
//
// A class that fires events derives from ConnectionPointContainer (and
// lists IConnectionPointContainer in its interface map), creates one
// ConnectionPoint per source interface in its constructor with AddSource,
// and fires through that point:
//
//   events_->Fire<IMeterEvents>([&](IMeterEvents* sink) { return sink->Changed(v); });
//
// Advise asks the sink for the source interface (CONNECT_E_CANNOTCONNECT
// when it does not answer) and keeps that reference under a cookie (never
// 0); Unadvise gives it back (CONNECT_E_NOCONNECTION for an unknown cookie).
// A point may be limited to a number of connections
// (CONNECT_E_ADVISELIMIT beyond it).
//
// Fire copies the sink list (with references) under the point's lock and
// calls the sinks outside it, so sinks may Advise and Unadvise, on any
// point, while being called; a sink unadvised during a fire is not called
// after its Unadvise returned. The references keep every sink alive until
// the fire is done.
//
// Ownership: the points belong to the container and share its lifetime:
// their AddRef/Release are the container's, so a client holding a point
// holds the object. Threads: any thread; each point has one mutex that
// guards its connection list and is never held while calling out.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform//com/object_interfaces.h"
#include "platform/base/errors.h"
#include "platform/com/uuid_of.h"

namespace zyl::com {

class ConnectionPoint final : public IConnectionPoint {
 public:
  // `container` is not counted (the point lives inside it). 0 connections
  // means no limit.
  ConnectionPoint(IConnectionPointContainer* container, const IID& iid, ULONG max_connections);
  ~ConnectionPoint();
  ConnectionPoint(const ConnectionPoint&) = delete;
  ConnectionPoint& operator=(const ConnectionPoint&) = delete;

  const IID& iid() const { return iid_; }

  // Calls `call(Sink*)` for every sink; returns how many sinks were called.
  template <typename Sink, typename Call>
  size_t Fire(Call&& call) {
    std::vector<std::pair<DWORD, IUnknown*>> sinks = Snapshot();
    size_t called = 0;
    for (auto& [cookie, sink] : sinks) {
      if (IsAdvised(cookie)) {
        call(static_cast<Sink*>(sink));
        ++called;
      }
      sink->Release();
    }
    return called;
  }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP GetConnectionInterface(IID* pIID) override;
  STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override;
  STDMETHODIMP Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override;
  STDMETHODIMP Unadvise(DWORD dwCookie) override;
  STDMETHODIMP EnumConnections(IEnumConnections** ppEnum) override;

 private:
  std::vector<std::pair<DWORD, IUnknown*>> Snapshot();
  bool IsAdvised(DWORD cookie);

  IConnectionPointContainer* container_;
  const IID iid_;
  const ULONG max_connections_;
  std::mutex lock_;  // guards next_cookie_ and sinks_
  DWORD next_cookie_ = 1;
  std::vector<std::pair<DWORD, IUnknown*>> sinks_;  // one reference each
};

class ConnectionPointContainer : public IConnectionPointContainer {
 public:
  STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
  STDMETHODIMP FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

 protected:
  ConnectionPointContainer() = default;
  ~ConnectionPointContainer() = default;

  // Adds the point of source interface `iid`; call from the constructor.
  ConnectionPoint* AddSource(const IID& iid, ULONG max_connections = 0);
  // The point of `iid`, or nullptr.
  ConnectionPoint* Source(const IID& iid) const;

 private:
  std::vector<std::unique_ptr<ConnectionPoint>> points_;  // fixed after construction
};

}  // namespace zyl::com
