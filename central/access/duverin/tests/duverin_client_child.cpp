// A client process of the client access layer (its CAL_ client functions)
// for the server access layer's tests: connects to a service of this
// computer, calls it, and answers the server's requests ("fail" is failed
// with E_ACCESSDENIED).
//
//   args: <service id>
//   says: "connected <hr>", "data <body>", "answer <hr> <body>",
//         "disconnected <hr>"
//   hears: "call <text>", "disconnect", "exit"
#include <cstdio>
#include <cstdlib>
#include <string>

#include "central/access/tibbert/cal_api.h"
#include "platform/base/errors.h"
#include "tests/support/child_process.h"

namespace {

using namespace std::chrono_literals;

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof(text), "%08X", static_cast<unsigned>(hr));
  return text;
}

void* Allocate(uint32_t size) { return std::malloc(size ? size : 1); }
void Free(void* block) { std::free(block); }

HRESULT Callback(uint32_t, uint16_t event, uint64_t, void* data, uint32_t length, void*, void*) {
  if (event != CAL_EVENT_DATA) return S_OK;
  std::string body(static_cast<char*>(data), data ? length : 0);
  zyl::test::ChildSay("data " + body);
  return body == "fail" ? E_ACCESSDENIED : S_OK;
}

}  // namespace

ZYL_CHILD(tibbert_client) {
  if (args.empty()) return 2;
  std::u16string service(args[0].begin(), args[0].end());
  if (FAILED(CAL_ClientInitialize())) return 3;
  uint64_t handle = 0;
  HRESULT hr = CAL_Connect(u"localhost", u"endpoint", service.c_str(), u"tester", 0, Callback,
                           Allocate, Free, 0, 0, 5000, 0, &handle, 1);
  zyl::test::ChildSay("connected " + Hex(hr));
  for (;;) {
    auto line = zyl::test::ChildHear(60s);
    if (!line || *line == "exit") break;
    if (*line == "disconnect") {
      zyl::test::ChildSay("disconnected " + Hex(CAL_Disconnect(handle)));
      handle = kCalNoHandle;
    } else if (line->rfind("call ", 0) == 0) {
      std::string body = line->substr(5);
      void* answer = nullptr;
      uint32_t answer_length = 0;
      hr = CAL_ClientSendSync(handle, 1, body.data(), static_cast<uint32_t>(body.size()), &answer,
                              &answer_length, 0);
      zyl::test::ChildSay("answer " + Hex(hr) + " " +
                          std::string(static_cast<char*>(answer), answer ? answer_length : 0));
      Free(answer);
    }
  }
  if (handle != kCalNoHandle) CAL_Disconnect(handle);
  CAL_ClientUnInitialize();
  return 0;
}
