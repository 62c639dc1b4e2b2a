// COM between processes beyond the vtable calls of type-library interfaces:
// references handed back while their sender lets go, error objects of
// failed calls, the standard interfaces without a type library, late-bound
// calls through IDispatch, and the class object of a local server.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/apartment/error_info.h"
#include "platform/apartment/hglobal_stream.h"
#include "platform/apartment/marshal.h"
#include "platform/base/handle_table.h"
#include "platform/base/memory.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/oleaut/dispatch.h"
#include "platform/oleaut/variant.h"
#include "platform/remoting/running_object_table.h"
#include "remote_probe.h"
#include "remote_probe_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace zyl::test::remote;
using zyl::test::ChildProcess;
using zyl::test::WaitUntil;

// COM's identity rule: a query for IID_IUnknown gives the same pointer whichever interface of an
// object is asked. Equal results therefore mean one object, also when the two pointers compared
// have different interface types. The result carries no reference of its own.
IUnknown* Identity(IUnknown* object) {
  IUnknown* id = nullptr;
  object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&id));
  if (id) id->Release();  // compared only, while the caller holds the object
  return id;
}

// Gives 0 when the call fails, which no server process has as its pid. Callers check for 0 before
// they rely on the number.
LONG ServerPid(IRemoteProbe* probe) {
  LONG pid = 0, uid = 0, server = 0;
  return SUCCEEDED(probe->Caller(&pid, &uid, &server)) ? server : 0;
}

// A null BSTR reads as empty text, as is the custom with BSTRs; the length comes from the BSTR,
// not from a terminating null.
std::u16string Text(BSTR s) { return s ? std::u16string(s, SysStringLen(s)) : std::u16string(); }

// ---------------------------------------------------------------------------
// References in answers

// Ways a probe hands back the reference it was given.
struct Reflection {
  const char* name;
  // On success *back holds a reference that the caller releases. The object passed in stays the
  // caller's: neither way takes over its reference.
  HRESULT (*reflect)(IRemoteProbe* probe, IUnknown* object, IUnknown** back);
};

const Reflection kReflections[] = {
    {"VT_UNKNOWN in a VARIANT [out, retval]",
     [](IRemoteProbe* probe, IUnknown* object, IUnknown** back) {
       // "in" borrows the object without AddRef and is therefore not cleared; only "out" owns what
       // it holds.
       VARIANT in, out;
       VariantInit(&in);
       VariantInit(&out);
       in.vt = VT_UNKNOWN;
       in.punkVal = object;
       HRESULT hr = probe->Reflect(in, &out);
       *back = nullptr;
       if (SUCCEEDED(hr) && out.vt == VT_UNKNOWN) {
         *back = out.punkVal;
         // The reference moves to *back. Were the type left as it is, the VariantClear below would
         // release what the caller is about to use.
         out.vt = VT_EMPTY;
       }
       VariantClear(&out);
       return hr;
     }},
    {"interface pointer [out, retval]",
     [](IRemoteProbe* probe, IUnknown* object, IUnknown** back) {
       return probe->ReflectObject(object, back);
     }},
};

// The client drops its reference to each answer at once and sends the same object again, so
// references cross in both directions at the same time. A count that reaches zero in between would
// show as a failed round. 1000 rounds for each way give such an overlap many chances.
TEST_F(RemotingTest, TheClientsObjectHandedBackArrivesEveryTime) {
  IRemoteProbe* probe = nullptr;
  ASSERT_EQ(CreateProbe(&probe), S_OK);
  IRemoteSink* sink = nullptr;
  ASSERT_EQ(zyl::com::CreateObject<Sink>(nullptr, &sink), S_OK);
  for (const Reflection& r : kReflections) {
    SCOPED_TRACE(r.name);
    int failures = 0;
    for (int i = 0; i < 1000; ++i) {
      IUnknown* back = nullptr;
      HRESULT hr = r.reflect(probe, sink, &back);
      // Home again, it is the object itself.
      if (hr != S_OK || !back || Identity(back) != Identity(sink)) ++failures;
      // A failed result has just raised the count in the line above, so this is true in one round
      // at most: the log gets the first error code and not a thousand.
      if (failures == 1 && hr != S_OK) ADD_FAILURE() << "first failure 0x" << std::hex << hr;
      if (back) back->Release();
    }
    EXPECT_EQ(failures, 0);
  }
  probe->Release();
  // The server gives every reference back.
  EXPECT_TRUE(WaitUntil([&] { return OnlyOwner(sink); }, 10s));
  sink->Release();
}

// An answer that cannot be written whole gives back the references written
// into it before the failing value.
TEST_F(RemotingTest, ReferencesOfAnAnswerThatCannotTravelAreGivenBack) {
  IRemoteProbe* probe = nullptr;
  ASSERT_EQ(CreateProbe(&probe), S_OK);
  IRemoteAutomation* automation = nullptr;
  ASSERT_EQ(probe->QueryInterface(IID_IRemoteAutomation, reinterpret_cast<void**>(&automation)), S_OK);
  IRemoteSink* sink = nullptr;
  ASSERT_EQ(zyl::com::CreateObject<Sink>(nullptr, &sink), S_OK);
  for (int i = 0; i < 3; ++i) {
    VARIANT any, result;
    VariantInit(&any);
    VariantInit(&result);
    any.vt = VT_UNKNOWN;
    any.punkVal = sink;
    // This VARIANT owns its reference, since VariantClear releases it at the end of the round; the
    // AddRef pays for that.
    sink->AddRef();
    EXPECT_EQ(automation->Untravelled(&any, &result), DISP_E_BADVARTYPE);
    // The failed answer must leave the caller's result as it was initialised.
    EXPECT_EQ(result.vt, VT_EMPTY);
    VariantClear(&any);
  }
  // The server still holds its object: only the references count.
  EXPECT_TRUE(WaitUntil([&] { return OnlyOwner(sink); }, 10s));
  // The failure concerned one answer; the connection still has to carry the next call.
  EXPECT_EQ(probe->Nop(), S_OK);
  automation->Release();
  probe->Release();
  sink->Release();
}

// Owns a sink and hands out marshal data for it; reports on "count"
// whether the sink's only reference left is its own (all others given back
// within the bound), then ends.
ZYL_CHILD(third_party_owner) {
  // Exit code 1 means the sink could not be marshaled, 2 that the parent said nothing within 60 s.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  zyl::platform::EnableRemoting();
  IRemoteSink* sink = nullptr;
  zyl::com::CreateObject<Sink>(nullptr, &sink);
  IStream* stream = nullptr;
  CreateStreamOnHGlobal(nullptr, TRUE, &stream);
  // Normal marshal data is good for one unmarshaling, which the parent does. The data itself holds
  // a reference until then.
  if (FAILED(CoMarshalInterface(stream, IID_IRemoteSink, sink, MSHCTX_LOCAL, nullptr, MSHLFLAGS_NORMAL)))
    return 1;
  HGLOBAL memory = nullptr;
  GetHGlobalFromStream(stream, &memory);
  STATSTG stat{};
  stream->Stat(&stat, STATFLAG_NONAME);
  // The size is taken from the stream, as the memory block behind it may be larger than what was
  // written.
  std::string bytes(static_cast<const char*>(GlobalLock(memory)), static_cast<size_t>(stat.cbSize.QuadPart));
  GlobalUnlock(memory);
  stream->Release();
  // Parent and child talk in lines of text, so the bytes go as hex digits.
  zyl::test::ChildSay(Hex(bytes));
  if (!zyl::test::ChildHear(60s)) return 2;
  // The cast is valid because this is the process the object lives in: the pointer is the Sink
  // itself, not a proxy.
  zyl::test::ChildSay("ticks " + std::to_string(static_cast<Sink*>(sink)->ticks.load()));
  // Shorter than the 15 s for which the parent waits for the line, so a kept reference is reported
  // in words and not just as a timeout.
  bool returned = WaitUntil([&] { return OnlyOwner(sink); }, 10s);
  zyl::test::ChildSay(returned ? "all returned" : "references kept");
  sink->Release();
  return 0;
}

