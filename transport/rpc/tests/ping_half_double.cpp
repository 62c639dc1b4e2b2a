// A ping library that serves the address ping but not the name ping, for the
// tests of binding the ping library: a binding must refuse it.
#include "platform/base/errors.h"

extern "C" __attribute__((visibility("default"))) HRESULT Cache_PingByIP(DWORD) { return S_OK; }
