// The type-library file format of this platform, written by tools/zylidl and
// read by LoadTypeLib.
//
// Little-endian, read front to back; there are no offsets, so a reader only
// needs a bounded cursor. Notation: u8/u16/u32/i32/i64/f64 are integers and
// doubles; guid is the 16-byte in-memory GUID layout (Data1..Data3
// little-endian, Data4 as bytes); str is u32 byte count + that many UTF-8
// bytes (no terminator).
//
//   header   magic "ZYLTLB\r\n", u32 format version (1), u32 file length
//   library  guid libid, u16 major, u16 minor, u32 lcid, u16 syskind,
//            u16 libflags, str name, str helpstring, u32 helpcontext
//   u32 type count, then per type:
//     u8 typekind, u16 typeflags, guid, u16 major, u16 minor, str name,
//     str helpstring, u32 helpcontext, u32 instance size, u16 alignment,
//     [typedesc alias]                            TKIND_ALIAS only
//     u16 implemented-type count, each: u32 href, u32 impltypeflags
//     u16 function count, each:
//       i32 memid, u8 funckind, u8 invkind, u8 callconv, u16 funcflags,
//       u16 vtable slot (0xFFFF for dispinterface members), str name,
//       str helpstring, typedesc result, u16 parameter count, each:
//         str name, typedesc, u16 paramflags,
//         [value default]                          when PARAMFLAG_FHASDEFAULT
//         u16 size_is parameter index, u16 length_is parameter index
//                                                  (0xFFFF = none)
//     u16 variable count, each:
//       i32 memid, u8 varkind, u16 varflags, u32 instance offset, str name,
//       str helpstring, typedesc, [value constant]  VAR_CONST only
//   typedesc: u16 vt; VT_PTR and VT_SAFEARRAY are followed by the element
//     typedesc; VT_USERDEFINED by u32 href; VT_CARRAY by u16 dimension count,
//     per dimension u32 element count and i32 lower bound, then the element
//     typedesc.
//   value: u16 vt, then i64 (VT_I4), f64 (VT_R8) or str (VT_BSTR).
//   href: index of a type in this file, or kHrefIUnknown / kHrefIDispatch for
//     the two interfaces of the standard library that every file may use.
//
// A dual interface is stored once, as TKIND_INTERFACE with TYPEFLAG_FDUAL;
// the reader presents its dispatch view.
#pragma once

#include <cstdint>

namespace zyl::platform::tlb {

inline constexpr char kMagic[8] = {'Z', 'Y', 'L', 'T', 'L', 'B', '\r', '\n'};
inline constexpr std::uint32_t kFormatVersion = 1;
inline constexpr std::uint32_t kHrefIUnknown = 0xFFFF0000u;
inline constexpr std::uint32_t kHrefIDispatch = 0xFFFF0001u;
inline constexpr std::uint16_t kNoSlot = 0xFFFF;
inline constexpr std::uint16_t kNoParam = 0xFFFF;

// Limits that the reader enforces beyond the file's length.
inline constexpr int kMaxTypeDescDepth = 16;
inline constexpr std::uint16_t kMaxArrayDims = 32;

}  // namespace zyl::platform::tlb