// The object of a third process, passed through the server and handed back:
// its owner keeps it while it is on its way, and gets every reference back.
TEST_F(RemotingTest, AThirdProcesssObjectHandedBackArrivesEveryTime) {
  // Three processes take part: the owner of the sink, this one, which holds a proxy for it, and
  // the probe's server, which gets the reference from here and hands it back.
  ChildProcess owner = ChildProcess::Start("third_party_owner");
  auto data = owner.ReadLine(20s);
  ASSERT_TRUE(data.has_value());
  IStream* stream = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
  const std::string bytes = Unhex(*data);
  ULONG written = 0;
  stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
  LARGE_INTEGER start{};
  // The write left the position at the end; unmarshaling reads from the current position.
  stream->Seek(start, STREAM_SEEK_SET, nullptr);
  IRemoteSink* sink = nullptr;
  ASSERT_EQ(CoUnmarshalInterface(stream, IID_IRemoteSink, reinterpret_cast<void**>(&sink)), S_OK);
  stream->Release();

  IRemoteProbe* probe = nullptr;
  ASSERT_EQ(CreateProbe(&probe), S_OK);
  int calls = 0;
  for (const Reflection& r : kReflections) {
    SCOPED_TRACE(r.name);
    int failures = 0;
    for (int i = 0; i < 200; ++i) {
      IUnknown* back = nullptr;
      HRESULT hr = r.reflect(probe, sink, &back);
      // One proxy per object in a process: the same identity comes back.
      if (hr != S_OK || !back || Identity(back) != Identity(sink)) ++failures;
      if (failures == 1 && hr != S_OK) ADD_FAILURE() << "first failure 0x" << std::hex << hr;
      if (back) back->Release();
    }
    EXPECT_EQ(failures, 0);
    LONG answer = 0;
    // A call through to the owner shows that the proxy still leads to a live object after all the
    // handing back and forth. There is one for each way, so the owner has to report "ticks 2".
    EXPECT_EQ(sink->OnTick(1, nullptr, &answer), S_OK);
    ++calls;
  }
  // Both go before "count" is sent: the owner then checks that nobody else holds its sink, and
  // this process must not be the one that does.
  probe->Release();
  sink->Release();
  ASSERT_TRUE(owner.WriteLine("count"));
  EXPECT_TRUE(owner.WaitForLine("ticks " + std::to_string(calls), 10s));
  EXPECT_TRUE(owner.WaitForLine("all returned", 15s));
  EXPECT_EQ(owner.Wait(10s), 0);
}

// ---------------------------------------------------------------------------
// Error objects

TEST_F(RemotingTest, TheErrorObjectOfAFailedCallArrives) {
  IRemoteProbe* probe = nullptr;
  ASSERT_EQ(CreateProbe(&probe), S_OK);
  // An empty description is not the same as none: SysAllocString turns u"" into a BSTR of length
  // 0, not null, so the second case still expects an error object, while the last one expects
  // none.
  struct Case {
    const char* name;
    HRESULT result;
    const char16_t* description;  // null: the server sets no error object
    const char16_t* source;
    const char16_t* help_file;
    LONG help_context;
  } cases[] = {
      {"every field", static_cast<HRESULT>(0x80040201), u"valve stuck", u"Plant.Valve", u"valve.chm", 42},
      {"empty texts", E_INVALIDARG, u"", nullptr, nullptr, 0},
      {"long description", E_FAIL, u"0123456789012345678901234567890123456789 é ü", u"s", u"h", -1},
      {"no error object", E_ACCESSDENIED, nullptr, nullptr, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A stale error object of this thread never passes for the call's.
    ICreateErrorInfo* stale = nullptr;
    ASSERT_EQ(CreateErrorInfo(&stale), S_OK);
    stale->SetDescription(const_cast<LPOLESTR>(u"stale"));
    IErrorInfo* stale_info = nullptr;
    stale->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&stale_info));
    // The thread keeps its own reference, so both local ones are released right after.
    SetErrorInfo(0, stale_info);
    stale_info->Release();
    stale->Release();

    // A null description travels as a null BSTR and is how the server learns to set no error
    // object.
    BSTR description = c.description ? SysAllocString(c.description) : nullptr;
    BSTR source = c.source ? SysAllocString(c.source) : nullptr;
    BSTR help_file = c.help_file ? SysAllocString(c.help_file) : nullptr;
    EXPECT_EQ(probe->RaiseError(c.result, description, source, help_file, c.help_context), c.result);
    SysFreeString(description);
    SysFreeString(source);
    SysFreeString(help_file);
    IErrorInfo* info = nullptr;
    // GetErrorInfo takes the object away from the thread, so nothing is left for the next case.
    HRESULT got = GetErrorInfo(0, &info);
    if (!c.description) {
      // The stale object was set on this thread just before the call. Getting none shows that a
      // failure without an error object also clears what was there.
      EXPECT_EQ(got, S_FALSE);
      EXPECT_EQ(info, nullptr);
      continue;
    }
    ASSERT_EQ(got, S_OK);
    GUID guid{};
    EXPECT_EQ(info->GetGUID(&guid), S_OK);
    // The error object names the interface whose method failed.
    EXPECT_EQ(guid, IID_IRemoteProbe);
    BSTR text = nullptr;
    info->GetDescription(&text);
    EXPECT_EQ(Text(text), c.description);
    SysFreeString(text);
    info->GetSource(&text);
    // A source that was null on the way in is expected as empty text, which is what Text makes of
    // null and of "".
    EXPECT_EQ(Text(text), c.source ? c.source : u"");
    SysFreeString(text);
    info->GetHelpFile(&text);
    EXPECT_EQ(Text(text), c.help_file ? c.help_file : u"");
    SysFreeString(text);
    DWORD context = 0;
    info->GetHelpContext(&context);
    // Signed in the call but unsigned in the error object: -1 is expected back as 0xFFFFFFFF.
    EXPECT_EQ(context, static_cast<DWORD>(c.help_context));
    info->Release();
  }

  // An error object a successful call left on the server's thread does not
  // travel with a later failure that sets none.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(probe->LeaveErrorInfo(), S_OK);
    // Error objects belong to a thread, so the leftover matters when the failing call is served by
    // the thread that still holds it. Five rounds make that more likely.
    EXPECT_EQ(probe->RaiseError(E_FAIL, nullptr, nullptr, nullptr, 0), E_FAIL);
    IErrorInfo* info = nullptr;
    EXPECT_EQ(GetErrorInfo(0, &info), S_FALSE);
    if (info) info->Release();
  }

  // The object says which interfaces give error objects.
  ISupportErrorInfo* support = nullptr;
  ASSERT_EQ(probe->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support)), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IRemoteProbe), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IRemoteAutomation), S_OK);
  // S_FALSE is the answer "no" and not a failure of the call.
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IRemoteSink), S_FALSE);
  support->Release();
  probe->Release();
}

