// The redundancy mux client against the real redundancy state server: the
// program Mossgrave, started on demand by COM activation, connects to a
// stand-in for the redundancy control (a child process on the real RPC
// server library, with Harbek and Corvale of the instance) for both hosts
// of the pair, 127.0.0.1 and 127.0.0.2.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "central/access/tests/cal_road_support.h"
#include "mossgrave.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/comkit/com_ptr.h"
#include "platform/comkit/object.h"
#include "platform/kernel/thread_id.h"
#include "platform/module/module.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "platform/remoting/remoting.h"
#include "redundancy/state/tests/fake_tandrel.h"
#include "redundancy/state/tests/notify_sink.h"
#include "redundancy/thistow/tests/multiplexer_double.h"
#include "redundancy/thistow/tests/pump.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"
#include "thistow.h"

namespace {

using namespace std::chrono_literals;
using zyl::com::ComPtr;
using zyl::test::ChildProcess;
using zyl::test::WaitUntil;
constexpr auto kWait = 30s;

// The pair's states as the stand-in reports them, host 1 master.
constexpr char kHost1Master[] = "2127.0.0.1\\OstlinRT|3127.0.0.2\\OstlinRT";

class Multiplexer : public zyl::test::MultiplexerDouble {
 public:
  std::vector<int> values() {
    std::lock_guard<std::mutex> hold(lock_);
    return values_;
  }
  std::vector<DWORD> threads() {
    std::lock_guard<std::mutex> hold(lock_);
    return threads_;
  }
  int last() {
    std::lock_guard<std::mutex> hold(lock_);
    return values_.empty() ? -1 : values_.back();
  }

 private:
  void OnTold(LONG, int value) override {
    std::lock_guard<std::mutex> hold(lock_);
    values_.push_back(value);
    threads_.push_back(GetCurrentThreadId());
  }
  std::mutex lock_;
  std::vector<int> values_;
  std::vector<DWORD> threads_;
};

ComPtr<Multiplexer> NewMultiplexer() {
  HRESULT hr = S_OK;
  return ComPtr<Multiplexer>::Attach(zyl::com::Object<Multiplexer>::New(nullptr, &hr));
}

ComPtr<IQvRedundancyMuxClient> NewClient() {
  ComPtr<IQvRedundancyMuxClient> client;
  EXPECT_EQ(CoCreateInstance(CLSID_QvRedundancyMuxClient, nullptr, CLSCTX_INPROC_SERVER,
                             IID_IQvRedundancyMuxClient, client.out_void()),
            S_OK);
  return client;
}

HRESULT Init(IQvRedundancyMuxClient* client, IUnknown* mux, QvMossgraveEnum* initial, LONG* id) {
  BSTR h1 = SysAllocString(u"127.0.0.1"), h2 = SysAllocString(u"127.0.0.2"), pref = SysAllocString(u"");
  const HRESULT hr = client->Init(mux, h1, h2, pref, initial, id);
  for (BSTR b : {h1, h2, pref}) SysFreeString(b);
  return hr;
}

bool PumpUntil(const std::function<bool()>& done) { return zyl::test::PumpUntil(done, kWait); }

class MuxClientMossgraveTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(cal_road::UseProviderLibraryDirectory(RPC_ROAD_LIB_DIR, PING_LIBRARY).empty());
    InstanceTest::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    zyl::platform::EnableRemoting();
    // The client waits max(MaxSuppress, 2) x SyncTimeout for the first pair.
    SetSetting(u"SyncTimeout", 1000);
    SetSetting(u"MaxSuppress", 5);
    ASSERT_EQ(ChildProcess::StartProgram(MOSSGRAVE_PROGRAM, {"-RegServer"}).Finish(nullptr, 60s).code, 0);
    library_ = LoadLibraryA("Thistow");
    ASSERT_NE(library_, nullptr);
    auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(library_, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);

    ASSERT_EQ(tandrel_.Start(HARBEK_PROGRAM, CORVALE_PROGRAM), "");
    ASSERT_TRUE(tandrel_.Write(std::string("auto ") + kHost1Master));
    ASSERT_TRUE(tandrel_.lines().WaitFor("auto set"));
  }
  void TearDown() override {
    // Mossgrave ends 5 s after its last client.
    EXPECT_TRUE(WaitUntil([] { return !zyl::test::MossgraveRuns(); }, kWait));
    EXPECT_TRUE(tandrel_.Stop());
    if (library_ != nullptr) FreeLibrary(library_);
    CoUninitialize();
    InstanceTest::TearDown();
  }
  static void SetSetting(const char16_t* name, DWORD value) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"Software\\HALVORN\\Redundancy\\Mossgrave\\Settings", name,
                              REG_DWORD, &value, sizeof value),
              ERROR_SUCCESS);
  }
  // The hosts swap roles at the stand-in, for every connection.
  void Swap() {
    ASSERT_TRUE(tandrel_.Tell("broadcast 3127.0.0.1\\OstlinRT"));
    ASSERT_TRUE(tandrel_.Tell("broadcast 2127.0.0.2\\OstlinRT"));
  }

  HMODULE library_ = nullptr;
  zyl::test::FakeTandrel tandrel_;
};

