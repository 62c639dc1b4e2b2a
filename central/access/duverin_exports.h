// The exported functions of the server access layer library (Duverin): an
// application offers services with them to clients on other computers
// (through the central communication server) and on this computer (through
// the local shortcut), receives its clients' connects, disconnects and
// messages through one callback per service, and sends to single clients.
// Every function forwards to the process's library object
// (CCALServerMain); none lets an exception reach the caller. Any thread may
// call them; CAL_StartListen reaches the central communication server
// through COM on the calling thread: on a thread that has not called
// CoInitializeEx it still succeeds, but the service serves clients of this
// computer only (the library writes a warning that names the service).
#pragma once

#include <cstdint>

#include "central/access/cal_api.h"
#include "platform/base/types.h"

// Events of CalServerEventCallback.
inline constexpr uint16_t CAL_SERVER_EVENT_CONNECT = 1;
inline constexpr uint16_t CAL_SERVER_EVENT_DISCONNECT = 2;
inline constexpr uint16_t CAL_SERVER_EVENT_RUNDOWN = 3;
inline constexpr uint16_t CAL_SERVER_EVENT_DATA = 4;

// Result codes: CAL_E_* of common/result_codes.h (included by cal_api.h).

// (listen id, client id, event, caller context, reserved (0), data, length,
// answer data cell, answer length cell).
using CalServerEventCallback = HRESULT (*)(uint32_t listen_id, uint16_t client_id, uint16_t event,
                                           uint64_t caller_context, uint64_t reserved, void* data,
                                           uint32_t length, void** answer_data,
                                           uint32_t* answer_length);
// (listen id, client id, user value, context, result) of an asynchronous send.
using CalServerSendCompletion = HRESULT (*)(uint64_t listen_id, uint32_t client_id,
                                            uint32_t user_value, uint64_t context, HRESULT result);

extern "C" {
HRESULT CAL_ServerInitialize();
HRESULT CAL_ServerUnInitialize();
HRESULT CAL_StartListen(uint32_t protocol_flags, const WCHAR* service_id, const WCHAR* endpoint,
                        CalServerEventCallback callback, CalAllocFunction allocate,
                        CalFreeFunction release, uint64_t caller_context, uint64_t* listen_id);
HRESULT CAL_StopListen(uint64_t listen_id);
HRESULT CAL_ServerSendSync(uint64_t listen_id, uint32_t client_id, uint32_t compress,
                           const void* data, uint32_t length, void** answer_data,
                           uint32_t* answer_length, uint32_t reserved);
HRESULT CAL_ServerSendAsync(uint64_t listen_id, uint32_t client_id, uint32_t compress,
                            const void* data, uint32_t length, uint32_t user_value,
                            CalServerSendCompletion completion, uint64_t context);
HRESULT CAL_ServerGetConnectionInfo(uint64_t listen_id, uint32_t client_id, uint32_t kind,
                                    void** out);
}
