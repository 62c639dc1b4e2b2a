// The probe library compiled by zylidl: the generated header compiles and can
// be implemented, and the type library answers every query with the slots,
// names, DISPIDs, types and flags of the IDL.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/com/tests/type_lib_test_util.h"
#include "platform/com/type_lib.h"
#include "probe_automation.h"

namespace {

using zyl::test::Bstr;
using zyl::test::Narrow;
using zyl::test::Ref;

// ---- compile time: the generated declarations

constexpr bool SameGuid(const GUID& a, const GUID& b) {
  // The eight trailing bytes are compared one at a time because memcmp cannot run in a constant
  // expression, and the static_asserts below need the answer at compile time.
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3;
}

// Each pair ties the uuid_of lookup to the matching GUID constant, so a mismatch stops the build
// before any test runs.
static_assert(SameGuid(zyl::platform::uuid_of<IProbeList>(), IID_IProbeList));
static_assert(SameGuid(zyl::platform::uuid_of<IProbeItem2>(), IID_IProbeItem2));
static_assert(SameGuid(zyl::platform::uuid_of<DProbeEvents>(), DIID_DProbeEvents));
static_assert(SameGuid(zyl::platform::uuid_of<Probe>(), CLSID_Probe));
static_assert(SameGuid(zyl::platform::uuid_of<IProbeBase>(), IID_IProbeBase));
static_assert(SameGuid(zyl::platform::uuid_of<IStream>(), IID_IStream));
static_assert(PROBE_MAX_ITEMS == 64);
static_assert(ProbeStopped == 3 && ProbeFlags == 0x11);
// With 8-byte pointers the members lie at 0 (x), 4 (y), 8 (weight), 16 (label) and 24 (tag, 6
// bytes). That ends at 30 and is padded to 32 for 8-byte alignment.
static_assert(sizeof(ProbePoint) == 32);

// A class implementing a generated interface; calling through the interface
// reaches the method of the slot that the IDL declares.
class ProbeList final : public IProbeList {
 public:
  // Two IIDs are answered, both with the same pointer. Any other IID nulls the out pointer, so a
  // caller does not go on with a stale one.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == zyl::platform::uuid_of<IProbeList>()) {
      *ppv = static_cast<IProbeList*>(this);
      // The pointer handed out carries its own reference, which the caller gives back with
      // Release.
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  // Release only counts down and deletes nothing, which is what allows the test to keep the object
  // on the stack. The plain counter suits its single-threaded use.
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  STDMETHODIMP Count(ULONG* count) override {
    *count = 3;
    return S_OK;
  }
  STDMETHODIMP Item(ULONG, IProbeItem** item) override {
    *item = nullptr;
    return E_NOTIMPL;
  }
  // The third argument is ignored, so the test may pass null for it. The values are added to sum,
  // which persists between calls.
  STDMETHODIMP Fill(ULONG count, LONG* values, const USHORT*) override {
    for (ULONG i = 0; i < count; ++i) sum += values[i];
    return S_OK;
  }
  STDMETHODIMP Enum(IUnknown** e) override {
    *e = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP Buffer(ULONG, BYTE*, LONGLONG* total) override {
    *total = 1;
    return S_OK;
  }
  // The result is a plain number and not an HRESULT: 2 and 3 give 5, 10 and 1 give 11. The pointer
  // arguments are not touched, so null is fine for them.
  STDMETHODIMP_(ULONG) Raw(void*, INT plain, UINT flags, LPWSTR, LPSTR) override {
    return static_cast<ULONG>(plain) + flags;
  }
  STDMETHODIMP Cookie(ProbeCookie* cookie) override {
    *cookie = 42;
    return S_OK;
  }
  // Starts at 1 for the declaring scope. In the test QueryInterface raises it to 2 and the closing
  // Release brings it back to 1.
  ULONG refs = 1;
  LONG sum = 0;
};

// Reaches the same object in three ways: through IUnknown, through the generated interface, and
// through the raw vtable. The last one catches a reordered declaration that the first two would
// compile around.
TEST(GeneratedHeader, ClassImplementsInterfaceInSlotOrder) {
  ProbeList list;
  IUnknown* unknown = &list;
  IProbeList* probe = nullptr;
  ASSERT_EQ(unknown->QueryInterface(IID_IProbeList, reinterpret_cast<void**>(&probe)), S_OK);
  LONG values[] = {4, 5, 6};
  EXPECT_EQ(probe->Fill(3, values, nullptr), S_OK);
  EXPECT_EQ(list.sum, 15);
  EXPECT_EQ(probe->Raw(nullptr, 2, 3, nullptr, nullptr), 5u);
  // Slot 8 of the vtable (3 from IUnknown + 5) is Raw.
  using RawFn = ULONG (*)(IProbeList*, void*, INT, UINT, LPWSTR, LPSTR);
  // The first word of the object is its vtable pointer, so reading the interface pointer as a
  // void*** yields the slot array.
  auto vtable = *reinterpret_cast<void***>(probe);
  // The interface pointer is passed as an explicit first argument, which is how a member function
  // receives its object here. Were a method inserted before Raw, slot 8 would hold another
  // function.
  EXPECT_EQ(reinterpret_cast<RawFn>(vtable[8])(probe, nullptr, 10, 1, nullptr, nullptr), 11u);
  probe->Release();
}

// An enum travels as 4 bytes; every value that arrives, also one that no
// enumerator names (flags, a newer peer's value, a negative one), is a value
// of the generated enum that can be stored, read and passed on unchanged.
TEST(GeneratedHeader, AnEnumHoldsEveryValueOfItsFourBytes) {
  static_assert(sizeof(ProbeState) == 4);
  const uint32_t arriving[] = {0u, 0x11u, 0x20u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu};
  for (uint32_t wire : arriving) {
    ProbeState received;
    // Copying the bytes mirrors how a value arrives from outside: no enumerator is named and no
    // conversion is applied.
    std::memcpy(&received, &wire, sizeof received);
    // The volatile copy forces a real store and reload, so the comparisons below cannot be folded
    // from what the compiler knows about the value.
    volatile ProbeState stored = received;
    const ProbeState read = stored;
    const ProbeState* passed = &read;
    EXPECT_EQ(static_cast<uint32_t>(*passed), wire);
    EXPECT_EQ(read == ProbeFlags, wire == 0x11u) << wire;
    // Checks that the enum is signed. 0x80000000 must widen to a negative 64-bit number; with an
    // unsigned underlying type it would widen to 2147483648 and fail, while 0x7FFFFFFF stays
    // positive either way.
    EXPECT_EQ(static_cast<int64_t>(read) < 0, wire >= 0x80000000u) << wire;
  }
}

// ---- run time: the type library

class ProbeLibrary : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture object, so every test loads the library itself. A fatal
  // failure here makes gtest skip the test body, and the bodies can therefore use lib_ without
  // checking it.
  void SetUp() override {
    ASSERT_EQ(LoadTypeLib(u"probe_automation.tlb", lib_.out()), S_OK);
  }

