// The server application of the road tests: uses nothing but the CAL_
// server functions of the installed server access layer (bound by name) to
// offer one service to clients on other computers.
//
//   road_server <library directory of the install> <service id> [held]
// The service id is the 36-character UUID text without braces. A held
// server says "ready" once the access layer is initialised and listens only
// when the line "listen" comes (a restart that follows an end at once). Like every
// application of the server access layer, the program initialises COM on
// the thread that starts listening (the layer reaches the central
// communication server through it).
// Says "listening <hr>" once, then answers commands on stdin:
//   clients                  -> "clients <connects> <disconnects> <rundowns>"
//   wait <what> <n> <ms>     -> "<what> <count>": waits until the count of
//                               connects, disconnects, rundowns or messages
//                               (intact one-way messages) reaches n
//   received                 -> "received <calls> <messages> <bad> <duplicated>"
//   sync <count> <bytes>     -> "sync <good> <first failure hr|00000000>"  (to the newest client)
//   async <count> <bytes>    -> "async <completed good> <failed>"            (to the newest client)
//   figures                  -> "figures <resident kB> <threads>"
// Every synchronous request is answered with its bytes xor 0xA5 when it is
// intact, else refused with E_INVALIDARG. Ends when its input ends.
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "central/access/duverin/duverin_exports.h"
#include "platform/apartment/com_apartment.h"
#include "tests/road/road_payload.h"
#include "tests/road/road_program.h"

