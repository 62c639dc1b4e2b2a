#include "commlib/interface_marshal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/memory.h"
#include "platform/kernel/event.h"
#include "platform/kernel/thread_id.h"
#include "platform/kernel/wait.h"
#include "platform/oleaut/dispatch.h"

namespace {

constexpr DWORD kWaitMs = 10000;

// An automation object that records the thread each Invoke runs on and
// signals `released_to_one` when its count falls back to one (the test's
// own reference).
class Recorder : public IDispatch {
 public:
  Recorder() : released_to_one(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~Recorder() { CloseHandle(released_to_one); }
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDispatch) {
      *out = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG left = --refs;
    if (left == 1) SetEvent(released_to_one);
    return left;
  }
  STDMETHODIMP GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return DISP_E_UNKNOWNNAME;
  }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                      UINT*) override {
    ++calls;
    invoked_on = GetCurrentThreadId();
    return S_OK;
  }

  std::atomic<ULONG> refs{1};
  std::atomic<int> calls{0};
  std::atomic<DWORD> invoked_on{0};
  HANDLE released_to_one;
};

HRESULT Ping(IDispatch* target) {
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  return target->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr);
}

// Waits for `event` while delivering the COM calls into the caller's STA.
bool PumpUntil(HANDLE event) {
  DWORD index = 0;
  return CoWaitForMultipleHandles(0, kWaitMs, 1, &event, &index) == S_OK;
}

// Runs `body` on a new thread that is in the multithreaded apartment.
void OnMtaThread(const std::function<void()>& body) {
  std::thread([&] {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    body();
    CoUninitialize();
  }).join();
}

// An STA thread owning a Recorder: runs `setup` there, then `remote` on an
// MTA thread while the STA pumps, then `teardown` on the STA.
void WithStaObject(const std::function<void(Recorder&)>& setup,
                   const std::function<void(Recorder&)>& remote,
                   const std::function<void(Recorder&)>& teardown) {
  std::thread sta([&] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    {
      Recorder object;
      setup(object);
      HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      std::thread mta([&] {
        OnMtaThread([&] { remote(object); });
        SetEvent(done);
      });
      EXPECT_TRUE(PumpUntil(done));
      mta.join();
      CloseHandle(done);
      teardown(object);
    }
    CoUninitialize();
  });
  sta.join();
}

TEST(InterfaceMarshalTest, AnHGlobalCarriesAnStaObjectToTheMtaAndIsReleasedAfterUnmarshalling) {
  HGLOBAL block = nullptr;
  DWORD sta_thread = 0;
  WithStaObject(
      [&](Recorder& object) {
        sta_thread = GetCurrentThreadId();
        ASSERT_EQ(QvMarshalInterThreadInterfaceInHGlobal(IID_IDispatch, &object, &block), S_OK);
        ASSERT_NE(block, nullptr);
        EXPECT_GT(object.refs.load(), 1u);  // the table-strong reference
      },
      [&](Recorder& object) {
        IDispatch* proxy = nullptr;
        ASSERT_EQ(
            QvUnmarshalInterfaceFromHGlobal(block, IID_IDispatch, reinterpret_cast<void**>(&proxy)),
            S_OK);
        ASSERT_NE(proxy, nullptr);
        EXPECT_NE(proxy, static_cast<IDispatch*>(&object));
        EXPECT_EQ(Ping(proxy), S_OK);
        EXPECT_EQ(object.calls.load(), 1);
        EXPECT_EQ(object.invoked_on.load(), sta_thread);
        // The marshal data is used up: the block cannot be unmarshalled again.
        IDispatch* again = nullptr;
        EXPECT_TRUE(FAILED(QvUnmarshalInterfaceFromHGlobal(block, IID_IDispatch,
                                                           reinterpret_cast<void**>(&again))));
        EXPECT_EQ(again, nullptr);
        proxy->Release();
      },
      [&](Recorder& object) {
        // Proxy and table reference both given up: only the test's own is left.
        if (object.refs.load() != 1) {
          EXPECT_TRUE(PumpUntil(object.released_to_one));
        }
        EXPECT_EQ(object.refs.load(), 1u);
        EXPECT_EQ(GlobalFree(block), nullptr);
      });
}

TEST(InterfaceMarshalTest, HGlobalFunctionsRefuseBadArguments) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  Recorder object;
  HGLOBAL block = reinterpret_cast<HGLOBAL>(1);
  EXPECT_EQ(QvMarshalInterThreadInterfaceInHGlobal(IID_IDispatch, nullptr, &block), E_INVALIDARG);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(QvMarshalInterThreadInterfaceInHGlobal(IID_IDispatch, &object, nullptr), E_POINTER);
  void* out = &object;
  EXPECT_EQ(QvUnmarshalInterfaceFromHGlobal(nullptr, IID_IDispatch, &out), E_INVALIDARG);
  EXPECT_EQ(out, nullptr);
  // A block of foreign bytes is not taken for marshal data.
  HGLOBAL junk = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 64);
  EXPECT_TRUE(FAILED(QvUnmarshalInterfaceFromHGlobal(junk, IID_IDispatch, &out)));
  EXPECT_EQ(out, nullptr);
  GlobalFree(junk);
  EXPECT_EQ(object.refs.load(), 1u);
  CoUninitialize();
}

