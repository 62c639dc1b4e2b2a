// The test doubles of tandrel_double.h: one in-process server library.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "diagnosis/pellwin/tests/tandrel_double.h"
#include "platform/apartment/com_apartment.h"
#include "platform/apartment/global_interface_table.h"
#include "platform/comkit/dual_interface.h"
#include "platform/comkit/inproc_server.h"
#include "platform/comkit/object.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/dispatch.h"
#include "platform/oleaut/safe_array.h"
#include "platform/oleaut/variant.h"
#include "tandrel.h"
#include "tests/doubles/distrib_config_double.h"

namespace pellwin_test {
namespace {

// Both dual-interface doubles take this object as a template argument and the server takes its
// address, so it has to stay a namespace-scope object that outlives them.
const zyl::com::TypeLibrary kTandrelFile{&LIBID_TANDRELLib, 1, 0, u"tandrel.tlb"};

// A registration as the double keeps it.
struct Entry {
  // `info.cookie` is the number the client gets from Connect; `git_cookie` is the double's own key
  // to the sink in the global interface table. Zero means there is nothing left to revoke.
  Registration info;
  DWORD git_cookie = 0;
};

// Everything the doubles share; one lock, one condition for all waits.
struct DoubleState {
  std::mutex lock;
  std::condition_variable changed;
  // An ended registration stays here with `active` false until ResetDoubles, so tests can still
  // look at it.
  std::map<LONG, Entry> registrations;
  // ResetDoubles leaves this running on, so a cookie kept from an earlier test cannot match a
  // later registration in the same process.
  LONG next_cookie = 100;
  int connect_calls = 0;
  int refuse_count = 0;
  HRESULT refuse_result = E_INVALIDARG;
  bool disconnect_hangs = false;
  bool release_hanging = false;
  // Calls waiting inside Disconnect right now, not a total: it falls again as they leave.
  int hanging = 0;
  int disconnect_calls = 0;
  int sink_calls_begun = 0;
  std::vector<LONG> admin_requests;
  std::vector<std::pair<std::u16string, std::u16string>> hosts;
  HostsAnswer hosts_answer = HostsAnswer::kTable;
  int host_queries = 0;

  // The predicate runs with `lock` held, so it reads the fields directly and must not call a
  // function here that takes the lock again. Code that changes a field some predicate tests has to
  // notify `changed`. The result is false if the time runs out with the predicate still false.
  template <typename Predicate>
  bool WaitFor(std::chrono::milliseconds timeout, Predicate predicate) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, timeout, predicate);
  }
};

// One state for the whole process: a registration made through one DoubleRedundancyConnect object
// can be ended through another.
DoubleState& State() {
  static DoubleState state;
  return state;
}

// The double's own thread, in the multithreaded apartment; runs the calls
// into the sinks one after the other.
class Worker {
 public:
  static Worker& Instance() {
    static Worker worker;
    return worker;
  }
  // The thread starts with the first job. Once Shutdown has returned, `m_thread` is empty, so a
  // later Run clears `m_stop` and starts a new thread.
  void Run(std::function<void()> job) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_thread.joinable()) {
      m_stop = false;
      m_thread = std::thread([this] { Loop(); });
    }
    m_jobs.push_back(std::move(job));
    m_wake.notify_one();
  }
  // Jobs already queued still run before the thread ends. The thread is moved out and joined after
  // the lock is left, because Loop needs `m_lock` to take its next job. Without a running thread
  // nothing is joined.
  void Shutdown() {
    std::thread thread;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_stop = true;
      m_wake.notify_one();
      thread = std::move(m_thread);
    }
    if (thread.joinable()) thread.join();
  }

 private:
  void Loop() {
    // The thread must be in an apartment before a job fetches a sink from the global interface
    // table.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> guard(m_lock);
        // No time-out: Shutdown wakes the thread.
        m_wake.wait(guard, [this] { return m_stop || !m_jobs.empty(); });
        // Tests the queue rather than `m_stop`: with two jobs queued at Shutdown, both are run and
        // the third pass ends the loop.
        if (m_jobs.empty()) break;
        job = std::move(m_jobs.front());
        m_jobs.pop_front();
      }
      // Runs without `m_lock`, so other threads can queue jobs while a sink call is blocked.
      job();
    }
    CoUninitialize();
  }

  std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_jobs;
  std::thread m_thread;
  bool m_stop = false;
};

