// Test harness of the HTTP client provider: a fresh machine instance for the
// test process, the provider loaded by name with its five PAL_ exports bound,
// a recorder of callbacks that tests wait on with a bound, and counting
// allocator and free functions.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/types.h"
#include "transport/pal_provider.h"

namespace haskel_test {

struct Pal {
  PFN_PAL_Connect Connect = nullptr;
  PFN_PAL_Disconnect Disconnect = nullptr;
  PFN_PAL_Send Send = nullptr;
  PFN_PAL_GetConnectionInfo GetConnectionInfo = nullptr;
  PFN_PAL_NormalizeName NormalizeName = nullptr;
};

const Pal& LoadPal();

struct Event {
  ULONG64 handle = 0;
  DWORD event = 0;
  std::vector<BYTE> data;
};

class Recorder {
 public:
  static Recorder& Get();
  void Add(Event event);
  void Clear();
  bool WaitFor(const std::function<bool(const Event&)>& match,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until `count` events match.
  bool WaitCount(const std::function<bool(const Event&)>& match, size_t count,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<Event> Snapshot();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

HRESULT RecordingCallback(ULONG64 handle, DWORD event, void* data, DWORD length, ULONG64 context);
extern std::atomic<int> g_allocs;
extern std::atomic<int> g_frees;
void* CountingAlloc(DWORD size);
void CountingFree(void* block);
// Whether `block` went through CountingFree (addresses may be reused later,
// so ask right after the call that should have freed it).
bool WasFreed(void* block);
// A buffer from the counting allocator holding `bytes`.
void* Buffer(const std::vector<BYTE>& bytes);

void SetDword(const char16_t* key, const char16_t* name, DWORD value);
void SetString(const char16_t* key, const char16_t* name, const std::u16string& value);
inline constexpr const char16_t* kHaskelKey = u"SOFTWARE\\Wow6432Node\\Halvorn\\ZYL\\Haskel";

}  // namespace haskel_test
