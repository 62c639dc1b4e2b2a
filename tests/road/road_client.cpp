// The client application of the road tests: uses nothing but the CAL_
// client functions of the installed client access layer (bound by name) to
// reach a service on another computer through the central communication.
//
//   road_client <library directory of the install>
// Commands on stdin, one answer line each on stdout:
//   connect <count> <computer> <service> <endpoint> <protocol flag> <auto reconnect> <wait ms>
//       -> "connect <connected> <first failure hr|00000000> <ms>"  (adds `count` connections)
//   sync <count> <bytes>       -> "sync <good> <first failure hr|00000000>"  (on every connection in turn)
//   async <count> <bytes>      -> "async <completed good> <failed>"            (first connection)
//   received                   -> "received <calls> <messages> <bad> <duplicated>"  (from the server)
//   wait-lost <n> <ms>         -> "lost <count>"       (connection-lost events of all connections)
//   wait-connected <n> <ms>    -> "connected <count>"  (connected events after the first connect)
//   timed-sync <count> <bytes> -> "timed <good> <microseconds>"  (as sync, timed)
//   timed-async <count> <bytes> -> "timed <good> <microseconds>" (as async, timed)
//   figures                    -> "figures <resident kB> <threads>"
//   disconnect                 -> "disconnected <first failure hr|00000000>"
// Ends (after disconnecting) when its input ends.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <vector>

#include "central/access/tibbert/cal_api.h"
#include "tests/road/road_payload.h"
#include "tests/road/road_program.h"

namespace {

using namespace std::chrono_literals;

// The last entry, kCount, is no event but the number of counters, which sizes g_counts.
enum Count : size_t { kLost, kConnected, kAsyncGood, kAsyncFailed, kAsyncDone, kCount };
// Totals for the whole run, never reset here: Async therefore works with differences, and after
// two losses a wait for the next one has to ask for 3.
road::Counters<kCount> g_counts;
road::RoadSequenceLog g_from_server;

// malloc(0) may return null, which would look like exhausted memory, so an empty request takes one
// byte.
void* Allocate(uint32_t size) { return std::malloc(size == 0 ? 1 : size); }
void Free(void* block) { std::free(block); }

// Server-initiated data: synchronous requests answer S_OK only when the
// payload is intact; asynchronous ones are logged by number.
HRESULT OnEvent(uint32_t, uint16_t event, uint64_t, void* data, uint32_t length, void* answer_cell,
                void*) {
  switch (event) {
    case CAL_EVENT_CONNECTION_LOST:
      g_counts.Add(kLost);
      return S_OK;
    case CAL_EVENT_CONNECTED:
      g_counts.Add(kConnected);
      return S_OK;
    case CAL_EVENT_DATA: {
      // Recorded before any check, so both kinds of message reach the log, damaged ones included.
      g_from_server.Record(data, length);
      // No answer cell means that nobody waits for a verdict; the log alone keeps what arrived.
      if (answer_cell == nullptr) return S_OK;
      uint32_t sequence = 0;
      // The mask is 0 for data the server starts; answers to Sync are checked with kAnswerMask
      // instead.
      return road::CheckPayload(data, length, 0, &sequence) ? S_OK : E_INVALIDARG;
    }
    default:
      return S_OK;
  }
}

// Completion of one asynchronous send. The outcome is counted before kAsyncDone because Async
// waits on kAsyncDone and then reads the other two; the other way round it could read them one
// short.
HRESULT OnSent(uint64_t, uint32_t, uint64_t, HRESULT result) {
  g_counts.Add(SUCCEEDED(result) ? kAsyncGood : kAsyncFailed);
  g_counts.Add(kAsyncDone);
  return S_OK;
}

// The client functions bound by name. main fills this by position, so the order of the fields must
// match the order of its Bind calls.
struct Cal {
  PFN_CAL_ClientInitialize initialize;
  PFN_CAL_ClientUnInitialize uninitialize;
  PFN_CAL_Connect connect;
  PFN_CAL_Disconnect disconnect;
  PFN_CAL_ClientSendSync send_sync;
  PFN_CAL_ClientSendAsync send_async;
};

// Holds the handles of the connections that succeeded, in the order they were made. The command
// loop calls it one command at a time, so its members have no lock; what the callbacks report goes
// through the global counters.
class Client {
 public:
  explicit Client(const Cal& cal) : cal_(cal) {}

