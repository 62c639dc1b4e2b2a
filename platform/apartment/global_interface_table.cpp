/*
 * Maps DWORD cookies to entry numbers of the marshalling table. Registering marshals first and
 * then files the entry under a new cookie; fetching looks the entry up and unmarshals it; revoking
 * removes the cookie before releasing the entry. The mutex covers the cookie map alone, so no
 * marshalling call runs while it is held.
 */
#include "platform/apartment/global_interface_table.h"

#include <mutex>
#include <unordered_map>

#include "platform/apartment/marshal.h"
#include "platform/base/errors.h"

namespace zyl::platform::com {
namespace {

class Table final : public IGlobalInterfaceTable {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IGlobalInterfaceTable) {
      *out = static_cast<IGlobalInterfaceTable*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }

  STDMETHODIMP RegisterInterfaceInGlobal(IUnknown* object, REFIID iid, DWORD* cookie) override {
    if (!cookie) return E_INVALIDARG;
    *cookie = 0;
    if (!object) return E_INVALIDARG;
    std::uint64_t entry = 0;
    HRESULT hr = MarshalToTable(object, iid, MSHLFLAGS_TABLESTRONG, &entry);
    if (FAILED(hr)) return hr;
    std::lock_guard<std::mutex> lock(mu_);
    // Zero is skipped because it marks failure, and cookies still in use are skipped in case the
    // counter has wrapped.
    do {
      *cookie = next_++;
    } while (*cookie == 0 || entries_.count(*cookie));
    entries_.emplace(*cookie, entry);
    return S_OK;
  }

  STDMETHODIMP RevokeInterfaceFromGlobal(DWORD cookie) override {
    std::uint64_t entry;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = entries_.find(cookie);
      if (it == entries_.end()) return E_INVALIDARG;
      entry = it->second;
      // Erased under the lock, so of two concurrent revokes just one finds the cookie and the
      // entry is released once.
      entries_.erase(it);
    }
    ReleaseTableEntry(entry);
    return S_OK;
  }

  STDMETHODIMP GetInterfaceFromGlobal(DWORD cookie, REFIID iid, void** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    std::uint64_t entry;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = entries_.find(cookie);
      if (it == entries_.end()) return E_INVALIDARG;
      entry = it->second;
    }
    // A revoke may slip in after the lookup; the entry number is then gone from the marshalling
    // table and this call fails.
    return UnmarshalFromTable(entry, iid, out);
  }

 private:
  std::mutex mu_;
  std::unordered_map<DWORD, std::uint64_t> entries_;
  DWORD next_ = 0x100;
};

}  // namespace

IGlobalInterfaceTable* GlobalInterfaceTable() {
  static Table* table = new Table;
  return table;
}

}  // namespace zyl::platform::com
