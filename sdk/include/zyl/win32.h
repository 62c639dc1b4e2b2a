/* The Win32, COM and OLE Automation functions of the ZYL platform that
 * applications of the access layers use, for C and C++ (pkg-config package
 * zyl-platform). Every function here is exported with C linkage under its
 * Win32 name, so a program in any language may also bind it by name
 * (dlsym(library, "CoInitializeEx")).
 *
 *   library                  functions
 *   libzylplat_apartment.so  CoInitializeEx, CoInitialize, CoUninitialize,
 *                            CoCreateInstance
 *   libzylplat_base.so       CoTaskMemAlloc, CoTaskMemFree
 *   libzylplat_oleaut.so     SysAllocString, SysAllocStringLen,
 *                            SysFreeString, SysStringLen
 *   libzylplat_registry.so   RegOpenKeyExW, RegCreateKeyExW, RegCloseKey,
 *                            RegGetValueW, RegSetValueExW
 *
 * Strings are UTF-16 (WCHAR: char16_t in C++, a 16-bit unsigned integer in
 * C; write u"text" in both). Every program and library works in the machine
 * instance named by the environment variable ZYL_ROOT (default
 * /var/lib/zyl): its registry, named objects and COM registrations.
 *
 * Threads: a thread that calls COM (and the server access layer's
 * CAL_StartListen) first joins an apartment with CoInitializeEx and leaves it
 * with CoUninitialize, one call for each successful initialisation. */
#ifndef ZYL_SDK_WIN32_H
#define ZYL_SDK_WIN32_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Types and constants. A translation unit that has the platform's own
 * definitions defines ZYL_WIN32_TYPES_DEFINED first; only the function
 * declarations below are then read, and the compiler checks them against
 * the platform's. */
#ifndef ZYL_WIN32_TYPES_DEFINED

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint32_t UINT;
typedef uint32_t ULONG;
typedef int32_t LONG;
typedef int32_t BOOL;
typedef int32_t HRESULT;
typedef size_t SIZE_T;
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
#ifdef __cplusplus
typedef char16_t WCHAR;
#else
typedef uint16_t WCHAR;
#endif
typedef WCHAR OLECHAR;
typedef WCHAR* BSTR; /* length-prefixed; see SysAllocString */
typedef void* LPVOID;
typedef void* HKEY;
typedef LONG LSTATUS;
typedef DWORD REGSAM;

typedef struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;
typedef GUID IID;
typedef GUID CLSID;

typedef struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES;

/* IUnknown: the first three slots of every COM interface. In C an
 * interface pointer points at a pointer to its table of functions, each
 * taking the interface pointer first: p->lpVtbl->Release(p). */
#ifdef __cplusplus
}  /* extern "C" */
struct IUnknown {
  virtual HRESULT QueryInterface(const IID& riid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
};
extern "C" {
#else
typedef struct IUnknown IUnknown;
typedef struct IUnknownVtbl {
  HRESULT (*QueryInterface)(IUnknown* self, const IID* riid, void** object);
  ULONG (*AddRef)(IUnknown* self);
  ULONG (*Release)(IUnknown* self);
} IUnknownVtbl;
struct IUnknown {
  const IUnknownVtbl* lpVtbl;
};
#endif

#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_NOTIMPL ((HRESULT)0x80004001u)
#define E_NOINTERFACE ((HRESULT)0x80004002u)
#define E_POINTER ((HRESULT)0x80004003u)
#define E_ABORT ((HRESULT)0x80004004u)
#define E_FAIL ((HRESULT)0x80004005u)
#define E_ACCESSDENIED ((HRESULT)0x80070005u)
#define E_HANDLE ((HRESULT)0x80070006u)
#define E_OUTOFMEMORY ((HRESULT)0x8007000Eu)
#define E_INVALIDARG ((HRESULT)0x80070057u)
#define CO_E_NOTINITIALIZED ((HRESULT)0x800401F0u)
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106u)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154u)

#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_MORE_DATA 234u

#define COINIT_MULTITHREADED 0x0u
#define COINIT_APARTMENTTHREADED 0x2u

#define CLSCTX_INPROC_SERVER 0x1u
#define CLSCTX_LOCAL_SERVER 0x4u

