// A stand-in for the runtime's data manager: its tag interface records
// every write as "<name>=<value>" (numbers in decimal with their type,
// texts as they are); its connection interface serves the process's AS
// connections.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ostlin.h"
#include "platform/base/utf.h"
#include "platform/comkit/dual_interface.h"
#include "platform/comkit/object.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "platform/oleaut/variant.h"
#include "redundancy/control/rm_master_sink.h"
#include "redundancy/control/tests/fake_connections.h"

namespace zyl::redundancy::test {

// Takes tag writes, holds one cyclic read and forwards the connection calls to the process-wide
// FakeConnections. WriteVar builds a text line, stores it in the object and passes it to on_write.
// ReadVarCyclic stores the reader's callback, Deliver calls it and Cancel gives it up. The
// callback, its lock and on_write are static, so the runtime's main can deliver values without
// knowing which object a client created. No common lock guards on_write, so it has to be set
// before clients connect.
class FakeTags : public zyl::com::ObjectRoot,
                 public zyl::com::DualInterface<IVar2, kOstlinTypeLibrary>,
                 public zyl::com::DualInterface<IQvDmRtConnState, kOstlinTypeLibrary> {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IVar2>, zyl::com::ImplementsVia<IDispatch, IVar2>,
                                            zyl::com::Implements<IQvDmRtConnState>>;

  // IQvDmRtConnState: the process's connections (fake_connections.h).
  STDMETHODIMP EnumConnections(IQvDmRtConnOnlineEditCB* callback, VARIANT* names, VARIANT* states,
                               LONG* cookie) override {
    return FakeConnections::Instance().Enumerate(callback, names, states, cookie);
  }
  STDMETHODIMP ReleaseOnlineEdit(LONG cookie) override { return FakeConnections::Instance().ReleaseOnline(cookie); }
  STDMETHODIMP RegisterConnection(BSTR name, IQvDmRtConnStateChangeCB* callback, LONG* state,
                                  LONG* cookie) override {
    return FakeConnections::Instance().Register(name, callback, state, cookie);
  }
  STDMETHODIMP UnregisterConnection(LONG cookie) override { return FakeConnections::Instance().Unregister(cookie); }
  STDMETHODIMP GetChannel(BSTR name, BSTR* channel) override {
    return FakeConnections::Instance().Channel(name, channel);
  }

  STDMETHODIMP WriteVar(VARIANT names, VARIANT values, VARIANT flags, VARIANT* errors) override {
    if (errors != nullptr) VariantInit(errors);
    // Expects a single name as a plain string, not an array. A call of another shape is turned
    // down before anything is recorded or reported.
    if (V_VT(&names) != VT_BSTR || V_VT(&flags) != (VT_ARRAY | VT_I4)) return E_INVALIDARG;
    std::string line = zyl::platform::Utf16ToUtf8Lossy(names.bstrVal) + "=";
    // The type is part of the line, so a test also notices a wrong variant type. The number 0 sent
    // as VT_UI2 gives "ui2:0", while a VT_I4 gives "type 3" without its value.
    switch (V_VT(&values)) {
      case VT_UI2: line += "ui2:" + std::to_string(values.uiVal); break;
      case VT_BSTR: line += zyl::platform::Utf16ToUtf8Lossy(values.bstrVal); break;
      default: line += "type " + std::to_string(V_VT(&values));
    }
    std::lock_guard hold(lock_);
    writes_.push_back(line);
    // Reported with lock_ held, so the lines of one object come out in the order stored. The
    // function must not call TakeWrites on the same object.
    if (on_write) on_write(line);
    return S_OK;
  }
  // One cyclic read at a time: its callback is kept until Cancel; Deliver
  // hands it a value with a quality.
  STDMETHODIMP ReadVarCyclic(VARIANT names, VARIANT, VARIANT, IReadVarAsyncCallback2* callback, LONG, VARIANT,
                             VARIANT, VARIANT* values, LONG* request, VARIANT* errors, VARIANT) override {
    if (callback == nullptr || request == nullptr) return E_POINTER;
    if (values != nullptr) VariantInit(values);
    if (errors != nullptr) VariantInit(errors);
    std::string name = "?";
    // Just the first name is reported, and "?" stands in when the names aren't a string array or
    // the element can't be read.
    if (V_VT(&names) == (VT_ARRAY | VT_BSTR) && names.parray != nullptr) {
      LONG at = 0;
      BSTR first = nullptr;
      if (SUCCEEDED(SafeArrayGetElement(names.parray, &at, &first))) {
        name = zyl::platform::Utf16ToUtf8Lossy(first);
        SysFreeString(first);
      }
    }
    std::lock_guard hold(cyclic_lock());
    // A new read takes the place of the former one, whose reference is dropped here without a
    // Cancel.
    if (cyclic() != nullptr) cyclic()->Release();
    cyclic() = callback;
    callback->AddRef();
    *request = 4711;
    if (on_write) on_write("cyclic " + name);
    return S_OK;
  }
  STDMETHODIMP Cancel(LONG request) override {
    IReadVarAsyncCallback2* callback = nullptr;
    {
      std::lock_guard hold(cyclic_lock());
      // With at most one read held, every request has the same number. A second Cancel finds no
      // callback and gets E_INVALIDARG.
      if (request != 4711 || cyclic() == nullptr) return E_INVALIDARG;
      // Takes the pointer out under the lock and releases it afterwards, because the release may
      // call into the client's process.
      std::swap(callback, cyclic());
    }
    callback->Release();
    if (on_write) on_write("cancel");
    return S_OK;
  }

  // The value and quality to the callback of the cyclic read (E_FAIL
  // without one).
  static HRESULT Deliver(LONG value, LONG quality) {
    IReadVarAsyncCallback2* callback = nullptr;
    {
      std::lock_guard hold(cyclic_lock());
      callback = cyclic();
      // This reference keeps the callback alive if Cancel or a new read drops the stored one
      // during the call, which runs without the lock.
      if (callback != nullptr) callback->AddRef();
    }
    if (callback == nullptr) return E_FAIL;
    VARIANT values = OneLong(value), qualities = OneLong(quality), empty;
    VariantInit(&empty);
    // Values go first and qualities fourth; the other arguments stay empty. Deliver(1, 128) passes
    // two VT_I4 arrays of one element, holding 1 and 128. Both are freed after the call, so the
    // receiver has to copy what it keeps.
    const HRESULT hr = callback->OnDataChanged(values, empty, empty, qualities, empty, empty);
    VariantClear(&values);
    VariantClear(&qualities);
    callback->Release();
    return hr;
  }

  std::vector<std::string> TakeWrites() {
    std::lock_guard hold(lock_);
    // The move leaves the member empty, so the next call returns only writes made since this one.
    return std::move(writes_);
  }

  // Called (under the object's lock) for each write.
  static inline std::function<void(const std::string&)> on_write;

 private:
  // Wraps the number in an array of one element. The caller owns the array and frees it with
  // VariantClear.
  static VARIANT OneLong(LONG value) {
    VARIANT array;
    VariantInit(&array);
    SAFEARRAY* data = SafeArrayCreateVector(VT_I4, 0, 1);
    LONG at = 0;
    SafeArrayPutElement(data, &at, &value);
    V_VT(&array) = VT_ARRAY | VT_I4;
    array.parray = data;
    return array;
  }
  static std::mutex& cyclic_lock() {
    static std::mutex lock;
    return lock;
  }
  // Returns a reference to the stored pointer, so that callers can replace it as well as read it.
  // Hold cyclic_lock() around each use.
  static IReadVarAsyncCallback2*& cyclic() {
    static IReadVarAsyncCallback2* callback = nullptr;
    return callback;
  }

  std::mutex lock_;
  std::vector<std::string> writes_;
};

}  // namespace zyl::redundancy::test
