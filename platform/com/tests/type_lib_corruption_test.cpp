// Damaged type-library files are refused with TYPE_E_INVDATAREAD or
// TYPE_E_UNSUPFORMAT and never crash the reader; whatever still loads can be
// walked completely.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/com/tests/type_lib_test_util.h"
#include "platform/com/type_lib.h"
#include "platform/com/type_lib_format.h"
#include "platform/module/module.h"

namespace {

using zyl::platform::LoadTypeLibFromMemory;
using zyl::test::Ref;
using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened yields an empty vector instead of an error. The callers therefore
// assert a minimum size first, since their loops over the bytes would otherwise pass without
// testing anything.
Bytes ProbeFile() {
  std::string path = std::string(zyl::platform::LibraryDirectory()) + "/probe_automation.tlb";
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads everything a loaded library offers, following every reference.
void WalkLibrary(ITypeLib* lib) {
  // The ASSERT macros return from this function only, so a caller carries on after a failure here,
  // although the test is already marked as failed.
  for (UINT i = 0; i < lib->GetTypeInfoCount(); ++i) {
    Ref<ITypeInfo> info;
    ASSERT_EQ(lib->GetTypeInfo(i, info.out()), S_OK);
    TYPEATTR* a = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&a), S_OK);
    for (UINT f = 0; f < a->cFuncs; ++f) {
      FUNCDESC* fd = nullptr;
      ASSERT_EQ(info->GetFuncDesc(f, &fd), S_OK);
      BSTR names[32] = {};
      UINT count = 0;
      // GetNames hands over count strings that the caller must free. At most 32 are requested,
      // matching the array.
      if (SUCCEEDED(info->GetNames(fd->memid, names, 32, &count)))
        for (UINT n = 0; n < count; ++n) SysFreeString(names[n]);
      for (SHORT p = 0; p < fd->cParams; ++p) {
        // Pointers and safe arrays both keep their element type behind lptdesc, so the loop strips
        // them until a plain type remains. A pointer to a pointer to a user type takes two steps
        // and ends at VT_USERDEFINED, where hreftype is the valid union member.
        const TYPEDESC* t = &fd->lprgelemdescParam[p].tdesc;
        while (t->vt == VT_PTR || t->vt == VT_SAFEARRAY) t = t->lptdesc;
        if (t->vt == VT_USERDEFINED) {
          Ref<ITypeInfo> ref;
          // The result is not checked, unlike that of the implemented types below: for a
          // parameter's reference the walk only requires that the call returns.
          info->GetRefTypeInfo(t->hreftype, ref.out());
        }
      }
      // Released only after the parameter loop, because t points into this descriptor.
      info->ReleaseFuncDesc(fd);
    }
    for (UINT v = 0; v < a->cVars; ++v) {
      VARDESC* vd = nullptr;
      ASSERT_EQ(info->GetVarDesc(v, &vd), S_OK);
      info->ReleaseVarDesc(vd);
    }
    for (UINT k = 0; k < a->cImplTypes; ++k) {
      HREFTYPE href;
      ASSERT_EQ(info->GetRefTypeOfImplType(k, &href), S_OK);
      Ref<ITypeInfo> ref;
      EXPECT_EQ(info->GetRefTypeInfo(href, ref.out()), S_OK);
    }
    // The counts in this structure bound all three loops above, so it has to be released last.
    info->ReleaseTypeAttr(a);
  }
}

// The two results a damaged file may produce. Any other failure code counts as a test failure.
bool IsRefusal(HRESULT hr) { return hr == TYPE_E_INVDATAREAD || hr == TYPE_E_UNSUPFORMAT; }

TEST(TypeLibCorruption, EveryTruncationIsRefused) {
  Bytes file = ProbeFile();
  ASSERT_GT(file.size(), 100u);
  // The loop stops one byte short of the full size, because the complete file is expected to load.
  for (size_t n = 0; n < file.size(); ++n) {
    // As cut off, and with the length field matching the cut so that the
    // reader runs into the end of the data.
    for (bool fix_length : {false, true}) {
      Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
      // The length field occupies bytes 12 to 15, so it can be patched only when at least 16 bytes
      // remain. For shorter cuts both passes test the same data.
      if (fix_length && n >= 16) {
        std::uint32_t len = static_cast<std::uint32_t>(n);
        std::memcpy(cut.data() + 12, &len, 4);
      }
      Ref<ITypeLib> lib;
      HRESULT hr = LoadTypeLibFromMemory(cut.data(), cut.size(), lib.out());
      ASSERT_TRUE(IsRefusal(hr)) << "length " << n << " hr " << std::hex << hr;
      // A refused load must also leave the output pointer empty.
      ASSERT_FALSE(lib);
    }
  }
}

