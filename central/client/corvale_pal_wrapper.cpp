/*
 * Turns a protocol id into a set of bound provider functions and passes calls on to them. The
 * constructor does all the loading: it reads the protocol's registry key and, if library and name
 * are both there, binds the entry points into the function pointers. A failure is not thrown but
 * kept in loaded_, which IsLoaded reports, so a holder should ask it before connecting. Each
 * forwarding method tests its own pointer, so a missing function yields an error code instead of a
 * call through null. Only the rundown setting is read again later.
 */
#include "central/client/corvale_pal_wrapper.h"

#include "common/trace_helper.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/base/utf.h"
#include "platform/module/module.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "platform/thread/interlocked.h"

namespace {

constexpr DWORD kLevelLife = 2;
constexpr DWORD kLevelCalls = 4;
// Text values are read into buffers of this many characters.
constexpr DWORD kTextUnits = 200;

// A string value of the open key, cut to the buffer; empty when absent.
std::u16string ReadText(HKEY key, const WCHAR* name) {
  WCHAR buffer[kTextUnits + 1] = {};
  DWORD size = kTextUnits * sizeof(WCHAR);
  DWORD type = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
          ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return {};
  // The size offered to the query leaves out the last element, so a text of 200 characters stored
  // without a terminator still ends here.
  buffer[kTextUnits] = 0;
  return std::u16string(buffer);
}

// The query writes to value before the type is checked, so a 4-byte value of another type can
// change it although the result is false. Callers must use value only on true.
bool ReadDword(HKEY key, const WCHAR* name, DWORD* value) {
  DWORD size = sizeof(DWORD);
  DWORD type = 0;
  return RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) ==
             ERROR_SUCCESS &&
         type == REG_DWORD;
}

}  // namespace

CorvalePALWrapper::CorvalePALWrapper(uint16_t protocol_id) : protocol_id_(protocol_id) {
  LoadFunctions();
  if (loaded_)
    zyl::QvDTraceHelper::logDebug(
        kLevelLife,
        u"<QVE> CorvalePALWrapper::c'tor - PALProtocolID:%d, (this=0x%p), Dll loaded:%s",
        protocol_id_, this, u"OK");
  else
    zyl::QvDTraceHelper::logError(
        kLevelLife,
        u"<QVE> CorvalePALWrapper::c'tor - PALProtocolID:%d, (this=0x%p), Dll loaded:%s",
        protocol_id_, this, u"FAILED");
}

CorvalePALWrapper::~CorvalePALWrapper() {
  // The library stays loaded: its threads may still run callbacks of
  // connections that other wrappers of the same protocol hold.
  library_.KeepLoaded();
  zyl::QvDTraceHelper::logDebug(
      kLevelLife, u"<QVE> CorvalePALWrapper::d'tor - (PALProtocolID=%d) (%s) (this=0x%p)",
      protocol_id_, protocol_name_.c_str(), this);
}

LONG CorvalePALWrapper::AddRef() { return InterlockedIncrement(&references_); }

LONG CorvalePALWrapper::Release() {
  const LONG left = InterlockedDecrement(&references_);
  if (left == 0) delete this;
  return left;
}

HRESULT CorvalePALWrapper::IsLoaded() const {
  return loaded_ ? S_OK : CORVALE_E_PAL_NOT_CONFIGURED;
}

std::u16string CorvalePALWrapper::KeyPath() const {
  WCHAR path[201] = {};
  // The limit of 200 leaves the last of the 201 zeroed elements untouched, so the path is
  // terminated even if cut. Id 7 gives a path ending in \Protocols\7.
  _snwprintf(path, 200, u"%ls\\Protocols\\%i", kPalRegistryBase, static_cast<int>(protocol_id_));
  return std::u16string(path);
}

HRESULT CorvalePALWrapper::ReadConfiguration() {
  client_library_.clear();
  protocol_name_.clear();
  // Both reconnect values are optional and keep these defaults when missing or not a DWORD. A
  // failed read of them does not affect the result; only the library and the name decide it.
  reconnect_allowed_ = true;
  reconnect_period_ = 0;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, KeyPath().c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
    client_library_ = ReadText(key, u"ClientDLL64");
    protocol_name_ = ReadText(key, u"Name");
    DWORD value = 1;
    if (ReadDword(key, u"ReconnectAllowed", &value)) reconnect_allowed_ = value != 0;
    if (ReadDword(key, u"ReconnectPeriod", &value)) reconnect_period_ = value;
    RegCloseKey(key);
  }
  return client_library_.empty() || protocol_name_.empty() ? CORVALE_E_PAL_NOT_CONFIGURED : S_OK;
}

