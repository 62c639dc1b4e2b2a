// Activation of the test in-process server by ProgID and CLSID, and calls
// across apartments through generated proxies: where they run, when they
// run, callbacks, error information and the Global Interface Table.
#include "platform/apartment/activation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/apartment/error_info.h"
#include "platform/apartment/marshal.h"
#include "platform/apartment/tests/apt_test_util.h"
#include "platform/base/guid.h"
#include "platform/base/handle_table.h"
#include "platform/base/memory.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/module/module.h"
#include "platform/registry/registry_api.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace {

using zyl::test::InMta;
using zyl::test::Ref;
using zyl::test::StaThread;
using zyl::test::TestSink;

// The caller owns the returned BSTR and frees it with SysFreeString, or with VariantClear once it
// sits in a VARIANT.
BSTR Text(const char16_t* s) { return SysAllocString(s); }

// A fresh instance with the test server registered.
class Activation : public zyl::test::InstanceTest {
 protected:
  // Registration writes the server's classes into the registry of the instance that the base
  // fixture sets up, so the base SetUp has to come first. The second argument of
  // RegisterServerLibrary selects the direction: false registers, true unregisters.
  void SetUp() override {
    InstanceTest::SetUp();
    server_ = LoadLibraryW(u"AptProbeServer_x64.dll");
    ASSERT_NE(server_, nullptr);
    ASSERT_EQ(zyl::platform::RegisterServerLibrary(u"AptProbeServer_x64.dll", false), S_OK);
  }
  void TearDown() override {
    if (server_) FreeLibrary(server_);
    InstanceTest::TearDown();
  }
  // The fixture's own reference to the server. It is null when loading failed or when a test has
  // already given the reference back, and TearDown then skips FreeLibrary.
  HMODULE server_ = nullptr;
};

