// One table of argument, handle and buffer-ownership cases, run against every
// transport provider library, each loaded by name through the platform's
// library binding. A row states the answer every provider of that side
// gives; where a provider's own rules differ, the row names the provider,
// its answer and why.
//
// Setting: every library is loaded once for the process in a fresh instance.
// Each server side listens (with a counting free function) and each client
// side has its client object and its registered allocator pair, so that
// "unknown" in a row means a handle or client that the running provider does
// not know. No row opens a connection to a peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/apartment/com_apartment.h"
#include "platform/module/library_binding.h"
#include "tests/support/held_port.h"
#include "tests/support/instance_fixture.h"
#include "transport/pal_provider.h"

namespace {

using zyl::platform::LibraryBinding;
using zyl::platform::OptionalEntry;

// The provider libraries, in the order of the expectation columns.
enum Provider { kGrendam, kGorlin, kTrevick, kHaskel, kVarrow, kSelvorn, kProviderCount };
const char* const kLibraryNames[kProviderCount] = {"Grendam_x64.dll", "Gorlin_x64.dll",
                                                   "Trevick_x64.dll", "Haskel_x64.dll",
                                                   "Varrow_x64.dll",  "Selvorn_x64.dll"};
const char* const kProviderNames[kProviderCount] = {"Grendam", "Gorlin",  "Trevick",
                                                    "Haskel",  "Varrow", "Selvorn"};

bool ServesClientSide(int p) { return p == kGrendam || p == kGorlin || p == kTrevick || p == kHaskel; }
bool ServesServerSide(int p) { return p == kGrendam || p == kGorlin || p == kVarrow || p == kSelvorn; }

// Counting allocator pair: a buffer released through CountingFree is noted.
std::mutex g_freed_lock;
std::set<void*> g_freed;
void* CountingAlloc(DWORD size) { return std::malloc(size == 0 ? 1 : size); }
void CountingFree(void* buffer) {
  {
    std::lock_guard<std::mutex> lock(g_freed_lock);
    g_freed.insert(buffer);
  }
  std::free(buffer);
}
bool WasFreed(void* buffer) {
  std::lock_guard<std::mutex> lock(g_freed_lock);
  return g_freed.erase(buffer) != 0;
}

HRESULT ServerCallback(ULONG64, DWORD, DWORD, void*, DWORD, ULONG64) { return S_OK; }
HRESULT ClientCallback(ULONG64, DWORD, void*, DWORD, ULONG64) { return S_OK; }

// The ten exports of one library, bound by name; a side the library does not
// serve stays null.
struct ProviderLibrary {
  LibraryBinding binding;
  PFN_PAL_Listen Listen = nullptr;
  PFN_PAL_StopListen StopListen = nullptr;
  PFN_PAL_ServerSend ServerSend = nullptr;
  PFN_PAL_ServerGetConnectionInfo ServerGetConnectionInfo = nullptr;
  PFN_PAL_Connect Connect = nullptr;
  PFN_PAL_Disconnect Disconnect = nullptr;
  PFN_PAL_Send Send = nullptr;
  PFN_PAL_GetConnectionInfo GetConnectionInfo = nullptr;
  PFN_PAL_NormalizeName NormalizeName = nullptr;
  PFN_PAL_Stop Stop = nullptr;
  ULONG64 listen_handle = PAL_INVALID_LISTEN_HANDLE;

