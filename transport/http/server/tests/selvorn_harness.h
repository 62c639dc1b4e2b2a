// Test harness of the HTTP server provider: the provider loaded by name
// with its four PAL_ exports bound (as the central-communication server
// binds them), a recorder of its events that tests wait on with a bound,
// a counting allocator and free function, and registry setters.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/types.h"
#include "transport/pal_provider.h"

namespace selvorn_test {

using Bytes = std::vector<BYTE>;

struct ServerPal {
  PFN_PAL_Listen Listen = nullptr;
  PFN_PAL_StopListen StopListen = nullptr;
  PFN_PAL_ServerSend ServerSend = nullptr;
  PFN_PAL_ServerGetConnectionInfo GetConnectionInfo = nullptr;
};
// Loads "Selvorn_x64.dll" once per process; null members when it failed.
const ServerPal& LoadServerPal();

struct ServerEvent {
  DWORD client = 0;
  DWORD event = 0;
  Bytes data;
};

// Every event of the provider; the callback answers `answer` (S_OK unless
// a test makes events fail).
class ServerRecorder {
 public:
  static ServerRecorder& Get();
  void Add(ServerEvent e);
  void Clear();
  void SetAnswer(DWORD event, HRESULT hr);
  HRESULT Answer(DWORD event);
  bool WaitFor(const std::function<bool(const ServerEvent&)>& match,
               std::chrono::milliseconds timeout = std::chrono::seconds(10), ServerEvent* found = nullptr);
  std::vector<ServerEvent> Snapshot();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<ServerEvent> events_;
  HRESULT answers_[8] = {};
};

HRESULT ServerCallback(ULONG64 listen, DWORD client, DWORD event, void* data, DWORD length, ULONG64 context);
void* CountingAlloc(DWORD size);
void CountingFree(void* block);
// Whether `block` went through CountingFree since it was handed out.
bool WasFreed(void* block);
void* Buffer(const Bytes& bytes);
Bytes Text(const std::string& s);

void SetDword(const char16_t* key, const char16_t* name, DWORD value);
void SetString(const char16_t* key, const char16_t* name, const std::u16string& value);
inline constexpr const char16_t* kSelvornKey = u"Software\\Wow6432Node\\Halvorn\\ZYL\\Selvorn";

}  // namespace selvorn_test
