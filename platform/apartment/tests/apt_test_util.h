// Helpers of the apartment tests: a counted-reference holder, an STA thread
// that pumps until stopped, and a sink object of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "apt_probe.h"
#include "platform/apartment/com_apartment.h"
#include "platform/apartment/marshal.h"
#include "platform/apartment/method_table.h"
#include "platform/base/errors.h"
#include "platform/com/type_lib.h"
#include "platform/kernel/message_queue.h"
#include "platform/kernel/thread_id.h"
#include "platform/module/module.h"

namespace zyl::test {

template <typename T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Reset(); }
  void Reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T** out() {
    Reset();
    return &p_;
  }
  void** vout() { return reinterpret_cast<void**>(out()); }
  T* detach() { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

// The calling thread in the MTA for a scope.
class InMta {
 public:
  InMta() { hr_ = CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  ~InMta() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  InMta(const InMta&) = delete;
  InMta& operator=(const InMta&) = delete;
  HRESULT hr() const { return hr_; }

 private:
  HRESULT hr_;
};

// Makes the probe library's interfaces known to proxies without any
// registration (tests that run without an instance registry).
inline void KnowProbeInterfaces() {
  static const bool done = [] {
    std::string dir(zyl::platform::LibraryDirectory());
    std::u16string path(dir.begin(), dir.end());
    path += u"/apt_probe.tlb";
    ITypeLib* lib = nullptr;
    if (FAILED(LoadTypeLib(path.c_str(), &lib))) return false;
    for (const IID* iid : {&IID_IAptSink, &IID_IAptProbe}) {
      ITypeInfo* info = nullptr;
      if (SUCCEEDED(lib->GetTypeInfoOfGuid(*iid, &info))) {
        zyl::platform::RegisterInterfaceTypeInfo(*iid, info);
        info->Release();
      }
    }
    lib->Release();
    return true;
  }();
  ASSERT_TRUE(done);
}

// A thread in its own STA, pumping its queue until Stop (or destruction).
class StaThread {
 public:
  StaThread() {
    std::promise<DWORD> started;
    auto id = started.get_future();
    thread_ = std::thread([&started] {
      CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
      started.set_value(GetCurrentThreadId());
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
      CoUninitialize();
    });
    tid_ = id.get();
  }
  ~StaThread() { Stop(); }

  DWORD tid() const { return tid_; }

  // Runs `fn` on the STA thread and waits (bounded) for it.
  bool Run(std::function<void()> fn) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    if (!zyl::platform::PostThreadCallback(tid_, [fn, done] {
          fn();
          done->set_value();
        }))
      return false;
    return finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }

  void Stop() {
    if (!thread_.joinable()) return;
    PostThreadMessageW(tid_, WM_QUIT, 0, 0);
    thread_.join();
  }

 private:
  std::thread thread_;
  DWORD tid_ = 0;
};

// A sink of the test: records the thread of each notification and answers
// value + 1. Also implements IPersist, which has no type information, to
// show what cannot cross apartments.
class TestSink final : public IAptSink, public IPersist {
 public:
  TestSink() = default;
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IAptSink) {
      *out = static_cast<IAptSink*>(this);
    } else if (iid == IID_IPersist) {
      *out = static_cast<IPersist*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG left = --refs_;
    if (left == 0) {
      destroyed_->store(true);
      delete this;
    }
    return left;
  }
  // Value -1: the sink cuts its proxies off while the call runs.
  STDMETHODIMP Notify(LONG value, BSTR text, LONG* answer) override {
    if (value == -1) CoDisconnectObject(static_cast<IAptSink*>(this), 0);
    last_thread = GetCurrentThreadId();
    last_text = text ? std::u16string(text) : std::u16string();
    ++calls;
    *answer = value + 1;
    return S_OK;
  }
  STDMETHODIMP GetClassID(CLSID* clsid) override {
    *clsid = CLSID_NULL;
    return S_OK;
  }

  ULONG refs() const { return refs_; }
  std::shared_ptr<std::atomic<bool>> destroyed() const { return destroyed_; }
  std::atomic<DWORD> last_thread{0};
  std::u16string last_text;
  std::atomic<int> calls{0};

 private:
  ~TestSink() = default;
  std::atomic<ULONG> refs_{1};
  std::shared_ptr<std::atomic<bool>> destroyed_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace zyl::test
