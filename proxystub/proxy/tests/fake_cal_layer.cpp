// A client access layer without a network: it records every call of the
// CAL_ functions, one per line, in the file that FAKE_CAL_LAYER_LOG names
// (ending with "unloaded" when the library leaves the process; a send is
// logged with the telegram's kind and result words), accepts every connect
// and send, delivers what the test hands to FakeCalDeliver as received
// data, and loses a connection when the test calls FakeCalLoseConnection
// (or, with FAKE_CAL_LOSE_IN_CONNECT set, inside each connect, before it
// returns).
// It keeps the last telegram sent and the thread that sent it
// (FakeCalLastSent).
// Plain C data only, so that the library can be unloaded again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include "central/access/tibbert/cal_api.h"
#include "platform/base/errors.h"
#include "platform/base/types.h"

namespace {

// The functions have the layer's own types: the proxy calls them through
// pointers of those types.
CalEventCallback g_callback = nullptr;
uint64_t g_context = 0;
uint64_t g_next_handle = 1;
uint64_t g_handle = 0;

void Log(const char* text, unsigned long long value) {
  const char* path = std::getenv("FAKE_CAL_LAYER_LOG");
  if (!path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s %llu\n", text, value);
    std::fclose(f);
  }
}

__attribute__((destructor)) void Unloaded() { Log("unloaded", 0); }

}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT HRESULT CAL_ClientInitialize() {
  Log("initialize", 0);
  return S_OK;
}
EXPORT HRESULT CAL_ClientUnInitialize() {
  Log("uninitialize", 0);
  return S_OK;
}
EXPORT HRESULT CAL_Connect(const WCHAR*, const WCHAR*, const WCHAR*, const WCHAR*, uint32_t protocol,
                           CalEventCallback callback, CalAllocFunction, CalFreeFunction, uint32_t, uint64_t context,
                           uint32_t, uint64_t, uint64_t* handle, uint32_t) {
  g_callback = callback;
  g_context = context;
  g_handle = g_next_handle++;
  *handle = g_handle;
  Log("connect", g_handle);
  Log("protocol", protocol);
  // The layer's thread may report the loss of a connection that was up
  // before the connect has returned to its caller.
  if (std::getenv("FAKE_CAL_LOSE_IN_CONNECT")) {
    Log("lost", g_handle);
    callback(static_cast<uint32_t>(g_handle), 1, context, nullptr, 0, nullptr, nullptr);
  }
  return S_OK;
}
EXPORT HRESULT CAL_Disconnect(uint64_t handle) {
  Log("disconnect", handle);
  return S_OK;
}
namespace {

std::mutex g_sent_lock;
std::vector<char> g_sent;
long g_sent_thread = 0;
uint32_t g_sends = 0;

void LogSend(const char* how, const void* data, uint32_t length) {
  {
    std::lock_guard<std::mutex> lock(g_sent_lock);
    g_sent.assign(static_cast<const char*>(data), static_cast<const char*>(data) + length);
    g_sent_thread = syscall(SYS_gettid);
    ++g_sends;
  }
  uint32_t kind = 0;
  int32_t result = 0;
  if (length >= 4) std::memcpy(&kind, data, 4);
  if (length >= 72) std::memcpy(&result, static_cast<const char*>(data) + 68, 4);
  char text[64];
  std::snprintf(text, sizeof text, "%s %u %08X", how, kind, static_cast<unsigned>(result));
  Log(text, length);
}

}  // namespace

EXPORT HRESULT CAL_ClientSendSync(uint64_t, uint32_t, const void* data, uint32_t length, void**, uint32_t*, uint32_t) {
  LogSend("send-sync", data, length);
  return S_OK;
}
EXPORT HRESULT CAL_ClientSendAsync(uint64_t, uint32_t, const void* data, uint32_t length, uint32_t, CalSendCompletion,
                                   uint64_t) {
  LogSend("send", data, length);
  return S_OK;
}
EXPORT HRESULT CAL_ClientGetConnectionInfo(uint64_t, uint32_t, void**) { return E_NOTIMPL; }

// The sends so far; the last telegram (up to `capacity` bytes into `out`,
// its length in *length) and the kernel id of the thread that sent it.
EXPORT uint32_t FakeCalLastSent(void* out, uint32_t capacity, uint32_t* length, long* thread) {
  std::lock_guard<std::mutex> lock(g_sent_lock);
  const uint32_t n = static_cast<uint32_t>(g_sent.size());
  if (out) std::memcpy(out, g_sent.data(), n < capacity ? n : capacity);
  if (length) *length = n;
  if (thread) *thread = g_sent_thread;
  return g_sends;
}

// The layer delivers received data (as the layer's own thread would).
EXPORT void FakeCalDeliver(const void* data, uint32_t length) {
  if (g_callback) g_callback(static_cast<uint32_t>(g_handle), 2, g_context, const_cast<void*>(data), length, nullptr, nullptr);
}

// The layer reports the connection as lost (as the layer's own thread would).
EXPORT void FakeCalLoseConnection() {
  Log("lost", g_handle);
  if (g_callback) g_callback(static_cast<uint32_t>(g_handle), 1, g_context, nullptr, 0, nullptr, nullptr);
}