  // For a dual interface this yields the dispatch view; the interface view has to be reached from
  // there. EXPECT is used because ASSERT expands to a bare return, which a function with a result
  // cannot contain.
  Ref<ITypeInfo> Info(const GUID& guid) {
    Ref<ITypeInfo> info;
    EXPECT_EQ(lib_->GetTypeInfoOfGuid(guid, info.out()), S_OK);
    return info;
  }
  // An HREFTYPE has meaning only for the type information that issued it, so from must be the
  // object that href was obtained from.
  Ref<ITypeInfo> RefInfo(ITypeInfo* from, HREFTYPE href) {
    Ref<ITypeInfo> info;
    EXPECT_EQ(from->GetRefTypeInfo(href, info.out()), S_OK);
    return info;
  }
  // Without a memid the name of the type itself is returned, since MEMBERID_NIL addresses the type
  // and not one of its members.
  static std::string NameOf(ITypeInfo* info, MEMBERID memid = MEMBERID_NIL) {
    Bstr name;
    EXPECT_EQ(info->GetDocumentation(memid, name.out(), nullptr, nullptr, nullptr), S_OK);
    return Narrow(name.str());
  }
  // A copy of the TYPEATTR fields the tests compare. It is filled by position in AttrOf, so the
  // member order here and the initializer there must change together.
  struct Attr {
    TYPEKIND kind;
    WORD funcs, vars, impls, vft, flags, major, minor;
    ULONG size;
  };
  static Attr AttrOf(ITypeInfo* info) {
    TYPEATTR* a = nullptr;
    EXPECT_EQ(info->GetTypeAttr(&a), S_OK);
    Attr r{a->typekind,     a->cFuncs,       a->cVars,        a->cImplTypes,    a->cbSizeVft,
           a->wTypeFlags,   a->wMajorVerNum, a->wMinorVerNum, a->cbSizeInstance};
    // The TYPEATTR belongs to the type information and must not be read after this call, which is
    // why the fields are copied out first.
    info->ReleaseTypeAttr(a);
    return r;
  }
  // The vartypes of a typedesc chain, outermost first.
  static std::vector<VARTYPE> Chain(const TYPEDESC& t) {
    std::vector<VARTYPE> out;
    const TYPEDESC* p = &t;
    while (true) {
      out.push_back(p->vt);
      // The descriptor holds a union, and vt decides which member is valid: pointers and safe
      // arrays link through lptdesc, fixed arrays through lpadesc. Any other vt ends the walk. A
      // returned array of strings thus gives {VT_PTR, VT_SAFEARRAY, VT_BSTR}.
      if (p->vt == VT_PTR || p->vt == VT_SAFEARRAY)
        p = p->lptdesc;
      else if (p->vt == VT_CARRAY)
        p = &p->lpadesc->tdescElem;
      else
        break;
    }
    return out;
  }

