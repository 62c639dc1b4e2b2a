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

#include "central/access/tibbert/cal_api.h"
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

// Every function returns an HRESULT. Listen ids are passed as 64-bit values
// of which the low 32 bits count. Memory: every block the layer hands to
// the application (messages of event 4, answers of CAL_ServerSendSync,
// connection information) comes from the service's allocate function. The
// message of event 4 belongs to the layer, which frees it through the
// service's free function when the callback returns; an answer the callback
// stores in *answer_data (from the allocate function) goes to the layer,
// which sends it when the callback returns S_OK and then frees it. Answers
// and information blocks returned by the functions belong to the caller.
extern "C" {
// Counts one user of the library; the first creates the server side of the
// local shortcut. S_OK, or E_FAIL when that cannot be created (the user is
// counted all the same).
HRESULT CAL_ServerInitialize();
// Counts one user less; the last stops every service still listening and
// closes the shortcut's server side. S_OK, or E_FAIL.
HRESULT CAL_ServerUnInitialize();
// Offers the service `service_id` (36-character UUID text without braces).
// *listen_id (required, else E_FAIL) is all-ones until a listen id is
// given. service_id, callback, allocate and release are required
// (E_INVALIDARG, as is text that is no UUID); endpoint may be null. The
// strings are read during the call only; the allocate and free functions
// serve the service's blocks until CAL_StopListen. S_OK, or the failure of
// the central communication server or of the shortcut.
HRESULT CAL_StartListen(uint32_t protocol_flags, const WCHAR* service_id, const WCHAR* endpoint,
                        CalServerEventCallback callback, CalAllocFunction allocate,
                        CalFreeFunction release, uint64_t caller_context, uint64_t* listen_id);
// Ends a service: local clients get a rundown; returns after the service's
// last running callback (so never from within one of its own callbacks).
// S_OK; E_HANDLE for an unknown listen id; E_FAIL when no service listens.
HRESULT CAL_StopListen(uint64_t listen_id);
// Sends one message to a client and waits for its answer (60 s; `reserved`
// is ignored). The data are copied: the caller keeps its buffer. The answer
// block comes from the service's allocate function and belongs to the
// caller, who frees it. E_INVALIDARG for null data or length 0; E_HANDLE for
// an unknown listen id; E_ABORT when the service does not listen;
// CAL_E_TIMEOUT; otherwise the client's result.
HRESULT CAL_ServerSendSync(uint64_t listen_id, uint32_t client_id, uint32_t compress,
                           const void* data, uint32_t length, void** answer_data,
                           uint32_t* answer_length, uint32_t reserved);
// Sends one message without waiting; the data are copied. With a completion
// the client answers and the completion runs once with the result (no
// answer data); without one the message is one-way. S_OK means queued;
// argument and handle results as CAL_ServerSendSync.
HRESULT CAL_ServerSendAsync(uint64_t listen_id, uint32_t client_id, uint32_t compress,
                            const void* data, uint32_t length, uint32_t user_value,
                            CalServerSendCompletion completion, uint64_t context);
// Writes a new block into *out: kind 1 a CalConnectionDescription, kinds 2,
// 3 and 4 one uint32_t. The block comes from the service's allocate function
// and belongs to the caller, who frees it. E_INVALIDARG for a null out;
// E_HANDLE for an unknown listen id; E_ABORT when the central communication
// server is unreachable; E_FAIL when not listening or for any other kind.
HRESULT CAL_ServerGetConnectionInfo(uint64_t listen_id, uint32_t client_id, uint32_t kind,
                                    void** out);
// Called by a service's callback of a client message (event 4), on its
// thread, before work that may wait or last: the client's later messages
// then need not wait for this callback; they reach the callback on other
// threads, still one at a time and in order among themselves, as soon as
// this one sleeps in a wait or works beyond a few milliseconds. Without it
// a service's callbacks of one client run one at a time, in arrival order.
// S_OK when so (now or before in the same callback); S_FALSE on any other
// thread or event.
HRESULT CAL_ServerLendTurn();
}
