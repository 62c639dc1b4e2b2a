// An application's sink for the server's tests: answers GetUuid with the
// text it was made with and GetApplicationPID with a value the test
// chooses (the server must not rely on it).
#pragma once

#include <atomic>
#include <string>

#include "central/server/phys_rpc_server.h"
#include "harbek.h"
#include "platform/oleaut/bstr.h"

namespace harbek_test {

// Reference-counted stub whose methods answer at once from fixed or stored values. Release ends in
// delete this, so an instance must come from new, never from the stack.
class TestNotify final : public zyl::com::DualInterface<IHarbekNotify, kHarbekTypeLibrary> {
 public:
  TestNotify(std::u16string uuid, ULONG claimed_pid) : uuid_(std::move(uuid)), pid_(claimed_pid) {}

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    // All three interface ids yield the same pointer, so a caller comparing IUnknown identities
    // sees one object.
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IHarbekNotify) {
      *ppv = static_cast<IHarbekNotify*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    // The decremented value is kept in a local because refs_ is gone once the object deletes
    // itself.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  STDMETHODIMP SetID(USHORT id) override {
    id_ = id;
    return S_OK;
  }
  STDMETHODIMP GetID(USHORT* id) override {
    if (id == nullptr) return E_FAIL;
    *id = id_;
    return S_OK;
  }
  STDMETHODIMP OnClientConnect(USHORT, USHORT, USHORT, BSTR, BSTR,
                               IHarbekDataNotify** data) override {
    // Success with a null data sink: the connection is accepted, but the caller gets no object to
    // call or release.
    if (data == nullptr) return E_FAIL;
    *data = nullptr;
    return S_OK;
  }
  STDMETHODIMP OnClientDisconnect(USHORT) override { return S_OK; }
  STDMETHODIMP OnRundown(USHORT) override { return S_OK; }
  STDMETHODIMP GetUuid(BSTR* uuid) override {
    if (uuid == nullptr) return E_FAIL;
    *uuid = SysAllocString(uuid_.c_str());
    return S_OK;
  }
  STDMETHODIMP GetSecurity(BSTR* text) override { return Empty(text); }
  STDMETHODIMP GetEndpoint(BSTR* text) override { return Empty(text); }
  STDMETHODIMP GetNumberOfProtocols(ULONG* count) override {
    if (count == nullptr) return E_FAIL;
    *count = 0;
    return S_OK;
  }
  STDMETHODIMP GetProtocol(ULONG, BSTR* text) override { return Empty(text); }
  STDMETHODIMP GetCallConfig(UINT* min_calls, UINT* max_calls) override {
    // Both pointers are checked before either is written, so a failed call leaves both outputs
    // untouched.
    if (min_calls == nullptr || max_calls == nullptr) return E_FAIL;
    *min_calls = 1;
    *max_calls = 10;
    return S_OK;
  }
  STDMETHODIMP GetWaitStatus(UINT* dont_wait) override {
    if (dont_wait == nullptr) return E_FAIL;
    *dont_wait = 0;
    return S_OK;
  }
  STDMETHODIMP GetApplicationPID(ULONG* pid) override {
    if (pid == nullptr) return E_FAIL;
    *pid = pid_;
    return S_OK;
  }

 private:
  static HRESULT Empty(BSTR* text) {
    if (text == nullptr) return E_FAIL;
    *text = SysAllocString(u"");
    return S_OK;
  }
  // Starts at 1, the creator's own reference: after new and one AddRef it takes two Release calls
  // to destroy the object.
  std::atomic<ULONG> refs_{1};
  std::u16string uuid_;
  ULONG pid_;
  // GetID reports 0xFFFF until SetID has stored another value.
  USHORT id_ = 0xFFFF;
};

}  // namespace harbek_test
