/*
 * Numbers the live modules under a lock, each entry holding one reference that Unregister gives
 * back, and counts send ids in a separate counter with its own lock.
 */
#include "central/access/tibbert/cal_module_registry.h"

#include "central/access/tibbert/client_connection_module.h"

ModuleRegistry& ModuleRegistry::Instance() {
  static ModuleRegistry* registry = new ModuleRegistry();  // lives until the process ends
  return *registry;
}

uint32_t ModuleRegistry::Register(CCALClientModul* module) {
  UbxLock lock(lock_);
  if (module->GetRegistryId() != 0) return module->GetRegistryId();
  // Passes over 0, which stands for "not registered", and over ids still in the map, so that no
  // live entry is overwritten after the wrap to 1.
  uint32_t id = next_id_;
  while (id == 0 || modules_.count(id) != 0) ++id;
  next_id_ = id == 0xFFFFFFFFu ? 1 : id + 1;
  modules_[id] = module;
  module->AddRef();
  module->SetRegistryId(id);
  return id;
}

void ModuleRegistry::Unregister(CCALClientModul* module) {
  CCALClientModul* entry = nullptr;
  {
    UbxLock lock(lock_);
    const uint32_t id = module->GetRegistryId();
    if (id == 0) return;
    auto it = modules_.find(id);
    if (it != modules_.end()) {
      entry = it->second;
      modules_.erase(it);
    }
    module->SetRegistryId(0);
  }
  // Outside the lock, since the last reference may go here and run the module's destructor.
  if (entry) entry->Release();
}

CCALClientModul* ModuleRegistry::Find(uint32_t id) {
  UbxLock lock(lock_);
  auto it = modules_.find(id);
  if (it == modules_.end()) return nullptr;
  // Counted under the lock, so that a concurrent Unregister cannot free the module first.
  it->second->AddRef();
  return it->second;
}

uint16_t SendIdCounter::Next() {
  static CUbxCriticalSection* lock = new CUbxCriticalSection();  // lives until the process ends
  static uint16_t value = 1;
  UbxLock guard(*lock);
  ++value;
  if (value > 65520) value = 1;
  return value;
}