  HRESULT Bind(const char* name) {
    const zyl::platform::LibraryEntryPoint entries[] = {
        OptionalEntry("PAL_Listen", &Listen),
        OptionalEntry("PAL_StopListen", &StopListen),
        OptionalEntry("PAL_ServerSend", &ServerSend),
        OptionalEntry("PAL_ServerGetConnectionInfo", &ServerGetConnectionInfo),
        OptionalEntry("PAL_Connect", &Connect),
        OptionalEntry("PAL_Disconnect", &Disconnect),
        OptionalEntry("PAL_Send", &Send),
        OptionalEntry("PAL_GetConnectionInfo", &GetConnectionInfo),
        OptionalEntry("PAL_NormalizeName", &NormalizeName),
        OptionalEntry("PAL_Stop", &Stop),
    };
    return binding.Bind(std::string_view(name), entries);
  }
};

class PalConformance : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("ZYL_LIB_DIR", PAL_CONFORMANCE_LIB_DIR, 1);
    instance_ = new zyl::test::TempInstance();
    port_ = new zyl::test::HeldTcpPort();
    // Selvorn sends from the multithreaded apartment.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (int p = 0; p < kProviderCount; ++p) {
      libraries_[p] = new ProviderLibrary();
      bind_results_[p] = libraries_[p]->Bind(kLibraryNames[p]);
    }
    StartSides();
  }

  static void StartSides() {
    const std::u16string port = port_->u16text();
    const LPCWSTR endpoints[kProviderCount] = {port.c_str(), nullptr, nullptr,
                                               nullptr,      nullptr, u"web"};
    for (int p = 0; p < kProviderCount; ++p) {
      ProviderLibrary& pal = *libraries_[p];
      if (pal.Listen != nullptr)
        listen_results_[p] = pal.Listen(endpoints[p], &ServerCallback, &CountingAlloc,
                                        &CountingFree, 7, &pal.listen_handle);
    }
    // The TCP provider makes its client object with its first name
    // question; the shared-memory provider makes it only with its first
    // connect, which needs a listener in another process, so its client side
    // answers here without one. The RPC client registers its allocator pair
    // with its first connect, which here finds no server on a closed
    // loopback port.
    DWORD length = 0;
    libraries_[kGrendam]->NormalizeName(u"localhost", nullptr, &length);
    ULONG64 connection = 0;
    trevick_connect_ = libraries_[kTrevick]->Connect(u"localhost", u"1", &ClientCallback,
                                                      &CountingAlloc, &CountingFree, 0, &connection);
  }

  static void TearDownTestSuite() {
    for (int p = 0; p < kProviderCount; ++p) {
      ProviderLibrary* pal = libraries_[p];
      if (pal->StopListen != nullptr && SUCCEEDED(listen_results_[p]))
        pal->StopListen(pal->listen_handle);
      if (pal->Stop != nullptr) pal->Stop();
    }
    for (int p = kProviderCount - 1; p >= 0; --p) {
      delete libraries_[p];
      libraries_[p] = nullptr;
    }
    CoUninitialize();
    delete port_;
    port_ = nullptr;
    delete instance_;
    instance_ = nullptr;
  }

  void SetUp() override {
    for (int p = 0; p < kProviderCount; ++p)
      ASSERT_EQ(bind_results_[p], S_OK) << kProviderNames[p] << ": "
                                        << libraries_[p]->binding.failure();
    for (int p = 0; p < kProviderCount; ++p)
      if (ServesServerSide(p)) {
        ASSERT_EQ(listen_results_[p], S_OK) << kProviderNames[p];
      }
  }

  static ProviderLibrary& Pal(int p) { return *libraries_[p]; }

  static zyl::test::TempInstance* instance_;
  static zyl::test::HeldTcpPort* port_;
  static std::array<ProviderLibrary*, kProviderCount> libraries_;
  static std::array<HRESULT, kProviderCount> bind_results_;
  static std::array<HRESULT, kProviderCount> listen_results_;
  static HRESULT trevick_connect_;
};

zyl::test::TempInstance* PalConformance::instance_ = nullptr;
zyl::test::HeldTcpPort* PalConformance::port_ = nullptr;
std::array<ProviderLibrary*, kProviderCount> PalConformance::libraries_{};
std::array<HRESULT, kProviderCount> PalConformance::bind_results_{};
std::array<HRESULT, kProviderCount> PalConformance::listen_results_{};
HRESULT PalConformance::trevick_connect_ = S_OK;

// Who holds a data buffer after a call.
enum class Holder { kNone, kCaller, kProvider };

struct Outcome {
  HRESULT result;
  Holder holder = Holder::kNone;
};

// One provider's own answer where it differs from the row's, and why.
struct Difference {
  Provider provider;
  Outcome outcome;
  const char* why;
};

// A handle and a client id that no provider hands out in this setting.
constexpr ULONG64 kUnknownHandle = 0x5A5A5A5Aull;
constexpr DWORD kUnknownClient = 0xA5A5;
const HRESULT kOverflow = HRESULT_FROM_WIN32(ERROR_BUFFER_OVERFLOW);
// The HTTP server's caller never takes a sent buffer back: the provider
// releases every buffer it is handed, also with a refused call (through the
// latest registration's free function when the handle names none).
// The shared-memory provider has no client object before its first connect
// and answers a call of its client side E_UNEXPECTED, leaving the buffer.
const char* const kGorlinNoClient = "no client object before its first connect";
const char* const kSelvornReleasesAll = "releases every buffer it is handed";

