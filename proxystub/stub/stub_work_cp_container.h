// CStubWorkCPContainer: the stub's work for the connection-point container
// of a published object. After FindConnectionPoint it remembers the
// interface asked for and hands it to the work it makes for the returned
// connection point.
//
// Ownership and threads as CStubWorkBase; the lock guards the remembered
// interface.
#pragma once

#include "proxystub/stub/stub_work_base.h"

namespace zyl::ferrox {

class CStubWorkCPContainer : public CStubWorkBase {
 public:
  explicit CStubWorkCPContainer(CGenericStub* stub);

  HRESULT Do(CFunctionData* frame) override;
  CProxyStubWorkBase* GetWorkForConnection(const IID& iid, QvMuxUnknown** object) override;

 protected:
  ~CStubWorkCPContainer() override = default;

 private:
  std::mutex lock_;
  IID connection_iid_{};
};

}  // namespace zyl::ferrox
