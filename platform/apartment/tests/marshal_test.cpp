// Streams over HGLOBAL, and marshalling interface pointers into streams:
// round trips by marshal kind, refusal of bad or stale data, and delivery
// across apartments.
#include "platform/apartment/marshal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/apartment/apartment.h"
#include "platform/apartment/hglobal_stream.h"
#include "platform/apartment/object_export.h"
#include "platform/apartment/tests/apt_test_util.h"
#include "platform/base/memory.h"
#include "platform/oleaut/bstr.h"

namespace {

using zyl::test::InMta;
using zyl::test::Ref;
using zyl::test::StaThread;
using zyl::test::TestSink;

// Wraps a signed distance in the type IStream::Seek takes; negative values count backwards, as in
// Offset(-4) from the end.
LARGE_INTEGER Offset(LONGLONG n) {
  LARGE_INTEGER li;
  li.QuadPart = n;
  return li;
}

// Marshalling calls start at the stream's current position, so data that is used a second time
// must be rewound first. The ASSERT returns from this helper, not from the test calling it: the
// test is marked failed but goes on.
void Rewind(IStream* s) { ASSERT_EQ(s->Seek(Offset(0), STREAM_SEEK_SET, nullptr), S_OK); }

// Makes a TestSink in `sta` and marshals it there into `stream` for another
// apartment, whose proxies know the sink's interface. Unless `keep`, the STA
// gives its own reference back and the stream holds the only one.
void NewSinkMarshalledIn(StaThread& sta, Ref<IStream>* stream, TestSink** sink, bool keep = false) {
  // The interface has to be known before the marshalling below, since the other apartment builds
  // its proxy from that description.
  zyl::test::KnowProbeInterfaces();
  ASSERT_TRUE(sta.Run([&] {
    *sink = new TestSink;
    // The call creates the stream itself and leaves it at the start of the data, so users of this
    // helper do not rewind it.
    ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IAptSink, static_cast<IAptSink*>(*sink),
                                                    stream->out()),
              S_OK);
    // A new TestSink starts with one reference. Once that is given back, the raw pointer stays
    // valid just as long as the marshalled data or a proxy holds the object.
    if (!keep) (*sink)->Release();
  }));
}

TEST(HGlobalStream, WritesGrowTheBlockAndReadsStopAtTheEnd) {
  Ref<IStream> s;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, s.out()), S_OK);
  const char text[] = "0123456789";
  ULONG n = 0;
  // Ten bytes leave out the literal's terminating zero, so the positions and sizes below count
  // digits.
  ASSERT_EQ(s->Write(text, 10, &n), S_OK);
  EXPECT_EQ(n, 10u);
  ULARGE_INTEGER pos;
  // Four back from the end of 10 bytes is position 6, where "6789" begins.
  ASSERT_EQ(s->Seek(Offset(-4), STREAM_SEEK_END, &pos), S_OK);
  EXPECT_EQ(pos.QuadPart, 6u);
  char buf[16] = {};
  // Asks for 16 bytes with 4 left: a short read still succeeds, and the count alone tells how much
  // arrived.
  ASSERT_EQ(s->Read(buf, sizeof buf, &n), S_OK);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(std::string(buf, n), "6789");
  // A position before the start is refused, and so is an origin other than the set, current and
  // end ones.
  EXPECT_EQ(s->Seek(Offset(-1), STREAM_SEEK_SET, nullptr), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(s->Seek(Offset(0), 7, nullptr), STG_E_INVALIDFUNCTION);

  HGLOBAL memory = nullptr;
  // This hands out the stream's own block, not a copy. The stream was created with TRUE and frees
  // the block itself, so the test must not.
  ASSERT_EQ(GetHGlobalFromStream(s.get(), &memory), S_OK);
  auto* bytes = static_cast<const char*>(GlobalLock(memory));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::memcmp(bytes, text, 10), 0);
  GlobalUnlock(memory);

  Ref<IStream> clone;
  ASSERT_EQ(s->Clone(clone.out()), S_OK);
  STATSTG stat;
  // Writes through one stream count for its clone: the 10 bytes were written before cloning, and
  // the clone reports that size.
  ASSERT_EQ(clone->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.cbSize.QuadPart, 10u);
  EXPECT_EQ(stat.type, STGTY_STREAM);
  HGLOBAL clone_memory = nullptr;
  ASSERT_EQ(GetHGlobalFromStream(clone.get(), &clone_memory), S_OK);
  EXPECT_EQ(clone_memory, memory) << "clones share the block";
}

