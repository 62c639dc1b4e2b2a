// The application interface of the client access layer Tibbert: the seven
// CAL_ client functions (bound by name with GetProcAddress), the caller's
// callback and memory functions, the events and result codes, and the
// connection description of CAL_ClientGetConnectionInfo kind 1.
//
// Handles are u32 from 1 to 0xFFFFFFEF; 0xFFFFFFFF means none. Blocks the
// layer hands to the caller come from the connection's allocate function
// and belong to the caller; received data blocks go back through its free
// function as soon as the callback returns. Callbacks and completions run
// on threads of the layer, never on the caller's own thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/result_codes.h"
#include "platform/base/types.h"

using CalEventCallback = HRESULT (*)(uint32_t handle, uint16_t event, uint64_t caller_context,
                                     void* data, uint32_t length, void* reserved1, void* reserved2);
using CalAllocFunction = void* (*)(uint32_t size);
using CalFreeFunction = void (*)(void* block);
using CalSendCompletion = HRESULT (*)(uint64_t reserved, uint32_t user_value,
                                      uint64_t caller_context, HRESULT result);

inline constexpr uint16_t CAL_EVENT_CONNECTION_LOST = 1;
inline constexpr uint16_t CAL_EVENT_DATA = 2;
inline constexpr uint16_t CAL_EVENT_CONNECTED = 3;

// Result codes: CAL_E_* of common/result_codes.h.

inline constexpr uint32_t kCalNoHandle = 0xFFFFFFFFu;
inline constexpr uint32_t kCalLastHandle = 0xFFFFFFEFu;

// Information kind 1.
struct CalConnectionDescription {
  WCHAR ConnectName[129];
  WCHAR NetworkAddress[16];
  WCHAR Endpoint[129];
  uint32_t ProtocolFlag;  // 1, 2 or 4; 0 over the local shortcut or before the first connect
};
static_assert(sizeof(CalConnectionDescription) == 552);
static_assert(offsetof(CalConnectionDescription, NetworkAddress) == 258);
static_assert(offsetof(CalConnectionDescription, Endpoint) == 290);
static_assert(offsetof(CalConnectionDescription, ProtocolFlag) == 548);

// Every function returns an HRESULT, may be called from any thread and
// lets no exception reach the caller. Handles are passed as 64-bit values
// of which the low 32 bits count.
extern "C" {
// Counts one user of the library; the first creates the local shortcut.
// S_OK, or E_FAIL when the shortcut cannot be created (the user is counted
// all the same, the next call tries again).
HRESULT CAL_ClientInitialize();
// Counts one user less; the last closes every connection and the local
// shortcut. S_OK.
HRESULT CAL_ClientUnInitialize();
// Opens one connection. *handle_out (required, else E_FAIL) is all-ones
// until a handle is given (zero-extended). network_address, service_id,
// callback, allocate and release are required (E_INVALIDARG); endpoint and
// connect_name may be null. The strings are read during the call only.
// E_FAIL when no handle is free; otherwise the connect's result (S_OK,
// CAL_E_CONNECT, CAL_E_TIMEOUT, ...). A failed wait_for_connect 1 without
// auto_reconnect closes the handle again (all-ones); with auto_reconnect
// the handle stays and the connection thread keeps trying. The allocate
// and free functions serve every block of this connection (see above) and
// must stay callable until CAL_Disconnect.
HRESULT CAL_Connect(const WCHAR* network_address, const WCHAR* endpoint, const WCHAR* service_id,
                    const WCHAR* connect_name, uint32_t protocol_flag, CalEventCallback callback,
                    CalAllocFunction allocate, CalFreeFunction release, uint32_t auto_reconnect,
                    uint64_t caller_context, uint32_t timeout_ms, uint64_t reserved,
                    uint64_t* handle_out, uint32_t wait_for_connect);
// Closes one connection and frees its handle; the close itself produces no
// event. Once it returns, no callback of the connection runs or starts: it
// waits (bounded) for those running on other threads, not for one that
// called it. S_OK; E_FAIL when no connection is open; E_HANDLE for a handle
// that is not open.
HRESULT CAL_Disconnect(uint64_t handle);
// Sends one message and waits for the answer (SyncCallTimeOut; `reserved`
// is ignored). The data are copied: the caller keeps its buffer. The answer
// block comes from the connection's allocate function and belongs to the
// caller, who frees it; both answer pointers may be null when no answer is
// wanted. E_INVALIDARG for null data or length 0 (before the handle is
// looked at); E_HANDLE; E_ABORT or CAL_E_NOTCONNECTED when the connection
// is not up; CAL_E_TIMEOUT; otherwise the server callback's result.
HRESULT CAL_ClientSendSync(uint64_t handle, uint32_t compress, const void* data, uint32_t length,
                           void** answer_data, uint32_t* answer_length, uint32_t reserved);
// Sends one message without waiting; the data are copied. With a completion
// the server answers and the completion runs once with the call's result
// (no answer data); without one the message is one-way. S_OK means queued;
// argument and handle results as CAL_ClientSendSync.
HRESULT CAL_ClientSendAsync(uint64_t handle, uint32_t compress, const void* data, uint32_t length,
                            uint32_t user_value, CalSendCompletion completion,
                            uint64_t caller_context);
// Writes a new block into *out: kind 1 a CalConnectionDescription, kinds 2
// and 3 one uint32_t. The block comes from the connection's allocate
// function and belongs to the caller, who frees it. E_INVALIDARG for a null
// out; E_HANDLE; E_FAIL for any other kind.
HRESULT CAL_ClientGetConnectionInfo(uint64_t handle, uint32_t kind, void** out);
}

// Pointer types for binding the functions by name.
using PFN_CAL_ClientInitialize = decltype(&CAL_ClientInitialize);
using PFN_CAL_ClientUnInitialize = decltype(&CAL_ClientUnInitialize);
using PFN_CAL_Connect = decltype(&CAL_Connect);
using PFN_CAL_Disconnect = decltype(&CAL_Disconnect);
using PFN_CAL_ClientSendSync = decltype(&CAL_ClientSendSync);
using PFN_CAL_ClientSendAsync = decltype(&CAL_ClientSendAsync);
using PFN_CAL_ClientGetConnectionInfo = decltype(&CAL_ClientGetConnectionInfo);
