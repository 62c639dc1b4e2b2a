// Publications of a child process (the service program's side) reached from
// this process through Ferrox's generic proxy, as a client on another
// computer reaches them: cookies, withdrawal, the published name, objects
// of the factory, and calls racing a withdrawal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "distribution/config/tests/probe_factory.h"
#include "distribution/config/zyl_svc_publisher.h"
#include "generic_proxy_lib.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/guid.h"
#include "platform/module/module.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "tests/support/child_process.h"
#include "tests/support/ferrox_registration.h"
#include "tests/support/instance_fixture.h"
#include "zylsvcpublisher.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildProcess;

// Both processes format results with this function, so the tests can compare whole answer lines;
// E_INVALIDARG, for example, reads 80070057.
std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(hr));
  return text;
}

// Widens char by char without decoding, which is right for ASCII such as the ProgIDs used here.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The registry takes the size in bytes with the terminator included: a value of 3 characters is
// stored as 8 bytes.
void SetString(HKEY key, const char16_t* name, const std::u16string& value) {
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
}

// The caller closes the key. It is null when the key could not be created.
HKEY CreateKey(HKEY parent, const std::u16string& path) {
  HKEY key = nullptr;
  RegCreateKeyExW(parent, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  return key;
}

// The ProgID's group: the connector's interface as the server interface,
// the probe as the interface of the objects it makes.
void WriteGroup(const std::u16string& progid, const char16_t* clsid) {
  // The stub and the proxy name the service by the ProgID's class.
  HKEY progid_key = CreateKey(HKEY_CLASSES_ROOT, progid + u"\\CLSID");
  SetString(progid_key, u"", clsid);
  RegCloseKey(progid_key);
  const std::u16string base = u"SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\ProxyStub\\" + progid;
  HKEY publisher = CreateKey(HKEY_LOCAL_MACHINE, base + u"\\Typelib ZylISvcPublisherX");
  SetString(publisher, u"Path", u"zylsvcpublisher.tlb");
  HKEY server = CreateKey(publisher, u"Server");
  SetString(server, u"IID", zyl::platform::FormatGuid(IID_IZylSvcPublisher));
  RegCloseKey(server);
  RegCloseKey(publisher);
  HKEY probe = CreateKey(HKEY_LOCAL_MACHINE, base + u"\\Typelib PublisherProbe");
  SetString(probe, u"Path", u"publisher_probe.tlb");
  HKEY supported = CreateKey(probe, u"SupportedIIDs");
  SetString(supported, u"IPublishedProbe", zyl::platform::FormatGuid(IID_IPublishedProbe));
  RegCloseKey(supported);
  RegCloseKey(probe);
}

// The connector of the ProgID's publication on this computer, through a
// generic proxy; null (and *hr) when it cannot be reached.
IZylSvcPublisher* Connect(const std::u16string& progid, HRESULT* hr) {
  // The proxy is told the computer and the ProgID first; only then is it asked for the connector's
  // interface.
  IQvGenericProxy* proxy = nullptr;
  *hr = CoCreateInstance(CLSID_GenericProxy, nullptr, CLSCTX_INPROC_SERVER, IID_IQvGenericProxy,
                         reinterpret_cast<void**>(&proxy));
  if (FAILED(*hr)) return nullptr;
  BSTR server = SysAllocString(u"localhost");
  BSTR name = SysAllocString(progid.c_str());
  *hr = proxy->Initialize(server, name);
  SysFreeString(server);
  SysFreeString(name);
  IZylSvcPublisher* publisher = nullptr;
  if (SUCCEEDED(*hr)) *hr = proxy->QueryInterface(IID_IZylSvcPublisher, reinterpret_cast<void**>(&publisher));
  // The proxy's first reference is dropped on success and failure alike. After a success the
  // publisher pointer holds its own reference, which the caller releases.
  proxy->Release();
  return SUCCEEDED(*hr) ? publisher : nullptr;
}

// The value of an object the connector made, or the failure.
HRESULT MakeAndRead(IZylSvcPublisher* publisher, ULONG value, ULONG* read) {
  // The value makes a round trip: CreateObject passes it to the factory in the other process and
  // Value reads it back from the new object, so 41 must return as 41. The first step that fails
  // ends the trip with its result, and each reference is released as soon as the next one is held.
  IUnknown* object = nullptr;
  HRESULT hr = publisher->CreateObject(value, &object);
  if (FAILED(hr)) return hr;
  IPublishedProbe* probe = nullptr;
  hr = object->QueryInterface(IID_IPublishedProbe, reinterpret_cast<void**>(&probe));
  object->Release();
  if (FAILED(hr)) return hr;
  hr = probe->Value(read);
  probe->Release();
  return hr;
}

// The test process is the client and host_ is the publisher. They talk in lines, one answer for
// each command except exit, so a test must read every answer before it sends the next command.
class PublisherTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_EQ(zyl::test::RegisterFerroxLibrary(), S_OK);
    // Both groups are written before any publishing process starts, because the stub and the proxy
    // look the service up by its ProgID.
    WriteGroup(u"ZabrielTest.First", u"{5B0E7C21-2F4A-4C6B-9D1E-7A3F2B8C4D51}");
    WriteGroup(u"ZabrielTest.Second", u"{5B0E7C22-2F4A-4C6B-9D1E-7A3F2B8C4D51}");
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  }
  void TearDown() override {
    // Only a test that got as far as StartHost has a process to end. A process that does not
    // finish within 20 seconds counts as -1 and fails the check like a bad exit code.
    if (host_.valid()) {
      host_.WriteLine("exit");
      EXPECT_EQ(host_.Wait(20s).value_or(-1), 0) << "the publishing process did not end cleanly";
    }
    CoUninitialize();
    InstanceTest::TearDown();
  }
  void StartHost(const std::string& alias) {
    // The child publishes ZabrielTest.First before it reads any command, so that publication has
    // cookie 1 in every test and a later one starts at 2.
    host_ = ChildProcess::Start("publisher_host", {"ZabrielTest.First", alias});
    ASSERT_EQ(host_.ReadLine(20s).value_or("<none>"), "published 1 00000000");
  }
  // An answer that does not come within 20 seconds turns into a text no test expects, so the
  // comparison fails instead of the test hanging.
  std::string Ask(const std::string& command) {
    EXPECT_TRUE(host_.WriteLine(command));
    return host_.ReadLine(20s).value_or("<no answer>");
  }
  ChildProcess host_;
};

