// A test double of the redundancy state server as a local server program:
// the classes Mossgrave (IMossgrave) and Mossgrave2 (IMossgrave2) keep the
// requests of their clients and call their sinks when the test says so
// through MossgraveDoubleControl. Never shipped.
// "-RegServer" registers the three classes and both type libraries,
// "-UnregServer" removes them, anything else (as "-Embedding") serves in
// the multithreaded apartment until the last object goes.
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mossgrave.h"
#include "mossgrave_double_control.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/comkit/com_ptr.h"
#include "platform/comkit/dual_interface.h"
#include "platform/comkit/object.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "tests/support/local_server_double.h"

namespace {

const zyl::com::TypeLibrary kMossgraveLibrary{&LIBID_MOSSGRAVELib, 1, 0, u"mossgrave.tlb"};
const zyl::com::TypeLibrary kControlLibrary{&LIBID_MossgraveDoubleLib, 1, 0,
                                            u"mossgrave_double_control.tlb"};

// The entry's reference keeps the client's sink alive until Close takes the entry out. `runtime`
// records that the request came through QueryMaster2, which Describe shows.
struct OpenRequest {
  std::u16string host1, host2, app;
  bool runtime = false;
  zyl::com::ComPtr<IRedundancyNotify> sink;
};

std::mutex g_lock;  // guards everything below
// Shared by all objects of the process: an id opened through one object can be closed, notified or
// described through another.
std::map<LONG, OpenRequest> g_open;
LONG g_next_id = 1;
LONG g_first1 = RSE_MASTER, g_first2 = RSE_STANDBY;
bool g_send_first = true;

// A null BSTR reads as empty text. The length comes from the BSTR itself, so embedded zero
// characters are kept.
std::u16string Text(BSTR text) {
  return text == nullptr ? std::u16string() : std::u16string(text, SysStringLen(text));
}

BSTR MakeBstr(const std::u16string& text) {
  return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

// Call this without g_lock. The sink may release its request from inside the notification, and
// that Close would wait for a lock its own caller holds.
HRESULT CallSink(const zyl::com::ComPtr<IRedundancyNotify>& sink, LONG id,
                 const std::u16string& pc1, LONG state1, const std::u16string& pc2, LONG state2) {
  BSTR b1 = MakeBstr(pc1), b2 = MakeBstr(pc2);
  HRESULT hr = sink->StateNotification(id, b1, static_cast<MossgraveEnum>(state1), b2,
                                       static_cast<MossgraveEnum>(state2));
  // The strings are in parameters, so they remain the caller's to free, whatever the sink
  // returned.
  SysFreeString(b1);
  SysFreeString(b2);
  return hr;
}

// A null pc2 is accepted and stored as empty, while a null pc1 or sink is refused before an id is
// used up.
HRESULT Open(BSTR pc1, BSTR pc2, BSTR app, bool runtime, IRedundancyNotify* sink, LONG* id) {
  if (id == nullptr) return E_POINTER;
  if (sink == nullptr || pc1 == nullptr) return E_INVALIDARG;
  OpenRequest request{Text(pc1), Text(pc2), Text(app), runtime,
                      zyl::com::ComPtr<IRedundancyNotify>(sink)};
  std::lock_guard<std::mutex> hold(g_lock);
  *id = g_next_id++;
  // The thread gets its own copy of the request and of the first pair, so a later Close or
  // SetFirstPair cannot change what it sends. It is not waited for: the first notification may
  // reach the client before this call has returned the id.
  if (g_send_first) {
    // As the server does: the first pair follows the registration.
    std::thread([id = *id, request, s1 = g_first1, s2 = g_first2] {
      // A new thread has to enter the multithreaded apartment itself before it can use the sink
      // pointer, which was received there.
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      CallSink(request.sink, id, request.host1, s1, request.host2, s2);
      CoUninitialize();
    }).detach();
  }
  // Still under the lock that covered drawing the id, so a Close made from the first notification
  // waits and then finds the entry. Moving is fine here because the thread holds a copy.
  g_open.emplace(*id, std::move(request));
  return S_OK;
}

HRESULT Close(LONG id) {
  // Declared before the guard and therefore destroyed after it. Letting go of the sink can call
  // into the client's process, which must not happen with g_lock held.
  zyl::com::ComPtr<IRedundancyNotify> sink;  // released outside the lock
  std::lock_guard<std::mutex> hold(g_lock);
  auto found = g_open.find(id);
  if (found == g_open.end()) return E_INVALIDARG;
  // Moved out first; otherwise the erase would drop the reference under the lock.
  sink = std::move(found->second.sink);
  g_open.erase(found);
  return S_OK;
}

class MossgraveDouble : public zyl::com::ObjectRoot,
                        public zyl::com::DualInterface<IMossgrave, kMossgraveLibrary> {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IMossgrave>,
                                            zyl::com::ImplementsVia<IDispatch, IMossgrave>>;
  STDMETHODIMP QueryMaster(BSTR PC1, BSTR PC2, IRedundancyNotify* sink, LONG* ReqID) override {
    // This interface carries no application name, so it is stored as empty and Describe leaves it
    // out.
    return Open(PC1, PC2, nullptr, false, sink, ReqID);
  }
  STDMETHODIMP ReleaseNotification(LONG ReqID) override { return Close(ReqID); }
  STDMETHODIMP QueryMasterSync(BSTR, BSTR, MossgraveEnum*, MossgraveEnum*) override {
    return E_NOTIMPL;
  }
};

class Mossgrave2Double : public zyl::com::ObjectRoot,
                         public zyl::com::DualInterface<IMossgrave2, kMossgraveLibrary> {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IMossgrave2>,
                                            zyl::com::ImplementsVia<IDispatch, IMossgrave2>>;
  STDMETHODIMP QueryMaster2(BSTR PC1, BSTR PC2, BSTR app, IRedundancyNotify* sink,
                            LONG* ReqID) override {
    return Open(PC1, PC2, app, true, sink, ReqID);
  }
  STDMETHODIMP ReleaseNotification2(LONG ReqID) override { return Close(ReqID); }
  STDMETHODIMP QueryMasterSync2(BSTR, BSTR, BSTR, MossgraveEnum*, MossgraveEnum*) override {
    return E_NOTIMPL;
  }
};

class DoubleControl : public zyl::com::ObjectRoot, public IMossgraveDoubleControl {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IMossgraveDoubleControl>>;

  STDMETHODIMP ServerPid(LONG* pid) override {
    if (pid == nullptr) return E_POINTER;
    *pid = static_cast<LONG>(getpid());
    return S_OK;
  }
  // Affects registrations made afterwards; requests already open are not told.
  STDMETHODIMP SetFirstPair(LONG state1, LONG state2, VARIANT_BOOL send) override {
    std::lock_guard<std::mutex> hold(g_lock);
    g_first1 = state1;
    g_first2 = state2;
    g_send_first = send != VARIANT_FALSE;
    return S_OK;
  }
  // The return value speaks for the control call, `result` for the sink. A sink whose owner has
  // been detached gives S_OK here with E_POINTER in `result`; an unknown id gives E_INVALIDARG
  // there.
  STDMETHODIMP Notify(LONG id, BSTR pc1, LONG state1, BSTR pc2, LONG state2,
                      LONG* result) override {
    if (result == nullptr) return E_POINTER;
    zyl::com::ComPtr<IRedundancyNotify> sink;
    {
      std::lock_guard<std::mutex> hold(g_lock);
      auto found = g_open.find(id);
      // The copy takes its own reference, so the sink outlives a Close that comes between the
      // lookup and the call.
      if (found != g_open.end()) sink = found->second.sink;
    }
    *result = sink ? CallSink(sink, id, Text(pc1), state1, Text(pc2), state2) : E_INVALIDARG;
    return S_OK;
  }
  STDMETHODIMP NotifyAll(BSTR pc1, LONG state1, BSTR pc2, LONG state2, LONG* result) override {
    if (result == nullptr) return E_POINTER;
    std::vector<std::pair<LONG, zyl::com::ComPtr<IRedundancyNotify>>> sinks;
    {
      std::lock_guard<std::mutex> hold(g_lock);
      // Copied under the lock and called after it, in ascending order of id.
      for (const auto& [id, request] : g_open) sinks.emplace_back(id, request.sink);
    }
    *result = S_OK;
    for (const auto& [id, sink] : sinks) {
      const HRESULT hr = CallSink(sink, id, Text(pc1), state1, Text(pc2), state2);
      // Keeps the first failure and still calls the remaining sinks: S_OK, E_POINTER, E_INVALIDARG
      // end as E_POINTER.
      if (FAILED(hr) && SUCCEEDED(*result)) *result = hr;
    }
    return S_OK;
  }
  // Gives the open ids in ascending order, for example 1 and 3 after 2 was closed. With none open
  // the caller gets an array of no elements, not null, and has to destroy it in either case.
  STDMETHODIMP OpenRequests(SAFEARRAY** ids) override {
    if (ids == nullptr) return E_POINTER;
    std::vector<LONG> open;
    {
      std::lock_guard<std::mutex> hold(g_lock);
      for (const auto& [id, request] : g_open) open.push_back(id);
    }
    SAFEARRAY* out = SafeArrayCreateVector(VT_I4, 0, static_cast<ULONG>(open.size()));
    if (out == nullptr) return E_OUTOFMEMORY;
    for (LONG i = 0; i < static_cast<LONG>(open.size()); ++i)
      SafeArrayPutElement(out, &i, &open[static_cast<size_t>(i)]);
    *ids = out;
    return S_OK;
  }
  // An unknown id yields an empty string with S_OK, so a test can tell a closed request by its
  // empty text. Hosts A and B opened through QueryMaster read "QueryMaster A|B"; through
  // QueryMaster2 the application name follows after another bar.
  STDMETHODIMP Describe(LONG id, BSTR* text) override {
    if (text == nullptr) return E_POINTER;
    std::u16string described;
    {
      std::lock_guard<std::mutex> hold(g_lock);
      auto found = g_open.find(id);
      if (found != g_open.end()) {
        const OpenRequest& r = found->second;
        described = r.runtime ? u"QueryMaster2 " + r.host1 + u"|" + r.host2 + u"|" + r.app
                              : u"QueryMaster " + r.host1 + u"|" + r.host2;
      }
    }
    *text = MakeBstr(described);
    return S_OK;
  }
};

// Only the control class names a type library here, as its interface belongs to the second one.
const zyl::com::ClassEntry kClasses[] = {
    zyl::com::ClassEntryFor<MossgraveDouble>(
        {.clsid = &CLSID_Mossgrave, .description = u"Mossgrave test double"}),
    zyl::com::ClassEntryFor<Mossgrave2Double>(
        {.clsid = &CLSID_Mossgrave2, .description = u"Mossgrave2 test double"}),
    zyl::com::ClassEntryFor<DoubleControl>({.clsid = &CLSID_MossgraveDoubleControl,
                                            .description = u"MossgraveDoubleControl",
                                            .type_lib = &LIBID_MossgraveDoubleLib}),
};

}  // namespace

int main(int argc, char** argv) {
  return zyl::test::RunLocalServerDouble(argc, argv, kClasses, &kMossgraveLibrary,
                                         &kControlLibrary);
}
