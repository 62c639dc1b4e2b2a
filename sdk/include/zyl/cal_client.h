/* The client access layer (libTibbert.so, pkg-config package zyl-cal-client):
 * an application connects to a service of a server application on this or
 * another computer, calls it synchronously or sends it messages, and
 * receives the server's messages through one callback per connection.
 * For C and C++; the functions have C linkage and may also be bound by name.
 *
 * Use:
 *   CAL_ClientInitialize();                    once per user of the library
 *   CAL_Connect(computer, port, service, ...)  one logical connection
 *   CAL_ClientSendSync / CAL_ClientSendAsync   calls and messages
 *   CAL_Disconnect(handle)
 *   CAL_ClientUnInitialize();
 *
 * Handles: 1 to 0xFFFFFFEF (CAL_NO_HANDLE: none), handed out in a 64-bit
 * cell; functions that take one use its low 32 bits.
 *
 * Memory: every block the layer hands to the application (answers of
 * synchronous calls, connection information) comes from the connection's
 * allocate function and belongs to the application, which frees it. The
 * data block of a CAL_EVENT_DATA callback belongs to the layer: it is
 * released through the connection's free function when the callback
 * returns.
 *
 * Threads: any thread may call any function; callbacks and completions run
 * on threads of the layer, never on the caller's thread, and may run while
 * the caller is inside a function of the layer.
 *
 * Route: a client and a server on one computer meet directly (the local
 * shortcut); otherwise the call goes through the instance's central
 * communication (Corvale here, Harbek at the server's computer), which must
 * be running. */
#ifndef ZYL_SDK_CAL_CLIENT_H
#define ZYL_SDK_CAL_CLIENT_H

#include <zyl/win32.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef ZYL_CAL_CLIENT_TYPES_DEFINED

/* The connection's callback: (handle, event, caller context, data, length,
 * answer cell, reserved). For CAL_EVENT_DATA `data`/`length` are the
 * server's message; a message that expects an answer passes a non-null
 * answer cell, and the callback's result is then the result the server's
 * CAL_ServerSendSync returns. */
typedef HRESULT (*CalEventCallback)(uint32_t handle, uint16_t event, uint64_t caller_context,
                                    void* data, uint32_t length, void* reserved1,
                                    void* reserved2);
/* The application's memory functions of a connection (or of a service). */
typedef void* (*CalAllocFunction)(uint32_t size);
typedef void (*CalFreeFunction)(void* block);
/* Called once for each CAL_ClientSendAsync with a completion: the server's
 * result, or the failure of the send. */
typedef HRESULT (*CalSendCompletion)(uint64_t reserved, uint32_t user_value,
                                     uint64_t caller_context, HRESULT result);

/* Events of CalEventCallback. */
#define CAL_EVENT_CONNECTION_LOST 1 /* the connection broke (or the server stopped listening) */
#define CAL_EVENT_DATA 2            /* a message of the server */
#define CAL_EVENT_CONNECTED 3       /* (again) connected, e.g. after an automatic reconnect */

/* Results besides the COM ones (S_OK, E_INVALIDARG, E_HANDLE, ...). */
#define CAL_E_CONNECT ((HRESULT)0x80008500u) /* no connection (refused, not reachable, no service) */
#define CAL_E_TIMEOUT ((HRESULT)0x80008505u) /* no answer within the call's time */

#define CAL_NO_HANDLE 0xFFFFFFFFu

/* CAL_Connect protocol flags: 1, 2 and 4 select the transport of
 * protocol id 0, 1 and 2 (the shipped configuration: protocol 1 is the TCP
 * provider, protocol 2 the HTTP provider); 0 takes the computer's default
 * protocol (DefaultClientProtocol under HKLM\SOFTWARE\Wow6432Node\HALVORN\ZYL\PAL). */
#define CAL_PROTOCOL_DEFAULT 0u
#define CAL_PROTOCOL_ID0 1u
#define CAL_PROTOCOL_TCP 2u /* protocol id 1 */
#define CAL_PROTOCOL_ID2 4u

