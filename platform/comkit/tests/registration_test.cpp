// Registration into the registry store, and an in-process server library
// built with the kit: its exports register it, activation finds it, and
// unregistration leaves the registry as it was.
#include "platform/comkit/registration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kit_meter.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/guid.h"
#include "platform/base/utf.h"
#include "platform/com/type_lib_registration.h"
#include "platform/comkit/com_ptr.h"
#include "platform/comkit/local_server.h"
#include "platform/comkit/tests/meter.h"
#include "platform/module/module.h"
#include "platform/registry/registry_api.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace zyl::test {
namespace {

using com::ComPtr;
using zyl::platform::FormatGuid;

// Every key under `path` of HKCR with its values, in enumeration order.
void Dump(const std::u16string& path, std::string* out) {
  HKEY key = nullptr;
  // A null subkey opens HKEY_CLASSES_ROOT itself, which is how the walk starts. A key that cannot
  // be opened leaves a marker line, so it changes the dump instead of dropping out of it.
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.empty() ? nullptr : path.c_str(), 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    *out += "<cannot open " + zyl::platform::Utf16ToUtf8Lossy(path) + ">\n";
    return;
  }
  *out += "[" + zyl::platform::Utf16ToUtf8Lossy(path) + "]\n";
  for (DWORD i = 0;; ++i) {
    char16_t name[512];
    // Both sizes are in and out parameters: the call replaces the capacity with the length it
    // stored, so they have to be set anew for each value.
    DWORD name_chars = 512;
    BYTE data[4096];
    DWORD bytes = sizeof data;
    DWORD type = 0;
    // The type number and the raw data bytes go into the dump, so a value that keeps its name but
    // changes its type or contents still makes two dumps differ. The text is meant for comparing;
    // UTF-16 data shows up with its zero bytes.
    if (RegEnumValueW(key, i, name, &name_chars, nullptr, &type, data, &bytes) != ERROR_SUCCESS)
      break;
    *out += "  " + zyl::platform::Utf16ToUtf8Lossy(std::u16string(name, name_chars)) + " " +
            std::to_string(type) + " " + std::string(reinterpret_cast<const char*>(data), bytes) +
            "\n";
  }
  // The child names are gathered first so that the key can be closed before the recursion; at any
  // depth no parent key is held open.
  std::vector<std::u16string> children;
  for (DWORD i = 0;; ++i) {
    char16_t name[512];
    DWORD name_chars = 512;
    if (RegEnumKeyExW(key, i, name, &name_chars, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    children.emplace_back(name, name_chars);
  }
  RegCloseKey(key);
  // Children of the root get no leading backslash: "CLSID" first, then "CLSID\{...}" one level
  // down.
  for (const auto& child : children) Dump(path.empty() ? child : path + u"\\" + child, out);
}

std::string DumpClasses() {
  std::string out;
  Dump(u"", &out);
  return out;
}

// A null name reads the default value of the key. A missing key, a missing value and a value that
// is not REG_SZ all give "<missing>", so tests can compare the result directly. RegGetValueW
// terminates the string it returns, which the conversion at the end relies on.
std::u16string Read(const std::u16string& key, const char16_t* name) {
  char16_t buf[1024];
  DWORD bytes = sizeof buf;
  if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buf, &bytes) !=
      ERROR_SUCCESS)
    return u"<missing>";
  return std::u16string(buf);
}

// A machine as setup leaves it: the shared parent keys exist, and an
// unrelated class is registered.
class KitRegistration : public InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    // RegCreateKeyExW creates the missing parents as well, so the last entry makes both
    // Other.Class and its CLSID key.
    for (const char16_t* key :
         {u"CLSID", u"AppID", u"TypeLib", u"Interface", u"Other.Class\\CLSID"}) {
      HKEY h = nullptr;
      ASSERT_EQ(
          RegCreateKeyExW(HKEY_CLASSES_ROOT, key, 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr),
          ERROR_SUCCESS);
      RegCloseKey(h);
    }
    // Taken after the shared keys exist. A test that ends by comparing with it therefore fails
    // both when unregistration leaves something behind and when it removes a parent key it does
    // not own.
    baseline_ = DumpClasses();
    // Proves that the dump really reaches nested keys. Without it, two empty dumps would compare
    // equal and the final checks would mean nothing.
    ASSERT_NE(baseline_.find("[Other.Class\\CLSID]"), std::string::npos) << baseline_;
  }
  std::string baseline_;
};

