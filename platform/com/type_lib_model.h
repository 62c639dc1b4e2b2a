// The in-memory model of one type library: what LoadTypeLib builds from a
// file (see type_lib_format.h) and what the ITypeLib/ITypeInfo objects of
// type_lib.h present.
//
// The model is immutable once built and shared (std::shared_ptr<const
// LibraryModel>) by the library object and every type information handed out,
// so any thread may read it. It is also the form in which later code (the
// generic proxies and stubs) can read a method's slot, parameter types,
// directions and array links without going through FUNCDESCs.
//
// HREFTYPEs: type i of a library is referred to as i << 2; the interface view
// of a dual interface i as (i << 2) | 1; IUnknown and IDispatch of the
// standard library as kHrefStdUnknown and kHrefStdDispatch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/type_info_types.h"

namespace zyl::platform::tlb {

inline constexpr HREFTYPE kHrefStdUnknown = 0xFFFF0000u;
inline constexpr HREFTYPE kHrefStdDispatch = 0xFFFF0004u;
inline constexpr HREFTYPE kHrefInterfaceView = 1u;

inline constexpr HREFTYPE HrefOfType(size_t index) { return static_cast<HREFTYPE>(index << 2); }

// One level of a type: VT_PTR / VT_SAFEARRAY / VT_CARRAY levels are followed
// by the next node of the chain; VT_USERDEFINED carries `href`; VT_CARRAY
// carries `bounds`.
struct TypeNode {
  VARTYPE vt = VT_EMPTY;
  HREFTYPE href = 0;
  std::vector<SAFEARRAYBOUND> bounds;
};
using TypeChain = std::vector<TypeNode>;  // [0] is the outermost level

// A default value of a parameter or the value of a constant.
struct ConstValue {
  VARTYPE vt = VT_EMPTY;  // VT_EMPTY, VT_I4, VT_R8 or VT_BSTR
  std::int64_t i = 0;
  double r = 0;
  std::u16string s;
};

inline constexpr USHORT kNoParamIndex = 0xFFFF;

struct ParamModel {
  std::u16string name;
  TypeChain type;
  USHORT flags = 0;  // PARAMFLAG_*
  ConstValue default_value;
  USHORT size_is = kNoParamIndex;    // parameter holding the element count
  USHORT length_is = kNoParamIndex;  // parameter holding the transmitted count
};

struct FuncModel {
  MEMBERID memid = 0;
  FUNCKIND funckind = FUNC_PUREVIRTUAL;
  INVOKEKIND invkind = INVOKE_FUNC;
  CALLCONV callconv = CC_STDCALL;
  WORD flags = 0;        // FUNCFLAG_*
  int slot = -1;         // vtable slot (0 = QueryInterface); -1 for dispatch-only members
  std::u16string name;
  std::u16string doc;
  TypeChain result;
  std::vector<ParamModel> params;
};

struct VarModel {
  MEMBERID memid = 0;
  VARKIND varkind = VAR_PERINSTANCE;
  WORD flags = 0;  // VARFLAG_*
  ULONG offset = 0;
  std::u16string name;
  std::u16string doc;
  TypeChain type;
  ConstValue value;  // VAR_CONST
};

struct ImplType {
  HREFTYPE href = 0;
  INT flags = 0;  // IMPLTYPEFLAG_*
};

struct TypeModel {
  TYPEKIND kind = TKIND_INTERFACE;
  WORD flags = 0;  // TYPEFLAG_*
  GUID guid{};
  WORD major = 0;
  WORD minor = 0;
  std::u16string name;
  std::u16string doc;
  DWORD help_context = 0;
  ULONG size = 0;
  WORD alignment = 0;
  TypeChain alias;  // TKIND_ALIAS
  std::vector<ImplType> impls;
  std::vector<FuncModel> funcs;
  std::vector<VarModel> vars;
  // Interfaces: number of vtable slots including the bases'. Dual
  // interfaces: the functions of the whole chain as the dispatch view shows
  // them (filled by the loader).
  int vtable_slots = 0;
  std::vector<FuncModel> dispatch_funcs;
};

struct LibraryModel {
  GUID guid{};
  WORD major = 0;
  WORD minor = 0;
  LCID lcid = 0;
  SYSKIND syskind = SYS_WIN64;
  WORD flags = 0;
  std::u16string name;
  std::u16string doc;
  DWORD help_context = 0;
  std::vector<TypeModel> types;
};

// Parses and checks a whole type-library file. Fails with TYPE_E_UNSUPFORMAT
// when the file is not of this format or version, TYPE_E_INVDATAREAD when it
// is truncated, has trailing bytes, or holds a count, index, reference,
// nesting or value that is out of range. Never reads outside [data, data+size).
HRESULT ParseTypeLibrary(const std::uint8_t* data, std::size_t size, LibraryModel* out);

// The standard library (IUnknown, IDispatch and the records they use), built
// in code. Never destroyed.
const std::shared_ptr<const LibraryModel>& StandardLibraryModel();

// Resolves an href of `lib` to (library, type index, interface view?).
// Returns false when it names nothing.
struct TypeRef {
  const LibraryModel* lib = nullptr;
  size_t index = 0;
  bool interface_view = false;
};
bool ResolveHref(const LibraryModel& lib, HREFTYPE href, TypeRef* out);

}  // namespace zyl::platform::tlb
