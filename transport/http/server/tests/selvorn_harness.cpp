/*
 * Gives the tests a loaded provider, a callback that records what the provider reports, and
 * buffers whose release can be checked. ServerCallback passes each event to the one
 * ServerRecorder, whose condition variable wakes tests blocked in WaitFor. Buffers made by Buffer
 * come from CountingAlloc, so WasFreed can tell later whether CountingFree received them. Recorder
 * and freed list are process-wide, so state carries over between tests; Clear resets the recorder
 * only.
 */
#include "transport/http/server/tests/selvorn_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/module/module.h"
#include "platform/registry/registry_api.h"

namespace selvorn_test {

namespace {

// Guards g_freed, the addresses freed and not handed out again since.
std::mutex g_freed_lock;
std::vector<void*> g_freed;

template <typename Fn>
void Bind(HMODULE module, const char* name, Fn* target) {
  *target = reinterpret_cast<Fn>(GetProcAddress(module, name));
  EXPECT_NE(*target, nullptr) << name;
}

}  // namespace

const ServerPal& LoadServerPal() {
  static ServerPal pal;
  static bool loaded = false;
  if (loaded) return pal;
  // Set before the attempt, so a failed load is not retried and later calls get the same null
  // members. The module handle is not given back here, which keeps the bound pointers valid.
  loaded = true;
  HMODULE module = LoadLibraryW(u"Selvorn_x64.dll");
  EXPECT_NE(module, nullptr) << "libSelvorn.so could not be loaded";
  if (!module) return pal;
  Bind(module, "PAL_Listen", &pal.Listen);
  Bind(module, "PAL_StopListen", &pal.StopListen);
  Bind(module, "PAL_ServerSend", &pal.ServerSend);
  Bind(module, "PAL_ServerGetConnectionInfo", &pal.GetConnectionInfo);
  // The server library must not export the client side's connect function.
  EXPECT_EQ(GetProcAddress(module, "PAL_Connect"), nullptr);
  return pal;
}

ServerRecorder& ServerRecorder::Get() {
  static ServerRecorder recorder;
  return recorder;
}

void ServerRecorder::Add(ServerEvent e) {
  std::lock_guard<std::mutex> lock(lock_);
  events_.push_back(std::move(e));
  changed_.notify_all();
}

// Drops the configured answers along with the events, so SetAnswer has to come after Clear.
void ServerRecorder::Clear() {
  std::lock_guard<std::mutex> lock(lock_);
  events_.clear();
  std::fill(std::begin(answers_), std::end(answers_), S_OK);
}

void ServerRecorder::SetAnswer(DWORD event, HRESULT hr) {
  std::lock_guard<std::mutex> lock(lock_);
  // Events 0 to 7 have an answer slot; a setting for 8 or above is ignored, and Answer gives S_OK
  // for it.
  if (event < 8) answers_[event] = hr;
}

HRESULT ServerRecorder::Answer(DWORD event) {
  std::lock_guard<std::mutex> lock(lock_);
  return event < 8 ? answers_[event] : S_OK;
}

bool ServerRecorder::WaitFor(const std::function<bool(const ServerEvent&)>& match, std::chrono::milliseconds timeout,
                             ServerEvent* found) {
  std::unique_lock<std::mutex> lock(lock_);
  // The list is searched before the first sleep, so an event that came earlier also matches.
  // Events are not consumed: a second wait can find the same one, and `found` gets the oldest
  // match. `match` runs under lock_ and must not call the recorder.
  return changed_.wait_for(lock, timeout, [&] {
    for (const ServerEvent& e : events_)
      if (match(e)) {
        if (found) *found = e;
        return true;
      }
    return false;
  });
}

std::vector<ServerEvent> ServerRecorder::Snapshot() {
  std::lock_guard<std::mutex> lock(lock_);
  return events_;
}

HRESULT ServerCallback(ULONG64, DWORD client, DWORD event, void* data, DWORD length, ULONG64) {
  ServerEvent e;
  e.client = client;
  e.event = event;
  if (data && length) e.data.assign(static_cast<BYTE*>(data), static_cast<BYTE*>(data) + length);
  // Read before Add wakes any waiter, so a test that reacts to this event by calling SetAnswer
  // changes later events only.
  const HRESULT answer = ServerRecorder::Get().Answer(event);
  ServerRecorder::Get().Add(std::move(e));
  return answer;
}

void* CountingAlloc(DWORD size) {
  // Size 0 still allocates one byte, so an empty buffer has an address of its own to track.
  void* block = std::malloc(size ? size : 1);
  std::lock_guard<std::mutex> hold(g_freed_lock);
  // malloc may reuse a freed address; without this the new block would count as freed already.
  g_freed.erase(std::remove(g_freed.begin(), g_freed.end(), block), g_freed.end());
  return block;
}

void CountingFree(void* block) {
  if (block) {
    std::lock_guard<std::mutex> hold(g_freed_lock);
    // Recorded before the free: afterwards another thread could be given the same address, and its
    // live block would then be listed as freed.
    g_freed.push_back(block);
  }
  std::free(block);
}

bool WasFreed(void* block) {
  std::lock_guard<std::mutex> hold(g_freed_lock);
  return std::find(g_freed.begin(), g_freed.end(), block) != g_freed.end();
}

void* Buffer(const Bytes& bytes) {
  void* block = CountingAlloc(static_cast<DWORD>(bytes.size()));
  if (!bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
  return block;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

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
  RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
  RegCloseKey(k);
}

}  // namespace selvorn_test