const GUID kAppId{0x2D7F4C60, 0x8A13, 0x4B9E, {0x9C, 0x21, 0x5E, 0x0A, 0x6B, 0x7C, 0x8D, 0x20}};
// Differs from kAppId in its last byte alone. No class table here contains it, so it serves both
// as a rival owner of a ProgID and as a class the library does not know.
const CLSID kOtherClass{
    0x2D7F4C60, 0x8A13, 0x4B9E, {0x9C, 0x21, 0x5E, 0x0A, 0x6B, 0x7C, 0x8D, 0x21}};

TEST_F(KitRegistration, LocalServerClassWithAppIdAndTypeLibrary) {
  com::ClassRegistration cls{.clsid = &CLSID_KitMeter,
                             .description = u"Kit Meter",
                             .prog_id = u"ZylKit.Meter.1",
                             .version_independent_prog_id = u"ZylKit.Meter",
                             .app_id = &kAppId,
                             .type_lib = &LIBID_KitMeterLib,
                             .programmable = true};
  com::AppIdRegistration app{&kAppId, u"Kit Server", u"KitServer.exe"};
  const com::TypeLibrary lib{&LIBID_KitMeterLib, 1, 0, u"kit_meter.tlb"};
  // The server kind picks the subkey: kLocal writes LocalServer32 and must leave InprocServer32
  // absent, which is checked below. The path is stored as given; this test starts no program from
  // it.
  ASSERT_EQ(com::RegisterComClass(cls, com::ServerKind::kLocal, u"/opt/zyl/bin/KitServer"), S_OK);
  ASSERT_EQ(com::RegisterAppId(app), S_OK);
  ASSERT_EQ(com::RegisterTypeLibrary(lib), S_OK);

  const std::u16string key = u"CLSID\\" + FormatGuid(CLSID_KitMeter);
  EXPECT_EQ(Read(key, nullptr), u"Kit Meter");
  // Links the class to its AppID by GUID. The class registration writes this value, while the
  // AppID key itself comes from RegisterAppId.
  EXPECT_EQ(Read(key, u"AppID"), FormatGuid(kAppId));
  EXPECT_EQ(Read(key + u"\\LocalServer32", nullptr), u"/opt/zyl/bin/KitServer");
  EXPECT_EQ(Read(key + u"\\InprocServer32", nullptr), u"<missing>");
  EXPECT_EQ(Read(key + u"\\ProgID", nullptr), u"ZylKit.Meter.1");
  EXPECT_EQ(Read(key + u"\\VersionIndependentProgID", nullptr), u"ZylKit.Meter");
  EXPECT_EQ(Read(key + u"\\TypeLib", nullptr), FormatGuid(LIBID_KitMeterLib));
  // The version-independent ProgID leads to the versioned one through CurVer, and the versioned
  // one to the CLSID.
  EXPECT_EQ(Read(u"ZylKit.Meter\\CurVer", nullptr), u"ZylKit.Meter.1");
  // The second AppID key is named after the executable and leads from the file name to the GUID.
  EXPECT_EQ(Read(u"AppID\\KitServer.exe", u"AppID"), FormatGuid(kAppId));
  EXPECT_EQ(Read(u"AppID\\" + FormatGuid(kAppId), nullptr), u"Kit Server");
  // What activation reads: the ProgID through CurVer, the type library by
  // LIBID.
  CLSID found{};
  ASSERT_EQ(CLSIDFromProgID(u"ZylKit.Meter", &found), S_OK);
  EXPECT_EQ(found, CLSID_KitMeter);
  ComPtr<ITypeLib> registered;
  ASSERT_EQ(LoadRegTypeLib(LIBID_KitMeterLib, 1, 0, 0, registered.out()), S_OK);
  registered.reset();

  // Takes the same descriptions that were registered, since they name the keys to remove. The
  // three parts are independent calls, and the baseline matches only after all of them.
  ASSERT_EQ(com::UnregisterTypeLibrary(lib), S_OK);
  ASSERT_EQ(com::UnregisterAppId(app), S_OK);
  ASSERT_EQ(com::UnregisterComClass(cls), S_OK);
  EXPECT_EQ(DumpClasses(), baseline_);
}