// ---------------------------------------------------------------------------
// Standard interfaces

class Events : public zyl::com::ObjectRoot, public IRemoteEvents {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IRemoteEvents>>;
  // The value shows which event came last, the count whether another one came after the sink was
  // disconnected.
  STDMETHODIMP Fired(LONG value) override {
    last = value;
    ++count;
    return S_OK;
  }
  // Written by the incoming call and read by the test, which may be on different threads.
  std::atomic<LONG> last{0};
  std::atomic<int> count{0};
};

TEST_F(RemotingTest, ConnectionPointsWorkAcrossProcesses) {
  IRemoteProbe* probe = nullptr;
  ASSERT_EQ(CreateProbe(&probe), S_OK);
  IConnectionPointContainer* container = nullptr;
  ASSERT_EQ(probe->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)),
            S_OK);
  IConnectionPoint* point = nullptr;
  // An interface the object does not fire gives an error and a null point.
  EXPECT_EQ(container->FindConnectionPoint(IID_IRemoteSink, &point), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(point, nullptr);
  ASSERT_EQ(container->FindConnectionPoint(IID_IRemoteEvents, &point), S_OK);
  IID iid{};
  ASSERT_EQ(point->GetConnectionInterface(&iid), S_OK);
  EXPECT_EQ(iid, IID_IRemoteEvents);
  IConnectionPointContainer* back = nullptr;
  ASSERT_EQ(point->GetConnectionPointContainer(&back), S_OK);
  // The container is one more interface of the probe, so the way back from the point leads to the
  // probe's own identity.
  EXPECT_EQ(Identity(back), Identity(probe));
  back->Release();

  IRemoteEvents* events = nullptr;
  ASSERT_EQ(zyl::com::CreateObject<Events>(nullptr, &events), S_OK);
  auto* e = static_cast<Events*>(events);
  DWORD cookie = 0;
  ASSERT_EQ(point->Advise(events, &cookie), S_OK);
  EXPECT_NE(cookie, 0u);
  LONG sinks = 0;
  // Fire reports how many sinks it called, and the value is read right after without a wait: the
  // event has to be delivered before Fire returns.
  ASSERT_EQ(probe->Fire(17, &sinks), S_OK);
  EXPECT_EQ(sinks, 1);
  EXPECT_EQ(e->last.load(), 17);

  // The connections, with the client's own sink coming home.
  IEnumConnections* connections = nullptr;
  ASSERT_EQ(point->EnumConnections(&connections), S_OK);
  CONNECTDATA data[4] = {};
  // Starts with a value that no right answer gives, so a count that is not written is noticed.
  ULONG fetched = 99;
  // Four are asked for and one exists: S_FALSE with a count of 1, the usual answer of an
  // enumerator that runs out.
  EXPECT_EQ(connections->Next(4, data, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 1u);
  EXPECT_EQ(data[0].dwCookie, cookie);
  EXPECT_EQ(Identity(data[0].pUnk), Identity(events));
  // The references that Next hands out belong to the caller.
  data[0].pUnk->Release();
  EXPECT_EQ(connections->Reset(), S_OK);
  EXPECT_EQ(connections->Skip(1), S_OK);
  // Reset goes back to the first connection and Skip passes it, so nothing is left. The count may
  // be null here because one element is asked for.
  EXPECT_EQ(connections->Next(1, data, nullptr), S_FALSE);
  connections->Release();

  // The points of the container.
  IEnumConnectionPoints* points = nullptr;
  ASSERT_EQ(container->EnumConnectionPoints(&points), S_OK);
  IConnectionPoint* listed[2] = {};
  ASSERT_EQ(points->Next(1, listed, nullptr), S_OK);
  ASSERT_NE(listed[0], nullptr);
  ASSERT_EQ(listed[0]->GetConnectionInterface(&iid), S_OK);
  EXPECT_EQ(iid, IID_IRemoteEvents);
  listed[0]->Release();
  fetched = 9;
  // The only point was taken by the call to Next before, so the enumerator stands at its end and
  // gives 0.
  EXPECT_EQ(points->Next(2, listed, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  IEnumConnectionPoints* clone = nullptr;
  ASSERT_EQ(points->Clone(&clone), S_OK);
  clone->Release();
  points->Release();

  EXPECT_EQ(point->Unadvise(cookie), S_OK);
  // The cookie is spent after the first Unadvise.
  EXPECT_EQ(point->Unadvise(cookie), CONNECT_E_NOCONNECTION);
  // The event after the disconnection reaches no sink: the count below stays at 1, from the value
  // 17.
  ASSERT_EQ(probe->Fire(18, &sinks), S_OK);
  EXPECT_EQ(sinks, 0);
  EXPECT_EQ(e->count.load(), 1);
  point->Release();
  container->Release();
  probe->Release();
  // The server may let go of the sink a little after the calls have returned, hence the wait
  // before the last own reference is dropped.
  EXPECT_TRUE(WaitUntil([&] { return OnlyOwner(events); }, 10s));
  events->Release();
}

TEST_F(RemotingTest, EnumeratorsOfVariantsWorkAcrossProcesses) {
  IRemoteProbe* probe = nullptr;
  ASSERT_EQ(CreateProbe(&probe), S_OK);
  IUnknown* items = nullptr;
  // The enumerator yields 1 to 5. Next(3) takes 1, 2 and 3, Skip(1) passes 4, and the second
  // Next(3) finds just the 5 and answers S_FALSE with a count of 1.
  ASSERT_EQ(probe->Items(5, &items), S_OK);
  IEnumVARIANT* e = nullptr;
  ASSERT_EQ(items->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&e)), S_OK);
  items->Release();
  VARIANT v[4];
  for (VARIANT& x : v) VariantInit(&x);
  ULONG fetched = 0;
  ASSERT_EQ(e->Next(3, v, &fetched), S_OK);
  ASSERT_EQ(fetched, 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(v[i].vt, VT_I4);
    EXPECT_EQ(v[i].lVal, i + 1);
  }
  EXPECT_EQ(e->Skip(1), S_OK);
  v[1].vt = VT_I2;  // past what is fetched: left as it was
  v[1].iVal = 77;
  ASSERT_EQ(e->Next(3, v, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 1u);
  EXPECT_EQ(v[0].lVal, 5);
  EXPECT_EQ(v[1].iVal, 77);
  EXPECT_EQ(e->Reset(), S_OK);
  IEnumVARIANT* clone = nullptr;
  ASSERT_EQ(e->Clone(&clone), S_OK);
  // The clone was made after the Reset and has a position of its own, so it begins at 1 again.
  ASSERT_EQ(clone->Next(1, v, nullptr), S_OK);
  EXPECT_EQ(v[0].lVal, 1);
  clone->Release();
  e->Release();
  probe->Release();
}

// One Read of at most n bytes; a stream that ends earlier gives a shorter string. The text
// "<failed>" keeps an error apart from an empty read.
std::string ReadAll(IStream* stream, ULONG n) {
  std::string out(n, '\0');
  ULONG got = 0;
  if (FAILED(stream->Read(out.data(), n, &got))) return "<failed>";
  out.resize(got);
  return out;
}

TEST_F(RemotingTest, StreamsAndPersistenceWorkAcrossProcesses) {
  IRemoteProbe* probe = nullptr;
  ASSERT_EQ(CreateProbe(&probe), S_OK);
  BSTR content = SysAllocString(u"abcdef");
  IUnknown* made = nullptr;
  ASSERT_EQ(probe->Stream(content, &made), S_OK);
  SysFreeString(content);
  IStream* stream = nullptr;
  ASSERT_EQ(made->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream)), S_OK);
  made->Release();

  // The stream holds the text as UTF-16, so "abcdef" is 12 bytes and each letter is followed by a
  // zero byte. The expected strings need explicit lengths, as a plain literal would end at the
  // first zero.
  EXPECT_EQ(ReadAll(stream, 4), std::string("a\0b\0", 4));
  ULONG got = 5;
  char small[2];
  // Reading nothing is a success, and the count must still be written: it goes from 5 to 0.
  EXPECT_EQ(stream->Read(small, 0, &got), S_OK);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(stream->Read(small, 2, nullptr), S_OK);  // no count asked for
  EXPECT_EQ(std::string(small, 2), std::string("c\0", 2));
  LARGE_INTEGER move{};
  ULARGE_INTEGER position{};
  // A move of 0 from the end gives the size: 6 units of 2 bytes make 12.
  ASSERT_EQ(stream->Seek(move, STREAM_SEEK_END, &position), S_OK);
  EXPECT_EQ(position.QuadPart, 12u);
  ULONG written = 0;
  ASSERT_EQ(stream->Write("xyz", 3, &written), S_OK);
  EXPECT_EQ(written, 3u);
  STATSTG stat{};
  ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
  // The three bytes written at the end add to the 12 of the text.
  EXPECT_EQ(stat.cbSize.QuadPart, 15u);
  EXPECT_EQ(stat.type, static_cast<DWORD>(STGTY_STREAM));
  ULARGE_INTEGER size{};
  // Cuts two of the three new bytes off: the 12 bytes of the text and the "x" stay.
  size.QuadPart = 13;
  ASSERT_EQ(stream->SetSize(size), S_OK);
  // A stream of the server copies into a stream of this process (calls
  // back across).
  IStream* local = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &local), S_OK);
  // Byte 10 is where "f" begins, so 3 of the 13 bytes are left: "f", its zero byte and "x". The
  // copy asks for 100 and has to stop at the end with 3 read and 3 written.
  move.QuadPart = 10;
  ASSERT_EQ(stream->Seek(move, STREAM_SEEK_SET, nullptr), S_OK);
  ULARGE_INTEGER all{}, read{}, copied{};
  all.QuadPart = 100;
  ASSERT_EQ(stream->CopyTo(local, all, &read, &copied), S_OK);
  EXPECT_EQ(read.QuadPart, 3u);
  EXPECT_EQ(copied.QuadPart, 3u);
  IStream* clone = nullptr;
  ASSERT_EQ(stream->Clone(&clone), S_OK);
  // A clone shares the bytes but has its own position. The zero set here also serves the later
  // seeks to the start of other streams.
  move.QuadPart = 0;
  clone->Seek(move, STREAM_SEEK_SET, nullptr);
  EXPECT_EQ(ReadAll(clone, 2), std::string("a\0", 2));
  clone->Release();
  local->Seek(move, STREAM_SEEK_SET, nullptr);
  EXPECT_EQ(ReadAll(local, 10), std::string("f\0x", 3));
  local->Release();
  stream->Release();

  // Persistence of the server's object into a stream of this process and
  // back into a second object.
  IRemoteAutomation* automation = nullptr;
  ASSERT_EQ(probe->QueryInterface(IID_IRemoteAutomation, reinterpret_cast<void**>(&automation)), S_OK);
  BSTR label = SysAllocString(u"pump 7");
  // The label is the state that Save writes and Load must bring into the second object.
  ASSERT_EQ(automation->put_Label(label), S_OK);
  SysFreeString(label);
  automation->Release();
  IPersistStream* persist = nullptr;
  ASSERT_EQ(probe->QueryInterface(IID_IPersistStream, reinterpret_cast<void**>(&persist)), S_OK);
  CLSID clsid{};
  ASSERT_EQ(persist->GetClassID(&clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_RemoteProbe);
  ULARGE_INTEGER max{};
  ASSERT_EQ(persist->GetSizeMax(&max), S_OK);
  // "pump 7" has 6 units of 2 bytes, which make up 12 of the 16.
  EXPECT_EQ(max.QuadPart, 4u + 12u);
  EXPECT_EQ(persist->IsDirty(), S_FALSE);
  IStream* saved = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &saved), S_OK);
  // The object lives in the server and the stream here, so saving calls back into this process
  // while this call is waiting.
  ASSERT_EQ(persist->Save(saved, TRUE), S_OK);
  persist->Release();
  // Saving left the position at the end; Load below reads from the start.
  saved->Seek(move, STREAM_SEEK_SET, nullptr);
  IRemoteProbe* second = nullptr;
  // A second object, so that the label read at the end can only have come from the stream.
  ASSERT_EQ(probe->Child(&second), S_OK);
  ASSERT_EQ(second->QueryInterface(IID_IPersistStream, reinterpret_cast<void**>(&persist)), S_OK);
  ASSERT_EQ(persist->Load(saved), S_OK);
  persist->Release();
  saved->Release();
  ASSERT_EQ(second->QueryInterface(IID_IRemoteAutomation, reinterpret_cast<void**>(&automation)), S_OK);
  BSTR loaded = nullptr;
  ASSERT_EQ(automation->get_Label(&loaded), S_OK);
  EXPECT_EQ(Text(loaded), u"pump 7");
  SysFreeString(loaded);
  automation->Release();
  second->Release();
  probe->Release();
}