TEST(HGlobalStream, CallerOwnedBlockSurvivesTheStream) {
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, 4);
  std::memcpy(GlobalLock(memory), "abcd", 4);
  GlobalUnlock(memory);
  {
    Ref<IStream> s;
    // FALSE leaves the block with the caller, who must free it after the stream is gone. The
    // block's existing 4 bytes are readable from position 0.
    ASSERT_EQ(CreateStreamOnHGlobal(memory, FALSE, s.out()), S_OK);
    char buf[4];
    ULONG n = 0;
    ASSERT_EQ(s->Read(buf, 4, &n), S_OK);
    EXPECT_EQ(std::string(buf, n), "abcd");
    // The read left the position at 4, so two more bytes make 6 and the block must grow.
    ASSERT_EQ(s->Write("ef", 2, &n), S_OK);  // grows past the original 4 bytes
    HGLOBAL now = nullptr;
    // Growing may replace the handle, so the current one is taken from the stream while it still
    // exists; freeing the old handle later could hit a block that is gone.
    ASSERT_EQ(GetHGlobalFromStream(s.get(), &now), S_OK);
    memory = now;
  }
  // At least 6, not exactly 6, because an allocation may be rounded up.
  EXPECT_GE(GlobalSize(memory), 6u);
  EXPECT_EQ(std::memcmp(GlobalLock(memory), "abcdef", 6), 0);
  GlobalUnlock(memory);
  // GlobalFree returns null on success, which fails if the stream had already freed the caller's
  // block.
  EXPECT_EQ(GlobalFree(memory), nullptr);
}

TEST(HGlobalStream, ForeignStreamHasNoHGlobal) {
  // Starts as a non-null value, so that finding null afterwards proves the failing call cleared
  // its output.
  HGLOBAL memory = reinterpret_cast<HGLOBAL>(1);
  EXPECT_EQ(GetHGlobalFromStream(nullptr, &memory), E_INVALIDARG);
  EXPECT_EQ(memory, nullptr);
}

// Puts the test's thread in the multithreaded apartment. The member outlives the test body, so
// interface pointers held in local variables are released while the apartment still exists.
class Marshalling : public ::testing::Test {
 protected:
  void SetUp() override {
    zyl::test::KnowProbeInterfaces();
    // The apartment is entered in the member's constructor, where no assertion can stop the test;
    // its result is checked here instead.
    ASSERT_EQ(mta_.hr(), S_OK);
  }
  InMta mta_;
};

TEST_F(Marshalling, NormalDataUnmarshalsOnceInTheSameApartmentAsTheObjectItself) {
  auto* sink = new TestSink;
  // Takes over the first reference without adding one, which is why the count is back at 1 at the
  // end.
  Ref<IAptSink> own(sink);
  Ref<IStream> s;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, s.out()), S_OK);
  ASSERT_EQ(CoMarshalInterface(s.get(), IID_IAptSink, own.get(), MSHCTX_INPROC, nullptr,
                               MSHLFLAGS_NORMAL),
            S_OK);
  Rewind(s.get());
  Ref<IAptSink> back;
  ASSERT_EQ(CoUnmarshalInterface(s.get(), IID_IAptSink, back.vout()), S_OK);
  EXPECT_EQ(back.get(), static_cast<IAptSink*>(sink)) << "same apartment: no proxy";
  Rewind(s.get());
  Ref<IAptSink> again;
  // The object is still alive through `own`, so this refusal comes from the data: normal
  // marshalling is good for one unmarshalling, and the first call used it up.
  EXPECT_EQ(CoUnmarshalInterface(s.get(), IID_IAptSink, again.vout()), CO_E_OBJNOTCONNECTED);
  EXPECT_EQ(again.get(), nullptr);
  back.Reset();
  EXPECT_EQ(sink->refs(), 1u) << "the marshal reference is gone with the unmarshalling";
}

