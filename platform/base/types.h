// Fundamental Windows-compatible scalar, string, handle and result types.
//
// Every declaration here keeps the documented Windows width: LONG, ULONG and
// DWORD are 32-bit (Linux `long` is 64-bit and must never stand for them),
// WCHAR is a 16-bit UTF-16 code unit. This header is included by nearly every
// file of the tree, so it holds declarations only and includes nothing heavy.
#pragma once

#include <cstddef>
#include <cstdint>

using BYTE = std::uint8_t;
using UCHAR = std::uint8_t;
using CHAR = char;
using WCHAR = char16_t;
using OLECHAR = char16_t;
using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using WORD = std::uint16_t;
using INT = std::int32_t;
using UINT = std::uint32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using DWORD = std::uint32_t;
using BOOL = std::int32_t;
using BOOLEAN = std::uint8_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using LONG64 = std::int64_t;
using ULONG64 = std::uint64_t;
using DWORD64 = std::uint64_t;
using DWORDLONG = std::uint64_t;
using INT_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using ULONG_PTR = std::uintptr_t;
using DWORD_PTR = std::uintptr_t;
using SIZE_T = std::size_t;
using SSIZE_T = std::ptrdiff_t;
using FLOAT = float;
using DOUBLE = double;

using PVOID = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using PBYTE = BYTE*;
using LPBYTE = BYTE*;
using PDWORD = DWORD*;
using LPDWORD = DWORD*;
using PLONG = LONG*;
using PULONG = ULONG*;
using LPBOOL = BOOL*;

using LPSTR = char*;
using LPCSTR = const char*;
using PSTR = char*;
using PCSTR = const char*;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;

#ifndef TRUE
// BOOL is a 32-bit integer, so a true result may be some other nonzero value; test against FALSE
// rather than for equality with TRUE.
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Kernel object handles index the process's handle table; they are opaque.
using HANDLE = void*;
using PHANDLE = HANDLE*;
using LPHANDLE = HANDLE*;
using HMODULE = void*;
using HINSTANCE = void*;
using HKEY = void*;
using PHKEY = HKEY*;
using HLOCAL = void*;
using HGLOBAL = void*;
using HWND = void*;
// All bits set at pointer width, so it is not null: a test for nullptr does not catch it.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)))

using HRESULT = std::int32_t;
using SCODE = std::int32_t;
// Only the sign bit decides, so positive codes such as 1 count as success just as 0 does.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
#define IS_ERROR(hr) (static_cast<std::uint32_t>(hr) >> 31 == 1)
#define HRESULT_CODE(hr) (static_cast<HRESULT>(hr) & 0xFFFF)
// The shift is done on a signed value and copies the sign bit downwards; the mask removes those
// copies. 0x80070005 shifts to 0xFFFF8007 and masks to 7, FACILITY_WIN32.
#define HRESULT_FACILITY(hr) ((static_cast<HRESULT>(hr) >> 16) & 0x1FFF)
#define HRESULT_SEVERITY(hr) ((static_cast<std::uint32_t>(hr) >> 31) & 0x1)
#define SCODE_CODE(sc) HRESULT_CODE(sc)
// The parts are or-ed without being masked, so a code above 0xFFFF would run into the facility
// bits. MAKE_HRESULT(1, 7, 5) gives 0x80070005.
#define MAKE_HRESULT(sev, fac, code)                                                      \
  static_cast<HRESULT>((static_cast<std::uint32_t>(sev) << 31) |                          \
                       (static_cast<std::uint32_t>(fac) << 16) | static_cast<std::uint32_t>(code))
#define FACILITY_NULL 0
#define FACILITY_RPC 1
#define FACILITY_DISPATCH 2
#define FACILITY_STORAGE 3
#define FACILITY_ITF 4
#define FACILITY_WIN32 7
#define FACILITY_WINDOWS 8
#define SEVERITY_SUCCESS 0
#define SEVERITY_ERROR 1

// Zero stays zero, and a value with bit 31 set is taken as an HRESULT already and passes through,
// so a second application changes nothing. Other codes keep their low 16 bits: 5 becomes
// 0x80070005.
constexpr HRESULT HRESULT_FROM_WIN32(DWORD x) {
  return static_cast<HRESULT>(x) <= 0
             ? static_cast<HRESULT>(x)
             : static_cast<HRESULT>((x & 0x0000FFFFu) | (FACILITY_WIN32 << 16) | 0x80000000u);
}

