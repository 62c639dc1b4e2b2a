// The redundancy mux client as a multiplexer uses it: loaded as an
// in-process server, talking to the redundancy state server's double in a
// process of its own (a local server started on demand), which the test
// drives through the double's control object.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/debug_output.h"
#include "mossgrave.h"
#include "mossgrave_double_control.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/utf.h"
#include "platform/com/type_lib_registration.h"
#include "platform/comkit/com_ptr.h"
#include "platform/comkit/object.h"
#include "platform/kernel/message_queue.h"
#include "platform/kernel/thread_id.h"
#include "platform/module/module.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/dispatch.h"
#include "platform/oleaut/safe_array.h"
#include "platform/oleaut/variant.h"
#include "platform/registry/registry_api.h"
#include "redundancy/thistow/tests/multiplexer_double.h"
#include "redundancy/thistow/tests/pump.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"
#include "thistow.h"

namespace {

using namespace std::chrono_literals;
using zyl::com::ComPtr;

constexpr auto kWait = zyl::test::kDefaultWait;

// Owns a BSTR for a call.
class Str {
 public:
  explicit Str(const char16_t* text) : bstr_(text == nullptr ? nullptr : SysAllocString(text)) {}
  ~Str() { SysFreeString(bstr_); }
  Str(const Str&) = delete;
  Str& operator=(const Str&) = delete;
  operator BSTR() const { return bstr_; }

 private:
  BSTR bstr_;
};

std::u16string Text(BSTR text) {
  std::u16string out = text == nullptr ? u"" : std::u16string(text, SysStringLen(text));
  SysFreeString(text);
  return out;
}

// The debugger output of this process while a test runs.
std::mutex g_output_lock;
std::vector<std::string> g_output;

void CaptureOutput(const WCHAR* text) {
  std::lock_guard<std::mutex> hold(g_output_lock);
  g_output.push_back(zyl::platform::Utf16ToUtf8Lossy(text));
}

bool OutputHas(const std::string& part) {
  std::lock_guard<std::mutex> hold(g_output_lock);
  for (const std::string& line : g_output)
    if (line.find(part) != std::string::npos) return true;
  return false;
}

bool OutputLineStartsWith(const std::string& start, const std::string& then = "") {
  std::lock_guard<std::mutex> hold(g_output_lock);
  for (const std::string& line : g_output)
    if (line.rfind(start, 0) == 0 && line.find(then, start.size()) != std::string::npos) return true;
  return false;
}

// The multiplexer's side: what it was told, and on which thread.
class Multiplexer : public zyl::test::MultiplexerDouble {
 public:
  struct Told {
    LONG id;
    int value;
    DWORD thread;
  };

  // Runs after each value is recorded, on the calling thread. Set before
  // the first Init.
  std::function<void(LONG id, int value)> on_told;

  std::vector<Told> told() {
    std::lock_guard<std::mutex> hold(lock_);
    return told_;
  }
  std::vector<int> values() {
    std::vector<int> out;
    for (const Told& t : told()) out.push_back(t.value);
    return out;
  }

 private:
  void OnTold(LONG id, int value) override {
    std::function<void(LONG, int)> then;
    {
      std::lock_guard<std::mutex> hold(lock_);
      told_.push_back({id, value, GetCurrentThreadId()});
      then = on_told;
    }
    if (then) then(id, value);
  }

