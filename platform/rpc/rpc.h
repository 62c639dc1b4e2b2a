// The platform's own RPC runtime: binding strings for TCP, procedure and
// callback numbers of an interface, calls with callbacks inside a call,
// context handles with rundown on connection loss, and cancellation.
//
// Model. A client binding handle (RpcBindingFromStringBinding) owns one
// association: one TCP connection to the server, opened by the first call and
// opened again by a later call once it broke. Calls of any number of threads
// share the association; each has its own call number on the wire, so a call
// that stays open for long (a "listen" call) never blocks the others. A call
// returns when the server answers; while it waits, the calling thread serves
// the callbacks that the server makes inside this call (the interface's
// callback table), one at a time, in order.
//
// The server side (RpcServerUseProtseqEp, RpcServerRegisterIf,
// RpcServerListen) accepts connections on all addresses, reads each on its
// own thread and runs every call on a worker thread of the runtime (at most
// the maximum-calls number at a time; more are refused with
// RPC_S_SERVER_TOO_BUSY). A manager routine learns about its call through
// the functions of the "current call" group below: the association it came
// on (so a server can tie state to the connection of a client), whether the
// caller is on this computer, an event that fires when the caller cancels or
// its connection ends, and callbacks to the caller.
//
// Context handles belong to the association on which the server created them;
// a call naming a context handle of another association fails with
// RPC_X_SS_CONTEXT_MISMATCH. When the connection ends, the runtime runs the
// rundown routine of every context handle still alive: at once for handles
// that no call is using, after the call for a handle in use (unless the
// manager set it to null, which drops it without rundown).
//
// Wire format (our own; no interoperation with other runtimes): frames of a
// 24-byte little-endian header (magic, version, type, flags, call number,
// procedure or callback number, status, body length) and a body; a request
// body begins with the interface UUID, its version and the object UUID.
// Every length and count read from the wire is checked; a frame that breaks
// a rule closes the connection.
//
// Deliberate differences from the documented runtime of the original
// platform: only "ncacn_ip_tcp" exists; the endpoint map is per machine
// instance (a file per interface and object in the runtime directory) and
// resolves only endpoints of servers on this computer; RpcMgmtStopServerListening
// closes the listening sockets (a later RpcServerUseProtseqEp may take the
// port again) and, once the calls in progress have ended, the connections;
// RpcServerRegisterIf takes an RPC_INTERFACE_SPEC of this header in place of a
// generated interface description.
//
// Threads: every function may be called from any thread. Locks: one process
// lock for the server's tables, one per association; no lock is held while a
// manager routine or callback runs or while a frame is written.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/guid.h"
#include "platform/base/types.h"

#define RPC_S_NO_BINDINGS 1718u
#define RPC_S_ALREADY_REGISTERED 1711u
#define RPC_S_ALREADY_LISTENING 1713u
#define RPC_S_NOT_LISTENING 1715u
#define RPC_S_UNKNOWN_MGR_TYPE 1716u
#define RPC_S_NO_CALL_ACTIVE 1725u
#define RPC_S_PROCNUM_OUT_OF_RANGE 1745u
#define RPC_S_NO_PROTSEQS 1719u
#define RPC_S_CANT_CREATE_ENDPOINT 1720u
#define RPC_S_DUPLICATE_ENDPOINT 1740u
#define EPT_S_NOT_REGISTERED 1753u
#define RPC_S_CALL_IN_PROGRESS 1791u
#define RPC_S_NOT_CONNECTED 2250u  // the network connection does not exist
#define RPC_X_SS_CONTEXT_MISMATCH 6u
#define RPC_X_NULL_REF_POINTER 1780u

#define RPC_C_LISTEN_MAX_CALLS_DEFAULT 1234u
#define RPC_C_PROTSEQ_MAX_REQS_DEFAULT 10u
#define RPC_C_CANCEL_INFINITE_TIMEOUT (-1)

using error_status_t = ULONG;
using RPC_BINDING_HANDLE = void*;
using handle_t = RPC_BINDING_HANDLE;

struct RPC_BINDING_VECTOR {
  ULONG Count;
  RPC_BINDING_HANDLE BindingH[1];
};

// ---- marshalling buffers -------------------------------------------------

using RpcBuffer = std::vector<BYTE>;

// Appends little-endian values to a buffer.
class RpcWriter {
 public:
  explicit RpcWriter(RpcBuffer* out) : out_(out) {}
  void U8(BYTE v) { out_->push_back(v); }
  void U16(USHORT v);
  void U32(ULONG v);
  void U64(ULONG64 v);
  void Bytes(const void* data, size_t length);
  // A unique pointer to a NUL-terminated wide string: presence, count with
  // the terminator, the characters.
  void WideString(const WCHAR* text);
  RpcBuffer* buffer() { return out_; }

 private:
  RpcBuffer* out_;
};