TEST_F(KitRegistration, ProgIdTakenOverByAnotherClassStays) {
  com::ClassRegistration cls{
      .clsid = &CLSID_KitMeter, .description = u"Kit Meter", .prog_id = u"ZylKit.Meter.1"};
  ASSERT_EQ(com::RegisterComClass(cls, com::ServerKind::kInproc, u"/opt/zyl/lib/libKit.so"), S_OK);
  // Overwrites the CLSID under the ProgID, as installing another product with the same ProgID
  // would.
  ASSERT_EQ(com::RegisterProgId(u"ZylKit.Meter.1", u"Other", kOtherClass, nullptr), S_OK);
  // Succeeds although the ProgID is no longer this class's own: its CLSID key goes, and the ProgID
  // stays with the new owner.
  ASSERT_EQ(com::UnregisterComClass(cls), S_OK);
  EXPECT_EQ(Read(u"ZylKit.Meter.1\\CLSID", nullptr), FormatGuid(kOtherClass));
  // S_FALSE reports that nothing was removed, because the ProgID names kOtherClass and not the
  // CLSID passed in. The next call passes the real owner and does remove it.
  EXPECT_EQ(com::UnregisterProgId(u"ZylKit.Meter.1", CLSID_KitMeter), S_FALSE);
  EXPECT_EQ(com::UnregisterProgId(u"ZylKit.Meter.1", kOtherClass), S_OK);
  EXPECT_EQ(DumpClasses(), baseline_);
  // A registration that names no class is refused; the baseline was compared before this call.
  EXPECT_EQ(com::RegisterComClass(com::ClassRegistration{}, com::ServerKind::kInproc, u"x"),
            E_INVALIDARG);
}

using DllFunction = HRESULT (*)();
using GetClassObjectFunction = HRESULT (*)(REFCLSID, REFIID, LPVOID*);