 private:
  std::mutex lock_;
  std::vector<Told> told_;
};

ComPtr<Multiplexer> NewMultiplexer() {
  HRESULT hr = S_OK;
  return ComPtr<Multiplexer>::Attach(zyl::com::Object<Multiplexer>::New(nullptr, &hr));
}

enum class Context { kRuntime, kCS };

// One Init call of the client in the given context (the apartment decides
// the mode), or InitMTA.
HRESULT Open(IQvRedundancyMuxClient* client, Context context, bool init_mta, IUnknown* multiplexer,
             const char16_t* host1, const char16_t* host2, const char16_t* preferred,
             QvMossgraveEnum* initial, LONG* id) {
  Str h1(host1), h2(host2), pref(preferred);
  if (init_mta) {
    ComPtr<IQvRedundancyMuxClientMTA> mta;
    HRESULT hr = client->QueryInterface(IID_IQvRedundancyMuxClientMTA, mta.out_void());
    if (FAILED(hr)) return hr;
    Str name(u"");
    return mta->InitMTA(multiplexer, context == Context::kRuntime ? InitMTA_RT : InitMTA_CS, name,
                        h1, h2, pref, initial, id);
  }
  if (context == Context::kRuntime) return client->Init(multiplexer, h1, h2, pref, initial, id);
  ComPtr<IQvRedundancyMuxClientCS> cs;
  HRESULT hr = client->QueryInterface(IID_IQvRedundancyMuxClientCS, cs.out_void());
  if (FAILED(hr)) return hr;
  return cs->InitCS(multiplexer, h1, h2, pref, initial, id);
}

HRESULT Close(IQvRedundancyMuxClient* client, Context context, LONG id) {
  if (context == Context::kRuntime) return client->ReleaseNotification(id);
  ComPtr<IQvRedundancyMuxClientCS> cs;
  HRESULT hr = client->QueryInterface(IID_IQvRedundancyMuxClientCS, cs.out_void());
  if (FAILED(hr)) return hr;
  return cs->ReleaseNotificationCS(id);
}

class MuxClientTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    library_ = LoadLibraryA("Thistow");
    ASSERT_NE(library_, nullptr);
    auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(library_, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
    // Waits of the requests: max(MaxSuppress, 2) x SyncTimeout = 2 s.
    WriteSetting(u"SyncTimeout", 1000);
    WriteSetting(u"MaxSuppress", 0);
    {
      std::lock_guard<std::mutex> hold(g_output_lock);
      g_output.clear();
    }
    previous_output_ = zyl::SetDebugOutputSink(&CaptureOutput);
  }
  void TearDown() override {
    control_.reset();
    if (server_pid_ != 0) {
      EXPECT_TRUE(zyl::test::WaitUntil([&] { return ::kill(server_pid_, 0) != 0; }, kWait))
          << "the server's double did not end";
    }
    zyl::SetDebugOutputSink(previous_output_);
    if (HasFailure()) {
      std::lock_guard<std::mutex> hold(g_output_lock);
      for (const std::string& line : g_output)
        std::fprintf(stderr, "debug output: %s", line.c_str());
    }
    if (library_ != nullptr) FreeLibrary(library_);
    CoUninitialize();
    InstanceTest::TearDown();
  }

