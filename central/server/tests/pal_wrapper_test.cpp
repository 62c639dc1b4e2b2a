// The provider binding against the fake provider libraries: which registry
// contents bind a library, the entry points it lacks, the information codes
// the binding answers itself and the endpoint it listens on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "central/server/harbek_parts.h"
#include "central/server/pal_wrapper.h"
#include "central/common/tests/provider_library_cases.h"
#include "central/server/tests/harbek_test_support.h"
#include "platform/module/module.h"
#include "platform/oleaut/bstr.h"
#include "tests/support/instance_fixture.h"

namespace {

using harbek_test::SetProtocol;

// A wrapper with the creator's reference, released at the end of scope.
struct Bound {
  // The flag is the bit of the protocol ID, so ID 3 gives 8. Not to be copied: a copy's destructor
  // would release the one reference a second time.
  explicit Bound(uint16_t id) : wrapper(new HarbekPALWrapper(id, 1u << id)) { wrapper->AddRef(); }
  ~Bound() { wrapper->Release(); }
  HarbekPALWrapper* operator->() const { return wrapper; }
  HarbekPALWrapper* wrapper;
};

// Asks the fake library and not the wrapper, so a test sees the endpoint that reached the
// provider. Without the export the zeroed buffer yields an empty text.
std::u16string LastEndpoint() {
  HMODULE lib = LoadLibraryW(u"HarbekFakePal_x64.dll");
  auto fn = reinterpret_cast<void (*)(WCHAR*, DWORD)>(GetProcAddress(lib, "FakePal_LastEndpoint"));
  WCHAR buffer[64] = {};
  if (fn != nullptr) fn(buffer, 64);
  FreeLibrary(lib);
  return buffer;
}

// A free function passed to StartListen has no context argument, so the count is global and a test
// resets it before it measures.
int g_freed = 0;
void CountingFree(void* buffer) {
  ++g_freed;
  std::free(buffer);
}

class PalWrapperTest : public zyl::test::InstanceTest {};

// `loads` and `all_entries` differ for a library that can listen but lacks the send and
// information entry points; such a library still binds.
struct KeyCase {
  const char* what;
  std::u16string library;
  std::u16string name;
  bool loads;
  bool all_entries;
};

TEST_F(PalWrapperTest, RegistryContentsDecideWhetherTheProviderBinds) {
  const std::string lib_dir(zyl::platform::LibraryDirectory());
  // Widens byte by byte, which is right only for an ASCII path.
  const std::u16string inside(lib_dir.begin(), lib_dir.end());
  const KeyCase cases[] = {
      {"complete", u"HarbekFakePal_x64.dll", u"FAKE", true, true},
      {"missing Name", u"HarbekFakePal_x64.dll", u"", false, false},
      {"missing ServerDLL64", u"", u"FAKE", false, false},
      {"library that does not exist", u"NoSuchProvider_x64.dll", u"FAKE", false, false},
      {"missing entry points", u"HarbekFakePalPartial_x64.dll", u"FAKE", true, false},
      {"absolute path inside the library directory", inside + u"/libHarbekFakePal.so", u"FAKE",
       true, true},
      {"absolute path outside the library directory", u"/tmp/libHarbekFakePal.so", u"FAKE", false,
       false},
      {"relative path with a directory", u"../lib/libHarbekFakePal.so", u"FAKE", false, false},
      {"directory escape in a Windows path", inside + u"\\..\\libHarbekFakePal.so", u"FAKE", false,
       false},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.what);
    // SetProtocol deletes the whole key first, so a value left out is really missing and not left
    // over from the case before.
    SetProtocol(3, c.library, c.name);
    Bound bound(3);
    EXPECT_EQ(bound->IsLoaded(), c.loads ? S_OK : PAL_E_PROTOCOL_UNAVAILABLE);
    // The entry points have to agree with the load result: a refused library leaves none behind.
    EXPECT_EQ(bound->HasListen(), c.loads);
    EXPECT_EQ(bound->HasServerSend(), c.all_entries);
    EXPECT_EQ(bound->HasGetConnectionInfo(), c.all_entries);
  }
}

// The same table runs against the client's provider binding.
TEST_F(PalWrapperTest, BindsAProviderOnlyFromTheLibraryDirectory) {
  const std::string dir(zyl::platform::LibraryDirectory());
  const zyl::test::ProviderLibraryCases table(dir + "/libHarbekFakePal.so",
                                              dir + "/libcorvale_loopback_pal.so", root());
  // The table decides only where a library may lie; the name is valid in every case, so a refusal
  // comes from the library text.
  for (const zyl::test::ProviderLibraryCase& c : table.cases()) {
    SCOPED_TRACE(c.what);
    SetProtocol(3, c.library, u"FAKE");
    Bound bound(3);
    EXPECT_EQ(bound->IsLoaded(), c.binds ? S_OK : PAL_E_PROTOCOL_UNAVAILABLE);
    EXPECT_EQ(bound->HasListen(), c.binds);
    EXPECT_EQ(bound->HasStopListen(), c.binds);
  }
}

