// The redundancy-control double as a local server: the classes
// RedundancyConnect and TandrelContainer of the double library, plus
// TandrelDoubleControl through which a test in another process drives them.
// "-RegServer" registers the three classes and both type libraries,
// "-UnregServer" removes them, anything else (as "-Embedding") serves in
// the multithreaded apartment until the last object goes.
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "diagnosis/pellwin/tests/tandrel_double.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/comkit/local_server.h"
#include "platform/comkit/object.h"
#include "platform/comkit/registration.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "platform/remoting/remoting.h"
#include "tandrel.h"
#include "tandrel_double_control.h"
#include "tests/support/local_server_double.h"

namespace {

using std::chrono::milliseconds;

const zyl::com::TypeLibrary kTandrelLibrary{&LIBID_TANDRELLib, 1, 0, u"tandrel.tlb"};
const zyl::com::TypeLibrary kControlLibrary{&LIBID_TandrelDoubleLib, 1, 0,
                                            u"tandrel_double_control.tlb"};

// A negative timeout from the client counts as zero: -5 gives 0 ms, while 250 stays 250 ms.
milliseconds Timeout(LONG ms) { return milliseconds(ms > 0 ? ms : 0); }

VARIANT_BOOL Bool(bool value) { return value ? VARIANT_TRUE : VARIANT_FALSE; }

// The length is passed explicitly, so a null character inside the text does not cut it short. The
// caller of the interface method owns the BSTR and frees it.
BSTR MakeBstr(const std::u16string& text) {
  return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

// Each method checks its out pointers, forwards to the double library and converts the answer to
// automation types. The object has no state of its own, so all instances in this process drive the
// same double. A wait that runs out is reported in different ways: as RPC_E_TIMEOUT, as
// VARIANT_FALSE with S_OK, or inside the result argument.
class DoubleControl : public zyl::com::ObjectRoot, public ITandrelDoubleControl {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<ITandrelDoubleControl>>;

  STDMETHODIMP ServerPid(LONG* pid) override {
    if (pid == nullptr) return E_POINTER;
    *pid = static_cast<LONG>(getpid());
    return S_OK;
  }
  STDMETHODIMP WaitForRegistration(LONG timeout_ms, LONG* cookie, BSTR* name,
                                   LONG* options_type) override {
    if (cookie == nullptr || name == nullptr || options_type == nullptr) return E_POINTER;
    pellwin_test::Registration found;
    if (!pellwin_test::WaitForActiveRegistration(&found, Timeout(timeout_ms)))
      return RPC_E_TIMEOUT;
    *cookie = found.cookie;
    *name = MakeBstr(found.name);
    *options_type = found.options_type;
    return S_OK;
  }
  // An unknown cookie and an ended registration both give VARIANT_FALSE with S_OK; the client
  // cannot tell them apart here.
  STDMETHODIMP IsRegistered(LONG cookie, VARIANT_BOOL* active) override {
    if (active == nullptr) return E_POINTER;
    bool found = false;
    for (const pellwin_test::Registration& r : pellwin_test::Registrations()) {
      if (r.cookie == cookie) found = r.active;
    }
    *active = Bool(found);
    return S_OK;
  }
  // The return value tells whether an answer came back, and *result carries that answer. An
  // unknown cookie therefore yields S_OK with E_INVALIDARG in *result.
  STDMETHODIMP RunHealthCheck(LONG cookie, LONG timeout_ms, LONG* result, BSTR* text) override {
    if (result == nullptr || text == nullptr) return E_POINTER;
    std::u16string reason;
    HRESULT hr = pellwin_test::RunHealthCheck(cookie, &reason, Timeout(timeout_ms));
    // On a timeout neither out argument is written.
    if (hr == RPC_E_TIMEOUT) return hr;
    *result = hr;
    *text = MakeBstr(reason);
    return S_OK;
  }
  STDMETHODIMP StartHealthCheck(LONG cookie) override {
    // A zero wait: the worker thread makes the call on its own.
    HRESULT hr = pellwin_test::RunHealthCheck(cookie, nullptr, milliseconds(0));
    // With a zero wait a timeout is the expected outcome and means the check is under way, so it
    // becomes S_OK. Other failures, such as E_INVALIDARG for an unknown cookie, go back to the
    // client.
    return hr == RPC_E_TIMEOUT || SUCCEEDED(hr) ? S_OK : hr;
  }
  STDMETHODIMP WaitForChecksBegun(LONG count, LONG timeout_ms, VARIANT_BOOL* begun) override {
    if (begun == nullptr) return E_POINTER;
    *begun = Bool(pellwin_test::WaitForSinkCallsBegun(count, Timeout(timeout_ms)));
    return S_OK;
  }
  // Unlike RunHealthCheck, a timeout also arrives in *result, with S_OK as the return value.
  STDMETHODIMP NotifyState(LONG cookie, LONG state, LONG timeout_ms, LONG* result) override {
    if (result == nullptr) return E_POINTER;
    *result = pellwin_test::NotifyState(cookie, state, Timeout(timeout_ms));
    return S_OK;
  }
  STDMETHODIMP WaitForDisconnectCalls(LONG count, LONG timeout_ms, VARIANT_BOOL* seen) override {
    if (seen == nullptr) return E_POINTER;
    *seen = Bool(pellwin_test::WaitForDisconnectCalls(count, Timeout(timeout_ms)));
    return S_OK;
  }
  STDMETHODIMP SetDisconnectHangs(VARIANT_BOOL hang) override {
    // Comparing with VARIANT_FALSE accepts any nonzero value as true, including 1, although
    // VARIANT_TRUE is -1.
    pellwin_test::SetDisconnectHangs(hang != VARIANT_FALSE);
    return S_OK;
  }
  STDMETHODIMP WaitForHangingDisconnects(LONG count, LONG timeout_ms,
                                         VARIANT_BOOL* seen) override {
    if (seen == nullptr) return E_POINTER;
    *seen = Bool(pellwin_test::WaitForHangingDisconnects(count, Timeout(timeout_ms)));
    return S_OK;
  }
  STDMETHODIMP AdminRequests(LONG count, LONG timeout_ms, SAFEARRAY** states) override {
    if (states == nullptr) return E_POINTER;
    // The outcome of the wait is ignored: after a timeout the client gets the requests recorded so
    // far. A negative count becomes 0, since the cast to size_t would turn it into a huge number.
    pellwin_test::WaitForAdminRequests(count > 0 ? static_cast<size_t>(count) : 0,
                                       Timeout(timeout_ms));
    std::vector<LONG> requests = pellwin_test::AdminStateRequests();
    // With no requests this is an array of zero elements, not a null pointer. The client destroys
    // the array.
    SAFEARRAY* out = SafeArrayCreateVector(VT_I4, 0, static_cast<ULONG>(requests.size()));
    if (out == nullptr) return E_OUTOFMEMORY;
    for (LONG i = 0; i < static_cast<LONG>(requests.size()); ++i)
      SafeArrayPutElement(out, &i, &requests[static_cast<size_t>(i)]);
    *states = out;
    return S_OK;
  }
};

// The span is only a view of the library's entries, so they are copied into a vector that can take
// the control class as well.
std::vector<zyl::com::ClassEntry> Classes() {
  std::span<const zyl::com::ClassEntry> control = pellwin_test::RedundancyControlClasses();
  std::vector<zyl::com::ClassEntry> classes(control.begin(), control.end());
  classes.push_back(zyl::com::ClassEntryFor<DoubleControl>(
      {.clsid = &CLSID_TandrelDoubleControl,
       .description = u"TandrelDoubleControl",
       .type_lib = &LIBID_TandrelDoubleLib}));
  return classes;
}

}  // namespace

int main(int argc, char** argv) {
  // Kept in a local so that the entries outlive the serving call below.
  const std::vector<zyl::com::ClassEntry> classes = Classes();
  return zyl::test::RunLocalServerDouble(argc, argv, classes, &kTandrelLibrary, &kControlLibrary);
}