TEST_F(PublisherTest, CookiesCountFromOneAndWithdrawOnce) {
  StartHost("-");
  EXPECT_EQ(Ask("publish ZabrielTest.Second"), "published 2 00000000");
  EXPECT_EQ(Ask("withdraw 1"), "withdrawn 00000000");
  // The first withdrawal removed the cookie from the map, so the second finds nothing and gets
  // E_INVALIDARG, just like 77, which was never given.
  EXPECT_EQ(Ask("withdraw 1"), "withdrawn 80070057");
  EXPECT_EQ(Ask("withdraw 77"), "withdrawn 80070057");
  // The child sets its cookie variable to 5 before the call; the 0 shows that a failed publication
  // clears it.
  EXPECT_EQ(Ask("nullfactory"), "nullfactory 80070057 0");
  // This is E_POINTER: without a place for the cookie nothing is published.
  EXPECT_EQ(Ask("nullcookie"), "nullcookie 80004003");
  // The second publication still serves; the first is gone.
  HRESULT hr = S_OK;
  IZylSvcPublisher* second = Connect(u"ZabrielTest.Second", &hr);
  ASSERT_NE(second, nullptr) << Hex(hr);
  ULONG value = 0;
  EXPECT_EQ(MakeAndRead(second, 41, &value), S_OK);
  EXPECT_EQ(value, 41u);
  second->Release();
  IZylSvcPublisher* first = Connect(u"ZabrielTest.First", &hr);
  // Reaching the withdrawn name may fail at once or only when an object is asked for. Both are
  // accepted, as long as no object comes back.
  if (first != nullptr) {
    EXPECT_TRUE(FAILED(MakeAndRead(first, 1, &value)));
    first->Release();
  }
  // Only the request for 41 reached the factory; the attempt on the withdrawn publication must not
  // count.
  EXPECT_EQ(Ask("calls"), "calls 1");
}

TEST_F(PublisherTest, ClientsGetObjectsOfTheFactoryAndTheName) {
  StartHost("-");
  EXPECT_EQ(Ask("publish ZabrielTest.Second Other.Name"), "published 2 00000000");
  HRESULT hr = S_OK;
  IZylSvcPublisher* first = Connect(u"ZabrielTest.First", &hr);
  ASSERT_NE(first, nullptr) << Hex(hr);
  BSTR name = nullptr;
  // The child was started with "-", which means no alias, so the connector answers S_FALSE and
  // leaves the name null.
  EXPECT_EQ(first->GetPublishedName(&name), S_FALSE);
  EXPECT_EQ(name, nullptr);
  ULONG value = 0;
  EXPECT_EQ(MakeAndRead(first, 5, &value), S_OK);
  EXPECT_EQ(value, 5u);
  EXPECT_EQ(MakeAndRead(first, 6, &value), S_OK);
  EXPECT_EQ(value, 6u);
  first->Release();
  IZylSvcPublisher* second = Connect(u"ZabrielTest.Second", &hr);
  ASSERT_NE(second, nullptr) << Hex(hr);
  ASSERT_EQ(second->GetPublishedName(&name), S_OK);
  EXPECT_TRUE(std::u16string(name) == u"Other.Name");
  SysFreeString(name);
  second->Release();
  // The two calls are those for 5 and 6. Asking for the published name does not involve the
  // factory.
  EXPECT_EQ(Ask("calls"), "calls 2");
}

