// The transport provider interface: ten exported functions whose names begin
// with PAL_, shared by every provider of the system (TCP, shared memory, RPC,
// HTTP). Loaders bind them by name at run time; a provider exports those of
// the side or sides it serves with exactly these argument lists.
//
// Ownership of buffers:
//  - A data buffer given to PAL_Send or PAL_ServerSend belongs to the provider
//    once the call has passed its argument, handle and connection checks; the
//    provider copies what it sends and releases the buffer with the free
//    function of the listener or connection before it returns, whether the
//    send succeeded or not. A call refused by those checks
//    (PAL_E_INVALID_ARG, E_POINTER, E_UNEXPECTED) leaves it with the caller.
//    Without a free function the provider never releases it. Providers keep
//    this rule, their export shell and their information answers in
//    transport/common/pal_kit.h; where a provider's checks or codes differ,
//    its exports say so.
//  - Data handed to a callback (PAL_SERVER_DATA, PAL_DATA) is the provider's
//    own memory, valid only until the callback returns.
//  - Strings returned in a VARIANT belong to the caller.
//
// Flow control: a provider may refuse a send whose bytes would exceed what it
// keeps queued for one connection (the TCP provider: HRESULT_FROM_WIN32(
// WSAENOBUFS), 0x80072747, past "MaxQueuedSendBytes"). Such a send queued
// nothing and the connection stays; no event reports that the queue drained.
// The sender goes on with a later send, which is taken once the peer has
// read enough of the queued bytes; a sender that keeps what it has
// outstanding below the limit never meets the refusal.
//
// Threads: every function may be called from any thread. Callbacks come on
// the provider's own threads; data callbacks of one connection come one at a
// time and in the order the peer sent the messages.
#pragma once

#include "common/result_codes.h"
#include "platform/base/errors.h"
#include "platform/base/types.h"
#include "platform/oleaut/variant.h"

// Server-side events (event argument of PalServerCallback).
#define PAL_SERVER_CONNECTED 1u
#define PAL_SERVER_DISCONNECTED 2u
#define PAL_SERVER_DATA 4u

// Client-side events (event argument of PalClientCallback).
#define PAL_RUNDOWN 1u
#define PAL_DATA 2u

// Connection-information codes.
#define PAL_INFO_ADDRESS 1u
#define PAL_INFO_SERVER_NAME 2u
#define PAL_INFO_PORT 3u
#define PAL_INFO_RESERVED4 4u
#define PAL_INFO_RESERVED5 5u
#define PAL_INFO_COMPUTER_NAME 6u

// Result codes of the providers besides the platform's: PAL_E_* of
// common/result_codes.h.

// 0 and all-ones are never valid listen handles.
#define PAL_INVALID_LISTEN_HANDLE (~static_cast<ULONG64>(0))

using PalServerCallback = HRESULT (*)(ULONG64 listen_handle, DWORD client_id, DWORD event,
                                      void* data, DWORD length, ULONG64 context);
using PalClientCallback = HRESULT (*)(ULONG64 connection, DWORD event, void* data, DWORD length,
                                      ULONG64 context);
using PalAllocFunction = void* (*)(DWORD size);
using PalFreeFunction = void (*)(void* buffer);

// Signatures of the ten exports, for loaders that bind them by name.
using PFN_PAL_Listen = HRESULT (*)(LPCWSTR endpoint, PalServerCallback callback,
                                   PalAllocFunction alloc, PalFreeFunction free_fn,
                                   ULONG64 context, ULONG64* listen_handle);
using PFN_PAL_StopListen = HRESULT (*)(ULONG64 listen_handle);
using PFN_PAL_ServerSend = HRESULT (*)(ULONG64 listen_handle, DWORD client_id, void* data,
                                       DWORD length);
using PFN_PAL_ServerGetConnectionInfo = HRESULT (*)(ULONG64 listen_handle, DWORD client_id,
                                                    DWORD info_code, VARIANT* value);
using PFN_PAL_Connect = HRESULT (*)(LPCWSTR server_name, LPCWSTR endpoint,
                                    PalClientCallback callback, PalAllocFunction alloc,
                                    PalFreeFunction free_fn, ULONG64 context, ULONG64* connection);
using PFN_PAL_Disconnect = HRESULT (*)(ULONG64 connection);
using PFN_PAL_Send = HRESULT (*)(ULONG64 connection, void* data, DWORD length);
using PFN_PAL_GetConnectionInfo = HRESULT (*)(ULONG64 connection, DWORD info_code, VARIANT* value);
using PFN_PAL_NormalizeName = HRESULT (*)(LPCWSTR name, LPWSTR buffer, DWORD* length);
using PFN_PAL_Stop = HRESULT (*)();
