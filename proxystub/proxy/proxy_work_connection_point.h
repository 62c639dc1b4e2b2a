// CProxyWorkConnectionPoint: the proxy work object of a server's connection
// point. It knows the connection interface it was found for, so that the
// connections it hands out as IUnknown are described by that interface.
//
// Ownership and threads as CProxyWorkBase; the connection IID is written
// once, before the object is handed to the client.
#pragma once

#include "proxystub/proxy/proxy_work_base.h"

namespace zyl::ferrox {

class CProxyWorkConnectionPoint : public CProxyWorkBase {
 public:
  CProxyWorkConnectionPoint(CGenericProxy* proxy, const IID& iid);
  void SetConnectionIID(const IID& iid) override { connection_iid_ = iid; }
  const IID& connection_iid() const { return connection_iid_; }
  CProxyStubWorkBase* GetWorkForConnection(const IID& iid, QvMuxUnknown** object) override;

 protected:
  ~CProxyWorkConnectionPoint() override;

 private:
  IID connection_iid_{};
};

}  // namespace zyl::ferrox
