// Server stubs of PalRpcInterface (dispatch to the server provider's
// managers) and the callback stubs that the server calls inside a client's
// listen call.
#include <string>

#include "transport/rpc/pal_rpc_interface.h"

namespace palrpc {
namespace server {

namespace {

// A computer name longer than any valid one is refused as bad data before
// the manager sees it (the manager checks the exact limit).
constexpr size_t kMaxWireComputerName = 256;

RPC_STATUS ConnectStub(RpcReader& in, RpcWriter& out) {
  RpcHandleRecord record{};
  if (!wire::Record(in, &record)) return RPC_X_BAD_STUB_DATA;
  PCONTEXT_HANDLE_TYPE context = nullptr;
  USHORT client_id = kNoClient;
  const error_status_t status = RPC_Connect(&record, &context, &client_id);
  RpcServerContextOut(out, 0, context, &PCONTEXT_HANDLE_TYPE_rundown);
  out.U16(client_id);
  out.U32(status);
  return RPC_S_OK;
}

RPC_STATUS ClientListenStub(RpcReader& in, RpcWriter& out) {
  RpcHandleRecord record{};
  std::u16string storage[5], name_storage;
  RpcBindStrings strings{};
  if (!wire::Record(in, &record) || !wire::BindStrings(in, storage, &strings))
    return RPC_X_BAD_STUB_DATA;
  ULONG64 token = 0;
  PCONTEXT_HANDLE_TYPE context = nullptr;
  const RPC_STATUS context_status = RpcServerContextIn(in, &token, &context);
  if (context_status != RPC_S_OK) return context_status;
  USHORT client_id = 0;
  const WCHAR* name = nullptr;
  ULONG address = 0;
  if (!in.U16(&client_id) || !in.WideString(&name_storage, &name, kMaxWireComputerName) ||
      !in.U32(&address)) {
    RpcBuffer discard;
    RpcWriter w(&discard);
    RpcServerContextOut(w, token, context, &PCONTEXT_HANDLE_TYPE_rundown);
    return RPC_X_BAD_STUB_DATA;
  }
  error_status_t status;
  try {
    status = RPC_ClientListen(&record, &strings, &context, client_id, name, address);
  } catch (...) {
    RpcBuffer discard;
    RpcWriter w(&discard);
    RpcServerContextOut(w, token, context, &PCONTEXT_HANDLE_TYPE_rundown);
    throw;
  }
  RpcServerContextOut(out, token, context, &PCONTEXT_HANDLE_TYPE_rundown);
  out.U32(status);
  return RPC_S_OK;
}

RPC_STATUS DisconnectStub(RpcReader& in, RpcWriter& out) {
  RpcHandleRecord record{};
  USHORT client_id = 0;
  if (!wire::Record(in, &record) || !in.U16(&client_id)) return RPC_X_BAD_STUB_DATA;
  out.U32(RPC_Disconnect(&record, client_id));
  return RPC_S_OK;
}

RPC_STATUS ByteStreamToServerStub(RpcReader& in, RpcWriter& out) {
  RpcHandleRecord record{};
  USHORT client_id = 0;
  ULONG mode = 0;
  RpcOldHeader header{};
  RpcByteStream message{};
  bool has_header = false, has_stream = false;
  if (!wire::Record(in, &record) || !in.U16(&client_id) || !in.U32(&mode) ||
      !wire::Header(in, &header, &has_header) || !wire::Stream(in, &message, &has_stream))
    return RPC_X_BAD_STUB_DATA;
  RpcByteStream* answer = nullptr;
  const error_status_t status =
      RPC_ByteStreamToServer(&record, client_id, mode, has_header ? &header : nullptr,
                             has_stream ? &message : nullptr, &answer);
  wire::Header(out, has_header ? &header : nullptr);
  wire::Stream(out, answer);
  FreeStream(answer);
  out.U32(status);
  return RPC_S_OK;
}

RPC_STATUS ShutdownStub(RpcReader&, RpcWriter& out) {
  out.U32(RPC_Shutdown());
  return RPC_S_OK;
}

RPC_STATUS NoopStub(RpcReader&, RpcWriter& out) {
  out.U32(RPC_Noop());
  return RPC_S_OK;
}

RPC_STATUS CheckClientStub(RpcReader& in, RpcWriter& out) {
  RpcHandleRecord record{};
  USHORT client_id = 0;
  if (!wire::Record(in, &record) || !in.U16(&client_id)) return RPC_X_BAD_STUB_DATA;
  out.U32(RPC_CheckClient(&record, client_id));
  return RPC_S_OK;
}

const RpcStubFunction kProcedures[kProcedureCount] = {
    &ConnectStub,  &ClientListenStub, &DisconnectStub, &ByteStreamToServerStub,
    &ShutdownStub, &NoopStub,         &CheckClientStub};

[[noreturn]] void Fail(RPC_STATUS status) { throw RpcException{status}; }

error_status_t Callback(ULONG number, const RpcBuffer& in, RpcBuffer* out) {
  const RPC_STATUS status = RpcServerCallback(number, in, out);
  if (status != RPC_S_OK) Fail(status);
  return 0;
}

error_status_t NoArgumentCallback(ULONG number) {
  RpcBuffer out;
  Callback(number, {}, &out);
  RpcReader r(out.data(), out.size());
  ULONG status = 0;
  if (!r.U32(&status)) Fail(RPC_X_BAD_STUB_DATA);
  return status;
}

}  // namespace

const RPC_INTERFACE_SPEC kInterface = {kInterfaceId,    2,       0, kProcedures,
                                       kProcedureCount, nullptr, 0};

error_status_t RPC_ByteStreamToClient(ULONG mode, RpcOldHeader* header, RpcByteStream* message,
                                      RpcByteStream** answer) {
  if (answer != nullptr) *answer = nullptr;
  RpcBuffer in, out;
  RpcWriter w(&in);
  w.U32(mode);
  wire::Header(w, header);
  wire::Stream(w, message);
  Callback(kRpcByteStreamToClient, in, &out);
  RpcReader r(out.data(), out.size());
  RpcByteStream* returned = nullptr;
  ULONG status = 0;
  if (!wire::StreamAnswer(r, header, &returned, &status)) Fail(RPC_X_BAD_STUB_DATA);
  if (answer != nullptr)
    *answer = returned;
  else
    FreeStream(returned);
  return status;
}

error_status_t RPC_Listen_ok() { return NoArgumentCallback(kRpcListenOk); }
error_status_t RPC_Listen_failed() { return NoArgumentCallback(kRpcListenFailed); }
error_status_t RPC_Listen_stop() { return NoArgumentCallback(kRpcListenStop); }

}  // namespace server
}  // namespace palrpc
