// A server of the older message form, for the client provider's tests: it
// answers the version probe with 0, takes every message in the older form
// and, inside each listen call, sends one message of the size given on its
// command line in the older form. Runs as a child process of the test
// binary ("rpc_older_server <port> <size>"; port "-": one the system
// chooses, told in its "ready <port>"). With a third argument "silent"
// it is a server of the current form that does not tell its port: it
// answers the probe with port 0, sends nothing and enters itself in the
// endpoint map, so that a client can reach it without knowing the port.
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/rpc/rpc.h"
#include "tests/support/child_process.h"
#include "transport/rpc/pal_rpc_interface.h"
#include "transport/rpc/telegram_forms.h"
#include "transport/rpc/tests/rpc_peer.h"

namespace {
std::atomic<size_t> g_size{0};
std::atomic<bool> g_silent{false};
HANDLE g_disconnected = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}  // namespace

namespace palrpc::server {

error_status_t RPC_Connect(RpcHandleRecord*, PCONTEXT_HANDLE_TYPE* context, USHORT* client_id) {
  *client_id = 7;
  *context = reinterpret_cast<PCONTEXT_HANDLE_TYPE>(7);
  return 0;
}

error_status_t RPC_ClientListen(RpcHandleRecord*, RpcBindStrings*, PCONTEXT_HANDLE_TYPE* context,
                                USHORT, const WCHAR*, ULONG) {
  try {
    RPC_Listen_ok();
    const auto message = rpc_test::Message(g_size.load(), 11);
    RpcOldHeader header{};
    std::vector<BYTE> stream;
    if (!g_silent &&
        rpcpal::ToOldForm(message.data(), static_cast<DWORD>(message.size()), &header, &stream)) {
      RpcByteStream s{static_cast<ULONG>(stream.size()), stream.data()};
      RpcByteStream* answer = nullptr;
      RPC_ByteStreamToClient(1, &header, &s, &answer);
      FreeStream(answer);
    }
  } catch (const RpcException&) {
  }
  HANDLE ends[2] = {g_disconnected, nullptr};
  RpcServerInqCallCancelEvent(&ends[1]);
  WaitForMultipleObjects(2, ends, FALSE, 60000);
  *context = nullptr;
  return 0;
}

error_status_t RPC_Disconnect(RpcHandleRecord*, USHORT) {
  SetEvent(g_disconnected);
  return 0;
}

error_status_t RPC_ByteStreamToServer(RpcHandleRecord*, USHORT, ULONG, RpcOldHeader* header,
                                      RpcByteStream* message, RpcByteStream** answer) {
  if (header == nullptr) {
    zyl::test::ChildSay("current form refused");
    return kStatusFailed;
  }
  if (rpcpal::IsProbe(*header)) {
    if (!g_silent) return 0;  // a server of the older form
    auto* stream = static_cast<RpcByteStream*>(MIDL_user_allocate(sizeof(RpcByteStream)));
    stream->Length = 4;
    stream->Data = static_cast<BYTE*>(MIDL_user_allocate(4));
    std::memset(stream->Data, 0, 4);  // the port is not told
    *answer = stream;
    return kStatusCurrentForm;
  }
  std::vector<BYTE> telegram;
  const error_status_t status = rpcpal::FromOldForm(*header, message, &telegram);
  if (status == 0)
    zyl::test::ChildSay("event old " + std::to_string(telegram.size()) + " " +
                        std::to_string(rpc_test::Hash(telegram.data(), telegram.size())));
  return status;
}

error_status_t RPC_Shutdown() { return kStatusAccessDenied; }
error_status_t RPC_Noop() { return 0; }
error_status_t RPC_CheckClient(RpcHandleRecord*, USHORT) { return 0; }
void PCONTEXT_HANDLE_TYPE_rundown(PCONTEXT_HANDLE_TYPE) {}

}  // namespace palrpc::server

namespace {

// Says why the server could not start, and gives the exit code.
int Failed(const char* step, RPC_STATUS status, int code) {
  zyl::test::ChildSay(std::string("failed ") + step + " " + std::to_string(status));
  return code;
}

// The port of the server's endpoint (the first one), or "" if unknown.
std::string BoundPort() {
  RPC_BINDING_VECTOR* vector = nullptr;
  if (RpcServerInqBindings(&vector) != RPC_S_OK) return "";
  std::string port;
  RPC_WSTR text = nullptr;
  if (vector->Count > 0 && RpcBindingToStringBindingW(vector->BindingH[0], &text) == RPC_S_OK) {
    RPC_WSTR endpoint = nullptr;
    if (RpcStringBindingParseW(text, nullptr, nullptr, nullptr, &endpoint, nullptr) == RPC_S_OK) {
      for (const char16_t* c = endpoint; *c != 0; ++c) port += static_cast<char>(*c);
      RpcStringFreeW(&endpoint);
    }
    RpcStringFreeW(&text);
  }
  RpcBindingVectorFree(&vector);
  return port;
}

}  // namespace

// The port "-" takes one the system chooses; "ready <port>" tells it.
ZYL_CHILD(rpc_older_server) {
  g_size = std::stoul(args.at(1));
  std::u16string seq = u"ncacn_ip_tcp";
  std::u16string port(args.at(0).begin(), args.at(0).end());
  const RPC_STATUS used = port == u"-"
                              ? RpcServerUseProtseqW(seq.data(), 16, nullptr)
                              : RpcServerUseProtseqEpW(seq.data(), 16, port.data(), nullptr);
  if (used != RPC_S_OK) return Failed("endpoint", used, 2);
  const RPC_STATUS registered = RpcServerRegisterIf(&palrpc::server::kInterface, nullptr, nullptr);
  if (registered != RPC_S_OK) return Failed("interface", registered, 3);
  g_silent = args.size() > 2 && args[2] == "silent";
  if (g_silent) {
    RPC_BINDING_VECTOR* vector = nullptr;
    const RPC_STATUS inquired = RpcServerInqBindings(&vector);
    if (inquired != RPC_S_OK) return Failed("bindings", inquired, 5);
    const RPC_STATUS entered =
        RpcEpRegisterW(&palrpc::server::kInterface, vector, nullptr, nullptr);
    RpcBindingVectorFree(&vector);
    if (entered != RPC_S_OK) return Failed("endpoint map", entered, 6);
  }
  const RPC_STATUS listening = RpcServerListen(1, 16, 1);
  if (listening != RPC_S_OK) return Failed("listen", listening, 4);
  const std::string bound = BoundPort();
  if (bound.empty()) return Failed("port", RPC_S_NO_BINDINGS, 7);
  zyl::test::ChildSay("ready " + bound);
  zyl::test::ChildHear(std::chrono::seconds(120));
  return 0;
}