// A call of a row: the library, a fresh data buffer of 16 bytes (the call may
// take it over) and a VARIANT initialised by the caller.
using Call = std::function<HRESULT(ProviderLibrary&, void* data, VARIANT* value)>;

struct Row {
  const char* name;
  bool server_side;
  Call call;
  Outcome outcome;
  std::initializer_list<Difference> differences;
};

void RunRows(const std::initializer_list<Row>& rows, ProviderLibrary* const* libraries) {
  for (const Row& row : rows) {
    for (int p = 0; p < kProviderCount; ++p) {
      if (row.server_side ? !ServesServerSide(p) : !ServesClientSide(p)) continue;
      Outcome expected = row.outcome;
      for (const Difference& d : row.differences)
        if (d.provider == p) expected = d.outcome;
      void* data = std::malloc(16);
      std::memset(data, 0x42, 16);
      VARIANT value;
      VariantInit(&value);
      const HRESULT hr = row.call(*libraries[p], data, &value);
      VariantClear(&value);
      const bool released = WasFreed(data);
      EXPECT_EQ(static_cast<unsigned>(hr), static_cast<unsigned>(expected.result))
          << row.name << " - " << kProviderNames[p];
      if (expected.holder == Holder::kProvider) {
        EXPECT_TRUE(released) << row.name << " - " << kProviderNames[p] << ": buffer not released";
      } else if (expected.holder == Holder::kCaller) {
        EXPECT_FALSE(released) << row.name << " - " << kProviderNames[p]
                               << ": buffer released although the call refused it";
      }
      if (!released) std::free(data);
    }
  }
}

TEST_F(PalConformance, EachLibraryExportsTheFunctionsOfItsSides) {
  for (int p = 0; p < kProviderCount; ++p) {
    ProviderLibrary& pal = Pal(p);
    const bool client = pal.Connect && pal.Disconnect && pal.Send && pal.GetConnectionInfo &&
                        pal.NormalizeName;
    const bool client_none = !pal.Connect && !pal.Disconnect && !pal.Send &&
                             !pal.GetConnectionInfo && !pal.NormalizeName;
    const bool server = pal.Listen && pal.StopListen && pal.ServerSend && pal.ServerGetConnectionInfo;
    const bool server_none =
        !pal.Listen && !pal.StopListen && !pal.ServerSend && !pal.ServerGetConnectionInfo;
    EXPECT_TRUE(ServesClientSide(p) ? client : client_none) << kProviderNames[p];
    EXPECT_TRUE(ServesServerSide(p) ? server : server_none) << kProviderNames[p];
    // Only the TCP provider stops its client side as a whole.
    EXPECT_EQ(pal.Stop != nullptr, p == kGrendam) << kProviderNames[p];
  }
}

