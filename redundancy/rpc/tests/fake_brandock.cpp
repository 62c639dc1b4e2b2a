/*
 * Exports RPCCLIENT_ functions that answer from one control block inside the library; a test gets
 * its address from FakeBrandock_Control. Counters and answers are atomics, used without the lock,
 * while the kept texts and handler procedures are written under g_control.lock, which a test takes
 * to read them.
 */
#include "redundancy/rpc/tests/fake_brandock.h"

#include <unistd.h>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
FakeBrandockControl g_control;
}

EXPORT FakeBrandockControl* FakeBrandock_Control() { return &g_control; }

EXPORT HRESULT RPCCLIENT_OpenInstance(uint16_t* instance) {
  ++g_control.opens;
  *instance = 7;
  return 0;
}
EXPORT uint32_t RPCCLIENT_CloseInstance(uint16_t) {
  ++g_control.closes;
  return 0;
}
EXPORT uint32_t RPCCLIENT_InstanceConnect(uint16_t, const WCHAR*) { return 0; }
EXPORT uint32_t RPCCLIENT_InstanceConnectEx(uint16_t, const WCHAR*, const WCHAR* address,
                                            const WCHAR*, const WCHAR*, const WCHAR*,
                                            const WCHAR* application) {
  // Counted before the hang, so connects already includes an attempt that is still waiting.
  ++g_control.connects;
  if (g_control.connects_hang) {
    // The wait comes before the lock is taken, so the test can use the locked fields during a
    // hang.
    ++g_control.connects_waiting;
    while (g_control.connects_hang) usleep(1000);
    --g_control.connects_waiting;
  }
  std::lock_guard<std::mutex> hold(g_control.lock);
  g_control.last_address = address ? address : u"";
  g_control.last_application = application ? application : u"";
  // Read after the hang: an id stored while the call waits is the one it returns.
  return g_control.next_connection.load();
}
EXPORT BOOL RPCCLIENT_InstanceDisconnect(uint16_t, uint32_t) {
  ++g_control.disconnects;
  return TRUE;
}
EXPORT BOOL RPCCLIENT_InstanceSetUserBinding(uint16_t, const WCHAR*, const WCHAR*, const WCHAR*,
                                             const WCHAR*, const WCHAR*) {
  return TRUE;
}
EXPORT BOOL RPCCLIENT_InstanceSetHandlerProc(uint16_t, uint32_t, uint16_t event,
                                             int (*procedure)(uint32_t, HandlerRecord*),
                                             void* context) {
  // The arrays have 7 places, so 6 is the last event accepted.
  if (event >= 7) return FALSE;
  std::lock_guard<std::mutex> hold(g_control.lock);
  g_control.procedures[event] = procedure;
  g_control.contexts[event] = context;
  return TRUE;
}
#ifndef FAKE_LEAVE_OUT_SEND
EXPORT BOOL RPCCLIENT_InstanceByteStreamToServer(uint16_t, uint32_t, uint32_t,
                                                 CallerHeader* descriptor, const uint8_t* data,
                                                 uint32_t length, uint8_t**, uint32_t*) {
  // A send told to fail is counted and its bytes are kept all the same.
  ++g_control.streams;
  std::lock_guard<std::mutex> hold(g_control.lock);
  g_control.last_kind = descriptor->Application1;
  g_control.last_flag = descriptor->Application3;
  g_control.last_data.assign(reinterpret_cast<const char*>(data), length);
  return g_control.streams_succeed.load() ? TRUE : FALSE;
}
#endif
