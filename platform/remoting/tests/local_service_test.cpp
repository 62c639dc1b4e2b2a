// Activation of a class whose AppID names a "LocalService": the service of
// the instance is started (once, also for clients asking at the same time)
// and the request waits for its class object; a service that stops without
// offering the class fails the request.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/apartment/hglobal_stream.h"
#include "platform/base/errors.h"
#include "platform/base/guid.h"
#include "platform/base/utf.h"
#include "platform/com/object_interfaces.h"
#include "platform/comkit/class_factory.h"
#include "platform/comkit/com_ptr.h"
#include "platform/registry/registry_api.h"
#include "platform/remoting/remoting.h"
#include "platform/service/service_control.h"
#include "platform/service/service_dispatcher.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using zyl::test::kDefaultWait;
using zyl::test::WaitUntil;

// One name in several roles: the service created by SetUp, the handler registered in ServiceMain,
// the LocalService value of the AppID, and the first argument expected in the file of starts.
constexpr char16_t kServiceName[] = u"ZylClassService";
// {5E0B7A61-2C4D-4F3A-9B1E-7D2C6A8F4E11}
constexpr CLSID kClsid = {0x5e0b7a61, 0x2c4d, 0x4f3a, {0x9b, 0x1e, 0x7d, 0x2c, 0x6a, 0x8f, 0x4e, 0x11}};
// Differs from kClsid in its last digit (2 for 1), so a request has to follow the AppID value from
// the class's key to this one.
constexpr char16_t kAppId[] = u"{5E0B7A61-2C4D-4F3A-9B1E-7D2C6A8F4E12}";

// The service process ------------------------------------------------------

HRESULT NoObjects(zyl::com::Module*, IUnknown*, REFIID, void** out) {
  *out = nullptr;
  // The tests of this service lock the class object and create no instance, so failing with a null
  // pointer is enough here.
  return E_NOTIMPL;
}

// Set by ServiceMain before its first Report; the control handler reports through the same handle.
SERVICE_STATUS_HANDLE g_handle = nullptr;
std::mutex g_mutex;
std::condition_variable g_stop;
// Guarded by g_mutex. As the flag stays set, a stop that comes before ServiceMain waits is not
// lost.
bool g_stopping = false;

// The structure starts as zeros, so exit code, checkpoint and wait hint are 0 in each report, and
// stop is named as accepted in every state.
void Report(DWORD state) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
  SetServiceStatus(g_handle, &status);
}

// Does not end the service itself: it wakes ServiceMain, which revokes the class and reports
// SERVICE_STOPPED. Other controls are answered with NO_ERROR and change nothing.
DWORD Handler(DWORD control, DWORD, LPVOID, LPVOID) {
  if (control == SERVICE_CONTROL_STOP) {
    // Reported before the flag is set: the other way round, ServiceMain could wake and report
    // SERVICE_STOPPED first, and this state would then overwrite it.
    Report(SERVICE_STOP_PENDING);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_stopping = true;
    g_stop.notify_all();
  }
  return NO_ERROR;
}

// Every start of the service appends its pid and arguments to
// <root>/starts.
void ServiceMain(DWORD argc, LPWSTR* argv) {
  // Comes first because Report needs the handle.
  g_handle = RegisterServiceCtrlHandlerExW(kServiceName, &Handler, nullptr);
  std::string args;
  for (DWORD i = 0; i < argc; ++i) args += " " + zyl::platform::Utf16ToUtf8Lossy(argv[i]);
  // The temporary stream is closed at the end of the statement, before any state is reported or
  // the class offered. A client that was answered therefore finds the line in the file.
  std::ofstream(std::string(std::getenv("ZYL_ROOT")) + "/starts", std::ios::app)
      << ::getpid() << args << "\n";
  Report(SERVICE_START_PENDING);
  bool refuse = args.find("-refuse") != std::string::npos;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  zyl::com::Module module;
  DWORD cookie = 0;
  if (!refuse) {
    IClassFactory* factory = zyl::com::ClassFactory::New(&module, &NoObjects, false);
    CoRegisterClassObject(kClsid, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    // The registration holds its own reference until it is revoked.
    factory->Release();
    // Reported once the class object is registered, so a running service is one whose class can be
    // had. With -refuse this state never shows: the service goes from SERVICE_START_PENDING to
    // SERVICE_STOPPED.
    Report(SERVICE_RUNNING);
    std::unique_lock<std::mutex> lock(g_mutex);
    g_stop.wait(lock, [] { return g_stopping; });
  }
  // The cookie is still 0 after -refuse, when nothing was registered. The class goes before
  // SERVICE_STOPPED is reported, so a stopped service offers none.
  if (cookie != 0) CoRevokeClassObject(cookie);
  CoUninitialize();
  Report(SERVICE_STOPPED);
}

// Entered through the command line that SetUp stores as the service's image. The dispatcher
// returns after the service has stopped, and the process ends with it.
ZYL_CHILD(class_service) {
  (void)args;
  // The table takes a pointer to non-const text, hence the copy; the null entry ends the table.
  std::u16string name = kServiceName;
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), &ServiceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}