TEST_F(KitRegistration, InprocServerLibraryRegistersAndServes) {
  HMODULE lib = LoadLibraryW(u"ZylKitServer.dll");
  ASSERT_NE(lib, nullptr);
  auto reg = reinterpret_cast<DllFunction>(GetProcAddress(lib, "DllRegisterServer"));
  auto unreg = reinterpret_cast<DllFunction>(GetProcAddress(lib, "DllUnregisterServer"));
  auto can_unload = reinterpret_cast<DllFunction>(GetProcAddress(lib, "DllCanUnloadNow"));
  auto get_class =
      reinterpret_cast<GetClassObjectFunction>(GetProcAddress(lib, "DllGetClassObject"));
  // Checked together before the first call, since GetProcAddress gives null for a name that is not
  // exported.
  ASSERT_TRUE(reg && unreg && can_unload && get_class);

  ASSERT_EQ(reg(), S_OK);
  char16_t path[4096];
  DWORD n = GetModuleFileNameW(lib, path, 4096);
  ASSERT_GT(n, 0u);
  const std::u16string key = u"CLSID\\" + FormatGuid(CLSID_KitMeter);
  // The library registers the path it was loaded from, so the expected text is asked from the
  // loader and not written down here.
  EXPECT_EQ(Read(key + u"\\InprocServer32", nullptr), std::u16string(path, n));
  EXPECT_EQ(Read(key + u"\\InprocServer32", u"ThreadingModel"), u"Both");
  // Ties IMeter to its type library. The proxy for the "Apartment" class further down depends on
  // this entry.
  EXPECT_EQ(Read(u"Interface\\" + FormatGuid(IID_IMeter) + u"\\TypeLib", nullptr),
            FormatGuid(LIBID_KitMeterLib));

  // The class object straight from the export.
  EXPECT_EQ(can_unload(), S_OK);
  ComPtr<IClassFactory> factory;
  // An unknown CLSID must be refused without leaving a class object behind; the same factory
  // pointer is filled by the next call.
  EXPECT_EQ(get_class(kOtherClass, IID_IClassFactory, factory.out_void()),
            CLASS_E_CLASSNOTAVAILABLE);
  ASSERT_EQ(get_class(CLSID_KitMeter, IID_IClassFactory, factory.out_void()), S_OK);
  // A class object obtained from the export counts as a lock, so a client holding just the factory
  // keeps the library loaded.
  EXPECT_EQ(can_unload(), S_FALSE);
  ComPtr<IMeter> meter;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IMeter, meter.out_void()), S_OK);
  factory.reset();
  EXPECT_EQ(can_unload(), S_FALSE);  // the object holds the library
  LONG sum = 0;
  ASSERT_EQ(meter->Add(20, 22, &sum), S_OK);
  EXPECT_EQ(sum, 42);
  meter.reset();
  EXPECT_EQ(can_unload(), S_OK);

  // Activation through the registration, by ProgID.
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  // Starts from the ProgID text, so the following calls work from what reg() wrote and not from
  // the CLSID constant.
  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(u"ZylKit.Meter", &clsid), S_OK);
  ComPtr<IDispatch> disp;
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, disp.out_void()),
            S_OK);
  EXPECT_EQ(can_unload(), S_FALSE);
  const OLECHAR* names[] = {u"Add"};
  DISPID id = 0;
  ASSERT_EQ(disp->GetIDsOfNames(GUID_NULL, const_cast<LPOLESTR*>(names), 1, 0, &id), S_OK);
  // DISPPARAMS holds arguments in reverse order: args[0] is the last parameter. This calls Add
  // with a = 2 and b = 1, giving 3.
  VARIANT args[2];
  args[0].vt = VT_I4;
  args[0].lVal = 1;
  args[1].vt = VT_I4;
  args[1].lVal = 2;
  DISPPARAMS dp{args, nullptr, 2, 0};
  VARIANT result;
  // Invoke writes into this VARIANT, so it has to start as a valid empty one.
  VariantInit(&result);
  ASSERT_EQ(disp->Invoke(id, GUID_NULL, 0, DISPATCH_METHOD, &dp, &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(result.lVal, 3);
  // The object must go before the check below, because it holds a module lock for as long as it
  // lives.
  disp.reset();
  EXPECT_EQ(can_unload(), S_OK);

  // From this MTA thread an "Apartment" class lives in an STA: the caller
  // gets a proxy built from the registered type library.
  ComPtr<IMeter> remote;
  ASSERT_EQ(CoCreateInstance(CLSID_KitMeterSta, nullptr, CLSCTX_INPROC_SERVER, IID_IMeter,
                             remote.out_void()),
            S_OK);
  sum = 0;
  ASSERT_EQ(remote->Add(5, 6, &sum), S_OK);
  EXPECT_EQ(sum, 11);
  // Asks the proxy for IDispatch, so the call below crosses into the STA as well. The DISPID found
  // on the direct object is used again, as both classes share one type library.
  ASSERT_EQ(remote.As(&disp), S_OK);
  VariantInit(&result);
  ASSERT_EQ(disp->Invoke(id, GUID_NULL, 0, DISPATCH_METHOD, &dp, &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(result.lVal, 3);
  // Both proxies are released while COM is still initialized on this thread; CoUninitialize has to
  // come after them.
  disp.reset();
  remote.reset();
  CoUninitialize();

  // The exports are called through pointers into the library, so it must stay loaded until
  // unregistration is done.
  ASSERT_EQ(unreg(), S_OK);
  EXPECT_EQ(DumpClasses(), baseline_);
  EXPECT_TRUE(FreeLibrary(lib));
}

// Another process of the instance: activates the class by ProgID and says
// what it got.
ZYL_CHILD(kit_client) {
  // Exit code 1 means that COM could not start. Any later failure is told in the printed line and
  // still ends with 0.
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
  CLSID clsid{};
  HRESULT hr = CLSIDFromProgID(u"ZylKit.Meter", &clsid);
  if (FAILED(hr)) {
    // The HRESULT is printed as an unsigned decimal number; the parent test builds its expected
    // line in the same way.
    ChildSay("no class " + std::to_string(static_cast<unsigned>(hr)));
  } else {
    // CoCreateInstance leaves null here on failure, so the Release below can test the pointer on
    // both paths.
    IMeter* meter = nullptr;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IMeter,
                          reinterpret_cast<void**>(&meter));
    LONG sum = 0;
    // The result of Add replaces hr, so the line says "sum 42" only if both creation and call
    // succeeded.
    if (SUCCEEDED(hr)) hr = meter->Add(20, 22, &sum);
    if (meter != nullptr) meter->Release();
    ChildSay(SUCCEEDED(hr) ? "sum " + std::to_string(sum)
                           : "failed " + std::to_string(static_cast<unsigned>(hr)));
  }
  CoUninitialize();
  return 0;
}

TEST_F(KitRegistration, AnotherProcessActivatesTheRegisteredServer) {
  HMODULE lib = LoadLibraryW(u"ZylKitServer.dll");
  ASSERT_NE(lib, nullptr);
  auto reg = reinterpret_cast<DllFunction>(GetProcAddress(lib, "DllRegisterServer"));
  auto unreg = reinterpret_cast<DllFunction>(GetProcAddress(lib, "DllUnregisterServer"));
  ASSERT_TRUE(reg && unreg);
  ASSERT_EQ(reg(), S_OK);
  {
    ChildProcess child = ChildProcess::Start("kit_client");
    // The child has its own COM state and shares just the registry with this process, so the sum
    // proves that the registration alone is enough to activate the class.
    EXPECT_EQ(child.ReadLine(std::chrono::seconds(20)), std::optional<std::string>("sum 42"));
    EXPECT_EQ(child.Wait(std::chrono::seconds(20)), std::optional<int>(0));
  }
  ASSERT_EQ(unreg(), S_OK);
  {
    ChildProcess child = ChildProcess::Start("kit_client");
    // With the ProgID gone, the child already fails at CLSIDFromProgID and never gets to creation.
    // Its exit code is still 0, since it reported the failure itself.
    EXPECT_EQ(child.ReadLine(std::chrono::seconds(20)),
              std::optional<std::string>("no class " +
                                         std::to_string(static_cast<unsigned>(CO_E_CLASSSTRING))));
    EXPECT_EQ(child.Wait(std::chrono::seconds(20)), std::optional<int>(0));
  }
  EXPECT_EQ(DumpClasses(), baseline_);
  EXPECT_TRUE(FreeLibrary(lib));
}

// Gives no threading model and no type library link of its own; the tests for a program as server
// use this table.
const com::ClassEntry kProgramClasses[] = {
    com::ClassEntryFor<Meter>({.clsid = &CLSID_KitMeter,
                               .description = u"Kit Meter",
                               .prog_id = u"ZylKit.Meter.1",
                               .version_independent_prog_id = u"ZylKit.Meter",
                               .app_id = &kAppId}),
};
// The executable name has no extension here, so the key to expect is "AppID\KitServer".
const com::AppIdRegistration kProgramAppId{&kAppId, u"Kit Server", u"KitServer"};

TEST_F(KitRegistration, LocalServerRegistersItsClassesAndAppId) {
  // With the type library and AppID passed in, the single RegisterServer call writes classes,
  // AppID and library, and UnregisterServer removes all three.
  com::LocalServer server(kProgramClasses, &kKitMeterLib, &kProgramAppId);
  ASSERT_EQ(server.RegisterServer(u"/opt/zyl/bin/KitServer"), S_OK);
  const std::u16string key = u"CLSID\\" + FormatGuid(CLSID_KitMeter);
  EXPECT_EQ(Read(key + u"\\LocalServer32", nullptr), u"/opt/zyl/bin/KitServer");
  EXPECT_EQ(Read(key, u"AppID"), FormatGuid(kAppId));
  EXPECT_EQ(Read(u"AppID\\KitServer", u"AppID"), FormatGuid(kAppId));
  // The key path spells out version 1.0, language 0 and the platform, with the file path as its
  // default value.
  const std::u16string tlb =
      Read(u"TypeLib\\" + FormatGuid(LIBID_KitMeterLib) + u"\\1.0\\0\\win64", nullptr);
  // Guards the subtraction below, which would wrap around for a shorter string. The expected
  // ending "/kit_meter.tlb" has 14 characters; the directory before it depends on where the test
  // runs.
  ASSERT_GE(tlb.size(), 14u);
  EXPECT_EQ(tlb.substr(tlb.size() - 14), u"/kit_meter.tlb");
  ASSERT_EQ(server.UnregisterServer(), S_OK);
  EXPECT_EQ(DumpClasses(), baseline_);
}

TEST_F(KitRegistration, LocalServerRegistersTheRunningProgram) {
  com::LocalServer server(kProgramClasses);
  // Without a path argument the server registers the executable that is running, here the test
  // program itself.
  ASSERT_EQ(server.RegisterServer(), S_OK);
  EXPECT_EQ(Read(u"CLSID\\" + FormatGuid(CLSID_KitMeter) + u"\\LocalServer32", nullptr),
            zyl::platform::Utf8ToUtf16Lossy(SelfExe()));
  ASSERT_EQ(server.UnregisterServer(), S_OK);
  EXPECT_EQ(DumpClasses(), baseline_);
}

TEST(LocalServerSwitch, MatchesDashOrSlashInAnyLetterCase) {
  struct Case {
    std::vector<const char*> args;  // after the program name
    const char* name;
    bool expected;
  };
  // The false rows cover near misses: no prefix, a doubled dash, a longer and a shorter word, a
  // lone dash, and the other switch in both directions. "-UnregServer" contains the letters of
  // "RegServer", so searching for a substring would not do.
  const Case cases[] = {
      {{"-RegServer"}, "RegServer", true},
      {{"/RegServer"}, "RegServer", true},
      {{"-regserver"}, "RegServer", true},
      {{"/REGSERVER"}, "RegServer", true},
      {{"-Embedding", "x", "/UnregServer"}, "UnregServer", true},
      {{}, "RegServer", false},
      {{"RegServer"}, "RegServer", false},
      {{"--RegServer"}, "RegServer", false},
      {{"-RegServerX"}, "RegServer", false},
      {{"-Reg"}, "RegServer", false},
      {{"-"}, "RegServer", false},
      {{"-UnregServer"}, "RegServer", false},
      {{"-RegServer"}, "UnregServer", false},
  };
  for (const Case& c : cases) {
    // Puts a matching word in the program name's place. For the row without arguments argc is 1,
    // and a search that began at index 0 would wrongly find the switch. In the "-Embedding" row
    // argc is 4 and the match is at index 3.
    std::vector<const char*> argv{"-RegServer"};  // the program name is no switch
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const char* a : c.args) shown += std::string(a) + " ";
    EXPECT_EQ(com::LocalServer::HasSwitch(static_cast<int>(argv.size()), argv.data(), c.name),
              c.expected)
        << "args: " << shown << "switch: " << c.name;
  }
}

TEST_F(KitRegistration, LocalServerClassObjectsAndProgramEnd) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  {
    com::LocalServer server(kProgramClasses);
    int ends = 0;
    server.module().SetLastUnlockHandler([&] { ++ends; });
    ComPtr<IMeter> meter;
    // Nothing is in the registry in this test, so activation can succeed only through class
    // objects that the running server registers.
    EXPECT_EQ(CoCreateInstance(CLSID_KitMeter, nullptr, CLSCTX_INPROC_SERVER, IID_IMeter,
                               meter.out_void()),
              REGDB_E_CLASSNOTREG);
    // Registering for the in-process context lets this same process act as both server and client.
    ASSERT_EQ(server.RegisterClassObjects(CLSCTX_INPROC_SERVER), S_OK);
    EXPECT_EQ(server.module().LockCount(), 0u);  // registered class objects keep nothing alive
    ASSERT_EQ(CoCreateInstance(CLSID_KitMeter, nullptr, CLSCTX_INPROC_SERVER, IID_IMeter,
                               meter.out_void()),
              S_OK);
    EXPECT_EQ(server.module().LockCount(), 1u);
    meter.reset();
    // The lone object took the count to 1 and its release brought it back to 0, which runs the
    // handler once.
    EXPECT_EQ(ends, 1);  // the program would end its loop here
    server.RevokeClassObjects();
    // After the revocation, activation fails just as it did at the start, so no new client can
    // reach the server.
    EXPECT_EQ(CoCreateInstance(CLSID_KitMeter, nullptr, CLSCTX_INPROC_SERVER, IID_IMeter,
                               meter.out_void()),
              REGDB_E_CLASSNOTREG);
  }
  // The inner block has ended, so the server and the interface pointer are gone before COM is shut
  // down on this thread.
  CoUninitialize();
}

