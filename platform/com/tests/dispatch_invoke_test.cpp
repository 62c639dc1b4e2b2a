// Late-bound calls through type information: DispInvoke, ITypeInfo::Invoke,
// CreateStdDispatch and DispGetParam against an object of a dual interface.
#include "platform/com/dispatch_invoke.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "invoke_target.h"
#include "platform/base/errors.h"
#include "platform/com/tests/type_lib_test_util.h"
#include "platform/oleaut/variant_change_type.h"

namespace zyl::test {
namespace {

// The object behind the calls: implements IInvokeTarget and leaves its
// IDispatch to DispInvoke, as a dual-interface class does.
class Target final : public IInvokeTarget {
 public:
  // Holds one counted reference on the type information, given back in the destructor, because
  // GetTypeInfo and every late-bound call read it.
  explicit Target(ITypeInfo* info) : info_(info) { info_->AddRef(); }
  ~Target() {
    info_->Release();
    if (target_ != nullptr) target_->Release();
  }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    // ISupportErrorInfo is not answered, and FailureBecomesExceptionWithScode depends on that: a
    // failing method then yields only the scode in EXCEPINFO.
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IInvokeTarget) {
      *ppv = static_cast<IInvokeTarget*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // Counting has no effect on lifetime: the owner is a local variable or the fixture's unique_ptr,
  // and Release reaching zero deletes nothing. The count starts at 1 for that owner.
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override { return --refs_; }  // lives on the stack

  STDMETHODIMP GetTypeInfoCount(UINT* n) override {
    *n = 1;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** out) override {
    info_->AddRef();
    *out = info_;
    return S_OK;
  }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    return DispGetIDsOfNames(info_, names, count, ids);
  }
  // DispInvoke finds the function for `id` in info_ and calls back into one of the methods below
  // through the vtable, which is why it needs the IInvokeTarget pointer. The LCID is dropped here,
  // so Locale sees LOCALE_USER_DEFAULT, 1024, and not the caller's value.
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO* ei, UINT* arg_err) override {
    return DispInvoke(static_cast<IInvokeTarget*>(this), info_, id, flags, params, result, ei,
                      arg_err);
  }

  STDMETHODIMP Add(LONG a, LONG b, LONG* sum) override {
    *sum = a + b;
    return S_OK;
  }
  // Joins text, an asterisk, the count and the suffix, so one result shows all three arguments:
  // ("ab", 7, "!") gives "ab*7!". The 7 and the "!" come from the type information when the call
  // omits them.
  STDMETHODIMP Describe(BSTR text, LONG count, BSTR suffix, BSTR* result) override {
    std::u16string s(text, SysStringLen(text));
    for (char c : "*" + std::to_string(count)) s.push_back(static_cast<char16_t>(c));
    s.append(suffix, SysStringLen(suffix));
    *result = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
    return S_OK;
  }
  // whole is overwritten but rest is added to, so the test can see that the caller's value
  // travelled in as well as out: 3.75 with rest at 1.0 gives whole 3 and rest 1.0 + 0.75 = 1.75.
  STDMETHODIMP Split(DOUBLE value, LONG* whole, DOUBLE* rest) override {
    *whole = static_cast<LONG>(std::floor(value));
    *rest += value - std::floor(value);
    return S_OK;
  }
  STDMETHODIMP get_Level(LONG* level) override {
    *level = level_;
    return S_OK;
  }
  STDMETHODIMP put_Level(LONG level) override {
    level_ = level;
    return S_OK;
  }
  STDMETHODIMP Fail(LONG code) override { return static_cast<HRESULT>(code); }
  // An optional VARIANT that the caller left out arrives as VT_ERROR with DISP_E_PARAMNOTFOUND.
  // Only that pair counts as missing; another error code or VT_EMPTY is reported as given.
  STDMETHODIMP Maybe(VARIANT extra, VARIANT_BOOL* given) override {
    *given =
        extra.vt == VT_ERROR && extra.scode == DISP_E_PARAMNOTFOUND ? VARIANT_FALSE : VARIANT_TRUE;
    return S_OK;
  }
  STDMETHODIMP Locale(LONG lcid, LONG* seen) override {
    *seen = lcid;
    return S_OK;
  }
  STDMETHODIMP get_Item(LONG index, BSTR* text) override {
    // This failure comes from the method and not from argument matching, so a late-bound caller
    // with index 5 sees DISP_E_EXCEPTION and not E_INVALIDARG.
    if (index < 0 || index >= 2) return E_INVALIDARG;
    *text = SysAllocStringLen(items_[index].data(), static_cast<UINT>(items_[index].size()));
    return S_OK;
  }
  STDMETHODIMP put_Item(LONG index, BSTR text) override {
    if (index < 0 || index >= 2) return E_INVALIDARG;
    items_[index].assign(text, SysStringLen(text));
    return S_OK;
  }
  STDMETHODIMP Echo(VARIANT value, VARIANT* copy) override { return VariantCopy(copy, &value); }
  // Adds up arguments of many scalar types, so that a value passed in the wrong register or width
  // spoils the sum. CY counts ten-thousandths, so "1.5" arrives as 15000 and is divided back; true
  // adds 1 although VARIANT_TRUE is -1. The table's case gives 2 + 0.5 + 0.25 + 1.5 + 1 + 1 + 100
  // + 7 = 113.25.
  STDMETHODIMP Mix(SHORT s, FLOAT f, DOUBLE d, CY c, VARIANT_BOOL b, DATE t, LONGLONG h, UCHAR u,
                   DOUBLE* sum) override {
    *sum = s + f + d + static_cast<double>(c.int64) / 10000.0 + (b ? 1 : 0) + t +
           static_cast<double>(h) + u;
    return S_OK;
  }
  STDMETHODIMP putref_Target(IDispatch* target) override {
    // Taking the new reference before releasing the old one keeps the object alive when both are
    // the same. Null only clears the field.
    if (target != nullptr) target->AddRef();
    if (target_ != nullptr) target_->Release();
    target_ = target;
    return S_OK;
  }
  // Shares the member id of putref_Target but writes another field, so a test can tell which of
  // the two was called.
  STDMETHODIMP put_Target(LONG code) override {
    code_ = code;
    return S_OK;
  }
  STDMETHODIMP Raw(void*) override { return S_OK; }
  STDMETHODIMP Negate(DECIMAL value, DECIMAL* result) override {
    *result = value;
    result->sign ^= DECIMAL_NEG;
    return S_OK;
  }
  STDMETHODIMP Swap(BSTR* text, VARIANT* any) override {
    // Copied first, because *text is about to change owner: its BSTR moves into `any` without
    // being freed, and *text gets a new string. VariantClear has to run before the move, or
    // anything `any` owned would leak.
    std::u16string s(*text, SysStringLen(*text));
    VariantClear(any);
    any->vt = VT_BSTR;
    any->bstrVal = *text;
    std::u16string reversed(s.rbegin(), s.rend());
    *text = SysAllocStringLen(reversed.data(), static_cast<UINT>(reversed.size()));
    return S_OK;
  }

