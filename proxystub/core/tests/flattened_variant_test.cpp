// The flattened VARIANT encoding: exact bytes, round trips of every form,
// and refusal of what must not travel or cannot be read safely.
#include "proxystub/core/flattened_variant.h"

#include "proxystub/tests/ferrox_test_util.h"
#include "proxystub/core/variant_holder.h"

namespace ferrox_test {
namespace {

// Takes the bytes as int values, so 0xFF needs no cast at the call, and push_back keeps zero bytes
// that a C string would end at.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// Each call writes into a new WireWriter, so the result holds nothing of an earlier value. A
// return of 0 from the writer becomes a marker text, which lets a test compare bytes and refusal
// in the same way.
std::string Flat(const VARIANT& v, bool multi, CProxyStubWorkBase* work = nullptr) {
  WireWriter w;
  int ok = multi ? FlattenVariantMulti(&v, &w, work) : FlattenVariant(&v, &w, work);
  return ok ? w.buffer() : "<refused>";
}

// Reads one value and gives the VARIANT (cleared by the caller) and the
// bytes left.
int Read(const std::string& bytes, bool multi, VARIANT* out, size_t* left, VariantHolder* holder = nullptr,
         CProxyStubWorkBase* work = nullptr) {
  WireReader r(bytes.data(), bytes.size());
  // VariantInit sets the value to VT_EMPTY without freeing what it held. A VARIANT that is read
  // into twice must therefore be cleared by the caller in between if it owns a string or an array.
  VariantInit(out);
  int ok = multi ? UnflattenVariantMulti(&r, out, work, false, holder)
                 : UnflattenVariant(&r, out, work, false, holder);
  *left = r.left();
  return ok;
}

// Fills the elements with 1, 2, 3 and so on in memory order, so a lost or misplaced element shows
// up. The count is the product of all bounds: {2, 1} and {3, -1} give 2 * 3 = 6 elements. The
// caller owns the array.
SAFEARRAY* Ints(std::vector<SAFEARRAYBOUND> bounds) {
  SAFEARRAY* a = SafeArrayCreate(VT_I4, static_cast<UINT>(bounds.size()), bounds.data());
  ULONG n = 1;
  for (auto& b : bounds) n *= b.cElements;
  for (ULONG i = 0; i < n; ++i) static_cast<LONG*>(a->pvData)[i] = static_cast<LONG>(i + 1);
  return a;
}

TEST(FlattenedVariant, GoldenBytes) {
  VARIANT empty, i4, abc, null_bstr, array;
  VariantInit(&empty);
  VariantInit(&i4);
  i4.vt = VT_I4;
  i4.lVal = 5;
  VariantInit(&abc);
  abc.vt = VT_BSTR;
  abc.bstrVal = SysAllocString(u"abc");
  VariantInit(&null_bstr);
  null_bstr.vt = VT_BSTR;
  null_bstr.bstrVal = nullptr;
  VariantInit(&array);
  array.vt = VT_ARRAY | VT_I4;
  SAFEARRAYBOUND b{3, 0};
  array.parray = SafeArrayCreate(VT_I4, 1, &b);
  for (LONG i = 0; i < 3; ++i) static_cast<LONG*>(array.parray->pvData)[i] = i + 1;
  const std::string data = Bytes({1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0});
  // Numbers are little-endian and the type word comes first: VT_ARRAY | VT_I4 is 0x2003, written
  // as 3, 0x20. A string follows with its length in characters, so "abc" has 3 and six bytes of
  // text. The single-bound array gives element count 3 and lower bound 0. The multi-bound one
  // gives dimension count 1, lower bound 0 and upper bound 2.
  struct Golden {
    const char* name;
    const VARIANT* v;
    bool multi;
    std::string bytes;
  } cases[] = {
      {"Empty", &empty, false, Bytes({0, 0})},
      {"I4Five", &i4, false, Bytes({3, 0, 5, 0, 0, 0})},
      {"BstrAbc", &abc, false, Bytes({8, 0, 3, 0, 0, 0, 'a', 0, 'b', 0, 'c', 0})},
      {"NullBstr", &null_bstr, false, Bytes({8, 0, 0, 0, 0, 0})},
      {"ThreeIntsSingleBound", &array, false, Bytes({3, 0x20, 3, 0, 0, 0, 0, 0, 0, 0}) + data},
      {"ThreeIntsMultiBound", &array, true, Bytes({3, 0x20, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}) + data},
  };
  for (const Golden& g : cases) {
    SCOPED_TRACE(g.name);
    EXPECT_EQ(Hex(Flat(*g.v, g.multi).data(), Flat(*g.v, g.multi).size()), Hex(g.bytes.data(), g.bytes.size()));
    // The size functions must agree with what the writers produce, type word included: 6 for the
    // integer, 2 + 8 + 12 = 22 for the single-bound array and 2 + 12 + 12 = 26 for the multi-bound
    // one.
    EXPECT_EQ(g.multi ? FlattenedVariantSizeMulti(g.v) : FlattenedVariantSize(g.v), static_cast<int>(g.bytes.size()));
    VARIANT back;
    // Starts at a value that no case expects, so the 0 checked below must come from Read.
    size_t left = 99;
    ASSERT_EQ(Read(g.bytes, g.multi, &back, &left), 1);
    EXPECT_EQ(left, 0u);
    // Comparing the encoding rather than the pointers lets the null string pass here as well: it
    // comes back as an empty string, which has the same six bytes.
    EXPECT_EQ(Flat(back, g.multi), g.bytes);  // reads back to the same value
    VariantClear(&back);
  }
  VARIANT back;
  size_t left;
  ASSERT_EQ(Read(Bytes({0, 0}), false, &back, &left), 1);
  EXPECT_EQ(back.vt, VT_EMPTY);
  EXPECT_EQ(back.llVal, 0);
  ASSERT_EQ(Read(Bytes({8, 0, 0, 0, 0, 0}), false, &back, &left), 1);
  ASSERT_NE(back.bstrVal, nullptr);  // a null string reads back as an empty one
  EXPECT_EQ(SysStringLen(back.bstrVal), 0u);
  VariantClear(&back);
  // Just these two own memory. The empty, integer and null string values hold nothing to free.
  VariantClear(&abc);
  VariantClear(&array);
}

TEST(FlattenedVariant, MultiDimensionalArraysTravelWhole) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_I4;
  // The lower bounds 1 and -1 differ from each other and from 0, so a reader that dropped or
  // swapped them would show in the comparison.
  v.parray = Ints({{2, 1}, {3, -1}});
  VARIANT back;
  size_t left;
  ASSERT_EQ(Read(Flat(v, true), true, &back, &left), 1);
  EXPECT_EQ(ShowVariant(back), ShowVariant(v));  // both bounds, every element
  VariantClear(&back);
  // The single-bound form carries one dimension, but every element of it.
  ASSERT_EQ(Read(Flat(v, false), false, &back, &left), 1);
  ASSERT_EQ(back.parray->cDims, 1);
  // The product of both dimensions, 2 * 3. The lower bounds 1 and -1 have no place in this form.
  EXPECT_EQ(back.parray->rgsabound[0].cElements, 6u);
  EXPECT_EQ(std::memcmp(back.parray->pvData, v.parray->pvData, 6 * sizeof(LONG)), 0);
  VariantClear(&back);
  VariantClear(&v);
}

TEST(FlattenedVariant, ByReferenceValuesAndTheHolder) {
  LONG value = 77;
  VARIANT ref;
  ref.vt = VT_I4 | VT_BYREF;
  // Points to a local variable that the VARIANT doesn't own, so ref is not cleared.
  ref.plVal = &value;
  VARIANT small;
  VariantInit(&small);
  small.vt = VT_I2;
  small.iVal = -9;
  // Two values back to back: if reading the first took too few or too many bytes, the second would
  // not come out as VT_I2 with -9.
  const std::string bytes = Flat(ref, false) + Flat(small, false);
  for (bool with_holder : {true, false}) {
    SCOPED_TRACE(with_holder);
    VariantHolder holder;
    WireReader r(bytes.data(), bytes.size());
    VARIANT a, b;
    VariantInit(&a);
    VariantInit(&b);
    // With a holder the result points to a copy of the 77 that was read. Without one the pointer
    // is null, but the four bytes of the value must still be consumed, or the next read would
    // start inside them.
    ASSERT_EQ(UnflattenVariant(&r, &a, nullptr, false, with_holder ? &holder : nullptr), 1);
    ASSERT_EQ(UnflattenVariant(&r, &b, nullptr, false, nullptr), 1);  // in step either way
    EXPECT_EQ(a.vt, VT_I4 | VT_BYREF);
    if (with_holder) {
      ASSERT_NE(a.plVal, nullptr);
      EXPECT_EQ(*a.plVal, 77);
    } else {
      EXPECT_EQ(a.plVal, nullptr);
    }
    EXPECT_EQ(b.vt, VT_I2);
    EXPECT_EQ(b.iVal, -9);
    EXPECT_EQ(r.left(), 0u);
  }
  // A by-reference VARIANT carries the referenced value whole.
  VARIANT inner;
  VariantInit(&inner);
  inner.vt = VT_BSTR;
  inner.bstrVal = SysAllocString(u"deep");
  VARIANT outer;
  outer.vt = VT_VARIANT | VT_BYREF;
  outer.pvarVal = &inner;
  // VariantClear does not free what a by-reference value points to, so back is not cleared. The
  // holder is declared before it and lives until the end of the test, past the last use of
  // back.pvarVal.
  VariantHolder holder;
  VARIANT back;
  size_t left;
  ASSERT_EQ(Read(Flat(outer, false), false, &back, &left, &holder), 1);
  ASSERT_NE(back.pvarVal, nullptr);
  EXPECT_EQ(ShowVariant(*back.pvarVal), ShowVariant(inner));
  VariantClear(&inner);
}

// An object on the stack that counts its references. Release just lowers the count and deletes
// nothing, so a test can still read refs after the last reference is gone. The count starts at 1
// for the test's own hold.
class CountingObject : public IUnknown {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (iid != IID_IUnknown) return E_NOINTERFACE;
    *out = this;
    // A pointer handed out by QueryInterface carries a reference that the receiver must release.
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  std::atomic<ULONG> refs{1};
};

TEST(FlattenedVariant, InterfacePointersTravelAsKeys) {
  CountingObject object;
  KeyTable keys;
  // The same work object, and through it the same key table, serves writing and reading: the key
  // written by Flat can be turned back into the pointer by Read. The table is declared first, so
  // it outlives the work object.
  auto work = ComPtr<LoopbackWork>::Attach(new LoopbackWork(nullptr, nullptr, IID_IUnknown, &keys));
  VARIANT v;
  v.vt = VT_UNKNOWN;
  v.punkVal = nullptr;
  // A null pointer takes the same room as a real one: two bytes for the type and 20 zero bytes in
  // place of the key.
  EXPECT_EQ(Flat(v, false, work.get()), Bytes({13, 0}) + std::string(20, '\0'));
  // Stored without AddRef, so v must not be cleared: VariantClear would release a reference that v
  // never took.
  v.punkVal = &object;
  std::string bytes = Flat(v, false, work.get());
  ASSERT_EQ(bytes.size(), 22u);
  const ULONG held = object.refs;  // the table's reference, the probe's none
  VARIANT back;
  size_t left;
  ASSERT_EQ(Read(bytes, false, &back, &left, nullptr, work.get()), 1);
  EXPECT_EQ(back.punkVal, static_cast<IUnknown*>(&object));
  // Reading gives the VARIANT a reference of its own, and the VariantClear below returns it, which
  // brings the count back to held.
  EXPECT_EQ(object.refs, held + 1);
  VariantClear(&back);
  EXPECT_EQ(object.refs, held);
  work.reset();
}

TEST(FlattenedVariant, ValuesThatAreAddressesAreRefused) {
  LONG cells[2] = {1, 2};
  SAFEARRAYBOUND b{2, 0};
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_UNKNOWN;
  v.parray = SafeArrayCreate(VT_UNKNOWN, 1, &b);
  EXPECT_EQ(Flat(v, true), "<refused>");
  VariantClear(&v);
  v.vt = VT_ARRAY | VT_I4 | VT_BYREF;
  // The cells are plain numbers and no SAFEARRAY descriptor. The refusal must come from the type
  // word, before the pointer is followed as an array.
  v.byref = cells;
  EXPECT_EQ(Flat(v, true), "<refused>");
  // Writing nothing of a refused value: the buffer keeps what was before.
  WireWriter w;
  w.Put<uint32_t>(7);
  // v is still the by-reference array from above. The four bytes put first must be all that is in
  // the buffer after the refusal, with no type word left behind.
  EXPECT_EQ(FlattenVariant(&v, &w, nullptr), 0);
  EXPECT_EQ(w.buffer().size(), 4u);
  VARIANT records;
  VariantInit(&records);
  records.vt = VT_ARRAY | VT_RECORD;
  records.parray = SafeArrayCreate(VT_I4, 1, &b);  // a real descriptor; the element type refuses it
  EXPECT_EQ(Flat(records, true), "<refused>");
  EXPECT_EQ(Flat(records, false), "<refused>");
  // Freed through SafeArrayDestroy because the type word claims records while the descriptor was
  // created for VT_I4.
  SafeArrayDestroy(records.parray);
}

TEST(FlattenedVariant, HostileInputIsRefusedWithoutAllocating) {
  struct Hostile {
    std::string bytes;
    // False where the same bytes are a valid single-bound value. For the multi-bound reader, 1, 5,
    // 1 means one dimension with lower bound 5 and upper bound 1. For the single-bound reader it
    // means one element, lower bound 5 and the value 1. The "product too big" row has two
    // dimensions of 65536 elements each: together 2^32, which would wrap to 0 in 32 bits.
    bool single = true;  // also refused in the single-bound form
  } cases[] = {
      {Bytes({8, 0, 0xFF, 0xFF, 0xFF, 0x7F})},                                 // string longer than the input
      {Bytes({3, 0x20, 0xFF, 0xFF, 0xFF, 0x0F, 0, 0, 0, 0})},                  // elements beyond the input
      {Bytes({3, 0x20, 0, 0, 0, 0})},                                           // zero dimensions
      {Bytes({3, 0x20, 65, 0, 0, 0})},                                          // too many dimensions
      {Bytes({3, 0x20, 1, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0}), false},          // upper below lower
      {Bytes({3, 0x20, 2, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0}), false},  // product too big
      {Bytes({3, 0x60, 0, 0, 0, 0})},                                           // array and by-reference
      {Bytes({3, 0x30, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0})},                   // vector bit
      {Bytes({3, 0x80, 1, 0, 0, 0})},                                           // reserved bit
      {Bytes({0x24, 0x20, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},                // records
      {Bytes({3, 0})},                                                          // truncated value
  };
  for (const Hostile& c : cases) {
    const std::string& bytes = c.bytes;
    SCOPED_TRACE(Hex(bytes.data(), bytes.size()));
    for (bool multi : {false, true}) {
      if (!multi && !c.single) continue;
      VARIANT v;
      size_t left;
      EXPECT_EQ(Read(bytes, multi, &v, &left), 0);
      // A refused read must not leave a half-built value behind, so v has nothing to clear on this
      // path.
      EXPECT_EQ(v.vt, VT_EMPTY);
    }
  }
  // Nesting beyond the bound: by-reference VARIANTs inside each other.
  std::string deep;
  // Forty levels of VT_VARIANT | VT_BYREF, 0x400C, closed by a VT_EMPTY. The bytes are complete
  // and well formed, so the depth is what has to stop the reader. The holder is passed to give the
  // nested values a place.
  for (int i = 0; i < 40; ++i) deep += Bytes({12, 0x40});
  deep += Bytes({0, 0});
  VariantHolder holder;
  VARIANT v;
  size_t left;
  EXPECT_EQ(Read(deep, false, &v, &left, &holder), 0);
}

// A single-bound array is taken only when its upper bound (the lower bound
// - 1 when it is empty) is a LONG as well: the multi-bound form, which the
// calls send arrays in, carries lower and upper bound.
TEST(FlattenedVariant, SingleBoundArraysMustHaveAnUpperBound) {
  // The bytes 0, 0, 0, 0x80 are the lowest LONG, -2147483648. An empty array there would need an
  // upper bound one below it, which no LONG can hold; starting at -2147483647 it just fits. At the
  // other end, one element at 2147483647 has that same number as its upper bound, while two
  // elements would need 2147483648.
  struct Case {
    const char* name;
    std::string bytes;
    bool taken;
  } cases[] = {
      {"empty at the lowest bound", Bytes({3, 0x20, 0, 0, 0, 0, 0, 0, 0, 0x80}), false},
      {"empty one above it", Bytes({3, 0x20, 0, 0, 0, 0, 1, 0, 0, 0x80}), true},
      {"one element at the highest bound", Bytes({3, 0x20, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 7, 0, 0, 0}), true},
      {"two elements from the highest bound",
       Bytes({3, 0x20, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 7, 0, 0, 0, 8, 0, 0, 0}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VARIANT v;
    size_t left;
    ASSERT_EQ(Read(c.bytes, false, &v, &left), c.taken ? 1 : 0);
    if (!c.taken) {
      EXPECT_EQ(v.vt, VT_EMPTY);
      continue;
    }
    // What was taken travels again in the multi-bound form and comes back
    // with the same bounds.
    VARIANT back;
    ASSERT_EQ(Read(Flat(v, true), true, &back, &left), 1);
    // The two start out different, so the comparison can't pass if neither query writes its
    // result.
    LONG lo = 0, back_lo = 1;
    SafeArrayGetLBound(v.parray, 1, &lo);
    SafeArrayGetLBound(back.parray, 1, &back_lo);
    EXPECT_EQ(back_lo, lo);
    EXPECT_EQ(back.parray->rgsabound[0].cElements, v.parray->rgsabound[0].cElements);
    VariantClear(&back);
    VariantClear(&v);
  }
}

TEST(FlattenedVariant, EveryPrefixOfAValidValueFailsCleanly) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_VARIANT;
  // Two by two elements, with lower bounds 0 and 3. SafeArrayCreate zeroes them, so e[2], which is
  // not set below, travels as VT_EMPTY and the decimal in e[3] has the value zero.
  SAFEARRAYBOUND b[2] = {{2, 0}, {2, 3}};
  v.parray = SafeArrayCreate(VT_VARIANT, 2, b);
  auto* e = static_cast<VARIANT*>(v.parray->pvData);
  e[0].vt = VT_BSTR;
  e[0].bstrVal = SysAllocString(u"xy");
  e[1].vt = VT_R8;
  e[1].dblVal = 2.5;
  e[3].vt = VT_DECIMAL;
  const std::string whole = Flat(v, true);
  // Tries each length from 0 to one byte short of the whole, so cuts fall in the type word, the
  // bounds, the string, the double and the decimal. The full length is read after the loop.
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    VARIANT back;
    size_t left;
    EXPECT_EQ(Read(whole.substr(0, cut), true, &back, &left), 0) << cut;
  }
  VARIANT back;
  size_t left;
  ASSERT_EQ(Read(whole, true, &back, &left), 1);
  EXPECT_EQ(ShowVariant(back), ShowVariant(v));
  VariantClear(&back);
  // Destroying the array also clears its VARIANT elements, which frees the string in e[0].
  VariantClear(&v);
}

}  // namespace
}  // namespace ferrox_test