// The client ---------------------------------------------------------------

std::string SelfPath() {
  // readlink writes no terminating null, so the string is built from the returned length. A
  // failure gives an empty path.
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// A null name sets the key's default value. The size is in bytes with the terminating null:
// "NoSuchService" has 13 units, so (13 + 1) * 2 = 28.
void SetString(const std::u16string& key, const char16_t* name, const std::u16string& value) {
  ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), name, REG_SZ, value.c_str(),
                            static_cast<DWORD>((value.size() + 1) * sizeof(char16_t))),
            ERROR_SUCCESS);
}

class LocalServiceActivationTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    zyl::platform::EnableRemoting();
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);
    // The quotes keep a program path with spaces in one piece.
    std::u16string image = zyl::platform::Utf8ToUtf16Lossy("\"" + SelfPath() + "\" --zyl-child class_service");
    // Demand start leaves the service stopped, so a line in the file of starts comes from an
    // activation.
    service_ = CreateServiceW(manager_, kServiceName, kServiceName, SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                              image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service_, nullptr);
    SetString(u"CLSID\\" + zyl::platform::FormatGuid(kClsid), u"AppID", kAppId);
    SetString(std::u16string(u"AppID\\") + kAppId, u"LocalService", kServiceName);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  }
  void TearDown() override {
    CoUninitialize();
    if (service_ != nullptr) {
      SERVICE_STATUS status{};
      // A service that refused or was never started is stopped already and gets no control.
      if (QueryServiceStatus(service_, &status) && status.dwCurrentState != SERVICE_STOPPED)
        ControlService(service_, SERVICE_CONTROL_STOP, &status);
      EXPECT_TRUE(WaitUntil(
          [&] {
            return QueryServiceStatus(service_, &status) && status.dwCurrentState == SERVICE_STOPPED;
          },
          kDefaultWait));
      // SERVICE_STOPPED is reported while the process still runs. Signal 0 sends nothing and fails
      // once the pid is gone, so the instance is torn down after its service processes.
      for (pid_t pid : Starts()) {
        EXPECT_TRUE(WaitUntil([&] { return ::kill(pid, 0) != 0; }, kDefaultWait)) << pid;
      }
      DeleteService(service_);
      CloseServiceHandle(service_);
    }
    if (manager_ != nullptr) CloseServiceHandle(manager_);
    InstanceTest::TearDown();
  }

  // stol stops at the first space: "4711 ZylClassService -refuse" gives 4711. Without the file the
  // list is empty, which is how a service that was not started shows.
  std::vector<pid_t> Starts() {
    std::vector<pid_t> pids;
    std::ifstream in(root() + "/starts");
    std::string line;
    while (std::getline(in, line)) pids.push_back(static_cast<pid_t>(std::stol(line)));
    return pids;
  }
  std::string StartLine() {
    std::ifstream in(root() + "/starts");
    std::string line;
    std::getline(in, line);
    return line;
  }

  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