TEST_F(PalConformance, ServerSideTable) {
  auto* libraries = libraries_.data();
  RunRows(
      {
          {"listen without callback", true,
           [](ProviderLibrary& pal, void*, VARIANT*) {
             ULONG64 handle = 0;
             return pal.Listen(nullptr, nullptr, &CountingAlloc, &CountingFree, 0, &handle);
           },
           {PAL_E_INVALID_ARG},
           {{kVarrow, {CAL_E_ALREADY_LISTENING}, "one listener at a time: checked before the arguments"},
            {kSelvorn, {E_INVALIDARG}, "answers the platform's E_INVALIDARG"}}},
          {"listen with only a free function", true,
           [](ProviderLibrary& pal, void*, VARIANT*) {
             ULONG64 handle = 0;
             return pal.Listen(nullptr, &ServerCallback, nullptr, &CountingFree, 0, &handle);
           },
           {PAL_E_INVALID_ARG},
           {{kVarrow, {CAL_E_ALREADY_LISTENING}, "one listener at a time: checked before the arguments"},
            {kSelvorn, {E_INVALIDARG}, "requires both functions, answers E_INVALIDARG"}}},
          {"stop listening on handle 0", true,
           [](ProviderLibrary& pal, void*, VARIANT*) { return pal.StopListen(0); },
           {PAL_E_INVALID_ARG},
           {{kSelvorn, {E_HANDLE}, "a handle that resolves to no registration"}}},
          {"stop listening on all-ones", true,
           [](ProviderLibrary& pal, void*, VARIANT*) { return pal.StopListen(PAL_INVALID_LISTEN_HANDLE); },
           {PAL_E_INVALID_ARG},
           {{kSelvorn, {E_HANDLE}, "a handle that resolves to no registration"}}},
          {"stop listening on another handle", true,
           [](ProviderLibrary& pal, void*, VARIANT*) { return pal.StopListen(kUnknownHandle); },
           {PAL_E_INVALID_ARG},
           {{kGrendam, {E_POINTER}, "the reference answer for a handle that is not its listener"},
            {kSelvorn, {E_HANDLE}, "a handle that resolves to no registration"}}},
          {"server send on handle 0", true,
           [](ProviderLibrary& pal, void* data, VARIANT*) { return pal.ServerSend(0, 1, data, 16); },
           {PAL_E_INVALID_ARG, Holder::kCaller},
           {{kSelvorn, {E_HANDLE, Holder::kProvider}, kSelvornReleasesAll}}},
          {"server send on another handle", true,
           [](ProviderLibrary& pal, void* data, VARIANT*) {
             return pal.ServerSend(kUnknownHandle, 1, data, 16);
           },
           {PAL_E_INVALID_ARG, Holder::kCaller},
           {{kGrendam, {E_POINTER, Holder::kCaller}, "not its listener"},
            {kSelvorn, {E_HANDLE, Holder::kProvider}, kSelvornReleasesAll}}},
          {"server send of length 0", true,
           [](ProviderLibrary& pal, void* data, VARIANT*) {
             return pal.ServerSend(pal.listen_handle, 1, data, 0);
           },
           {PAL_E_INVALID_ARG, Holder::kCaller},
           {{kSelvorn, {E_INVALIDARG, Holder::kProvider}, kSelvornReleasesAll}}},
          {"server send without data", true,
           [](ProviderLibrary& pal, void*, VARIANT*) {
             return pal.ServerSend(pal.listen_handle, 1, nullptr, 16);
           },
           {PAL_E_INVALID_ARG, Holder::kCaller},
           {{kSelvorn, {E_INVALIDARG, Holder::kCaller}, "answers the platform's E_INVALIDARG"}}},
          {"server send to an unknown client", true,
           [](ProviderLibrary& pal, void* data, VARIANT*) {
             return pal.ServerSend(pal.listen_handle, kUnknownClient, data, 16);
           },
           {S_OK, Holder::kProvider},
           {{kVarrow, {E_HANDLE, Holder::kProvider}, "an unknown client id is an error; released"},
            {kSelvorn, {E_FAIL, Holder::kProvider}, "an unknown session is an error; released"}}},
          {"connection information on handle 0", true,
           [](ProviderLibrary& pal, void*, VARIANT* value) {
             return pal.ServerGetConnectionInfo(0, 1, PAL_INFO_ADDRESS, value);
           },
           {PAL_E_INFO_INVALID_ARG},
           {{kSelvorn, {E_HANDLE}, "a handle that resolves to no registration"}}},
          {"connection information without VARIANT", true,
           [](ProviderLibrary& pal, void*, VARIANT*) {
             return pal.ServerGetConnectionInfo(pal.listen_handle, 1, PAL_INFO_ADDRESS, nullptr);
           },
           {PAL_E_INFO_INVALID_ARG},
           {{kSelvorn, {E_INVALIDARG}, "answers the platform's E_INVALIDARG"}}},
          {"connection information on another handle", true,
           [](ProviderLibrary& pal, void*, VARIANT* value) {
             return pal.ServerGetConnectionInfo(kUnknownHandle, 1, PAL_INFO_ADDRESS, value);
           },
           {PAL_E_INVALID_ARG},
           {{kGrendam, {E_POINTER}, "not its listener"},
            {kVarrow, {PAL_E_INFO_INVALID_ARG}, "checks the handle with the arguments"},
            {kSelvorn, {E_HANDLE}, "a handle that resolves to no registration"}}},
          {"connection information of an unknown client", true,
           [](ProviderLibrary& pal, void*, VARIANT* value) {
             return pal.ServerGetConnectionInfo(pal.listen_handle, kUnknownClient, PAL_INFO_ADDRESS,
                                                value);
           },
           {S_OK},
           {{kVarrow, {E_FAIL}, "an unknown client id is an error"},
            {kSelvorn, {PAL_E_NOT_REACHABLE}, "an unknown session is not reachable"}}},
      },
      libraries);
}