#define HKEY_CURRENT_USER ((HKEY)(LONG_PTR)(LONG)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(LONG_PTR)(LONG)0x80000002u)
#define KEY_READ 0x00020019u
#define KEY_WRITE 0x00020006u
#define KEY_ALL_ACCESS 0x000F003Fu
#define REG_SZ 1u
#define REG_DWORD 4u
#define RRF_RT_REG_SZ 0x00000002u
#define RRF_RT_REG_DWORD 0x00000010u
#define RRF_RT_ANY 0x0000FFFFu

#endif /* ZYL_WIN32_TYPES_DEFINED */

/* A GUID argument is `const GUID&` in C++ and `const GUID*` in C; both
 * pass the address. */
#ifdef __cplusplus
#define ZYL_REFGUID const GUID&
#else
#define ZYL_REFGUID const GUID*
#endif

/* ---- memory (libzylplat_base) ---- */

/* Blocks that COM functions hand over are allocated with CoTaskMemAlloc;
 * the receiver frees them with CoTaskMemFree (null is allowed). */
LPVOID CoTaskMemAlloc(SIZE_T bytes);
void CoTaskMemFree(LPVOID memory);

/* ---- COM (libzylplat_apartment) ---- */

/* Joins the calling thread to the multithreaded apartment
 * (COINIT_MULTITHREADED) or a single-threaded one (COINIT_APARTMENTTHREADED).
 * S_OK; S_FALSE when the thread was already in that apartment (it still
 * needs its CoUninitialize); RPC_E_CHANGED_MODE when it is in the other kind
 * (no CoUninitialize then); E_INVALIDARG for a non-null reserved pointer or
 * unknown flags. */
HRESULT CoInitializeEx(LPVOID reserved, DWORD flags);
HRESULT CoInitialize(LPVOID reserved); /* CoInitializeEx(reserved, COINIT_APARTMENTTHREADED) */
/* Leaves the apartment; once for every successful CoInitializeEx. */
void CoUninitialize(void);
/* Creates an object of a registered class and returns its interface `riid`
 * in *object (the caller owns that reference: Release it). S_OK;
 * CO_E_NOTINITIALIZED on a thread outside COM; REGDB_E_CLASSNOTREG for a
 * class the instance does not know; E_NOINTERFACE; the server's start
 * failure. */
HRESULT CoCreateInstance(ZYL_REFGUID clsid, IUnknown* outer, DWORD context, ZYL_REFGUID riid,
                         LPVOID* object);

/* ---- strings of OLE Automation (libzylplat_oleaut) ---- */

/* BSTRs: the caller owns every BSTR these return (null when out of memory)
 * and frees it with SysFreeString; a null BSTR is the empty string. */
BSTR SysAllocString(const OLECHAR* text);
BSTR SysAllocStringLen(const OLECHAR* text, UINT characters);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);

/* ---- the instance's registry (libzylplat_registry) ---- */

/* Results are Win32 error codes: ERROR_SUCCESS, ERROR_FILE_NOT_FOUND for a
 * key or value that does not exist, ERROR_MORE_DATA when the caller's buffer
 * is too small (its size then holds the bytes needed). Opened and created
 * keys belong to the caller, who closes them with RegCloseKey. */
LSTATUS RegOpenKeyExW(HKEY key, const WCHAR* sub_key, DWORD options, REGSAM desired, HKEY* result);
LSTATUS RegCreateKeyExW(HKEY key, const WCHAR* sub_key, DWORD reserved, WCHAR* key_class,
                        DWORD options, REGSAM desired, const SECURITY_ATTRIBUTES* security,
                        HKEY* result, DWORD* disposition);
LSTATUS RegCloseKey(HKEY key);
/* Reads a value of `key` or of its `sub_key` (null: the key itself) into
 * the caller's buffer; `flags` (RRF_RT_*) say which types are accepted. */
LSTATUS RegGetValueW(HKEY key, const WCHAR* sub_key, const WCHAR* value_name, DWORD flags,
                     DWORD* type, void* data, DWORD* data_size);
LSTATUS RegSetValueExW(HKEY key, const WCHAR* value_name, DWORD reserved, DWORD type,
                       const BYTE* data, DWORD data_size);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* ZYL_SDK_WIN32_H */
