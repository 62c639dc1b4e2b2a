/*
 * Keeps the process's table from instance id to counted CCommunicationInstance. The constructor
 * enters instance 0 and then publishes the object for Get; OpenInstance adds further ones by
 * taking a free id, building the facade and inserting it. The table owns one reference per entry:
 * GetCommInstance adds another for its caller, while RemoveFromCommInstanceMap hands the table's
 * own one over, which CloseInstance then releases.
 */
#include "central/access/brandock/brandock_app.h"

#include <atomic>
#include <new>
#include <vector>

#include "central/access/rpc_client/rpc_client_trace.h"
#include "platform/base/errors.h"

namespace {

std::atomic<CCLIENTDLLApp*> g_app{nullptr};

}  // namespace

CCLIENTDLLApp* CCLIENTDLLApp::Get() { return g_app.load(); }

CCLIENTDLLApp::CCLIENTDLLApp() {
  table_.reserve(83);
  auto* instance = new (std::nothrow) CCommunicationInstance(0);
  // A refused insert leaves the first reference with this code, so it is given back here.
  if (instance && FAILED(InsertIntoCommInstanceMap(0, instance))) instance->Release();
  g_app.store(this);
}

CCLIENTDLLApp::~CCLIENTDLLApp() {
  g_app.store(nullptr);
  ReleaseAllCommInstances();
}

CCommunicationInstance* CCLIENTDLLApp::GetCommInstance(uint16_t id) {
  std::lock_guard<std::mutex> hold(lock_);
  auto found = table_.find(id);
  if (found == table_.end()) return nullptr;
  // Counted under the lock, so a close on another thread cannot drop the last reference between
  // the lookup and this line.
  found->second->AddRef();
  return found->second;
}

uint16_t CCLIENTDLLApp::GetNextFreeCommInstanceID() {
  std::lock_guard<std::mutex> hold(lock_);
  uint32_t id = last_id_;
  for (uint32_t i = 0; i < kInstanceIdLimit; ++i) {
    // Ids run on from the last one given: starting at 1 the first search tries 2, and after 65519
    // it wraps to 1. Id 0 is never handed out.
    if (++id >= kInstanceIdLimit) id = 1;
    if (table_.find(static_cast<uint16_t>(id)) == table_.end()) {
      last_id_ = static_cast<uint16_t>(id);
      return last_id_;
    }
  }
  RpcClientTrace(kRpcTraceError, 1024,
                 u"[ZYL] CCLIENTDLLApp::GetNextFreeCommInstanceID FAILED! - max number of IDs "
                 u"(%d) excceeded",
                 static_cast<int>(kInstanceIdLimit));
  return kNoInstanceId;
}

HRESULT CCLIENTDLLApp::InsertIntoCommInstanceMap(uint16_t id, CCommunicationInstance* instance) {
  if (!instance) return E_FAIL;
  std::lock_guard<std::mutex> hold(lock_);
  if (table_.find(id) != table_.end()) {
    RpcClientTrace(kRpcTraceError, 1024,
                   u"[ZYL] CCLIENTDLLApp::InsertIntoCommInstanceMap failed! CommInstanceID %d "
                   u"already in map",
                   static_cast<int>(id));
    return E_FAIL;
  }
  table_[id] = instance;
  return S_OK;
}

CCommunicationInstance* CCLIENTDLLApp::RemoveFromCommInstanceMap(uint16_t id) {
  std::lock_guard<std::mutex> hold(lock_);
  auto found = table_.find(id);
  if (found == table_.end()) return nullptr;
  CCommunicationInstance* instance = found->second;
  table_.erase(found);
  return instance;
}

void CCLIENTDLLApp::ReleaseAllCommInstances() {
  std::vector<CCommunicationInstance*> all;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& entry : table_) all.push_back(entry.second);
    table_.clear();
  }
  // The last Release runs the facade's destructor, so it happens after the lock is dropped.
  for (CCommunicationInstance* instance : all) instance->Release();
}

HRESULT CCLIENTDLLApp::OpenInstance(uint16_t* id_out) {
  if (!id_out) return E_FAIL;
  *id_out = GetNextFreeCommInstanceID();
  if (*id_out == kNoInstanceId) return E_FAIL;
  auto* instance = new (std::nothrow) CCommunicationInstance(*id_out);
  if (!instance) return E_FAIL;
  // Search and insert lock separately; the insert checks the id again and refuses one taken in
  // between.
  const HRESULT hr = InsertIntoCommInstanceMap(*id_out, instance);
  if (FAILED(hr)) {
    instance->Release();
    *id_out = kNoInstanceId;
  }
  return hr;
}

void CCLIENTDLLApp::CloseInstance(uint16_t id) {
  if (CCommunicationInstance* instance = RemoveFromCommInstanceMap(id)) instance->Release();
}
