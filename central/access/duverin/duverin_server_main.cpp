/*
 * Counts the initialisations of the library and keeps the table that leads from a listen id to its
 * service module. The first initialisation makes the local shortcut; undoing the last one stops
 * the modules still in the table and then closes the shortcut. StartListen enters a module in the
 * table before starting it, so a failed start is undone by the same StopListen that ends a running
 * service. Modules are started and stopped outside lock_, because a stop can wait for callbacks
 * that may call back into this object.
 */
#include "central/access/duverin/duverin_server_main.h"

#include <atomic>
#include <cstdarg>
#include <exception>
#include <vector>

#include "central/access/channel/pooled_worker.h"
#include "central/access/duverin/duverin_server_modul.h"
#include "central/access/duverin/shortcut_server_connection.h"
#include "central/access/rpc_server/server_diagnosis.h"
#include "central/access/rpc_server/server_data_channel.h"
#include "common/debug_output.h"
#include "platform/base/format.h"

// The formatted text gets at most 247 characters: 260 less 11 for the prefix and 2 for the newline
// and terminator. For a longer text _vsnwprintf returns a negative number and the line is closed
// at index 258. A final newline of the caller's is overwritten, so "ab" plus newline ends at 14,
// goes back to 13 and gets one newline, not two.
void DebugOutput(const WCHAR* format, ...) {
  WCHAR line[260];
  constexpr size_t kPrefix = 11;  // "CALServer: "
  std::u16string prefix = u"CALServer: ";
  for (size_t i = 0; i < kPrefix; ++i) line[i] = prefix[i];
  va_list args;
  va_start(args, format);
  int written = _vsnwprintf(line + kPrefix, 260 - kPrefix - 2, format, args);
  va_end(args);
  size_t end = written < 0 ? 260 - 2 : kPrefix + static_cast<size_t>(written);
  if (end > 260 - 2) end = 260 - 2;
  if (end > kPrefix && line[end - 1] == u'\n') --end;
  line[end] = u'\n';
  line[end + 1] = 0;
  zyl::WriteDebugOutput(line);
}

namespace {

// The library object. The library's unload gives it back when nothing uses
// it any more; else (a process that ends with services still listening,
// whose threads may still reach it) it stays.
zyl::platform::LibraryObject<CCALServerMain> g_instance;

__attribute__((destructor)) void FreeServerMainAtUnload() { CCALServerMain::FreeIfUnused(); }

}  // namespace

CCALServerMain& CCALServerMain::Instance() { return g_instance.Get(); }

void CCALServerMain::FreeIfUnused() {
  g_instance.FreeIf([](CCALServerMain& instance) {
    std::lock_guard<std::mutex> in_use(instance.lock_);
    return instance.use_count_ == 0 && instance.modules_.empty() && instance.shortcut_ == nullptr;
  });
}

CCALServerMain::~CCALServerMain() = default;

uint32_t CCALServerMain::UseCount() {
  std::lock_guard<std::mutex> hold(lock_);
  return use_count_;
}

CCALServerLocalConnection* CCALServerMain::ShortcutForTest() {
  std::lock_guard<std::mutex> hold(lock_);
  return shortcut_;
}

HRESULT CCALServerMain::IncrementDLLUseCount() {
  try {
    std::lock_guard<std::mutex> hold(lock_);
    HRESULT hr = S_OK;
    if (use_count_ == 0 && shortcut_ == nullptr) {
      shortcut_ = new (std::nothrow) CCALServerLocalConnection();
      if (shortcut_ == nullptr) hr = E_FAIL;
    } else if (shortcut_ != nullptr) {
      shortcut_->AddRef();
    }
    ++use_count_;
    return hr;
  } catch (...) {
    DebugOutput(u"Exception in CCALServerMain::IncrementDLLUseCount!\n");
    return E_FAIL;
  }
}