class MuxClientMossgraveModeTest : public MuxClientMossgraveTest, public ::testing::WithParamInterface<bool> {};

// Init gets the master host; the stand-in's swap reaches the multiplexer
// as the other host, on the multithreaded caller's own terms or on the
// single-threaded Init thread while it pumps; the request is released once.
TEST_P(MuxClientMossgraveModeTest, InitGetsTheMasterAndASwapReachesTheMultiplexer) {
  const bool apartment = GetParam();
  ComPtr<Multiplexer> mux = NewMultiplexer();
  std::promise<void> swapped;
  HRESULT init = E_UNEXPECTED;
  QvMossgraveEnum initial = QVREDUNDANCYNOTIFY_UNINITIALIZED;
  std::vector<HRESULT> released;
  bool told_other = false;
  DWORD caller_thread = 0;
  std::promise<bool> opened;
  std::thread caller([&] {
    caller_thread = GetCurrentThreadId();
    CoInitializeEx(nullptr, apartment ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED);
    {
      ComPtr<IQvRedundancyMuxClient> client = NewClient();
      LONG id = 0;
      init = client ? Init(client.get(), mux.get(), &initial, &id) : E_FAIL;
      opened.set_value(SUCCEEDED(init));
      if (SUCCEEDED(init)) {
        swapped.get_future().wait_for(kWait);
        auto other = [&] { return mux->last() == QVREDUNDANCYNOTIFY_PC2; };
        told_other = apartment ? PumpUntil(other) : WaitUntil(other, kWait);
        released = {client->ReleaseNotification(id), client->ReleaseNotification(id)};
      }
    }
    CoUninitialize();
  });
  std::future<bool> result = opened.get_future();
  const bool ready = result.wait_for(60s) == std::future_status::ready && result.get();
  if (ready) Swap();
  swapped.set_value();
  caller.join();
  ASSERT_TRUE(ready) << std::hex << init;
  EXPECT_EQ(initial, QVREDUNDANCYNOTIFY_PC1);
  EXPECT_TRUE(told_other);
  EXPECT_EQ(released, (std::vector<HRESULT>{S_OK, E_FAIL}));
  const std::vector<int> values = mux->values();
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values.front(), QVREDUNDANCYNOTIFY_PC1);
  if (apartment) {
    for (DWORD thread : mux->threads()) EXPECT_EQ(thread, caller_thread);
  }
}

INSTANTIATE_TEST_SUITE_P(Mossgrave, MuxClientMossgraveModeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "ApartmentPumping" : "Multithreaded");
                         });

// A client destroyed with its requests open gives them back at Mossgrave:
// the diagnosis class no longer finds them, and the program ends once the
// last client is gone.
TEST_F(MuxClientMossgraveTest, DestroyingTheClientReleasesItsRequestsAtMossgrave) {
  ComPtr<IQvRedundancyMuxClient> client = NewClient();
  ASSERT_TRUE(client);
  ComPtr<Multiplexer> mux = NewMultiplexer();
  QvMossgraveEnum initial = QVREDUNDANCYNOTIFY_UNINITIALIZED;
  LONG first = 0, second = 0, third = 0;
  ASSERT_EQ(Init(client.get(), mux.get(), &initial, &first), S_OK);
  ASSERT_EQ(Init(client.get(), mux.get(), &initial, &second), S_OK);
  ASSERT_EQ(Init(client.get(), mux.get(), &initial, &third), S_OK);
  EXPECT_EQ(initial, QVREDUNDANCYNOTIFY_PC1);

  ComPtr<IMossgraveDiag> diag;
  ASSERT_EQ(CoCreateInstance(CLSID_MossgraveDiag, nullptr, CLSCTX_LOCAL_SERVER, IID_IMossgraveDiag,
                             diag.out_void()),
            S_OK);
  // The requests are known to the program: one is taken away there.
  EXPECT_EQ(diag->ReleaseNotificationDiag(first), S_OK);
  client.reset();
  for (LONG id : {second, third}) EXPECT_EQ(diag->ReleaseNotificationDiag(id), E_INVALIDARG) << id;
  diag.reset();
  const auto gone = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitUntil([] { return !zyl::test::MossgraveRuns(); }, kWait));
  EXPECT_GE(std::chrono::steady_clock::now() - gone, 4500ms);
}

}  // namespace