TEST_F(PalConformance, ClientSideTable) {
  auto* libraries = libraries_.data();
  // The RPC client registered the counting pair with its first connect,
  // which found no server.
  EXPECT_EQ(trevick_connect_, PAL_E_NAME_UNRESOLVED);
  RunRows(
      {
          {"connect without callback", false,
           [](ProviderLibrary& pal, void*, VARIANT*) {
             ULONG64 handle = 0;
             return pal.Connect(u"localhost", u"1", nullptr, &CountingAlloc, &CountingFree, 0, &handle);
           },
           {PAL_E_INVALID_ARG},
           {{kHaskel, {E_INVALIDARG}, "answers the platform's E_INVALIDARG"}}},
          {"connect without server name", false,
           [](ProviderLibrary& pal, void*, VARIANT*) {
             ULONG64 handle = 0;
             return pal.Connect(nullptr, u"1", &ClientCallback, &CountingAlloc, &CountingFree, 0, &handle);
           },
           {PAL_E_INVALID_ARG},
           {{kHaskel, {E_INVALIDARG}, "answers the platform's E_INVALIDARG"}}},
          {"connect with only an allocator", false,
           [](ProviderLibrary& pal, void*, VARIANT*) {
             ULONG64 handle = 0;
             return pal.Connect(u"localhost", u"1", &ClientCallback, &CountingAlloc, nullptr, 0, &handle);
           },
           {PAL_E_INVALID_ARG},
           {{kHaskel, {E_INVALIDARG}, "requires both functions, answers E_INVALIDARG"}}},
          {"connect without out handle", false,
           [](ProviderLibrary& pal, void*, VARIANT*) {
             return pal.Connect(u"localhost", u"1", &ClientCallback, &CountingAlloc, &CountingFree, 0,
                                nullptr);
           },
           {PAL_E_INVALID_ARG},
           {{kHaskel, {E_INVALIDARG}, "answers the platform's E_INVALIDARG"}}},
          {"send on handle 0", false,
           [](ProviderLibrary& pal, void* data, VARIANT*) { return pal.Send(0, data, 16); },
           {PAL_E_INVALID_ARG, Holder::kCaller},
           {{kHaskel, {E_HANDLE, Holder::kCaller}, "checks the handle in its pool only"}}},
          {"send of length 0", false,
           [](ProviderLibrary& pal, void* data, VARIANT*) { return pal.Send(kUnknownHandle, data, 0); },
           {PAL_E_INVALID_ARG, Holder::kCaller},
           {{kHaskel, {E_HANDLE, Holder::kCaller}, "checks the handle first"}}},
          {"send without data", false,
           [](ProviderLibrary& pal, void*, VARIANT*) { return pal.Send(kUnknownHandle, nullptr, 16); },
           {PAL_E_INVALID_ARG, Holder::kCaller},
           {{kHaskel, {E_HANDLE, Holder::kCaller}, "checks the handle first"}}},
          {"send on an unknown handle", false,
           [](ProviderLibrary& pal, void* data, VARIANT*) { return pal.Send(kUnknownHandle, data, 16); },
           {PAL_E_INVALID_ARG, Holder::kCaller},
           {{kGorlin, {E_UNEXPECTED, Holder::kCaller}, kGorlinNoClient},
            {kTrevick, {E_HANDLE, Holder::kProvider},
             "releases the message through the registered free function in every case"},
            {kHaskel, {E_HANDLE, Holder::kCaller}, "knows no free function for an unknown handle"}}},
          {"disconnect handle 0", false,
           [](ProviderLibrary& pal, void*, VARIANT*) { return pal.Disconnect(0); },
           {PAL_E_INVALID_ARG},
           {{kHaskel, {E_HANDLE}, "checks the handle in its pool only"}}},
          {"disconnect an unknown handle", false,
           [](ProviderLibrary& pal, void*, VARIANT*) { return pal.Disconnect(kUnknownHandle); },
           {PAL_E_INVALID_ARG},
           {{kGorlin, {E_UNEXPECTED}, kGorlinNoClient},
            {kTrevick, {E_HANDLE}, "an unknown handle is ERROR_INVALID_HANDLE"},
            {kHaskel, {E_HANDLE}, "an unknown handle is E_HANDLE"}}},
          {"connection information on handle 0", false,
           [](ProviderLibrary& pal, void*, VARIANT* value) {
             return pal.GetConnectionInfo(0, PAL_INFO_SERVER_NAME, value);
           },
           {PAL_E_INVALID_ARG},
           {{kHaskel, {E_HANDLE}, "checks the handle in its pool only"}}},
          {"connection information of an unknown handle", false,
           [](ProviderLibrary& pal, void*, VARIANT* value) {
             return pal.GetConnectionInfo(kUnknownHandle, PAL_INFO_SERVER_NAME, value);
           },
           {PAL_E_INVALID_ARG},
           {{kGorlin, {E_UNEXPECTED}, kGorlinNoClient},
            {kTrevick, {E_HANDLE}, "an unknown handle is ERROR_INVALID_HANDLE"},
            {kHaskel, {E_HANDLE}, "an unknown handle is E_HANDLE"}}},
          {"normalize without name", false,
           [](ProviderLibrary& pal, void*, VARIANT*) {
             DWORD length = 8;
             WCHAR buffer[8];
             return pal.NormalizeName(nullptr, buffer, &length);
           },
           {PAL_E_INVALID_ARG},
           {}},
          {"normalize without length", false,
           [](ProviderLibrary& pal, void*, VARIANT*) {
             WCHAR buffer[8];
             return pal.NormalizeName(u"localhost", buffer, nullptr);
           },
           {PAL_E_INVALID_ARG},
           {}},
          {"normalize without buffer", false,
           [](ProviderLibrary& pal, void*, VARIANT*) {
             DWORD length = 64;
             return pal.NormalizeName(u"localhost", nullptr, &length);
           },
           {kOverflow},
           {}},
      },
      libraries);
}

