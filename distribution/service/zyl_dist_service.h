// CZylDistService: the COM object through which a process reaches the
// distribution service, one per connection; a thin front of the process's
// repository. Clients on this computer get it from COM (the service's local
// server); clients on other computers through the service publisher, whose
// factory makes it with the remote flag: a remote client may read the data
// objects, and changes them or registers providers only when the service
// allows remote editing.
//
// Ownership: a COM object; the repository is the module's and outlives
// every object that reaches it (SetServiceRepository before the class
// objects are registered, cleared after they are revoked and the
// publication is withdrawn). Threads: any (free-threaded); the client
// information is guarded by its own lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/comkit/object.h"
#include "zyldistservice.h"

class CDistRepository;

// The repository the service objects use; each call holds a reference for
// its length, so the module can wait for calls in flight before it frees
// the repository (null once the program ends: calls answer
// CO_E_SERVER_STOPPING).
void SetServiceRepository(std::shared_ptr<CDistRepository> repository, bool remote_edit);
// The repository now set (null before the start and once the program ends).
std::shared_ptr<CDistRepository> ServiceRepository();

class CZylDistService : public zyl::com::ObjectRoot, public IZylDistService {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IZylDistService>>;

  // An object for a client of another computer (one reference).
  static HRESULT CreateForRemoteClient(IUnknown** object);

  HRESULT GetDistData(BSTR bstrPath, IZylDistData** ppIZylDistData) override;
  HRESULT GetDistDataForSystem(BSTR bstrSystemId, IZylDistData** ppIZylDistData) override;
  HRESULT RegisterProvider(BSTR bstrProviderXML, LONG* plProviderId) override;
  HRESULT UnregisterProvider(LONG lProviderId) override;
  HRESULT SetClientInfo(BSTR bstrComputerName, BSTR bstrProcessName, ULONG lProcessId) override;

  void FinalRelease() override;

 private:
  uintptr_t ClientId() const { return reinterpret_cast<uintptr_t>(this); }
  // A remote client without the right to change anything.
  bool ReadOnly() const;

  bool remote_ = false;
  std::mutex info_lock_;
  std::u16string computer_;
  std::u16string process_;
  ULONG process_id_ = 0;
};