// Reads what RpcWriter wrote; every read is checked against the bytes left.
// After the first failed read ok() is false and every later read fails too.
class RpcReader {
 public:
  RpcReader(const BYTE* data, size_t length) : data_(data), left_(length) {}
  bool U8(BYTE* v);
  bool U16(USHORT* v);
  bool U32(ULONG* v);
  bool U64(ULONG64* v);
  // Points *data at `length` bytes inside the buffer (no copy).
  bool View(size_t length, const BYTE** data);
  // A wide string written by RpcWriter::WideString: *text is null when
  // absent, else points at `storage`. Fails unless the count fits, is at
  // least 1, is at most max_chars (with the terminator), and the last
  // character is the only NUL.
  bool WideString(std::u16string* storage, const WCHAR** text, size_t max_chars);
  bool ok() const { return ok_; }
  size_t left() const { return left_; }

 private:
  bool Take(size_t n, const BYTE** p);
  const BYTE* data_;
  size_t left_;
  bool ok_ = true;
};

// ---- interfaces ------------------------------------------------------------

// A server stub reads the in parameters, runs the manager routine and writes
// the out parameters and the result; a client-side callback stub does the
// same for a callback. Non-zero: the call faults with that status (nothing is
// written back).
using RpcStubFunction = RPC_STATUS (*)(RpcReader& in, RpcWriter& out);

struct RPC_INTERFACE_SPEC {
  GUID InterfaceId;
  USHORT MajorVersion;
  USHORT MinorVersion;
  const RpcStubFunction* Procedures;  // served by the server, by number
  ULONG ProcedureCount;
  const RpcStubFunction* Callbacks;  // served by the client inside a call, by number
  ULONG CallbackCount;
};
using RPC_IF_HANDLE = const RPC_INTERFACE_SPEC*;

// ---- strings and bindings ------------------------------------------------

// "[object@]protseq:address[endpoint,options]" as documented; null or empty
// parts are left out. Freed with RpcStringFreeW.
RPC_STATUS RpcStringBindingComposeW(RPC_WSTR object_uuid, RPC_WSTR protseq,
                                    RPC_WSTR network_address, RPC_WSTR endpoint, RPC_WSTR options,
                                    RPC_WSTR* string_binding);
// Each out pointer may be null; the parts are freed with RpcStringFreeW.
RPC_STATUS RpcStringBindingParseW(RPC_WSTR string_binding, RPC_WSTR* object_uuid, RPC_WSTR* protseq,
                                  RPC_WSTR* network_address, RPC_WSTR* endpoint, RPC_WSTR* options);
// Only "ncacn_ip_tcp"; the address is a dotted IPv4 address, a host name, or
// empty for this computer; the endpoint a decimal port (empty: the endpoint
// map). RPC_S_PROTSEQ_NOT_SUPPORTED, RPC_S_INVALID_STRING_BINDING,
// RPC_S_INVALID_ENDPOINT_FORMAT, RPC_S_INVALID_STRING_UUID.
RPC_STATUS RpcBindingFromStringBindingW(RPC_WSTR string_binding, RPC_BINDING_HANDLE* binding);
RPC_STATUS RpcBindingToStringBindingW(RPC_BINDING_HANDLE binding, RPC_WSTR* string_binding);
RPC_STATUS RpcBindingSetObject(RPC_BINDING_HANDLE binding, UUID* object_uuid);
RPC_STATUS RpcBindingInqObject(RPC_BINDING_HANDLE binding, UUID* object_uuid);
// The remote IPv4 address (network byte order) and port (host order) of the
// binding's open connection, as the connection's socket reports them.
// RPC_S_INVALID_BINDING for an unknown handle, RPC_S_INVALID_ARG for a null
// out pointer, RPC_S_NOT_CONNECTED while no call has opened a connection or
// after it broke or was reset.
RPC_STATUS RpcBindingInqConnectedPeer(RPC_BINDING_HANDLE binding, ULONG* address, USHORT* port);
// Frees the handle and sets it to null; the association lives on while a
// context handle of it does.
RPC_STATUS RpcBindingFree(RPC_BINDING_HANDLE* binding);
// Closes the binding's connection (calls in progress fail); the next call
// opens a new one.
RPC_STATUS RpcBindingReset(RPC_BINDING_HANDLE binding);

// ---- client calls ----------------------------------------------------------

// Makes call `procedure` of `iface` with the marshalled in parameters and
// returns the out parameters. While waiting, callbacks of the server are
// served on this thread. Results: RPC_S_OK; the server's fault status;
// RPC_S_SERVER_UNAVAILABLE when no connection can be made; RPC_S_CALL_FAILED
// when the connection ends during the call; RPC_S_CALL_CANCELLED.
// `association` (may be null) receives the association the call went over,
// for the context handles of the out parameters.
RPC_STATUS RpcClientCall(RPC_BINDING_HANDLE binding, RPC_IF_HANDLE iface, ULONG procedure,
                         const RpcBuffer& in, RpcBuffer* out,
                         std::shared_ptr<void>* association = nullptr);