  // A failed attempt does not end the loop: all `count` are tried, and the answer gives the
  // successes and only the first failure code.
  std::string Connect(int count, const std::string& computer, const std::string& service,
                      const std::string& endpoint, uint32_t protocol_flag, uint32_t reconnect,
                      uint32_t wait_ms) {
    const std::u16string address = road::Wide(computer);
    const std::u16string service_id = road::Wide(service);
    const std::u16string port = road::Wide(endpoint);
    int connected = 0;
    HRESULT first = S_OK;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      // Numbered by the connections held, not by attempts: if the second of three fails, the names
      // tried are road-0, road-1 and road-1 again. After Disconnect the numbers begin at 0 again.
      const std::u16string name = road::Wide("road-" + std::to_string(handles_.size()));
      uint64_t handle = 0;
      const HRESULT hr = cal_.connect(address.c_str(), port.c_str(), service_id.c_str(), name.c_str(),
                                      protocol_flag, OnEvent, Allocate, Free, reconnect, 0,
                                      wait_ms, 0, &handle, 1);
      if (SUCCEEDED(hr)) {
        ++connected;
        handles_.push_back(handle);
      } else if (first == S_OK) {
        first = hr;
      }
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    return "connect " + std::to_string(connected) + " " + road::Hex(first) + " " + std::to_string(ms);
  }

  // Sends take the connections in turn: with 3 connections and 5 sends they use 0, 1, 2, 0, 1.
  // Each call starts again at the first one.
  std::string Sync(uint32_t count, uint32_t bytes) {
    // Also keeps the remainder by handles_.size() below from dividing by zero.
    if (handles_.empty()) return "sync 0 " + road::Hex(E_HANDLE);
    uint32_t good = 0;
    HRESULT first = S_OK;
    for (uint32_t i = 0; i < count; ++i) {
      // The number moves on even when the send fails, so none is used twice; the check below
      // therefore compares with next_sync_ - 1.
      const std::vector<uint8_t> payload = road::MakePayload(next_sync_++, bytes);
      void* answer = nullptr;
      uint32_t answer_length = 0;
      const HRESULT hr = cal_.send_sync(handles_[i % handles_.size()], 0, payload.data(),
                                        static_cast<uint32_t>(payload.size()), &answer,
                                        &answer_length, 0);
      uint32_t sequence = 0;
      // The order matters: the answer is only read once the call has succeeded and the length
      // agrees. The number must match too, so an intact answer to another request does not count.
      const bool intact = SUCCEEDED(hr) && answer_length == payload.size() &&
                          road::CheckPayload(answer, answer_length, road::kAnswerMask, &sequence) &&
                          sequence == next_sync_ - 1;
      // Released whatever the outcome; a pointer still null is fine for free. The block belongs to
      // Allocate, which Connect handed over together with Free.
      Free(answer);
      if (intact) {
        ++good;
      } else if (first == S_OK) {
        // A call that succeeded but brought a wrong answer has no failure code of its own, so it
        // is reported as E_UNEXPECTED.
        first = FAILED(hr) ? hr : E_UNEXPECTED;
      }
    }
    return "sync " + std::to_string(good) + " " + road::Hex(first);
  }

  // Uses the first connection only. With 10 sends, 2 refused and 1 completing with an error, it
  // waits for 8 completions and answers 7 good and 3 failed.
  std::string Async(uint32_t count, uint32_t bytes) {
    if (handles_.empty()) return "async 0 " + std::to_string(count);
    // Taken before the first send, since OnSent may already run while the loop is still sending.
    const uint64_t good_before = g_counts.Get(kAsyncGood);
    const uint64_t failed_before = g_counts.Get(kAsyncFailed);
    const uint64_t done_before = g_counts.Get(kAsyncDone);
    uint32_t refused = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const std::vector<uint8_t> payload = road::MakePayload(next_async_++, bytes);
      if (FAILED(cal_.send_async(handles_.front(), 0, payload.data(),
                                 static_cast<uint32_t>(payload.size()), i, OnSent, 0)))
        ++refused;
    }
    // Every accepted send completes once; bounded by the test's patience.
    g_counts.WaitAtLeast(kAsyncDone, done_before + (count - refused), 60s);
    // If the wait timed out, sends still under way are in neither figure, so good and failed
    // together can be less than `count`.
    const uint64_t good = g_counts.Get(kAsyncGood) - good_before;
    const uint64_t failed = g_counts.Get(kAsyncFailed) - failed_before + refused;
    return "async " + std::to_string(good) + " " + std::to_string(failed);
  }

