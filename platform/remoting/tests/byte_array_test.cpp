// [in, size_is(n)] byte buffers of type-library interfaces travel between
// processes as arrays of n bytes: a few, none (the caller passes a local
// variable's address) and a megabyte.
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <string>
#include <vector>

#include "byte_array_probe.h"
#include "platform/apartment/com_apartment.h"
#include "platform/apartment/method_table.h"
#include "platform/com/type_lib.h"
#include "platform/comkit/object.h"
#include "platform/remoting/remoting.h"
#include "platform/remoting/running_object_table.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace {

using namespace std::chrono_literals;

bool RegisterTypes() {
  ITypeLib* lib = nullptr;
  if (FAILED(LoadTypeLib(u"byte_array_probe.tlb", &lib))) return false;
  ITypeInfo* info = nullptr;
  const bool ok = SUCCEEDED(lib->GetTypeInfoOfGuid(IID_IByteTaker, &info)) &&
                  SUCCEEDED(zyl::platform::RegisterInterfaceTypeInfo(IID_IByteTaker, info));
  if (info) info->Release();
  lib->Release();
  return ok;
}

class Taker : public zyl::com::ObjectRoot, public IByteTaker {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IByteTaker>>;
  STDMETHODIMP Take(LONG length, UCHAR* data, LONG* sum) override {
    if (length < 0 || !data || !sum) return E_INVALIDARG;
    *sum = std::accumulate(data, data + length, 0L);
    last.assign(data, data + length);
    return S_OK;
  }
  std::vector<UCHAR> last;
};

ZYL_CHILD(byte_taker) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (!RegisterTypes()) return 1;
  IByteTaker* taker = nullptr;
  zyl::com::CreateObject<Taker>(nullptr, &taker);
  IMoniker* mk = nullptr;
  IRunningObjectTable* rot = nullptr;
  DWORD cookie = 0;
  if (FAILED(CreateItemMoniker(u"!", u"ByteTaker", &mk)) || FAILED(GetRunningObjectTable(0, &rot)) ||
      FAILED(rot->Register(ROTFLAGS_REGISTRATIONKEEPSALIVE, taker, mk, &cookie)))
    return 2;
  zyl::test::ChildSay("ready");
  while (auto line = zyl::test::ChildHear(60s)) {
    if (*line == "end") break;
    const auto& last = static_cast<Taker*>(taker)->last;
    zyl::test::ChildSay("last " + std::to_string(last.size()) + " " +
                        (last.empty() ? std::string("-") : std::to_string(last.front()) + ".." + std::to_string(last.back())));
  }
  rot->Revoke(cookie);
  mk->Release();
  rot->Release();
  taker->Release();
  CoUninitialize();
  return 0;
}

class ByteArrayTest : public zyl::test::InstanceTest {};

TEST_F(ByteArrayTest, SizedBuffersTravelWhole) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  ASSERT_TRUE(RegisterTypes());
  auto child = zyl::test::ChildProcess::Start("byte_taker");
  ASSERT_TRUE(child.WaitForLine("ready", 20s));
  IMoniker* mk = nullptr;
  IRunningObjectTable* rot = nullptr;
  IUnknown* object = nullptr;
  IByteTaker* taker = nullptr;
  ASSERT_EQ(CreateItemMoniker(u"!", u"ByteTaker", &mk), S_OK);
  ASSERT_EQ(GetRunningObjectTable(0, &rot), S_OK);
  ASSERT_EQ(rot->GetObject(mk, &object), S_OK);
  ASSERT_EQ(object->QueryInterface(IID_IByteTaker, reinterpret_cast<void**>(&taker)), S_OK);
  struct Case {
    const char* name;
    std::vector<UCHAR> bytes;
    std::string seen;
  } cases[] = {
      {"five bytes", {1, 2, 3, 4, 250}, "last 5 1..250"},
      {"nothing (a local variable's address)", {}, "last 0 -"},
      {"a megabyte", std::vector<UCHAR>(1 << 20, 7), "last 1048576 7..7"},
  };
  for (Case& c : cases) {
    UCHAR none = 0;
    LONG sum = -1;
    EXPECT_EQ(taker->Take(static_cast<LONG>(c.bytes.size()), c.bytes.empty() ? &none : c.bytes.data(), &sum), S_OK)
        << c.name;
    EXPECT_EQ(sum, std::accumulate(c.bytes.begin(), c.bytes.end(), 0L)) << c.name;
    child.WriteLine("last");
    EXPECT_EQ(child.ReadLine(10s), std::optional<std::string>(c.seen)) << c.name;
  }
  taker->Release();
  object->Release();
  mk->Release();
  rot->Release();
  child.WriteLine("end");
  EXPECT_EQ(child.Wait(20s), std::optional<int>(0));
  CoUninitialize();
}

}  // namespace
