// CQvEFunctionBinding: an IQvEPalBinding over the four server-side entry
// points of a transport provider that the caller has bound already (a
// library it loaded, or a table of its own), with the protocol's flag and
// name for information codes 16 and 17.
//
// It keeps the one ownership rule of sent buffers: a buffer given to
// SendData belongs to the binding from then on. When the provider lacks the
// send entry point, or refuses the call before taking the buffer (argument,
// handle or state checks: PAL_E_INVALID_ARG, E_POINTER, E_UNEXPECTED), the
// binding releases the buffer itself with the free function of the listen.
//
// Ownership: reference counted (starts at 0); the functions must stay bound
// for the binding's life. Threads: any; the fields do not change after
// StartListen except under its own use by the listener's service lock.
#pragma once

#include <atomic>
#include <string>

#include "central/server/stub_interfaces.h"

struct QvEProviderFunctions {
  PFN_PAL_Listen listen = nullptr;
  PFN_PAL_StopListen stop_listen = nullptr;
  PFN_PAL_ServerSend send = nullptr;
  PFN_PAL_ServerGetConnectionInfo connection_info = nullptr;
};

// True when a provider's send refused the call before it took the buffer.
bool QvEProviderKeptNoBuffer(HRESULT hr);

class CQvEFunctionBinding final : public IQvEPalBinding {
 public:
  CQvEFunctionBinding(const QvEProviderFunctions& functions, uint32_t protocol_flag,
                      std::u16string protocol_name);

  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT IsLoaded() override;
  HRESULT StartListen(const WCHAR* endpoint, PalServerCallback callback, PalAllocFunction alloc,
                      PalFreeFunction free_fn, ULONG64 context, ULONG64* listen_handle) override;
  HRESULT StopListen(ULONG64 listen_handle) override;
  HRESULT SendData(ULONG64 listen_handle, DWORD client_id, void* data, DWORD length) override;
  HRESULT GetConnectionInfo(ULONG64 listen_handle, DWORD client_id, DWORD code,
                            VARIANT* value) override;

 private:
  ~CQvEFunctionBinding() = default;

  std::atomic<ULONG> refs_{0};
  const QvEProviderFunctions functions_;
  const uint32_t protocol_flag_;
  const std::u16string protocol_name_;
  std::atomic<PalFreeFunction> free_{nullptr};
};
