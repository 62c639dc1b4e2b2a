// Test harness: loads the provider by name (with the real ping library from
// the test library directory), binds the ten PAL_ functions, and records
// every callback so tests can wait for events with a bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/types.h"
#include "tests/support/known_computers.h"
#include "transport/pal_provider.h"

namespace grendam_test {

struct Event {
  bool server = false;
  ULONG64 id = 0;  // client id (server) or connection handle (client)
  DWORD event = 0;
  std::vector<BYTE> data;
};

struct Pal {
  PFN_PAL_Listen Listen;
  PFN_PAL_StopListen StopListen;
  PFN_PAL_ServerSend ServerSend;
  PFN_PAL_ServerGetConnectionInfo ServerGetConnectionInfo;
  PFN_PAL_Connect Connect;
  PFN_PAL_Disconnect Disconnect;
  PFN_PAL_Send Send;
  PFN_PAL_GetConnectionInfo GetConnectionInfo;
  PFN_PAL_NormalizeName NormalizeName;
  PFN_PAL_Stop Stop;
};

using zyl::test::KnowComputer;

// Loads once per process; fails the calling test when the load fails.
const Pal& LoadPal();

class Recorder {
 public:
  static Recorder& Get();
  void Add(Event event);
  void Clear();
  // Waits until `match` holds for some recorded event; returns a copy.
  bool WaitFor(const std::function<bool(const Event&)>& match, Event* found,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  std::vector<Event> Snapshot();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

HRESULT ServerCallback(ULONG64, DWORD client_id, DWORD event, void* data, DWORD length, ULONG64);
HRESULT ClientCallback(ULONG64 handle, DWORD event, void* data, DWORD length, ULONG64);

// HKLM DWORD / string values for the engine's settings.
void SetDword(const char16_t* key, const char16_t* name, DWORD value);
void SetString(const char16_t* key, const char16_t* name, const std::u16string& value);
void DeleteValue(const char16_t* key, const char16_t* name);
inline constexpr const char16_t* kPalKey = u"SOFTWARE\\Wow6432Node\\HALVORN\\ZYL\\PAL";

std::vector<BYTE> Pattern(size_t length, unsigned seed);
DWORD Loopback();

}  // namespace grendam_test
