// The server process of the RPC libraries' tests through the central
// communication: it installs a service at Harbek through the RPC server
// library (loaded by name), answers every synchronous call with the body
// reversed and sends to its client on command.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "central/access/carrowin/carrowin_exports.h"
#include "central/access/brandock/tests/rpc_lib_road_support.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"
#include "platform/module/module.h"
#include "tests/support/child_process.h"

using namespace std::chrono_literals;
using namespace rpc_lib_road;

namespace {

std::atomic<uint16_t> g_client{0};
std::mutex g_seen_lock;
std::vector<std::string> g_seen_async;

uint32_t ServerHandler(uint16_t client, HandlerRecord* record) {
  if (record->Kind == CS_CONNECT) g_client = client;
  if (record->Kind != CS_S_DATA) return 1;
  const std::string body = Body(record);
  if (record->ResultHolder) {
    Answer(record, Reversed(body));  // a client's synchronous call
  } else {
    std::lock_guard<std::mutex> hold(g_seen_lock);
    g_seen_async.push_back(body);
  }
  return 1;
}

}  // namespace

#define BIND(module, name) reinterpret_cast<decltype(&::name)>(GetProcAddress(module, #name))

// Says "ready" once its service is installed; hears
//   "async"                     -> "async <count> <last body>"
//   "push <compress> <text>"    -> "pushed <BOOL>" (asynchronous, to the newest client)
//   "all <text>"                -> "all <BOOL>"
//   "request <size> <seed>"     -> "answered <BOOL> <answer is the body reversed>"
ZYL_CHILD(rpc_lib_server) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 2;
  HMODULE carrowin = LoadLibraryW(u"Carrowin_x64.dll");
  if (!carrowin) return 3;
  auto install = BIND(carrowin, RPCSERVER_InstallRpcService);
  auto remove = BIND(carrowin, RPCSERVER_RemoveRpcService);
  auto handler = BIND(carrowin, RPCSERVER_SetNewProcHandler);
  auto memory = BIND(carrowin, RPCSERVER_SetCustomMemoryMgmtFuncs);
  auto to_client = BIND(carrowin, RPCSERVER_ByteStreamToClientCompression);
  auto to_all = BIND(carrowin, RPCSERVER_ByteStreamToAllClients);
  if (!install || !remove || !handler || !memory || !to_client || !to_all) return 4;
  for (uint16_t kind : {CS_CONNECT, CS_DISCONNECT, CS_S_CLIENT_RUNDOWN, CS_S_DATA})
    if (!handler(kind, ServerHandler, nullptr)) return 5;
  memory(Allocate, Free);
  RpcServiceDescription description{};
  description.ServiceUuid = kService;
  description.Endpoint = u"road";
  if (install(&description) != 0) return 6;
  zyl::test::ChildSay("ready");
  while (auto line = zyl::test::ChildHear(120s)) {
    if (*line == "async") {
      std::lock_guard<std::mutex> hold(g_seen_lock);
      zyl::test::ChildSay("async " + std::to_string(g_seen_async.size()) + " " +
                          (g_seen_async.empty() ? "" : g_seen_async.back()));
    } else if (line->rfind("push ", 0) == 0) {
      const uint32_t compress = static_cast<uint32_t>(line->at(5) - '0');
      std::string text = line->substr(7);
      ResultBlock data{static_cast<uint32_t>(text.size()), reinterpret_cast<BYTE*>(text.data())};
      CallerHeader header{};
      header.Application1 = 5;
      zyl::test::ChildSay("pushed " +
                          std::to_string(to_client(0, g_client, compress, &header, &data, nullptr)));
    } else if (line->rfind("all ", 0) == 0) {
      std::string text = line->substr(4);
      ResultBlock data{static_cast<uint32_t>(text.size()), reinterpret_cast<BYTE*>(text.data())};
      zyl::test::ChildSay("all " + std::to_string(to_all(0, nullptr, &data)));
    } else if (line->rfind("request ", 0) == 0) {
      size_t size = 0;
      unsigned seed = 0;
      std::sscanf(line->c_str() + 8, "%zu %u", &size, &seed);
      std::string body = Payload(size, seed);
      ResultBlock data{static_cast<uint32_t>(body.size()), reinterpret_cast<BYTE*>(body.data())};
      ResultBlock answer{0, nullptr};
      ResultBlock* answer_ptr = &answer;
      CallerHeader header{};
      const BOOL ok = to_client(0, g_client, 1, &header, &data, &answer_ptr);
      const bool reversed =
          answer.Data &&
          std::string(reinterpret_cast<char*>(answer.Data), answer.Length) == Reversed(body);
      Free(answer.Data);
      zyl::test::ChildSay("answered " + std::to_string(ok) + " " + std::to_string(reversed));
    }
  }
  remove();
  CoUninitialize();
  return 0;
}