TEST_F(PalWrapperTest, AnswersProtocolFlagAndNameItself) {
  struct InfoCase {
    uint16_t id;
    const char16_t* library;
    LONG flag;
  };
  // The flag is 1 shifted by the ID: 1 gives 2, 3 gives 8. The partial library is listed because
  // codes 16 and 17 must work without the provider's GetConnectionInfo.
  const InfoCase cases[] = {
      {1, u"HarbekFakePal_x64.dll", 2},
      {3, u"HarbekFakePal_x64.dll", 8},
      {3, u"HarbekFakePalPartial_x64.dll", 8},
  };
  // A name longer than the library text is read completely.
  const std::u16string name = u"A protocol name longer than the library file name of the provider";
  for (const InfoCase& c : cases) {
    SCOPED_TRACE(c.id);
    SetProtocol(c.id, c.library, name);
    Bound bound(c.id);
    VARIANT v;
    ASSERT_EQ(bound->GetConnectionInfo(0, 1, 16, &v), S_OK);
    EXPECT_EQ(v.vt, VT_I4);
    EXPECT_EQ(v.lVal, c.flag);
    ASSERT_EQ(bound->GetConnectionInfo(0, 1, 17, &v), S_OK);
    ASSERT_EQ(v.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(v.bstrVal), name);
    // The text belongs to the caller, so it is cleared before the next round overwrites `v`.
    VariantClear(&v);
    EXPECT_EQ(bound->GetConnectionInfo(0, 1, 16, nullptr), E_FAIL);
  }
  SetProtocol(3, u"HarbekFakePal_x64.dll", u"FAKE");
  Bound full(3);
  VARIANT v;
  ASSERT_EQ(full->GetConnectionInfo(5, 7, 4, &v), S_OK);
  EXPECT_EQ(v.ulVal, 7004u);  // the provider's own answer
  SetProtocol(3, u"HarbekFakePalPartial_x64.dll", u"FAKE");
  Bound partial(3);
  // The same library answered code 16 above; code 4 needs the provider's entry point and fails
  // without it.
  EXPECT_EQ(partial->GetConnectionInfo(5, 7, 4, &v), E_FAIL);
}

TEST_F(PalWrapperTest, ListensOnTheConfiguredEndpoint) {
  struct EndpointCase {
    const char16_t* used;  // "-" leaves UsedEndpoint out
    const WCHAR* argument;
    const char16_t* seen;
  };
  // An argument wins over the registry: with 4711 configured, 9000 is what the provider sees. An
  // empty UsedEndpoint and a missing one look the same to it.
  const EndpointCase cases[] = {
      {u"4711", nullptr, u"4711"},
      {u"", nullptr, u"(null)"},
      {u"-", nullptr, u"(null)"},
      {u"4711", u"9000", u"9000"},
  };
  for (const EndpointCase& c : cases) {
    SetProtocol(1, u"HarbekFakePal_x64.dll", u"TCP", c.used);
    Bound bound(1);
    ULONG64 handle = 0;
    ASSERT_EQ(bound->StartListen(c.argument, nullptr, &HarbekTransportAlloc, &HarbekTransportFree,
                                 0, &handle),
              S_OK);
    // Read while the listener is still up, before StopListen can change what the library
    // remembers.
    EXPECT_EQ(LastEndpoint(), c.seen);
    EXPECT_EQ(bound->StopListen(handle), S_OK);
  }
  Bound bound(1);
  // The null callback was accepted in the loop above, so the refusal is for the null alloc, free
  // or handle argument.
  EXPECT_EQ(bound->StartListen(nullptr, nullptr, nullptr, nullptr, 0, nullptr), E_INVALIDARG);
}

TEST_F(PalWrapperTest, WithoutProviderSendTheBufferIsStillReleased) {
  SetProtocol(3, u"HarbekFakePalPartial_x64.dll", u"SHM");
  Bound bound(3);
  ASSERT_EQ(bound->IsLoaded(), S_OK);
  ULONG64 handle = 0;
  // The binding keeps this free function from the listen call; SendData has no such argument and
  // uses it for a buffer it cannot send.
  ASSERT_EQ(bound->StartListen(nullptr, nullptr, &HarbekTransportAlloc, &CountingFree, 0, &handle),
            S_OK);
  // Set back right before the send, so releases made while the listener started do not count.
  g_freed = 0;
  void* buffer = HarbekTransportAlloc(32);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(bound->SendData(handle, 1, buffer, 32), E_FAIL);
  // Exactly one release: none would leak the buffer, two would free it twice. The test itself
  // therefore must not free it, although SendData failed.
  EXPECT_EQ(g_freed, 1);
  EXPECT_EQ(bound->StopListen(handle), S_OK);
  EXPECT_EQ(HarbekTransportAlloc(0), nullptr);
}

TEST_F(PalWrapperTest, UnloadedBindingRefusesEveryCall) {
  // Both texts are empty, so only UsedEndpoint is written, as \"p2\".
  SetProtocol(2, u"", u"");
  Bound bound(2);
  ULONG64 handle = 0;
  // The handle is valid here, yet the null alloc and free functions are still answered as an
  // argument error, even with no library bound.
  EXPECT_EQ(bound->StartListen(nullptr, nullptr, nullptr, nullptr, 0, &handle), E_INVALIDARG);
  EXPECT_EQ(bound->StopListen(1), E_FAIL);
  void* buffer = HarbekTransportAlloc(8);
  EXPECT_EQ(bound->SendData(1, 1, buffer, 8), E_FAIL);
  HarbekTransportFree(buffer);  // no listen, no free function: still the caller's
  VARIANT v;
  ASSERT_EQ(bound->GetConnectionInfo(0, 0, 17, &v), S_OK);
  // An unloaded binding still succeeds with an empty name. It has to be a real BSTR, since a
  // string cannot be built from a null pointer.
  EXPECT_EQ(std::u16string(v.bstrVal), u"");
  VariantClear(&v);
}

}  // namespace