TEST_F(Marshalling, TableStrongDataServesManyTimesUntilReleased) {
  auto* sink = new TestSink;
  // The flag is shared with the sink and stays readable after the sink is destroyed, when calling
  // the sink itself would be invalid.
  auto destroyed = sink->destroyed();
  Ref<IStream> s;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, s.out()), S_OK);
  ASSERT_EQ(CoMarshalInterface(s.get(), IID_IAptSink, static_cast<IAptSink*>(sink), MSHCTX_INPROC,
                               nullptr, MSHLFLAGS_TABLESTRONG),
            S_OK);
  sink->Release();  // the table keeps it alive
  EXPECT_FALSE(*destroyed);
  StaThread sta;  // unmarshalled in another apartment: proxies calling home
  for (int i = 0; i < 3; ++i) {
    // The same bytes are read in every round; table data is not consumed by unmarshalling, unlike
    // normal data.
    Rewind(s.get());
    ASSERT_TRUE(sta.Run([&] {
      Ref<IAptSink> proxy;
      ASSERT_EQ(CoUnmarshalInterface(s.get(), IID_IAptSink, proxy.vout()), S_OK);
      LONG answer = 0;
      // The sink answers its first argument plus one, so rounds 0, 1 and 2 expect 1, 2 and 3. A
      // reply left over from an earlier round could not pass.
      EXPECT_EQ(proxy->Notify(i, nullptr, &answer), S_OK);
      EXPECT_EQ(answer, i + 1);
    }));
  }
  Rewind(s.get());
  // Table data has no natural end, so it must be released explicitly. The proxies went at the end
  // of their rounds, which leaves the table entry as the last holder.
  ASSERT_EQ(CoReleaseMarshalData(s.get()), S_OK);
  EXPECT_TRUE(*destroyed) << "releasing the table entry released the object";
  Rewind(s.get());
  Ref<IAptSink> late;
  EXPECT_EQ(CoUnmarshalInterface(s.get(), IID_IAptSink, late.vout()), CO_E_OBJNOTCONNECTED);
  Rewind(s.get());
  // A second release is refused too, so the object's references cannot be given back twice.
  EXPECT_EQ(CoReleaseMarshalData(s.get()), CO_E_OBJNOTCONNECTED);
}

TEST_F(Marshalling, TableWeakDataServesUntilReleased) {
  auto* sink = new TestSink;
  auto destroyed = sink->destroyed();
  Ref<IStream> s;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, s.out()), S_OK);
  ASSERT_EQ(CoMarshalInterface(s.get(), IID_IAptSink, static_cast<IAptSink*>(sink), MSHCTX_INPROC,
                               nullptr, MSHLFLAGS_TABLEWEAK),
            S_OK);
  // The test's own reference spans both rounds, since a weak table entry is not meant to keep the
  // object alive. Without a proxy, the pointer that comes back is the object's own.
  for (int i = 0; i < 2; ++i) {
    Rewind(s.get());
    Ref<IAptSink> back;
    ASSERT_EQ(CoUnmarshalInterface(s.get(), IID_IAptSink, back.vout()), S_OK);
    EXPECT_EQ(back.get(), static_cast<IAptSink*>(sink));
  }
  sink->Release();
  Rewind(s.get());
  ASSERT_EQ(CoReleaseMarshalData(s.get()), S_OK);
  // Destruction is checked after both the last reference and the table data are gone; the test
  // does not settle which of the two steps frees the object.
  EXPECT_TRUE(*destroyed);
  Rewind(s.get());
  Ref<IAptSink> back;
  EXPECT_EQ(CoUnmarshalInterface(s.get(), IID_IAptSink, back.vout()), CO_E_OBJNOTCONNECTED);
}