  static void WriteSetting(const char16_t* name, DWORD value) {
    ASSERT_EQ(
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"Software\\HALVORN\\Redundancy\\Mossgrave\\Settings",
                        name, REG_DWORD, &value, sizeof value),
        ERROR_SUCCESS);
  }

  static void RegisterDouble() {
    auto reg = zyl::test::ChildProcess::StartProgram(MOSSGRAVE_DOUBLE_SERVER, {"-RegServer"});
    ASSERT_EQ(reg.Wait(kWait), 0);
  }

  // Registers and starts the double and keeps its control object.
  void StartDouble() {
    ASSERT_NO_FATAL_FAILURE(RegisterDouble());
    ConnectDouble();
  }

  // Starts the registered double (or finds it running) and keeps its
  // control object.
  void ConnectDouble() {
    ASSERT_EQ(CoCreateInstance(CLSID_MossgraveDoubleControl, nullptr, CLSCTX_LOCAL_SERVER,
                               IID_IMossgraveDoubleControl, control_.out_void()),
              S_OK);
    LONG pid = 0;
    ASSERT_EQ(control_->ServerPid(&pid), S_OK);
    server_pid_ = pid;
  }

  HRESULT CanUnloadNow() const {
    auto can_unload = reinterpret_cast<HRESULT (*)()>(GetProcAddress(library_, "DllCanUnloadNow"));
    return can_unload == nullptr ? E_NOTIMPL : can_unload();
  }

  static ComPtr<IQvRedundancyMuxClient> NewClient() {
    ComPtr<IQvRedundancyMuxClient> client;
    EXPECT_EQ(CoCreateInstance(CLSID_QvRedundancyMuxClient, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IQvRedundancyMuxClient, client.out_void()),
              S_OK);
    return client;
  }

  std::vector<LONG> OpenAtServer() {
    std::vector<LONG> ids;
    SAFEARRAY* array = nullptr;
    if (FAILED(control_->OpenRequests(&array)) || array == nullptr) return ids;
    LONG upper = -1;
    SafeArrayGetUBound(array, 1, &upper);
    for (LONG i = 0; i <= upper; ++i) {
      LONG id = 0;
      SafeArrayGetElement(array, &i, &id);
      ids.push_back(id);
    }
    SafeArrayDestroy(array);
    return ids;
  }

  std::u16string Describe(LONG id) {
    BSTR text = nullptr;
    EXPECT_EQ(control_->Describe(id, &text), S_OK);
    return Text(text);
  }

  LONG Notify(LONG id, const char16_t* pc1, LONG s1, const char16_t* pc2, LONG s2) {
    Str b1(pc1), b2(pc2);
    LONG result = E_UNEXPECTED;
    EXPECT_EQ(control_->Notify(id, b1, s1, b2, s2, &result), S_OK);
    return result;
  }

  HMODULE library_ = nullptr;
  ComPtr<IMossgraveDoubleControl> control_;
  pid_t server_pid_ = 0;
  zyl::DebugOutputSink previous_output_ = nullptr;
};

struct ModeCase {
  const char* name;
  Context context;
  bool init_mta;
  const char16_t* registered_as;  // what the server saw
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(Context c, std::ostream* os) { *os << (c == Context::kRuntime ? "RT" : "CS"); }

class MultithreadedModeTest : public MuxClientTest,
                              public ::testing::WithParamInterface<ModeCase> {};

// From a thread of the multithreaded apartment every Init takes the
// multithreaded mode: a pair is handled on the thread that brings it,
// before the server's call returns.
TEST_P(MultithreadedModeTest, PairsAreHandledOnTheDeliveringThread) {
  const ModeCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartDouble());
  ComPtr<IQvRedundancyMuxClient> client = NewClient();
  ASSERT_TRUE(client);
  ComPtr<Multiplexer> mux = NewMultiplexer();
  QvMossgraveEnum initial = QVREDUNDANCYNOTIFY_UNINITIALIZED;
  LONG id = 0;
  ASSERT_EQ(
      Open(client.get(), c.context, c.init_mta, mux.get(), u"HOSTA", u"HOSTB", u"", &initial, &id),
      S_OK);
  EXPECT_NE(id, 0);
  EXPECT_EQ(initial, QVREDUNDANCYNOTIFY_PC1);  // the double's first pair: MASTER, STANDBY
  EXPECT_EQ(Describe(id), c.registered_as);

  // The hosts swap roles: FAULT first, then the other host.
  EXPECT_EQ(Notify(id, u"HOSTA", RSE_STANDBY, u"HOSTB", RSE_MASTER), S_OK);
  const std::vector<Multiplexer::Told> told = mux->told();
  ASSERT_EQ(told.size(), 3u);
  EXPECT_EQ(told[0].value, QVREDUNDANCYNOTIFY_PC1);
  EXPECT_EQ(told[1].value, QVREDUNDANCYNOTIFY_FAULT);
  EXPECT_EQ(told[2].value, QVREDUNDANCYNOTIFY_PC2);
  EXPECT_EQ(told[2].id, id);
  EXPECT_NE(told[2].thread, GetCurrentThreadId());

