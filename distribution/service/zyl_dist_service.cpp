/*
 * Passes data and provider calls on to one process-wide repository, naming the caller by the
 * service object's own address. A flag set at creation and a process-wide edit switch together
 * decide whether a client gets a data object itself or a read-only wrapper, and whether it may
 * register or unregister providers. When the last reference to a service object goes, the
 * repository is told to remove that client.
 */
#include "distribution/service/zyl_dist_service.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "distribution/service/dist_diagnosis.h"
#include "distribution/service/dist_entity.h"
#include "distribution/service/dist_repository.h"
#include "distribution/service/read_only_dist_data.h"
#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"

namespace {

std::mutex g_repository_lock;
std::shared_ptr<CDistRepository> g_repository;  // guarded by g_repository_lock

std::atomic<bool> g_remote_edit{false};

// The length comes from the BSTR itself, so embedded zeros survive; a null BSTR becomes an empty
// string.
std::u16string Text(BSTR s) { return s ? std::u16string(s, SysStringLen(s)) : std::u16string(); }

constexpr DWORD kServiceLevel = 0x80;

}  // namespace

std::shared_ptr<CDistRepository> ServiceRepository() {
  std::lock_guard<std::mutex> hold(g_repository_lock);
  return g_repository;
}

void SetServiceRepository(std::shared_ptr<CDistRepository> repository, bool remote_edit) {
  g_remote_edit.store(remote_edit);
  std::lock_guard<std::mutex> hold(g_repository_lock);
  // If nobody else holds the replaced repository, it is destroyed right here with the lock held,
  // so its destructor must not call ServiceRepository.
  g_repository = std::move(repository);
}

HRESULT CZylDistService::CreateForRemoteClient(IUnknown** object) {
  HRESULT hr = S_OK;
  auto* service = zyl::com::Object<CZylDistService>::New(nullptr, &hr);
  if (service == nullptr) return hr;
  // Set before the pointer leaves this function, so no client call can run while the object still
  // counts as local.
  service->remote_ = true;
  *object = static_cast<IZylDistService*>(service);
  return S_OK;
}

// The switch is read at each call, so a new setting also reaches existing service objects;
// wrappers that GetDistData already handed out stay wrappers.
bool CZylDistService::ReadOnly() const { return remote_ && !g_remote_edit.load(); }

HRESULT CZylDistService::GetDistData(BSTR bstrPath, IZylDistData** ppIZylDistData) {
  if (ppIZylDistData == nullptr) return E_POINTER;
  *ppIZylDistData = nullptr;
  std::shared_ptr<CDistRepository> repository = ServiceRepository();
  if (repository == nullptr) return CO_E_SERVER_STOPPING;
  IZylDistData* data = nullptr;
  HRESULT hr = repository->GetDistData(Text(bstrPath), ClientId(), &data);
  if (FAILED(hr)) return hr;
  if (!ReadOnly()) {
    *ppIZylDistData = data;
    return S_OK;
  }
  *ppIZylDistData = CReadOnlyDistData::Create(data);
  // Gives up the reference obtained from the repository, whether or not the wrapper was made. On
  // the path above, that reference passes to the caller instead.
  data->Release();
  return *ppIZylDistData != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT CZylDistService::GetDistDataForSystem(BSTR, IZylDistData** ppIZylDistData) {
  if (ppIZylDistData != nullptr) *ppIZylDistData = nullptr;
  return E_NOTIMPL;
}

HRESULT CZylDistService::RegisterProvider(BSTR bstrProviderXML, LONG* plProviderId) {
  if (plProviderId == nullptr) return E_POINTER;
  *plProviderId = 0;
  std::shared_ptr<CDistRepository> repository = ServiceRepository();
  // The access check comes first: a read-only client gets E_ACCESSDENIED even when no repository
  // is set.
  HRESULT hr = ReadOnly() ? E_ACCESSDENIED
               : repository != nullptr ? repository->RegisterProvider(Text(bstrProviderXML), ClientId(), plProviderId)
                                       : CO_E_SERVER_STOPPING;
  // Ids are cut to their low 32 bits in the trace: 0x7f1234567890 shows as 0x34567890.
  DistTrace(FAILED(hr) ? kDistTraceError : kDistTraceInfo, kServiceLevel,
            u"CZylDistService::RegisterProvider - provider:'%s', assigned-ID:0x%08x, hr:0x%08x,  instance:0x%08x",
            Text(bstrProviderXML).c_str(), static_cast<unsigned>(*plProviderId), static_cast<unsigned>(hr),
            static_cast<unsigned>(ClientId()));
  return hr;
}

HRESULT CZylDistService::UnregisterProvider(LONG lProviderId) {
  std::shared_ptr<CDistRepository> repository = ServiceRepository();
  // Only a denial is reported; with no repository, or any other failure from it, the caller still
  // gets S_OK.
  HRESULT hr = S_OK;
  if (ReadOnly())
    hr = E_ACCESSDENIED;
  else if (repository != nullptr && repository->UnregisterProvider(lProviderId, ClientId()) == E_ACCESSDENIED)
    hr = E_ACCESSDENIED;  // another client's provider
  DistTrace(kDistTraceInfo, kServiceLevel, u"CZylDistService::UnregisterProvider - ID:0x%08x, instance:0x%08x",
            static_cast<unsigned>(lProviderId), static_cast<unsigned>(ClientId()));
  return hr;
}

HRESULT CZylDistService::SetClientInfo(BSTR bstrComputerName, BSTR bstrProcessName, ULONG lProcessId) {
  // Held through the trace too, which reads the strings through raw pointers that a concurrent
  // call could invalidate.
  std::lock_guard<std::mutex> hold(info_lock_);
  computer_ = Text(bstrComputerName);
  process_ = Text(bstrProcessName);
  process_id_ = lProcessId;
  DistTrace(kDistTraceInfo, kServiceLevel,
            u"CZylDistService::SetClientInfo computer:(%s) process:(%s) Pid:0x%08x instance:0x%08x", computer_.c_str(),
            process_.c_str(), static_cast<unsigned>(process_id_), static_cast<unsigned>(ClientId()));
  return S_OK;
}

void CZylDistService::FinalRelease() {
  // The id is this object's address, which a later object may receive once this one is freed, so
  // the removal has to happen before that.
  if (std::shared_ptr<CDistRepository> repository = ServiceRepository()) repository->RemoveClient(ClientId());
  std::lock_guard<std::mutex> hold(info_lock_);
  DistTrace(kDistTraceInfo, kServiceLevel,
            u"CZylDistService::~CZylDistService computer:(%s) process:(%s) Pid:0x%08x instance:0x%08x",
            computer_.c_str(), process_.c_str(), static_cast<unsigned>(process_id_), static_cast<unsigned>(ClientId()));
}
