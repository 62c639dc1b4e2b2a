// HarbekPALWrapper: the server side of one transport provider library for
// one protocol id, bound by name from the registry.
//
// The protocol's key "SOFTWARE\Wow6432Node\HALVORN\ZYL\PAL\Protocols\<id>"
// (HKLM) names the library (`ServerDLL64`) and the protocol (`Name`); both
// must be non-empty REG_SZ texts of at most 200 characters. The library is
// loaded only from the product's library directory: a bare file name is
// looked for there, a path must be absolute and lie in that directory
// (anything else is refused as not configured; zyl::platform::LibraryBinding
// holds that rule). The wrapper binds PAL_Listen and PAL_StopListen, which
// every server provider exports (a library without them is refused), and
// PAL_ServerSend and PAL_ServerGetConnectionInfo when present; a missing
// one stays null and the operation needing it answers E_FAIL. It
// answers connection-information codes 16 (VT_I4, the protocol flag) and 17
// (VT_BSTR, the protocol name) itself.
//
// SendData with no PAL_ServerSend frees the buffer with the free function
// the listener gave to StartListen, so a buffer handed over is never lost
// (the provider contract: a buffer handed to a send belongs to the callee).
//
// Lifetime: reference counted, 0 after construction; the creator takes the
// first reference; the library is unloaded when the last one goes. Threads:
// any thread; the fields do not change after construction (the count is
// atomic), so there is no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/base/types.h"
#include "platform/module/library_binding.h"
#include "platform/oleaut/variant.h"
#include "transport/pal_provider.h"

class HarbekPALWrapper {
 public:
  static constexpr const WCHAR* kProtocolsKey = u"SOFTWARE\\Wow6432Node\\HALVORN\\ZYL\\PAL";
  static constexpr uint32_t kInfoProtocolFlag = 16;
  static constexpr uint32_t kInfoProtocolName = 17;
  static constexpr DWORD kMaxValueChars = 200;

  HarbekPALWrapper(uint16_t protocol_id, uint32_t protocol_flag);
  HarbekPALWrapper(const HarbekPALWrapper&) = delete;
  HarbekPALWrapper& operator=(const HarbekPALWrapper&) = delete;

  ULONG AddRef();
  ULONG Release();

  // S_OK when the library is loaded, else PAL_E_PROTOCOL_UNAVAILABLE.
  HRESULT IsLoaded() const;
  HRESULT StartListen(const WCHAR* endpoint, PalServerCallback callback, PalAllocFunction alloc,
                      PalFreeFunction free_fn, ULONG64 context, ULONG64* listen_handle);
  HRESULT StopListen(ULONG64 listen_handle);
  HRESULT SendData(ULONG64 listen_handle, DWORD client_id, void* data, DWORD length);
  HRESULT GetConnectionInfo(ULONG64 listen_handle, DWORD client_id, DWORD code, VARIANT* out);

  uint16_t protocol_id() const { return protocol_id_; }
  uint32_t protocol_flag() const { return protocol_flag_; }
  // "" when there is none.
  const std::u16string& protocol_name() const { return name_; }
  const std::u16string& library_file() const { return library_file_; }
  // Which entry points the library exports (tests and status lines).
  bool HasListen() const { return listen_ != nullptr; }
  bool HasStopListen() const { return stop_listen_ != nullptr; }
  bool HasServerSend() const { return server_send_ != nullptr; }
  bool HasGetConnectionInfo() const { return get_info_ != nullptr; }

  // The key of a protocol id.
  static std::u16string ProtocolKey(uint16_t protocol_id);
  // The library file that `text` names when it is acceptable (inside the
  // library directory), else empty.
  static std::string AcceptedLibraryPath(const std::u16string& text);

 private:
  ~HarbekPALWrapper();
  bool LoadFunctions();
  HRESULT ReadProtocolKey();

  std::atomic<ULONG> refs_{0};
  bool loaded_ = false;
  zyl::platform::LibraryBinding library_;
  const uint16_t protocol_id_;
  const uint32_t protocol_flag_;
  std::u16string name_;
  std::u16string library_file_;
  // Of the last StartListen: frees a buffer when there is no provider send.
  std::atomic<PalFreeFunction> free_fn_{nullptr};
  PFN_PAL_Listen listen_ = nullptr;
  PFN_PAL_StopListen stop_listen_ = nullptr;
  PFN_PAL_ServerSend server_send_ = nullptr;
  PFN_PAL_ServerGetConnectionInfo get_info_ = nullptr;
};
