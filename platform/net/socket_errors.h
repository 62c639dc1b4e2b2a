// The one place where errno values of socket calls become Winsock and Win32
// codes. Synchronous calls report WSA* codes (WSAGetLastError); overlapped
// operations complete with Win32 codes, as Windows reports them through
// GetQueuedCompletionStatus (a reset connection is ERROR_NETNAME_DELETED, a
// local abort ERROR_CONNECTION_ABORTED, a time-out ERROR_SEM_TIMEOUT).
#pragma once

#include "platform/base/types.h"

namespace zyl::platform {

// errno of a socket call -> WSA* code (WSAEWOULDBLOCK for EAGAIN and
// EINPROGRESS; EPIPE is a reset connection).
int WsaErrorFromErrno(int err);
// errno of a failed overlapped transfer -> Win32 completion status.
DWORD CompletionErrorFromErrno(int err);
// getaddrinfo EAI_* result -> WSA* code.
int WsaErrorFromAddrInfo(int eai, int err);
// Sets the thread's last error to WsaErrorFromErrno(err); returns SOCKET_ERROR (-1).
int FailWithErrno(int err);
// Sets the thread's last error to `wsa`; returns SOCKET_ERROR (-1).
int FailWith(int wsa);

}  // namespace zyl::platform