  // A notification naming the hosts the other way round is turned round.
  EXPECT_EQ(Notify(id, u"hostb", RSE_FAULT, u"hosta", RSE_MASTER), S_OK);
  EXPECT_EQ(mux->values().back(), QVREDUNDANCYNOTIFY_PC1);

  if (c.init_mta) {
    ComPtr<IQvRedundancyMuxClientMTA> mta;
    ASSERT_EQ(client->QueryInterface(IID_IQvRedundancyMuxClientMTA, mta.out_void()), S_OK);
    const LONG context = c.context == Context::kRuntime ? InitMTA_RT : InitMTA_CS;
    EXPECT_EQ(mta->ReleaseNotificationMTA(id, context), S_OK);
    EXPECT_EQ(mta->ReleaseNotificationMTA(id, context), E_FAIL);
  } else {
    EXPECT_EQ(Close(client.get(), c.context, id), S_OK);
    EXPECT_EQ(Close(client.get(), c.context, id), E_FAIL);
  }
  EXPECT_TRUE(OpenAtServer().empty());
  const size_t before = mux->told().size();
  EXPECT_EQ(Notify(id, u"HOSTA", RSE_STANDBY, u"HOSTB", RSE_MASTER), E_INVALIDARG);
  EXPECT_EQ(mux->told().size(), before);
  client.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Mux, MultithreadedModeTest,
    ::testing::Values(
        ModeCase{"Init", Context::kRuntime, false, u"QueryMaster2 HOSTA|HOSTB|OstlinRT"},
        ModeCase{"InitCS", Context::kCS, false, u"QueryMaster HOSTA|HOSTB"},
        ModeCase{"InitMTA_RT", Context::kRuntime, true, u"QueryMaster2 HOSTA|HOSTB|OstlinRT"},
        ModeCase{"InitMTA_CS", Context::kCS, true, u"QueryMaster HOSTA|HOSTB"}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

bool PumpUntil(const std::function<bool()>& done) { return zyl::test::PumpUntil(done, kWait); }

class ApartmentModeTest : public MuxClientTest, public ::testing::WithParamInterface<Context> {};

// Init on a single-threaded thread: the multiplexer is called on that
// thread only, and only while it pumps.
TEST_P(ApartmentModeTest, PairsReachTheInitThreadOnlyWhileItPumps) {
  const Context context = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartDouble());
  ComPtr<Multiplexer> mux = NewMultiplexer();
  std::promise<LONG> opened;
  std::promise<void> pump;
  std::promise<std::vector<HRESULT>> released;
  DWORD sta_thread = 0;
  std::thread sta([&] {
    sta_thread = GetCurrentThreadId();
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    {
      ComPtr<IQvRedundancyMuxClient> client = NewClient();
      QvMossgraveEnum initial = QVREDUNDANCYNOTIFY_UNINITIALIZED;
      LONG id = 0;
      HRESULT hr = client ? Open(client.get(), context, false, mux.get(), u"HOSTA", u"HOSTB", u"",
                                 &initial, &id)
                          : E_FAIL;
      opened.set_value(SUCCEEDED(hr) && initial == QVREDUNDANCYNOTIFY_PC1 ? id : 0);
      if (SUCCEEDED(hr)) {
        // Not pumping until the test says so.
        pump.get_future().wait_for(kWait);
        PumpUntil([&] { return mux->told().size() >= 3; });
        released.set_value({Close(client.get(), context, id), Close(client.get(), context, id)});
      }
    }
    CoUninitialize();
  });
  std::future<LONG> opened_id = opened.get_future();
  ASSERT_EQ(opened_id.wait_for(kWait), std::future_status::ready);
  const LONG id = opened_id.get();
  if (id == 0) {
    sta.join();
    FAIL() << "Init failed or reported another first value";
  }
  EXPECT_EQ(Describe(id), context == Context::kRuntime ? u"QueryMaster2 HOSTA|HOSTB|OstlinRT"
                                                       : u"QueryMaster HOSTA|HOSTB");
  EXPECT_EQ(Notify(id, u"HOSTA", RSE_STANDBY, u"HOSTB", RSE_MASTER), S_OK);
  EXPECT_EQ(mux->told().size(), 1u) << "called back although the thread did not pump";
  pump.set_value();
  std::future<std::vector<HRESULT>> results = released.get_future();
  ASSERT_EQ(results.wait_for(kWait), std::future_status::ready);
  sta.join();
  const std::vector<Multiplexer::Told> told = mux->told();
  ASSERT_EQ(told.size(), 3u);
  EXPECT_EQ(told[0].value, QVREDUNDANCYNOTIFY_PC1);
  EXPECT_EQ(told[1].value, QVREDUNDANCYNOTIFY_FAULT);
  EXPECT_EQ(told[2].value, QVREDUNDANCYNOTIFY_PC2);
  for (const Multiplexer::Told& t : told) EXPECT_EQ(t.thread, sta_thread);
  EXPECT_EQ(results.get(), (std::vector<HRESULT>{S_OK, E_FAIL}));
  EXPECT_TRUE(OpenAtServer().empty());
  EXPECT_EQ(CanUnloadNow(), S_OK);
}

INSTANTIATE_TEST_SUITE_P(Mux, ApartmentModeTest, ::testing::Values(Context::kRuntime, Context::kCS),
                         [](const ::testing::TestParamInfo<Context>& info) {
                           return std::string(info.param == Context::kRuntime ? "Init" : "InitCS");
                         });

class ReleaseInsideTest : public MuxClientTest, public ::testing::WithParamInterface<bool> {};

// The multiplexer gives its request back while it is being told a value:
// the release succeeds at once and nothing waits for itself.
TEST_P(ReleaseInsideTest, AMultiplexerMayReleaseItsRequestWhileBeingTold) {
  const bool apartment = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartDouble());
  ComPtr<Multiplexer> mux = NewMultiplexer();
  std::promise<LONG> opened;
  std::promise<HRESULT> released;
  std::promise<void> told;
  std::thread caller([&] {
    CoInitializeEx(nullptr, apartment ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED);
    {
      ComPtr<IQvRedundancyMuxClient> client = NewClient();
      mux->on_told = [&, raw = client.get()](LONG id, int value) {
        if (value == QVREDUNDANCYNOTIFY_FAULT) released.set_value(raw->ReleaseNotification(id));
      };
      QvMossgraveEnum initial;
      LONG id = 0;
      HRESULT hr = client ? Open(client.get(), Context::kRuntime, false, mux.get(), u"HOSTA",
                                 u"HOSTB", u"", &initial, &id)
                          : E_FAIL;
      opened.set_value(SUCCEEDED(hr) ? id : 0);
      if (SUCCEEDED(hr) && apartment) {
        PumpUntil([&] {
          return mux->told().size() >= 2 && mux->told().back().value != QVREDUNDANCYNOTIFY_PC1;
        });
      }
      // The multithreaded caller keeps its client until the test is done.
      if (!apartment) told.get_future().wait_for(kWait);
      mux->on_told = nullptr;
    }
    CoUninitialize();
  });
  std::future<LONG> opened_id = opened.get_future();
  ASSERT_EQ(opened_id.wait_for(kWait), std::future_status::ready);
  const LONG id = opened_id.get();
  EXPECT_NE(id, 0);
  EXPECT_EQ(Notify(id, u"HOSTA", RSE_STANDBY, u"HOSTB", RSE_MASTER), S_OK);
  std::future<HRESULT> result = released.get_future();
  const bool answered = result.wait_for(kWait) == std::future_status::ready;
  told.set_value();
  caller.join();
  ASSERT_TRUE(answered);
  EXPECT_EQ(result.get(), S_OK);
  EXPECT_TRUE(OpenAtServer().empty());
  EXPECT_FALSE(OutputHas("in time")) << "a wait ran out";
}

