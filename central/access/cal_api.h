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

extern "C" {
HRESULT CAL_ClientInitialize();
HRESULT CAL_ClientUnInitialize();
HRESULT CAL_Connect(const WCHAR* network_address, const WCHAR* endpoint, const WCHAR* service_id,
                    const WCHAR* connect_name, uint32_t protocol_flag, CalEventCallback callback,
                    CalAllocFunction allocate, CalFreeFunction release, uint32_t auto_reconnect,
                    uint64_t caller_context, uint32_t timeout_ms, uint64_t reserved,
                    uint64_t* handle_out, uint32_t wait_for_connect);
HRESULT CAL_Disconnect(uint64_t handle);
HRESULT CAL_ClientSendSync(uint64_t handle, uint32_t compress, const void* data, uint32_t length,
                           void** answer_data, uint32_t* answer_length, uint32_t reserved);
HRESULT CAL_ClientSendAsync(uint64_t handle, uint32_t compress, const void* data, uint32_t length,
                            uint32_t user_value, CalSendCompletion completion,
                            uint64_t caller_context);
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
