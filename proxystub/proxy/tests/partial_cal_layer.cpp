// A client access layer that lacks CAL_ClientSendAsync: a connection that
// binds it must fail before it connects. Every function it has aborts the
// process when called, so a test sees any use of the incomplete layer.
#include <cstdint>
#include <cstdlib>

#include "platform/base/types.h"

extern "C" {
__attribute__((visibility("default"))) HRESULT CAL_ClientInitialize() { std::abort(); }
__attribute__((visibility("default"))) HRESULT CAL_ClientUnInitialize() { std::abort(); }
__attribute__((visibility("default"))) HRESULT CAL_Connect(const WCHAR*, const WCHAR*, const WCHAR*, const WCHAR*,
                                                           uint32_t, void*, void*, void*, uint32_t, uint64_t,
                                                           uint32_t, uint64_t, uint64_t*, uint32_t) {
  std::abort();
}
__attribute__((visibility("default"))) HRESULT CAL_Disconnect(uint64_t) { std::abort(); }
__attribute__((visibility("default"))) HRESULT CAL_ClientSendSync(uint64_t, uint32_t, const void*, uint32_t, void**,
                                                                  uint32_t*, uint32_t) {
  std::abort();
}
__attribute__((visibility("default"))) HRESULT CAL_ClientGetConnectionInfo(uint64_t, uint32_t, void**) {
  std::abort();
}
}