INSTANTIATE_TEST_SUITE_P(Mux, ReleaseInsideTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Apartment" : "Multithreaded");
                         });

TEST_F(MuxClientTest, DestroyingTheClientReleasesItsOpenRequestsAtTheServer) {
  ASSERT_NO_FATAL_FAILURE(StartDouble());
  ComPtr<IQvRedundancyMuxClient> client = NewClient();
  ASSERT_TRUE(client);
  ComPtr<Multiplexer> mux = NewMultiplexer();
  QvMossgraveEnum initial;
  LONG rt_id = 0, cs_id = 0;
  ASSERT_EQ(Open(client.get(), Context::kRuntime, false, mux.get(), u"HOSTA", u"HOSTB", u"HOSTB",
                 &initial, &rt_id),
            S_OK);
  EXPECT_EQ(initial, QVREDUNDANCYNOTIFY_PC2);  // the preferred host is available
  ASSERT_EQ(Open(client.get(), Context::kCS, false, mux.get(), u"HOSTC", nullptr, nullptr, &initial,
                 &cs_id),
            S_OK);
  EXPECT_EQ(Describe(cs_id), u"QueryMaster HOSTC|");
  EXPECT_EQ(OpenAtServer(), (std::vector<LONG>{std::min(rt_id, cs_id), std::max(rt_id, cs_id)}));
  const size_t told = mux->told().size();
  EXPECT_EQ(CanUnloadNow(), S_FALSE);
  client.reset();
  EXPECT_TRUE(OpenAtServer().empty());
  // No client and no notification sink keeps the library any more.
  EXPECT_EQ(CanUnloadNow(), S_OK);
  EXPECT_TRUE(OutputHas("CRedundancyMuxClient: Release IMossgrave, Cookie"));
  EXPECT_TRUE(OutputHas("CRedundancyMuxClient: Release IMossgrave2, Cookie"));
  // Nothing reaches the multiplexer of a client that is gone.
  EXPECT_EQ(Notify(rt_id, u"HOSTA", RSE_FAULT, u"HOSTB", RSE_FAULT), E_INVALIDARG);
  EXPECT_EQ(mux->told().size(), told);
}