// A program's main thread waits for its last object, released on another
// thread; a program nobody uses waits out its bound.
TEST_F(KitRegistration, LocalServerWaitsUntilItsLastObjectGoes) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  {
    com::LocalServer unused(kProgramClasses);
    // A count of 0 is not enough to end the wait: this server has handed out no object yet, so the
    // call runs into its time limit and returns false.
    EXPECT_FALSE(unused.WaitUntilUnused(std::chrono::milliseconds(20)));

    com::LocalServer server(kProgramClasses);
    ASSERT_EQ(server.RegisterClassObjects(CLSCTX_INPROC_SERVER), S_OK);
    ComPtr<IMeter> meter;
    ASSERT_EQ(CoCreateInstance(CLSID_KitMeter, nullptr, CLSCTX_INPROC_SERVER, IID_IMeter,
                               meter.out_void()),
              S_OK);
    // The thread takes meter by reference, and the main thread leaves it alone until the join.
    // Both threads are in the MTA, so the pointer can be released there directly.
    std::thread client([&meter] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      meter.reset();
      CoUninitialize();
    });
    // True whether the release comes before or during the wait; the bound merely keeps a failing
    // test from hanging.
    EXPECT_TRUE(server.WaitUntilUnused(kDefaultWait));
    client.join();
    server.RevokeClassObjects();
  }
  CoUninitialize();
}