TEST(InterfaceMarshalTest, UnmarshalInterfaceRewindsSoTableDataCanBeUnmarshalledAgain) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  {
    Recorder object;
    IStream* stream = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    ASSERT_EQ(CoMarshalInterface(stream, IID_IDispatch, &object, MSHCTX_INPROC, nullptr,
                                 MSHLFLAGS_TABLESTRONG),
              S_OK);
    LARGE_INTEGER zero{};
    ASSERT_EQ(stream->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      IDispatch* got = nullptr;
      ASSERT_EQ(QvUnmarshalInterface(stream, IID_IDispatch, reinterpret_cast<void**>(&got)), S_OK);
      EXPECT_EQ(got, static_cast<IDispatch*>(&object));  // same apartment: the object itself
      ULARGE_INTEGER position{};
      ASSERT_EQ(stream->Seek(zero, STREAM_SEEK_CUR, &position), S_OK);
      EXPECT_EQ(position.QuadPart, 0u);
      got->Release();
    }
    // Still at the start: the data can be released from here.
    EXPECT_EQ(CoReleaseMarshalData(stream), S_OK);
    EXPECT_EQ(object.refs.load(), 1u);
    // A failed unmarshalling reports its own error.
    ASSERT_EQ(stream->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
    void* out = nullptr;
    EXPECT_EQ(QvUnmarshalInterface(stream, IID_IDispatch, &out), CO_E_OBJNOTCONNECTED);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(QvUnmarshalInterface(nullptr, IID_IDispatch, &out), E_POINTER);
    EXPECT_EQ(QvUnmarshalInterface(stream, IID_IDispatch, nullptr), E_POINTER);
    stream->Release();
  }
  CoUninitialize();
}

TEST(InterfaceMarshalTest, CreateMtaInterfaceGivesAProxyThatMtaThreadsCallIntoTheSta) {
  IDispatch* proxy = nullptr;
  DWORD sta_thread = 0;
  WithStaObject(
      [&](Recorder& object) {
        sta_thread = GetCurrentThreadId();
        ASSERT_EQ(QvCreateMTAInterface(&object, IID_IDispatch, reinterpret_cast<void**>(&proxy)),
                  S_OK);
        ASSERT_NE(proxy, nullptr);
        EXPECT_NE(proxy, static_cast<IDispatch*>(&object));
      },
      [&](Recorder& object) {
        ASSERT_NE(proxy, nullptr);
        // The worker that made the proxy has left the MTA; the proxy still works.
        EXPECT_EQ(Ping(proxy), S_OK);
        EXPECT_EQ(object.calls.load(), 1);
        EXPECT_EQ(object.invoked_on.load(), sta_thread);
        proxy->Release();
      },
      [&](Recorder& object) {
        if (object.refs.load() != 1) {
          EXPECT_TRUE(PumpUntil(object.released_to_one));
        }
        EXPECT_EQ(object.refs.load(), 1u);
      });
}

TEST(InterfaceMarshalTest, CreateMtaInterfaceFromTheMtaGivesTheObjectItself) {
  OnMtaThread([] {
    Recorder object;
    IDispatch* got = nullptr;
    ASSERT_EQ(QvCreateMTAInterface(&object, IID_IDispatch, reinterpret_cast<void**>(&got)), S_OK);
    EXPECT_EQ(got, static_cast<IDispatch*>(&object));
    EXPECT_EQ(Ping(got), S_OK);
    got->Release();
    EXPECT_EQ(object.refs.load(), 1u);
  });
}

TEST(InterfaceMarshalTest, CreateMtaInterfaceRefusesBadArguments) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  Recorder object;
  EXPECT_EQ(QvCreateMTAInterface(&object, IID_IDispatch, nullptr), E_POINTER);
  void* out = &object;
  EXPECT_TRUE(FAILED(QvCreateMTAInterface(nullptr, IID_IDispatch, &out)));
  EXPECT_EQ(out, nullptr);
  // An interface the object does not have fails in the worker and is reported.
  const IID unknown_iid{0x1234, 0x5678, 0x9abc, {1, 2, 3, 4, 5, 6, 7, 8}};
  EXPECT_TRUE(FAILED(QvCreateMTAInterface(&object, unknown_iid, &out)));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(object.refs.load(), 1u);
  CoUninitialize();
}

}  // namespace
