/*
 * Keeps the process-wide table from handles to connection modules, the count of library users and
 * the shared shortcut, all under lock_. Connect enters a module in the table, the send and
 * information calls borrow it through Find, and Disconnect moves it to closing_, where it stays
 * until its thread has ended. The last UnInitialize empties both lists and closes the shortcut
 * after waiting for the threads. Calls into a module that may take long run outside lock_.
 */
#include "central/access/tibbert/cal_client_main.h"

#include <new>
#include <vector>

#include "central/access/tibbert/client_connection_module.h"
#include "central/access/rpc_client/rpc_client_trace.h"
#include "central/access/tibbert/shortcut_client.h"
#include "platform/base/errors.h"
#include "platform/module/module.h"

namespace {
// How long the last CAL_ClientUnInitialize lets each connection thread tell
// its server before the shortcut closes.
constexpr DWORD kCloseWaitMs = 10000;
}  // namespace

CCALClientMain& CCALClientMain::Instance() {
  static CCALClientMain* main = new CCALClientMain();  // lives until the process ends
  return *main;
}

HRESULT CCALClientMain::Initialize() {
  UbxLock lock(lock_);
  // The library stays loaded until the process ends: its threads may run
  // after the application has let it go. Done here, not at load time, as
  // loading is not allowed under the loader's lock.
  if (!pinned_) {
    pinned_ = true;
    LoadLibraryW(u"Tibbert_x64.DLL");
  }
  HRESULT hr = S_OK;
  if (shortcut_) {
    shortcut_->AddRef();
  } else {
    shortcut_ = new (std::nothrow) CCALClientLocalConnection();
    if (!shortcut_) hr = E_FAIL;
  }
  // Counted after a failure too, so an Initialize that returned E_FAIL still needs its
  // UnInitialize; shortcut_ is then null and the next call tries to create it again.
  ++init_count_;
  return hr;
}

HRESULT CCALClientMain::UnInitialize() {
  std::vector<CCALClientModul*> closing;
  // Closed by a disconnect already; their threads may still be ending.
  std::vector<CCALClientModul*> ended;
  CCALClientLocalConnection* shortcut = nullptr;
  bool last = false;
  {
    UbxLock lock(lock_);
    // An unmatched call changes nothing.
    if (init_count_ == 0) return S_OK;
    --init_count_;
    if (init_count_ == 0) {
      // The table's references pass to the local list, so the modules outlive the clear. Closing
      // happens after lock_ is released, because a callback still running may itself call in and
      // need that lock.
      for (auto& [handle, module] : connections_) closing.push_back(module);
      connections_.clear();
      ended.swap(closing_);
      shortcut = shortcut_;
      shortcut_ = nullptr;
      last = true;
    } else if (shortcut_) {
      // The object holds one reference per initialisation beyond the first.
      shortcut_->Release();
    }
  }
  if (!last) return S_OK;
  // Each connection is told to close before the first wait, so their threads can wind down side by
  // side. Modules in ended had their Close in Disconnect and are only waited for.
  for (CCALClientModul* module : closing) module->Close();
  closing.insert(closing.end(), ended.begin(), ended.end());
  // The connection threads tell their servers before the shortcut closes.
  for (CCALClientModul* module : closing) {
    // The limit applies to each thread in turn, not to the whole loop: three threads that do not
    // end hold the caller for about 30 seconds.
    if (!module->WaitForThreadEnd(kCloseWaitMs)) {
      RpcClientTrace(kRpcTraceWarning, 0x400,
                     u"CAL_ClientUnInitialize - connection %u did not close in time",
                     module->GetHandle());
    }
    module->Release();
  }
  if (shortcut) {
    shortcut->Close();
    shortcut->Release();
  }
  return S_OK;
}