  // Tries every handle even after a failure, then forgets them all. A second call finds an empty
  // list and reports success, so main can call it again at the end.
  std::string Disconnect() {
    HRESULT first = S_OK;
    for (uint64_t handle : handles_) {
      const HRESULT hr = cal_.disconnect(handle);
      if (FAILED(hr) && first == S_OK) first = hr;
    }
    handles_.clear();
    return "disconnected " + road::Hex(first);
  }

 private:
  // A reference, so the table must outlive the client; main declares it first.
  const Cal& cal_;
  std::vector<uint64_t> handles_;
  uint32_t next_sync_ = 0;
  uint32_t next_async_ = road::kMessageBase;
};

}  // namespace

// The exit code tells how far it came: 2 wrong arguments, 3 library not loaded, 4 a function
// missing, 5 initialisation failed, 0 input ended.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: road_client <library directory>\n");
    return 2;
  }
  // RTLD_NOW resolves the library's undefined functions here, so a missing one is reported by
  // dlerror rather than in the middle of a test.
  void* library = dlopen((std::string(argv[1]) + "/libTibbert.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "road_client: %s\n", dlerror());
    return 3;
  }
  const Cal cal{road::Bind<PFN_CAL_ClientInitialize>(library, "CAL_ClientInitialize"),
                road::Bind<PFN_CAL_ClientUnInitialize>(library, "CAL_ClientUnInitialize"),
                road::Bind<PFN_CAL_Connect>(library, "CAL_Connect"),
                road::Bind<PFN_CAL_Disconnect>(library, "CAL_Disconnect"),
                road::Bind<PFN_CAL_ClientSendSync>(library, "CAL_ClientSendSync"),
                road::Bind<PFN_CAL_ClientSendAsync>(library, "CAL_ClientSendAsync")};
  if (!cal.initialize || !cal.uninitialize || !cal.connect || !cal.disconnect || !cal.send_sync ||
      !cal.send_async)
    return 4;
  const HRESULT initialized = cal.initialize();
  // Said before any command is read, and also on failure: the starter takes this first line as the
  // sign of readiness.
  road::Say("initialized " + road::Hex(initialized));
  if (FAILED(initialized)) return 5;
  {
    Client client(cal);
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::string command;
      in >> command;
      if (command == "connect") {
        // Words missing from the line leave zeros and empty strings, so a bare "connect" makes no
        // attempt and answers with 0.
        int count = 0;
        std::string computer, service, endpoint;
        uint32_t flag = 0, reconnect = 0, wait_ms = 0;
        in >> count >> computer >> service >> endpoint >> flag >> reconnect >> wait_ms;
        road::Say(client.Connect(count, computer, service, endpoint, flag, reconnect, wait_ms));
      } else if (command == "sync" || command == "async") {
        uint32_t count = 0, bytes = 0;
        in >> count >> bytes;
        road::Say(command == "sync" ? client.Sync(count, bytes) : client.Async(count, bytes));
      } else if (command == "timed-sync" || command == "timed-async") {
        uint32_t count = 0, bytes = 0;
        in >> count >> bytes;
        // The time covers the whole call, including making and checking the payloads.
        const auto start = std::chrono::steady_clock::now();
        const std::string result =
            command == "timed-sync" ? client.Sync(count, bytes) : client.Async(count, bytes);
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        // Takes the second word of the answer: "sync 20 00000000" gives 20. The failure code is
        // not passed on.
        std::istringstream words(result);
        std::string word, good;
        words >> word >> good;
        road::Say("timed " + good + " " + std::to_string(us));
      } else if (command == "received") {
        const auto counts = g_from_server.Get();
        road::Say("received " + std::to_string(counts.calls) + " " + std::to_string(counts.messages) +
                  " " + std::to_string(counts.bad) + " " + std::to_string(counts.duplicated));
      } else if (command == "wait-lost" || command == "wait-connected") {
        uint64_t n = 0;
        uint32_t ms = 0;
        in >> n >> ms;
        const Count which = command == "wait-lost" ? kLost : kConnected;
        // The result of the wait is not used: after a time-out the answer simply gives the count
        // reached, for the caller to judge.
        g_counts.WaitAtLeast(which, n, std::chrono::milliseconds(ms));
        road::Say(std::string(which == kLost ? "lost " : "connected ") +
                  std::to_string(g_counts.Get(which)));
      } else if (command == "figures") {
        road::Say("figures " + road::ProcessFigures());
      } else if (command == "disconnect") {
        road::Say(client.Disconnect());
      } else {
        // Blank lines are answered too, which keeps one answer for each line read.
        road::Say("unknown " + command);
      }
    }
    // Says nothing, as no command asked for it.
    client.Disconnect();
  }
  cal.uninitialize();
  return 0;
}
