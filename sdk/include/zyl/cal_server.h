/* The server access layer (libDuverin.so, pkg-config package zyl-cal-server):
 * an application offers services to clients on other computers (through
 * the central communication server Harbek of its computer) and on this
 * computer (directly, through the local shortcut), receives its clients'
 * connects, disconnects and messages through one callback per service, and
 * sends messages to single clients. For C and C++; the functions have C
 * linkage and may also be bound by name.
 *
 * Use:
 *   CoInitializeEx(NULL, COINIT_MULTITHREADED);  on the thread that listens
 *   CAL_ServerInitialize();
 *   CAL_StartListen(0, service, NULL, callback, allocate, release, ctx, &id);
 *   ... callbacks; CAL_ServerSendSync / CAL_ServerSendAsync to a client
 *   CAL_StopListen(id);
 *   CAL_ServerUnInitialize();
 *   CoUninitialize();
 *
 * COM: CAL_StartListen installs the service at Harbek through COM on the
 * calling thread. On a thread that has not called CoInitializeEx (while the
 * process has no multithreaded apartment) it still returns S_OK, but the
 * service serves clients of this computer only: clients on other computers
 * are refused (CAL_E_CONNECT at their CAL_Connect). The library then writes
 * a warning naming the service to its trace (module "Duverin") and to
 * standard error.
 *
 * Harbek restarts: a listening service keeps its listen id when Harbek ends
 * (sends to remote clients then fail) and is not installed again by
 * itself; once Harbek is back, the application calls CAL_StopListen and
 * CAL_StartListen again so that remote clients reach it.
 *
 * Memory: the message block of a CAL_SERVER_EVENT_DATA callback belongs to
 * the layer, which releases it through the service's free function after
 * the callback returned. An answer that the callback stores in *answer_data
 * must come from the service's allocate function; the layer sends it and
 * then releases it. Blocks handed to the application (answers of
 * CAL_ServerSendSync, connection information) come from the service's
 * allocate function and belong to the application.
 *
 * Threads: any thread may call any function. Callbacks run on threads of
 * the layer, several at once for different clients. CAL_StopListen of a
 * service from inside one of its own callbacks returns without waiting for
 * that callback. */
#ifndef ZYL_SDK_CAL_SERVER_H
#define ZYL_SDK_CAL_SERVER_H

#include <zyl/cal_client.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef ZYL_CAL_SERVER_TYPES_DEFINED

/* Events of CalServerEventCallback. */
#define CAL_SERVER_EVENT_CONNECT 1    /* a client connected; a failure result refuses it */
#define CAL_SERVER_EVENT_DISCONNECT 2 /* a client disconnected */
#define CAL_SERVER_EVENT_RUNDOWN 3    /* a client's connection or process was lost */
#define CAL_SERVER_EVENT_DATA 4       /* a message of a client */

#define CAL_E_ALREADY_LISTENING ((HRESULT)0x80008504u)

/* (listen id, client id, event, caller context, reserved (0), data,
 * length, answer data cell, answer length cell). For CAL_SERVER_EVENT_DATA
 * the answer cells are null for a message that expects no answer;
 * otherwise the callback may store an answer there. The callback's result
 * is the result of the client's CAL_ClientSendSync. */
typedef HRESULT (*CalServerEventCallback)(uint32_t listen_id, uint16_t client_id, uint16_t event,
                                          uint64_t caller_context, uint64_t reserved, void* data,
                                          uint32_t length, void** answer_data,
                                          uint32_t* answer_length);
/* (listen id, client id, user value, context, result) of an asynchronous
 * send with a completion, called once. */
typedef HRESULT (*CalServerSendCompletion)(uint64_t listen_id, uint32_t client_id,
                                           uint32_t user_value, uint64_t context,
                                           HRESULT result);

#endif /* ZYL_CAL_SERVER_TYPES_DEFINED */

/* Counts one user of the library. S_OK; E_FAIL when the local shortcut
 * could not be set up (the user is counted all the same). */
HRESULT CAL_ServerInitialize(void);
/* Counts one user less; the last stops every service still listening.
 * S_OK; E_FAIL without a matching CAL_ServerInitialize. */
HRESULT CAL_ServerUnInitialize(void);

/* Starts the service `service_id` (its UUID as 36 characters without
 * braces). protocol_flags: 0 the computer's default listen mode
 * (DefaultServerListenMode), 65535 every protocol, else bits 0 to 2 select
 * transports. `endpoint` may be null. *listen_id gets the service's listen
 * id (0xFFFFFFFF first). S_OK; E_FAIL for a null listen_id;
 * E_INVALIDARG for a null service id, callback, allocate or release, or a
 * service id that is no UUID; CAL_E_ALREADY_LISTENING. See COM above. */
HRESULT CAL_StartListen(uint32_t protocol_flags, const WCHAR* service_id, const WCHAR* endpoint,
                        CalServerEventCallback callback, CalAllocFunction allocate,
                        CalFreeFunction release, uint64_t caller_context, uint64_t* listen_id);
/* Stops the service: it leaves Harbek and the local shortcut, local clients
 * get a rundown, and the call returns after the service's last running
 * callback. S_OK; E_HANDLE for an unknown listen id; E_FAIL when no
 * service listens at all. */
HRESULT CAL_StopListen(uint64_t listen_id);
/* Sends `length` bytes to one client (compress 1: compressed) and waits
 * for its answer (up to 60 s): *answer_data from the service's allocate
 * function, owned by the caller. The client callback's result; E_INVALIDARG
 * (no data); E_HANDLE (unknown listen id); E_ABORT (not listening);
 * CAL_E_TIMEOUT. The last argument is not evaluated. */
HRESULT CAL_ServerSendSync(uint64_t listen_id, uint32_t client_id, uint32_t compress,
                           const void* data, uint32_t length, void** answer_data,
                           uint32_t* answer_length, uint32_t reserved);
/* Sends without waiting (the data are copied); with a completion the client
 * answers and the completion gets the result, without one the message is
 * one-way. S_OK means queued; other results as CAL_ServerSendSync. */
HRESULT CAL_ServerSendAsync(uint64_t listen_id, uint32_t client_id, uint32_t compress,
                            const void* data, uint32_t length, uint32_t user_value,
                            CalServerSendCompletion completion, uint64_t context);
/* kind 1: a CalConnectionDescription of the client; kinds 2, 3, 4: one
 * uint32_t. The block comes from the service's allocate function and
 * belongs to the caller. E_INVALIDARG (null out); E_HANDLE; E_ABORT
 * (Harbek not reached); E_FAIL (not listening, other kinds). */
HRESULT CAL_ServerGetConnectionInfo(uint64_t listen_id, uint32_t client_id, uint32_t kind,
                                    void** out);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* ZYL_SDK_CAL_SERVER_H */