// ---------------------------------------------------------------------------
// Late binding

class DispatchCall {
 public:
  // Owns the arguments, the result and the texts of the exception, so a test can leave its block
  // at any point without cleaning up. Freeing a null BSTR is allowed, which covers calls that
  // raised nothing.
  ~DispatchCall() {
    for (VARIANT& v : args) VariantClear(&v);
    VariantClear(&result);
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
  }
  // Arguments in the order of the parameters (they travel reversed).
  DispatchCall& Arg(VARIANT v) {
    // DISPPARAMS wants the last argument first. Long(5).Long(7) leaves {7, 5}, so the calls read
    // in the order of the parameters. The VARIANT is taken over and cleared by the destructor.
    args.insert(args.begin(), v);
    return *this;
  }
  DispatchCall& Long(LONG value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return Arg(v);
  }
  DispatchCall& String(const char16_t* s) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(s);
    return Arg(v);
  }
  // One object makes one call, as the result and the exception are freed in the destructor and not
  // between calls. The ids in "named" belong to the first elements of the reversed arguments.
  HRESULT Invoke(IDispatch* d, DISPID id, WORD flags, std::vector<DISPID> named = {}) {
    named_ = std::move(named);
    DISPPARAMS params{args.empty() ? nullptr : args.data(), named_.empty() ? nullptr : named_.data(),
                      static_cast<UINT>(args.size()), static_cast<UINT>(named_.size())};
    // A value that no argument index has here: if it is still there after the call, no index came
    // back.
    arg_err = 12345;
    return d->Invoke(id, GUID_NULL, 0, flags, &params, &result, &excep, &arg_err);
  }
  std::vector<VARIANT> args;
  VARIANT result{};
  EXCEPINFO excep{};
  UINT arg_err = 0;

 private:
  std::vector<DISPID> named_;
};

