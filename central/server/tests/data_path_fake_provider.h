// The control side of the fake transport provider that the data-path tests
// build: a shared library with the server-side PAL_ exports whose events the
// test raises itself (a client connects, sends a message, disconnects, runs
// down) and which records every message the server sends. Every buffer the
// provider is given it frees through the listener's free function, so the
// sanitizer's leak check shows any buffer that went astray.
//
// The test binds the control functions by name from the loaded library.
#pragma once

#include <cstdint>

#include "platform/base/types.h"

// Raises a provider event for a client (1 connect, 2 disconnect, 3 rundown)
// and returns the listener's answer; `name` is the peer computer name that
// code 6 answers for that client from now on.
using PFN_FakePal_Event = HRESULT (*)(DWORD client_id, DWORD event, const WCHAR* name);
// Delivers one message from a client; returns the listener's answer.
using PFN_FakePal_Data = HRESULT (*)(DWORD client_id, const void* data, DWORD length);
// Waits up to `timeout_ms` until at least `count` messages were sent to the
// client; copies message `index` (when it exists) into `buffer` and returns
// its length, or 0 when there is none (yet).
using PFN_FakePal_Sent = DWORD (*)(DWORD client_id, DWORD index, DWORD timeout_ms, void* buffer,
                                   DWORD capacity);
// Messages sent to a client so far.
using PFN_FakePal_SentCount = DWORD (*)(DWORD client_id);
// Makes the next sends fail with `result` (0 = succeed again); a failed send
// still frees its buffer, except PAL_E_INVALID_ARG, which (like an argument
// check of a real provider) leaves it with the caller.
using PFN_FakePal_SetSendResult = void (*)(HRESULT result);
// Whether the provider listens now.
using PFN_FakePal_Listening = BOOL (*)();
// While held, sends wait inside the provider (at most 10 s each).
using PFN_FakePal_Hold = void (*)(BOOL hold);
// Waits until a send is waiting inside the provider.
using PFN_FakePal_WaitHeld = BOOL (*)(DWORD timeout_ms);
// PAL_ServerSend calls so far (taken or refused).
using PFN_FakePal_SendCalls = DWORD (*)();