// A program whose count of objects fell to 0 and rose again before it
// ends with its last object serves the object it handed out: it does not
// end under its client, whether the count fell before its wait began or
// while a request was making the next object.
struct CountRisingAgain {
  const char* name;
  bool waiting_when_it_falls;  // the wait began before the first object went
};

// GoogleTest finds this function through the argument's namespace and prints the case by name.
void PrintTo(const CountRisingAgain& c, std::ostream* out) { *out << c.name; }

class KitLocalServerEnd : public KitRegistration,
                          public ::testing::WithParamInterface<CountRisingAgain> {};

TEST_P(KitLocalServerEnd, AnObjectMadeAfterTheCountFellKeepsTheProgram) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  {
    com::LocalServer server(kProgramClasses);
    ASSERT_EQ(server.RegisterClassObjects(CLSCTX_INPROC_SERVER), S_OK);
    ComPtr<IMeter> first, next;
    ASSERT_EQ(CoCreateInstance(CLSID_KitMeter, nullptr, CLSCTX_INPROC_SERVER, IID_IMeter,
                               first.out_void()),
              S_OK);
    if (GetParam().waiting_when_it_falls) {
      // With no time to wait and first still alive the answer is false, but the server has now
      // begun a wait, which is what this case needs.
      EXPECT_FALSE(server.WaitUntilUnused(std::chrono::milliseconds(0)));
      // The next object is made the moment the count falls to 0, before
      // the program hears of it (as a request on another thread may).
      bool made = false;
      // Runs inside the Unlock that takes the count to 0. The creation locks the module again and
      // so calls this observer once more from within; that call returns at once because locked is
      // true.
      server.module().SetLockObserver([&](bool locked, ULONG count) {
        if (locked || count != 0 || made) return;
        // Set before the creation, so that a further fall to 0 cannot start a second one.
        made = true;
        EXPECT_EQ(CoCreateInstance(CLSID_KitMeter, nullptr, CLSCTX_INPROC_SERVER, IID_IMeter,
                                   next.out_void()),
                  S_OK);
      });
      // The observer has finished when this returns: the count went from 1 to 0 and back to 1,
      // with next holding the new object.
      first.reset();
      ASSERT_TRUE(made);
      // Taken out before the block ends, because the observer refers to the local variable made.
      server.module().SetLockObserver(nullptr);
    } else {
      // Here the count falls to 0 and rises again before any wait has begun, so the server must
      // not act on a remembered fall.
      first.reset();
      ASSERT_EQ(CoCreateInstance(CLSID_KitMeter, nullptr, CLSCTX_INPROC_SERVER, IID_IMeter,
                                 next.out_void()),
                S_OK);
    }
    // The earlier fall to 0 must not count as the end while next is alive.
    EXPECT_FALSE(server.WaitUntilUnused(std::chrono::milliseconds(0))) << "ended under its client";
    next.reset();
    // Now the count is really 0 and an object has been served, so the wait ends with true.
    EXPECT_TRUE(server.WaitUntilUnused(kDefaultWait));
    server.RevokeClassObjects();
  }
  CoUninitialize();
}

INSTANTIATE_TEST_SUITE_P(Moments, KitLocalServerEnd,
                         ::testing::Values(CountRisingAgain{"BeforeTheWait", false},
                                           CountRisingAgain{"DuringTheWait", true}),
                         [](const ::testing::TestParamInfo<CountRisingAgain>& info) {
                           // The case name becomes the last part of the test name, so it has to be
                           // unique and free of spaces.
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace zyl::test
