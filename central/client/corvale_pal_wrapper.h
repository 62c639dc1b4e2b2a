// CorvalePALWrapper: the central communication client's access to one
// transport provider (one protocol id). It reads the protocol's settings
// under HKLM "SOFTWARE\Wow6432Node\HALVORN\ZYL\PAL\Protocols\<id>", loads the
// provider's client library named there (ClientDLL64) and binds its PAL_
// client functions by name (transport/pal_provider.h) through
// zyl::platform::LibraryBinding, and forwards calls to them, tracing each.
// The library is loaded only from the product's library directory, by the
// same rule as the server's provider binding: a bare file name is looked for
// there, a path must be absolute and resolve (links and ".." included) into
// that directory; anything else leaves the protocol not configured.
// PAL_Connect and PAL_Disconnect are required (a library without them is
// refused); PAL_Send, PAL_GetConnectionInfo and PAL_NormalizeName are bound
// when present.
// It answers the connection-information codes 16 (protocol id) and 17
// (protocol name) itself.
//
// Ownership: reference counted (starts at 0; the holder adds the first
// reference; deleted at the last Release). A provider library, once loaded,
// stays loaded for the life of the process, so a later wrapper finds it.
//
// Threads: no lock; the configuration is fixed after construction and the
// forwarding calls are as thread-safe as the provider's functions.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/types.h"
#include "platform/module/library_binding.h"
#include "platform/oleaut/variant.h"
#include "transport/pal_provider.h"

// The protocol's settings are missing or its library cannot be loaded.
inline constexpr HRESULT CORVALE_E_PAL_NOT_CONFIGURED = PAL_E_PROTOCOL_UNAVAILABLE;
// Connection-information codes that the wrapper answers.
inline constexpr DWORD kPalInfoProtocolId = 16;
inline constexpr DWORD kPalInfoProtocolName = 17;
// Base key of the providers' settings.
inline constexpr const WCHAR* kPalRegistryBase = u"SOFTWARE\\Wow6432Node\\HALVORN\\ZYL\\PAL";

class CorvalePALWrapper {
 public:
  explicit CorvalePALWrapper(uint16_t protocol_id);
  CorvalePALWrapper(const CorvalePALWrapper&) = delete;
  CorvalePALWrapper& operator=(const CorvalePALWrapper&) = delete;

  LONG AddRef();
  LONG Release();

  // S_OK when the library is loaded, else CORVALE_E_PAL_NOT_CONFIGURED.
  HRESULT IsLoaded() const;
  HRESULT Connect(const WCHAR* server_name, const WCHAR* endpoint, PalClientCallback callback,
                  PalAllocFunction alloc, PalFreeFunction free_fn, ULONG64 context,
                  ULONG64* connection);
  HRESULT Disconnect(ULONG64 connection);
  // The buffer belongs to the provider from this call on, except when the
  // provider refuses the call's arguments or is missing (then E_FAIL and the
  // caller keeps it).
  HRESULT SendData(ULONG64 connection, void* buffer, DWORD length);
  HRESULT GetConnectionInfo(ULONG64 connection, DWORD code, VARIANT* out);
  HRESULT NormalizeName(const WCHAR* name, WCHAR* buffer, DWORD* length);
  // 0 only when "ConnectionRundownAllowed" can be read and is 0; read anew at
  // every call.
  int IsConnectionRundownAllowed() const;
  // True when the provider exports PAL_Send.
  bool CanSend() const { return send_ != nullptr; }

  uint16_t ProtocolId() const { return protocol_id_; }
  // Empty when the protocol has no name.
  const std::u16string& ProtocolName() const { return protocol_name_; }
  bool ReconnectAllowed() const { return reconnect_allowed_; }
  // "ReconnectPeriod" of the protocol's key: the period of the reconnect
  // attempts after a lost connection in ms; 0 when absent (the default).
  DWORD ReconnectPeriod() const { return reconnect_period_; }

 protected:
  virtual ~CorvalePALWrapper();

 private:
  // The protocol's key path: "<base>\Protocols\<id>".
  std::u16string KeyPath() const;
  // S_OK when "ClientDLL64" and "Name" are present and not empty.
  HRESULT ReadConfiguration();
  void LoadFunctions();

  volatile LONG references_ = 0;
  bool loaded_ = false;
  uint16_t protocol_id_;
  std::u16string protocol_name_;
  std::u16string client_library_;
  bool reconnect_allowed_ = true;
  DWORD reconnect_period_ = 0;
  zyl::platform::LibraryBinding library_;
  PFN_PAL_Connect connect_ = nullptr;
  PFN_PAL_Disconnect disconnect_ = nullptr;
  PFN_PAL_GetConnectionInfo get_connection_info_ = nullptr;
  PFN_PAL_Send send_ = nullptr;
  PFN_PAL_NormalizeName normalize_name_ = nullptr;
};