void CorvalePALWrapper::LoadFunctions() {
  if (loaded_) return;
  if (ReadConfiguration() == S_OK) {
    using zyl::platform::OptionalEntry;
    using zyl::platform::RequiredEntry;
    // The binding fills the member pointers through these addresses. A provider without PAL_Send
    // still loads; SendData then answers E_FAIL and CanSend is false.
    const zyl::platform::LibraryEntryPoint entries[] = {
        RequiredEntry("PAL_Connect", &connect_),
        RequiredEntry("PAL_Disconnect", &disconnect_),
        OptionalEntry("PAL_GetConnectionInfo", &get_connection_info_),
        OptionalEntry("PAL_Send", &send_),
        OptionalEntry("PAL_NormalizeName", &normalize_name_),
    };
    const HRESULT hr = library_.Bind(std::u16string_view(client_library_), entries);
    if (FAILED(hr)) {
      const std::u16string why = zyl::platform::Utf8ToUtf16Lossy(library_.failure());
      zyl::QvDTraceHelper::logError(
          kLevelCalls,
          u"<QVE> CorvalePALWrapper::LoadFunctions - PAL Client.DLL <%ls> not bound (hr=0x%X): "
          u"%ls (PALProtocolID=%d) (this=0x%p)",
          client_library_.c_str(), hr, why.c_str(), protocol_id_, this);
    }
    loaded_ = SUCCEEDED(hr);
  }
  zyl::QvDTraceHelper::logDebug(kLevelCalls,
                                loaded_ ? u"<QVE> CorvalePALWrapper::LoadFunctions - OK, PAL "
                                          u"Client.DLL <%ls> (PALProtocolID=%d) (%ls) (this=0x%p)"
                                        : u"<QVE> CorvalePALWrapper::LoadFunctions - FAILED, PAL "
                                          u"Client.DLL <%ls> (PALProtocolID=%d) (%ls) (this=0x%p)",
                                client_library_.c_str(), protocol_id_, protocol_name_.c_str(),
                                this);
}

HRESULT CorvalePALWrapper::Connect(const WCHAR* server_name, const WCHAR* endpoint,
                                   PalClientCallback callback, PalAllocFunction alloc,
                                   PalFreeFunction free_fn, ULONG64 context, ULONG64* connection) {
  // Checked first because the trace below reads *connection whatever the result was. Callers
  // should set the variable beforehand, since a failing call may leave it unwritten.
  if (!connection) return E_FAIL;
  const HRESULT hr =
      connect_ ? connect_(server_name, endpoint, callback, alloc, free_fn, context, connection)
               : E_FAIL;
  zyl::QvDTraceHelper::logDebug(kLevelCalls,
                                u"<QVE> CorvalePALWrapper::Connect - return hr=0x%X, (%ls) "
                                u"EndPoint:%ls (PALProtocolID=%d) (%ls) (this=0x%p) (handle=%I64u)",
                                hr, server_name ? server_name : u"", endpoint ? endpoint : u"",
                                protocol_id_, protocol_name_.c_str(), this, *connection);
  return hr;
}

HRESULT CorvalePALWrapper::Disconnect(ULONG64 connection) {
  const HRESULT hr = disconnect_ ? disconnect_(connection) : E_FAIL;
  zyl::QvDTraceHelper::logDebug(kLevelCalls,
                                u"<QVE> CorvalePALWrapper::Disconnect - return hr0x%X, "
                                u"(PALProtocolID=%d) (%ls) (handle=%I64u) (this=0x%p)",
                                hr, protocol_id_, protocol_name_.c_str(), connection, this);
  return hr;
}

HRESULT CorvalePALWrapper::SendData(ULONG64 connection, void* buffer, DWORD length) {
  const HRESULT hr = send_ ? send_(connection, buffer, length) : E_FAIL;
  zyl::QvDTraceHelper::logDebug(kLevelCalls,
                                u"<QVE> CorvalePALWrapper::SendData - return hr=0x%X, size:%d "
                                u"(PALProtocolID=%d) (%ls) (handle=%I64u) (this=0x%p)",
                                hr, length, protocol_id_, protocol_name_.c_str(), connection, this);
  return hr;
}

HRESULT CorvalePALWrapper::GetConnectionInfo(ULONG64 connection, DWORD code, VARIANT* out) {
  // Codes 16 and 17 are answered from the wrapper's own fields, so they work with any connection
  // value and without a loaded library. Other codes go to the provider.
  if (code == kPalInfoProtocolId) {
    if (!out) return E_FAIL;
    VariantInit(out);
    V_VT(out) = VT_I4;
    out->lVal = protocol_id_;
    return S_OK;
  }
  if (code == kPalInfoProtocolName) {
    if (!out) return E_FAIL;
    VariantInit(out);
    V_VT(out) = VT_BSTR;
    // The caller owns this string and frees it with VariantClear. After a failed allocation the
    // variant holds a null BSTR, which VariantClear accepts.
    out->bstrVal = SysAllocString(protocol_name_.c_str());
    return out->bstrVal ? S_OK : E_OUTOFMEMORY;
  }
  return get_connection_info_ ? get_connection_info_(connection, code, out) : E_FAIL;
}

HRESULT CorvalePALWrapper::NormalizeName(const WCHAR* name, WCHAR* buffer, DWORD* length) {
  // Either buffer or length may be null, but not both; the provider decides what each combination
  // means. A provider without the function gives E_NOTIMPL, where the other calls give E_FAIL.
  if (!name || (!buffer && !length)) return E_INVALIDARG;
  return normalize_name_ ? normalize_name_(name, buffer, length) : E_NOTIMPL;
}

// Answers 1 in every doubtful case: no key, no value or a wrong type. Opening the key anew lets a
// changed setting take effect on an existing wrapper. A DWORD 0 gives 0, a DWORD 5 gives 1, and a
// text value of 0 gives 1 because ReadDword rejects its type.
int CorvalePALWrapper::IsConnectionRundownAllowed() const {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, KeyPath().c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return 1;
  DWORD value = 1;
  const bool read = ReadDword(key, u"ConnectionRundownAllowed", &value);
  RegCloseKey(key);
  return read && value == 0 ? 0 : 1;
}