HRESULT CCALServerMain::DecrementDLLUseCount() {
  try {
    CCALServerLocalConnection* closing = nullptr;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (use_count_ == 0) {
        // A call without a matching initialisation changes nothing.
        DebugOutput(u"CAL_ServerUnInitialize without CAL_ServerInitialize ignored");
        return E_FAIL;
      }
      if (--use_count_ != 0) {
        if (shortcut_ != nullptr) shortcut_->Release();
        return S_OK;
      }
    }
    // Runs without lock_: a callback that StopAll waits for may itself need lock_, for example in
    // FindModul, and both threads would then wait for ever.
    HRESULT hr = StopAll();
    {
      std::lock_guard<std::mutex> hold(lock_);
      // The lock was free meanwhile, so a new initialisation may have raised the count; the
      // shortcut then stays.
      if (use_count_ == 0) {
        closing = shortcut_;
        shortcut_ = nullptr;
      }
    }
    if (closing != nullptr) {
      closing->Close();
      closing->Release();
    }
    // The connections' receive roles give their last references on the
    // shared pool after their stop returned, and a send thread stopped from
    // itself ends alone; that code is this library's, which may be unloaded
    // once this returns.
    if (const WCHAR* running = CServDataRPC::WaitThreadsLeft(PooledWorker::kStopTimeout))
      DebugOutput(u"CAL_ServerUnInitialize: %ls", running);
    return hr;
  } catch (...) {
    DebugOutput(u"Exception in CCALServerMain::DecrementDLLUseCount!\n");
    return E_FAIL;
  }
}

HRESULT CCALServerMain::StopAll() {
  std::vector<CCALServerModul*> modules;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The map's references pass to the vector; once the map is empty, no lookup finds these
    // modules.
    for (auto& entry : modules_) modules.push_back(entry.second);
    modules_.clear();
  }
  for (CCALServerModul* modul : modules) {
    modul->Stop();
    modul->Release();
  }
  return S_OK;
}

// The caller holds lock_. After 0xFFFFFFEF the search goes on at 1, and ids in use are skipped;
// 0xFFFFFFFF means that none is free. As last_listen_id_ starts at 1, the first id given out is 2.
uint32_t CCALServerMain::NextListenId() {
  uint32_t id = last_listen_id_ == 0 ? 1 : last_listen_id_;
  for (uint32_t step = 0; step < 0xFFFFFFEFu; ++step) {
    id = id + 1 >= 0xFFFFFFF0u ? 1 : id + 1;
    if (modules_.count(id) == 0) {
      last_listen_id_ = id;
      return id;
    }
  }
  return 0xFFFFFFFFu;
}

HRESULT CCALServerMain::InsertModul(uint32_t listen_id, CCALServerModul* modul) {
  if (modules_.count(listen_id) != 0) return E_FAIL;
  modul->AddRef();
  modules_[listen_id] = modul;
  return S_OK;
}

void CCALServerMain::SetLastListenIdForTest(uint32_t last) {
  std::lock_guard<std::mutex> hold(lock_);
  last_listen_id_ = last;
}

CCALServerModul* CCALServerMain::FindModul(uint32_t listen_id) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = modules_.find(listen_id);
  if (it == modules_.end()) return nullptr;
  // Counted before the lock goes, else a StopListen on another thread could delete the module
  // first. The caller must release it.
  it->second->AddRef();
  return it->second;
}

HRESULT CCALServerMain::StartListen(uint32_t flags, const WCHAR* service_id, const WCHAR* endpoint,
                                    CalServerEventCallback callback, CalAllocFunction allocate,
                                    CalFreeFunction release, uint64_t context,
                                    uint64_t* listen_id) {
  if (listen_id == nullptr) return E_FAIL;
  *listen_id = 0xFFFFFFFFu;
  if (service_id == nullptr || callback == nullptr || allocate == nullptr || release == nullptr)
    return E_INVALIDARG;
  CCALServerLocalConnection* shortcut;
  {
    std::lock_guard<std::mutex> hold(lock_);
    shortcut = shortcut_;
  }
  auto* modul = new (std::nothrow) CCALServerModul(shortcut);
  if (modul == nullptr) return E_FAIL;
  uint32_t id;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Search and insertion share one hold of lock_, so two starts cannot get the same id.
    id = NextListenId();
    if (id == 0xFFFFFFFFu) {
      modul->Release();
      return E_FAIL;
    }
    modul->SetListenId(id);
    InsertModul(id, modul);
  }
  HRESULT hr =
      modul->StartListen(id, flags, service_id, endpoint, callback, allocate, release, context);
  // StopListen drops the map's reference; the Release below drops the one from construction.
  if (FAILED(hr))
    StopListen(id);
  else
    *listen_id = id;
  modul->Release();
  return hr;
}

HRESULT CCALServerMain::StopListen(uint32_t listen_id) {
  CCALServerModul* modul;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // E_FAIL means that no service listens at all, E_HANDLE that others do but not this one.
    if (modules_.empty()) return E_FAIL;
    auto it = modules_.find(listen_id);
    if (it == modules_.end()) return E_HANDLE;
    modul = it->second;
    modules_.erase(it);
  }
  modul->Stop();
  modul->Release();
  return S_OK;
}