  Ref<ITypeLib> lib_;
};

TEST_F(ProbeLibrary, LibraryAttributesAndDocumentation) {
  TLIBATTR* a = nullptr;
  ASSERT_EQ(lib_->GetLibAttr(&a), S_OK);
  EXPECT_EQ(a->guid, LIBID_ProbeAutomationLib);
  EXPECT_EQ(a->wMajorVerNum, 2);
  EXPECT_EQ(a->wMinorVerNum, 3);
  EXPECT_EQ(a->syskind, SYS_WIN64);
  lib_->ReleaseTLibAttr(a);
  Bstr name, doc;
  // Index -1 asks for the documentation of the library itself, while 0 and up address its types.
  ASSERT_EQ(lib_->GetDocumentation(-1, name.out(), doc.out(), nullptr, nullptr), S_OK);
  EXPECT_EQ(Narrow(name.str()), "ProbeAutomationLib");
  EXPECT_EQ(Narrow(doc.str()), "Probe Automation Library");

  // Everything the library block names or uses, each once.
  std::set<std::string> names;
  for (UINT i = 0; i < lib_->GetTypeInfoCount(); ++i) {
    Bstr n;
    ASSERT_EQ(lib_->GetDocumentation(static_cast<INT>(i), n.out(), nullptr, nullptr, nullptr), S_OK);
    names.insert(Narrow(n.str()));
  }
  EXPECT_EQ(names, (std::set<std::string>{"DProbeEvents", "Probe", "IProbeItem2", "IProbeItem", "ProbePoint",
                                          "ProbeState", "IProbeList", "ProbeCookie", "IProbeBase"}));
  // Index 99 lies past the last type, and both index-based queries must report that in the same
  // way.
  EXPECT_EQ(lib_->GetDocumentation(99, name.out(), nullptr, nullptr, nullptr), TYPE_E_ELEMENTNOTFOUND);
  Ref<ITypeInfo> none;
  EXPECT_EQ(lib_->GetTypeInfo(99, none.out()), TYPE_E_ELEMENTNOTFOUND);
  // IStream has a valid GUID known to the header, but it is not a type of this library, so the
  // lookup by GUID finds nothing.
  EXPECT_EQ(lib_->GetTypeInfoOfGuid(IID_IStream, none.out()), TYPE_E_ELEMENTNOTFOUND);

  BOOL found = FALSE;
  // This has to be a writable array and not a pointer to a literal, because a match overwrites it
  // with the spelling stored in the library.
  OLECHAR scale[] = u"SCALE";
  EXPECT_EQ(lib_->IsName(scale, 0, &found), S_OK);
  EXPECT_TRUE(found);
  EXPECT_EQ(std::u16string(scale), u"Scale") << "the buffer takes the library's spelling";
  OLECHAR level[] = u"level";
  ITypeInfo* infos[4] = {};
  MEMBERID ids[4] = {};
  // In and out: it passes in the capacity of the two arrays and returns the number of matches
  // written.
  USHORT count = 4;
  ASSERT_EQ(lib_->FindName(level, 0, infos, ids, &count), S_OK);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(ids[0], 1);
  EXPECT_EQ(std::u16string(level), u"Level");
  EXPECT_EQ(NameOf(infos[0]), "DProbeEvents");
  // FindName hands out a counted reference in a raw pointer array, so no Ref releases it and the
  // test has to.
  infos[0]->Release();
  OLECHAR nothing[] = u"NoSuchName";
  EXPECT_EQ(lib_->IsName(nothing, 0, &found), S_OK);
  EXPECT_FALSE(found);
}

TEST_F(ProbeLibrary, DualInterfaceHasDispatchAndInterfaceViews) {
  Ref<ITypeInfo> disp = Info(IID_IProbeItem);
  Attr a = AttrOf(disp.get());
  EXPECT_EQ(a.kind, TKIND_DISPATCH);
  // The dispatch view is flattened: 3 functions of IUnknown and 4 of IDispatch come before the 9
  // of its own. The interface view below counts only those 9.
  EXPECT_EQ(a.funcs, 7 + 9);
  EXPECT_EQ(a.impls, 1);
  EXPECT_TRUE(a.flags & TYPEFLAG_FDUAL);
  EXPECT_TRUE(a.flags & TYPEFLAG_FDISPATCHABLE);
  // The kind can be asked from the library by index or read from the type's own attributes; both
  // must agree for every type.
  for (UINT i = 0; i < lib_->GetTypeInfoCount(); ++i) {
    TYPEKIND kind;
    ASSERT_EQ(lib_->GetTypeInfoType(i, &kind), S_OK);
    Ref<ITypeInfo> info;
    ASSERT_EQ(lib_->GetTypeInfo(i, info.out()), S_OK);
    EXPECT_EQ(kind, AttrOf(info.get()).kind);
  }

  HREFTYPE base = 0;
  ASSERT_EQ(disp->GetRefTypeOfImplType(0, &base), S_OK);
  EXPECT_EQ(NameOf(RefInfo(disp.get(), base).get()), "IDispatch");

  HREFTYPE vtbl = 0;
  // Index -1 is the special request for the interface half of a dual interface. The returned
  // handle is then resolved like any other.
  ASSERT_EQ(disp->GetRefTypeOfImplType(static_cast<UINT>(-1), &vtbl), S_OK);
  Ref<ITypeInfo> iface = RefInfo(disp.get(), vtbl);
  Attr ia = AttrOf(iface.get());
  EXPECT_EQ(ia.kind, TKIND_INTERFACE);
  EXPECT_EQ(ia.funcs, 9);
  // The table size covers inherited slots too: 3 + 4 + 9 = 16, although only 9 functions are
  // listed.
  EXPECT_EQ(ia.vft, 16 * sizeof(void*));
  EXPECT_EQ(NameOf(iface.get()), "IProbeItem");
  HREFTYPE none;
  // The link runs one way: the interface view does not lead back to the dispatch view through -1.
  EXPECT_EQ(iface->GetRefTypeOfImplType(static_cast<UINT>(-1), &none), TYPE_E_ELEMENTNOTFOUND);

  // The first seven functions of the dispatch view are IUnknown's and
  // IDispatch's, restricted.
  const char* inherited[] = {"QueryInterface", "AddRef", "Release", "GetTypeInfoCount",
                             "GetTypeInfo", "GetIDsOfNames", "Invoke"};
  for (UINT i = 0; i < 7; ++i) {
    FUNCDESC* f = nullptr;
    ASSERT_EQ(disp->GetFuncDesc(i, &f), S_OK);
    EXPECT_EQ(NameOf(disp.get(), f->memid), inherited[i]);
    // For the inherited functions index and slot coincide, from QueryInterface at 0 to Invoke at
    // 6.
    EXPECT_EQ(f->oVft, static_cast<SHORT>(i * sizeof(void*)));
    EXPECT_TRUE(f->wFuncFlags & FUNCFLAG_FRESTRICTED);
    EXPECT_EQ(f->funckind, FUNC_DISPATCH);
    disp->ReleaseFuncDesc(f);
  }

  // Dispatch view of [propget] Value: the retval is the result.
  FUNCDESC* get = nullptr;
  // Index 7 is the first function after the seven inherited ones.
  ASSERT_EQ(disp->GetFuncDesc(7, &get), S_OK);
  EXPECT_EQ(get->memid, 1);
  EXPECT_EQ(get->invkind, INVOKE_PROPERTYGET);
  // In the interface view this getter has one parameter, {VT_PTR, VT_I4}. Here that parameter is
  // gone and its pointee, VT_I4, has become the result type.
  EXPECT_EQ(get->cParams, 0);
  EXPECT_EQ(Chain(get->elemdescFunc.tdesc), (std::vector<VARTYPE>{VT_I4}));
  disp->ReleaseFuncDesc(get);

  // Dispatch view of Optional: the [lcid] parameter is left out, the
  // HRESULT result becomes void.
  FUNCDESC* optional = nullptr;
  // Optional is the ninth own function, so its dispatch index is 7 + 8 = 15. Of its two parameters
  // only the VARIANT remains.
  ASSERT_EQ(disp->GetFuncDesc(7 + 8, &optional), S_OK);
  EXPECT_EQ(NameOf(disp.get(), optional->memid), "Optional");
  ASSERT_EQ(optional->cParams, 1);
  EXPECT_EQ(optional->lprgelemdescParam[0].paramdesc.wParamFlags, PARAMFLAG_FIN | PARAMFLAG_FOPT);
  EXPECT_EQ(Chain(optional->elemdescFunc.tdesc), (std::vector<VARTYPE>{VT_VOID}));
  disp->ReleaseFuncDesc(optional);
}

// One expected function. params holds one Chain result per parameter, and flags runs parallel to
// it, so both vectors need the same length.
struct FuncCase {
  const char* name;
  INVOKEKIND invkind;
  MEMBERID memid;  // 0x7FFFFFFF: not checked
  // Counted from the start of the whole vtable, inherited slots included, and multiplied by the
  // pointer size for oVft: slot 7 becomes offset 56 with 8-byte pointers.
  int slot;
  std::vector<std::vector<VARTYPE>> params;
  std::vector<USHORT> flags;
  std::vector<VARTYPE> result;
  WORD funcflags;
};

TEST_F(ProbeLibrary, InterfaceViewFunctionsSlotsTypesAndFlags) {
  Ref<ITypeInfo> disp = Info(IID_IProbeItem);
  HREFTYPE vtbl = 0;
  ASSERT_EQ(disp->GetRefTypeOfImplType(static_cast<UINT>(-1), &vtbl), S_OK);
  Ref<ITypeInfo> iface = RefInfo(disp.get(), vtbl);
  constexpr USHORT kIn = PARAMFLAG_FIN, kOut = PARAMFLAG_FOUT, kRet = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;
  const MEMBERID kAny = 0x7FFFFFFF;
  // The row position is the function index in the interface view, and slot is that index plus 7. A
  // row for a new method has to go where the method stands in the interface.
  const std::vector<FuncCase> cases = {
      {"Value", INVOKE_PROPERTYGET, 1, 7, {{VT_PTR, VT_I4}}, {kRet}, {VT_HRESULT}, 0},
      {"Value", INVOKE_PROPERTYPUT, 1, 8, {{VT_I4}}, {kIn}, {VT_HRESULT}, 0},
      {"Name", INVOKE_PROPERTYGET, 0, 9, {{VT_PTR, VT_BSTR}}, {kRet}, {VT_HRESULT}, 0},
      {"Scale", INVOKE_FUNC, 2, 10,
       {{VT_R8}, {VT_I4}, {VT_BSTR}, {VT_PTR, VT_VARIANT}},
       {kIn, kIn | PARAMFLAG_FOPT | PARAMFLAG_FHASDEFAULT, kIn | PARAMFLAG_FOPT | PARAMFLAG_FHASDEFAULT, kRet},
       {VT_HRESULT}, 0},
      {"Move", INVOKE_FUNC, kAny, 11,
       {{VT_PTR, VT_USERDEFINED}, {VT_USERDEFINED}, {VT_PTR, VT_BOOL}}, {kIn, kIn, kIn | kOut}, {VT_HRESULT}, 0},
      {"Secret", INVOKE_FUNC, kAny, 12, {{VT_DATE}, {VT_CY}, {VT_DECIMAL}}, {kIn, kIn, kIn}, {VT_HRESULT},
       FUNCFLAG_FHIDDEN | FUNCFLAG_FRESTRICTED},
      {"Link", INVOKE_PROPERTYPUTREF, 5, 13, {{VT_DISPATCH}}, {kIn}, {VT_HRESULT}, 0},
      {"Values", INVOKE_FUNC, kAny, 14, {{VT_SAFEARRAY, VT_I4}, {VT_PTR, VT_SAFEARRAY, VT_BSTR}}, {kIn, kRet},
       {VT_HRESULT}, 0},
      {"Optional", INVOKE_FUNC, kAny, 15, {{VT_VARIANT}, {VT_I4}}, {kIn | PARAMFLAG_FOPT, kIn | PARAMFLAG_FLCID},
       {VT_HRESULT}, 0},
  };
  // Fatal on purpose: the loop pairs rows with functions by index, so a differing count would make
  // the later comparisons meaningless.
  ASSERT_EQ(AttrOf(iface.get()).funcs, cases.size());
  for (UINT i = 0; i < cases.size(); ++i) {
    const FuncCase& c = cases[i];
    // Adds the method name to every failure message in this iteration.
    SCOPED_TRACE(c.name);
    FUNCDESC* f = nullptr;
    ASSERT_EQ(iface->GetFuncDesc(i, &f), S_OK);
    EXPECT_EQ(NameOf(iface.get(), f->memid), c.name);
    EXPECT_EQ(f->invkind, c.invkind);
    if (c.memid != kAny) {
      EXPECT_EQ(f->memid, c.memid);
    }
    EXPECT_EQ(f->oVft, static_cast<SHORT>(c.slot * sizeof(void*)));
    EXPECT_EQ(f->funckind, FUNC_PUREVIRTUAL);
    EXPECT_EQ(f->callconv, CC_STDCALL);
    EXPECT_EQ(f->wFuncFlags, c.funcflags);
    EXPECT_EQ(Chain(f->elemdescFunc.tdesc), c.result);
    // Must stop the test on a mismatch, because the loop below indexes lprgelemdescParam with the
    // expected count.
    ASSERT_EQ(f->cParams, static_cast<SHORT>(c.params.size()));
    for (size_t p = 0; p < c.params.size(); ++p) {
      EXPECT_EQ(Chain(f->lprgelemdescParam[p].tdesc), c.params[p]) << "parameter " << p;
      EXPECT_EQ(f->lprgelemdescParam[p].paramdesc.wParamFlags, c.flags[p]) << "parameter " << p;
    }
    iface->ReleaseFuncDesc(f);
  }
  // Methods without id() get distinct generated DISPIDs.
  std::set<MEMBERID> ids;
  // These indexes are Move, Secret, Values and Optional, the rows marked kAny above. The set keeps
  // equal values once, so a size of 4 proves the ids differ.
  for (UINT i : {4u, 5u, 7u, 8u}) {
    FUNCDESC* f = nullptr;
    ASSERT_EQ(iface->GetFuncDesc(i, &f), S_OK);
    ids.insert(f->memid);
    iface->ReleaseFuncDesc(f);
  }
  EXPECT_EQ(ids.size(), 4u);
  FUNCDESC* f = nullptr;
  // Index 9 is one past the last function. The out pointer must be null after the failure, as
  // there is no description to release.
  EXPECT_EQ(iface->GetFuncDesc(9, &f), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(f, nullptr);
}

TEST_F(ProbeLibrary, DefaultValuesAndUserDefinedTypes) {
  Ref<ITypeInfo> disp = Info(IID_IProbeItem);
  HREFTYPE vtbl = 0;
  ASSERT_EQ(disp->GetRefTypeOfImplType(static_cast<UINT>(-1), &vtbl), S_OK);
  Ref<ITypeInfo> iface = RefInfo(disp.get(), vtbl);

  FUNCDESC* scale = nullptr;
  // Index 3 is Scale, at slot 10 of the vtable.
  ASSERT_EQ(iface->GetFuncDesc(3, &scale), S_OK);
  // Points into the FUNCDESC, so the defaults have to be compared before ReleaseFuncDesc. A
  // parameter without a default, like the first one, has null here.
  const PARAMDESCEX* times = scale->lprgelemdescParam[1].paramdesc.pparamdescex;
  ASSERT_NE(times, nullptr);
  EXPECT_EQ(times->varDefaultValue.vt, VT_I4);
  EXPECT_EQ(times->varDefaultValue.lVal, 2);
  const PARAMDESCEX* note = scale->lprgelemdescParam[2].paramdesc.pparamdescex;
  ASSERT_NE(note, nullptr);
  ASSERT_EQ(note->varDefaultValue.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(note->varDefaultValue.bstrVal), u"none");
  EXPECT_EQ(scale->lprgelemdescParam[0].paramdesc.pparamdescex, nullptr);
  iface->ReleaseFuncDesc(scale);

  FUNCDESC* move = nullptr;
  ASSERT_EQ(iface->GetFuncDesc(4, &move), S_OK);
  // The first parameter is a pointer to the record, so its type handle sits one level down in
  // lptdesc. The second passes the enum by value and carries the handle directly. Both are
  // resolved before the description is released.
  Ref<ITypeInfo> point = RefInfo(iface.get(), move->lprgelemdescParam[0].tdesc.lptdesc->hreftype);
  Ref<ITypeInfo> state = RefInfo(iface.get(), move->lprgelemdescParam[1].tdesc.hreftype);
  iface->ReleaseFuncDesc(move);

  Attr pa = AttrOf(point.get());
  EXPECT_EQ(pa.kind, TKIND_RECORD);
  EXPECT_EQ(pa.size, sizeof(ProbePoint));
  ASSERT_EQ(pa.vars, 5);
  struct Member {
    const char* name;
    ULONG offset;
    std::vector<VARTYPE> type;
  } members[] = {{"x", offsetof(ProbePoint, x), {VT_I4}},
                 {"y", offsetof(ProbePoint, y), {VT_I2}},
                 {"weight", offsetof(ProbePoint, weight), {VT_R8}},
                 {"label", offsetof(ProbePoint, label), {VT_BSTR}},
                 {"tag", offsetof(ProbePoint, tag), {VT_CARRAY, VT_UI1}}};
  for (UINT i = 0; i < 5; ++i) {
    VARDESC* v = nullptr;
    ASSERT_EQ(point->GetVarDesc(i, &v), S_OK);
    EXPECT_EQ(NameOf(point.get(), v->memid), members[i].name);
    EXPECT_EQ(v->varkind, VAR_PERINSTANCE);
    // The expected offset comes from the C++ compiler through offsetof, so this proves that the
    // library and the generated header agree on the layout, padding included.
    EXPECT_EQ(v->oInst, members[i].offset) << members[i].name;
    EXPECT_EQ(Chain(v->elemdescVar.tdesc), members[i].type);
    // Chain records only that a fixed array is present, not its bounds, so the single dimension
    // and the 6 elements are checked separately.
    if (v->elemdescVar.tdesc.vt == VT_CARRAY) {
      EXPECT_EQ(v->elemdescVar.tdesc.lpadesc->cDims, 1);
      EXPECT_EQ(v->elemdescVar.tdesc.lpadesc->rgbounds[0].cElements, 6u);
    }
    point->ReleaseVarDesc(v);
  }

  Attr sa = AttrOf(state.get());
  EXPECT_EQ(sa.kind, TKIND_ENUM);
  ASSERT_EQ(sa.vars, 4);
  // Listed in the order the library returns them. The values have gaps, so a reader that numbered
  // enumerators by position would fail at ProbeRunning.
  const std::pair<const char*, LONG> values[] = {
      {"ProbeIdle", 0}, {"ProbeRunning", 2}, {"ProbeStopped", 3}, {"ProbeFlags", 0x11}};
  for (UINT i = 0; i < 4; ++i) {
    VARDESC* v = nullptr;
    ASSERT_EQ(state->GetVarDesc(i, &v), S_OK);
    EXPECT_EQ(v->varkind, VAR_CONST);
    EXPECT_EQ(NameOf(state.get(), v->memid), values[i].first);
    // lVal is one member of a union, so the variant type is settled before it is read.
    ASSERT_EQ(v->lpvarValue->vt, VT_I4);
    EXPECT_EQ(v->lpvarValue->lVal, values[i].second);
    state->ReleaseVarDesc(v);
  }
  Bstr doc;
  ASSERT_EQ(state->GetDocumentation(MEMBERID_NIL, nullptr, doc.out(), nullptr, nullptr), S_OK);
  EXPECT_EQ(Narrow(doc.str()), "Item states");
}

TEST_F(ProbeLibrary, NamesAndIdsCaseInsensitive) {
  Ref<ITypeInfo> disp = Info(IID_IProbeItem);
  OLECHAR scale[] = u"sCaLe", times[] = u"TIMES", note[] = u"Note", bogus[] = u"bogus", value[] = u"value";
  // The first name is the member and the rest are its parameters. The member yields its DISPID,
  // the parameters their positions: factor is 0, times 1, note 2. That ids[0] and ids[2] are both
  // 2 is a coincidence.
  LPOLESTR names[] = {scale, times, note};
  MEMBERID ids[3] = {};
  ASSERT_EQ(disp->GetIDsOfNames(names, 3, ids), S_OK);
  EXPECT_EQ(ids[0], 2);
  EXPECT_EQ(ids[1], 1);
  EXPECT_EQ(ids[2], 2);

  LPOLESTR with_bogus[] = {scale, bogus};
  // An unknown parameter name fails the call but not the whole answer: the known member keeps its
  // id and only the unknown entry becomes MEMBERID_NIL.
  EXPECT_EQ(disp->GetIDsOfNames(with_bogus, 2, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], 2);
  EXPECT_EQ(ids[1], MEMBERID_NIL);
  LPOLESTR unknown[] = {bogus};
  EXPECT_EQ(disp->GetIDsOfNames(unknown, 1, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], MEMBERID_NIL);
  LPOLESTR prop[] = {value};
  ASSERT_EQ(disp->GetIDsOfNames(prop, 1, ids), S_OK);
  // Getter and setter of Value share DISPID 1, so one name gives one id.
  EXPECT_EQ(ids[0], 1);

  // GetNames: the dispatch view drops the retval, the interface view has it.
  BSTR got[8] = {};
  UINT count = 0;
  // The member name comes first, then the parameters in order. The result parameter is left out in
  // this view, so four names come back.
  ASSERT_EQ(disp->GetNames(2, got, 8, &count), S_OK);
  std::vector<std::string> seen;
  for (UINT i = 0; i < count; ++i) {
    seen.push_back(Narrow(std::u16string(got[i])));
    // The caller owns each returned BSTR and frees it after copying.
    SysFreeString(got[i]);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Scale", "factor", "times", "note"}));
  // With room for two, the list is cut after "factor" and still succeeds. count tells how many
  // strings were written and hence how many to free.
  ASSERT_EQ(disp->GetNames(2, got, 2, &count), S_OK);
  EXPECT_EQ(count, 2u);
  SysFreeString(got[0]);
  SysFreeString(got[1]);
  EXPECT_EQ(disp->GetNames(12345, got, 8, &count), TYPE_E_ELEMENTNOTFOUND);

  Bstr doc;
  ASSERT_EQ(disp->GetDocumentation(1, nullptr, doc.out(), nullptr, nullptr), S_OK);
  EXPECT_EQ(Narrow(doc.str()), "The item's value");
}

TEST_F(ProbeLibrary, PlainInterfaceAndArrayLinks) {
  Ref<ITypeInfo> list = Info(IID_IProbeList);
  Attr a = AttrOf(list.get());
  EXPECT_EQ(a.kind, TKIND_INTERFACE);
  EXPECT_EQ(a.funcs, 7);
  // 3 slots of IUnknown plus 7 of its own; without IDispatch there is nothing in between.
  EXPECT_EQ(a.vft, 10 * sizeof(void*));
  HREFTYPE href;
  // A plain interface has no second view, so the special index fails. Index 0 gives its base as
  // usual.
  EXPECT_EQ(list->GetRefTypeOfImplType(static_cast<UINT>(-1), &href), TYPE_E_ELEMENTNOTFOUND);
  ASSERT_EQ(list->GetRefTypeOfImplType(0, &href), S_OK);
  EXPECT_EQ(NameOf(RefInfo(list.get(), href).get()), "IUnknown");

  // One row per function in slot order, so row i sits at vtable slot 3 + i. The ProbeList class
  // above implements the same seven methods.
  const std::vector<std::vector<std::vector<VARTYPE>>> params = {
      {{VT_PTR, VT_UI4}},
      {{VT_UI4}, {VT_PTR, VT_PTR, VT_USERDEFINED}},
      {{VT_UI4}, {VT_PTR, VT_I4}, {VT_PTR, VT_UI2}},
      {{VT_PTR, VT_UNKNOWN}},
      {{VT_UI4}, {VT_PTR, VT_UI1}, {VT_PTR, VT_I8}},
      {{VT_PTR, VT_VOID}, {VT_INT}, {VT_UINT}, {VT_LPWSTR}, {VT_LPSTR}},
      {{VT_PTR, VT_USERDEFINED}},
  };
  for (UINT i = 0; i < params.size(); ++i) {
    FUNCDESC* f = nullptr;
    ASSERT_EQ(list->GetFuncDesc(i, &f), S_OK);
    EXPECT_EQ(f->oVft, static_cast<SHORT>((3 + i) * sizeof(void*)));
    ASSERT_EQ(f->cParams, static_cast<SHORT>(params[i].size()));
    for (size_t p = 0; p < params[i].size(); ++p) EXPECT_EQ(Chain(f->lprgelemdescParam[p].tdesc), params[i][p]);
    if (i == 1) {
      // IProbeItem** is a pointer to a pointer to a user-defined type, hence two lptdesc steps
      // before the type handle.
      Ref<ITypeInfo> item = RefInfo(list.get(), f->lprgelemdescParam[1].tdesc.lptdesc->lptdesc->hreftype);
      EXPECT_EQ(NameOf(item.get()), "IProbeItem");
    }
    if (i == 5) {
      // Raw returns its number directly, so the result type is VT_UI4 and not VT_HRESULT.
      EXPECT_EQ(Chain(f->elemdescFunc.tdesc), (std::vector<VARTYPE>{VT_UI4}));
    }
    if (i == 6) {
      // typedef long ProbeCookie: an alias of VT_I4.
      Ref<ITypeInfo> alias = RefInfo(list.get(), f->lprgelemdescParam[0].tdesc.lptdesc->hreftype);
      EXPECT_EQ(NameOf(alias.get()), "ProbeCookie");
      TYPEATTR* ta = nullptr;
      ASSERT_EQ(alias->GetTypeAttr(&ta), S_OK);
      EXPECT_EQ(ta->typekind, TKIND_ALIAS);
      // An alias is a type of its own that stores its target in tdescAlias; callers that need the
      // underlying type have to follow it.
      EXPECT_EQ(ta->tdescAlias.vt, VT_I4);
      EXPECT_EQ(ta->cbSizeInstance, 4u);
      alias->ReleaseTypeAttr(ta);
    }
    list->ReleaseFuncDesc(f);
  }

  // size_is / length_is and slots as a generic proxy reads them.
  zyl::platform::TypeInfoView view;
  // FUNCDESC has no field for array sizes, so these are read from the view's own function records.
  ASSERT_TRUE(zyl::platform::GetTypeInfoView(list.get(), &view));
  const auto& fill = (*view.funcs)[2];
  EXPECT_EQ(fill.slot, 5);
  // size_is and length_is hold the index of the parameter that carries the count. values is
  // parameter 1 of Fill and is sized by parameter 0, count, which itself has no size and so has
  // kNoParamIndex.
  EXPECT_EQ(fill.params[1].size_is, 0);
  EXPECT_EQ(fill.params[1].length_is, 0);
  EXPECT_EQ(fill.params[0].size_is, zyl::platform::tlb::kNoParamIndex);
  // Function 4 is Buffer: its byte pointer is sized by parameter 0 as well.
  EXPECT_EQ((*view.funcs)[4].params[1].size_is, 0);
}

TEST_F(ProbeLibrary, DerivedDualInterfaceChainsToItsBase) {
  Ref<ITypeInfo> disp = Info(IID_IProbeItem2);
  Attr a = AttrOf(disp.get());
  EXPECT_EQ(a.kind, TKIND_DISPATCH);
  // The flattened dispatch view also takes in the base interface: 7 inherited from IUnknown and
  // IDispatch, 9 from IProbeItem, 1 of its own.
  EXPECT_EQ(a.funcs, 7 + 9 + 1);
  EXPECT_EQ(a.major, 1);
  EXPECT_EQ(a.minor, 2);
  HREFTYPE vtbl;
  ASSERT_EQ(disp->GetRefTypeOfImplType(static_cast<UINT>(-1), &vtbl), S_OK);
  Ref<ITypeInfo> iface = RefInfo(disp.get(), vtbl);
  FUNCDESC* reset = nullptr;
  ASSERT_EQ(iface->GetFuncDesc(0, &reset), S_OK);
  // The base occupies slots 0 to 15, so the first added method lands on slot 16 even though it is
  // function 0 of this view.
  EXPECT_EQ(reset->oVft, static_cast<SHORT>(16 * sizeof(void*)));
  EXPECT_EQ(reset->memid, 10);
  iface->ReleaseFuncDesc(reset);
  HREFTYPE base;
  ASSERT_EQ(iface->GetRefTypeOfImplType(0, &base), S_OK);
  Ref<ITypeInfo> base_info = RefInfo(iface.get(), base);
  EXPECT_EQ(NameOf(base_info.get()), "IProbeItem");
  // From an interface view the base is an interface view too, with 9 functions instead of the 16
  // of the dispatch view.
  EXPECT_EQ(AttrOf(base_info.get()).kind, TKIND_INTERFACE);
  EXPECT_EQ(AttrOf(base_info.get()).funcs, 9);

  Ref<ITypeLib> containing;
  // Starts out of range, so if the call left it unwritten the GetTypeInfo below would fail instead
  // of finding some type by luck.
  UINT index = 99;
  ASSERT_EQ(disp->GetContainingTypeLib(containing.out(), &index), S_OK);
  EXPECT_EQ(containing.get(), lib_.get());
  Ref<ITypeInfo> same;
  ASSERT_EQ(lib_->GetTypeInfo(index, same.out()), S_OK);
  EXPECT_EQ(NameOf(same.get()), "IProbeItem2");
}

TEST_F(ProbeLibrary, DispinterfaceAndCoclass) {
  Ref<ITypeInfo> events = Info(DIID_DProbeEvents);
  Attr a = AttrOf(events.get());
  EXPECT_EQ(a.kind, TKIND_DISPATCH);
  // A dispinterface lists just its own functions, without the seven that the dispatch view of a
  // dual interface puts first.
  EXPECT_EQ(a.funcs, 2);
  EXPECT_EQ(a.vars, 2);
  HREFTYPE href;
  EXPECT_EQ(events->GetRefTypeOfImplType(static_cast<UINT>(-1), &href), TYPE_E_ELEMENTNOTFOUND);
  ASSERT_EQ(events->GetRefTypeOfImplType(0, &href), S_OK);
  EXPECT_EQ(NameOf(RefInfo(events.get(), href).get()), "IDispatch");

  VARDESC* v = nullptr;
  // Properties of a dispinterface are variables, indexed apart from the functions. Index and
  // DISPID differ: variable 1 has id 2, and function 1 below has id 4.
  ASSERT_EQ(events->GetVarDesc(1, &v), S_OK);
  EXPECT_EQ(v->memid, 2);
  EXPECT_EQ(v->varkind, VAR_DISPATCH);
  EXPECT_EQ(v->wVarFlags, VARFLAG_FREADONLY);
  EXPECT_EQ(Chain(v->elemdescVar.tdesc), (std::vector<VARTYPE>{VT_BSTR}));
  events->ReleaseVarDesc(v);
  FUNCDESC* f = nullptr;
  ASSERT_EQ(events->GetFuncDesc(1, &f), S_OK);
  EXPECT_EQ(f->memid, 4);
  EXPECT_EQ(f->funckind, FUNC_DISPATCH);
  EXPECT_EQ(Chain(f->elemdescFunc.tdesc), (std::vector<VARTYPE>{VT_BOOL}));
  EXPECT_EQ(Chain(f->lprgelemdescParam[0].tdesc), (std::vector<VARTYPE>{VT_PTR, VT_VARIANT}));
  events->ReleaseFuncDesc(f);
  OLECHAR level[] = u"LEVEL";
  LPOLESTR names[] = {level};
  MEMBERID id = 0;
  ASSERT_EQ(events->GetIDsOfNames(names, 1, &id), S_OK);
  EXPECT_EQ(id, 1);

  Ref<ITypeInfo> probe = Info(CLSID_Probe);
  Attr ca = AttrOf(probe.get());
  EXPECT_EQ(ca.kind, TKIND_COCLASS);
  EXPECT_TRUE(ca.flags & TYPEFLAG_FCANCREATE);
  ASSERT_EQ(ca.impls, 3);
  // In the order of the coclass. There are two defaults, one among the implemented interfaces and
  // one among the event sources.
  const std::pair<const char*, INT> impls[] = {{"IProbeItem2", IMPLTYPEFLAG_FDEFAULT},
                                               {"IProbeList", 0},
                                               {"DProbeEvents", IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE}};
  for (UINT i = 0; i < 3; ++i) {
    // Set to a value that no row expects, so a call that succeeds without writing it is noticed.
    INT flags = -1;
    ASSERT_EQ(probe->GetImplTypeFlags(i, &flags), S_OK);
    EXPECT_EQ(flags, impls[i].second);
    ASSERT_EQ(probe->GetRefTypeOfImplType(i, &href), S_OK);
    EXPECT_EQ(NameOf(RefInfo(probe.get(), href).get()), impls[i].first);
  }
  // Index 3 is out of range too, so this fixes the order of the checks: the null pointer is
  // reported before the bad index.
  EXPECT_EQ(probe->GetImplTypeFlags(3, nullptr), E_INVALIDARG);
  INT flags;
  EXPECT_EQ(probe->GetImplTypeFlags(3, &flags), TYPE_E_ELEMENTNOTFOUND);
}

TEST_F(ProbeLibrary, ImportedInterfaceIsCopiedIntoTheLibrary) {
  Ref<ITypeInfo> base = Info(IID_IProbeBase);
  Attr a = AttrOf(base.get());
  EXPECT_EQ(a.kind, TKIND_INTERFACE);
  EXPECT_EQ(a.funcs, 2);
  FUNCDESC* f = nullptr;
  ASSERT_EQ(base->GetFuncDesc(1, &f), S_OK);
  EXPECT_EQ(NameOf(base.get(), f->memid), "Name");
  // Function 1 of an interface directly on IUnknown: slot 3 + 1 = 4.
  EXPECT_EQ(f->oVft, static_cast<SHORT>(4 * sizeof(void*)));
  base->ReleaseFuncDesc(f);
}

TEST_F(ProbeLibrary, OneObjectPerTypeAndView) {
  Ref<ITypeInfo> by_guid = Info(IID_IProbeItem);
  UINT index = 0;
  Ref<ITypeLib> containing;
  ASSERT_EQ(by_guid->GetContainingTypeLib(containing.out(), &index), S_OK);
  Ref<ITypeInfo> by_index;
  ASSERT_EQ(lib_->GetTypeInfo(index, by_index.out()), S_OK);
  // Compares pointers, not contents: while a type information is alive, the lookup by GUID and the
  // one by index must return the same object.
  EXPECT_EQ(by_index.get(), by_guid.get());

  HREFTYPE vtbl = 0;
  ASSERT_EQ(by_guid->GetRefTypeOfImplType(static_cast<UINT>(-1), &vtbl), S_OK);
  Ref<ITypeInfo> view1 = RefInfo(by_guid.get(), vtbl);
  // by_index is the same object as by_guid, so the handle obtained from one is valid for the
  // other.
  Ref<ITypeInfo> view2 = RefInfo(by_index.get(), vtbl);
  EXPECT_EQ(view1.get(), view2.get());
  EXPECT_NE(view1.get(), by_guid.get()) << "the interface view is a type information of its own";

  // A description handed out through one path is released through another.
  FUNCDESC* f = nullptr;
  ASSERT_EQ(view1->GetFuncDesc(0, &f), S_OK);
  view2->ReleaseFuncDesc(f);

  // Once released, a later request makes a fresh object that works.
  view1.reset();
  view2.reset();
  // The handle outlives the view it led to, because it belongs to by_guid, which is still held.
  Ref<ITypeInfo> again = RefInfo(by_guid.get(), vtbl);
  TYPEATTR* a = nullptr;
  ASSERT_EQ(again->GetTypeAttr(&a), S_OK);
  EXPECT_EQ(a->typekind, TKIND_INTERFACE);
  again->ReleaseTypeAttr(a);
}

TEST_F(ProbeLibrary, DescriptionsFromManyThreads) {
  Ref<ITypeInfo> disp = Info(IID_IProbeItem);
  std::vector<std::thread> threads;
  // The threads share disp by reference, so they must be joined before it goes out of scope.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&disp] {
      for (int i = 0; i < 200; ++i) {
        FUNCDESC* f = nullptr;
        // The modulus walks through all 16 functions of the dispatch view, 12 full rounds and 8
        // more in 200 steps, so the threads keep asking for the same descriptions.
        ASSERT_EQ(disp->GetFuncDesc(static_cast<UINT>(i % 16), &f), S_OK);
        TYPEATTR* a = nullptr;
        ASSERT_EQ(disp->GetTypeAttr(&a), S_OK);
        EXPECT_EQ(a->cFuncs, 16);
        BSTR names[8];
        UINT count = 0;
        ASSERT_EQ(disp->GetNames(f->memid, names, 8, &count), S_OK);
        for (UINT n = 0; n < count; ++n) SysFreeString(names[n]);
        Ref<ITypeLib> lib;
        ASSERT_EQ(disp->GetContainingTypeLib(lib.out(), nullptr), S_OK);
        // Type information objects come and go while others look them up.
        Ref<ITypeInfo> other;
        // Takes the types in turn, wrapping at the count. Each Ref ends with its iteration, so an
        // object may be dropped by one thread while another asks for it.
        ASSERT_EQ(lib->GetTypeInfo(static_cast<UINT>(i) % lib->GetTypeInfoCount(), other.out()), S_OK);
        HREFTYPE href;
        // Some types have no entry 0, so a failure is accepted here and only the types that do
        // have one are followed.
        if (SUCCEEDED(other->GetRefTypeOfImplType(0, &href))) {
          Ref<ITypeInfo> base;
          ASSERT_EQ(other->GetRefTypeInfo(href, base.out()), S_OK);
        }
        // Held until the end of the iteration on purpose, so the attributes and the function
        // description stay out while the other calls run.
        disp->ReleaseTypeAttr(a);
        disp->ReleaseFuncDesc(f);
      }
    });
  }
  for (auto& t : threads) t.join();
}

TEST(LoadTypeLib, MissingAndNonLibraryFiles) {
  Ref<ITypeLib> lib;
  EXPECT_EQ(LoadTypeLib(u"/nonexistent/none.tlb", lib.out()), TYPE_E_CANTLOADLIBRARY);
  EXPECT_EQ(LoadTypeLib(u"no_such_library.tlb", lib.out()), TYPE_E_CANTLOADLIBRARY);
  // This file exists and can be read but is not a type library, so the error names the format. A
  // missing file or a directory counts as one that cannot be loaded.
  EXPECT_EQ(LoadTypeLib(u"/proc/self/status", lib.out()), TYPE_E_UNSUPFORMAT);
  EXPECT_EQ(LoadTypeLib(u"/tmp", lib.out()), TYPE_E_CANTLOADLIBRARY);
  EXPECT_EQ(LoadTypeLib(nullptr, lib.out()), E_INVALIDARG);
  // REGKIND_NONE loads the library without registering it. This is the one call here that fills
  // lib, as the last check confirms.
  EXPECT_EQ(LoadTypeLibEx(u"probe_automation.tlb", REGKIND_NONE, lib.out()), S_OK);
  EXPECT_TRUE(lib);
}

}  // namespace