// The fields add up to 16 bytes with no padding (4 + 2 + 2 + 8), the binary layout of a Windows
// GUID.
struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using UUID = GUID;
using LPGUID = GUID*;
using LPIID = IID*;
using LPCLSID = CLSID*;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
inline bool IsEqualIID(REFIID a, REFIID b) { return a == b; }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return a == b; }
inline constexpr GUID GUID_NULL{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
#define IID_NULL GUID_NULL
#define CLSID_NULL GUID_NULL

// The halves overlay QuadPart in little-endian order, low half first. HighPart is signed because
// it carries the sign: a QuadPart of -1 reads as LowPart 0xFFFFFFFF and HighPart -1.
union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
union ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  ULONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

// 100-ns intervals since 1601-01-01 UTC.
struct FILETIME {
  // The 64-bit count is (high << 32) | low. The struct is aligned for a DWORD only, so build the
  // value from the halves instead of casting its address to a 64-bit pointer.
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
using LPFILETIME = FILETIME*;
using PFILETIME = FILETIME*;

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  // The day of the week stands before the day of the month, which matters to positional
  // initializers.
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
using LPSYSTEMTIME = SYSTEMTIME*;
using PSYSTEMTIME = SYSTEMTIME*;

// OLE Automation scalar types.
using VARTYPE = std::uint16_t;
using DATE = double;
using VARIANT_BOOL = std::int16_t;
// True has all 16 bits set (-1), not 1, so TRUE and VARIANT_TRUE do not compare equal.
#define VARIANT_TRUE (static_cast<VARIANT_BOOL>(-1))
#define VARIANT_FALSE (static_cast<VARIANT_BOOL>(0))
using BSTR = OLECHAR*;
using LCID = DWORD;
using DISPID = LONG;
using MEMBERID = DISPID;

// A currency amount scaled by 10,000: 1.5 is stored as 15000 in int64.
union CY {
  struct {
    std::uint32_t Lo;
    std::int32_t Hi;
  } s;
  LONGLONG int64;
};

// The value is the 96-bit integer Hi32:Lo64 divided by ten to the power of scale, with the sign
// kept apart: 12.34 has Lo64 = 1234 and scale = 2.
struct DECIMAL {
  USHORT wReserved;
  BYTE scale;
  BYTE sign;
  ULONG Hi32;
  ULONGLONG Lo64;
};

// Both arguments are cut to a byte first, so stray high bits cannot leak into the other half. The
// low byte comes first: MAKEWORD(0x34, 0x12) is 0x1234.
#define MAKEWORD(a, b) (static_cast<WORD>((static_cast<BYTE>(a)) | (static_cast<WORD>(static_cast<BYTE>(b)) << 8)))
#define MAKELONG(a, b) (static_cast<LONG>((static_cast<WORD>(a)) | (static_cast<DWORD>(static_cast<WORD>(b)) << 16)))
#define LOWORD(l) (static_cast<WORD>(static_cast<DWORD_PTR>(l) & 0xffff))
// Takes bits 16 to 31 even of a 64-bit value; anything above them is dropped.
#define HIWORD(l) (static_cast<WORD>((static_cast<DWORD_PTR>(l) >> 16) & 0xffff))
#define LOBYTE(w) (static_cast<BYTE>(static_cast<DWORD_PTR>(w) & 0xff))
#define HIBYTE(w) (static_cast<BYTE>((static_cast<DWORD_PTR>(w) >> 8) & 0xff))

#define INFINITE 0xFFFFFFFFu
#define MAX_PATH 260

// Security attributes of a named object or file. lpSecurityDescriptor points
// to a SECURITY_DESCRIPTOR of the kernel area (owner, group, mode, ACL).
struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// Asynchronous I/O block, used by completion ports, sockets and files.
struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  union {
    struct {
      // A 64-bit file position is split in two: 0x100000200 is Offset 0x200 and OffsetHigh 1.
      // Pointer shares this storage, so setting one overwrites the other.
      DWORD Offset;
      DWORD OffsetHigh;
    } s;
    PVOID Pointer;
  } u;
  HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;