TEST_F(Marshalling, ReleasingNormalDataReleasesTheObject) {
  auto* sink = new TestSink;
  auto destroyed = sink->destroyed();
  Ref<IStream> s;
  ASSERT_EQ(
      CoMarshalInterThreadInterfaceInStream(IID_IAptSink, static_cast<IAptSink*>(sink), s.out()),
      S_OK);
  sink->Release();
  EXPECT_FALSE(*destroyed);
  // Data that will never be unmarshalled must be released this way, or its reference would keep
  // the object alive. The stream is still at its start, so no rewind is needed.
  ASSERT_EQ(CoReleaseMarshalData(s.get()), S_OK);
  EXPECT_TRUE(*destroyed);
}

TEST_F(Marshalling, RefusesObjectsWithoutTheInterfaceAndBadArguments) {
  auto* sink = new TestSink;
  Ref<IAptSink> own(sink);
  Ref<IStream> s;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, s.out()), S_OK);
  // The sink lacks this interface, so the failure comes from asking the object, not from the
  // arguments.
  EXPECT_EQ(CoMarshalInterface(s.get(), IID_IAptProbe, own.get(), MSHCTX_INPROC, nullptr, 0),
            E_NOINTERFACE);
  // The two table kinds exclude each other, strong holding the object and weak not, so both bits
  // together are refused.
  EXPECT_EQ(CoMarshalInterface(s.get(), IID_IAptSink, own.get(), MSHCTX_INPROC, nullptr,
                               MSHLFLAGS_TABLESTRONG | MSHLFLAGS_TABLEWEAK),
            E_INVALIDARG);
  EXPECT_EQ(
      CoMarshalInterface(s.get(), IID_IAptSink, own.get(), MSHCTX_DIFFERENTMACHINE, nullptr, 0),
      E_INVALIDARG);
  EXPECT_EQ(CoMarshalInterface(nullptr, IID_IAptSink, own.get(), MSHCTX_INPROC, nullptr, 0),
            E_INVALIDARG);
  STATSTG stat;
  ASSERT_EQ(s->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.cbSize.QuadPart, 0u) << "nothing written by failed calls";
  // Just the reference in `own` is left, so no failed call kept one.
  EXPECT_EQ(sink->refs(), 1u);
}

// One way to damage marshalled data. Either a single byte at `offset` is changed and `keep` is
// ignored, or `offset` is SIZE_MAX and the first `keep` bytes remain.
struct Corruption {
  // Becomes the suffix of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  size_t offset;  // byte changed; SIZE_MAX: cut the data instead
  size_t keep;    // bytes kept when cutting
  HRESULT expected;
};

// WithParamInterface adds the parameter without a second ::testing::Test base; TestWithParam would
// bring one in next to the one from Marshalling.
class BadObjectReference : public Marshalling, public ::testing::WithParamInterface<Corruption> {};

TEST_P(BadObjectReference, IsRefusedWithoutEffect) {
  const Corruption& c = GetParam();
  auto* sink = new TestSink;
  Ref<IAptSink> own(sink);
  Ref<IStream> s;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, s.out()), S_OK);
  // Strong table data can be unmarshalled and then still released, so the genuine stream can show
  // at the end that the damaged copy changed nothing in the table.
  ASSERT_EQ(CoMarshalInterface(s.get(), IID_IAptSink, static_cast<IAptSink*>(sink), MSHCTX_INPROC,
                               nullptr, MSHLFLAGS_TABLESTRONG),
            S_OK);
  STATSTG stat;
  ASSERT_EQ(s->Stat(&stat, STATFLAG_NONAME), S_OK);
  std::vector<BYTE> data(stat.cbSize.QuadPart);
  Rewind(s.get());
  ULONG n = 0;
  ASSERT_EQ(s->Read(data.data(), static_cast<ULONG>(data.size()), &n), S_OK);
  if (c.offset == SIZE_MAX) {
    data.resize(c.keep);
  } else {
    // Stops here if the format gets shorter than a case's offset, instead of writing outside the
    // vector.
    ASSERT_LT(c.offset, data.size());
    // XOR with a non-zero value changes the byte whatever it held; storing a fixed value could
    // leave it as it was.
    data[c.offset] ^= 0x5A;
  }
  Ref<IStream> bad;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, bad.out()), S_OK);
  // The empty case keeps no bytes and leaves the new stream empty, so that reading it fails at
  // once.
  if (!data.empty()) {
    ASSERT_EQ(bad->Write(data.data(), static_cast<ULONG>(data.size()), &n), S_OK);
  }
  Rewind(bad.get());
  Ref<IAptSink> out;
  EXPECT_EQ(CoUnmarshalInterface(bad.get(), IID_IAptSink, out.vout()), c.expected);
  EXPECT_EQ(out.get(), nullptr);
  Rewind(bad.get());
  // Releasing must check the data as strictly as unmarshalling does, or a damaged reference could
  // drop an object that others still use.
  EXPECT_EQ(CoReleaseMarshalData(bad.get()), c.expected);
  // The genuine data still works: nothing was used up.
  Rewind(s.get());
  ASSERT_EQ(CoUnmarshalInterface(s.get(), IID_IAptSink, out.vout()), S_OK);
  out.Reset();
  Rewind(s.get());
  EXPECT_EQ(CoReleaseMarshalData(s.get()), S_OK);
}