  STDMETHODIMP Pick(TargetColor color, TargetCookie cookie, LONG* code) override {
    *code = static_cast<LONG>(color) * 100 + cookie;
    return S_OK;
  }
  // Calls through other's vtable, so the pointer must really be an IInvokeTarget and not just some
  // IUnknown; the invoker has to have queried for it.
  STDMETHODIMP LevelOf(IInvokeTarget* other, LONG* level) override {
    if (other == nullptr) return E_POINTER;
    return other->get_Level(level);
  }
  STDMETHODIMP Total(SAFEARRAY* values, LONG* sum) override {
    // These starting values describe an empty range, so the loop does not run if the bounds cannot
    // be read. Reading the lower bound matters, as the test's array starts at index 1.
    LONG lower = 0, upper = -1;
    SafeArrayGetLBound(values, 1, &lower);
    SafeArrayGetUBound(values, 1, &upper);
    *sum = 0;
    for (LONG i = lower; i <= upper; ++i) {
      LONG v = 0;
      SafeArrayGetElement(values, &i, &v);
      *sum += v;
    }
    return S_OK;
  }

  IDispatch* target() const { return target_; }
  LONG level() const { return level_; }
  LONG code() const { return code_; }

 private:
  ITypeInfo* info_;
  ULONG refs_ = 1;
  LONG level_ = 5;
  LONG code_ = 0;
  std::u16string items_[2] = {u"zero", u"one"};
  IDispatch* target_ = nullptr;
};

// One argument of a call, written in the order of the parameter list.
struct Arg {
  VARTYPE vt = VT_EMPTY;
  LONG i = 0;
  double r = 0;
  const char16_t* s = nullptr;
};
Arg I4(LONG v) { return {VT_I4, v, 0, nullptr}; }
Arg R8(double v) { return {VT_R8, 0, v, nullptr}; }
Arg Str(const char16_t* v) { return {VT_BSTR, 0, 0, v}; }
// Stands for an argument the caller passes but leaves unspecified, so that a later one can follow:
// ("ab", Missing(), "?") lets count take its default and gives "ab*7?".
Arg Missing() { return {VT_ERROR, static_cast<LONG>(DISP_E_PARAMNOTFOUND), 0, nullptr}; }

void Fill(const Arg& a, VARIANT* v) {
  VariantInit(v);
  v->vt = a.vt;
  // VT_ERROR keeps its code in scode, which shares the union with lVal and has the same 32-bit
  // size.
  if (a.vt == VT_I4 || a.vt == VT_ERROR) v->lVal = a.i;
  if (a.vt == VT_R8) v->dblVal = a.r;
  if (a.vt == VT_BSTR) v->bstrVal = SysAllocString(a.s);
}