TEST_F(Activation, ProgIdsResolveThroughCurVerAndBack) {
  CLSID clsid;
  ASSERT_EQ(CLSIDFromProgID(u"AptProbe.Probe", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_AptProbe);
  ASSERT_EQ(CLSIDFromProgIDEx(u"aptprobe.free.1", &clsid), S_OK) << "ProgIDs are case-insensitive";
  EXPECT_EQ(clsid, CLSID_AptProbeFree);
  // A failed lookup also overwrites the output: clsid still holds CLSID_AptProbeFree from the call
  // before and must come back as CLSID_NULL.
  EXPECT_EQ(CLSIDFromProgID(u"AptProbe.Missing", &clsid), CO_E_CLASSSTRING);
  EXPECT_EQ(clsid, CLSID_NULL);
  LPOLESTR progid = nullptr;
  ASSERT_EQ(ProgIDFromCLSID(CLSID_AptProbeBoth, &progid), S_OK);
  // The way back gives the ProgID with its version number, not the version-independent one.
  EXPECT_EQ(std::u16string(progid), u"AptProbe.Both.1");
  CoTaskMemFree(progid);
  // An interface ID serves as a class ID that nobody registered. progid was freed above and is not
  // read again.
  EXPECT_EQ(ProgIDFromCLSID(IID_IAptSink, &progid), REGDB_E_CLASSNOTREG);

  // One function takes both spellings: a ProgID here, the GUID text of a class below.
  ASSERT_EQ(zyl::platform::ClsidFromStringOrProgId(u"AptProbe.NoAgg", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_AptProbeNoAgg);
  std::u16string text = zyl::platform::FormatGuid(CLSID_AptProbe);
  ASSERT_EQ(zyl::platform::ClsidFromStringOrProgId(text.c_str(), &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_AptProbe);

  // The server's own unregistration takes its classes away again.
  ASSERT_EQ(zyl::platform::RegisterServerLibrary(u"AptProbeServer_x64.dll", true), S_OK);
  // Two failures are told apart: a library that cannot be found, and one that loads but does not
  // have the registration entry point.
  EXPECT_EQ(zyl::platform::RegisterServerLibrary(u"NoSuchServer.dll", false),
            HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(zyl::platform::RegisterServerLibrary(u"zylplat_base", false),
            HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND));
  EXPECT_EQ(CLSIDFromProgID(u"AptProbe.Probe", &clsid), CO_E_CLASSSTRING);
  {
    // Creation needs an initialised apartment. Without one the answer could be
    // CO_E_NOTINITIALIZED, which would say nothing about the missing registration.
    zyl::test::InMta mta;
    Ref<IUnknown> object;
    EXPECT_EQ(CoCreateInstance(CLSID_AptProbe, nullptr, CLSCTX_ALL, IID_IUnknown, object.vout()),
              REGDB_E_CLASSNOTREG);
  }

  // A CurVer loop ends instead of spinning.
  RegSetKeyValueW(HKEY_CLASSES_ROOT, u"Loop.A\\CurVer", nullptr, REG_SZ, u"Loop.B", 14);
  // The size is in bytes and includes the terminator: six characters and a null are 7 * 2 = 14.
  // Together the two keys send Loop.A to Loop.B and back, and neither has a CLSID to end the
  // search.
  RegSetKeyValueW(HKEY_CLASSES_ROOT, u"Loop.B\\CurVer", nullptr, REG_SZ, u"Loop.A", 14);
  EXPECT_EQ(CLSIDFromProgID(u"Loop.A", &clsid), CO_E_CLASSSTRING);
}

TEST_F(Activation, CreatedByProgIdInTheCallersStaAndCalledDirectly) {
  StaThread sta;
  ASSERT_TRUE(sta.Run([&] {
    CLSID clsid;
    ASSERT_EQ(CLSIDFromProgID(u"AptProbe.Probe", &clsid), S_OK);
    Ref<IAptProbe> probe;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IAptProbe, probe.vout()),
              S_OK);
    LONG tid = 0;
    ASSERT_EQ(probe->ThreadId(&tid), S_OK);
    // Equal thread ids show that the call ran directly on the caller's thread, without a switch to
    // another apartment.
    EXPECT_EQ(static_cast<DWORD>(tid), GetCurrentThreadId())
        << "apartment model in an STA: created here";
    BSTR out = nullptr;
    BSTR in = Text(u"direct");
    ASSERT_EQ(probe->Echo(in, &out), S_OK);
    EXPECT_EQ(std::u16string(out), u"direct");
    SysFreeString(in);
    SysFreeString(out);
  }));
}

TEST_F(Activation, UnknownClassesAndTheLocalServerSeam) {
  InMta mta;
  Ref<IUnknown> object;
  EXPECT_EQ(CoCreateInstance(IID_IAptSink, nullptr, CLSCTX_ALL, IID_IUnknown, object.vout()),
            REGDB_E_CLASSNOTREG);
  // The class is registered, but only as an in-process server, so a request limited to
  // CLSCTX_LOCAL_SERVER finds nothing to start.
  EXPECT_EQ(
      CoCreateInstance(CLSID_AptProbe, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, object.vout()),
      REGDB_E_CLASSNOTREG);
  std::u16string key = u"CLSID\\" + zyl::platform::FormatGuid(CLSID_AptProbe) + u"\\LocalServer32";
  // Five characters and the terminator make 12 bytes. With this key present the class counts as
  // registered for a local server, so the next answer changes from REGDB_E_CLASSNOTREG to a
  // failure to start it.
  RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, u"probe", 12);
  EXPECT_EQ(
      CoCreateInstance(CLSID_AptProbe, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, object.vout()),
      CO_E_SERVER_EXEC_FAILURE);
  // The activator's own result reaches the caller unchanged. E_ACCESSDENIED is used because it
  // differs from the failures seen so far, so it can only come from this function.
  zyl::platform::SetLocalServerActivator([](REFCLSID, REFIID, void**, bool) { return E_ACCESSDENIED; });
  EXPECT_EQ(
      CoCreateInstance(CLSID_AptProbe, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, object.vout()),
      E_ACCESSDENIED);
  // Without an activator (the remoting layer, loaded by the first request
  // above, is not loaded again) the class cannot be started.
  zyl::platform::SetLocalServerActivator(nullptr);
  EXPECT_EQ(
      CoCreateInstance(CLSID_AptProbe, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, object.vout()),
      CO_E_SERVER_EXEC_FAILURE);
  // A library that does not exist.
  key = u"CLSID\\{0C1D2E3F-0000-4000-8000-00000000AB01}\\InprocServer32";
  // "NoSuchServer.dll" has 16 characters, with the terminator 17, so 34 bytes. The GUID in the key
  // must match the one parsed into missing below.
  RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, u"NoSuchServer.dll", 34);
  GUID missing;
  zyl::platform::ParseGuid(std::u16string_view(u"{0C1D2E3F-0000-4000-8000-00000000AB01}"),
                           &missing);
  // The class is registered this time, so the loader's error comes through instead of
  // REGDB_E_CLASSNOTREG.
  EXPECT_EQ(CoCreateInstance(missing, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, object.vout()),
            HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
}

TEST_F(Activation, NotInitialisedThreadCannotCreate) {
  std::thread([] {
    Ref<IUnknown> object;
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    // A thread that never initialised COM still counts as a member of the MTA while some other
    // thread keeps one alive. The check therefore runs only when this thread really has no
    // apartment.
    if (CoGetApartmentType(&type, &qualifier) == CO_E_NOTINITIALIZED) {
      EXPECT_EQ(CoCreateInstance(CLSID_AptProbe, nullptr, CLSCTX_ALL, IID_IUnknown, object.vout()),
                CO_E_NOTINITIALIZED);
    }
  }).join();
}