// An unknown or already ended cookie is ignored, so a failed sink call and a Disconnect may both
// end the same registration. The caller must not hold the state's lock, which is taken here.
void EndRegistration(LONG cookie) {
  DWORD git_cookie = 0;
  {
    DoubleState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.registrations.find(cookie);
    if (it == s.registrations.end() || !it->second.info.active) return;
    it->second.info.active = false;
    // Taking the key and leaving zero under the lock lets just one caller revoke it.
    git_cookie = std::exchange(it->second.git_cookie, 0);
    s.changed.notify_all();
  }
  // Revoking can release the sink and so call into other code; the state's lock is no longer held
  // by then.
  if (git_cookie != 0)
    zyl::platform::com::GlobalInterfaceTable()->RevokeInterfaceFromGlobal(git_cookie);
}

// Runs `call` on the sink of `cookie` on the worker thread; a failure ends
// the registration.
HRESULT CallSink(LONG cookie, std::chrono::milliseconds timeout,
                 std::function<HRESULT(ITandrel2*)> call) {
  DWORD git_cookie = 0;
  {
    DoubleState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.registrations.find(cookie);
    // Answered at once; no job is queued for a registration that is not active.
    if (it == s.registrations.end() || !it->second.info.active) return E_INVALIDARG;
    git_cookie = it->second.git_cookie;
  }
  // Shared with the job, which may finish after this function has timed out and returned. For the
  // same reason the job captures by value.
  auto result = std::make_shared<std::promise<HRESULT>>();
  std::future<HRESULT> answer = result->get_future();
  Worker::Instance().Run([=] {
    ITandrel2* sink = nullptr;
    // The registration may have ended since the check above. Its key is then revoked, the lookup
    // fails, and that failure becomes the result without a call to the sink.
    HRESULT hr = zyl::platform::com::GlobalInterfaceTable()->GetInterfaceFromGlobal(
        git_cookie, IID_ITandrel2, reinterpret_cast<void**>(&sink));
    if (SUCCEEDED(hr)) {
      {
        DoubleState& s = State();
        std::lock_guard<std::mutex> guard(s.lock);
        // Counted before the call, so a test can wait until a check is under way while the sink is
        // still blocked in it.
        ++s.sink_calls_begun;
        s.changed.notify_all();
      }
      hr = call(sink);
      sink->Release();
    }
    // Any result but S_OK counts, S_FALSE included. The registration ends before the promise is
    // set, so a caller that has the answer already finds it inactive.
    if (hr != S_OK) EndRegistration(cookie);
    result->set_value(hr);
  });
  // The time includes waiting behind earlier jobs. A time-out does not cancel the job: it keeps
  // the worker busy until the sink returns, and a late failure still ends the registration.
  if (answer.wait_for(timeout) != std::future_status::ready) return RPC_E_TIMEOUT;
  return answer.get();
}

