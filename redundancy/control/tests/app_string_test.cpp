// Application connections in this process: the application string that
// the redundancy state clients receive (this computer, "!Ostlin!" while an
// event sink is advised, then the connected applications with a name, in
// connection order), and a connection whose threads cannot start.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/apartment/com_apartment.h"
#include "platform/comkit/com_ptr.h"
#include "platform/comkit/dual_interface.h"
#include "platform/comkit/object.h"
#include "platform/oleaut/bstr.h"
#include "redundancy/control/app_connect.h"
#include "redundancy/control/tandrel_container.h"
#include "redundancy/control/tandrel_module.h"
#include "tandrel.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace {

using zyl::redundancy::Applications;
using zyl::redundancy::EventSinkCount;
using namespace std::chrono_literals;

inline constexpr zyl::com::TypeLibrary kLib{&LIBID_TANDRELLib, 1, 0, u"tandrel.tlb"};

class QuietSink : public zyl::com::ObjectRoot, public zyl::com::DualInterface<ITandrel2, kLib> {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<ITandrel2>,
                                            zyl::com::ImplementsVia<IDispatch, ITandrel2>>;
  STDMETHODIMP StateNotification(TandrelEnum) override { return S_OK; }
  STDMETHODIMP HealthCheck(VARIANT*) override { return S_OK; }
};

class ApplicationStringTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  }
  void TearDown() override {
    Applications().DisconnectingAll();
    CoUninitialize();
    InstanceTest::TearDown();
  }
  LONG Connect(const char16_t* name) {
    zyl::com::ComPtr<ITandrel2> sink;
    EXPECT_EQ(zyl::com::CreateObject<QuietSink>(nullptr, sink.out()), S_OK);
    BSTR text = SysAllocString(name);
    LONG cookie = 0;
    EXPECT_EQ(Applications().Connect(sink.get(), nullptr, &cookie, text, nullptr), S_OK);
    SysFreeString(text);
    return cookie;
  }
};

TEST_F(ApplicationStringTest, NamedApplicationsInOrderAndTheEventSinks) {
  // The module the connections ask (the program's run is not needed: the
  // computer name stays empty and redundancy does not run, so no
  // application is called).
  zyl::redundancy::CServiceModule module;
  EXPECT_EQ(Applications().ApplicationString(), u"");
  const LONG mixer = Connect(u"Mixer");
  Connect(u"");
  Connect(u"OstlinRT");  // only while the runtime runs
  Connect(u"Archive");
  EXPECT_EQ(Applications().ApplicationString(), u"\\Mixer\\Archive");
  EventSinkCount().fetch_add(1);
  Applications().MarkRebuild();
  EXPECT_EQ(Applications().ApplicationString(), u"\\!Ostlin!\\Mixer\\Archive");
  EventSinkCount().fetch_sub(1);
  EXPECT_EQ(Applications().Disconnect(mixer), S_OK);
  EXPECT_EQ(Applications().ApplicationString(), u"\\Archive");
  EXPECT_EQ(Applications().Count(), 3u);
  // The connections' threads end while the module they trace to is there.
  Applications().DisconnectingAll();
}

// An application connection whose threads cannot start answers E_HANDLE at
// once (it does not wait for a ready event that no thread will set) and
// leaves nothing connected. The child process takes an account of its own
// and gives up its process slots, so that no thread of it starts.
// Says "connect <hr> <ms> <count>": the answer, how long it took, and the
// number of connected applications afterwards.
ZYL_CHILD(connect_without_threads) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 2;
  std::string said;
  {
    zyl::redundancy::CServiceModule module;
    zyl::com::ComPtr<ITandrel2> sink;
    if (FAILED(zyl::com::CreateObject<QuietSink>(nullptr, sink.out()))) return 3;
    // Without root's privileges the process limit holds: none left.
    rlimit slots{};
    if (getrlimit(RLIMIT_NPROC, &slots) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0)
      return 4;
    const rlimit none{0, slots.rlim_max};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) return 5;
    BSTR name = SysAllocString(u"Threadless");
    LONG cookie = 0;
    const auto started = std::chrono::steady_clock::now();
    const HRESULT hr =
        zyl::redundancy::Applications().Connect(sink.get(), nullptr, &cookie, name, nullptr);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    SysFreeString(name);
    // Threads may start again (the leak checker needs one at exit).
    setrlimit(RLIMIT_NPROC, &slots);
    said = "connect " + std::to_string(static_cast<unsigned>(hr)) + " " +
           std::to_string(took.count()) + " " +
           std::to_string(zyl::redundancy::Applications().Count());
    zyl::redundancy::Applications().DisconnectingAll();
  }
  zyl::test::ChildSay(said);
  CoUninitialize();
  return 0;
}

class ConnectWithoutThreadsTest : public zyl::test::InstanceTest {};

TEST_F(ConnectWithoutThreadsTest, AnswersEHandleAtOnceAndConnectsNothing) {
  zyl::test::ChildProcess child = zyl::test::ChildProcess::Start("connect_without_threads");
  const std::string line = child.ReadLine(60s).value_or("<none>");
  EXPECT_EQ(child.Wait(30s), 0) << line;
  unsigned hr = 0;
  long long ms = -1;
  size_t count = 99;
  ASSERT_EQ(std::sscanf(line.c_str(), "connect %u %lld %zu", &hr, &ms, &count), 3) << line;
  EXPECT_EQ(static_cast<HRESULT>(hr), E_HANDLE) << line;
  // Far below the bound on a notify thread that started but never got
  // ready (30 s).
  EXPECT_LT(ms, 5000) << line;
  EXPECT_EQ(count, 0u) << line;
}

// The first text behind the colon binds the process; others are refused.
TEST(DisplayNameTest, TheFirstNameBehindTheColonIsKept) {
  using zyl::redundancy::CheckDisplayName;
  EXPECT_EQ(CheckDisplayName(nullptr), E_FAIL);
  EXPECT_EQ(CheckDisplayName(u"TandrelContainer"), E_INVALIDARG);
  EXPECT_EQ(CheckDisplayName(u"Tandrel:A"), S_OK);
  EXPECT_EQ(CheckDisplayName(u"Tandrel:a"), S_OK);
  EXPECT_EQ(CheckDisplayName(u"Other:A"), S_OK);
  EXPECT_EQ(CheckDisplayName(u"Tandrel:b"), E_ACCESSDENIED);
  EXPECT_EQ(CheckDisplayName(u"Tandrel:A:b"), E_ACCESSDENIED);
}

}  // namespace