class BoundedWaitTest : public MuxClientTest, public ::testing::WithParamInterface<bool> {};

// The server keeps the registration but never sends the first pair: the
// request gives up after max(MaxSuppress, 2) x SyncTimeout, reports FAULT,
// fails, says so in the debug output and gives the registration back.
TEST_P(BoundedWaitTest, NoFirstPairReportsFaultAndFails) {
  const bool apartment = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartDouble());
  ASSERT_EQ(control_->SetFirstPair(RSE_MASTER, RSE_STANDBY, VARIANT_FALSE), S_OK);
  ComPtr<Multiplexer> mux = NewMultiplexer();
  HRESULT hr = S_OK;
  QvMossgraveEnum initial = QVREDUNDANCYNOTIFY_UNINITIALIZED;
  LONG id = -1;
  std::thread caller([&] {
    CoInitializeEx(nullptr, apartment ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED);
    {
      ComPtr<IQvRedundancyMuxClient> client = NewClient();
      if (client)
        hr = Open(client.get(), Context::kRuntime, false, mux.get(), u"HOSTA", u"HOSTB", u"",
                  &initial, &id);
    }
    CoUninitialize();
  });
  caller.join();
  EXPECT_EQ(hr, E_FAIL);
  EXPECT_EQ(initial, QVREDUNDANCYNOTIFY_FAULT);
  EXPECT_EQ(id, 0);
  EXPECT_TRUE(mux->told().empty());
  EXPECT_TRUE(OutputHas("No first state notification within 2000 ms"));
  EXPECT_TRUE(OutputHas("Thistow: Failed registering for notification with hr = "));
  EXPECT_TRUE(OpenAtServer().empty());
}

INSTANTIATE_TEST_SUITE_P(Mux, BoundedWaitTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Apartment" : "Multithreaded");
                         });