// A failure gives DISPID_UNKNOWN, so a misspelt name shows in the Invoke that uses it.
DISPID IdOf(IDispatch* d, const char16_t* name) {
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  DISPID id = 0;
  return SUCCEEDED(d->GetIDsOfNames(GUID_NULL, names, 1, 0, &id)) ? id : DISPID_UNKNOWN;
}

// A display name parsed by the server: it calls back into this process's
// bind context, and the moniker it gives binds to the server's object from
// here. What a moniker keeps local answers E_NOTIMPL.
TEST_F(RemotingTest, DisplayNamesMonikersAndBindContextsWorkAcrossProcesses) {
  IRemoteProbe* probe = nullptr;
  ASSERT_EQ(CreateProbe(&probe), S_OK);
  IParseDisplayName* parse = nullptr;
  ASSERT_EQ(probe->QueryInterface(IID_IParseDisplayName, reinterpret_cast<void**>(&parse)), S_OK);
  IBindCtx* bind = nullptr;
  ASSERT_EQ(CreateBindCtx(0, &bind), S_OK);
  std::u16string name = u"probe:one";
  ULONG eaten = 0;
  IMoniker* moniker = nullptr;
  ASSERT_EQ(parse->ParseDisplayName(bind, name.data(), &eaten, &moniker), S_OK);
  // The whole name is consumed, all 9 characters of "probe:one".
  EXPECT_EQ(eaten, name.size());
  EXPECT_EQ(parse->ParseDisplayName(bind, nullptr, &eaten, &moniker), E_INVALIDARG);
  EXPECT_EQ(moniker, nullptr) << "an [out] moniker of a failed call is null";
  // Parsed once more because the failed call has set the moniker to null. The count of characters
  // may be left out.
  ASSERT_EQ(parse->ParseDisplayName(bind, name.data(), nullptr, &moniker), S_OK);

  IUnknown* registered = nullptr;
  // Nothing in this process registered the object: the server put it into the bind context under
  // the parsed name while it was parsing, through a call back to here.
  ASSERT_EQ(bind->GetObjectParam(name.data(), &registered), S_OK);
  IRemoteProbe* as_probe = nullptr;
  ASSERT_EQ(registered->QueryInterface(IID_IRemoteProbe, reinterpret_cast<void**>(&as_probe)), S_OK);
  VARIANT_BOOL same = VARIANT_FALSE;
  // The server is asked whether the reference is its own object. "same" starts as VARIANT_FALSE
  // before each such question, so an answer that is not written fails the test.
  EXPECT_EQ(probe->IsSelf(as_probe, &same), S_OK);
  EXPECT_EQ(same, VARIANT_TRUE);
  as_probe->Release();
  registered->Release();

  DWORD kind = 0;
  EXPECT_EQ(moniker->IsSystemMoniker(&kind), S_OK);
  EXPECT_EQ(kind, MKSYS_POINTERMONIKER);
  CLSID clsid{};
  EXPECT_EQ(moniker->GetClassID(&clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_PointerMoniker);
  IRemoteProbe* bound = nullptr;
  // The moniker comes from the server and the bind context from here; the object it binds to is
  // again the probe itself.
  ASSERT_EQ(moniker->BindToObject(bind, nullptr, IID_IRemoteProbe, reinterpret_cast<void**>(&bound)), S_OK);
  same = VARIANT_FALSE;
  EXPECT_EQ(probe->IsSelf(bound, &same), S_OK);
  EXPECT_EQ(same, VARIANT_TRUE);
  bound->Release();
  LPOLESTR display = nullptr;
  EXPECT_EQ(moniker->GetDisplayName(bind, nullptr, &display), E_NOTIMPL);
  IMoniker* reduced = nullptr;
  EXPECT_EQ(moniker->Reduce(bind, 0, nullptr, &reduced), E_NOTIMPL);
  IEnumMoniker* parts = nullptr;
  EXPECT_EQ(moniker->Enum(TRUE, &parts), E_NOTIMPL);

  moniker->Release();
  bind->Release();
  parse->Release();
  probe->Release();
}

TEST_F(RemotingTest, LateBoundCallsCrossProcesses) {
  IRemoteProbe* probe = nullptr;
  ASSERT_EQ(CreateProbe(&probe), S_OK);
  IDispatch* d = nullptr;
  ASSERT_EQ(probe->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d)), S_OK);
  UINT count = 0;
  ASSERT_EQ(d->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  // Starts as a non-null pointer, so the null checked below proves that the failed call wrote it.
  ITypeInfo* info = reinterpret_cast<ITypeInfo*>(0x1);
  EXPECT_EQ(d->GetTypeInfo(0, 0, &info), E_NOTIMPL);
  EXPECT_EQ(info, nullptr);

  // Names: the member and its parameters; an unknown name is marked.
  LPOLESTR names[] = {const_cast<LPOLESTR>(u"add"), const_cast<LPOLESTR>(u"B"),
                      const_cast<LPOLESTR>(u"a")};
  DISPID ids[3] = {};
  // The first name is the member, the others are its parameters. Parameter ids are positions, so
  // "B" gives 1 and "a" gives 0 in whatever order they are asked for. Case does not matter: "add"
  // is found here and "Add" below.
  ASSERT_EQ(d->GetIDsOfNames(GUID_NULL, names, 3, 0, ids), S_OK);
  EXPECT_EQ(ids[0], 2);
  EXPECT_EQ(ids[1], 1);
  EXPECT_EQ(ids[2], 0);
  LPOLESTR unknown[] = {const_cast<LPOLESTR>(u"NoSuchMember")};
  DISPID none = 0;
  EXPECT_EQ(d->GetIDsOfNames(GUID_NULL, unknown, 1, 0, &none), DISP_E_UNKNOWNNAME);
  // The unknown name is marked in the array as well as in the result.
  EXPECT_EQ(none, DISPID_UNKNOWN);

  const DISPID add = IdOf(d, u"Add"), maybe = IdOf(d, u"Maybe"), raise = IdOf(d, u"Raise");
  const DISPID label = IdOf(d, u"Label");
  struct Case {
    const char* name;
    // Builds the arguments in the given object and invokes with them; the loop below keeps that
    // object until the case is checked.
    std::function<HRESULT(DispatchCall&)> call;
    HRESULT expected;
    VARTYPE result_vt;
    LONG result_long;  // for VT_I4 and VT_BOOL results
    UINT arg_err;      // checked for argument errors
  };
  // Left out, the second parameter of Add counts as 10, so 5 gives 15. In the named case the
  // reversed arguments are {40, 1} and the ids {1, 0}: 40 goes to parameter 1 and 1 to parameter
  // 0. The index of a wrong argument also counts in the reversed array: 0 for the last parameter,
  // 1 for the first.
  const Case cases[] = {
      {"both arguments", [&](DispatchCall& c) { return c.Long(5).Long(7).Invoke(d, add, DISPATCH_METHOD); },
       S_OK, VT_I4, 12, 0},
      {"optional argument left out",
       [&](DispatchCall& c) { return c.Long(5).Invoke(d, add, DISPATCH_METHOD); }, S_OK, VT_I4, 15, 0},
      {"named arguments",
       [&](DispatchCall& c) { return c.Long(1).Long(40).Invoke(d, add, DISPATCH_METHOD, {1, 0}); },
       S_OK, VT_I4, 41, 0},
      {"converted argument",
       [&](DispatchCall& c) { return c.String(u"30").Long(3).Invoke(d, add, DISPATCH_METHOD); }, S_OK,
       VT_I4, 33, 0},
      {"optional VARIANT missing",
       [&](DispatchCall& c) { return c.Invoke(d, maybe, DISPATCH_METHOD); }, S_OK, VT_BOOL, VARIANT_FALSE, 0},
      {"optional VARIANT given",
       [&](DispatchCall& c) { return c.Long(0).Invoke(d, maybe, DISPATCH_METHOD); }, S_OK, VT_BOOL,
       VARIANT_TRUE, 0},
      {"last argument of the wrong type",
       [&](DispatchCall& c) { return c.Long(5).String(u"x").Invoke(d, add, DISPATCH_METHOD); },
       DISP_E_TYPEMISMATCH, VT_EMPTY, 0, 0},
      {"first argument of the wrong type",
       [&](DispatchCall& c) { return c.String(u"x").Long(5).Invoke(d, add, DISPATCH_METHOD); },
       DISP_E_TYPEMISMATCH, VT_EMPTY, 0, 1},
      {"member not there", [&](DispatchCall& c) { return c.Invoke(d, 99, DISPATCH_METHOD); },
       DISP_E_MEMBERNOTFOUND, VT_EMPTY, 0, 12345},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DispatchCall call;
    ASSERT_EQ(c.call(call), c.expected);
    EXPECT_EQ(call.result.vt, c.result_vt);
    if (c.result_vt == VT_I4) { EXPECT_EQ(call.result.lVal, c.result_long); }
    if (c.result_vt == VT_BOOL) { EXPECT_EQ(call.result.boolVal, c.result_long); }
    // An argument index has a meaning for a type mismatch; for the other results it is not
    // compared.
    if (c.expected == DISP_E_TYPEMISMATCH) { EXPECT_EQ(call.arg_err, c.arg_err); }
  }

  // A property put and get.
  {
    DispatchCall put;
    // A property put names its new value with DISPID_PROPERTYPUT; that is the convention of
    // IDispatch for the one argument without a parameter name.
    ASSERT_EQ(put.String(u"by name").Invoke(d, label, DISPATCH_PROPERTYPUT, {DISPID_PROPERTYPUT}), S_OK);
    DispatchCall get;
    ASSERT_EQ(get.Invoke(d, label, DISPATCH_PROPERTYGET), S_OK);
    ASSERT_EQ(get.result.vt, VT_BSTR);
    EXPECT_EQ(Text(get.result.bstrVal), u"by name");
  }

  // By-reference arguments come back, replacing the caller's values.
  {
    LONG number = 41;
    BSTR text = SysAllocString(u"x");
    VARIANT any;
    VariantInit(&any);
    any.vt = VT_I4;
    any.lVal = 4;
    // Filled by hand in reversed order: element 2 is the first parameter. The elements point at
    // the variables above and own nothing, so the array is not cleared; the variables are.
    VARIANT args[3];
    args[2].vt = VT_BYREF | VT_I4;
    args[2].plVal = &number;
    args[1].vt = VT_BYREF | VT_BSTR;
    args[1].pbstrVal = &text;
    args[0].vt = VT_BYREF | VT_VARIANT;
    args[0].pvarVal = &any;
    DISPPARAMS params{args, nullptr, 3, 0};
    // A caller may leave out the result, the exception and the argument index.
    ASSERT_EQ(d->Invoke(IdOf(d, u"Bump"), GUID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(number, 42);
    EXPECT_EQ(Text(text), u"x+");
    ASSERT_EQ(any.vt, VT_I4);
    EXPECT_EQ(any.lVal, 8);
    // The VARIANT by reference may change its type.
    VariantClear(&any);
    any.vt = VT_BSTR;
    any.bstrVal = SysAllocString(u"seven");
    // The same parameters again. They hold addresses, so the server gets the values left by the
    // first call: 42 becomes 43 and "x+" becomes "x++".
    ASSERT_EQ(d->Invoke(IdOf(d, u"Bump"), GUID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(number, 43);
    EXPECT_EQ(Text(text), u"x++");
    ASSERT_EQ(any.vt, VT_BSTR);
    // The server's string has replaced "seven" in the caller's VARIANT, which now owns it and is
    // cleared as usual.
    EXPECT_EQ(Text(any.bstrVal), u"was not a number");
    VariantClear(&any);
    SysFreeString(text);
  }

  // A failure becomes an exception with the error object's texts.
  {
    DispatchCall call;
    // Invoke itself answers DISP_E_EXCEPTION; the result of the member is found in the scode of
    // the exception.
    ASSERT_EQ(call.String(u"pressure too high").Invoke(d, raise, DISPATCH_METHOD), DISP_E_EXCEPTION);
    EXPECT_EQ(call.excep.scode, E_INVALIDARG);
    EXPECT_EQ(Text(call.excep.bstrDescription), u"pressure too high");
    EXPECT_EQ(Text(call.excep.bstrSource), u"RemoteProbe");
    // This would be the address of a function in the server, which means nothing in this process,
    // so the texts have to arrive filled in.
    EXPECT_EQ(call.excep.pfnDeferredFillIn, nullptr);
  }

  // An object of the client passed by name comes home.
  {
    IRemoteSink* sink = nullptr;
    ASSERT_EQ(zyl::com::CreateObject<Sink>(nullptr, &sink), S_OK);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UNKNOWN;
    v.punkVal = sink;
    // One reference for the VARIANT, which the call object takes over and releases.
    sink->AddRef();
    DispatchCall call;
    ASSERT_EQ(call.Arg(v).Invoke(d, IdOf(d, u"Keep"), DISPATCH_METHOD), S_OK);
    ASSERT_EQ(call.result.vt, VT_UNKNOWN);
    EXPECT_EQ(Identity(call.result.punkVal), Identity(sink));
    // Drops the creator's reference; the argument and the result keep theirs until the call object
    // is destroyed at the end of the block.
    sink->Release();
  }

  // The same through the dual interface's own vtable.
  IRemoteAutomation* dual = nullptr;
  ASSERT_EQ(probe->QueryInterface(IID_IRemoteAutomation, reinterpret_cast<void**>(&dual)), S_OK);
  LONG sum = 0;
  EXPECT_EQ(dual->Add(2, 3, &sum), S_OK);
  EXPECT_EQ(sum, 5);
  EXPECT_EQ(dual->GetTypeInfoCount(&count), S_OK);
  dual->Release();
  d->Release();
  probe->Release();
}

// ---------------------------------------------------------------------------
// Class objects

class Outer : public zyl::com::ObjectRoot, public IRemoteSink {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IRemoteSink>>;
  // Never called here: the object serves as an outer object for the attempt at aggregation, and
  // the method is needed to make the class concrete.
  STDMETHODIMP OnTick(LONG, BSTR, LONG*) override { return S_OK; }
};

TEST_F(RemotingTest, TheClassObjectOfALocalServer) {
  IClassFactory* factory = nullptr;
  ASSERT_EQ(CoGetClassObject(CLSID_RemoteProbe, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  IRemoteProbe* first = nullptr;
  IRemoteProbe* second = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IRemoteProbe, reinterpret_cast<void**>(&first)), S_OK);
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IRemoteProbe, reinterpret_cast<void**>(&second)), S_OK);
  const LONG server = ServerPid(first);
  EXPECT_NE(server, 0);
  // Two objects of one class object live in the same server process, yet have different
  // identities.
  EXPECT_EQ(ServerPid(second), server);
  EXPECT_NE(Identity(first), Identity(second));
  IUnknown* wrong = reinterpret_cast<IUnknown*>(0x1);
  // The class exists but lacks the interface. The pointer starts as non-null to show that the
  // failure clears it.
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IRemoteSink, reinterpret_cast<void**>(&wrong)),
            E_NOINTERFACE);
  EXPECT_EQ(wrong, nullptr);
  // Aggregation does not cross processes.
  IRemoteSink* outer = nullptr;
  ASSERT_EQ(zyl::com::CreateObject<Outer>(nullptr, &outer), S_OK);
  IUnknown* inner = reinterpret_cast<IUnknown*>(0x1);
  EXPECT_EQ(factory->CreateInstance(outer, IID_IUnknown, reinterpret_cast<void**>(&inner)),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(inner, nullptr);
  // Checked at once and not with WaitUntil: the refused call must not leave a reference that is
  // still to be given back.
  EXPECT_TRUE(OnlyOwner(outer));
  outer->Release();

  // The same class object, asked for another interface.
  IUnknown* again = nullptr;
  ASSERT_EQ(CoGetClassObject(CLSID_RemoteProbe, CLSCTX_LOCAL_SERVER, nullptr, IID_IUnknown,
                             reinterpret_cast<void**>(&again)),
            S_OK);
  // A second request for the class object leads to the same object, whichever interface is asked
  // for.
  EXPECT_EQ(Identity(again), Identity(factory));
  again->Release();

  // A lock keeps the server when its objects are gone.
  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  first->Release();
  second->Release();
  // With both objects gone the lock alone has to keep the process. The pid compared below tells
  // the old server from a newly started one, which would also answer.
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IRemoteProbe, reinterpret_cast<void**>(&first)), S_OK);
  EXPECT_EQ(ServerPid(first), server);
  first->Release();
  ASSERT_EQ(factory->LockServer(FALSE), S_OK);
  // Lock, objects and class object are now all given back, and the server is expected to end by
  // itself.
  factory->Release();
  EXPECT_TRUE(WaitUntil([&] { return !Alive(server); }, 15s));

  const CLSID unknown{0x8B1F2C30, 0x6D4E, 0x4A71, {0x9E, 0x52, 0x3C, 0x0A, 0x7D, 0x1B, 0x5E, 0x78}};
  IUnknown* none = reinterpret_cast<IUnknown*>(0x1);
  EXPECT_EQ(CoGetClassObject(unknown, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&none)),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(none, nullptr);
}