TEST(TypeLibCorruption, EveryFlippedByteIsRefusedOrStillConsistent) {
  Bytes file = ProbeFile();
  ASSERT_GT(file.size(), 100u);
  // 0xFF inverts the whole byte, 0x01 changes its value by one and 0x80 flips its top bit. A byte
  // 0x03 becomes 0xFC, 0x02 and 0x83 in turn, which gives counts and offsets both small and large
  // errors.
  for (std::uint8_t mask : {0xFF, 0x01, 0x80}) {
    for (size_t i = 0; i < file.size(); ++i) {
      // A fresh copy for each position keeps the damage to a single byte.
      Bytes bad = file;
      bad[i] ^= mask;
      Ref<ITypeLib> lib;
      HRESULT hr = LoadTypeLibFromMemory(bad.data(), bad.size(), lib.out());
      if (SUCCEEDED(hr)) {
        // A flip in a name, a GUID or a flag word leaves a valid library.
        WalkLibrary(lib.get());
      } else {
        ASSERT_TRUE(IsRefusal(hr)) << "byte " << i << " hr " << std::hex << hr;
      }
    }
  }
}

// A minimal library built by hand: one interface derived from IUnknown with
// one method whose single parameter has the given type bytes.
class Builder {
 public:
  Builder& U8(std::uint8_t v) { return Raw(&v, 1); }
  // Multi-byte values are copied as they lie in memory, so they take the byte order of the machine
  // running the test.
  Builder& U16(std::uint16_t v) { return Raw(&v, 2); }
  Builder& U32(std::uint32_t v) { return Raw(&v, 4); }
  // Writes 16 consecutive byte values starting at seed: Guid(1) gives 1 to 16 and Guid(2) gives 2
  // to 17, so different seeds give different GUIDs.
  Builder& Guid(std::uint8_t seed) {
    for (int i = 0; i < 16; ++i) U8(static_cast<std::uint8_t>(seed + i));
    return *this;
  }
  // A string is a 32-bit byte count followed by the bytes, without a terminator. "Lib" takes 7
  // bytes, and an empty string takes the 4 bytes of its count.
  Builder& Str(const std::string& s) {
    U32(static_cast<std::uint32_t>(s.size()));
    return Raw(s.data(), s.size());
  }
  Builder& Raw(const void* p, size_t n) {
    auto* b = static_cast<const std::uint8_t*>(p);
    bytes.insert(bytes.end(), b, b + n);
    return *this;
  }
  // Stores the total size in the length field of a copy. The header must already have been
  // written, since bytes 12 to 15 have to exist.
  Bytes Finish() {
    Bytes out = bytes;
    std::uint32_t n = static_cast<std::uint32_t>(out.size());
    std::memcpy(out.data() + 12, &n, 4);
    return out;
  }
  Bytes bytes;
};

// The defaults describe a library that loads, and each case changes one field, so a refusal can be
// traced to that field.
struct Shape {
  std::vector<std::uint8_t> param_type = {VT_I4, 0};
  std::uint32_t base_href = zyl::platform::tlb::kHrefIUnknown;
  // IUnknown has three methods in slots 0 to 2, so the first method of an interface derived from
  // it belongs in slot 3.
  std::uint16_t slot = 3;
  std::string name = "Method";
  // Names a parameter by its index counted from 0. The method has a single parameter, so index 1
  // is already out of range.
  std::uint16_t size_is = 0xFFFF;
  // This and param_count change only the number written. The file still contains one type and one
  // parameter, so a larger count promises data that is not there.
  std::uint32_t type_count = 1;
  std::uint16_t param_count = 1;
  std::uint32_t version = 1;
  bool trailing_byte = false;
};

// The order of the calls is the file layout, so moving one shifts everything behind it. The 8
// magic bytes and the 4-byte version place the first zero at offset 12, where Finish later puts
// the length.
Bytes BuildLibrary(const Shape& s) {
  Builder b;
  b.Raw(zyl::platform::tlb::kMagic, 8).U32(s.version).U32(0);
  b.Guid(1).U16(1).U16(0).U32(0).U16(SYS_WIN64).U16(0).Str("Lib").Str("").U32(0);
  b.U32(s.type_count);
  b.U8(TKIND_INTERFACE).U16(0).Guid(2).U16(0).U16(0).Str("IThing").Str("").U32(0).U32(8).U16(8);
  b.U16(1).U32(s.base_href).U32(0);                                 // implemented types
  b.U16(1);                                                         // functions
  b.U32(0x60000000).U8(FUNC_PUREVIRTUAL).U8(INVOKE_FUNC).U8(CC_STDCALL).U16(0).U16(s.slot);
  b.Str(s.name).Str("").U16(VT_HRESULT);
  b.U16(s.param_count);
  b.Str("p").Raw(s.param_type.data(), s.param_type.size()).U16(PARAMFLAG_FIN).U16(s.size_is).U16(0xFFFF);
  b.U16(0);  // variables
  if (s.trailing_byte) b.U8(0);
  return b.Finish();
}