TEST_F(LocalServiceActivationTest, TheServiceIsStartedOnceAndServesEveryClient) {
  // Two spaces here and one in the expected line: the value is split into arguments, which
  // ServiceMain joins with single spaces.
  SetString(std::u16string(u"AppID\\") + kAppId, u"ServiceParameters", u"-Service  two");
  constexpr int kClients = 3;
  std::vector<std::thread> clients;
  std::atomic<int> served{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      zyl::com::ComPtr<IClassFactory> factory;
      HRESULT hr = CoGetClassObject(kClsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                                    factory.out_void());
      EXPECT_EQ(hr, S_OK);
      // The lock calls go to the class object itself, so a client counts as served when its
      // pointer works, not just when it got one.
      if (SUCCEEDED(hr) && factory->LockServer(TRUE) == S_OK && factory->LockServer(FALSE) == S_OK)
        ++served;
      // Released by hand, as the destructor would run after CoUninitialize.
      factory.reset();
      CoUninitialize();
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(served.load(), kClients);
  ASSERT_EQ(Starts().size(), 1u);
  EXPECT_EQ(StartLine(), std::to_string(Starts()[0]) + " " +
                             zyl::platform::Utf16ToUtf8Lossy(kServiceName) + " -Service two");
  SERVICE_STATUS status{};
  ASSERT_TRUE(QueryServiceStatus(service_, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);

  // A service that runs already is used as it is.
  zyl::com::ComPtr<IClassFactory> again;
  EXPECT_EQ(CoGetClassObject(kClsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                             again.out_void()),
            S_OK);
  EXPECT_EQ(Starts().size(), 1u);
}

TEST_F(LocalServiceActivationTest, AServiceThatStopsWithoutTheClassFailsTheRequest) {
  SetString(std::u16string(u"AppID\\") + kAppId, u"ServiceParameters", u"-refuse");
  zyl::com::ComPtr<IClassFactory> factory;
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(CoGetClassObject(kClsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                             factory.out_void()),
            CO_E_SERVER_EXEC_FAILURE);
  // The service's stop has to end the wait; a request that sits out a longer limit fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
  EXPECT_EQ(Starts().size(), 1u);
}

TEST_F(LocalServiceActivationTest, AMissingServiceIsReported) {
  // Replaces the value from SetUp. The service created there exists but is not named any more, so
  // nothing starts.
  SetString(std::u16string(u"AppID\\") + kAppId, u"LocalService", u"NoSuchService");
  zyl::com::ComPtr<IClassFactory> factory;
  EXPECT_EQ(CoGetClassObject(kClsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                             factory.out_void()),
            HRESULT_FROM_WIN32(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_TRUE(Starts().empty());
}

// A process that offers a class hears of each reference it handed another
// process: an object made for its activation, one made by the class
// object's CreateInstance, a LockServer(TRUE); not the class object alone,
// nor its own requests.
// {5E0B7A61-2C4D-4F3A-9B1E-7D2C6A8F4E13}
constexpr CLSID kServedClsid = {0x5e0b7a61, 0x2c4d, 0x4f3a, {0x9b, 0x1e, 0x7d, 0x2c, 0x6a, 0x8f, 0x4e, 0x13}};

// The query takes the caller's reference and the one from creation is dropped, so a failed query
// leaves no stream behind.
HRESULT MakeStream(zyl::com::Module*, IUnknown*, REFIID riid, void** out) {
  IStream* stream = nullptr;
  HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, &stream);
  if (FAILED(hr)) return hr;
  hr = stream->QueryInterface(riid, out);
  stream->Release();
  return hr;
}

// args: what the client does with the offered class.
ZYL_CHILD(served_client) {
  zyl::platform::EnableRemoting();
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 10;
  // "class" matches none of the branches below: it gets the class object and lets it go. Exit code
  // 10 means COM did not start, 11 that the step failed.
  const std::string& step = args.at(0);
  HRESULT hr = S_OK;
  if (step == "create") {
    zyl::com::ComPtr<IUnknown> made;
    hr = CoCreateInstance(kServedClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, made.out_void());
  } else {
    zyl::com::ComPtr<IClassFactory> factory;
    hr = CoGetClassObject(kServedClsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, factory.out_void());
    if (SUCCEEDED(hr) && step == "lock") {
      hr = factory->LockServer(TRUE);
      if (SUCCEEDED(hr)) hr = factory->LockServer(FALSE);
    } else if (SUCCEEDED(hr) && step == "make") {
      zyl::com::ComPtr<IUnknown> made;
      hr = factory->CreateInstance(nullptr, IID_IUnknown, made.out_void());
    }
  }
  CoUninitialize();
  if (hr != S_OK) std::fprintf(stderr, "served_client %s: 0x%08x\n", step.c_str(), static_cast<unsigned>(hr));
  return hr == S_OK ? 0 : 11;
}

class ClientServedTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    zyl::platform::EnableRemoting();
    // A local-server class; its server runs already (the test), so the
    // program named is never started.
    SetString(u"CLSID\\" + zyl::platform::FormatGuid(kServedClsid) + u"\\LocalServer32", nullptr, u"/bin/false");
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  }
  void TearDown() override {
    // The listener refers to a local counter of the test, which is gone by now, so it is removed
    // before anything else.
    zyl::platform::SetClientServedListener(nullptr);
    CoUninitialize();
    InstanceTest::TearDown();
  }
};

TEST_F(ClientServedTest, EachReferenceHandedToAnotherProcessIsTold) {
  std::atomic<int> served{0};
  zyl::platform::SetClientServedListener([&] { ++served; });
  zyl::com::Module module;
  IClassFactory* factory = zyl::com::ClassFactory::New(&module, &MakeStream, false);
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kServedClsid, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  factory->Release();
  const struct {
    const char* step;
    // Calls expected of the listener. "lock" expects 1 although the client calls LockServer twice:
    // giving the lock back is not told.
    int told;
  } kSteps[] = {{"class", 0}, {"lock", 1}, {"make", 1}, {"create", 1}};
  for (const auto& step : kSteps) {
    served = 0;
    zyl::test::ChildProcess client = zyl::test::ChildProcess::Start("served_client", {step.step});
    // The client has ended before the count is read. A client that does not end in time gives -1,
    // which no step expects.
    EXPECT_EQ(client.Wait(kDefaultWait).value_or(-1), 0) << step.step;
    EXPECT_EQ(served.load(), step.told) << step.step;
  }
  // This process's own request is not another process's.
  served = 0;
  zyl::com::ComPtr<IUnknown> own;
  EXPECT_EQ(CoCreateInstance(kServedClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, own.out_void()), S_OK);
  own.reset();
  EXPECT_EQ(served.load(), 0);
  CoRevokeClassObject(cookie);
}

}  // namespace