TEST_F(Activation, AggregationReachesTheFactory) {
  InMta mta;
  // An outer object of the test: the factory gets it and the inner object
  // delegates to it.
  Ref<IAptSink> outer(new TestSink);
  Ref<IUnknown> inner;
  // COM lets an aggregating caller ask for IID_IUnknown only: that pointer is the inner object's
  // own identity, and through it the outer object controls the inner one's lifetime.
  ASSERT_EQ(CoCreateInstance(CLSID_AptProbeBoth, outer.get(), CLSCTX_INPROC_SERVER, IID_IUnknown,
                             inner.vout()),
            S_OK);
  Ref<IAptProbe> probe;
  ASSERT_EQ(inner->QueryInterface(IID_IAptProbe, probe.vout()), S_OK);
  Ref<IAptSink> through;
  EXPECT_EQ(probe->QueryInterface(IID_IAptSink, through.vout()), S_OK)
      << "delegated to the outer object";
  // The order matters. Interfaces taken from the inner object count their references on the outer
  // one, so they are released before inner, whose last Release destroys the object behind them.
  through.Reset();
  probe.Reset();
  inner.Reset();

  Ref<IUnknown> refused;
  EXPECT_EQ(CoCreateInstance(CLSID_AptProbeNoAgg, outer.get(), CLSCTX_INPROC_SERVER, IID_IUnknown,
                             refused.vout()),
            CLASS_E_NOAGGREGATION)
      << "the factory refuses";
  EXPECT_EQ(CoCreateInstance(CLSID_AptProbe, outer.get(), CLSCTX_INPROC_SERVER, IID_IUnknown,
                             refused.vout()),
            CLASS_E_NOAGGREGATION)
      << "an apartment object asked for from the MTA lives elsewhere: no aggregation";
}

TEST_F(Activation, StaObjectRunsOnItsThreadOnlyWhileItPumps) {
  HANDLE pump = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE marshalled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  IStream* stream = nullptr;
  std::atomic<DWORD> sta_tid{0};
  std::thread sta([&] {
    // This thread becomes an STA, so calls from other apartments can be served only when it
    // dispatches messages.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    sta_tid = GetCurrentThreadId();
    {
      Ref<IAptProbe> probe;
      EXPECT_EQ(CoCreateInstance(CLSID_AptProbe, nullptr, CLSCTX_INPROC_SERVER, IID_IAptProbe,
                                 probe.vout()),
                S_OK);
      // The local reference ends with this block. From then on the marshal data in the stream
      // keeps the object alive until the main thread unmarshals it.
      EXPECT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IAptProbe, probe.get(), &stream), S_OK);
    }
    SetEvent(marshalled);
    // A plain wait dispatches no messages, so calls that arrive now stay queued. The limit of 10
    // seconds keeps a failed test from hanging.
    WaitForSingleObject(pump, 10000);  // busy without pumping
    // Calls into this apartment run inside the loop below. The WM_QUIT posted at the end of the
    // test makes GetMessageW return 0 and ends it.
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    CoUninitialize();
  });
  // stream is written on the other thread, so it may be read only after this event.
  ASSERT_EQ(WaitForSingleObject(marshalled, 10000), WAIT_OBJECT_0);
  {
    InMta mta;
    Ref<IAptProbe> proxy;
    ASSERT_EQ(CoGetInterfaceAndReleaseStream(stream, IID_IAptProbe, proxy.vout()), S_OK);

    // Several MTA threads call at once; none is answered before the STA pumps.
    HANDLE answered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> done{0};
    // Each caller writes its own element and the vector never grows, so no lock is needed.
    std::vector<LONG> tids(3, 0);
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i) {
      callers.emplace_back([&, i] {
        EXPECT_EQ(proxy->ThreadId(&tids[i]), S_OK);
        // Only the caller whose increment reaches 3 sets the event, so the event means that all
        // three calls have returned.
        if (++done == 3) SetEvent(answered);
      });
    }
    // This wait is expected to run out: a passing test spends the full 200 ms here.
    EXPECT_EQ(WaitForSingleObject(answered, 200), WAIT_TIMEOUT)
        << "no call runs while the STA does not pump";
    EXPECT_EQ(done.load(), 0);
    SetEvent(pump);
    EXPECT_EQ(WaitForSingleObject(answered, 10000), WAIT_OBJECT_0);
    // Joining first makes the results in tids complete before they are compared.
    for (auto& t : callers) t.join();
    for (LONG tid : tids) EXPECT_EQ(static_cast<DWORD>(tid), sta_tid.load());
    LONG kind = -1;
    ASSERT_EQ(proxy->ApartmentKind(&kind), S_OK);
    // Whether this STA is the main one depends on whether an earlier STA is still alive in the
    // process, so both answers are right.
    EXPECT_TRUE(kind == APTTYPE_STA || kind == APTTYPE_MAINSTA);
    CloseHandle(answered);
  }
  // The proxy went out of scope in the block above, while the STA was still pumping. Its last
  // Release has to reach the object in that apartment, so the thread may be told to quit only now.
  PostThreadMessageW(sta_tid, WM_QUIT, 0, 0);
  sta.join();
  CloseHandle(pump);
  CloseHandle(marshalled);
}

