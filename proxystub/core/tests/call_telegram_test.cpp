// The call telegram: exact layout, parameter encodings, and refusal of
// telegrams that are short, inconsistent or would carry addresses.
#include "proxystub/core/call_telegram.h"

#include "proxystub/tests/ferrox_test_util.h"

namespace ferrox_test {
namespace {

constexpr IID kTestIid{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

struct P {
  const char16_t* name;
  USHORT direction;
  int indirection;
  USHORT base;
};

// A one-method interface described by hand; the configuration finds it.
class TelegramTest : public ::testing::Test {
 protected:
  void SetUp() override { config_ = ComPtr<CGenMuxConfig>::Attach(new CGenMuxConfig()); }
  void TearDown() override { config_->UnloadAll(); }

  CTLBFunction* Describe(const std::vector<P>& params, int array = -1, int count = -1) {
    itf_ = ComPtr<CTLBInterface>::Attach(new CTLBInterface());
    itf_->Define(kTestIid, u"ITest", 3, 0, 32, 1);
    ComPtr<CTLBFunction> f = ComPtr<CTLBFunction>::Attach(itf_->GetFunction(0));
    f->Define(u"M", 4, 1, 1, 24, static_cast<int>(params.size()), 1, 0);
    for (size_t i = 0; i < params.size(); ++i) {
      CTLBParameter* p = f->GetParameter(static_cast<int>(i));
      p->SetName(params[i].name);
      p->Define(f.get(), params[i].direction, params[i].indirection, params[i].base, {});
    }
    f->GetParameter(-1)->Define(f.get(), kDirIn, 0, VT_HRESULT, {});
    f->ComputeLayout();
    if (array >= 0) {
      EXPECT_EQ(f->SetCountLink(static_cast<USHORT>(array), static_cast<USHORT>(count)), S_OK);
    }
    return f.get();  // the interface keeps it
  }

  // A calling-side frame over the given argument values.
  ComPtr<CFunctionData> Call(CTLBFunction* f, std::vector<void*> args) {
    auto call = ComPtr<CFunctionData>::Attach(new CFunctionData(f));
    EXPECT_EQ(call->CaptureArguments(args.data()), S_OK);
    return call;
  }

  std::string Build(CFunctionData* call, bool request = true) {
    std::string t;
    EXPECT_TRUE(work_->BuildTelegram(&t, call, request));
    TelegramHeader h;
    ReadTelegramHeader(t.data(), t.size(), &h);
    h.method = 0;
    h.iid = kTestIid;
    WriteTelegramHeader(&t, h);
    return t;
  }

  // Reads a request into a new executing-side frame of the method.
  ComPtr<CGenCallFunctionData> Receive(CTLBFunction* f, const std::string& t, bool* ok) {
    CFunctionData* frame = f->CreateCallFrame();
    *ok = work_->PrepareInParams(reinterpret_cast<const uint8_t*>(t.data()), t.size(), nullptr, &frame, 0);
    return ComPtr<CGenCallFunctionData>::Attach(static_cast<CGenCallFunctionData*>(frame));
  }

  static uint32_t SizeEntry(const std::string& t, int p) {
    uint32_t v;
    std::memcpy(&v, t.data() + kTelegramHeaderSize + 4 * p, 4);
    return v;
  }

  ComPtr<CGenMuxConfig> config_;
  ComPtr<CTLBInterface> itf_;
  ComPtr<CProxyStubWorkBase> work_ = ComPtr<CProxyStubWorkBase>::Attach(new CProxyStubWorkBase());
};

TEST(CallTelegramLayout, GoldenHeader) {
  TelegramHeader h;
  h.kind = kKindCall;
  h.work_kind = 1;
  h.method = 5;
  h.iid = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  h.request_id = {0x11121314, 0x1516, 0x1718, {0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x20}};
  h.object_id = {0x21222324, 0x2526, 0x2728, {0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F, 0x30}};
  h.result = static_cast<HRESULT>(0x80004005);
  h.param_count = 2;
  std::string t = BuildHeaderTelegram(h);
  ASSERT_EQ(t.size(), 76u);
  EXPECT_EQ(Hex(t.data(), t.size()),
            "08000000" "01000000" "05000000" "0000000000000000"
            "0403020106050807090a0b0c0d0e0f10"
            "1413121116151817191a1b1c1d1e1f20"
            "2423222126252827292a2b2c2d2e2f30"
            "05400080" "02000000");
  TelegramHeader back;
  ASSERT_TRUE(ReadTelegramHeader(t.data(), t.size(), &back));
  EXPECT_EQ(back.method, 5);
  EXPECT_EQ(back.object_id, h.object_id);
  EXPECT_FALSE(ReadTelegramHeader(t.data(), 75, &back));
}

TEST(CallTelegramLayout, HelloOfSevenCharactersIs92Bytes) {
  std::string t;
  ASSERT_EQ(BuildHelloTelegram(4242, "HOST007", &t), S_OK);
  ASSERT_EQ(t.size(), 92u);
  EXPECT_EQ(Hex(t.data(), t.size()), "40000000" + std::string(8 * 18, '0') +
                                         "92100000" "07000000" + Hex("HOST007", 7) + "00");
  uint32_t pid = 0;
  std::string name;
  ASSERT_TRUE(ReadHelloTelegram(t.data(), t.size(), &pid, &name));
  EXPECT_EQ(pid, 4242u);
  EXPECT_EQ(name, "HOST007");
  EXPECT_EQ(BuildHelloTelegram(1, std::string(16, 'X'), &t), E_INVALIDARG);
  // Refused: a length that does not fit the name, a name without its NUL,
  // a name longer than 15.
  std::string good;
  BuildHelloTelegram(1, "ABC", &good);
  std::string longer = good + "Z";
  std::string unterminated = good;
  unterminated.back() = 'Z';
  std::string huge = good;
  uint32_t n = 0xFFFFFFF0u;
  std::memcpy(huge.data() + 80, &n, 4);
  for (const std::string* bad : {&longer, &unterminated, &huge})
    EXPECT_FALSE(ReadHelloTelegram(bad->data(), bad->size(), &pid, &name));
  EXPECT_FALSE(ReadHelloTelegram(good.data(), 80, &pid, &name));
}

TEST(CallTelegramLayout, QueryInterfaceIs92Bytes) {
  TelegramHeader h;
  h.iid = kTestIid;
  std::string t = BuildQueryInterfaceTelegram(h, IID_IDispatch);
  ASSERT_EQ(t.size(), 92u);
  TelegramHeader back;
  IID asked{};
  ASSERT_TRUE(ReadQueryInterfaceTelegram(t.data(), t.size(), &back, &asked));
  EXPECT_EQ(back.kind, kKindQueryInterface);
  EXPECT_EQ(back.method, -1);
  EXPECT_EQ(asked, IID_IDispatch);
  EXPECT_FALSE(ReadQueryInterfaceTelegram(t.data(), 91, &back, &asked));
}

TEST_F(TelegramTest, MethodWithoutParametersIs76Bytes) {
  CTLBFunction* f = Describe({});
  auto call = Call(f, {});
  std::string t = Build(call.get());
  ASSERT_EQ(t.size(), 76u);
  TelegramHeader h;
  ReadTelegramHeader(t.data(), t.size(), &h);
  EXPECT_EQ(h.param_count, 0u);
  bool ok = false;
  Receive(f, t, &ok);
  EXPECT_TRUE(ok);
}

TEST_F(TelegramTest, NullEmptyAndBinaryStrings) {
  CTLBFunction* f = Describe({{u"a", kDirIn, 0, VT_BSTR}, {u"b", kDirIn, 0, VT_BSTR},
                              {u"c", kDirIn, 0, VT_BSTR}, {u"d", kDirIn, 0, VT_BSTR}});
  BSTR a = nullptr, b = SysAllocString(u""), c = SysAllocString(u"abc");
  BSTR d = SysAllocStringByteLen("\0\0\0\0z", 5);  // starts with two NULs, odd length
  auto call = Call(f, {&a, &b, &c, &d});
  std::string t = Build(call.get());
  EXPECT_EQ(SizeEntry(t, 0), 0xFFFFFFFFu);
  EXPECT_EQ(SizeEntry(t, 1), 0u);
  EXPECT_EQ(SizeEntry(t, 2), 6u);
  EXPECT_EQ(SizeEntry(t, 3), 5u);
  EXPECT_EQ(Hex(t.data() + 76 + 16, t.size() - 92), "00000000" "610062006300" "000000007a");
  bool ok = false;
  auto frame = Receive(f, t, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*static_cast<BSTR*>(frame->ValueSource(0)), nullptr);
  BSTR empty = *static_cast<BSTR*>(frame->ValueSource(1));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SysStringLen(empty), 0u);
  EXPECT_EQ(ShowBstr(*static_cast<BSTR*>(frame->ValueSource(2))), ShowBstr(c));
  EXPECT_EQ(ShowBstr(*static_cast<BSTR*>(frame->ValueSource(3))), ShowBstr(d));  // whole, NULs included
  for (BSTR s : {b, c, d}) SysFreeString(s);
}

TEST_F(TelegramTest, NullWideStringKeepsTheReaderInStep) {
  CTLBFunction* f = Describe({{u"name", kDirIn, 0, VT_LPWSTR}, {u"n", kDirIn, 0, VT_I4}, {u"w", kDirIn, 0, VT_LPWSTR}});
  OLECHAR* none = nullptr;
  LONG n = 31337;
  OLECHAR text[] = u"hi";
  OLECHAR* w = text;
  auto call = Call(f, {&none, &n, &w});
  std::string t = Build(call.get());
  EXPECT_EQ(Hex(t.data() + 76 + 12, 8), "0000000000000000");
  EXPECT_EQ(SizeEntry(t, 2), 3u);
  bool ok = false;
  auto frame = Receive(f, t, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*static_cast<OLECHAR**>(frame->ValueSource(0)), nullptr);
  EXPECT_EQ(*static_cast<LONG*>(frame->ValueSource(1)), 31337);
  EXPECT_EQ(std::u16string(*static_cast<OLECHAR**>(frame->ValueSource(2))), u"hi");
}

TEST_F(TelegramTest, CountedArrayCarriesItsCountWord) {
  CTLBFunction* f = Describe({{u"values", kDirIn, 1, VT_I4}, {u"count", kDirIn, 0, VT_UI4}}, 0, 1);
  LONG values[3] = {7, -8, 9};
  LONG* pv = values;
  ULONG count = 3;
  auto call = Call(f, {&pv, &count});
  std::string t = Build(call.get());
  EXPECT_EQ(SizeEntry(t, 0), 16u);
  EXPECT_EQ(Hex(t.data() + 84, 16), "03000000" "07000000" "f8ffffff" "09000000");
  bool ok = false;
  auto frame = Receive(f, t, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(frame->PrepareFrame(), S_OK);
  EXPECT_EQ(std::memcmp(frame->ValueSource(0), values, sizeof values), 0);

  // A count parameter that claims more elements than arrived is refused
  // before the callee could read beyond them.
  ULONG claimed = 1000;
  std::string lying = t;
  std::memcpy(lying.data() + 84 + 16, &claimed, 4);
  auto refused = Receive(f, lying, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(refused->PrepareFrame(), E_INVALIDARG);
  Probe never_called;
  EXPECT_EQ(refused->InvokeOn(&never_called), E_INVALIDARG);

  // An element count beyond the telegram is refused without allocating it.
  std::string huge = t;
  uint32_t n = 0x7FFFFFFF;
  std::memcpy(huge.data() + 84, &n, 4);
  Receive(f, huge, &ok);
  EXPECT_FALSE(ok);
}

TEST_F(TelegramTest, ReplyArrayNoLongerThanTheCallersBuffer) {
  CTLBFunction* f = Describe({{u"buffer", kDirOut, 1, VT_UI1}, {u"size", kDirIn, 0, VT_UI4}}, 0, 1);
  uint8_t buffer[4] = {0, 0, 0, 0xEE};
  uint8_t* pb = buffer;
  ULONG size = 3;
  auto call = Call(f, {&pb, &size});
  // The executing side answers with 3 bytes: fine; a reply claiming 4 is refused.
  for (uint32_t sent : {3u, 4u}) {
    SCOPED_TRACE(sent);
    std::string reply(76 + 8, '\0');
    TelegramHeader h;
    h.kind = kKindReply;
    h.method = 0;
    h.param_count = 2;
    WriteTelegramHeader(&reply, h);
    uint32_t entry = sent + 4;
    std::memcpy(reply.data() + 76, &entry, 4);
    reply.append(reinterpret_cast<const char*>(&sent), 4);
    reply.append(std::string(sent, '\x5A'));
    CFunctionData* frame = call.get();
    bool ok = work_->PrepareInParams(reinterpret_cast<const uint8_t*>(reply.data()), reply.size(), nullptr, &frame, 1);
    EXPECT_EQ(ok, sent == 3);
  }
  EXPECT_EQ(Hex(buffer, 4), "5a5a5aee");
}

TEST_F(TelegramTest, ShortAndInconsistentTelegramsAreRefused) {
  CTLBFunction* f = Describe({{u"a", kDirIn, 0, VT_I4}, {u"b", kDirIn, 0, VT_R8}});
  LONG a = 1;
  double b = 2;
  auto call = Call(f, {&a, &b});
  const std::string t = Build(call.get());
  bool ok = false;
  Receive(f, t, &ok);
  ASSERT_TRUE(ok);
  std::string wrong_count = t;
  wrong_count[72] = 3;
  std::string no_method = t;
  std::memset(no_method.data() + 8, 0xFF, 4);
  for (const std::string& bad : {t.substr(0, t.size() - 1), t.substr(0, 80), t.substr(0, 75), wrong_count, no_method}) {
    Receive(f, bad, &ok);
    EXPECT_FALSE(ok) << bad.size();
  }
  // With no frame, the model decides: an IID it does not describe.
  CFunctionData* frame = nullptr;
  EXPECT_FALSE(work_->PrepareInParams(reinterpret_cast<const uint8_t*>(t.data()), t.size(), config_.get(), &frame, 0));
  EXPECT_EQ(frame, nullptr);
}

TEST_F(TelegramTest, PointerTypedValuesNeverTravel) {
  for (USHORT type : {USHORT(VT_LPSTR), USHORT(VT_SAFEARRAY), USHORT(VT_PTR), USHORT(VT_CARRAY), USHORT(VT_INT_PTR)}) {
    SCOPED_TRACE(type);
    CTLBFunction* f = Describe({{u"p", kDirIn, 0, type}});
    void* address = this;
    auto call = Call(f, {&address});
    std::string t;
    EXPECT_FALSE(work_->BuildTelegram(&t, call.get(), true));
    // Nor is such a value taken from a telegram.
    std::string forged(76 + 4 + 8, '\0');
    TelegramHeader h;
    h.method = 0;
    h.param_count = 1;
    WriteTelegramHeader(&forged, h);
    forged[76] = 8;
    std::memcpy(forged.data() + 80, &address, 8);
    bool ok = true;
    Receive(f, forged, &ok);
    EXPECT_FALSE(ok);
  }
  // A void** out-parameter would send an address back: refused too.
  CTLBFunction* f = Describe({{u"ppv", kDirOut, 2, VT_VOID}});
  void* slot = nullptr;
  void** pslot = &slot;
  auto call = Call(f, {&pslot});
  std::string t;
  EXPECT_FALSE(work_->BuildTelegram(&t, call.get(), false));
}

TEST_F(TelegramTest, NullVariantPointerKeepsTheReaderInStep) {
  CTLBFunction* f = Describe({{u"v", kDirIn, 1, VT_VARIANT}, {u"n", kDirIn, 0, VT_I4}});
  VARIANT* none = nullptr;
  LONG n = 99;
  auto call = Call(f, {&none, &n});
  std::string t = Build(call.get());
  EXPECT_EQ(Hex(t.data() + 84, 10), "00000000" "0000" "63000000");
  bool ok = false;
  auto frame = Receive(f, t, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(static_cast<VARIANT*>(frame->ValueSource(0))->vt, VT_EMPTY);
  EXPECT_EQ(*static_cast<LONG*>(frame->ValueSource(1)), 99);
}

}  // namespace
}  // namespace ferrox_test
