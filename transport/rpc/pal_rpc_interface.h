// PalRpcInterface: the one RPC interface between the RPC client provider
// (Trevick) and the RPC server provider (Varrow), on the platform's RPC
// runtime. Procedure and callback numbers, parameter order and directions
// are those of the interface; both providers include this header.
//
// Client side (namespace palrpc::client): the procedure stubs, which throw
// RpcException when the runtime fails the call (server unreachable,
// connection lost, cancelled), and the callback managers that the client
// provider implements (they run on the thread that made the call). The
// handle record's bind routine RpcHandleRecord_bind is the client's too.
// Server side (namespace palrpc::server): the procedure managers and the
// context rundown that the server provider implements, and the callback
// stubs, which throw RpcException when the callback fails.
//
// Memory: out streams are allocated with MIDL_user_allocate by the callee's
// stub (both the RpcByteStream and its data) and released by the receiver
// with FreeStream; each provider supplies MIDL_user_allocate/MIDL_user_free.
// In streams point into the received frame and are valid during the call.
#pragma once

#include <cstddef>

#include "platform/rpc/rpc.h"

namespace palrpc {

// {2F5F6520-CA46-1067-B319-00DD010662DA} version 2.0
inline constexpr GUID kInterfaceId = {
    0x2F5F6520, 0xCA46, 0x1067, {0xB3, 0x19, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA}};
inline constexpr const WCHAR* kObjectUuid = u"F7529914-2A57-4C7A-9B18-614BE73C9276";
inline constexpr const WCHAR* kProtocolSequence = u"ncacn_ip_tcp";

// Statuses of the interface.
inline constexpr error_status_t kStatusAccessDenied = 5;
inline constexpr error_status_t kStatusInvalidHandle = 6;
inline constexpr error_status_t kStatusOutOfMemory = 14;
inline constexpr error_status_t kStatusInvalidParameter = 87;
inline constexpr error_status_t kStatusCurrentForm = 123;
inline constexpr error_status_t kStatusFailed = 1726;
inline constexpr error_status_t kStatusUnknownClient = 112233;
inline constexpr USHORT kNoClient = 0xFFFF;
// The longest computer name the listen call accepts, in characters.
inline constexpr size_t kMaxComputerName = 15;

struct RpcHandleRecord {
  ULONG word1;
  ULONG word2;
  ULONG word3;
};

struct RpcBindStrings {
  WCHAR* object_uuid;
  WCHAR* protocol_sequence;
  WCHAR* network_address;
  WCHAR* endpoint;
  WCHAR* options;
};

struct RpcByteStream {
  ULONG Length;
  BYTE* Data;
};

struct RpcOldHeader {
  ULONG SendWord;
  ULONG KindWord;
  ULONG SendToID;
  BYTE CallerHeaderFlag;
  BYTE Padding[3];
  ULONG Status;
};
static_assert(sizeof(RpcOldHeader) == 20, "the older form's header is 20 bytes");

using PCONTEXT_HANDLE_TYPE = void*;

struct RpcException {
  RPC_STATUS code;
};

// Supplied by each provider (the registered allocator pair or the heap).
void* MIDL_user_allocate(size_t size);
void MIDL_user_free(void* p);
// Releases an out stream (its data and itself) through MIDL_user_free.
void FreeStream(RpcByteStream* stream);

enum Procedure : ULONG {
  kRpcConnect = 0,
  kRpcClientListen = 1,
  kRpcDisconnect = 2,
  kRpcByteStreamToServer = 3,
  kRpcShutdown = 4,
  kRpcNoop = 5,
  kRpcCheckClient = 6,
  kProcedureCount = 7,
};
enum Callback : ULONG {
  kRpcByteStreamToClient = 0,
  kRpcListenOk = 1,
  kRpcListenFailed = 2,
  kRpcListenStop = 3,
  kCallbackCount = 4,
};

namespace client {

// The interface as the client registers nothing but calls it.
extern const RPC_INTERFACE_SPEC kInterface;
// The binding of the implicitly bound procedures 4 and 5.
extern RPC_BINDING_HANDLE g_implicit_binding;

error_status_t RPC_Connect(RpcHandleRecord* record, PCONTEXT_HANDLE_TYPE* context,
                           USHORT* client_id);
error_status_t RPC_ClientListen(RpcHandleRecord* record, RpcBindStrings* strings,
                                PCONTEXT_HANDLE_TYPE* context, USHORT client_id,
                                const WCHAR* computer_name, ULONG address);
error_status_t RPC_Disconnect(RpcHandleRecord* record, USHORT client_id);
error_status_t RPC_ByteStreamToServer(RpcHandleRecord* record, USHORT client_id, ULONG mode,
                                      RpcOldHeader* header, RpcByteStream* message,
                                      RpcByteStream** answer);
error_status_t RPC_Shutdown();
error_status_t RPC_Noop();
error_status_t RPC_CheckClient(RpcHandleRecord* record, USHORT client_id);

// Implemented by the client provider.
RPC_BINDING_HANDLE RpcHandleRecord_bind(RpcHandleRecord record);
void RpcHandleRecord_unbind(RpcHandleRecord record, RPC_BINDING_HANDLE binding);
error_status_t RPC_ByteStreamToClient(ULONG mode, RpcOldHeader* header, RpcByteStream* message,
                                      RpcByteStream** answer);
error_status_t RPC_Listen_ok();
error_status_t RPC_Listen_failed();
error_status_t RPC_Listen_stop();

}  // namespace client

namespace server {

// The interface as the server registers it.
extern const RPC_INTERFACE_SPEC kInterface;

// Implemented by the server provider.
error_status_t RPC_Connect(RpcHandleRecord* record, PCONTEXT_HANDLE_TYPE* context,
                           USHORT* client_id);
error_status_t RPC_ClientListen(RpcHandleRecord* record, RpcBindStrings* strings,
                                PCONTEXT_HANDLE_TYPE* context, USHORT client_id,
                                const WCHAR* computer_name, ULONG address);
error_status_t RPC_Disconnect(RpcHandleRecord* record, USHORT client_id);
error_status_t RPC_ByteStreamToServer(RpcHandleRecord* record, USHORT client_id, ULONG mode,
                                      RpcOldHeader* header, RpcByteStream* message,
                                      RpcByteStream** answer);
error_status_t RPC_Shutdown();
error_status_t RPC_Noop();
error_status_t RPC_CheckClient(RpcHandleRecord* record, USHORT client_id);
void PCONTEXT_HANDLE_TYPE_rundown(PCONTEXT_HANDLE_TYPE context);

// Callbacks to the caller of the current RPC_ClientListen.
error_status_t RPC_ByteStreamToClient(ULONG mode, RpcOldHeader* header, RpcByteStream* message,
                                      RpcByteStream** answer);
error_status_t RPC_Listen_ok();
error_status_t RPC_Listen_failed();
error_status_t RPC_Listen_stop();

}  // namespace server

// Marshalling of the interface's types (shared by both sides).
namespace wire {
void Record(RpcWriter& w, const RpcHandleRecord* record);
bool Record(RpcReader& r, RpcHandleRecord* record);
void BindStrings(RpcWriter& w, const RpcBindStrings* strings);
// Strings point into `storage` (five entries).
bool BindStrings(RpcReader& r, std::u16string* storage, RpcBindStrings* strings);
void Header(RpcWriter& w, const RpcOldHeader* header);
// *present false: the pointer was null.
bool Header(RpcReader& r, RpcOldHeader* header, bool* present);
void Stream(RpcWriter& w, const RpcByteStream* stream);
// Data points into the frame (no copy); absent or empty data reads as length
// 0 with a null pointer.
bool Stream(RpcReader& r, RpcByteStream* stream, bool* present);
// An out stream: copied into MIDL_user_allocate memory (null when absent).
bool OutStream(RpcReader& r, RpcByteStream** stream);
// The out parameters of a byte stream call or callback: the header (copied
// to *header when the answer has one and header is not null), the out
// stream and the status. False when any of them is missing or bad; then
// nothing is handed out (*answer is null, *header unchanged).
bool StreamAnswer(RpcReader& r, RpcOldHeader* header, RpcByteStream** answer, ULONG* status);
}  // namespace wire

}  // namespace palrpc