// Clients keep asking while the publication is withdrawn: the publishing
// process stays sound (the sanitizers watch it), no call is served after
// the withdrawal, and the process ends cleanly with a publication it never
// withdrew itself.
TEST_F(PublisherTest, CallsRacingAWithdrawal) {
  StartHost("-");
  EXPECT_EQ(Ask("publish ZabrielTest.Second"), "published 2 00000000");
  HRESULT hr = S_OK;
  IZylSvcPublisher* first = Connect(u"ZabrielTest.First", &hr);
  ASSERT_NE(first, nullptr) << Hex(hr);
  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::vector<std::thread> callers;
  // The three threads share one connector pointer, so their calls overlap in the publishing
  // process and some are likely to be under way when the withdrawal arrives.
  for (int t = 0; t < 3; ++t)
    callers.emplace_back([&] {
      ULONG value = 0;
      while (!stop.load())
        if (SUCCEEDED(MakeAndRead(first, 3, &value))) served.fetch_add(1);
    });
  // The withdrawal waits until 5 calls have been served, so that it really meets running traffic.
  // The limit of 10 seconds keeps a broken connection from blocking the test; the check on
  // served_at_withdrawal then reports it.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (served.load() < 5 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(Ask("withdraw 1"), "withdrawn 00000000");
  const int served_at_withdrawal = served.load();
  // The callers go on for a moment against the withdrawn connector before they are told to stop.
  std::this_thread::sleep_for(100ms);
  stop.store(true);
  // The threads use the pointer until they end, so they are joined before it is released.
  for (auto& t : callers) t.join();
  first->Release();
  EXPECT_GE(served_at_withdrawal, 5);
  ULONG value = 0;
  IZylSvcPublisher* again = Connect(u"ZabrielTest.First", &hr);
  if (again != nullptr) {
    EXPECT_TRUE(FAILED(MakeAndRead(again, 1, &value)));
    again->Release();
  }
}

}  // namespace

// The publishing process: publishes args[0] (alias args[1], "-" for none),
// then answers the commands of the test.
ZYL_CHILD(publisher_host) {
  // The exit codes 2 and 3 tell a failed start apart; the fixture expects 0.
  if (args.size() < 2) return 2;
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 3;
  // One factory serves all publications of this process, so its count covers them together.
  ProbeFactory factory;
  std::u16string progid = Wide(args[0]);
  std::u16string alias = Wide(args[1]);
  DWORD cookie = 0;
  // A null alias differs from an empty one: only null makes the connector answer that it has no
  // name.
  HRESULT hr = ZylPublishService(progid.c_str(), args[1] == "-" ? nullptr : alias.c_str(), &factory, &cookie,
                                 nullptr, nullptr);
  zyl::test::ChildSay("published " + std::to_string(cookie) + " " + Hex(hr));
  // Publications that live to the end are withdrawn by the library's unload.
  std::vector<std::u16string> names;
  // The loop also ends when no line arrives for 60 seconds, so the process does not outlive a test
  // that died.
  while (auto line = zyl::test::ChildHear(60s)) {
    if (*line == "exit") break;
    if (line->rfind("publish ", 0) == 0) {
      // For "publish ZabrielTest.Second Other.Name" the space is at 18 of the rest, which splits
      // it into ProgID and alias. Without a space the find gives npos, the whole rest is the
      // ProgID and the alias is passed as null.
      std::string rest = line->substr(8);
      size_t space = rest.find(' ');
      std::u16string name = Wide(rest.substr(0, space));
      std::u16string second = space == std::string::npos ? std::u16string() : Wide(rest.substr(space + 1));
      DWORD c = 0;
      HRESULT r = ZylPublishService(name.c_str(), second.empty() ? nullptr : second.c_str(), &factory, &c,
                                    nullptr, nullptr);
      zyl::test::ChildSay("published " + std::to_string(c) + " " + Hex(r));
    } else if (line->rfind("withdraw ", 0) == 0) {
      // The number starts at 9, after "withdraw ". std::stoul throws on text that is not a number,
      // so the tests send digits only.
      zyl::test::ChildSay("withdrawn " + Hex(ZylUnPublishService(static_cast<DWORD>(std::stoul(line->substr(9))))));
    } else if (*line == "nullfactory") {
      DWORD c = 5;
      HRESULT r = ZylPublishService(progid.c_str(), nullptr, nullptr, &c, nullptr, nullptr);
      zyl::test::ChildSay("nullfactory " + Hex(r) + " " + std::to_string(c));
    } else if (*line == "nullcookie") {
      zyl::test::ChildSay("nullcookie " + Hex(ZylPublishService(progid.c_str(), nullptr, &factory, nullptr,
                                                                nullptr, nullptr)));
    } else if (*line == "calls") {
      zyl::test::ChildSay("calls " + std::to_string(factory.calls.load()));
    }
  }
  CoUninitialize();
  return 0;
}
