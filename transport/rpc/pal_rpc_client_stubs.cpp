// Client stubs of PalRpcInterface and the dispatch of its callbacks to the
// client provider's managers.
#include <string>

#include "transport/rpc/pal_rpc_interface.h"

namespace palrpc {
namespace client {

// Call uses this binding when it is given no record, so it must be set before RPC_Shutdown or
// RPC_Noop.
RPC_BINDING_HANDLE g_implicit_binding = nullptr;

namespace {

[[noreturn]] void Fail(RPC_STATUS status) { throw RpcException{status}; }

// Makes the call over the record's binding; throws on a runtime failure.
void Call(const RpcHandleRecord* record, ULONG procedure, const RpcBuffer& in, RpcBuffer* out,
          std::shared_ptr<void>* association = nullptr) {
  RPC_STATUS status;
  if (record == nullptr) {
    status = RpcClientCall(g_implicit_binding, &kInterface, procedure, in, out, association);
  } else {
    // Each call binds and unbinds for itself. The runtime's status is kept and thrown only after
    // the unbind, so a failed call gives its binding back too.
    RPC_BINDING_HANDLE binding = RpcHandleRecord_bind(*record);
    if (binding == nullptr) Fail(RPC_S_INVALID_BINDING);
    status = RpcClientCall(binding, &kInterface, procedure, in, out, association);
    RpcHandleRecord_unbind(*record, binding);
  }
  if (status != RPC_S_OK) Fail(status);
}

// The manager's status comes last in the reply and is returned whatever its value; only a missing
// one throws. A caller thus sees a runtime failure as an exception and a manager's refusal as a
// return value.
error_status_t Result(RpcReader& r) {
  ULONG status = 0;
  if (!r.U32(&status)) Fail(RPC_X_BAD_STUB_DATA);
  return status;
}

// ---- callbacks served on the calling thread ----

RPC_STATUS ByteStreamToClientStub(RpcReader& in, RpcWriter& out) {
  ULONG mode = 0;
  RpcOldHeader header{};
  bool has_header = false, has_stream = false;
  RpcByteStream message{};
  // The message's data stays a view into the received frame, so the manager may use it only until
  // this stub returns.
  if (!in.U32(&mode) || !wire::Header(in, &header, &has_header) ||
      !wire::Stream(in, &message, &has_stream))
    return RPC_X_BAD_STUB_DATA;
  RpcByteStream* answer = nullptr;
  const error_status_t status = RPC_ByteStreamToClient(mode, has_header ? &header : nullptr,
                                                       has_stream ? &message : nullptr, &answer);
  // The same header object the manager got goes back, with any changes it made. The order header,
  // stream, status is the one StreamAnswer reads.
  wire::Header(out, has_header ? &header : nullptr);
  wire::Stream(out, answer);
  FreeStream(answer);
  out.U32(status);
  return RPC_S_OK;
}

// Makes one stub per manager at compile time, since the callback table needs plain functions of
// one signature.
template <error_status_t (*Manager)()>
RPC_STATUS NoArguments(RpcReader&, RpcWriter& out) {
  out.U32(Manager());
  return RPC_S_OK;
}

// Indexed by the Callback enum, so the order here must follow its numbers: entry 2 is
// kRpcListenFailed.
const RpcStubFunction kCallbacks[kCallbackCount] = {
    &ByteStreamToClientStub, &NoArguments<&RPC_Listen_ok>, &NoArguments<&RPC_Listen_failed>,
    &NoArguments<&RPC_Listen_stop>};

}  // namespace

const RPC_INTERFACE_SPEC kInterface = {kInterfaceId, 2, 0, nullptr, 0, kCallbacks, kCallbackCount};

error_status_t RPC_Connect(RpcHandleRecord* record, PCONTEXT_HANDLE_TYPE* context,
                           USHORT* client_id) {
  if (record == nullptr || context == nullptr || client_id == nullptr) Fail(RPC_X_NULL_REF_POINTER);
  RpcBuffer in, out;
  RpcWriter w(&in);
  wire::Record(w, record);
  // Passed through Call to the runtime and then to RpcClientContextOut, so it must live until the
  // reply is read.
  std::shared_ptr<void> association;
  Call(record, kRpcConnect, in, &out, &association);
  RpcReader r(out.data(), out.size());
  if (!RpcClientContextOut(r, association, context) || !r.U16(client_id)) Fail(RPC_X_BAD_STUB_DATA);
  return Result(r);
}

error_status_t RPC_ClientListen(RpcHandleRecord* record, RpcBindStrings* strings,
                                PCONTEXT_HANDLE_TYPE* context, USHORT client_id,
                                const WCHAR* computer_name, ULONG address) {
  if (record == nullptr || strings == nullptr || context == nullptr) Fail(RPC_X_NULL_REF_POINTER);
  RpcBuffer in, out;
  RpcWriter w(&in);
  wire::Record(w, record);
  wire::BindStrings(w, strings);
  // The context goes both ways: its current value is sent here, and the one in the reply is stored
  // through the same pointer below.
  RpcClientContextIn(w, *context);
  w.U16(client_id);
  w.WideString(computer_name);
  w.U32(address);
  std::shared_ptr<void> association;
  Call(record, kRpcClientListen, in, &out, &association);
  RpcReader r(out.data(), out.size());
  if (!RpcClientContextOut(r, association, context)) Fail(RPC_X_BAD_STUB_DATA);
  return Result(r);
}

error_status_t RPC_Disconnect(RpcHandleRecord* record, USHORT client_id) {
  RpcBuffer in, out;
  RpcWriter w(&in);
  // A null record is written as three zero words, and Call then goes over the implicit binding.
  wire::Record(w, record);
  w.U16(client_id);
  Call(record, kRpcDisconnect, in, &out);
  RpcReader r(out.data(), out.size());
  return Result(r);
}

error_status_t RPC_ByteStreamToServer(RpcHandleRecord* record, USHORT client_id, ULONG mode,
                                      RpcOldHeader* header, RpcByteStream* message,
                                      RpcByteStream** answer) {
  if (answer == nullptr) Fail(RPC_X_NULL_REF_POINTER);
  *answer = nullptr;
  // *answer is null from here on, so a throw leaves the caller nothing to free.
  RpcBuffer in, out;
  RpcWriter w(&in);
  wire::Record(w, record);
  w.U16(client_id);
  w.U32(mode);
  wire::Header(w, header);
  wire::Stream(w, message);
  Call(record, kRpcByteStreamToServer, in, &out);
  RpcReader r(out.data(), out.size());
  ULONG status = 0;
  // A header in the reply overwrites the caller's *header; the stream in *answer becomes the
  // caller's to release with FreeStream.
  if (!wire::StreamAnswer(r, header, answer, &status)) Fail(RPC_X_BAD_STUB_DATA);
  return status;
}

error_status_t RPC_Shutdown() {
  RpcBuffer out;
  // There is no record and no in parameter; the null selects the implicit binding.
  Call(nullptr, kRpcShutdown, {}, &out);
  RpcReader r(out.data(), out.size());
  return Result(r);
}

error_status_t RPC_Noop() {
  RpcBuffer out;
  Call(nullptr, kRpcNoop, {}, &out);
  RpcReader r(out.data(), out.size());
  return Result(r);
}

error_status_t RPC_CheckClient(RpcHandleRecord* record, USHORT client_id) {
  RpcBuffer in, out;
  RpcWriter w(&in);
  wire::Record(w, record);
  w.U16(client_id);
  Call(record, kRpcCheckClient, in, &out);
  RpcReader r(out.data(), out.size());
  return Result(r);
}

}  // namespace client
}  // namespace palrpc