class DoubleRedundancyConnect : public zyl::com::ObjectRoot,
                                public zyl::com::DualInterface<IRedundancyConnect, kTandrelFile> {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IRedundancyConnect>,
                                            zyl::com::ImplementsVia<IDispatch, IRedundancyConnect>>;

  // Counted once the outcome is recorded, so that a waiter sees it.
  STDMETHODIMP Connect(ITandrel2* sink, LONG* cookie, BSTR name, VARIANT* options) override {
    DoubleState& s = State();
    HRESULT hr = Register(sink, cookie, name, options);
    std::lock_guard<std::mutex> guard(s.lock);
    // Refused calls count too. After RefuseConnects(2, hr), three valid Connect calls leave
    // `connect_calls` at 3 but store one registration. This notify also wakes those waiting for a
    // registration, since Register does not notify.
    ++s.connect_calls;
    s.changed.notify_all();
    return hr;
  }
  HRESULT Register(ITandrel2* sink, LONG* cookie, BSTR name, VARIANT* options) {
    DoubleState& s = State();
    std::unique_lock<std::mutex> guard(s.lock);
    if (cookie == nullptr || name == nullptr || sink == nullptr) return E_INVALIDARG;
    // Invalid arguments are rejected before this point and do not use up a refusal.
    if (s.refuse_count > 0) {
      --s.refuse_count;
      return s.refuse_result;
    }
    Entry entry;
    // The number is taken under the lock, so it stays unique although the lock is dropped below.
    // If the table then refuses the sink, the number is simply skipped.
    entry.info.cookie = s.next_cookie++;
    entry.info.name.assign(name, SysStringLen(name));
    if (options != nullptr) {
      entry.info.options_type = options->vt;
      // The value is recorded for VT_I4 alone; for other types a test sees just the type.
      if (options->vt == VT_I4) entry.info.options_value = options->lVal;
    }
    // Registering the sink may call out to it, so the state's lock is not held meanwhile.
    guard.unlock();
    HRESULT hr = zyl::platform::com::GlobalInterfaceTable()->RegisterInterfaceInGlobal(
        sink, IID_ITandrel2, &entry.git_cookie);
    if (FAILED(hr)) return hr;
    guard.lock();
    *cookie = entry.info.cookie;
    // Stored only once the sink is in the table, so CallSink never finds an entry whose key is
    // still missing.
    s.registrations[entry.info.cookie] = entry;
    return S_OK;
  }
  STDMETHODIMP Disconnect(LONG cookie) override {
    DoubleState& s = State();
    {
      std::unique_lock<std::mutex> guard(s.lock);
      // Counted on entry, for unknown cookies as well. WaitForDisconnectCalls can therefore
      // succeed while the call still hangs and the registration is still active.
      ++s.disconnect_calls;
      s.changed.notify_all();
      // The wait gives up the lock, so the other functions keep working meanwhile. After a release
      // `release_hanging` stays true, and later calls pass straight through until
      // SetDisconnectHangs or ResetDoubles clears it.
      if (s.disconnect_hangs) {
        ++s.hanging;
        s.changed.notify_all();
        // Bounded so that a broken test cannot keep the process forever.
        s.changed.wait_for(guard, std::chrono::seconds(30), [&] { return s.release_hanging; });
        --s.hanging;
      }
      // Looked up after the wait, since the registration may have ended in the meantime. The block
      // closes before EndRegistration, which locks the same non-recursive mutex.
      auto it = s.registrations.find(cookie);
      if (it == s.registrations.end() || !it->second.info.active) return E_INVALIDARG;
    }
    EndRegistration(cookie);
    return S_OK;
  }
  // A fixed answer: neither SetState requests nor NotifyState change it.
  STDMETHODIMP GetState(TandrelEnum* state) override {
    if (state == nullptr) return E_INVALIDARG;
    *state = RCE_MASTER;
    return S_OK;
  }
  STDMETHODIMP SuspendHealthCheck(LONG) override { return E_NOTIMPL; }
  STDMETHODIMP ResumeHealthCheck(LONG) override { return E_NOTIMPL; }
  STDMETHODIMP Connect3(ITandrel3*, LONG*, BSTR, VARIANT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetExtendedState(ULONG*) override { return E_NOTIMPL; }
};

class DoubleTandrelContainer : public zyl::com::ObjectRoot,
                               public zyl::com::DualInterface<ITandrelAdmin, kTandrelFile> {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<ITandrelAdmin>,
                                            zyl::com::ImplementsVia<IDispatch, ITandrelAdmin>>;
  STDMETHODIMP ManualFailover() override { return E_NOTIMPL; }
  // Only records the request. No sink is told of a new state; a test does that itself with
  // NotifyState.
  STDMETHODIMP SetState(LONG state) override {
    DoubleState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.admin_requests.push_back(state);
    s.changed.notify_all();
    return S_OK;
  }
  STDMETHODIMP SetEnable(LONG) override { return E_NOTIMPL; }
};

class DoubleDistribConfig : public zyl::com::ObjectRoot, public zyl::test::DistribConfigAdminDouble {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IDistConfAdmin>>;

  STDMETHODIMP GetRedundantHosts(VARIANT* hosts) override {
    DoubleState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // The lock is held until the answer is built, so a waiter woken by this count goes on only
    // after that.
    ++s.host_queries;
    s.changed.notify_all();
    return zyl::test::AnswerRedundantHosts(s.hosts, SharedForm(s.hosts_answer), hosts);
  }

 private:
  // Maps this library's enumeration to the one of the shared double. A value without a case of its
  // own is answered as kTable.
  static zyl::test::HostsAnswer SharedForm(HostsAnswer answer) {
    switch (answer) {
      case HostsAnswer::kFailure:
        return zyl::test::HostsAnswer::kFailure;
      case HostsAnswer::kNotAnArray:
        return zyl::test::HostsAnswer::kNotAnArray;
      case HostsAnswer::kOneColumn:
        return zyl::test::HostsAnswer::kOneColumn;
      case HostsAnswer::kTable:
        break;
    }
    return zyl::test::HostsAnswer::kTable;
  }
};

// The order matters: RedundancyControlClasses hands out the first two entries, so the redundancy
// control's classes must stay in front of DistribConfig.
const zyl::com::ClassEntry kClasses[] = {
    zyl::com::ClassEntryFor<DoubleRedundancyConnect>(
        {.clsid = &CLSID_RedundancyConnect,
         .description = u"RedundancyConnect test double",
         .prog_id = u"Tandrel.RedundancyConnect.1",
         .version_independent_prog_id = u"Tandrel.RedundancyConnect",
         .threading_model = u"Both",
         .type_lib = &LIBID_TANDRELLib,
         .programmable = true}),
    zyl::com::ClassEntryFor<DoubleTandrelContainer>({.clsid = &CLSID_TandrelContainer,
                                                     .description = u"TandrelContainer test double",
                                                     .prog_id = u"TandrelContainer",
                                                     .threading_model = u"Both",
                                                     .type_lib = &LIBID_TANDRELLib,
                                                     .programmable = true}),
    zyl::com::ClassEntryFor<DoubleDistribConfig>({.clsid = &CLSID_DistribConfig,
                                                  .description = u"DistribConfig test double",
                                                  .prog_id = u"DistribConfig.1",
                                                  .version_independent_prog_id = u"DistribConfig",
                                                  .threading_model = u"Both"}),
};

zyl::com::InprocServer g_server(kClasses, &kTandrelFile);

}  // namespace

