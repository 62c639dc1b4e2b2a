// The published side of the generic stub's tests: a counter object (the
// connector) with one-way, failing and call-back methods and a connection
// point for sinks, the registry entries that describe it to the stub (and
// to a generic proxy), and the host process that publishes it through the
// generic stub of the Ferrox library.
//
// Host process (child "stub_host", args: <ProgID> <instance GUID or "-">):
//   says "ready <hr>" after Init; then per command line:
//   "terminate" -> "terminated <hr>"        "shutdown" -> "shutdown <hr>"
//   "fire <n>"  -> "fired <count> <hr>"     "notes"    -> "notes <list>"
//   "firenotes <n>" -> "firednotes <hr>"
//   "clients"   -> "client <id> <pid> <claimed> <transport> <local>" per
//                  client that said hello, then "end"
//   "caller"    -> "caller <hr>"             "advise"   -> "advised <hr>"
//                  (connection states then arrive as "info <state> <client>")
//   "release"   -> "released"
//   "open"      -> "opened" (a Meet that waits returns)
//   and, unasked, "slowing" when a client's Slow call begins and "meeting"
//   when a client's Meet call begins
//   "exit"
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/guid.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "stub_counter.h"

struct IQvGenericStub2;

namespace stub_test {

// The counter's failure and its error texts.
inline constexpr HRESULT kCounterFailure = static_cast<HRESULT>(0x80041234);
inline constexpr const char16_t* kCounterSource = u"StubTest.Counter";

// Method indices of IStubCounter.
enum CounterMethod : int32_t { kAdd = 0, kNote, kNotes, kFail, kFire, kCaller, kSlow, kFireNotes, kMeet };
// Method indices of IStubSink.
enum SinkMethod : int32_t { kOnEvent = 0, kOnNote };

class Counter : public IStubCounter, public IStubCPContainer, public IStubConnectionPoint, public ISupportErrorInfo {
 public:
  Counter() = default;

  STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override;

  STDMETHODIMP Add(LONG value, LONG* total) override;
  STDMETHODIMP Note(LONG value) override;
  STDMETHODIMP Notes(BSTR* list) override;
  STDMETHODIMP Fail(BSTR text) override;
  STDMETHODIMP Fire(LONG value, LONG* called) override;
  STDMETHODIMP Caller(LONG* client) override;
  STDMETHODIMP Slow(LONG milliseconds) override;
  STDMETHODIMP FireNotes(LONG count) override;
  STDMETHODIMP Meet(LONG count, LONG busy, LONG* met) override;

  STDMETHODIMP EnumConnectionPoints(IUnknown** out) override;
  STDMETHODIMP FindConnectionPoint(REFIID iid, IStubConnectionPoint** out) override;

  STDMETHODIMP GetConnectionInterface(IID* iid) override;
  STDMETHODIMP GetConnectionPointContainer(IStubCPContainer** out) override;
  STDMETHODIMP Advise(IUnknown* sink, ULONG* cookie) override;
  STDMETHODIMP Unadvise(ULONG cookie) override;
  STDMETHODIMP EnumConnections(IUnknown** out) override;

  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID iid) override;

  // Not counted: the host keeps the stub alive longer than the counter's
  // use of it.
  void SetStub(IQvGenericStub2* stub) { stub_ = stub; }
  std::string NoteList();
  size_t SinkCount();
  // Lets every Meet that waits return.
  void OpenMeeting();

 private:
  virtual ~Counter();

  std::atomic<ULONG> refs_{1};
  std::atomic<LONG> total_{0};
  std::mutex lock_;
  std::vector<LONG> notes_;
  std::map<ULONG, IStubSink*> sinks_;  // one reference each
  ULONG next_cookie_ = 1;
  IQvGenericStub2* stub_ = nullptr;
  std::atomic<LONG> meeting_{0};
  std::atomic<bool> met_{false};
  HANDLE met_event_ = nullptr;  // manual reset, made on first use under lock_
};

// The ProgID group of the counter in the type-library registry: the test
// type library by path, IStubCounter as server interface, the sink and the
// connection-point interfaces as supported ones; `one_way` makes the
// counter's Note and the sink's OnNote one-way methods (call mode 1).
void WriteCounterGroup(const std::u16string& progid, bool one_way);
// The call-mode options that go with a group written with `one_way`.
inline void CounterOptions(VARIANT* options) {
  VariantInit(options);
  // One line per interface: its IID, then the positions the registry gives
  // a call mode.
  SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
  SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, 2, bounds);
  const struct {
    IID iid;
    LONG position;
  } lines[] = {{IID_IStubCounter, kNote}, {IID_IStubSink, kOnNote}};
  for (LONG line = 0; line < 2; ++line) {
    LONG index[2] = {line, 0};
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(zyl::platform::FormatGuid(lines[line].iid).c_str());
    SafeArrayPutElement(array, index, &v);
    VariantClear(&v);
    index[1] = 1;
    v.vt = VT_I4;
    v.lVal = lines[line].position;
    SafeArrayPutElement(array, index, &v);
  }
  options->vt = VT_ARRAY | VT_VARIANT;
  options->parray = array;
}
// Registers the Ferrox library of the build in this instance (loads it and
// calls DllRegisterServer). S_OK or the failure.
HRESULT RegisterFerrox();

}  // namespace stub_test
