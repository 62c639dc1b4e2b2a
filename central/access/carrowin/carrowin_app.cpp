#include "central/access/carrowin/carrowin_app.h"

#include <atomic>
#include <chrono>
#include <new>

#include "central/access/channel/pooled_worker.h"
#include "central/access/rpc_server/server_data_channel.h"
#include "central/access/rpc_server/server_diagnosis.h"
#include "central/access/rpc_server/sync_call_record.h"
#include "common/registry_util.h"
#include "platform/base/errors.h"
#include "platform/registry/registry_api.h"

using server_core::kTypeInfo;
using server_core::Trace;

namespace {

constexpr const WCHAR* kServerKey = u"SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\QVE\\Server";
constexpr const WCHAR* kPalKey = u"SOFTWARE\\Wow6432Node\\HALVORN\\ZYL\\PAL";
constexpr uint32_t kLastSendId = 65533;

std::atomic<CCARROWINApp*> g_app{nullptr};

}  // namespace

CCARROWINApp* CCARROWINApp::Get() { return g_app.load(); }

CCARROWINApp::CCARROWINApp() {
  server_core::ServerDiagnosisSetModule(u"Carrowin");
  sync_timeout_ = zyl::CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kServerKey, u"SyncCallTimeOut",
                                               sync_timeout_);
  trace_timeout_ = zyl::CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kServerKey,
                                                u"TraceCallTimeOut", trace_timeout_);
  g_app.store(this);
}

CCARROWINApp::~CCARROWINApp() {
  CCARROWINApp* self = this;
  g_app.compare_exchange_strong(self, nullptr);
  // Ends the instance's thread, which removes the services still installed.
  std::unique_ptr<CServerInstance> instance;
  {
    std::lock_guard<std::mutex> hold(instance_lock_);
    instance.swap(instance_);
  }
  instance.reset();
  // A call of the central server may still run in a removed service, and
  // the channels the services had give their last references on the shared
  // pool after their stop returned, and a send thread stopped from itself
  // ends alone: all run this library's code, which is unmapped after this.
  const WCHAR* running = CServDataRPC::WaitComObjectsGone(PooledWorker::kStopTimeout)
                             ? CServDataRPC::WaitThreadsLeft(PooledWorker::kStopTimeout)
                             : u"a call of the central server still runs in a removed service";
  if (running != nullptr)
    Trace(server_core::kTypeError, 1, u"<QVE> CCARROWINApp: unloaded while %ls", running);
}

CServerInstance* CCARROWINApp::Instance(bool create) {
  std::lock_guard<std::mutex> hold(instance_lock_);
  if (!instance_ && create) instance_.reset(new (std::nothrow) CServerInstance());
  return instance_.get();
}

uint32_t CCARROWINApp::ListenMode() {
  return zyl::CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kPalKey, u"DefaultServerListenMode", 1);
}

HRESULT CCARROWINApp::Install(uint32_t protocol_flags, const RpcServiceDescription* description,
                              uint16_t* out_handle) {
  CServerInstance* instance = Instance(true);
  if (!instance) {
    if (out_handle) *out_handle = kNoServiceSlot;
    return E_FAIL;
  }
  return instance->InstallRPCService(protocol_flags, description, out_handle);
}

HRESULT CCARROWINApp::Remove(uint16_t handle) {
  CServerInstance* instance = Instance(false);
  return instance ? instance->RemoveService(handle) : E_FAIL;
}

uint16_t CCARROWINApp::NextSendId() {
  std::lock_guard<std::mutex> hold(send_id_lock_);
  const uint32_t id = send_id_;
  send_id_ = send_id_ + 1 > kLastSendId ? 1 : send_id_ + 1;
  return static_cast<uint16_t>(id);
}

BOOL CCARROWINApp::InternalSendData(uint16_t handle, uint16_t client, uint32_t compress,
                                    bool synchronous, CallerHeader* header,
                                    const ResultBlock* data, ResultBlock** answer) {
  const bool has_payload = data && data->Length > 0 && data->Data;
  SendRequest* request = NewSendRequest(has_payload ? data->Data : nullptr,
                                        has_payload ? data->Length : 0);
  if (!request) return FALSE;
  request->Address = 0xFFFF0000u | client;
  request->Compress = compress;
  request->SendId = NextSendId();
  request->Kind = synchronous ? kKindServerRequest : kKindServerMessage;
  Trace(kTypeInfo, 2,
        u"<QVE> CCARROWINApp: InternalSendData (SendID=0x%04X) (handle=%d, StubID=0x%04X "
        u"(pCarrowinAPP=0x%08X)",
        request->SendId, handle, client, this);
  if (header) {
    request->Header = *header;
    request->HeaderFlag = 1;
  }
  CServerInstance* instance = Instance(false);
  HRESULT hr = E_FAIL;
  bool handed_over = false;
  if (instance && !synchronous) {
    hr = instance->ByteStreamToClient(handle, request, nullptr);
    handed_over = SUCCEEDED(hr);
  } else if (instance && client != kAllClients) {
    auto* record = new (std::nothrow) CSyncEvent(0, 0, static_cast<uint16_t>(request->SendId));
    if (record) {
      record->AddRef();
      ResultBlock* block = answer ? *answer : nullptr;
      record->SetOutCells(block ? &block->Data : nullptr, block ? &block->Length : nullptr,
                          reinterpret_cast<uint8_t*>(header));
      const auto start = std::chrono::steady_clock::now();
      hr = instance->ByteStreamToClient(handle, request, record);
      handed_over = SUCCEEDED(hr);
      if (handed_over) {
        if (record->Wait(sync_timeout_) == WAIT_OBJECT_0) {
          hr = record->Result();
        } else {
          Trace(kTypeInfo, 512,
                u"<QVE> CCARROWINApp: InternalSendData SERVER SYNCHRON CALL TIMEOUT (SendID=0x%04X) "
                u"(handle=%d, StubID=0x%04X (pCarrowinAPP=0x%08X)",
                record->SendId(), handle, client, this);
          record->Cancel();
          hr = E_FAIL;
        }
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
        if (took > static_cast<long long>(trace_timeout_)) {
          Trace(kTypeInfo, 4608,
                u"<QVE> CCARROWINApp: InternalSendData: RPC CALL DURATION %d ms (SendID=0x%04X) "
                u"(handle=%d, StubID=0x%04X (pCarrowinAPP=0x%08X)",
                static_cast<int>(took), record->SendId(), handle, client, this);
        }
      }
      record->Release();
    }
  }
  if (!handed_over) FreeSendRequest(request);
  return hr == S_OK ? TRUE : FALSE;
}
