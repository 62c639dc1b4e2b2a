// A server process built on the server access layer (its CAL_ server
// functions bound by name), for the client access layer's tests across the
// local shortcut: it answers every synchronous call with "echo:" and the
// payload, counts asynchronous messages and sends synchronous requests of
// its own to the newest client.
//
//   args: <service id> <library file>
//   says: "ready", "async <n>", "answered <hr>"
//   hears: "async", "request <text>"; ends when its input ends
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "central/access/duverin/duverin_exports.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/module/module.h"
#include "tests/support/child_process.h"

namespace {

using namespace std::chrono_literals;

std::atomic<uint32_t> g_newest_client{0};
std::atomic<int> g_async{0};

void* Allocate(uint32_t size) { return std::malloc(size == 0 ? 1 : size); }
void Free(void* block) { std::free(block); }

HRESULT OnEvent(uint32_t, uint16_t client_id, uint16_t event, uint64_t, uint64_t, void* data,
                uint32_t length, void** answer_data, uint32_t* answer_length) {
  if (event == CAL_SERVER_EVENT_CONNECT) g_newest_client = client_id;
  if (event != CAL_SERVER_EVENT_DATA) return S_OK;
  if (!answer_data || !answer_length) {
    ++g_async;
    return S_OK;
  }
  const std::string answer = "echo:" + std::string(static_cast<char*>(data), length);
  *answer_data = Allocate(static_cast<uint32_t>(answer.size()));
  std::memcpy(*answer_data, answer.data(), answer.size());
  *answer_length = static_cast<uint32_t>(answer.size());
  return S_OK;
}

}  // namespace

ZYL_CHILD(cal_real_server) {
  HMODULE library = LoadLibraryW(zyl::platform::Utf8ToUtf16Lossy(args.at(1)).c_str());
  if (!library) return 2;
  auto initialize = reinterpret_cast<decltype(&CAL_ServerInitialize)>(
      GetProcAddress(library, "CAL_ServerInitialize"));
  auto uninitialize = reinterpret_cast<decltype(&CAL_ServerUnInitialize)>(
      GetProcAddress(library, "CAL_ServerUnInitialize"));
  auto listen =
      reinterpret_cast<decltype(&CAL_StartListen)>(GetProcAddress(library, "CAL_StartListen"));
  auto send_sync = reinterpret_cast<decltype(&CAL_ServerSendSync)>(
      GetProcAddress(library, "CAL_ServerSendSync"));
  if (!initialize || !uninitialize || !listen || !send_sync) return 3;
  if (FAILED(initialize())) return 4;
  const std::u16string service = zyl::platform::Utf8ToUtf16Lossy(args.at(0));
  uint64_t listen_id = 0;
  // Protocol flags 0: the computer's default listen mode.
  if (FAILED(listen(0, service.c_str(), nullptr, OnEvent, Allocate, Free, 0, &listen_id))) return 5;
  zyl::test::ChildSay("ready");
  while (auto line = zyl::test::ChildHear(60s)) {
    if (*line == "async") {
      zyl::test::ChildSay("async " + std::to_string(g_async.load()));
    } else if (line->rfind("request ", 0) == 0) {
      const std::string text = line->substr(8);
      void* answer = nullptr;
      uint32_t answer_length = 0;
      const HRESULT hr = send_sync(listen_id, g_newest_client.load(), 1, text.data(),
                                   static_cast<uint32_t>(text.size()), &answer, &answer_length, 0);
      Free(answer);
      char reply[64];
      std::snprintf(reply, sizeof reply, "answered %08X", static_cast<unsigned>(hr));
      zyl::test::ChildSay(reply);
    }
  }
  uninitialize();
  return 0;
}
