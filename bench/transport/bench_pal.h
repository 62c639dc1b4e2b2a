// What both benchmarks of the TCP provider share: the provider's library
// directory (inherited by the echo-server child), the provider loaded by name
// with the functions they call, the echo server's callback and the counting of
// echoes on the measuring side.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/module/module.h"
#include "transport/pal_provider.h"

namespace grendam_bench {

struct Pal {
  PFN_PAL_Listen Listen;
  PFN_PAL_ServerSend ServerSend;
  PFN_PAL_Connect Connect;
  PFN_PAL_Send Send;
  PFN_PAL_Stop Stop;
};

// Lets LoadLibraryW find the provider, here and in the echo-server child:
// the build's library directory, or the one GRENDAM_BENCH_LIB_DIR names (to
// measure another build of the provider with the same benchmark).
inline void SetProviderLibDir() {
  const char* other = getenv("GRENDAM_BENCH_LIB_DIR");
  setenv("ZYL_LIB_DIR", other != nullptr && *other != 0 ? other : GRENDAM_BENCH_LIB_DIR, 1);
}

// Null when the provider cannot be loaded.
inline const Pal* LoadPal() {
  static Pal pal{};
  static bool loaded = false;
  if (!loaded) {
    HMODULE module = LoadLibraryW(u"Grendam_x64.dll");
    if (module == nullptr) return nullptr;
    pal.Listen = reinterpret_cast<PFN_PAL_Listen>(GetProcAddress(module, "PAL_Listen"));
    pal.ServerSend = reinterpret_cast<PFN_PAL_ServerSend>(GetProcAddress(module, "PAL_ServerSend"));
    pal.Connect = reinterpret_cast<PFN_PAL_Connect>(GetProcAddress(module, "PAL_Connect"));
    pal.Send = reinterpret_cast<PFN_PAL_Send>(GetProcAddress(module, "PAL_Send"));
    pal.Stop = reinterpret_cast<PFN_PAL_Stop>(GetProcAddress(module, "PAL_Stop"));
    loaded = true;
  }
  return &pal;
}

inline void* Alloc(DWORD size) { return ::malloc(size); }
inline void Free(void* p) { ::free(p); }

// The provider takes over the buffer it is given: each send gets a copy.
inline HRESULT SendCopy(ULONG64 handle, const void* data, size_t size) {
  void* copy = ::malloc(size);
  std::memcpy(copy, data, size);
  return LoadPal()->Send(handle, copy, static_cast<DWORD>(size));
}

// ---- the echo server process ----

inline ULONG64 g_listen = 0;

// Sends every message back to its sender.
inline HRESULT EchoCallback(ULONG64, DWORD id, DWORD event, void* data, DWORD length, ULONG64) {
  if (event != PAL_SERVER_DATA) return S_OK;
  void* copy = ::malloc(length);
  std::memcpy(copy, data, length);
  LoadPal()->ServerSend(g_listen, id, copy, length);
  return S_OK;
}

// ---- the measuring side ----

struct Echoes {
  std::mutex lock;
  std::condition_variable arrived;
  size_t count = 0;
  size_t corrupt = 0;
};
inline Echoes g_echoes;

// The message every echo must equal (set before a benchmark sends); echoes
// that differ are counted as corrupt.
inline std::vector<char> g_expected;

inline HRESULT ClientCallback(ULONG64, DWORD event, void* data, DWORD length, ULONG64) {
  if (event == PAL_DATA) {
    const bool intact = length == g_expected.size() &&
                        std::memcmp(data, g_expected.data(), length) == 0;
    std::lock_guard<std::mutex> lock(g_echoes.lock);
    ++g_echoes.count;
    if (!intact) ++g_echoes.corrupt;
    g_echoes.arrived.notify_all();
  }
  return S_OK;
}

inline size_t CorruptEchoes() {
  std::lock_guard<std::mutex> lock(g_echoes.lock);
  return g_echoes.corrupt;
}

// The number of echoes that arrived so far.
inline size_t EchoCount() {
  std::lock_guard<std::mutex> lock(g_echoes.lock);
  return g_echoes.count;
}

// Waits (at most 30 s) until `count` echoes arrived in all.
inline bool WaitEchoes(size_t count) {
  std::unique_lock<std::mutex> lock(g_echoes.lock);
  return g_echoes.arrived.wait_for(lock, std::chrono::seconds(30),
                                   [&] { return g_echoes.count >= count; });
}

}  // namespace grendam_bench
