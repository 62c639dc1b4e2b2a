#include "distribution/service/zyl_dist_service.h"

#include <atomic>

#include "distribution/service/dist_diagnosis.h"
#include "distribution/service/dist_entity.h"
#include "distribution/service/dist_repository.h"
#include "distribution/service/read_only_dist_data.h"
#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"

namespace {

std::atomic<CDistRepository*> g_repository{nullptr};
std::atomic<bool> g_remote_edit{false};

std::u16string Text(BSTR s) { return s ? std::u16string(s, SysStringLen(s)) : std::u16string(); }

constexpr DWORD kServiceLevel = 0x80;

}  // namespace

void SetServiceRepository(CDistRepository* repository, bool remote_edit) {
  g_remote_edit.store(remote_edit);
  g_repository.store(repository);
}

HRESULT CZylDistService::CreateForRemoteClient(IUnknown** object) {
  HRESULT hr = S_OK;
  auto* service = zyl::com::Object<CZylDistService>::New(nullptr, &hr);
  if (service == nullptr) return hr;
  service->remote_ = true;
  *object = static_cast<IZylDistService*>(service);
  return S_OK;
}

bool CZylDistService::ReadOnly() const { return remote_ && !g_remote_edit.load(); }

HRESULT CZylDistService::GetDistData(BSTR bstrPath, IZylDistData** ppIZylDistData) {
  if (ppIZylDistData == nullptr) return E_POINTER;
  *ppIZylDistData = nullptr;
  CDistRepository* repository = g_repository.load();
  if (repository == nullptr) return E_UNEXPECTED;
  IZylDistData* data = nullptr;
  HRESULT hr = repository->GetDistData(Text(bstrPath), ClientId(), &data);
  if (FAILED(hr)) return hr;
  if (!ReadOnly()) {
    *ppIZylDistData = data;
    return S_OK;
  }
  *ppIZylDistData = CReadOnlyDistData::Create(data);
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
  CDistRepository* repository = g_repository.load();
  HRESULT hr = ReadOnly() ? E_ACCESSDENIED
               : repository != nullptr ? repository->RegisterProvider(Text(bstrProviderXML), ClientId(), plProviderId)
                                       : E_UNEXPECTED;
  DistTrace(FAILED(hr) ? kDistTraceError : kDistTraceInfo, kServiceLevel,
            u"CZylDistService::RegisterProvider - provider:'%s', assigned-ID:0x%08x, hr:0x%08x,  instance:0x%08x",
            Text(bstrProviderXML).c_str(), static_cast<unsigned>(*plProviderId), static_cast<unsigned>(hr),
            static_cast<unsigned>(ClientId()));
  return hr;
}

HRESULT CZylDistService::UnregisterProvider(LONG lProviderId) {
  CDistRepository* repository = g_repository.load();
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
  if (CDistRepository* repository = g_repository.load()) repository->RemoveClient(ClientId());
  std::lock_guard<std::mutex> hold(info_lock_);
  DistTrace(kDistTraceInfo, kServiceLevel,
            u"CZylDistService::~CZylDistService computer:(%s) process:(%s) Pid:0x%08x instance:0x%08x",
            computer_.c_str(), process_.c_str(), static_cast<unsigned>(process_id_), static_cast<unsigned>(ClientId()));
}