// Data that ends too early gives a read error, while data of full length with one byte changed
// gives an invalid reference. The byte at 63 must exist for "Check", so cutting to 63 bytes loses
// at least one.
INSTANTIATE_TEST_SUITE_P(Data, BadObjectReference,
                         ::testing::Values(Corruption{"Empty", SIZE_MAX, 0, STG_E_READFAULT},
                                           Corruption{"Truncated", SIZE_MAX, 63, STG_E_READFAULT},
                                           Corruption{"Magic", 0, 0, RPC_E_INVALID_OBJREF},
                                           Corruption{"Version", 4, 0, RPC_E_INVALID_OBJREF},
                                           Corruption{"Flags", 6, 0, RPC_E_INVALID_OBJREF},
                                           Corruption{"Process", 8, 0, RPC_E_INVALID_OBJREF},
                                           Corruption{"Apartment", 16, 0, RPC_E_INVALID_OBJREF},
                                           Corruption{"ObjectId", 24, 0, RPC_E_INVALID_OBJREF},
                                           Corruption{"TableEntry", 32, 0, RPC_E_INVALID_OBJREF},
                                           Corruption{"InterfaceId", 45, 0, RPC_E_INVALID_OBJREF},
                                           Corruption{"Check", 63, 0, RPC_E_INVALID_OBJREF}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Marshalling, GarbageStreamIsRefused) {
  Ref<IStream> s;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, s.out()), S_OK);
  std::vector<BYTE> garbage(200);
  // A fixed formula, giving 11, 48, 85 and so on modulo 256, makes a failure repeatable where
  // random bytes would not.
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<BYTE>(i * 37 + 11);
  ULONG n;
  ASSERT_EQ(s->Write(garbage.data(), static_cast<ULONG>(garbage.size()), &n), S_OK);
  Rewind(s.get());
  Ref<IUnknown> out;
  EXPECT_EQ(CoUnmarshalInterface(s.get(), IID_IUnknown, out.vout()), RPC_E_INVALID_OBJREF);
  Rewind(s.get());
  // This function releases the stream even when unmarshalling fails, so detach() gives the
  // reference up; keeping it would release the stream twice.
  EXPECT_EQ(CoGetInterfaceAndReleaseStream(s.detach(), IID_IUnknown, out.vout()),
            RPC_E_INVALID_OBJREF);
}