TEST_F(Activation, ThreadingModelsPlaceObjects) {
  StaThread sta;
  ASSERT_TRUE(sta.Run([&] {
    // Free-threaded from an STA: made in the MTA, reached through a proxy.
    Ref<IAptProbe> free;
    ASSERT_EQ(CoCreateInstance(CLSID_AptProbeFree, nullptr, CLSCTX_INPROC_SERVER, IID_IAptProbe,
                               free.vout()),
              S_OK);
    LONG kind = -1, tid = 0;
    ASSERT_EQ(free->ApartmentKind(&kind), S_OK);
    EXPECT_EQ(kind, APTTYPE_MTA);
    ASSERT_EQ(free->ThreadId(&tid), S_OK);
    EXPECT_NE(static_cast<DWORD>(tid), GetCurrentThreadId());
    // Both: right here.
    Ref<IAptProbe> both;
    ASSERT_EQ(CoCreateInstance(CLSID_AptProbeBoth, nullptr, CLSCTX_INPROC_SERVER, IID_IAptProbe,
                               both.vout()),
              S_OK);
    ASSERT_EQ(both->ThreadId(&tid), S_OK);
    EXPECT_EQ(static_cast<DWORD>(tid), GetCurrentThreadId());
  }));
  InMta mta;
  // Apartment model from the MTA: made in a host STA.
  Ref<IAptProbe> apartment;
  // The MTA cannot house an apartment-model object, so the thread id below has to differ from the
  // caller's.
  ASSERT_EQ(CoCreateInstance(CLSID_AptProbe, nullptr, CLSCTX_INPROC_SERVER, IID_IAptProbe,
                             apartment.vout()),
            S_OK);
  LONG kind = -1, tid = 0;
  ASSERT_EQ(apartment->ApartmentKind(&kind), S_OK);
  EXPECT_TRUE(kind == APTTYPE_STA || kind == APTTYPE_MAINSTA);
  ASSERT_EQ(apartment->ThreadId(&tid), S_OK);
  EXPECT_NE(static_cast<DWORD>(tid), GetCurrentThreadId());
  // The class object too comes as a proxy that makes objects at home.
  Ref<IClassFactory> factory;
  ASSERT_EQ(CoGetClassObject(CLSID_AptProbe, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             factory.vout()),
            S_OK);
  Ref<IAptProbe> made;
  // The call runs in the factory's home apartment, and the new object comes back as a proxy
  // through the [out] parameter.
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IAptProbe, made.vout()), S_OK);
  LONG made_tid = 0;
  ASSERT_EQ(made->ThreadId(&made_tid), S_OK);
  EXPECT_EQ(made_tid, tid) << "the same host STA";
  Ref<IUnknown> aggregated;
  // made serves only as some non-null outer object. Aggregation across apartments is refused, so
  // the factory's proxy answers CLASS_E_NOAGGREGATION.
  EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(made.get()), IID_IUnknown,
                                    aggregated.vout()),
            CLASS_E_NOAGGREGATION);
}

TEST_F(Activation, SingleThreadedClassesLiveInTheMainSta) {
  StaThread first;
  StaThread second;
  APTTYPE first_type = APTTYPE_CURRENT;
  APTTYPEQUALIFIER qualifier;
  // The first STA of the process becomes the main one. If another is still alive, first is an
  // ordinary STA, so its type is recorded here and decides below whether its thread id can be
  // compared.
  ASSERT_TRUE(first.Run([&] { CoGetApartmentType(&first_type, &qualifier); }));
  LONG tid = 0;
  ASSERT_TRUE(second.Run([&] {
    Ref<IAptProbe> single;
    // The request comes from the second STA on purpose: in the main STA the object would be
    // created directly and nothing would be shown about placement.
    ASSERT_EQ(CoCreateInstance(CLSID_AptProbeSingle, nullptr, CLSCTX_INPROC_SERVER, IID_IAptProbe,
                               single.vout()),
              S_OK);
    ASSERT_EQ(single->ThreadId(&tid), S_OK);
  }));
  EXPECT_NE(static_cast<DWORD>(tid), second.tid())
      << "not the main STA: the object lives elsewhere";
  if (first_type == APTTYPE_MAINSTA) {
    EXPECT_EQ(static_cast<DWORD>(tid), first.tid());
  }
}