// Locks the probe's server through its class object and waits to be killed.
ZYL_CHILD(locking_client) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  IClassFactory* factory = nullptr;
  if (FAILED(CoGetClassObject(CLSID_RemoteProbe, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                              reinterpret_cast<void**>(&factory))))
    return 1;
  if (FAILED(factory->LockServer(TRUE))) return 2;
  zyl::test::ChildSay("locked");
  // The parent sends no line and kills the process. The limit ends it should the parent go away
  // first.
  zyl::test::ChildHear(60s);
  return 0;
}

// A client that dies holding a lock on a server does not keep it running.
TEST_F(RemotingTest, ALockOfAKilledClientIsGivenBack) {
  // Started by the test and not by the activation, so that its output can be read: "ended" comes
  // from this very process, which has to be the one the client reached.
  ChildProcess server = ChildProcess::StartProgram(REMOTE_PROBE_SERVER, {"-Embedding"});
  ASSERT_TRUE(server.WaitForLine("ready", 20s));
  ChildProcess client = ChildProcess::Start("locking_client");
  ASSERT_TRUE(client.WaitForLine("locked", 20s));
  // SIGKILL leaves the client no chance to unlock, so the server has to notice the loss of the
  // client by itself.
  client.Kill(SIGKILL);
  ASSERT_TRUE(client.Wait(10s).has_value());
  EXPECT_TRUE(server.WaitForLine("ended", 15s));
  EXPECT_EQ(server.Wait(10s), 0);
}