TEST_F(Marshalling, StandardMarshalerReleasesTableStrongData) {
  auto* sink = new TestSink;
  auto destroyed = sink->destroyed();
  Ref<IMarshal> marshaler;
  ASSERT_EQ(CoGetStandardMarshal(IID_IAptSink, static_cast<IAptSink*>(sink), MSHCTX_LOCAL, nullptr,
                                 MSHLFLAGS_TABLESTRONG, marshaler.out()),
            S_OK);
  DWORD size = 0;
  // The bound is asked for with the same interface, context and flags as the marshalling below,
  // since the size may depend on them.
  ASSERT_EQ(marshaler->GetMarshalSizeMax(IID_IAptSink, static_cast<IAptSink*>(sink), MSHCTX_LOCAL,
                                         nullptr, MSHLFLAGS_TABLESTRONG, &size),
            S_OK);
  // Sized by that bound, the block should hold the data without growing, so `memory` stays the
  // right handle to free at the end.
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_DISCARDABLE, size);
  Ref<IStream> s;
  ASSERT_EQ(CreateStreamOnHGlobal(memory, FALSE, s.out()), S_OK);
  ASSERT_EQ(marshaler->MarshalInterface(s.get(), IID_IAptSink, static_cast<IAptSink*>(sink),
                                        MSHCTX_LOCAL, nullptr, MSHLFLAGS_TABLESTRONG),
            S_OK);
  // With the marshaler and the sink's first reference gone, the table entry alone must keep the
  // object alive.
  marshaler.Reset();
  sink->Release();
  EXPECT_FALSE(*destroyed);
  Rewind(s.get());
  ASSERT_EQ(CoReleaseMarshalData(s.get()), S_OK);
  EXPECT_TRUE(*destroyed);
  // The stream goes before the block it works on, which is the caller's to free.
  s.Reset();
  GlobalFree(memory);
}

TEST(CrossApartmentMarshal, StaObjectReachedFromTheMtaThroughAStream) {
  StaThread sta;
  Ref<IStream> stream;
  TestSink* sink = nullptr;
  ASSERT_NO_FATAL_FAILURE(NewSinkMarshalledIn(sta, &stream, &sink));
  InMta mta;
  ASSERT_EQ(mta.hr(), S_OK);
  {
    Ref<IAptSink> proxy;
    ASSERT_EQ(CoGetInterfaceAndReleaseStream(stream.detach(), IID_IAptSink, proxy.vout()), S_OK);
    EXPECT_NE(proxy.get(), static_cast<IAptSink*>(sink)) << "another apartment gets a proxy";
    LONG answer = 0;
    BSTR text = SysAllocString(u"hello");
    EXPECT_EQ(proxy->Notify(41, text, &answer), S_OK);
    SysFreeString(text);
    EXPECT_EQ(answer, 42);
    // The call was made on the test's thread but ran on the STA's, as an object living in an STA
    // requires.
    EXPECT_EQ(sink->last_thread.load(), sta.tid());
    EXPECT_EQ(sink->last_text, u"hello");

    Ref<IUnknown> identity1, identity2;
    ASSERT_EQ(proxy->QueryInterface(IID_IUnknown, identity1.vout()), S_OK);
    ASSERT_EQ(proxy->QueryInterface(IID_IUnknown, identity2.vout()), S_OK);
    // COM compares objects by their IUnknown pointer, so a proxy must hand out the same one every
    // time it is asked.
    EXPECT_EQ(identity1.get(), identity2.get());
    Ref<IPersist> persist;
    EXPECT_EQ(proxy->QueryInterface(IID_IPersist, persist.vout()), E_NOINTERFACE)
        << "no description of IPersist: no proxy, as without a proxy/stub";
  }
}

TEST(CrossApartmentMarshal, ProxiesOfAnEndedApartmentAnswerDisconnected) {
  // Held by pointer so that the apartment can be ended in the middle of the test, while the proxy
  // is still held.
  auto sta = std::make_unique<StaThread>();
  Ref<IStream> stream;
  TestSink* sink = nullptr;
  ASSERT_NO_FATAL_FAILURE(NewSinkMarshalledIn(*sta, &stream, &sink));
  // Taken now, because the sink may not be touched once its apartment has ended.
  std::shared_ptr<std::atomic<bool>> destroyed = sink->destroyed();
  InMta mta;
  ASSERT_EQ(mta.hr(), S_OK);
  Ref<IAptSink> proxy;
  ASSERT_EQ(CoGetInterfaceAndReleaseStream(stream.detach(), IID_IAptSink, proxy.vout()), S_OK);
  sta.reset();  // the STA thread uninitialises and ends
  EXPECT_TRUE(*destroyed) << "the ended apartment released its objects";
  LONG answer = 0;
  EXPECT_EQ(proxy->Notify(1, nullptr, &answer), RPC_E_DISCONNECTED);
}