// Sets the doubles back between tests. `hanging` is left alone because each waiting call lowers it
// itself, and `refuse_result` has no effect while `refuse_count` is zero. The worker thread keeps
// running.
void ResetDoubles() {
  std::vector<DWORD> git_cookies;
  {
    DoubleState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    for (auto& [cookie, entry] : s.registrations) {
      if (entry.git_cookie != 0) git_cookies.push_back(entry.git_cookie);
    }
    s.registrations.clear();
    s.connect_calls = s.disconnect_calls = s.refuse_count = s.host_queries = 0;
    s.sink_calls_begun = 0;
    s.disconnect_hangs = s.release_hanging = false;
    s.admin_requests.clear();
    s.hosts.clear();
    s.hosts_answer = HostsAnswer::kTable;
  }
  // The keys were gathered under the lock but are revoked outside it, as in EndRegistration.
  for (DWORD cookie : git_cookies)
    zyl::platform::com::GlobalInterfaceTable()->RevokeInterfaceFromGlobal(cookie);
}

void ShutdownDoubles() { Worker::Instance().Shutdown(); }

// Replaces what is left of an earlier count; zero ends the refusals.
void RefuseConnects(int count, HRESULT result) {
  DoubleState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.refuse_count = count;
  s.refuse_result = result;
}

// Passing false affects later calls only. Those already waiting need ReleaseHangingDisconnects, or
// their own time limit.
void SetDisconnectHangs(bool hang) {
  DoubleState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.disconnect_hangs = hang;
  s.release_hanging = false;
}

void ReleaseHangingDisconnects() {
  DoubleState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.release_hanging = true;
  s.changed.notify_all();
}

// Copies in cookie order, so oldest first, ended registrations included.
std::vector<Registration> Registrations() {
  DoubleState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  std::vector<Registration> out;
  for (auto& [cookie, entry] : s.registrations) out.push_back(entry.info);
  return out;
}

// Returns at once if a registration is active already, and picks the lowest cookie: with 100 ended
// and 101 and 102 active, `out` gets 101. On a time-out `out` is untouched.
bool WaitForActiveRegistration(Registration* out, std::chrono::milliseconds timeout) {
  DoubleState& s = State();
  return s.WaitFor(timeout, [&] {
    for (auto& [cookie, entry] : s.registrations) {
      if (entry.info.active) {
        *out = entry.info;
        return true;
      }
    }
    return false;
  });
}

// The count runs from the last ResetDoubles and is not used up by waiting; a second wait must ask
// for a higher number.
bool WaitForSinkCallsBegun(int count, std::chrono::milliseconds timeout) {
  DoubleState& s = State();
  return s.WaitFor(timeout, [&] { return s.sink_calls_begun >= count; });
}

int ConnectCalls() {
  DoubleState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.connect_calls;
}

int DisconnectCalls() {
  DoubleState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.disconnect_calls;
}

int HangingDisconnects() {
  DoubleState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.hanging;
}

bool WaitForConnectCalls(int count, std::chrono::milliseconds timeout) {
  DoubleState& s = State();
  return s.WaitFor(timeout, [&] { return s.connect_calls >= count; });
}

bool WaitForDisconnectCalls(int count, std::chrono::milliseconds timeout) {
  DoubleState& s = State();
  return s.WaitFor(timeout, [&] { return s.disconnect_calls >= count; });
}

// Needs `count` calls waiting at the same moment, unlike the running totals of the other waits.
bool WaitForHangingDisconnects(int count, std::chrono::milliseconds timeout) {
  DoubleState& s = State();
  return s.WaitFor(timeout, [&] { return s.hanging >= count; });
}