TEST_F(Activation, ProxyCallsCarryValuesInterfacesAndErrors) {
  StaThread sta;
  Ref<IStream> stream;
  ASSERT_TRUE(sta.Run([&] {
    Ref<IAptProbe> probe;
    ASSERT_EQ(CoCreateInstance(CLSID_AptProbe, nullptr, CLSCTX_INPROC_SERVER, IID_IAptProbe,
                               probe.vout()),
              S_OK);
    ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IAptProbe, probe.get(), stream.out()),
              S_OK);
  }));
  InMta mta;
  Ref<IAptProbe> proxy;
  // CoGetInterfaceAndReleaseStream releases the stream even though it is only passed a pointer, so
  // detach gives up the Ref's ownership to avoid a second Release.
  ASSERT_EQ(CoGetInterfaceAndReleaseStream(stream.detach(), IID_IAptProbe, proxy.vout()), S_OK);

  BSTR in = Text(u"across");
  BSTR out = nullptr;
  ASSERT_EQ(proxy->Echo(in, &out), S_OK);
  EXPECT_EQ(std::u16string(out), u"across");
  SysFreeString(in);
  SysFreeString(out);

  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = 100;
  double sum = 0;
  // The probe adds up its arguments: 0.5 + 20 + 100 + 0.25 = 120.75. A double, an integer, a
  // VARIANT by value and a float travel in different registers or memory, so a misplaced one would
  // change the sum.
  ASSERT_EQ(proxy->Mix(0.5, 20, v, 0.25f, &sum), S_OK);
  EXPECT_DOUBLE_EQ(sum, 120.75);

  // [out] interface: a child made in the STA comes back as a proxy.
  Ref<IAptProbe> child;
  ASSERT_EQ(proxy->CreateChild(child.out()), S_OK);
  LONG tid = 0;
  ASSERT_EQ(child->ThreadId(&tid), S_OK);
  EXPECT_EQ(static_cast<DWORD>(tid), sta.tid());

  // An interface in a VARIANT goes over as a proxy too: the probe calls it.
  v.vt = VT_DISPATCH;
  // The VARIANT only borrows child's reference, so v must not be cleared.
  v.pdispVal = child.get();
  // The other arguments are zero, so the sum is just what the probe got from the object in the
  // VARIANT: its thread id, which is that of the STA.
  ASSERT_EQ(proxy->Mix(0, 0, v, 0, &sum), S_OK);
  EXPECT_DOUBLE_EQ(sum, static_cast<double>(sta.tid()));

  // [in, out] VARIANT: values and interfaces both ways.
  VARIANT io;
  VariantInit(&io);
  io.vt = VT_I4;
  io.lVal = 21;
  // The integer comes back doubled in the same VARIANT: 21 becomes 42.
  ASSERT_EQ(proxy->Swap(&io), S_OK);
  EXPECT_EQ(io.lVal, 42);
  io.vt = VT_UNKNOWN;
  // Swap may replace the content of an [in, out] VARIANT, so io has to own its reference. child
  // gives its reference up here, and VariantClear below releases whatever io holds afterwards.
  io.punkVal = reinterpret_cast<IUnknown*>(child.detach());
  ASSERT_EQ(proxy->Swap(&io), S_OK);
  // The type changes from VT_UNKNOWN to VT_DISPATCH, which shows that the callee's new value came
  // back and not the one passed in.
  ASSERT_EQ(io.vt, VT_DISPATCH);
  Ref<IAptProbe> swapped;
  ASSERT_EQ(io.pdispVal->QueryInterface(IID_IAptProbe, swapped.vout()), S_OK);
  VariantClear(&io);
  ASSERT_EQ(swapped->ThreadId(&tid), S_OK);
  EXPECT_EQ(static_cast<DWORD>(tid), sta.tid());

  // Error information of the callee reaches the caller.
  BSTR why = Text(u"it broke");
  EXPECT_EQ(proxy->Fail(why), E_FAIL);
  SysFreeString(why);
  Ref<IErrorInfo> info;
  // GetErrorInfo takes the error object away from the calling thread, so it is asked once, right
  // after the failing call and before other COM calls could replace the object.
  ASSERT_EQ(GetErrorInfo(0, info.out()), S_OK);
  BSTR description = nullptr, source = nullptr;
  ASSERT_EQ(info->GetDescription(&description), S_OK);
  ASSERT_EQ(info->GetSource(&source), S_OK);
  EXPECT_EQ(std::u16string(description), u"it broke");
  EXPECT_EQ(std::u16string(source), u"AptProbe");
  SysFreeString(description);
  SysFreeString(source);
  Ref<ISupportErrorInfo> support;
  ASSERT_EQ(proxy->QueryInterface(IID_ISupportErrorInfo, support.vout()), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IAptProbe), S_OK);

  // Late binding through the proxy's IDispatch: DISPPARAMS and the result.
  Ref<IDispatch> dispatch;
  ASSERT_EQ(proxy->QueryInterface(IID_IDispatch, dispatch.vout()), S_OK);
  VARIANT arg, result;
  VariantInit(&arg);
  VariantInit(&result);
  arg.vt = VT_BSTR;
  arg.bstrVal = Text(u"late");
  DISPPARAMS params{&arg, nullptr, 1, 0};
  // Member 2 hands its string argument back. arg keeps its own BSTR, so arg and result are cleared
  // separately.
  ASSERT_EQ(dispatch->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr),
            S_OK);
  EXPECT_EQ(result.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(result.bstrVal), u"late");
  VariantClear(&arg);
  VariantClear(&result);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  // Member 6 takes no arguments and returns a new object. It lives in the STA, so the interface
  // inside the result VARIANT has to be translated into a proxy as well.
  ASSERT_EQ(dispatch->Invoke(6, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr),
            S_OK);
  ASSERT_EQ(result.vt, VT_DISPATCH);
  Ref<IAptProbe> late_child;
  ASSERT_EQ(result.pdispVal->QueryInterface(IID_IAptProbe, late_child.vout()), S_OK);
  ASSERT_EQ(late_child->ThreadId(&tid), S_OK);
  EXPECT_EQ(static_cast<DWORD>(tid), sta.tid());
  VariantClear(&result);

  Ref<IAptSink> not_there;
  EXPECT_EQ(proxy->QueryInterface(IID_IAptSink, not_there.vout()), E_NOINTERFACE);
}