TEST(CrossApartmentMarshal, DisconnectObjectCutsProxiesOff) {
  StaThread sta;
  Ref<IStream> stream;
  TestSink* sink = nullptr;
  // Keeping the STA's own reference leaves `sink` valid after the disconnection, when the run time
  // has dropped its references.
  ASSERT_NO_FATAL_FAILURE(NewSinkMarshalledIn(sta, &stream, &sink, /*keep=*/true));
  InMta mta;
  ASSERT_EQ(mta.hr(), S_OK);
  Ref<IAptSink> proxy;
  ASSERT_EQ(CoGetInterfaceAndReleaseStream(stream.detach(), IID_IAptSink, proxy.vout()), S_OK);
  LONG answer = 0;
  // A call that succeeds first shows that the later failure is caused by the disconnection.
  ASSERT_EQ(proxy->Notify(1, nullptr, &answer), S_OK);
  ULONG refs_before = 0;
  ASSERT_TRUE(sta.Run([&] {
    // Runs in the object's own apartment, where its connections are managed and its references are
    // released.
    EXPECT_EQ(CoDisconnectObject(static_cast<IAptSink*>(sink), 0), S_OK);
    refs_before = sink->refs();
  }));
  EXPECT_EQ(refs_before, 1u) << "only the STA's own reference is left";
  EXPECT_EQ(proxy->Notify(1, nullptr, &answer), RPC_E_DISCONNECTED);
  proxy.Reset();
  // The kept reference belongs to the STA, so it is given back on that thread.
  ASSERT_TRUE(sta.Run([&] { sink->Release(); }));
}

TEST(CrossApartmentMarshal, ObjectDisconnectingItselfInACallIsReleasedAfterIt) {
  StaThread sta;
  Ref<IStream> stream;
  TestSink* sink = nullptr;
  ASSERT_NO_FATAL_FAILURE(NewSinkMarshalledIn(sta, &stream, &sink));  // only the run time holds it
  std::shared_ptr<std::atomic<bool>> destroyed = sink->destroyed();
  InMta mta;
  Ref<IAptSink> proxy;
  ASSERT_EQ(CoGetInterfaceAndReleaseStream(stream.detach(), IID_IAptSink, proxy.vout()), S_OK);
  LONG answer = 0;
  // The argument -1 makes the sink disconnect itself inside the call. The run time holds the last
  // references, so dropping them at once would destroy the object while its method is still
  // running. The answer is again the argument plus one, 0.
  EXPECT_EQ(proxy->Notify(-1, nullptr, &answer), S_OK) << "the call finishes on a live object";
  EXPECT_EQ(answer, 0);
  EXPECT_TRUE(*destroyed) << "released once the call was over";
  EXPECT_EQ(proxy->Notify(1, nullptr, &answer), RPC_E_DISCONNECTED);
}

// An export whose last holder lets go after its apartment has ended (the
// holder raced the apartment's end, or the export was made during it) is
// no longer in the apartment's list: the holder's release gives the
// object's references back.
TEST(CrossApartmentMarshal, ExportOutlivingItsEndedApartmentReleasesTheObject) {
  using zyl::platform::com::Apartment;
  using zyl::platform::com::ExportedObject;
  std::shared_ptr<Apartment> home;
  {
    InMta mta;
    ASSERT_EQ(mta.hr(), S_OK);
    // The shared pointer keeps the Apartment object in existence after the apartment has ended
    // with the block.
    home = zyl::platform::com::CurrentApartment();
  }
  ASSERT_TRUE(home);
  ASSERT_FALSE(home->alive()) << "the test needs the MTA to end with its last thread";
  auto* sink = new TestSink;
  std::shared_ptr<std::atomic<bool>> destroyed = sink->destroyed();
  std::shared_ptr<ExportedObject> exported;
  // Exporting into an ended apartment still succeeds. The apartment's end has passed and will not
  // release this export, so that is left to whoever holds it.
  ASSERT_EQ(ExportedObject::ForObject(static_cast<IAptSink*>(sink), home, &exported), S_OK);
  sink->Release();
  EXPECT_FALSE(*destroyed) << "the export holds the object";
  exported.reset();
  EXPECT_TRUE(*destroyed) << "the last holder's release gave the references back";
}

}  // namespace