// A listener registered without an allocator pair has no free function: a
// buffer the provider would release stays with the caller (it may not come
// from the heap at all; here it lies on the stack).
TEST_F(PalConformance, WithoutAFreeFunctionNoBufferIsReleased) {
  for (int p = 0; p < kProviderCount; ++p) {
    if (!ServesServerSide(p) || p == kSelvorn) continue;  // Selvorn requires the pair
    ProviderLibrary& pal = Pal(p);
    ASSERT_EQ(pal.StopListen(pal.listen_handle), S_OK) << kProviderNames[p];
    const std::u16string port = port_->u16text();
    ASSERT_EQ(pal.Listen(p == kGrendam ? port.c_str() : nullptr,
                         &ServerCallback, nullptr, nullptr, 7, &pal.listen_handle),
              S_OK)
        << kProviderNames[p];
    BYTE block[16] = {};
    const HRESULT hr = pal.ServerSend(pal.listen_handle, kUnknownClient, block, sizeof block);
    EXPECT_EQ(static_cast<unsigned>(hr), static_cast<unsigned>(p == kVarrow ? E_HANDLE : S_OK))
        << kProviderNames[p];
    ASSERT_EQ(pal.StopListen(pal.listen_handle), S_OK) << kProviderNames[p];
    listen_results_[p] = pal.Listen(p == kGrendam ? port.c_str() : nullptr,
                                    &ServerCallback, &CountingAlloc, &CountingFree, 7,
                                    &pal.listen_handle);
    ASSERT_EQ(listen_results_[p], S_OK) << kProviderNames[p];
  }
}

// PAL_NormalizeName's buffer rule: the length asked for with no buffer is
// exactly enough, one character less is not, and the text ends at length - 1.
TEST_F(PalConformance, NormalizeNameGivesTheLengthItNeeds) {
  const char16_t* const names[] = {u"localhost", u"http://127.0.0.1:8080/zyl"};
  for (int p = 0; p < kProviderCount; ++p) {
    if (!ServesClientSide(p)) continue;
    ProviderLibrary& pal = Pal(p);
    const char16_t* name = p == kHaskel ? names[1] : names[0];
    DWORD needed = 0;
    ASSERT_EQ(pal.NormalizeName(name, nullptr, &needed), kOverflow) << kProviderNames[p];
    ASSERT_GT(needed, 1u) << kProviderNames[p];
    std::u16string buffer(needed + 4, u'#');
    // Haskel asks for the name's length + 7 before it knows the result.
    DWORD length = needed;
    ASSERT_EQ(pal.NormalizeName(name, buffer.data(), &length), S_OK) << kProviderNames[p];
    const size_t text = std::char_traits<char16_t>::length(buffer.c_str());
    EXPECT_GT(text, 0u) << kProviderNames[p];
    EXPECT_LT(text, needed) << kProviderNames[p];
    if (p != kHaskel) {
      EXPECT_EQ(text, needed - 1) << kProviderNames[p];
    }
    length = needed - 1;
    EXPECT_EQ(pal.NormalizeName(name, buffer.data(), &length), kOverflow) << kProviderNames[p];
    EXPECT_EQ(length, needed) << kProviderNames[p];
  }
}

}  // namespace