/* Information kind 1 of CAL_ClientGetConnectionInfo (552 bytes). */
typedef struct CalConnectionDescription {
  WCHAR ConnectName[129];
  WCHAR NetworkAddress[16];
  WCHAR Endpoint[129];
  uint32_t ProtocolFlag; /* 1, 2 or 4; 0 over the local shortcut or before the first connect */
} CalConnectionDescription;

#endif /* ZYL_CAL_CLIENT_TYPES_DEFINED */

/* Counts one user of the library (the first prepares it). */
HRESULT CAL_ClientInitialize(void);
/* Counts one user less; the last closes every connection. */
HRESULT CAL_ClientUnInitialize(void);

/* Opens a connection to the service `service_id` (its UUID as 36
 * characters without braces) on the computer `network_address` (its
 * computer name or address; u"127.0.0.1" or u"Localhost" for this computer;
 * required). `endpoint` (may be null) is handed to the central
 * communication client; `connect_name` (may be null) names the client in
 * traces. `callback`, `allocate`, `release` and `handle_out` are required.
 * `auto_reconnect` 1 keeps the connection alive (retry every 5 s,
 * reconnect after a loss, CAL_EVENT_CONNECTED each time); 0 makes one
 * attempt. `timeout_ms`: how long CAL_Connect waits and one connect attempt
 * waits for its answer. `reserved`: 0. `wait_for_connect` nonzero: returns
 * once connected or failed; 0: returns at once, CAL_EVENT_CONNECTED tells
 * when the connection is up. The handle goes to *handle_out. S_OK;
 * E_INVALIDARG; CAL_E_CONNECT or the failure of the connect. */
HRESULT CAL_Connect(const WCHAR* network_address, const WCHAR* endpoint, const WCHAR* service_id,
                    const WCHAR* connect_name, uint32_t protocol_flag, CalEventCallback callback,
                    CalAllocFunction allocate, CalFreeFunction release, uint32_t auto_reconnect,
                    uint64_t caller_context, uint32_t timeout_ms, uint64_t reserved,
                    uint64_t* handle_out, uint32_t wait_for_connect);
/* Closes the connection. Once it returns, no event callback of the
 * connection runs or starts: it waits for one that runs on another thread
 * (not for the callback it is called from). S_OK; E_HANDLE for an unknown
 * handle. */
HRESULT CAL_Disconnect(uint64_t handle);

/* Calls the server with `length` bytes (compress 1: sent compressed when
 * the Compression setting asks for it) and waits for its answer (as long as
 * SyncCallTimeOut says; the last argument is ignored): *answer_data (from
 * the connection's allocate function; the caller frees it; both answer
 * pointers may be null when no answer is wanted) and *answer_length. The
 * result is the server callback's result, or CAL_E_TIMEOUT, E_HANDLE,
 * E_INVALIDARG, or the connection's failure. The data are copied. */
HRESULT CAL_ClientSendSync(uint64_t handle, uint32_t compress, const void* data, uint32_t length,
                           void** answer_data, uint32_t* answer_length, uint32_t reserved);
/* Sends without waiting; the data are copied. With a completion the server
 * answers and the completion gets its result; without one the message is
 * one-way. S_OK means queued. */
HRESULT CAL_ClientSendAsync(uint64_t handle, uint32_t compress, const void* data, uint32_t length,
                            uint32_t user_value, CalSendCompletion completion,
                            uint64_t caller_context);
/* kind 1: a CalConnectionDescription; kinds 2 and 3: one uint32_t
 * (transport information of the connection); other kinds E_FAIL. The block
 * comes from the connection's allocate function and belongs to the
 * caller. */
HRESULT CAL_ClientGetConnectionInfo(uint64_t handle, uint32_t kind, void** out);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* ZYL_SDK_CAL_CLIENT_H */