// Client context handles: an opaque object that names the server's handle
// and its association. In: writes the handle's wire value (0 for null).
void RpcClientContextIn(RpcWriter& out, void* context);
// Out: a wire value 0 frees *context and sets it to null; else *context is
// created (or updated) for `association`.
bool RpcClientContextOut(RpcReader& in, const std::shared_ptr<void>& association, void** context);
// Frees a client context handle without telling the server.
void RpcSsDestroyClientContext(void** context);

// Cancellation: cancels the call in progress of a thread of this process
// (or its next call). With a cancel time-out of 0 the call returns
// RPC_S_CALL_CANCELLED at once; otherwise it waits that many seconds for the
// server's answer (infinite by default). The server learns of the cancel.
RPC_STATUS RpcCancelThread(HANDLE thread);
// Seconds; RPC_C_CANCEL_INFINITE_TIMEOUT or 0. Applies to the calling thread.
RPC_STATUS RpcMgmtSetCancelTimeout(LONG seconds);

// ---- server ----------------------------------------------------------------

using RpcContextRundown = void (*)(void* context);

RPC_STATUS RpcServerUseProtseqEpW(RPC_WSTR protseq, UINT max_calls, RPC_WSTR endpoint,
                                  void* security);
RPC_STATUS RpcServerUseProtseqW(RPC_WSTR protseq, UINT max_calls, void* security);
RPC_STATUS RpcServerRegisterIf(RPC_IF_HANDLE iface, UUID* manager_type, void* manager_epv);
// Null: every interface. wait_for_calls is accepted; calls of an
// unregistered interface already running finish.
RPC_STATUS RpcServerUnregisterIf(RPC_IF_HANDLE iface, UUID* manager_type, UINT wait_for_calls);
RPC_STATUS RpcServerInqBindings(RPC_BINDING_VECTOR** vector);
RPC_STATUS RpcBindingVectorFree(RPC_BINDING_VECTOR** vector);
RPC_STATUS RpcEpRegisterW(RPC_IF_HANDLE iface, RPC_BINDING_VECTOR* vector, void* uuid_vector,
                          RPC_WSTR annotation);
RPC_STATUS RpcEpUnregister(RPC_IF_HANDLE iface, RPC_BINDING_VECTOR* vector, void* uuid_vector);
// One object UUID for RpcEpRegisterW/RpcEpUnregister's uuid_vector.
struct UUID_VECTOR {
  ULONG Count;
  UUID* Uuid[1];
};
RPC_STATUS RpcServerListen(UINT min_threads, UINT max_calls, UINT dont_wait);
RPC_STATUS RpcMgmtStopServerListening(RPC_BINDING_HANDLE binding);
// Waits until listening was stopped and the calls in progress have ended;
// RPC_S_NOT_LISTENING when the server does not listen.
RPC_STATUS RpcMgmtWaitServerListen();
RPC_STATUS RpcMgmtIsServerListening(RPC_BINDING_HANDLE binding);

// Current call (a manager routine's own call; RPC_S_NO_CALL_ACTIVE outside one).
// *local is 1 when the caller's address is a loopback address or the address
// on which the server accepted it.
RPC_STATUS I_RpcBindingIsClientLocal(RPC_BINDING_HANDLE binding, UINT* local);
// The caller's IPv4 address (first octet in the low byte).
RPC_STATUS RpcServerInqCallerAddress(ULONG* address);
// A number that names the call's association in this process (never 0).
RPC_STATUS RpcServerInqCallAssociation(ULONG64* association);
// A manual-reset event signalled when the caller cancels the call or its
// connection ends; owned by the runtime, valid until the call returns.
RPC_STATUS RpcServerInqCallCancelEvent(HANDLE* event);
// RPC_S_OK when the current call was cancelled (or lost its caller), else
// RPC_S_CALL_IN_PROGRESS.
RPC_STATUS RpcTestCancel();
// Makes callback `number` to the caller of the current call, with the
// marshalled in parameters; waits for its out parameters. RPC_S_CALL_FAILED
// when the connection ends (or is aborted) first; the client's fault status.
RPC_STATUS RpcServerCallback(ULONG number, const RpcBuffer& in, RpcBuffer* out);
// Closes an association of this server: its calls' callbacks fail at once,
// its context handles are run down. RPC_S_INVALID_ARG for an unknown number.
RPC_STATUS RpcServerAbortAssociation(ULONG64 association);

// Server context handles inside a server stub. In: reads a wire value and
// finds the handle in the call's association (RPC_X_SS_CONTEXT_MISMATCH when
// it belongs to none there); the handle is in use until RpcServerContextOut.
RPC_STATUS RpcServerContextIn(RpcReader& in, ULONG64* token, void** value);
// Out (also after an in/out RpcServerContextIn): a null value drops the
// handle without rundown and writes 0; otherwise the handle is created or
// updated and its wire value written. A handle whose connection ended while
// it was in use is run down here.
void RpcServerContextOut(RpcWriter& out, ULONG64 token, void* value, RpcContextRundown rundown);

namespace zyl::rpc {
// Limits of the wire: the largest frame body accepted.
inline constexpr size_t kMaxFrameBody = 64u << 20;
}  // namespace zyl::rpc
