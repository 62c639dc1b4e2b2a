// CProxyWorkCPContainer: the proxy work object of a server's
// connection-point container. While a FindConnectionPoint call runs, it
// remembers the IID asked for, and the connection point that comes back
// gets it as its connection interface.
//
// Ownership as CProxyWorkBase. Threads: the container's lock serialises its
// calls, so the remembered IID belongs to the one call in progress.
#pragma once

#include <mutex>

#include "proxystub/proxy/proxy_work_base.h"

namespace zyl::ferrox {

class CProxyWorkCPContainer : public CProxyWorkBase {
 public:
  CProxyWorkCPContainer(CGenericProxy* proxy, const IID& iid);
  HRESULT Execute(CFunctionData* frame) override;
  CProxyStubWorkBase* GetWorkForConnection(const IID& iid, QvMuxUnknown** object) override;

 protected:
  ~CProxyWorkCPContainer() override;

 private:
  std::recursive_mutex mu_;
  IID pending_{};
};

}  // namespace zyl::ferrox