namespace {

using namespace std::chrono_literals;

enum Count : size_t { kConnects, kDisconnects, kRundowns, kAsyncGood, kAsyncFailed, kAsyncDone,
                      kAsyncReceived, kCount };
road::Counters<kCount> g_counts;
road::RoadSequenceLog g_received;
std::atomic<uint32_t> g_newest_client{0};

void* Allocate(uint32_t size) { return std::malloc(size == 0 ? 1 : size); }
void Free(void* block) { std::free(block); }

HRESULT OnEvent(uint32_t, uint16_t client_id, uint16_t event, uint64_t, uint64_t, void* data,
                uint32_t length, void** answer_data, uint32_t* answer_length) {
  switch (event) {
    case CAL_SERVER_EVENT_CONNECT:
      g_newest_client = client_id;
      g_counts.Add(kConnects);
      return S_OK;
    case CAL_SERVER_EVENT_DISCONNECT:
      g_counts.Add(kDisconnects);
      return S_OK;
    case CAL_SERVER_EVENT_RUNDOWN:
      g_counts.Add(kRundowns);
      return S_OK;
    case CAL_SERVER_EVENT_DATA:
      break;
    default:
      return S_OK;
  }
  // One check serves the log and the answer, as the raw echo of the road
  // benchmark checks each request once.
  uint32_t sequence = 0;
  const bool intact = road::CheckPayload(data, length, 0, &sequence);
  g_received.RecordChecked(intact, sequence);
  if (intact && sequence >= road::kMessageBase) g_counts.Add(kAsyncReceived);
  if (!intact) return E_INVALIDARG;
  // One-way messages (and messages whose sender wants only the result) have
  // no answer cells.
  if (answer_data == nullptr || answer_length == nullptr) return S_OK;
  auto* answer = static_cast<uint8_t*>(Allocate(length));
  if (answer == nullptr) return E_OUTOFMEMORY;
  const auto* request = static_cast<const uint8_t*>(data);
  for (uint32_t i = 0; i < length; ++i) answer[i] = static_cast<uint8_t>(request[i] ^ road::kAnswerMask);
  *answer_data = answer;
  *answer_length = length;
  return S_OK;
}

HRESULT OnSent(uint64_t, uint32_t, uint32_t, uint64_t, HRESULT result) {
  g_counts.Add(SUCCEEDED(result) ? kAsyncGood : kAsyncFailed);
  g_counts.Add(kAsyncDone);
  return S_OK;
}

struct Cal {
  decltype(&CAL_ServerInitialize) initialize;
  decltype(&CAL_ServerUnInitialize) uninitialize;
  decltype(&CAL_StartListen) listen;
  decltype(&CAL_StopListen) stop_listen;
  decltype(&CAL_ServerSendSync) send_sync;
  decltype(&CAL_ServerSendAsync) send_async;
};

std::string Sync(const Cal& cal, uint64_t listen_id, uint32_t count, uint32_t bytes,
                 uint32_t* next) {
  uint32_t good = 0;
  HRESULT first = S_OK;
  for (uint32_t i = 0; i < count; ++i) {
    const std::vector<uint8_t> payload = road::MakePayload((*next)++, bytes);
    void* answer = nullptr;
    uint32_t answer_length = 0;
    // The client's callback result comes back as the answer's status.
    const HRESULT hr = cal.send_sync(listen_id, g_newest_client.load(), 0, payload.data(),
                                     static_cast<uint32_t>(payload.size()), &answer, &answer_length, 0);
    Free(answer);
    if (hr == S_OK) {
      ++good;
    } else if (first == S_OK) {
      first = hr;
    }
  }
  return "sync " + std::to_string(good) + " " + road::Hex(first);
}

std::string Async(const Cal& cal, uint64_t listen_id, uint32_t count, uint32_t bytes,
                  uint32_t* next) {
  const uint64_t good_before = g_counts.Get(kAsyncGood);
  const uint64_t failed_before = g_counts.Get(kAsyncFailed);
  const uint64_t done_before = g_counts.Get(kAsyncDone);
  uint32_t refused = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const std::vector<uint8_t> payload = road::MakePayload((*next)++, bytes);
    if (FAILED(cal.send_async(listen_id, g_newest_client.load(), 0, payload.data(),
                              static_cast<uint32_t>(payload.size()), i, OnSent, 0)))
      ++refused;
  }
  g_counts.WaitAtLeast(kAsyncDone, done_before + (count - refused), 60s);
  return "async " + std::to_string(g_counts.Get(kAsyncGood) - good_before) + " " +
         std::to_string(g_counts.Get(kAsyncFailed) - failed_before + refused);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::string(argv[3]) == "held")) {
    std::fprintf(stderr, "usage: road_server <library directory> <service id> [held]\n");
    return 2;
  }
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(com)) {
    road::Say("listening " + road::Hex(com));
    return 6;
  }
  void* library = dlopen((std::string(argv[1]) + "/libDuverin.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "road_server: %s\n", dlerror());
    return 3;
  }
  const Cal cal{road::Bind<decltype(&CAL_ServerInitialize)>(library, "CAL_ServerInitialize"),
                road::Bind<decltype(&CAL_ServerUnInitialize)>(library, "CAL_ServerUnInitialize"),
                road::Bind<decltype(&CAL_StartListen)>(library, "CAL_StartListen"),
                road::Bind<decltype(&CAL_StopListen)>(library, "CAL_StopListen"),
                road::Bind<decltype(&CAL_ServerSendSync)>(library, "CAL_ServerSendSync"),
                road::Bind<decltype(&CAL_ServerSendAsync)>(library, "CAL_ServerSendAsync")};
  if (!cal.initialize || !cal.uninitialize || !cal.listen || !cal.stop_listen || !cal.send_sync ||
      !cal.send_async)
    return 4;
  HRESULT hr = cal.initialize();
  if (argc == 4) {
    road::Say("ready " + road::Hex(hr));
    std::string go;
    while (std::getline(std::cin, go) && go != "listen") {
    }
  }
  uint64_t listen_id = 0;
  const std::u16string service = road::Wide(argv[2]);
  // Protocol flags 0: the computer's default listen mode.
  if (SUCCEEDED(hr)) hr = cal.listen(0, service.c_str(), nullptr, OnEvent, Allocate, Free, 0, &listen_id);
  road::Say("listening " + road::Hex(hr));
  if (FAILED(hr)) return 5;
  uint32_t next_sync = 0;
  uint32_t next_async = road::kMessageBase;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "clients") {
      road::Say("clients " + std::to_string(g_counts.Get(kConnects)) + " " +
                std::to_string(g_counts.Get(kDisconnects)) + " " +
                std::to_string(g_counts.Get(kRundowns)));
    } else if (command == "wait") {
      std::string what;
      uint64_t n = 0;
      uint32_t ms = 0;
      in >> what >> n >> ms;
      const Count which = what == "connects"      ? kConnects
                          : what == "disconnects" ? kDisconnects
                          : what == "rundowns"    ? kRundowns
                                                  : kAsyncReceived;
      g_counts.WaitAtLeast(which, n, std::chrono::milliseconds(ms));
      road::Say(what + " " + std::to_string(g_counts.Get(which)));
    } else if (command == "received") {
      const auto counts = g_received.Get();
      road::Say("received " + std::to_string(counts.calls) + " " + std::to_string(counts.messages) +
                " " + std::to_string(counts.bad) + " " + std::to_string(counts.duplicated));
    } else if (command == "sync" || command == "async") {
      uint32_t count = 0, bytes = 0;
      in >> count >> bytes;
      road::Say(command == "sync" ? Sync(cal, listen_id, count, bytes, &next_sync)
                                  : Async(cal, listen_id, count, bytes, &next_async));
    } else if (command == "figures") {
      road::Say("figures " + road::ProcessFigures());
    } else {
      road::Say("unknown " + command);
    }
  }
  cal.stop_listen(listen_id);
  cal.uninitialize();
  CoUninitialize();
  return 0;
}
