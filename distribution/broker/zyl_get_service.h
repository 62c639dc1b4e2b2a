// The service broker: how a program reaches a service class of this or
// another computer by its ProgID. On this computer (no host, or the
// computer's own name) the class is created through COM; on another
// computer, through Ferrox's generic proxy to the publication of that
// ProgID there (the service publisher): the proxy's connector makes one
// service object for the caller, which is queried for `iid`.
//
// Threads: any thread in a COM apartment. The answer is one reference for
// the caller; it may be a proxy whose calls fail with
// HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) when the computer goes.
#pragma once

#include "platform/base/types.h"
#include "platform/base/unknown.h"

#define DRENNOW_API __attribute__((visibility("default")))

// E_POINTER without `object`, E_INVALIDARG without `progid`; else the
// failure of creation, connection or query. The reserved arguments are not
// used.
DRENNOW_API HRESULT ZylGetService(const WCHAR* host, const WCHAR* progid, void* reserved1, void* reserved2,
                                  REFIID iid, void** object, void* reserved3, void* reserved4);
