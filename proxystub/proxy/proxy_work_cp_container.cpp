#include "proxystub/proxy/proxy_work_cp_container.h"

#include "proxystub/core/function_data.h"
#include "proxystub/core/proxy_trace.h"
#include "proxystub/core/tlb_function.h"

namespace zyl::ferrox {

CProxyWorkCPContainer::CProxyWorkCPContainer(CGenericProxy* proxy, const IID& iid) : CProxyWorkBase(proxy, iid) {
  set_work_kind(kWorkConnectionPoint);
  ProxyTrace(4, u"Enter CProxyWorkCPContainer");
}

CProxyWorkCPContainer::~CProxyWorkCPContainer() { ProxyTrace(4, u"Leave CProxyWorkCPContainer"); }

HRESULT CProxyWorkCPContainer::Execute(CFunctionData* frame) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  const bool find = frame && !frame->IsExecutingSide() && frame->function() &&
                    frame->function()->name() == u"FindConnectionPoint" && frame->ParameterCount() > 0;
  if (find) {
    // The first argument is the IID asked for (passed by reference).
    const IID* asked = static_cast<const IID*>(frame->ValueSource(0));
    pending_ = asked ? *asked : IID{};
  }
  HRESULT hr = CProxyWorkBase::Execute(frame);
  pending_ = IID{};
  return hr;
}

CProxyStubWorkBase* CProxyWorkCPContainer::GetWorkForConnection(const IID& iid, QvMuxUnknown** object) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  CProxyStubWorkBase* work = GetWorkForInterface(iid, object, false);
  if (work && pending_ != IID{}) work->SetConnectionIID(pending_);
  return work;
}

}  // namespace zyl::ferrox
