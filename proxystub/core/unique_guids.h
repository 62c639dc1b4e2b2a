// UniqueGuids<T>: a reference-counted list of (16-byte id, counted T)
// under one lock, in which pending requests and work objects are found
// again when a telegram names them. Searched linearly: a proxy or stub has
// few of them.
//
// Ownership: the registry holds one reference per entry; Find hands out
// another, Take passes the entry's own. CancelAll and DisconnectAll empty
// the list under the lock and call the objects (Detach / Disconnect)
// outside it, so the objects may take their own locks and touch the
// registry again.
// Threads: any.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "platform/base/errors.h"
#include "proxystub/core/ferrox_types.h"

namespace zyl::ferrox {

// HRESULT of ERROR_NOT_FOUND (1168).
inline constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070490);

template <typename T>
class UniqueGuids : public RefCounted {
 public:
  // E_FAIL for a null object or an all-zero id (no reference taken).
  HRESULT Add(T* object, const GUID& id) {
    if (!object || id == GUID{}) return E_FAIL;
    object->AddRef();
    std::lock_guard<std::mutex> lock(mu_);
    entries_.emplace_back(id, object);
    return S_OK;
  }
  T* Find(const GUID& id) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [key, object] : entries_)
      if (key == id) {
        object->AddRef();
        return object;
      }
    return nullptr;
  }
  T* Take(const GUID& id) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->first == id) {
        T* object = it->second;
        entries_.erase(it);
        return object;
      }
    return nullptr;
  }
  HRESULT Remove(const GUID& id) {
    T* object = Take(id);
    if (!object) return kNotFound;
    object->Release();
    return S_OK;
  }
  void CancelAll() {
    for (auto& [key, object] : TakeAll()) {
      object->Detach();
      object->Release();
    }
  }
  void DisconnectAll() {
    for (auto& [key, object] : TakeAll()) {
      object->Disconnect();
      object->Release();
    }
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.size();
  }

 protected:
  ~UniqueGuids() override {
    for (auto& [key, object] : entries_) object->Release();
  }

 private:
  std::vector<std::pair<GUID, T*>> TakeAll() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(entries_, {});
  }

  std::mutex mu_;
  std::vector<std::pair<GUID, T*>> entries_;
};

}  // namespace zyl::ferrox