// DISPPARAMS owning its VARIANTs: positional arguments in parameter order,
// then named ones; laid out as Invoke expects (named first, all reversed).
class Params {
 public:
  // Named arguments fill the array from the front in the order given, positional ones from the
  // back. With the positional value 1 and the value 2 named for parameter 1, vars_[0] is 2,
  // vars_[1] is 1 and ids_[0] is 1.
  Params(const std::vector<Arg>& positional,
         const std::vector<std::pair<DISPID, Arg>>& named = {}) {
    vars_.resize(positional.size() + named.size());
    for (size_t n = 0; n < named.size(); ++n) {
      Fill(named[n].second, &vars_[n]);
      ids_.push_back(named[n].first);
    }
    for (size_t p = 0; p < positional.size(); ++p)
      Fill(positional[p], &vars_[vars_.size() - 1 - p]);
    // The pointers are taken only after both vectors have their final size, since growth could
    // move the storage. They point into this object, so it has to outlive the call that uses them.
    dp_.rgvarg = vars_.empty() ? nullptr : vars_.data();
    dp_.rgdispidNamedArgs = ids_.empty() ? nullptr : ids_.data();
    dp_.cArgs = static_cast<UINT>(vars_.size());
    dp_.cNamedArgs = static_cast<UINT>(ids_.size());
  }
  ~Params() {
    for (VARIANT& v : vars_) VariantClear(&v);
  }
  DISPPARAMS* get() { return &dp_; }
  VARIANT& operator[](size_t i) { return vars_[i]; }

 private:
  std::vector<VARIANT> vars_;
  std::vector<DISPID> ids_;
  DISPPARAMS dp_{};
};

// A readable form of a result: its type and value.
std::string Show(const VARIANT& v) {
  char buf[64];
  switch (v.vt) {
    case VT_EMPTY:
      return "empty";
    case VT_I4:
      return "I4 " + std::to_string(v.lVal);
    // VARIANT_TRUE is -1, so a bool that came back as plain 1 shows as "BOOL ?" and fails the
    // comparison.
    case VT_BOOL:
      return v.boolVal == VARIANT_TRUE ? "BOOL true"
                                       : (v.boolVal == VARIANT_FALSE ? "BOOL false" : "BOOL ?");
    case VT_R8:
      std::snprintf(buf, sizeof buf, "R8 %g", v.dblVal);
      return buf;
    case VT_BSTR:
      return "BSTR " + Narrow(std::u16string(v.bstrVal, SysStringLen(v.bstrVal)));
    case VT_DECIMAL: {
      VARIANT r;
      VariantInit(&r);
      if (FAILED(VariantChangeType(&r, &v, 0, VT_R8))) return "DECIMAL ?";
      std::snprintf(buf, sizeof buf, "DECIMAL %g", r.dblVal);
      return buf;
    }
    default:
      return "vt " + std::to_string(v.vt);
  }
}

class DispatchInvokeTest : public ::testing::Test {
 protected:
  // A failed ASSERT here ends SetUp and gtest skips the test body, so tests may use target_
  // unchecked. TearDown still runs, but putref_cleanup_ is then false and it does not touch
  // target_.
  void SetUp() override {
    ASSERT_EQ(LoadTypeLib(u"invoke_target.tlb", lib_.out()), S_OK);
    ASSERT_EQ(lib_->GetTypeInfoOfGuid(IID_IInvokeTarget, info_.out()), S_OK);
    target_ = std::make_unique<Target>(info_.get());
  }

  HRESULT Call(DISPID id, WORD flags, Params& params, VARIANT* result, UINT* arg_err = nullptr,
               EXCEPINFO* ei = nullptr) {
    return target_->Invoke(id, GUID_NULL, 0, flags, params.get(), result, ei, arg_err);
  }

  void TearDown() override {
    // A target holding itself (putref) lets go of that reference first.
    if (putref_cleanup_) target_->putref_Target(nullptr);
  }

  // Members are destroyed in reverse order: target_ gives back its reference on the type
  // information before info_ and then lib_ let go.
  Ref<ITypeLib> lib_;
  Ref<ITypeInfo> info_;
  std::unique_ptr<Target> target_;
  bool putref_cleanup_ = false;
};

struct InvokeCase {
  const char* name;
  DISPID id;
  WORD flags;
  std::vector<Arg> positional;
  std::vector<std::pair<DISPID, Arg>> named;
  HRESULT expected;
  std::string result;  // Show() of the result when the call succeeds
  // Stays ~0u for cases that do not check it; 0 cannot serve as the unset mark because it is a
  // real rgvarg index.
  UINT arg_err = ~0u;  // expected *puArgErr when set
};