HRESULT CCALClientMain::Connect(const WCHAR* network_address, const WCHAR* endpoint,
                                const WCHAR* service_id, const WCHAR* connect_name,
                                uint32_t protocol_flag, CalEventCallback callback,
                                CalAllocFunction allocate, CalFreeFunction release,
                                uint32_t auto_reconnect, uint64_t caller_context,
                                uint32_t timeout_ms, uint64_t reserved, uint64_t* handle_out,
                                uint32_t wait_for_connect) {
  if (!handle_out) return E_FAIL;
  *handle_out = kCalNoHandle;
  if (!network_address || !service_id || !callback || !allocate || !release) return E_INVALIDARG;
  CCALClientModul* module = nullptr;
  uint32_t handle = 0;
  {
    UbxLock lock(lock_);
    module = new (std::nothrow) CCALClientModul(shortcut_);
    if (!module) return E_FAIL;
    // The search goes on from the last handle given, so a handle just freed is not reused at once.
    // With last_handle_ 7 and handle 8 open, the result is 9; with last_handle_ 0 the first one
    // tried is 2.
    uint32_t candidate = last_handle_ == 0 ? 1 : last_handle_;
    for (uint32_t tries = 0; tries < kCalLastHandle; ++tries) {
      ++candidate;
      // After 0xFFFFFFEF the search wraps to 1, which keeps 0 and kCalNoHandle from being given
      // out. The loop's limit equals the number of valid handles, so each is tried once before
      // E_FAIL.
      if (candidate >= kCalLastHandle + 1) candidate = 1;
      if (connections_.count(candidate) == 0) {
        handle = candidate;
        break;
      }
    }
    if (handle == 0) {
      module->Release();
      return E_FAIL;
    }
    last_handle_ = handle;
    module->SetHandle(handle);
    // This reference belongs to the table; the one from creation stays with this call, so a
    // Disconnect from another thread during the connect cannot destroy the module here.
    module->AddRef();
    connections_[handle] = module;
  }
  HRESULT hr = module->Connect(network_address, endpoint, service_id, connect_name, protocol_flag,
                               callback, allocate, release, auto_reconnect, caller_context,
                               timeout_ms, reserved, handle, wait_for_connect);
  // Other failures leave the handle open: with auto_reconnect 1 the caller gets a failed result
  // together with a valid handle, which it must still disconnect.
  if (FAILED(hr) && wait_for_connect == 1 && auto_reconnect == 0) {
    Disconnect(handle);
    handle = kCalNoHandle;
  }
  *handle_out = handle;
  module->Release();
  return hr;
}

HRESULT CCALClientMain::Disconnect(uint32_t handle) {
  CCALClientModul* module = nullptr;
  {
    UbxLock lock(lock_);
    if (connections_.empty()) return E_FAIL;
    auto it = connections_.find(handle);
    if (it == connections_.end()) return E_HANDLE;
    module = it->second;
    connections_.erase(it);
  }
  // The module is out of the table by now, so a second Disconnect of the same handle finds nothing
  // and cannot close it twice.
  module->Close();
  // Each disconnect also clears away earlier ones whose threads have ended. The module closed here
  // joins closing_ afterwards, so it waits for a later Disconnect or the last UnInitialize to be
  // released.
  const std::vector<CCALClientModul*> ended = TakeEndedClosing();
  {
    UbxLock lock(lock_);
    closing_.push_back(module);
  }
  for (CCALClientModul* done : ended) done->Release();
  return S_OK;
}

std::vector<CCALClientModul*> CCALClientMain::TakeEndedClosing() {
  std::vector<CCALClientModul*> ended, running;
  UbxLock lock(lock_);
  // A timeout of 0 asks whether the thread has ended without blocking while lock_ is held. The
  // references of the ended modules pass to the caller, which releases them outside the lock.
  for (CCALClientModul* module : closing_)
    (module->WaitForThreadEnd(0) ? ended : running).push_back(module);
  closing_.swap(running);
  return ended;
}

CCALClientModul* CCALClientMain::Find(uint32_t handle) {
  UbxLock lock(lock_);
  auto it = connections_.find(handle);
  if (it == connections_.end()) return nullptr;
  // The reference is added under the same lock as the lookup; otherwise a Disconnect in between
  // could release the module before the caller uses it.
  it->second->AddRef();
  return it->second;
}

HRESULT CCALClientMain::SendSync(uint32_t handle, uint32_t compress, const void* data,
                                 uint32_t length, void** answer_data, uint32_t* answer_length) {
  if (!data || length == 0) return E_INVALIDARG;
  CCALClientModul* module = Find(handle);
  if (!module) return E_HANDLE;
  // No lock is held during the wait for the answer, so other threads can use or close connections
  // meanwhile.
  const HRESULT hr = module->SendSync(compress, data, length, answer_data, answer_length);
  module->Release();
  return hr;
}

HRESULT CCALClientMain::SendAsync(uint32_t handle, uint32_t compress, const void* data,
                                  uint32_t length, uint32_t user_value,
                                  CalSendCompletion completion, uint64_t caller_context) {
  if (!data || length == 0) return E_INVALIDARG;
  CCALClientModul* module = Find(handle);
  if (!module) return E_HANDLE;
  const HRESULT hr =
      module->SendAsync(compress, data, length, user_value, completion, caller_context);
  module->Release();
  return hr;
}

HRESULT CCALClientMain::GetConnectionInfo(uint32_t handle, uint32_t kind, void** out) {
  if (!out) return E_INVALIDARG;
  CCALClientModul* module = Find(handle);
  if (!module) return E_HANDLE;
  const HRESULT hr = module->GetConnectionInfo(kind, out);
  // Gives back the reference from Find; a path that returned without it would keep the module
  // alive for good.
  module->Release();
  return hr;
}
