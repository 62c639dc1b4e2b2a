// Object registries, the shared event and the notification queue.
#include <condition_variable>

#include "platform/base/handle_table.h"
#include "platform/kernel/wait.h"
#include "platform/module/module.h"
#include "proxystub/core/generic_notify.h"
#include "proxystub/core/generic_sync_event.h"
#include "proxystub/core/unique_guids.h"
#include "proxystub/tests/ferrox_test_util.h"

namespace ferrox_test {
namespace {

// Stands in for a registered object and counts what the registry does to it. Release deletes
// nothing because the entries live on the stack. The count starts at 1 for the test, so any excess
// over 1 is a reference held by the registry or returned by it.
class Entry {
 public:
  ULONG AddRef() { return ++refs; }
  ULONG Release() { return --refs; }
  void Detach() { ++detached; }
  void Disconnect() { ++disconnected; }
  int refs = 1;
  int detached = 0;
  int disconnected = 0;
};

// The fixed last eight bytes keep each result different from the null GUID, which Add refuses.
GUID Id(uint32_t n) { return GUID{n, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}}; }

TEST(UniqueGuids, AddFindTakeRemove) {
  auto registry = ComPtr<UniqueGuids<Entry>>::Attach(new UniqueGuids<Entry>());
  Entry a, b;
  EXPECT_EQ(registry->Add(&a, GUID{}), E_FAIL);
  EXPECT_EQ(registry->Add(nullptr, Id(1)), E_FAIL);
  EXPECT_EQ(a.refs, 1);  // a refused entry takes no reference
  ASSERT_EQ(registry->Add(&a, Id(1)), S_OK);
  ASSERT_EQ(registry->Add(&b, Id(2)), S_OK);
  EXPECT_EQ(a.refs, 2);
  // Find returns the entry with an added reference that the caller must release: the count goes
  // from 2 to 3 and back to 2.
  Entry* found = registry->Find(Id(1));
  EXPECT_EQ(found, &a);
  EXPECT_EQ(a.refs, 3);
  found->Release();
  EXPECT_EQ(registry->Find(Id(3)), nullptr);
  EXPECT_EQ(registry->Take(Id(2)), &b);
  EXPECT_EQ(b.refs, 2);  // the entry's reference passed to the caller
  EXPECT_EQ(registry->Take(Id(2)), nullptr);
  b.Release();
  EXPECT_EQ(registry->Remove(Id(7)), kNotFound);
  EXPECT_EQ(registry->Remove(Id(1)), S_OK);
  // Unlike Take, Remove releases the registry's reference itself, so just the test's own is left.
  EXPECT_EQ(a.refs, 1);
}

TEST(UniqueGuids, CancelAndDisconnectEmptyTheListFirst) {
  auto registry = ComPtr<UniqueGuids<Entry>>::Attach(new UniqueGuids<Entry>());
  Entry a, b;
  registry->Add(&a, Id(1));
  registry->Add(&b, Id(2));
  registry->CancelAll();
  EXPECT_EQ(registry->size(), 0u);
  EXPECT_EQ(a.detached + b.detached, 2);
  EXPECT_EQ(a.refs + b.refs, 2);
  // The registry can be filled again after CancelAll. DisconnectAll then calls Disconnect on the
  // entry, where CancelAll called Detach, and releases it too.
  registry->Add(&a, Id(1));
  registry->DisconnectAll();
  EXPECT_EQ(a.disconnected, 1);
  EXPECT_EQ(a.refs, 1);
}

TEST(GenericSyncEvent, HandleKeepsTheEventAlive) {
  auto* event = new CGenericSyncEvent();
  // GetHandle adds a reference for whoever waits on the handle. The event now has two, and the
  // handle stays usable until the second Release at the end of the test.
  HANDLE h = event->GetHandle();
  ASSERT_NE(h, nullptr);
  event->Release();  // the waiter's reference keeps it
  // A timeout of 0 only asks for the state, so no wait here can block the test.
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  event->Set();
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  event->Reset();
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  event->Release();
}

// A sink that records what it is sent. With answers set to false it still answers IID_IUnknown but
// refuses IID_IQvGenericInfo, like an object that can be registered but has no interface to
// receive with.
class Sink : public IQvGenericInfo {
 public:
  explicit Sink(bool answers) : answers_(answers) {}
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (iid == IID_IUnknown || (answers_ && iid == IID_IQvGenericInfo)) {
      *out = this;
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  STDMETHODIMP OnGenericInfo(ULONG state, VARIANT* value) override {
    // Notifications arrive on the queue's thread while the test thread waits in WaitFor, so both
    // take the lock before they touch seen.
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(std::to_string(state) + ":" + (value ? ShowVariant(*value) : "none"));
    cv.notify_all();
    return S_OK;
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    // The condition is checked before waiting as well, so a notification that came earlier isn't
    // missed. After ten seconds it gives up and returns false instead of hanging the test.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= n; });
  }
  std::atomic<ULONG> refs{1};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;

 private:
  bool answers_;
};

TEST(GenericNotify, DeliversToTheSinksThatAnswerAndEndsItsThread) {
  Sink deaf(false), listener(true);
  auto* queue = new CGenericNotify();
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_I4;
  value.lVal = 12;
  EXPECT_EQ(queue->Post(0, 1, &value), S_OK);  // before any Register: nothing
  EXPECT_EQ(queue->Unregister(0, &listener), E_UNEXPECTED);
  // Registering succeeds even for a sink that can't receive. It is put in ahead of the listener,
  // so its refusal must not keep the values from the next sink.
  ASSERT_EQ(queue->Register(0, &deaf), S_OK);
  ASSERT_EQ(queue->Register(0, &listener), S_OK);
  EXPECT_EQ(listener.refs, 2u);
  queue->Post(0, 2, &value);
  queue->Post(0, 0, nullptr);
  ASSERT_TRUE(listener.WaitFor(2));
  // The value posted with state 1 came before any Register and is not listed. The null value
  // posted with state 0 arrives as an empty VARIANT, which is why the text is "vt0:" and not
  // "none".
  EXPECT_EQ(listener.seen, (std::vector<std::string>{"2:" + ShowVariant(value), "0:vt0:"}));
  EXPECT_EQ(queue->Unregister(0, &listener), S_OK);
  EXPECT_EQ(listener.refs, 1u);
  queue->Release();
  // The deaf sink was never unregistered, so releasing the queue must give back its reference.
  EXPECT_EQ(deaf.refs, 1u);
  // The sinks live on this test's stack, so the thread has to be gone before the test returns.
  EXPECT_TRUE(WaitForNotificationThreads(10000));  // the queue's thread has ended
}

}  // namespace
}  // namespace ferrox_test

namespace ferrox_test {
namespace {

// The in-process server library and its exports.
TEST(FerroxModule, ExportsAnswerForTheirEmptyClassTable) {
  HMODULE module = LoadLibraryW(u"Ferrox_x64.dll");
  ASSERT_NE(module, nullptr);
  using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
  using CanUnload = HRESULT (*)();
  auto get = reinterpret_cast<GetClassObject>(GetProcAddress(module, "DllGetClassObject"));
  auto can_unload = reinterpret_cast<CanUnload>(GetProcAddress(module, "DllCanUnloadNow"));
  ASSERT_NE(get, nullptr);
  ASSERT_NE(can_unload, nullptr);
  // A non-null start value shows that the failing call sets the pointer to null rather than
  // leaving it alone.
  void* factory = reinterpret_cast<void*>(0x1);
  // An interface's IID serves as a class ID that the table does not contain.
  EXPECT_EQ(get(IID_IFerroxProbe, IID_IUnknown, &factory), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(factory, nullptr);
  EXPECT_EQ(can_unload(), S_OK);
  FreeLibrary(module);
}

}  // namespace
}  // namespace ferrox_test