TEST_F(Activation, CallbackFromTheMtaReachesTheStaThatRegisteredItInTheGit) {
  StaThread sta;
  // The sink starts with one reference, which belongs to this test. It is given back at the end on
  // the STA thread, the sink's own apartment.
  auto* sink = new TestSink;
  DWORD cookie = 0;
  ASSERT_TRUE(sta.Run([&] {
    Ref<IGlobalInterfaceTable> git;
    ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IGlobalInterfaceTable, git.vout()),
              S_OK);
    ASSERT_EQ(git->RegisterInterfaceInGlobal(static_cast<IAptSink*>(sink), IID_IAptSink, &cookie),
              S_OK);
    Ref<IAptSink> same;
    ASSERT_EQ(git->GetInterfaceFromGlobal(cookie, IID_IAptSink, same.vout()), S_OK);
    EXPECT_EQ(same.get(), static_cast<IAptSink*>(sink))
        << "the registering apartment gets the object";
  }));
  std::thread worker([&] {
    InMta mta;
    Ref<IGlobalInterfaceTable> git;
    ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IGlobalInterfaceTable, git.vout()),
              S_OK);
    Ref<IAptSink> proxy;
    ASSERT_EQ(git->GetInterfaceFromGlobal(cookie, IID_IAptSink, proxy.vout()), S_OK);
    LONG answer = 0;
    BSTR text = Text(u"callback");
    EXPECT_EQ(proxy->Notify(6, text, &answer), S_OK);
    SysFreeString(text);
    // The sink answers with the value plus one: 6 gives 7.
    EXPECT_EQ(answer, 7);
    Ref<IPersist> persist;
    // The cookie is valid but the sink does not offer this interface; on the next line the cookie
    // itself is unknown. The two cases have different error codes.
    EXPECT_EQ(git->GetInterfaceFromGlobal(cookie, IID_IPersist, persist.vout()), E_NOINTERFACE);
    EXPECT_EQ(git->GetInterfaceFromGlobal(cookie + 1000, IID_IAptSink, proxy.vout()), E_INVALIDARG);
  });
  // last_text is read below without a lock, so the worker that caused the callback must have
  // finished.
  worker.join();
  EXPECT_EQ(sink->last_thread.load(), sta.tid());
  EXPECT_EQ(sink->last_text, u"callback");
  ASSERT_TRUE(sta.Run([&] {
    IGlobalInterfaceTable* git = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&git)),
              S_OK);
    EXPECT_EQ(git->RevokeInterfaceFromGlobal(cookie), S_OK);
    // A cookie is good for one revocation; the second attempt finds no entry.
    EXPECT_EQ(git->RevokeInterfaceFromGlobal(cookie), E_INVALIDARG);
    git->Release();
    EXPECT_EQ(sink->refs(), 1u) << "the table's reference went with the revocation";
    sink->Release();
  }));
}

