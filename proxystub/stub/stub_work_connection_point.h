// CStubWorkConnectionPoint: the stub's work for a connection point of a
// published object. It knows the interface of the connection (handed over
// by the container's work that found the point), so a sink that a client
// advises arrives as a universal object of that interface at once; it keeps
// the cookie of the last Advise for its traces.
//
// Ownership and threads as CStubWorkBase.
#pragma once

#include "proxystub/stub/stub_work_base.h"

namespace zyl::ferrox {

class CStubWorkConnectionPoint : public CStubWorkBase {
 public:
  explicit CStubWorkConnectionPoint(CGenericStub* stub);

  HRESULT Do(CFunctionData* frame) override;
  void SetConnectionIID(const IID& iid) override;
  void SetRequestContext(const void* header, size_t length, uint32_t client) override;
  CProxyStubWorkBase* GetWorkForConnection(const IID& iid, QvMuxUnknown** object) override;

  IID connection_iid();
  uint32_t cookie() const { return cookie_.load(); }

 protected:
  ~CStubWorkConnectionPoint() override;

 private:
  std::mutex lock_;
  IID connection_iid_{};
};

}  // namespace zyl::ferrox