TEST_F(MuxClientTest, AnEmptyFirstHostIsRefused) {
  ASSERT_NO_FATAL_FAILURE(StartDouble());
  ComPtr<IQvRedundancyMuxClient> client = NewClient();
  ASSERT_TRUE(client);
  ComPtr<Multiplexer> mux = NewMultiplexer();
  QvMossgraveEnum initial;
  LONG id = -1;
  EXPECT_EQ(
      Open(client.get(), Context::kRuntime, false, mux.get(), u"", u"HOSTB", u"", &initial, &id),
      E_INVALIDARG);
  EXPECT_EQ(id, 0);
  EXPECT_TRUE(OpenAtServer().empty());
  EXPECT_TRUE(mux->told().empty());
}

TEST_F(MuxClientTest, SetContextNamesTheDebugOutputAndAnEmptyNameKeepsIt) {
  ASSERT_NO_FATAL_FAILURE(StartDouble());
  ComPtr<IQvRedundancyMuxClient> client = NewClient();
  ASSERT_TRUE(client);
  Str name(u"MUXA"), empty(u"");
  ASSERT_EQ(client->SetContext(name, 0, 0), S_OK);
  ASSERT_EQ(client->SetContext(empty, 0, 0), S_OK);
  ComPtr<Multiplexer> mux = NewMultiplexer();
  QvMossgraveEnum initial;
  LONG id = 0;
  ASSERT_EQ(Open(client.get(), Context::kRuntime, false, mux.get(), u"HOSTA", u"HOSTB", u"",
                 &initial, &id),
            S_OK);
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "MUXA::0x%x::Thistow: Enter Register for notification",
                static_cast<unsigned>(GetCurrentThreadId()));
  EXPECT_TRUE(OutputHas(prefix));
  // The host choice's lines too (the multiplexer was told the first pair).
  EXPECT_TRUE(OutputLineStartsWith("MUXA::0x", "::Thistow:Notifying multiplexer (ID:"));
  // The CS context has no name: its lines are not prefixed.
  LONG cs_id = 0;
  ASSERT_EQ(
      Open(client.get(), Context::kCS, false, mux.get(), u"HOSTQ", u"HOSTR", u"", &initial, &cs_id),
      S_OK);
  EXPECT_TRUE(OutputLineStartsWith("Thistow: Enter Register for notification: (HOST1 = HOSTQ"));
  client.reset();
}

// The server is not there at first: the client tries five times, 2 s
// apart, so a server that appears meanwhile is found.
TEST_F(MuxClientTest, AServerThatAppearsDuringTheAttemptsIsFound) {
  ComPtr<IQvRedundancyMuxClient> client = NewClient();
  ASSERT_TRUE(client);
  ComPtr<Multiplexer> mux = NewMultiplexer();
  std::thread late([] {
    std::this_thread::sleep_for(3s);  // into the second pause
    RegisterDouble();
  });
  QvMossgraveEnum initial = QVREDUNDANCYNOTIFY_UNINITIALIZED;
  LONG id = 0;
  EXPECT_EQ(Open(client.get(), Context::kRuntime, false, mux.get(), u"HOSTA", u"HOSTB", u"",
                 &initial, &id),
            S_OK);
  late.join();
  EXPECT_EQ(initial, QVREDUNDANCYNOTIFY_PC1);
  EXPECT_TRUE(OutputHas("CRedundancyMuxClient: CoCreateInstance IMossgrave2, Cookie"));
  ASSERT_NO_FATAL_FAILURE(ConnectDouble());
  EXPECT_EQ(OpenAtServer(), std::vector<LONG>{id});
  client.reset();
}

