// GUID text forms and generation.
//
// COM form: braced, upper case, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
// (StringFromGUID2, StringFromCLSID). RPC form: plain, lower case
// (UuidToString). Parsing accepts any case; the COM functions want braces,
// the RPC functions want the plain form, ParseGuid takes both.
// New GUIDs are random (version 4, RFC 4122 variant) from getrandom().
// CLSIDFromString only parses: ProgIDs are resolved by the COM area.
// All functions are thread-safe.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "platform/base/types.h"

using RPC_STATUS = LONG;
using RPC_CSTR = unsigned char*;
using RPC_WSTR = WCHAR*;

// Writes the COM form (39 characters with terminator); returns the number of
// characters written including the terminator, 0 when cch_max is too small.
int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int cch_max);
// CoTaskMemAlloc'd COM form; E_OUTOFMEMORY, E_INVALIDARG for a null out.
HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* out);
HRESULT StringFromIID(REFIID iid, LPOLESTR* out);
// Braced form only. A null string gives CLSID_NULL and S_OK.
// CO_E_CLASSSTRING (CLSIDFromString) / E_INVALIDARG (IIDFromString) for
// anything else; the output is then CLSID_NULL.
HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid);
HRESULT IIDFromString(LPCOLESTR text, LPIID iid);

// Plain form only; a null string gives the nil UUID. RPC_S_INVALID_STRING_UUID
// for anything else.
RPC_STATUS UuidFromStringA(RPC_CSTR text, UUID* uuid);
RPC_STATUS UuidFromStringW(RPC_WSTR text, UUID* uuid);
// Plain lower-case form, freed with RpcStringFree.
RPC_STATUS UuidToStringA(const UUID* uuid, RPC_CSTR* text);
RPC_STATUS UuidToStringW(const UUID* uuid, RPC_WSTR* text);
RPC_STATUS RpcStringFreeA(RPC_CSTR* text);
RPC_STATUS RpcStringFreeW(RPC_WSTR* text);

RPC_STATUS UuidCreate(UUID* uuid);
HRESULT CoCreateGuid(GUID* guid);

namespace zyl::platform {

// Braced or plain, any case, nothing around it. False on anything else.
bool ParseGuid(std::u16string_view text, GUID* guid);
bool ParseGuid(std::string_view text, GUID* guid);

enum class GuidForm {
  kBracedUpper,  // {01234567-89AB-CDEF-0123-456789ABCDEF}: COM
  kPlainLower,   // 01234567-89ab-cdef-0123-456789abcdef: RPC
  kPlainUpper,
  kBracedLower,
};
std::u16string FormatGuid(const GUID& guid, GuidForm form = GuidForm::kBracedUpper);
std::string FormatGuidA(const GUID& guid, GuidForm form = GuidForm::kBracedUpper);

// A strict weak ordering of GUIDs (by their bytes), for ordered containers.
struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const {
    return std::memcmp(&a, &b, sizeof(GUID)) < 0;
  }
};

}  // namespace zyl::platform