TEST_F(Activation, SinkPassedFromAnStaIsCalledBackWhileItWaitsForTheCall) {
  StaThread sta;
  auto* sink = new TestSink;
  ASSERT_TRUE(sta.Run([&] {
    Ref<IAptProbe> free;  // in the MTA
    ASSERT_EQ(CoCreateInstance(CLSID_AptProbeFree, nullptr, CLSCTX_INPROC_SERVER, IID_IAptProbe,
                               free.vout()),
              S_OK);
    // The probe lives in the MTA, so it does not get the sink itself but a proxy that leads back
    // to this STA.
    ASSERT_EQ(free->Advise(sink), S_OK);
    LONG answer = 0;
    // The probe calls the sink back through a proxy to this STA while this
    // thread waits for Fire: the wait pumps, so no deadlock.
    ASSERT_EQ(free->Fire(9, &answer), S_OK);
    EXPECT_EQ(answer, 10);
    // The callback ran on this very thread, nested inside the Fire call that was still waiting: 9
    // went out and 10 came back.
    EXPECT_EQ(sink->last_thread.load(), GetCurrentThreadId());
    EXPECT_EQ(sink->last_text, u"fired");
    ASSERT_EQ(free->Unadvise(), S_OK);

    // The same through IDispatch::Invoke with the sink in a VARIANT.
    Ref<IDispatch> dispatch;
    ASSERT_EQ(free->QueryInterface(IID_IDispatch, dispatch.vout()), S_OK);
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_UNKNOWN;
    arg.punkVal = static_cast<IAptSink*>(sink);
    DISPPARAMS params{&arg, nullptr, 1, 0};
    // Member 4 does the work of Advise with the sink taken from the VARIANT. arg only borrows the
    // sink and is not cleared.
    ASSERT_EQ(dispatch->Invoke(4, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
              S_OK);
    ASSERT_EQ(free->Fire(1, &answer), S_OK);
    // One callback for each of the two Fire calls, so the first Unadvise left no second
    // registration behind.
    EXPECT_EQ(sink->calls.load(), 2);
    ASSERT_EQ(free->Unadvise(), S_OK);
  }));
  // The count is read on the sink's own thread, after free and dispatch have gone out of scope.
  // One reference left means that only the test still holds the sink.
  ASSERT_TRUE(
      sta.Run([&] { EXPECT_EQ(sink->refs(), 1u) << "the probe released its proxy of the sink"; }));
  sta.Run([&] { sink->Release(); });
}

TEST_F(Activation, RegisteredClassObjectsComeFirstAndRevokeCleanly) {
  InMta mta;
  // The server's own factory, registered under another CLSID by this process.
  Ref<IClassFactory> factory;
  // Calling the library's entry point directly gives the factory itself, with no activation and no
  // registry involved.
  auto get = reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(
      GetProcAddress(server_, "DllGetClassObject"));
  ASSERT_EQ(get(CLSID_AptProbeBoth, IID_IClassFactory, factory.vout()), S_OK);
  // This CLSID is not in the registry, so creation can succeed only through the class object
  // registered below.
  const CLSID local{0x0C1D2E3F, 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0xAB, 0x02}};
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(local, factory.get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                  &cookie),
            S_OK);
  Ref<IAptProbe> a, b;
  ASSERT_EQ(CoCreateInstance(local, nullptr, CLSCTX_INPROC_SERVER, IID_IAptProbe, a.vout()), S_OK);
  ASSERT_EQ(CoCreateInstance(local, nullptr, CLSCTX_ALL, IID_IAptProbe, b.vout()), S_OK);
  StaThread sta;
  ASSERT_TRUE(sta.Run([&] {
    Ref<IAptProbe> c;
    ASSERT_EQ(CoCreateInstance(local, nullptr, CLSCTX_INPROC_SERVER, IID_IAptProbe, c.vout()),
              S_OK);
    LONG kind = -1;
    ASSERT_EQ(c->ApartmentKind(&kind), S_OK);
    // The factory makes objects of the class that ThreadingModelsPlaceObjects finds in the
    // caller's own STA. An MTA answer therefore shows that the registered factory was called in
    // its apartment.
    EXPECT_EQ(kind, APTTYPE_MTA) << "made by the class object in the registering apartment";
  }));
  ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
  Ref<IAptProbe> gone;
  EXPECT_EQ(CoCreateInstance(local, nullptr, CLSCTX_INPROC_SERVER, IID_IAptProbe, gone.vout()),
            REGDB_E_CLASSNOTREG);

  // The revoked CLSID can be registered again. With REGCLS_SINGLEUSE the first creation uses the
  // registration up, and the second finds no class.
  ASSERT_EQ(
      CoRegisterClassObject(local, factory.get(), CLSCTX_INPROC_SERVER, REGCLS_SINGLEUSE, &cookie),
      S_OK);
  ASSERT_EQ(CoCreateInstance(local, nullptr, CLSCTX_INPROC_SERVER, IID_IAptProbe, gone.vout()),
            S_OK);
  EXPECT_EQ(CoCreateInstance(local, nullptr, CLSCTX_INPROC_SERVER, IID_IAptProbe, gone.vout()),
            REGDB_E_CLASSNOTREG)
      << "single use";
  CoRevokeClassObject(cookie);
}

// An interface is described by the registered library its Interface key
// names, at the key's Version ("major.minor" in hexadecimal, 1.0 when there
// is none); a Version of any other form describes nothing.
TEST_F(Activation, InterfaceKeyNamesTheDescribingLibraryAndVersion) {
  // Any type of the library can be named: the coclass stands in for an
  // interface that no test of this process has described by hand.
  const std::u16string key =
      u"Interface\\" + zyl::platform::FormatGuid(CLSID_AptProbeNoAgg) + u"\\TypeLib";
  const std::u16string libid = zyl::platform::FormatGuid(LIBID_AptProbeLib);
  // Registry sizes are in bytes and count the terminating null, hence size() + 1 characters times
  // two.
  ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, libid.c_str(),
                            static_cast<DWORD>((libid.size() + 1) * sizeof(char16_t))),
            ERROR_SUCCESS);
  struct Case {
    const char* version;  // null: no Version value
    bool described;
  };
  // The null case has to stay first: later cases write the Version value and nothing deletes it.
  // "2.0" is well formed but names a version that is not registered, "1.0z" has text left over,
  // and "10000.0" is hexadecimal 65536, one more than a 16-bit major version can hold.
  const Case cases[] = {{nullptr, true}, {"1.0", true}, {"2.0", false},    {"", false},
                        {"x.y", false},  {"1.0z", false}, {"10000.0", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version ? c.version : "(none)");
    if (c.version) {
      // Widening character by character is enough because the versions are plain ASCII. The empty
      // version stores just a terminator, two bytes.
      const std::u16string version(c.version, c.version + std::strlen(c.version));
      ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), u"Version", REG_SZ,
                                version.c_str(),
                                static_cast<DWORD>((version.size() + 1) * sizeof(char16_t))),
                ERROR_SUCCESS);
    }
    // The same id is looked up in each case, so the answer has to follow the current registry: a
    // description found for "1.0" must not be returned again for "2.0". A non-null result carries
    // a reference, released below.
    ITypeInfo* info = zyl::platform::TypeInfoForInterface(CLSID_AptProbeNoAgg);
    EXPECT_EQ(info != nullptr, c.described);
    if (info) info->Release();
  }
}

