// The management objects that the WMI request helper hands out: one class
// instance (IWbemClassObject, a named set of VARIANT properties) and a
// forward-only enumerator over a query's answer (IEnumWbemClassObject).
//
// There is no management service on this platform; these interfaces carry
// only the methods the system's code calls (Get, GetNames, Next), in that
// order after IUnknown's. Objects are reference-counted, immutable once
// built and safe to read from any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/base/unknown.h"
#include "platform/oleaut/variant.h"

struct SAFEARRAY;

// Results of the management classes.
#define WBEM_S_NO_ERROR 0
#define WBEM_S_FALSE 1
#define WBEM_S_TIMEDOUT 0x40004
#define WBEM_E_FAILED (static_cast<HRESULT>(0x80041001u))
#define WBEM_E_NOT_FOUND (static_cast<HRESULT>(0x80041002u))
#define WBEM_E_INVALID_PARAMETER (static_cast<HRESULT>(0x80041008u))
#define WBEM_E_NOT_SUPPORTED (static_cast<HRESULT>(0x8004100Cu))
#define WBEM_E_INVALID_NAMESPACE (static_cast<HRESULT>(0x8004100Eu))
#define WBEM_E_INVALID_CLASS (static_cast<HRESULT>(0x80041010u))
#define WBEM_E_INVALID_QUERY (static_cast<HRESULT>(0x80041017u))
#define WBEM_E_INVALID_OBJECT_PATH (static_cast<HRESULT>(0x8004103Au))
#define WBEM_E_INVALID_METHOD (static_cast<HRESULT>(0x80041055u))
#define WBEM_FLAG_NONSYSTEM_ONLY 0x40
#define WBEM_INFINITE (-1)

// {DC12A681-737F-11CF-884D-00AA004B2E24}
inline constexpr IID IID_IWbemClassObject{
    0xDC12A681, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
// {027947E1-D731-11CE-A357-000000000001}
inline constexpr IID IID_IEnumWbemClassObject{
    0x027947E1, 0xD731, 0x11CE, {0xA3, 0x57, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif
struct IWbemClassObject : IUnknown {
  // The property's value (names compare without regard to case);
  // WBEM_E_NOT_FOUND for a name the class does not have. `type` and
  // `flavor` may be null (they are set to 0).
  STDMETHOD(Get)(LPCWSTR name, LONG flags, VARIANT* value, LONG* type, LONG* flavor) PURE;
  // A vector of BSTR names; WBEM_FLAG_NONSYSTEM_ONLY leaves out the "__" ones.
  STDMETHOD(GetNames)(LPCWSTR qualifier, LONG flags, VARIANT* qualifier_value, SAFEARRAY** names) PURE;
};

struct IEnumWbemClassObject : IUnknown {
  // Up to `count` objects; S_OK when all came, WBEM_S_FALSE when fewer.
  STDMETHOD(Next)(LONG timeout, ULONG count, IWbemClassObject** objects, ULONG* returned) PURE;
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace zyl::discovery {

// One property of an object being built; the value is owned by the object.
using WbemProperty = std::pair<std::u16string, VARIANT>;

// A new object with the given properties (their values are taken over);
// the caller owns one reference.
IWbemClassObject* MakeWbemObject(std::vector<WbemProperty> properties);
// A new enumerator over `objects` (one reference of each is taken over).
IEnumWbemClassObject* MakeWbemEnumerator(std::vector<IWbemClassObject*> objects);

}  // namespace zyl::discovery
