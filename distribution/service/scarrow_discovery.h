// ScarrowDiscovery: the repository's discovery through the discovery
// library: this computer's providers become objects of the type
// "ZylServiceProvider" (server identity "Vessany::CDistRepository"), and
// the sink "ZylDistService_ProviderSink" follows the objects of that type
// of the computers the filter names, handing each event to the handler.
//
// Ownership: owned by the repository. Threads: Publish, Withdraw and
// SetFilter from the repository's callers (serialised by its own lock);
// the handler runs on the library's event threads until SetFilter("") or
// the destructor has returned.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "distribution/service/dist_repository.h"

class CODIType;

class ScarrowDiscovery : public DistDiscovery {
 public:
  using Handler = std::function<HRESULT(LONG event, LONG id, const std::u16string& computer,
                                        const std::u16string& data)>;
  ScarrowDiscovery();
  ~ScarrowDiscovery() override;

  // Set once, before the first filter. A changed filter re-advises the
  // sink, since the library keeps the filter a sink was advised with.
  void SetHandler(Handler handler) { handler_ = std::move(handler); }

  HRESULT Publish(const std::u16string& name, const std::u16string& data, LONG* id) override;
  void Withdraw(LONG id) override;
  void SetFilter(const std::u16string& filter) override;

 private:
  static HRESULT OnEvent(void* context, void* record, LONG event, const WCHAR* key);

  std::mutex lock_;
  std::unique_ptr<CODIType> type_;
  uintptr_t cookie_ = 0;
  Handler handler_;
};
