// CZylComConnector: the object a publication hands to the generic stub. The
// stub calls it on its own threads to learn the published name and to have
// the service's factory make an object for each connecting client.
//
// Ownership: a COM object; the publication holds one reference and the stub
// its own, and the stub may keep the connector after the publication is
// withdrawn. The connector does not own the factory.
//
// Withdrawal (Withdraw) cuts the connector off its publication: calls that
// arrive afterwards answer E_FAIL, and Withdraw returns only when no call
// is running in the factory any more, so that the caller may free the
// factory right after. `lock_` guards the factory pointer, the alias and
// the count of running factory calls; it is never held while the factory
// runs.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "distribution/config/zyl_svc_publisher.h"
#include "platform/comkit/object.h"
#include "zylsvcpublisher.h"

class CZylComConnector : public zyl::com::ObjectRoot, public IZylSvcPublisher {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IZylSvcPublisher>>;

  // A connector with one reference for the caller; null without memory.
  static CZylComConnector* Create(CIZylSvcPublisherObjFactory* factory, std::optional<std::u16string> alias);

  void Withdraw();

  // IZylSvcPublisher
  STDMETHODIMP GetPublishedName(BSTR* name) override;
  STDMETHODIMP CreateObject(ULONG value, IUnknown** object) override;

 protected:
  CZylComConnector() = default;

 private:
  std::mutex lock_;
  std::condition_variable idle_;
  bool withdrawn_ = false;
  int running_calls_ = 0;
  CIZylSvcPublisherObjFactory* factory_ = nullptr;
  std::optional<std::u16string> alias_;
};