TEST_F(Activation, UnusedLibraryIsUnloadedOnlyWhenItSaysSo) {
  InMta mta;
  Ref<IAptProbe> probe;
  ASSERT_EQ(CoCreateInstance(CLSID_AptProbeBoth, nullptr, CLSCTX_INPROC_SERVER, IID_IAptProbe,
                             probe.vout()),
            S_OK);
  FreeLibrary(server_);  // the fixture's own reference; the run time keeps its own
  // Cleared so that TearDown does not free the reference a second time.
  server_ = nullptr;
  // The variable stands for the library having been detached. It is expected to be absent before
  // the unload, present after it and absent again after the reload.
  auto detached = [] { return getenv("APT_PROBE_SERVER_DETACHED") != nullptr; };
  ASSERT_FALSE(detached());
  CoFreeUnusedLibraries();
  EXPECT_FALSE(detached()) << "an object is alive";
  probe.Reset();
  // The first argument is the unload delay. Zero asks for the unload at once, so the result can be
  // checked on the next line.
  CoFreeUnusedLibrariesEx(0, 0);
  EXPECT_TRUE(detached());
  // Loaded again on demand.
  ASSERT_EQ(CoCreateInstance(CLSID_AptProbeBoth, nullptr, CLSCTX_INPROC_SERVER, IID_IAptProbe,
                             probe.vout()),
            S_OK);
  EXPECT_FALSE(detached());
}


// A process exports an object of a library it loaded (the stream's marshal
// data keeps it referenced), unloads the library, then lets go of the
// export: either at once ("release") or by exiting with the thread still in
// the MTA ("exit"). Nothing may call into the unloaded library's code.
ZYL_CHILD(export_outlives_its_library) {
  // Each step that can fail returns its own exit code, 2 to 8, so the parent's report tells which
  // one it was.
  if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) != S_OK) return 2;
  HMODULE server = LoadLibraryW(u"AptProbeUnloadable_x64.dll");
  auto get_class = server ? reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(
                                GetProcAddress(server, "DllGetClassObject"))
                          : nullptr;
  if (!get_class) return 3;
  IStream* stream = nullptr;
  {
    Ref<IClassFactory> factory;
    Ref<IUnknown> probe;
    if (get_class(CLSID_AptProbeFree, IID_IClassFactory, reinterpret_cast<void**>(factory.out())) != S_OK ||
        factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(probe.out())) != S_OK)
      return 4;
    // TRUE makes the stream free its memory with its last Release. MSHLFLAGS_TABLESTRONG makes the
    // marshal data hold a strong reference until CoReleaseMarshalData, so the export outlives
    // factory and probe, which are released at the end of this block.
    if (CreateStreamOnHGlobal(nullptr, TRUE, &stream) != S_OK ||
        CoMarshalInterface(stream, IID_IAptProbe, probe.get(), MSHCTX_INPROC, nullptr,
                           MSHLFLAGS_TABLESTRONG) != S_OK)
      return 5;
  }
  if (!FreeLibrary(server)) return 6;
  // If something still kept the library mapped, the rest would pass without testing anything, so
  // this counts as a failure.
  if (GetModuleHandleW(u"AptProbeUnloadable_x64.dll") != nullptr) return 7;  // still mapped
  if (args.at(0) == "release") {
    // Marshalling left the position behind the data it wrote; CoReleaseMarshalData reads from the
    // current position, so the stream is rewound first.
    LARGE_INTEGER start{};
    stream->Seek(start, STREAM_SEEK_SET, nullptr);
    if (CoReleaseMarshalData(stream) != S_OK) return 8;
    CoUninitialize();
  }
  // This frees the bytes of the marshal data, not the reference they describe. In the "exit" run
  // the export is therefore still there when the process ends.
  stream->Release();  // its table entry stays
  zyl::test::ChildSay("unloaded");
  return 0;
}

TEST(ExportOfAnUnloadedLibrary, EndsWithoutCallingIntoTheLibrary) {
  for (const char* how : {"release", "exit"}) {
    SCOPED_TRACE(how);
    auto child = zyl::test::ChildProcess::Start("export_outlives_its_library", {how});
    EXPECT_EQ(child.ReadLine(std::chrono::seconds(30)), std::optional<std::string>("unloaded"));
    // The line alone is not enough: clean-up at process exit runs after it was written. A call
    // into the unloaded code at that point would crash the child and show up as an exit code other
    // than 0.
    EXPECT_EQ(child.Wait(std::chrono::seconds(30)), 0);
  }
}

}  // namespace