HRESULT RunHealthCheck(LONG cookie, std::u16string* text, std::chrono::milliseconds timeout) {
  // Owned jointly with the job, which may still write the text after a time-out. That is why the
  // text is not read in that case and `text` keeps its old value.
  auto reason = std::make_shared<std::u16string>();
  HRESULT hr = CallSink(cookie, timeout, [reason](ITandrel2* sink) {
    VARIANT reserved;
    VariantInit(&reserved);
    HRESULT result = sink->HealthCheck(&reserved);
    if (reserved.vt == VT_BSTR && reserved.bstrVal != nullptr) {
      // Copied before VariantClear frees the string, and by length, so embedded nulls survive.
      reason->assign(reserved.bstrVal, SysStringLen(reserved.bstrVal));
    }
    VariantClear(&reserved);
    return result;
  });
  if (text != nullptr && hr != RPC_E_TIMEOUT) *text = *reason;
  return hr;
}

// The same check made through IDispatch, as a late-bound client would do it: look up the name,
// then Invoke.
HRESULT RunHealthCheckByName(LONG cookie, std::u16string* text, std::chrono::milliseconds timeout) {
  auto reason = std::make_shared<std::u16string>();
  HRESULT hr = CallSink(cookie, timeout, [reason](ITandrel2* sink) {
    IDispatch* dispatch = nullptr;
    HRESULT result = sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
    if (FAILED(result)) return result;
    OLECHAR name[] = u"HealthCheck";
    LPOLESTR names[] = {name};
    DISPID id = 0;
    result = dispatch->GetIDsOfNames(GUID_NULL, names, 1, 0, &id);
    if (SUCCEEDED(result)) {
      VARIANT reserved;
      VariantInit(&reserved);
      VARIANT argument;
      VariantInit(&argument);
      // Passed by reference so that the method can write its text into `reserved`.
      argument.vt = VT_VARIANT | VT_BYREF;
      argument.pvarVal = &reserved;
      DISPPARAMS params{&argument, nullptr, 1, 0};
      EXCEPINFO exception{};
      UINT bad_argument = 0;
      result = dispatch->Invoke(id, GUID_NULL, 0, DISPATCH_METHOD, &params, nullptr, &exception,
                                &bad_argument);
      // The method's own failure comes back inside the exception record.
      if (result == DISP_E_EXCEPTION) result = exception.scode;
      if (reserved.vt == VT_BSTR && reserved.bstrVal != nullptr) {
        reason->assign(reserved.bstrVal, SysStringLen(reserved.bstrVal));
      }
      VariantClear(&reserved);
      // The strings of a filled exception record belong to the caller; SysFreeString accepts the
      // null ones.
      SysFreeString(exception.bstrSource);
      SysFreeString(exception.bstrDescription);
      SysFreeString(exception.bstrHelpFile);
    }
    dispatch->Release();
    return result;
  });
  if (text != nullptr && hr != RPC_E_TIMEOUT) *text = *reason;
  return hr;
}

// The number is cast unchecked, so a test can also send a state outside the enumeration. As with a
// check, an answer other than S_OK ends the registration.
HRESULT NotifyState(LONG cookie, int state, std::chrono::milliseconds timeout) {
  return CallSink(cookie, timeout, [state](ITandrel2* sink) {
    return sink->StateNotification(static_cast<TandrelEnum>(state));
  });
}

std::vector<LONG> AdminStateRequests() {
  DoubleState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.admin_requests;
}

bool WaitForAdminRequests(size_t count, std::chrono::milliseconds timeout) {
  DoubleState& s = State();
  return s.WaitFor(timeout, [&] { return s.admin_requests.size() >= count; });
}

void SetRedundantHosts(std::vector<std::pair<std::u16string, std::u16string>> pairs) {
  DoubleState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.hosts = std::move(pairs);
}

void SetHostsAnswer(HostsAnswer answer) {
  DoubleState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.hosts_answer = answer;
}

int RedundantHostQueries() {
  DoubleState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.host_queries;
}

bool WaitForRedundantHostQueries(int count, std::chrono::milliseconds timeout) {
  DoubleState& s = State();
  return s.WaitFor(timeout, [&] { return s.host_queries >= count; });
}

// Leaves out DistribConfig, which the local-server tests keep in their own process. The span
// points into the static table and stays valid.
std::span<const zyl::com::ClassEntry> RedundancyControlClasses() {
  return std::span<const zyl::com::ClassEntry>(kClasses).first(2);
}

}  // namespace pellwin_test

// Stands at global scope for the exported entry points, and in this source file because `g_server`
// has internal linkage.
ZYL_COM_INPROC_SERVER_EXPORTS(pellwin_test::g_server)