TEST_F(MuxClientTest, WithoutTheServerTheRequestReportsFaultAfterFiveAttempts) {
  ComPtr<IQvRedundancyMuxClient> client = NewClient();
  ASSERT_TRUE(client);
  ComPtr<Multiplexer> mux = NewMultiplexer();
  QvMossgraveEnum initial = QVREDUNDANCYNOTIFY_UNINITIALIZED;
  LONG id = -1;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(
      Open(client.get(), Context::kCS, false, mux.get(), u"HOSTA", u"HOSTB", u"", &initial, &id),
      E_FAIL);
  // Four pauses of 2 s between the five attempts.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_EQ(initial, QVREDUNDANCYNOTIFY_FAULT);
  EXPECT_EQ(id, 0);
  EXPECT_TRUE(mux->told().empty());
  EXPECT_TRUE(OutputHas("Thistow: Failed registering for notification with hr = "));
}

// Late-bound callers reach the client through IDispatch, described by the
// library's type library: a context name set that way names the trace lines.
TEST_F(MuxClientTest, LateBoundCallersUseTheTypeLibrary) {
  ComPtr<IQvRedundancyMuxClient> client = NewClient();
  ASSERT_TRUE(client);
  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(client->QueryInterface(IID_IDispatch, dispatch.out_void()), S_OK);
  OLECHAR name[] = u"SetContext";
  OLECHAR* names[] = {name};
  DISPID id = 0;
  ASSERT_EQ(dispatch->GetIDsOfNames(GUID_NULL, names, 1, 0, &id), S_OK);
  // Arguments in reverse order: dwReserved, dwID, bstrID.
  VARIANTARG args[3];
  for (VARIANTARG& a : args) VariantInit(&a);
  args[0].vt = VT_UI4;
  args[1].vt = VT_UI4;
  args[2].vt = VT_BSTR;
  args[2].bstrVal = SysAllocString(u"LATE");
  DISPPARAMS params{args, nullptr, 3, 0};
  EXPECT_EQ(dispatch->Invoke(id, GUID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
            S_OK);
  SysFreeString(args[2].bstrVal);

  ComPtr<Multiplexer> mux = NewMultiplexer();
  QvMossgraveEnum initial;
  LONG request = -1;
  ASSERT_NO_FATAL_FAILURE(StartDouble());
  ASSERT_EQ(Open(client.get(), Context::kRuntime, false, mux.get(), u"HOSTA", u"HOSTB", u"",
                 &initial, &request),
            S_OK);
  EXPECT_TRUE(OutputHas("LATE::0x"));
  client.reset();
}

TEST_F(MuxClientTest, RegistrationWritesTheClassAndUnregistrationRemovesOnlyIt) {
  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(u"Ostlin.QvRedundancyMuxClient", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_QvRedundancyMuxClient);
  ASSERT_EQ(CLSIDFromProgID(u"Ostlin.QvRedundancyMuxClient.1", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_QvRedundancyMuxClient);
  WCHAR model[32] = {};
  DWORD size = sizeof model;
  ASSERT_EQ(RegGetValueW(HKEY_CLASSES_ROOT,
                         u"CLSID\\{C6387B36-CFDE-11D2-969C-00104B57C34D}\\InprocServer32",
                         u"ThreadingModel", RRF_RT_REG_SZ, nullptr, model, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(model), u"Both");

  auto unreg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(library_, "DllUnregisterServer"));
  ASSERT_NE(unreg, nullptr);
  EXPECT_EQ(unreg(), S_OK);
  EXPECT_NE(CLSIDFromProgID(u"Ostlin.QvRedundancyMuxClient", &clsid), S_OK);
  ComPtr<IUnknown> none;
  EXPECT_NE(CoCreateInstance(CLSID_QvRedundancyMuxClient, nullptr, CLSCTX_INPROC_SERVER,
                             IID_IUnknown, none.out_void()),
            S_OK);
  // The type library stays; a second unregistration has nothing to do.
  ComPtr<ITypeLib> lib;
  EXPECT_EQ(LoadRegTypeLib(LIBID_THISTOWLib, 1, 0, 0, lib.out()), S_OK);
  EXPECT_EQ(unreg(), S_OK);
}

}  // namespace
