#include "proxystub/proxy/proxy_work_connection_point.h"

#include "proxystub/core/proxy_trace.h"

namespace zyl::ferrox {

CProxyWorkConnectionPoint::CProxyWorkConnectionPoint(CGenericProxy* proxy, const IID& iid)
    : CProxyWorkBase(proxy, iid) {
  set_work_kind(kWorkConnectionPoint);
  ProxyTrace(4, u"Enter CProxyWorkConnectionPoint");
}

CProxyWorkConnectionPoint::~CProxyWorkConnectionPoint() { ProxyTrace(4, u"Leave CProxyWorkConnectionPoint"); }

CProxyStubWorkBase* CProxyWorkConnectionPoint::GetWorkForConnection(const IID& iid, QvMuxUnknown** object) {
  const bool use_connection = iid == IID_IUnknown && connection_iid_ != IID{};
  return GetWorkForInterface(use_connection ? connection_iid_ : iid, object, true);
}

}  // namespace zyl::ferrox