// ---------------------------------------------------------------------------
// Concurrent activation

// Activates the probe on each "go" (at once) or "armed" (once the named
// event kRaceGate is set, the moment the parent releases every client),
// reports its server, and lets it go on "release"; ends on "end".
constexpr const WCHAR* kRaceGate = u"RemotingRaceGate";

ZYL_CHILD(racing_client) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // The first process to use the name creates the event and the others open it. It is a
  // manual-reset event, so one SetEvent lets both clients through.
  HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, kRaceGate);
  zyl::test::ChildSay("ready");
  for (;;) {
    auto line = zyl::test::ChildHear(60s);
    // "end", any other line and silence for 60 s all end the child.
    if (!line || (*line != "go" && *line != "arm")) break;
    if (*line == "arm") {
      // Said before the wait, so that the parent opens the gate only when both clients have got
      // this far.
      zyl::test::ChildSay("armed");
      if (WaitForSingleObject(gate, 60000) != WAIT_OBJECT_0) break;
    }
    // These lines do not begin with "server ", which is how the parent tells a failure and prints
    // its text.
    auto say_failed = [](const char* what, HRESULT hr) {
      char text[64];
      std::snprintf(text, sizeof text, "%s 0x%08X", what, static_cast<unsigned>(hr));
      zyl::test::ChildSay(text);
    };
    IRemoteProbe* probe = nullptr;
    HRESULT hr = CreateProbe(&probe);
    if (FAILED(hr)) {
      say_failed("failed", hr);
      continue;
    }
    // The object handed out serves its first call (a server that ends under
    // its client fails it).
    LONG pid = 0, uid = 0, server = 0;
    hr = probe->Caller(&pid, &uid, &server);
    if (FAILED(hr)) {
      probe->Release();
      say_failed("first call failed", hr);
      continue;
    }
    zyl::test::ChildSay("server " + std::to_string(server));
    // The object is kept until the parent has heard from both clients. If one let go earlier, the
    // server could end before the other had reached it, and two pids would be right.
    zyl::test::ChildHear(60s);
    probe->Release();
    zyl::test::ChildSay("released");
  }
  CloseHandle(gate);
  CoUninitialize();
  return 0;
}

// How a round of the activation race starts and how its server goes.
struct RaceCase {
  const char* name;
  int rounds;
  bool gate;         // both clients released by one event, else by two lines
  bool kill_server;  // the server killed (its registration left behind), else it ends by itself
};

// Lets GoogleTest print the name of a case where it would otherwise show its bytes.
void PrintTo(const RaceCase& c, std::ostream* out) { *out << c.name; }

class ActivationRaceTest : public RemotingTest,
                           public ::testing::WithParamInterface<RaceCase> {};