TEST_F(DispatchInvokeTest, CasesTable) {
  // All cases share one target, which works because no case that succeeds changes it: both puts
  // are meant to fail, so the level is still 5 for each get.
  const WORD M = DISPATCH_METHOD, G = DISPATCH_PROPERTYGET, P = DISPATCH_PROPERTYPUT;
  const DISPID PUT = DISPID_PROPERTYPUT;
  // clang-format off
  const std::vector<InvokeCase> cases = {
      {"arguments are converted to the parameter types", 1, M, {Str(u"2"), R8(3.75)}, {}, S_OK, "I4 6"},
      {"named arguments in any order", 1, M, {}, {{1, I4(10)}, {0, I4(5)}}, S_OK, "I4 15"},
      {"positional and named arguments together", 1, M, {I4(1)}, {{1, I4(2)}}, S_OK, "I4 3"},
      {"too few arguments", 1, M, {I4(1)}, {}, DISP_E_BADPARAMCOUNT, ""},
      {"too many arguments", 1, M, {I4(1), I4(2), I4(3)}, {}, DISP_E_BADPARAMCOUNT, ""},
      {"last argument does not convert", 1, M, {I4(1), Str(u"x")}, {}, DISP_E_TYPEMISMATCH, "", 0},
      {"first argument does not convert", 1, M, {Str(u"x"), I4(1)}, {}, DISP_E_TYPEMISMATCH, "", 1},
      {"required argument marked missing", 1, M, {I4(1), Missing()}, {}, DISP_E_PARAMNOTOPTIONAL, "", 0},
      {"named argument that is no parameter", 1, M, {I4(1)}, {{5, I4(2)}}, DISP_E_PARAMNOTFOUND, "", 0},
      {"parameter given by position and by name", 1, M, {I4(1)}, {{0, I4(2)}}, DISP_E_PARAMNOTFOUND, "", 0},
      {"defaults fill omitted arguments", 2, M, {Str(u"ab")}, {}, S_OK, "BSTR ab*7!"},
      {"missing markers take the default", 2, M, {Str(u"ab"), Missing(), Str(u"?")}, {}, S_OK, "BSTR ab*7?"},
      {"named argument after a default", 2, M, {Str(u"ab")}, {{2, Str(u"#")}}, S_OK, "BSTR ab*7#"},
      {"optional argument converted", 2, M, {Str(u"ab"), Str(u"3")}, {}, S_OK, "BSTR ab*3!"},
      {"property get", 4, G, {}, {}, S_OK, "I4 5"},
      {"property get with method flag too", 4, M | G, {}, {}, S_OK, "I4 5"},
      {"property put needs its named value", 4, P, {I4(9)}, {}, DISP_E_PARAMNOTOPTIONAL, ""},
      {"property put takes no other names", 4, P, {}, {{PUT, I4(9)}, {0, I4(1)}}, DISP_E_NONAMEDARGS, ""},
      {"property put value on a method", 1, M, {I4(1), I4(2)}, {{PUT, I4(9)}}, DISP_E_PARAMNOTFOUND, "", 0},
      {"a property is no method", 4, M, {}, {}, DISP_E_MEMBERNOTFOUND, ""},
      {"unknown member", 99, M, {}, {}, DISP_E_MEMBERNOTFOUND, ""},
      {"no invoke flags", 1, 0, {I4(1), I4(2)}, {}, E_INVALIDARG, ""},
      {"optional VARIANT left out", 6, M, {}, {}, S_OK, "BOOL false"},
      {"optional VARIANT given", 6, M, {I4(0)}, {}, S_OK, "BOOL true"},
      {"lcid parameter gets the locale", 7, M, {}, {}, S_OK, "I4 1024"},
      {"indexed property get", 8, G, {Str(u"1")}, {}, S_OK, "BSTR one"},
      {"indexed property with a bad index", 8, G, {I4(5)}, {}, DISP_E_EXCEPTION, ""},
      {"VARIANT parameter takes the argument as is", 9, M, {Str(u"hi")}, {}, S_OK, "BSTR hi"},
      {"scalar types by value", 10, M,
       {I4(2), R8(0.5), R8(0.25), Str(u"1.5"), I4(-1), R8(1), Str(u"100"), I4(7)}, {}, S_OK, "R8 113.25"},
      {"argument out of the parameter's range", 10, M,
       {I4(70000), R8(0), R8(0), I4(0), I4(0), R8(0), I4(0), I4(0)}, {}, DISP_E_OVERFLOW, "", 7},
      {"parameter without automation type", 12, M, {I4(0)}, {}, DISP_E_BADVARTYPE, ""},
      {"DECIMAL by value and as result", 13, M, {R8(2.5)}, {}, S_OK, "DECIMAL -2.5"},
      {"enum and alias parameters", 15, M, {Str(u"2"), I4(7)}, {}, S_OK, "I4 207"},
      {"failing method", 5, M, {I4(static_cast<LONG>(E_ACCESSDENIED))}, {}, DISP_E_EXCEPTION, ""},
      {"succeeding method without result", 5, M, {I4(0)}, {}, S_OK, "empty"},
  };
  // clang-format on
  for (const InvokeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // rgvarg is in reverse order, which is where the expected error indexes come from: in Add("x",
    // 1) the bad first argument is index 1, and of Mix's eight arguments the first, 70000, is
    // index 7.
    Params params(c.positional, c.named);
    VARIANT result;
    // Starts empty so that a failing call leaves something VariantClear can handle, and a method
    // without a result shows as "empty".
    VariantInit(&result);
    UINT arg_err = ~0u;
    EXPECT_EQ(Call(c.id, c.flags, params, &result, &arg_err), c.expected);
    if (c.expected == S_OK) {
      EXPECT_EQ(Show(result), c.result);
    }
    if (c.arg_err != ~0u) {
      EXPECT_EQ(arg_err, c.arg_err);
    }
    VariantClear(&result);
  }
}

