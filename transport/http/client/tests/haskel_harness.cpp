/*
 * Prepares the test process and watches what the provider does to its caller. A static object
 * points ZYL_ROOT at a temporary directory before main, and LoadPal later loads the library and
 * binds its exports. Tests hand the provider the counting allocator functions and
 * RecordingCallback; these can run on the provider's threads, so the freed list and the recorder
 * each have a lock. Recorder::Add wakes the tests that sleep in WaitFor or WaitCount.
 */
#include "transport/http/client/tests/haskel_harness.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>

#include "platform/module/module.h"
#include "platform/registry/registry_api.h"
#include "tests/support/instance_fixture.h"

namespace haskel_test {

namespace {

// Every test process gets a fresh machine instance before the provider loads.
struct Environment {
  // If no directory could be made, ZYL_ROOT stays as it was and the destructor removes nothing.
  Environment() {
    made = zyl::test::MakeTempDirectory("haskel-test-");
    if (!made.empty()) setenv("ZYL_ROOT", made.c_str(), 1);
  }
  ~Environment() {
    if (!made.empty()) zyl::test::RemoveTree(made);
  }
  std::string made;
} g_environment;

template <typename Fn>
void Bind(HMODULE module, const char* name, Fn* target) {
  *target = reinterpret_cast<Fn>(GetProcAddress(module, name));
  // The assertion leaves only Bind; LoadPal goes on with the next name and this pointer stays
  // null.
  ASSERT_NE(*target, nullptr) << name;
}

}  // namespace

std::atomic<int> g_allocs{0};

namespace {
std::mutex g_freed_lock;
std::vector<void*> g_freed;
}  // namespace
std::atomic<int> g_frees{0};

void* CountingAlloc(DWORD size) {
  ++g_allocs;
  void* block = ::malloc(size);
  // A block handed out again is not freed (yet).
  std::lock_guard<std::mutex> hold(g_freed_lock);
  for (auto& freed : g_freed)
    if (freed == block) freed = nullptr;
  return block;
}

void CountingFree(void* block) {
  if (block != nullptr) {
    ++g_frees;
    // Noted before the block is really freed. Afterwards another thread could be handed the same
    // address, and a late entry would mark its live block as freed.
    std::lock_guard<std::mutex> hold(g_freed_lock);
    g_freed.push_back(block);
  }
  ::free(block);
}

bool WasFreed(void* block) {
  std::lock_guard<std::mutex> hold(g_freed_lock);
  // Searched from the end, where the latest frees are. Entries of blocks handed out again are null
  // and do not match.
  for (auto it = g_freed.rbegin(); it != g_freed.rend(); ++it)
    if (*it == block) return true;
  return false;
}

void* Buffer(const std::vector<BYTE>& bytes) {
  // An empty message still gets a 1-byte block, so its release can be checked with WasFreed.
  void* p = CountingAlloc(static_cast<DWORD>(bytes.size() ? bytes.size() : 1));
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  return p;
}

const Pal& LoadPal() {
  static Pal pal;
  static bool loaded = false;
  if (loaded) return pal;
  HMODULE module = LoadLibraryW(u"Haskel_x64.dll");
  EXPECT_NE(module, nullptr) << "libHaskel.so could not be loaded";
  // A failed load is not remembered, so the next call tries again.
  if (module == nullptr) return pal;
  Bind(module, "PAL_Connect", &pal.Connect);
  Bind(module, "PAL_Disconnect", &pal.Disconnect);
  Bind(module, "PAL_Send", &pal.Send);
  Bind(module, "PAL_GetConnectionInfo", &pal.GetConnectionInfo);
  Bind(module, "PAL_NormalizeName", &pal.NormalizeName);
  // The provider must not export these two names.
  EXPECT_EQ(GetProcAddress(module, "PAL_Stop"), nullptr);
  EXPECT_EQ(GetProcAddress(module, "PAL_Listen"), nullptr);
  loaded = true;
  return pal;
}

Recorder& Recorder::Get() {
  static Recorder recorder;
  return recorder;
}

void Recorder::Add(Event event) {
  std::lock_guard<std::mutex> hold(lock_);
  events_.push_back(std::move(event));
  changed_.notify_all();
}

void Recorder::Clear() {
  std::lock_guard<std::mutex> hold(lock_);
  events_.clear();
}

bool Recorder::WaitFor(const std::function<bool(const Event&)>& match, std::chrono::milliseconds timeout) {
  return WaitCount(match, 1, timeout);
}

bool Recorder::WaitCount(const std::function<bool(const Event&)>& match, size_t count,
                         std::chrono::milliseconds timeout) {
  // Counts all events since the last Clear, including those that came before the wait. The match
  // function runs under the recorder's lock and must not call the recorder.
  std::unique_lock<std::mutex> hold(lock_);
  return changed_.wait_for(hold, timeout, [&] {
    size_t n = 0;
    for (const Event& e : events_)
      if (match(e)) ++n;
    return n >= count;
  });
}

std::vector<Event> Recorder::Snapshot() {
  std::lock_guard<std::mutex> hold(lock_);
  return events_;
}

HRESULT RecordingCallback(ULONG64 handle, DWORD event, void* data, DWORD length, ULONG64) {
  Event e;
  e.handle = handle;
  e.event = event;
  // Copied, because OnDataReady gives the PDU's body back once the entries are walked.
  if (data != nullptr) e.data.assign(static_cast<BYTE*>(data), static_cast<BYTE*>(data) + length);
  Recorder::Get().Add(std::move(e));
  return S_OK;
}

void SetDword(const char16_t* key, const char16_t* name, DWORD value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
  RegCloseKey(k);
}

void SetString(const char16_t* key, const char16_t* name, const std::u16string& value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  // The size is in bytes and includes the terminator: "ab" is stored as (2 + 1) * 2 = 6 bytes.
  RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
  RegCloseKey(k);
}

}  // namespace haskel_test