// Two clients ask for the class at the same moment with no server running
// (none yet, a killed one's registration left behind, or the last one just
// ended by itself): they always meet one server.
TEST_P(ActivationRaceTest, ClientsActivatingAtTheSameMomentMeetOneServer) {
  const RaceCase& c = GetParam();
  HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, kRaceGate);
  ASSERT_NE(gate, nullptr);
  ChildProcess a = ChildProcess::Start("racing_client");
  ChildProcess b = ChildProcess::Start("racing_client");
  ASSERT_TRUE(a.WaitForLine("ready", 20s));
  ASSERT_TRUE(b.WaitForLine("ready", 20s));
  for (int round = 0; round < c.rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (c.gate) {
      // The event is still set from the round before; without the reset the clients would run
      // through the gate one after the other.
      ASSERT_TRUE(ResetEvent(gate));
      ASSERT_TRUE(a.WriteLine("arm"));
      ASSERT_TRUE(b.WriteLine("arm"));
      ASSERT_TRUE(a.WaitForLine("armed", 20s));
      ASSERT_TRUE(b.WaitForLine("armed", 20s));
      ASSERT_TRUE(SetEvent(gate));
    } else {
      ASSERT_TRUE(a.WriteLine("go"));
      ASSERT_TRUE(b.WriteLine("go"));
    }
    auto from_a = a.ReadLine(40s);
    auto from_b = b.ReadLine(40s);
    ASSERT_TRUE(from_a.has_value());
    ASSERT_TRUE(from_b.has_value());
    // rfind with position 0 is a test for the prefix, and the text of a failure is printed if it
    // is missing.
    ASSERT_EQ(from_a->rfind("server ", 0), 0u) << *from_a;
    ASSERT_EQ(*from_a, *from_b);
    // "server " has 7 characters, so "server 4711" gives 4711.
    const pid_t server = static_cast<pid_t>(std::stol(from_a->substr(7)));
    ASSERT_TRUE(a.WriteLine("release"));
    ASSERT_TRUE(b.WriteLine("release"));
    // Both references are gone before the round ends, so a server that is not killed has no client
    // left and can end by itself.
    ASSERT_TRUE(a.WaitForLine("released", 10s));
    ASSERT_TRUE(b.WaitForLine("released", 10s));
    // The next round finds no server running.
    if (c.kill_server) ::kill(server, SIGKILL);
    // A server that lingers into the next round would answer both clients, and the race for
    // starting one would not take place.
    ASSERT_TRUE(WaitUntil([&] { return !Alive(server); }, 30s));
  }
  a.WriteLine("end");
  b.WriteLine("end");
  EXPECT_EQ(a.Wait(10s), 0);
  EXPECT_EQ(b.Wait(10s), 0);
  CloseHandle(gate);
}

// A killed server cannot withdraw its registration, so the next round finds a stale one; a server
// that ends by itself is the other way a round can begin. The lambda makes the case names part of
// the test names.
INSTANTIATE_TEST_SUITE_P(
    Rounds, ActivationRaceTest,
    ::testing::Values(RaceCase{"LinesServerKilled", 50, false, true},
                      RaceCase{"EventServerKilled", 20, true, true},
                      RaceCase{"EventServerEndsByItself", 20, true, false}),
    [](const ::testing::TestParamInfo<RaceCase>& info) { return std::string(info.param.name); });

// A server that ends after a newer one has taken its class leaves the
// newer one's registration alone: clients that come next reach the newer
// server and start no other.
TEST_F(RemotingTest, AnEndingServerLeavesTheRegistrationOfANewerOne) {
  IRemoteProbe* first = nullptr;
  ASSERT_EQ(CreateProbe(&first), S_OK);
  const pid_t older = ServerPid(first);
  ASSERT_NE(older, 0);
  // Started by hand while the older server still holds an object, so both run at once and the
  // newer one registers the class last.
  ChildProcess newer = ChildProcess::StartProgram(REMOTE_PROBE_SERVER, {"-Embedding"});
  ASSERT_TRUE(newer.WaitForLine("ready", 20s));
  first->Release();
  // The older server must be gone, with whatever it does to its registration at the end, before
  // the next client asks.
  ASSERT_TRUE(WaitUntil([&] { return !Alive(older); }, 15s));
  IRemoteProbe* next = nullptr;
  ASSERT_EQ(CreateProbe(&next), S_OK);
  const pid_t reached = ServerPid(next);
  next->Release();
  EXPECT_EQ(reached, newer.pid()) << "a third server was started";
  // A server that should not exist is killed so that it does not outlive the test.
  if (reached != newer.pid() && reached > 0) ::kill(reached, SIGKILL);
  // The object released above was the newer server's last, so it ends as well.
  EXPECT_TRUE(newer.WaitForLine("ended", 20s));
  EXPECT_EQ(newer.Wait(20s), 0);
}

// A client that asks while the server it reaches is ending (its last
// object released, its class still registered) is not handed an object of
// that process: it reaches a new server once the ending one has gone.
TEST_F(RemotingTest, AClientAskingWhileTheServerEndsReachesTheNextServer) {
  CLSID clsid;
  ASSERT_EQ(CLSIDFromProgID(u"ZylRemote.Probe", &clsid), S_OK);
  const std::u16string key = u"CLSID\\" + zyl::platform::FormatGuid(clsid) + u"\\LocalServer32";
  const std::string hold = root() + "/hold-ending";
  // The temporary stream creates the file and closes it at once. The server gets its path on the
  // command line and stays in its ending while the file exists.
  std::ofstream(hold) << "hold";
  const std::string line = std::string(REMOTE_PROBE_SERVER) + " -LingerWhile " + hold;
  // Widens byte by byte, which is right for a command line in ASCII.
  const std::u16string command(line.begin(), line.end());
  // Replaces the command of the class, so that the server started next is one that lingers.
  ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, command.c_str(),
                            static_cast<DWORD>((command.size() + 1) * sizeof(char16_t))),
            ERROR_SUCCESS);
  IRemoteProbe* first = nullptr;
  ASSERT_EQ(CreateProbe(&first), S_OK);
  const pid_t older = ServerPid(first);
  ASSERT_NE(older, 0);
  first->Release();
  // The server shows with this second file that its ending has begun; asking earlier would reach a
  // server in normal service.
  ASSERT_TRUE(WaitUntil([&] { return ::access((hold + ".ending").c_str(), F_OK) == 0; }, 15s));
  // The server lingers in its ending until the hold goes.
  std::mutex mu;
  std::condition_variable changed;
  bool asked = false;
  // Failure values until the client thread has written its own, so a thread that gets nowhere does
  // not pass.
  HRESULT created = E_FAIL, called = E_FAIL;
  pid_t reached = 0;
  // A thread of its own, because the activation blocks until the older server has gone, and this
  // test has to remove the hold meanwhile.
  std::thread client([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IRemoteProbe* next = nullptr;
    HRESULT hr = CreateProbe(&next);
    pid_t pid = 0;
    HRESULT call = E_FAIL;
    if (SUCCEEDED(hr)) {
      // The ending server goes once the hold is gone (below, at the latest).
      ::unlink(hold.c_str());
      // With the hold gone the ending server goes too. An object that belonged to it would fail
      // this call or show the old pid, while one of the next server answers.
      call = next->Nop();
      pid = ServerPid(next);
      next->Release();
    }
    CoUninitialize();
    std::lock_guard<std::mutex> lock(mu);
    created = hr;
    called = call;
    reached = pid;
    asked = true;
    changed.notify_all();
  });
  {
    // The request reaches the ending server; it is answered only once that
    // one has gone, which the hold keeps from happening until now.
    std::unique_lock<std::mutex> lock(mu);
    // Running out of time is the expected course: the client is not answered while the hold
    // exists. The wait ends early when an object was handed out, and the checks below then judge
    // it.
    changed.wait_for(lock, 2s, [&] { return asked; });
  }
  ::unlink(hold.c_str());
  // After the join the results can be read without the lock.
  client.join();
  EXPECT_EQ(created, S_OK);
  EXPECT_EQ(called, S_OK);
  EXPECT_NE(reached, 0);
  EXPECT_NE(reached, older);
  EXPECT_TRUE(WaitUntil([&] { return !Alive(older); }, 15s));
  if (reached > 0 && reached != older) {
    // The client has released its object, so the second server ends too and leaves no process to
    // the next test.
    EXPECT_TRUE(WaitUntil([&] { return !Alive(reached); }, 30s));
  }
}

}  // namespace