// Builds the encoded type from the outside in: Pointers(2, VT_I4) gives VT_PTR, 0, VT_PTR, 0,
// VT_I4, 0. Only the low byte of leaf is written, so it must be below 256.
std::vector<std::uint8_t> Pointers(int levels, VARTYPE leaf) {
  std::vector<std::uint8_t> t;
  for (int i = 0; i < levels; ++i) t.insert(t.end(), {VT_PTR, 0});
  t.insert(t.end(), {static_cast<std::uint8_t>(leaf), 0});
  return t;
}

TEST(TypeLibCorruption, HandBuiltCases) {
  struct Case {
    const char* what;
    Shape shape;
    HRESULT expected;
  };
  auto with = [](auto change) {
    Shape s;
    change(s);
    return s;
  };
  // Pointers(15) makes 16 nested descriptors including the leaf and is accepted; one more is
  // refused. A user type is a 16-bit tag and a 32-bit reference, and with one type in the file
  // only reference 0 exists. A parameter may refer to its own interface that way, but a base may
  // not, as the chain of bases would never end. In the bad name, 0xC3 opens a two-byte UTF-8
  // sequence that 0x28 cannot continue.
  const Case cases[] = {
      {"well formed", Shape{}, S_OK},
      {"deepest nesting allowed", with([](Shape& s) { s.param_type = Pointers(15, VT_I4); }), S_OK},
      {"nesting too deep", with([](Shape& s) { s.param_type = Pointers(16, VT_I4); }), TYPE_E_INVDATAREAD},
      {"unknown vartype", with([](Shape& s) { s.param_type = {0x77, 0x77}; }), TYPE_E_INVDATAREAD},
      {"user type out of range",
       with([](Shape& s) { s.param_type = {VT_USERDEFINED, 0, 5, 0, 0, 0}; }), TYPE_E_INVDATAREAD},
      {"user type in range", with([](Shape& s) { s.param_type = {VT_USERDEFINED, 0, 0, 0, 0, 0}; }), S_OK},
      {"array without dimensions", with([](Shape& s) { s.param_type = {VT_CARRAY, 0, 0, 0, VT_I4, 0}; }),
       TYPE_E_INVDATAREAD},
      {"base refers to itself", with([](Shape& s) { s.base_href = 0; }), TYPE_E_INVDATAREAD},
      {"base out of range", with([](Shape& s) { s.base_href = 7; }), TYPE_E_INVDATAREAD},
      {"slot not after the base's", with([](Shape& s) { s.slot = 9; }), TYPE_E_INVDATAREAD},
      {"invalid UTF-8 name", with([](Shape& s) { s.name = "\xC3\x28"; }), TYPE_E_INVDATAREAD},
      {"empty name", with([](Shape& s) { s.name = ""; }), TYPE_E_INVDATAREAD},
      {"size_is out of range", with([](Shape& s) { s.size_is = 1; }), TYPE_E_INVDATAREAD},
      {"huge type count", with([](Shape& s) { s.type_count = 0xFFFFFFFF; }), TYPE_E_INVDATAREAD},
      {"type count too large", with([](Shape& s) { s.type_count = 2; }), TYPE_E_INVDATAREAD},
      {"huge parameter count", with([](Shape& s) { s.param_count = 0xFFFF; }), TYPE_E_INVDATAREAD},
      {"unknown format version", with([](Shape& s) { s.version = 2; }), TYPE_E_UNSUPFORMAT},
      {"trailing bytes", with([](Shape& s) { s.trailing_byte = true; }), TYPE_E_INVDATAREAD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes file = BuildLibrary(c.shape);
    Ref<ITypeLib> lib;
    EXPECT_EQ(LoadTypeLibFromMemory(file.data(), file.size(), lib.out()), c.expected);
    // The check of lib prevents a null dereference when a load expected to succeed has failed,
    // because EXPECT_EQ does not stop the test.
    if (c.expected == S_OK && lib) WalkLibrary(lib.get());
  }
  // The length field disagrees with the file.
  Bytes file = BuildLibrary(Shape{});
  // Flips the lowest bit of the first length byte, so the stated length is off by one while the
  // data itself stays complete.
  file[12] ^= 1;
  Ref<ITypeLib> lib;
  EXPECT_EQ(LoadTypeLibFromMemory(file.data(), file.size(), lib.out()), TYPE_E_INVDATAREAD);
}

}  // namespace
