// Helpers of the access layers' tests with the central communication
// programs: the library directory that every process of a test binary binds
// from, both layers' CAL_ functions bound by name, test payloads, what
// reaches a client's callbacks, and the server process "cal_road_server" (a
// child of the test binary that listens for kService over the server access
// layer loaded by the name it is given: it answers every call with the body
// reversed, counts and hashes the messages that await no answer, and sends
// calls of its own to the newest client on request). Any thread; the
// directory is made once per process; an Events object is shared by the
// layer's threads under its lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "central/access/tibbert/cal_api.h"
#include "central/access/duverin/duverin_exports.h"
#include "platform/base/types.h"

namespace cal_road {

// The service of the tests' server processes.
inline constexpr const WCHAR* kService = u"3f6e2a10-7b4c-4d8e-9a1f-0c2d3e4f5a6b";
inline constexpr std::chrono::milliseconds kEventWait{30000};

// `size` bytes: a compressible half and a pseudo-random half (from `seed`),
// so that both kinds of body coding are crossed.
std::string Payload(size_t size, uint32_t seed);
std::string Reversed(std::string text);
// FNV-1a over `size` bytes, continuing `hash`.
uint32_t Fnv(uint32_t hash, const void* data, size_t size);
inline constexpr uint32_t kFnvStart = 2166136261u;
// The applications' allocate and free functions.
void* Allocate(uint32_t size);
void Free(void* block);

// The product's libraries of `product_dir` with the providers copied and
// `ping_library` as the ping library (see
// harbek_test::MakeProviderLibraryDirectory), made at the first call and
// removed when the process ends; ZYL_LIB_DIR points at it from then on, so
// that every child process binds from it too. Empty when it cannot be made.
std::string UseProviderLibraryDirectory(const std::string& product_dir,
                                        const std::string& ping_library);

// The server access layer's CAL_ functions, bound by name.
struct ServerLibrary {
  // Loads the library by its name ("Duverin_x64.dll") and binds every
  // function; false when one is missing.
  bool Load(const WCHAR* name);

  HMODULE module = nullptr;
  decltype(&CAL_ServerInitialize) initialize = nullptr;
  decltype(&CAL_ServerUnInitialize) uninitialize = nullptr;
  decltype(&CAL_StartListen) listen = nullptr;
  decltype(&CAL_StopListen) stop_listen = nullptr;
  decltype(&CAL_ServerSendSync) send_sync = nullptr;
  decltype(&CAL_ServerSendAsync) send_async = nullptr;
  decltype(&CAL_ServerGetConnectionInfo) info = nullptr;
};

// The client access layer's CAL_ functions, bound by name.
struct ClientLibrary {
  // Loads "Tibbert_x64.dll" and binds every function; false when one is
  // missing.
  bool Load();

  HMODULE module = nullptr;
  PFN_CAL_ClientInitialize initialize = nullptr;
  PFN_CAL_ClientUnInitialize uninitialize = nullptr;
  PFN_CAL_Connect connect = nullptr;
  PFN_CAL_Disconnect disconnect = nullptr;
  PFN_CAL_ClientSendSync send_sync = nullptr;
  PFN_CAL_ClientSendAsync send_async = nullptr;
  PFN_CAL_ClientGetConnectionInfo info = nullptr;
};

// What reached a client's callback (ClientEvent) and completions
// (ClientCompletion), with the Events object as their caller context.
struct Events {
  struct Event {
    uint16_t event;
    std::string data;
  };
  std::mutex lock;
  std::condition_variable changed;
  std::deque<Event> events;
  std::vector<HRESULT> completions;

  bool Next(Event* out, std::chrono::milliseconds timeout = kEventWait);
  // The next event of `kind`, skipping others; false when none came in time.
  bool NextOf(uint16_t kind, Event* out = nullptr);
  bool CompletionsReach(size_t count);
};
HRESULT ClientEvent(uint32_t handle, uint16_t event, uint64_t context, void* data,
                    uint32_t length, void* reserved1, void* reserved2);
HRESULT ClientCompletion(uint64_t reserved, uint32_t user_value, uint64_t context, HRESULT result);

}  // namespace cal_road
