// Calls through the universal interface object, carried frame -> request
// telegram -> executing frame -> real object by slot -> reply telegram ->
// caller's memory, must give exactly what a direct call gives.
#include <functional>

#include "platform/apartment/hglobal_stream.h"
#include "platform/com/object_interfaces.h"
#include "proxystub/tests/ferrox_test_util.h"

namespace ferrox_test {
namespace {

// Fixture that lets a test make the same call twice: directly on probe_, and on universal_, whose
// calls go through work_ to that same probe_. Since one object answers both, a difference in the
// result comes from the carrying.
class UniversalCallTest : public ProbeModel {
 protected:
  void SetUp() override {
    ProbeModel::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // lines below would go on with a half-built model.
    if (HasFatalFailure()) return;
    work_ = ComPtr<LoopbackWork>::Attach(new LoopbackWork(config_.get(), &probe_, IID_IFerroxProbe, &keys_));
    mux_ = config_->CreateMuxUnknown(IID_IFerroxProbe, nullptr, work_.get());
    ASSERT_NE(mux_, nullptr);
    // Success hands out a second reference besides the one in mux_, which is why TearDown releases
    // both pointers.
    ASSERT_EQ(mux_->AsUnknown()->QueryInterface(IID_IFerroxProbe, reinterpret_cast<void**>(&universal_)), S_OK);
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped early, so either pointer may still be null here. Both
    // references go before work_ and before the base class takes its model down.
    if (universal_) universal_->Release();
    if (mux_) mux_->Release();
    work_.reset();
    ProbeModel::TearDown();
  }

