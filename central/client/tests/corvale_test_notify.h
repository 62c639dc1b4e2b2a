// TestNotify: the application's connection object (ICorvaleNotify) for the
// tests of the client process: fixed address, endpoint, service UUID and
// application process id; counts the connection events (and the questions
// about itself) and waits for them (bounded). Reference counted; any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "corvale.h"
#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"

namespace corvale_test {

inline constexpr const char16_t* kUuid = u"{11111111-2222-3333-4444-555555555555}";

class TestNotify final : public ICorvaleNotify {
 public:
  TestNotify(std::u16string address, uint32_t pid, std::u16string endpoint = u"4711")
      : address_(std::move(address)), endpoint_(std::move(endpoint)), pid_(pid) {}

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ICorvaleNotify) {
      *ppv = static_cast<ICorvaleNotify*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                      UINT*) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP SetIDs(USHORT s, USHORT c, USHORT k) override {
    std::lock_guard<std::mutex> lock(mutex_);
    server_id_ = s;
    client_id_ = c;
    connect_id_ = k;
    return S_OK;
  }
  STDMETHODIMP GetIDs(USHORT* s, USHORT* c, USHORT* k) override {
    std::lock_guard<std::mutex> lock(mutex_);
    *s = server_id_;
    *c = client_id_;
    *k = connect_id_;
    return S_OK;
  }
  STDMETHODIMP OnConnect(USHORT ok) override { return Count(ok ? &connects_ : &failures_); }
  STDMETHODIMP OnDisconnect() override { return Count(&disconnects_); }
  STDMETHODIMP OnRundown() override { return Count(&rundowns_); }
  STDMETHODIMP SetConnectName(BSTR) override { return S_OK; }
  STDMETHODIMP GetConnectName(BSTR* out) override { return Text(u"Test connection", out); }
  STDMETHODIMP GetProtocolSequence(BSTR* out) override { return Text(u"", out); }
  STDMETHODIMP GetNetworkAddress(BSTR* out) override {
    Count(&address_asks_);
    WaitWhileHeld();
    return Text(address_, out);
  }
  STDMETHODIMP GetEndpoint(BSTR* out) override {
    Count(&endpoint_asks_);
    return Text(endpoint_, out);
  }
  STDMETHODIMP GetOptions(BSTR* out) override { return Text(u"", out); }
  STDMETHODIMP GetUuid(BSTR* out) override {
    Count(&uuid_asks_);
    return Text(kUuid, out);
  }
  STDMETHODIMP GetApplicationPID(ULONG* pid) override {
    Count(&pid_asks_);
    *pid = pid_;
    return S_OK;
  }

  // While held, the question for the network address is counted and then
  // answered only once let go (or after a minute).
  void HoldAddressAnswers() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void LetAddressAnswersGo() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }

  bool WaitFor(int TestNotify::*counter, int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return this->*counter >= count; });
  }
  int Get(int TestNotify::*counter) {
    std::lock_guard<std::mutex> lock(mutex_);
    return this->*counter;
  }

  int connects_ = 0;
  int failures_ = 0;
  int disconnects_ = 0;
  int rundowns_ = 0;
  // How often the client process asked about the application.
  int address_asks_ = 0;
  int endpoint_asks_ = 0;
  int uuid_asks_ = 0;
  int pid_asks_ = 0;

 private:
  ~TestNotify() = default;
  HRESULT Count(int* counter) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++*counter;
    changed_.notify_all();
    return S_OK;
  }
  void WaitWhileHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::minutes(1), [&] { return !held_; });
  }
  static HRESULT Text(const std::u16string& text, BSTR* out) {
    if (!out) return E_POINTER;
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return S_OK;
  }
  std::atomic<ULONG> refs_{1};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::u16string address_;
  std::u16string endpoint_;
  uint32_t pid_;
  USHORT server_id_ = 0xFFFF, client_id_ = 0xFFFF, connect_id_ = 0xFFFF;
  bool held_ = false;
};

}  // namespace corvale_test
