#include "central/access/tests/cal_road_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "central/server/tests/pal_remote_client.h"
#include "platform/module/module.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

// The C library keeps a buffer for the last loader error of a thread that
// looked up a missing symbol; in sanitizer builds the leak checker of every
// process of these tests is told so, as it counts the buffer of a thread
// still running at the exit.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  return "leak:_dlerror_run\n";
}

namespace cal_road {

std::string UseProviderLibraryDirectory(const std::string& product_dir,
                                        const std::string& ping_library) {
  // A process keeps the first directory it binds from.
  static const struct Directory {
    std::string path;
    Directory(const std::string& product, const std::string& plonder)
        : path(harbek_test::MakeProviderLibraryDirectory(product, plonder)) {}
    ~Directory() {
      if (!path.empty()) zyl::test::RemoveTree(path);
    }
  } directory(product_dir, ping_library);
  if (!directory.path.empty()) setenv("ZYL_LIB_DIR", directory.path.c_str(), 1);
  return directory.path;
}

bool ServerLibrary::Load(const WCHAR* name) {
  module = LoadLibraryW(name);
  if (!module) return false;
  auto bind = [this](auto* target, const char* function) {
    *target = reinterpret_cast<std::remove_reference_t<decltype(*target)>>(
        GetProcAddress(module, function));
    return *target != nullptr;
  };
  return bind(&initialize, "CAL_ServerInitialize") &&
         bind(&uninitialize, "CAL_ServerUnInitialize") && bind(&listen, "CAL_StartListen") &&
         bind(&stop_listen, "CAL_StopListen") && bind(&send_sync, "CAL_ServerSendSync") &&
         bind(&send_async, "CAL_ServerSendAsync") && bind(&info, "CAL_ServerGetConnectionInfo");
}

std::string Payload(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    if (i < size / 2) {
      bytes[i] = static_cast<char>('a' + i % 7);
    } else {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      bytes[i] = static_cast<char>(x & 0xFF);
    }
  }
  return bytes;
}

std::string Reversed(std::string text) { return std::string(text.rbegin(), text.rend()); }

uint32_t Fnv(uint32_t hash, const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) hash = (hash ^ p[i]) * 16777619u;
  return hash;
}

void* Allocate(uint32_t size) { return std::malloc(size == 0 ? 1 : size); }
void Free(void* block) { std::free(block); }

namespace {

using namespace std::chrono_literals;


std::atomic<uint32_t> g_client{0};
std::atomic<int> g_async{0};
std::mutex g_hash_lock;
uint32_t g_async_hash = 2166136261u;

HRESULT ServerEvent(uint32_t, uint16_t client_id, uint16_t event, uint64_t, uint64_t, void* data,
                    uint32_t length, void** answer_data, uint32_t* answer_length) {
  if (event == CAL_SERVER_EVENT_CONNECT) g_client = client_id;
  if (event != CAL_SERVER_EVENT_DATA) return S_OK;
  if (!answer_data || !answer_length) {
    std::lock_guard<std::mutex> guard(g_hash_lock);
    g_async_hash = Fnv(g_async_hash, data, data ? length : 0);
    ++g_async;
    return S_OK;
  }
  // Synchronous: the body reversed, so that the answer proves it was read.
  const std::string answer = Reversed(std::string(static_cast<char*>(data), data ? length : 0));
  *answer_data = Allocate(static_cast<uint32_t>(answer.size()));
  std::memcpy(*answer_data, answer.data(), answer.size());
  *answer_length = static_cast<uint32_t>(answer.size());
  return S_OK;
}

// args: <library name>. Says "ready" once it listens; hears
//   "async"                 -> "async <count> <hash>"
//   "request <size> <seed>" -> "answered <hr>" after a synchronous send of
//                              the payload to the newest client
ZYL_CHILD(cal_road_server) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 2;
  cal_road::ServerLibrary server;
  if (!server.Load(zyl::platform::Utf8ToUtf16Lossy(args.at(0)).c_str())) return 3;
  if (FAILED(server.initialize())) return 4;
  uint64_t listen_id = 0;
  if (FAILED(server.listen(0, kService, nullptr, ServerEvent, Allocate, Free, 0, &listen_id))) {
    return 5;
  }
  zyl::test::ChildSay("ready");
  while (auto line = zyl::test::ChildHear(120s)) {
    if (*line == "async") {
      std::lock_guard<std::mutex> guard(g_hash_lock);
      zyl::test::ChildSay("async " + std::to_string(g_async.load()) + " " +
                          std::to_string(g_async_hash));
    } else if (line->rfind("request ", 0) == 0) {
      size_t size = 0;
      unsigned seed = 0;
      std::sscanf(line->c_str() + 8, "%zu %u", &size, &seed);
      const std::string body = Payload(size, seed);
      void* answer = nullptr;
      uint32_t answer_length = 0;
      const HRESULT hr = server.send_sync(listen_id, g_client.load(), 1, body.data(),
                                   static_cast<uint32_t>(body.size()), &answer, &answer_length, 0);
      Free(answer);
      char reply[32];
      std::snprintf(reply, sizeof reply, "answered %08X", static_cast<unsigned>(hr));
      zyl::test::ChildSay(reply);
    }
  }
  server.uninitialize();
  CoUninitialize();
  return 0;
}

}  // namespace

bool ClientLibrary::Load() {
  module = LoadLibraryW(u"Tibbert_x64.dll");
  if (!module) return false;
  auto bind = [this](auto* target, const char* function) {
    *target = reinterpret_cast<std::remove_reference_t<decltype(*target)>>(
        GetProcAddress(module, function));
    return *target != nullptr;
  };
  return bind(&initialize, "CAL_ClientInitialize") &&
         bind(&uninitialize, "CAL_ClientUnInitialize") && bind(&connect, "CAL_Connect") &&
         bind(&disconnect, "CAL_Disconnect") && bind(&send_sync, "CAL_ClientSendSync") &&
         bind(&send_async, "CAL_ClientSendAsync") && bind(&info, "CAL_ClientGetConnectionInfo");
}

bool Events::Next(Event* out, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(lock);
  if (!changed.wait_for(guard, timeout, [&] { return !events.empty(); })) return false;
  *out = events.front();
  events.pop_front();
  return true;
}

bool Events::NextOf(uint16_t kind, Event* out) {
  Event event;
  while (Next(&event)) {
    if (event.event != kind) continue;
    if (out) *out = event;
    return true;
  }
  return false;
}

bool Events::CompletionsReach(size_t count) {
  std::unique_lock<std::mutex> guard(lock);
  return changed.wait_for(guard, kEventWait, [&] { return completions.size() >= count; });
}

HRESULT ClientEvent(uint32_t, uint16_t event, uint64_t context, void* data, uint32_t length, void*,
                    void*) {
  auto* events = reinterpret_cast<Events*>(context);
  std::lock_guard<std::mutex> guard(events->lock);
  events->events.push_back({event, std::string(static_cast<char*>(data), data ? length : 0)});
  events->changed.notify_all();
  return S_OK;
}

HRESULT ClientCompletion(uint64_t, uint32_t, uint64_t context, HRESULT result) {
  auto* events = reinterpret_cast<Events*>(context);
  std::lock_guard<std::mutex> guard(events->lock);
  events->completions.push_back(result);
  events->changed.notify_all();
  return S_OK;
}

}  // namespace cal_road