  Probe probe_;
  Probe other_;  // outlives the key table that holds it
  KeyTable keys_;
  ComPtr<LoopbackWork> work_;
  QvMuxUnknown* mux_ = nullptr;
  IFerroxProbe* universal_ = nullptr;
};

// Copies exactly n bytes, so NULs and odd lengths survive; the length kept in front of the BSTR is
// the only record of where it ends.
BSTR Binary(const char* bytes, UINT n) { return SysAllocStringByteLen(bytes, n); }

// Fills the elements in storage order with 1, 4, 7, 10 and so on. The count is the product of all
// bounds, so {2, 0}, {3, 1} gives 6 elements; lower bounds affect the indices, not the storage.
SAFEARRAY* IntArray(std::vector<SAFEARRAYBOUND> bounds) {
  SAFEARRAY* a = SafeArrayCreate(VT_I4, static_cast<UINT>(bounds.size()), bounds.data());
  ULONG n = 1;
  for (auto& b : bounds) n *= b.cElements;
  for (ULONG i = 0; i < n; ++i) static_cast<LONG*>(a->pvData)[i] = static_cast<LONG>(i * 3 + 1);
  return a;
}

// Alternates doubles and strings: five elements become 0.0, "odd", 1.0, an empty string, 2.0.
// SafeArrayCreate zeroes the elements, so writing over them loses nothing, and destroying the
// array later frees the strings.
SAFEARRAY* VariantArray(std::vector<SAFEARRAYBOUND> bounds) {
  SAFEARRAY* a = SafeArrayCreate(VT_VARIANT, static_cast<UINT>(bounds.size()), bounds.data());
  ULONG n = 1;
  for (auto& b : bounds) n *= b.cElements;
  auto* v = static_cast<VARIANT*>(a->pvData);
  for (ULONG i = 0; i < n; ++i) {
    if (i % 2) {
      v[i].vt = VT_BSTR;
      v[i].bstrVal = SysAllocString(i % 3 ? u"odd" : u"");
    } else {
      v[i].vt = VT_R8;
      v[i].dblVal = i * 0.5;
    }
  }
  return a;
}

std::string Hr(HRESULT hr) { return "hr" + Hex(&hr, 4); }

// One case: runs against an interface pointer and describes every output.
struct CallCase {
  const char* name;
  // Called once per interface pointer, so it must build its inputs afresh and free all it
  // receives; the returned text is the only thing compared.
  std::function<std::string(IFerroxProbe*)> run;
};

std::vector<CallCase> Cases() {
  std::vector<CallCase> cases;
  // Integers and doubles in every position, more than the registers hold.
  cases.push_back({"MixedScalarsBeyondRegisters", [](IFerroxProbe* p) {
                     double sum = 0;
                     // 1LL << 40 does not fit in 32 bits, so a position narrowed to an int on the
                     // way would lose it.
                     HRESULT hr = p->Mix(-7, 1.25, -3, 2.5f, 1LL << 40, -6.5, 200, 8.125, 9, 10.5, 11.25, -12.75,
                                         13.5, 14.0625, -15, &sum);
                     // The raw bytes are compared, so a difference in the last bit shows, which
                     // rounded decimal text could hide.
                     return Hr(hr) + Hex(&sum, 8);
                   }});
  struct Text {
    const char* name;
    std::function<BSTR()> make;
  };
  // EmbeddedNul holds the units a, b, NUL, c, and OddBytes ends in half a unit. A copy that looks
  // for a terminator or counts whole units would lose data in these cases.
  for (const Text& t : std::vector<Text>{{"Null", [] { return BSTR(nullptr); }},
                                         {"Empty", [] { return SysAllocString(u""); }},
                                         {"Plain", [] { return SysAllocString(u"abc"); }},
                                         {"EmbeddedNul", [] { return Binary("a\0b\0\0\0c\0", 8); }},
                                         {"OddBytes", [] { return Binary("xyz", 3); }},
                                         {"LeadingZeros", [] { return Binary("\0\0\0\0zz", 6); }}}) {
    cases.push_back({t.name, nullptr});
    // The maker is captured by copy because the vector that t refers to is a temporary that ends
    // with this loop, long before the case runs.
    cases.back().run = [make = t.make](IFerroxProbe* p) {
      BSTR in = make();
      BSTR copy = reinterpret_cast<BSTR>(0x1);  // an [out] slot's old value is never read
      LONG length = 0;
      HRESULT hr = p->Echo(in, &copy, &length);
      std::string r = Hr(hr) + ShowBstr(copy) + std::to_string(length);
      SysFreeString(copy);
      // Swap gets a string of its own: the callee may free an [in, out] BSTR and put another in
      // its place, while in stays with the caller until the end. SysFreeString accepts null, so
      // the Null case needs no branch.
      BSTR swap = make();
      LONG counter = 41;
      hr = p->Swap(&swap, &counter);
      r += Hr(hr) + ShowBstr(swap) + std::to_string(counter);
      SysFreeString(swap);
      SysFreeString(in);
      return r;
    };
  }
  struct Value {
    const char* name;
    std::function<void(VARIANT*)> make;
  };
  // One entry per kind of content: values held in the VARIANT itself, strings, and arrays that own
  // memory. Bounds are {count, lower bound}, so {4, -2} covers indices -2 to 1. A DECIMAL fills
  // the whole VARIANT and shares its first two bytes with vt, so that case writes vt after the
  // number.
  const std::vector<Value> values = {
      {"Empty", [](VARIANT* v) { v->vt = VT_EMPTY; }},
      {"Null", [](VARIANT* v) { v->vt = VT_NULL; }},
      {"I1", [](VARIANT* v) { v->vt = VT_I1; v->cVal = -5; }},
      {"UI2", [](VARIANT* v) { v->vt = VT_UI2; v->uiVal = 65000; }},
      {"I4", [](VARIANT* v) { v->vt = VT_I4; v->lVal = -123456; }},
      {"R4", [](VARIANT* v) { v->vt = VT_R4; v->fltVal = 1.5f; }},
      {"R8", [](VARIANT* v) { v->vt = VT_R8; v->dblVal = -2.75; }},
      {"CY", [](VARIANT* v) { v->vt = VT_CY; v->cyVal.int64 = 123456789; }},
      {"Date", [](VARIANT* v) { v->vt = VT_DATE; v->date = 45000.25; }},
      {"Bool", [](VARIANT* v) { v->vt = VT_BOOL; v->boolVal = VARIANT_TRUE; }},
      {"Error", [](VARIANT* v) { v->vt = VT_ERROR; v->scode = E_OUTOFMEMORY; }},
      {"I8", [](VARIANT* v) { v->vt = VT_I8; v->llVal = -(1LL << 50); }},
      {"UI8", [](VARIANT* v) { v->vt = VT_UI8; v->ullVal = ~0ULL; }},
      {"Decimal", [](VARIANT* v) { v->decVal.Lo64 = 987654321; v->decVal.scale = 3; v->decVal.sign = 0x80; v->vt = VT_DECIMAL; }},
      {"Bstr", [](VARIANT* v) { v->vt = VT_BSTR; v->bstrVal = SysAllocString(u"text"); }},
      {"BinaryBstr", [](VARIANT* v) { v->vt = VT_BSTR; v->bstrVal = Binary("a\0b\0", 4); }},
      {"NullBstr", [](VARIANT* v) { v->vt = VT_BSTR; v->bstrVal = nullptr; }},
      {"IntArray1D", [](VARIANT* v) { v->vt = VT_ARRAY | VT_I4; v->parray = IntArray({{4, -2}}); }},
      {"IntArray2D", [](VARIANT* v) { v->vt = VT_ARRAY | VT_I4; v->parray = IntArray({{2, 0}, {3, 1}}); }},
      {"IntArray3D", [](VARIANT* v) { v->vt = VT_ARRAY | VT_I4; v->parray = IntArray({{2, 1}, {3, 0}, {2, 5}}); }},
      {"VariantArray1D", [](VARIANT* v) { v->vt = VT_ARRAY | VT_VARIANT; v->parray = VariantArray({{5, 0}}); }},
      {"VariantArray2D", [](VARIANT* v) { v->vt = VT_ARRAY | VT_VARIANT; v->parray = VariantArray({{2, 0}, {3, -1}}); }},
      {"VariantArray3D", [](VARIANT* v) { v->vt = VT_ARRAY | VT_VARIANT; v->parray = VariantArray({{2, 0}, {2, 0}, {2, 0}}); }},
      {"BstrArray", [](VARIANT* v) {
         SAFEARRAYBOUND b{3, 0};
         v->vt = VT_ARRAY | VT_BSTR;
         v->parray = SafeArrayCreate(VT_BSTR, 1, &b);
         static_cast<BSTR*>(v->parray->pvData)[0] = SysAllocString(u"one");
         // Element 1 is never set and stays null, so a null string travels between two real ones.
         static_cast<BSTR*>(v->parray->pvData)[2] = Binary("t\0w\0", 4);
       }},
  };
  for (const Value& value : values) {
    cases.push_back({value.name, [make = value.make](IFerroxProbe* p) {
                       VARIANT in, copy, refined;
                       VariantInit(&in);
                       make(&in);
                       LONG elements = 0;
                       VariantInit(&copy);
                       // Passing in by value copies only the struct; its string or array still
                       // belongs to in, which is cleared once at the end.
                       HRESULT hr = p->Reshape(in, &copy, &elements);
                       std::string r = Hr(hr) + ShowVariant(copy) + "#" + std::to_string(elements);
                       VariantInit(&refined);
                       // VariantCopy duplicates strings and arrays, so whatever Refine frees or
                       // replaces belongs to refined alone. A plain struct copy would leave two
                       // owners of the same memory.
                       VariantCopy(&refined, &in);
                       hr = p->Refine(&refined);
                       r += Hr(hr) + ShowVariant(refined);
                       VariantClear(&copy);
                       VariantClear(&refined);
                       VariantClear(&in);
                       return r;
                     }});
  }
  cases.push_back({"RecordsAndEnumByValue", [](IFerroxProbe* p) {
                     double sum = 0;
                     // The records are passed by value, not by pointer, so the call interface must
                     // place their members just as the compiler does for the direct call.
                     HRESULT hr = p->Points(ProbePoint{1.5, -2.25}, ProbePair{7, 0.5f}, ProbeBlue, &sum);
                     return Hr(hr) + Hex(&sum, 8);
                   }});
  cases.push_back({"CurrencyDateBoolDecimal", [](IFerroxProbe* p) {
                     CY money{};
                     // CY counts ten-thousandths, so -5000 is -0.5.
                     money.int64 = -5000;
                     DECIMAL big{};
                     big.Lo64 = 77;
                     // Hi32 sits above the 64 bits of Lo64, so the value is (3 * 2^64 + 77) / 100
                     // and cannot pass through a 64-bit integer.
                     big.Hi32 = 3;
                     big.scale = 2;
                     CY m{};
                     DATE d = 0;
                     VARIANT_BOOL f = 0;
                     DECIMAL b{};
                     HRESULT hr = p->Scalars(money, 1234.5, VARIANT_TRUE, big, &m, &d, &f, &b);
                     // All 16 bytes of the DECIMAL are compared, reserved ones included; b starts
                     // zeroed so that no stray stack bytes enter the text.
                     return Hr(hr) + Hex(&m, 8) + Hex(&d, 8) + Hex(&f, 2) + Hex(&b, 16);
                   }});
  // S_FALSE is a success code other than zero, so a carrier that reduced results to success or
  // failure would be noticed. All these cases share one name; the compared text shows the code.
  for (HRESULT code : {S_OK, S_FALSE, E_FAIL, static_cast<HRESULT>(0x80041234)})
    cases.push_back({"Result", [code](IFerroxProbe* p) { return Hr(p->Fail(code)); }});
  cases.push_back({"NoParameters", [](IFerroxProbe* p) { return Hr(p->Nothing()); }});
  return cases;
}

TEST_F(UniversalCallTest, EveryCaseMatchesTheDirectCall) {
  for (const CallCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::string direct = c.run(&probe_);
    std::string carried = c.run(universal_);
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch; SCOPED_TRACE names
    // the one that failed.
    EXPECT_EQ(carried, direct);
  }
}

TEST_F(UniversalCallTest, InterfaceArgumentsComeBackAsTheSameObject) {
  IUnknown* back = nullptr;
  EXPECT_EQ(universal_->Hold(&other_, &back), S_OK);
  // The pointer itself must match, so a wrapper around other_ would not pass.
  EXPECT_EQ(back, static_cast<IUnknown*>(&other_));
  if (back) back->Release();
  // A non-null start value makes the null check below prove that the slot was written.
  back = reinterpret_cast<IUnknown*>(0x1);
  EXPECT_EQ(universal_->Hold(nullptr, &back), S_FALSE);
  EXPECT_EQ(back, nullptr);
}

TEST_F(UniversalCallTest, DispatchInvokeCarriesArgumentsNamesAndByReferenceValues) {
  VARIANT args[4];
  for (auto& a : args) VariantInit(&a);
  LONG counter = 5;
  BSTR text = SysAllocString(u"in");
  // COM stores arguments last to first and puts named ones at the front, so args[0] belongs to
  // named[0], DISPID -3.
  args[0].vt = VT_I4 | VT_BYREF;
  args[0].plVal = &counter;
  args[1].vt = VT_BSTR;
  args[1].bstrVal = SysAllocString(u"word");
  args[2].vt = VT_BSTR | VT_BYREF;
  args[2].pbstrVal = &text;
  args[3].vt = VT_R8;
  args[3].dblVal = 0.5;
  DISPID named[1] = {-3};
  DISPPARAMS params{args, named, 4, 1};
  VARIANT result;
  VariantInit(&result);
  EXCEPINFO exc{};
  UINT arg_err = 77;
  ASSERT_EQ(universal_->Invoke(12, IID_NULL, 1031, DISPATCH_METHOD, &params, &result, &exc, &arg_err), S_OK);
  // Fatal on purpose: the next line reads bstrVal, which is meaningless for another type.
  ASSERT_EQ(result.vt, VT_BSTR);
  // The reply is 8-bit text inside a BSTR, so it is read by byte length rather than by 16-bit
  // units.
  std::string seen(reinterpret_cast<const char*>(result.bstrVal), SysStringByteLen(result.bstrVal));
  // The text begins with the member id, the locale and the flags, where DISPATCH_METHOD is 1.
  // VT_BYREF is 16384, so 16387 is a referenced VT_I4 (3) and 16392 a referenced VT_BSTR (8); ref5
  // is the counter before the call changed it.
  EXPECT_EQ(seen, "12/1031/1/vt16387:ref5;" + ShowVariant(args[1]) + ";vt16392:refb'" + Hex(u"in", 4) +
                      "';" + ShowVariant(args[3]) + ";n-3");
  EXPECT_EQ(counter, 105);  // by-reference arguments travel back into the caller's memory
  EXPECT_EQ(std::u16string(text), u"back");
  VariantClear(&result);
  // Only args[1] owns memory. The by-reference entries point at counter and text, and text now
  // holds the replacement string, which is freed next.
  VariantClear(&args[1]);
  SysFreeString(text);

  // A failing call's exception information arrives; string members, which
  // would be addresses of the other side, do not.
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  EXPECT_EQ(universal_->Invoke(99, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, &exc, &arg_err), DISP_E_EXCEPTION);
  EXPECT_EQ(exc.wCode, 5);
  EXPECT_EQ(exc.scode, E_ABORT);
  EXPECT_EQ(exc.dwHelpContext, 42u);
  EXPECT_EQ(exc.bstrSource, nullptr);
  EXPECT_EQ(arg_err, 1u);
}

TEST_F(UniversalCallTest, GetIDsOfNamesAndTypeInfoCount) {
  // A writable array, because LPOLESTR points to non-const characters and a literal would not
  // convert.
  OLECHAR name[] = u"Level";
  LPOLESTR names[1] = {name};
  DISPID id = 0;
  EXPECT_EQ(universal_->GetIDsOfNames(IID_NULL, names, 1, 7, &id), S_OK);
  EXPECT_EQ(id, 507);
  // Only the first name travels: more names are refused before the callee
  // could read or write beyond what arrived.
  OLECHAR second[] = u"Other";
  LPOLESTR two[2] = {name, second};
  DISPID ids[2] = {0, 0};
  EXPECT_EQ(universal_->GetIDsOfNames(IID_NULL, two, 2, 7, ids), E_INVALIDARG);
  UINT count = 0;
  EXPECT_EQ(universal_->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 7u);
  // An [out] pointer to a pointer would carry an address: refused, nothing sent.
  ITypeInfo* info = nullptr;
  EXPECT_EQ(universal_->GetTypeInfo(0, 0, &info), E_INVALIDARG);
}

TEST_F(UniversalCallTest, QueryInterfaceAnswersTheMarkerAndTheDescribedInterface) {
  void* out = nullptr;
  EXPECT_EQ(universal_->QueryInterface(IID_IGenericUnknown, &out), S_OK);
  // The marker yields the QvMuxUnknown object itself, not its COM interface pointer. Each
  // successful query adds a reference, released here so that the count TearDown relies on stays
  // right.
  EXPECT_EQ(out, static_cast<void*>(mux_));
  static_cast<IUnknown*>(out)->Release();
  EXPECT_EQ(universal_->QueryInterface(IID_IUnknown, &out), S_OK);
  static_cast<IUnknown*>(out)->Release();
  EXPECT_EQ(universal_->QueryInterface(IID_IProbeStream, &out), E_NOINTERFACE);
  // out still held the pointer from the query before, so null proves that a refusal clears it.
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(universal_->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

TEST_F(UniversalCallTest, QueryInterfaceFallsBackToTheOwnerUntilDisconnected) {
  Probe owner;
  QvMuxUnknown* mux = config_->CreateMuxUnknown(IID_IFerroxProbe, &owner, work_.get());
  ASSERT_NE(mux, nullptr);
  // One reference is the owner's own and one is held by the mux; Disconnect gives the latter back,
  // so the count falls to 1.
  EXPECT_EQ(owner.refs, 2u);
  void* out = nullptr;
  EXPECT_EQ(mux->QueryInterface(IID_IDispatch, &out), S_OK);  // the work object knows nothing: the owner answers
  EXPECT_EQ(out, static_cast<void*>(static_cast<IDispatch*>(&owner)));
  static_cast<IUnknown*>(out)->Release();
  mux->Disconnect();
  EXPECT_EQ(owner.refs, 1u);
  EXPECT_EQ(mux->QueryInterface(IID_IDispatch, &out), E_NOINTERFACE);
  // Zero shows that none of the queries above left a reference behind.
  EXPECT_EQ(mux->AsUnknown()->Release(), 0u);
}

// A remote query the server answers "too busy" is asked again at once.
class BusyWork : public CProxyStubWorkBase {
 public:
  HRESULT OnQueryInterface(REFIID, void** out) override {
    *out = nullptr;
    // asked is raised before the test, so calls 1 and 2 are refused and call 3 succeeds.
    if (++asked < 3) return static_cast<HRESULT>(0x800706BB);  // RPC_S_SERVER_TOO_BUSY
    *out = &answer;
    // The caller releases what it receives, so the reference is added before answer is handed out.
    answer.AddRef();
    return S_OK;
  }
  int asked = 0;
  Probe answer;
};

TEST_F(UniversalCallTest, RemoteQueryIsRepeatedWhileTheServerIsBusy) {
  auto busy = ComPtr<BusyWork>::Attach(new BusyWork());
  QvMuxUnknown* mux = config_->CreateMuxUnknown(IID_IFerroxProbe, nullptr, busy.get());
  ASSERT_NE(mux, nullptr);
  void* out = nullptr;
  EXPECT_EQ(mux->QueryInterface(IID_IProbeStream, &out), S_OK);
  EXPECT_EQ(busy->asked, 3);
  EXPECT_EQ(out, static_cast<void*>(&busy->answer));
  static_cast<IUnknown*>(out)->Release();
  mux->Release();
}

TEST_F(UniversalCallTest, SlotsBeyondTheDescriptionAnswerFail) {
  ComPtr<CTLBInterface> itf = ComPtr<CTLBInterface>::Attach(config_->GetInterface(IID_IFerroxProbe));
  ASSERT_TRUE(itf);
  const int described = itf->function_count();
  // The first word of a COM object points to its table of methods, so slots can be called that
  // IFerroxProbe does not declare.
  auto vtable = *reinterpret_cast<void* const* const*>(universal_);
  using Slot = HRESULT (*)(void*);
  // Three IUnknown entries come first, so these are the first slot without a description and the
  // last slot of the table. The first stays inside the table only while fewer than kGenericSlots
  // methods are described.
  for (int slot : {3 + described, 3 + kGenericSlots - 1}) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(reinterpret_cast<Slot>(vtable[slot])(universal_), E_FAIL);
  }
}

TEST_F(UniversalCallTest, WithoutAWorkObjectCallsFail) {
  QvMuxUnknown* bare = config_->CreateMuxUnknown(IID_IFerroxProbe, nullptr, nullptr);
  ASSERT_NE(bare, nullptr);
  // The cast works because the object's table has the IUnknown entries and then the described
  // methods in slot order, as the compiler expects of an IFerroxProbe.
  auto* p = reinterpret_cast<IFerroxProbe*>(bare->AsUnknown());
  EXPECT_EQ(p->Nothing(), E_FAIL);
  bare->Release();
}

// IStream's Read and Write: the buffer travels with the length its count
// parameter gives, into a real stream object.
TEST_F(ProbeModel, StreamReadAndWriteCarryTheirCountedBuffers) {
  IStream* stream = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
  KeyTable keys;
  auto work = ComPtr<LoopbackWork>::Attach(new LoopbackWork(config_.get(), stream, IID_IProbeStream, &keys));
  QvMuxUnknown* mux = config_->CreateMuxUnknown(IID_IProbeStream, nullptr, work.get());
  ASSERT_NE(mux, nullptr);
  auto* s = reinterpret_cast<IProbeStream*>(mux->AsUnknown());
  // 15 bytes: ten digits, a NUL, abc and the terminator. The inner NUL would cut short a buffer
  // carried as text.
  const char data[] = "0123456789\0abc";
  ULONG written = 0;
  EXPECT_EQ(s->Write(data, sizeof data, &written), S_OK);
  EXPECT_EQ(written, sizeof data);
  LARGE_INTEGER zero{};
  // Writing left the position at 15, so without going back the read would find nothing.
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  // Four spare bytes filled with # reveal a copy that runs past the count.
  char back[sizeof data + 4];
  std::memset(back, '#', sizeof back);
  ULONG read = 0;
  EXPECT_EQ(s->Read(back, sizeof data, &read), S_OK);
  EXPECT_EQ(read, sizeof data);
  EXPECT_EQ(std::memcmp(back, data, sizeof data), 0);
  EXPECT_EQ(back[sizeof data], '#');  // nothing beyond the count the caller gave
  mux->Release();
  stream->Release();
}

}  // namespace
}  // namespace ferrox_test