TEST_F(DispatchInvokeTest, PropertyPutChangesTheObject) {
  Params put({}, {{DISPID_PROPERTYPUT, Str(u"42")}});
  ASSERT_EQ(Call(4, DISPATCH_PROPERTYPUT, put, nullptr), S_OK);
  EXPECT_EQ(target_->level(), 42);

  // An indexed put mixes both forms: the value is rgvarg[0], by name, and the index 0 follows as
  // rgvarg[1], by position.
  Params item({I4(0)}, {{DISPID_PROPERTYPUT, Str(u"first")}});
  ASSERT_EQ(Call(8, DISPATCH_PROPERTYPUT, item, nullptr), S_OK);
  Params get({I4(0)});
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(Call(8, DISPATCH_PROPERTYGET, get, &result), S_OK);
  EXPECT_EQ(Show(result), "BSTR first");
  VariantClear(&result);
}

TEST_F(DispatchInvokeTest, PutAndPutRefAreChosenByTheValue) {
  VARIANT self;
  VariantInit(&self);
  self.vt = VT_DISPATCH;
  // Borrowed: no AddRef was made, so `self` must not be cleared. putref_Target takes its own
  // reference.
  self.pdispVal = target_.get();
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS dp{&self, &put, 1, 1};
  const WORD both = DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF;
  ASSERT_EQ(target_->Invoke(11, GUID_NULL, 0, both, &dp, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(target_->target(), static_cast<IDispatch*>(target_.get()));
  EXPECT_EQ(target_->code(), 0);

  VARIANT number;
  number.vt = VT_I4;
  number.lVal = 12;
  DISPPARAMS by_value{&number, &put, 1, 1};
  ASSERT_EQ(target_->Invoke(11, GUID_NULL, 0, both, &by_value, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(target_->code(), 12);
  // Asked for the putref alone, a number does not convert to an object.
  UINT arg_err = ~0u;
  EXPECT_EQ(target_->Invoke(11, GUID_NULL, 0, DISPATCH_PROPERTYPUTREF, &by_value, nullptr, nullptr,
                            &arg_err),
            DISP_E_TYPEMISMATCH);
  EXPECT_EQ(arg_err, 0u);
  putref_cleanup_ = true;
}

// An object that answers IUnknown only.
struct Plain final : IUnknown {
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    *ppv = riid == IID_IUnknown ? this : nullptr;
    return *ppv != nullptr ? S_OK : E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 1; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
};

TEST_F(DispatchInvokeTest, InterfaceParametersAreAskedForTheirInterface) {
  Target other(info_.get());
  other.put_Level(31);
  VARIANT arg;
  arg.vt = VT_UNKNOWN;
  // Passed as a plain IUnknown, so the invoker has to query it for IInvokeTarget; Plain refuses
  // that query below, and the call fails with a type mismatch instead of reaching LevelOf.
  arg.punkVal = static_cast<IInvokeTarget*>(&other);
  DISPPARAMS dp{&arg, nullptr, 1, 0};
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(target_->Invoke(16, GUID_NULL, 0, DISPATCH_METHOD, &dp, &result, nullptr, nullptr),
            S_OK);
  EXPECT_EQ(Show(result), "I4 31");
  Plain plain;
  arg.punkVal = &plain;
  UINT arg_err = ~0u;
  EXPECT_EQ(target_->Invoke(16, GUID_NULL, 0, DISPATCH_METHOD, &dp, &result, nullptr, &arg_err),
            DISP_E_TYPEMISMATCH);
  EXPECT_EQ(arg_err, 0u);
}

TEST_F(DispatchInvokeTest, SafeArrayParameter) {
  // Three elements starting at index 1, so valid indexes are 1 to 3 and the sum is 10 + 20 + 30 =
  // 60.
  SAFEARRAYBOUND bound{3, 1};
  SAFEARRAY* values = SafeArrayCreate(VT_I4, 1, &bound);
  ASSERT_NE(values, nullptr);
  for (LONG i = 1; i <= 3; ++i) {
    LONG v = i * 10;
    ASSERT_EQ(SafeArrayPutElement(values, &i, &v), S_OK);
  }
  VARIANT arg;
  arg.vt = VT_ARRAY | VT_I4;
  arg.parray = values;
  DISPPARAMS dp{&arg, nullptr, 1, 0};
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(target_->Invoke(17, GUID_NULL, 0, DISPATCH_METHOD, &dp, &result, nullptr, nullptr),
            S_OK);
  EXPECT_EQ(Show(result), "I4 60");
  SafeArrayDestroy(values);
  // A scalar is no array.
  Params scalar({I4(1)});
  UINT arg_err = ~0u;
  EXPECT_EQ(Call(17, DISPATCH_METHOD, scalar, &result, &arg_err), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(arg_err, 0u);
}

TEST_F(DispatchInvokeTest, DispinterfaceCallsGoToTheInstancesInvoke) {
  Ref<ITypeInfo> events;
  ASSERT_EQ(lib_->GetTypeInfoOfGuid(DIID_DInvokeTarget, events.out()), S_OK);
  Params params({I4(2), I4(3)});
  VARIANT result;
  VariantInit(&result);
  // Invoke on a dispinterface expects the IDispatch pointer; the call then passes through
  // Target::Invoke and DispInvoke to Add.
  IDispatch* instance = target_.get();
  ASSERT_EQ(events->Invoke(instance, 1, DISPATCH_METHOD, params.get(), &result, nullptr, nullptr),
            S_OK);
  EXPECT_EQ(Show(result), "I4 5");
  Params none(std::vector<Arg>{});
  ASSERT_EQ(
      events->Invoke(instance, 4, DISPATCH_PROPERTYGET, none.get(), &result, nullptr, nullptr),
      S_OK);
  EXPECT_EQ(Show(result), "I4 5");
  // Members the dispinterface does not have, or not with that kind.
  EXPECT_EQ(events->Invoke(instance, 2, DISPATCH_METHOD, params.get(), &result, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
  // The dual interface does have a put for member 4, so the refusal comes from the dispinterface's
  // own type information and not from the target.
  Params put({}, {{DISPID_PROPERTYPUT, I4(1)}});
  EXPECT_EQ(events->Invoke(instance, 4, DISPATCH_PROPERTYPUT, put.get(), nullptr, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
}

TEST_F(DispatchInvokeTest, ByReferenceArgumentsReceiveOutputs) {
  LONG whole = -1;
  double rest = 1.0;
  Params params({R8(3.75)});
  std::vector<VARIANT> vars(3);
  // A shallow copy of a VT_R8, so there is nothing to free twice. Reversed order makes vars[2] the
  // value, vars[1] whole and vars[0] rest.
  vars[2] = params[0];
  vars[1].vt = VT_BYREF | VT_I4;
  vars[1].plVal = &whole;
  vars[0].vt = VT_BYREF | VT_R8;
  vars[0].pdblVal = &rest;
  DISPPARAMS dp{vars.data(), nullptr, 3, 0};
  ASSERT_EQ(target_->Invoke(3, GUID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr),
            S_OK);
  EXPECT_EQ(whole, 3);
  EXPECT_DOUBLE_EQ(rest, 1.75);

  // Through a VT_BYREF VARIANT holding the value.
  VARIANT holder;
  VariantInit(&holder);
  // The holder's inner type has to match the LONG* parameter already, as nothing is converted by
  // reference; the call writes the value and leaves vt alone.
  holder.vt = VT_I4;
  vars[1].vt = VT_BYREF | VT_VARIANT;
  vars[1].pvarVal = &holder;
  ASSERT_EQ(target_->Invoke(3, GUID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr),
            S_OK);
  EXPECT_EQ(holder.lVal, 3);
  EXPECT_EQ(holder.vt, VT_I4);

  // By-reference arguments are not converted.
  SHORT small = 0;
  vars[1].vt = VT_BYREF | VT_I2;
  vars[1].piVal = &small;
  UINT arg_err = ~0u;
  EXPECT_EQ(target_->Invoke(3, GUID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, &arg_err),
            DISP_E_TYPEMISMATCH);
  EXPECT_EQ(arg_err, 1u);
  // A plain value cannot receive an output.
  vars[1].vt = VT_I4;
  vars[1].lVal = 0;
  EXPECT_EQ(target_->Invoke(3, GUID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, &arg_err),
            DISP_E_TYPEMISMATCH);
  vars[2] = VARIANT{};  // owned by `params`
}

TEST_F(DispatchInvokeTest, InOutStringAndVariantAreReplaced) {
  BSTR text = SysAllocString(u"abc");
  VARIANT any;
  VariantInit(&any);
  any.vt = VT_I4;
  any.lVal = 1;
  VARIANT vars[2];
  vars[1].vt = VT_BYREF | VT_BSTR;
  vars[1].pbstrVal = &text;
  vars[0].vt = VT_BYREF | VT_VARIANT;
  vars[0].pvarVal = &any;
  DISPPARAMS dp{vars, nullptr, 2, 0};
  ASSERT_EQ(target_->Invoke(14, GUID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr),
            S_OK);
  EXPECT_EQ(std::u16string(text, SysStringLen(text)), u"cba");
  EXPECT_EQ(Show(any), "BSTR abc");
  // Swap left two separate strings, the new "cba" here and the moved "abc" in `any`, so each is
  // freed once.
  SysFreeString(text);
  VariantClear(&any);
}

TEST_F(DispatchInvokeTest, FailureBecomesExceptionWithScode) {
  Params params({I4(static_cast<LONG>(E_ACCESSDENIED))});
  EXCEPINFO ei;
  // Filled with junk so that the null strings and the zero wCode checked below can only have been
  // written by the call.
  std::memset(&ei, 0xAB, sizeof ei);
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(Call(5, DISPATCH_METHOD, params, &result, nullptr, &ei), DISP_E_EXCEPTION);
  EXPECT_EQ(ei.scode, E_ACCESSDENIED);
  EXPECT_EQ(ei.wCode, 0);
  // The object does not support error information: nothing else is filled.
  EXPECT_EQ(ei.bstrDescription, nullptr);
  EXPECT_EQ(ei.bstrSource, nullptr);
  EXPECT_EQ(result.vt, VT_EMPTY);
}

TEST_F(DispatchInvokeTest, MalformedParametersAreRefused) {
  VARIANT v;
  VariantInit(&v);
  DISPID id = 0;
  DISPPARAMS more_named{&v, &id, 1, 2};
  // An empty list is well formed and merely too short for Add, hence DISP_E_BADPARAMCOUNT; a
  // record that contradicts itself gives E_INVALIDARG.
  Params none(std::vector<Arg>{});
  EXPECT_EQ(Call(1, DISPATCH_METHOD, none, nullptr), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(
      target_->Invoke(1, GUID_NULL, 0, DISPATCH_METHOD, &more_named, nullptr, nullptr, nullptr),
      E_INVALIDARG);
  DISPPARAMS no_array{nullptr, nullptr, 2, 0};
  EXPECT_EQ(target_->Invoke(1, GUID_NULL, 0, DISPATCH_METHOD, &no_array, nullptr, nullptr, nullptr),
            E_INVALIDARG);
  DISPPARAMS no_names{&v, nullptr, 1, 1};
  EXPECT_EQ(target_->Invoke(1, GUID_NULL, 0, DISPATCH_METHOD, &no_names, nullptr, nullptr, nullptr),
            E_INVALIDARG);
  EXPECT_EQ(target_->Invoke(1, GUID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr),
            E_INVALIDARG);
}

TEST_F(DispatchInvokeTest, NamesMapToMemberAndParameterPositions) {
  // The first name is the member and the rest are its parameters, in any order and letter case.
  // Describe has member id 2 and suffix is parameter 2, counted from 0, so the first two ids are
  // equal but mean different things.
  const OLECHAR* names[] = {u"describe", u"SUFFIX", u"count"};
  DISPID ids[3];
  ASSERT_EQ(target_->GetIDsOfNames(GUID_NULL, const_cast<LPOLESTR*>(names), 3, 0, ids), S_OK);
  EXPECT_EQ(ids[0], 2);
  EXPECT_EQ(ids[1], 2);
  EXPECT_EQ(ids[2], 1);
  Params params({Str(u"x")}, {{ids[1], Str(u"$")}, {ids[2], I4(1)}});
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(Call(ids[0], DISPATCH_METHOD, params, &result), S_OK);
  EXPECT_EQ(Show(result), "BSTR x*1$");
  VariantClear(&result);
}

TEST_F(DispatchInvokeTest, TypeInfoInvokeCallsTheInstance) {
  Params params({I4(20), I4(22)});
  VARIANT result;
  VariantInit(&result);
  // The instance is passed as void*, so the cast has to name the interface whose vtable the type
  // information describes; the compiler cannot catch a wrong one.
  ASSERT_EQ(info_->Invoke(static_cast<IInvokeTarget*>(target_.get()), 1, DISPATCH_METHOD,
                          params.get(), &result, nullptr, nullptr),
            S_OK);
  EXPECT_EQ(Show(result), "I4 42");
  // The interface view of the dual interface binds the same members.
  HREFTYPE href;
  // Index -1 asks a dual interface for its other half, here the vtable description behind the
  // dispatch one.
  ASSERT_EQ(info_->GetRefTypeOfImplType(static_cast<UINT>(-1), &href), S_OK);
  Ref<ITypeInfo> vtable_view;
  ASSERT_EQ(info_->GetRefTypeInfo(href, vtable_view.out()), S_OK);
  VariantInit(&result);
  ASSERT_EQ(vtable_view->Invoke(static_cast<IInvokeTarget*>(target_.get()), 1, DISPATCH_METHOD,
                                params.get(), &result, nullptr, nullptr),
            S_OK);
  EXPECT_EQ(Show(result), "I4 42");
}

// An outer object that aggregates a standard dispatch object.
class Outer final : public IUnknown {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown) {
      *ppv = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    if (riid == IID_IDispatch && inner != nullptr) return inner->QueryInterface(riid, ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  ULONG refs = 1;
  IUnknown* inner = nullptr;
};

TEST_F(DispatchInvokeTest, StandardDispatchAggregatesAndPassesTheLocale) {
  Outer outer;
  // The outer object is the identity, so creation returns the inner unknown, which counts for
  // itself and is kept in outer.inner.
  ASSERT_EQ(CreateStdDispatch(&outer, static_cast<IInvokeTarget*>(target_.get()), info_.get(),
                              &outer.inner),
            S_OK);
  IDispatch* disp = nullptr;
  ASSERT_EQ(outer.QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp)), S_OK);
  EXPECT_EQ(outer.refs, 2u);  // the reference went to the outer object
  // COM identity requires that asking for IUnknown through the aggregated IDispatch leads to the
  // outer object and not to the inner one.
  IUnknown* identity = nullptr;
  ASSERT_EQ(disp->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
  identity->Release();

  Params params(std::vector<Arg>{});
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(
      disp->Invoke(7, GUID_NULL, 0x409, DISPATCH_METHOD, params.get(), &result, nullptr, nullptr),
      S_OK);
  // 0x409 is 1033. The same member gives 1024 in the table, where Target::Invoke drops the locale.
  EXPECT_EQ(Show(result), "I4 1033");
  EXPECT_EQ(disp->Invoke(7, IID_IUnknown, 0x409, DISPATCH_METHOD, params.get(), &result, nullptr,
                         nullptr),
            DISP_E_UNKNOWNINTERFACE);
  Ref<ITypeInfo> info;
  ASSERT_EQ(disp->GetTypeInfo(0, 0, info.out()), S_OK);
  EXPECT_EQ(info.get(), info_.get());
  EXPECT_EQ(disp->GetTypeInfo(1, 0, info.out()), DISP_E_BADINDEX);
  // disp is released first, as that goes to the outer count, back from 2 to 1. The inner unknown's
  // last release then returns 0 and ends the dispatch object.
  disp->Release();
  EXPECT_EQ(outer.refs, 1u);
  EXPECT_EQ(outer.inner->Release(), 0u);
}

TEST(DispGetParamTest, PositionalAndNamedArguments) {
  // rgvarg holds the named string at [0], 2.5 at [1] and "5" at [2]. Positions 0 and 1 are given
  // by place and 3 by name, so position 2 is not found.
  Params params({Str(u"5"), R8(2.5)}, {{3, Str(u"named")}});
  VARIANT out;
  UINT arg_err = ~0u;
  ASSERT_EQ(DispGetParam(params.get(), 0, VT_I4, &out, &arg_err), S_OK);
  EXPECT_EQ(Show(out), "I4 5");
  ASSERT_EQ(DispGetParam(params.get(), 1, VT_BSTR, &out, &arg_err), S_OK);
  EXPECT_EQ(Show(out), "BSTR 2.5");
  VariantClear(&out);
  ASSERT_EQ(DispGetParam(params.get(), 3, VT_BSTR, &out, &arg_err), S_OK);
  EXPECT_EQ(Show(out), "BSTR named");
  VariantClear(&out);
  EXPECT_EQ(DispGetParam(params.get(), 2, VT_I4, &out, &arg_err), DISP_E_PARAMNOTFOUND);
  EXPECT_EQ(DispGetParam(params.get(), 0, VT_DISPATCH, &out, &arg_err), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(arg_err, 2u);  // rgvarg index of the first positional argument
  EXPECT_EQ(DispGetParam(params.get(), 0, static_cast<VARTYPE>(VT_BYREF | VT_I4), &out, &arg_err),
            DISP_E_BADVARTYPE);
  DISPPARAMS bad{nullptr, nullptr, 1, 0};
  EXPECT_EQ(DispGetParam(&bad, 0, VT_I4, &out, &arg_err), E_INVALIDARG);
}

}  // namespace
}  // namespace zyl::test
