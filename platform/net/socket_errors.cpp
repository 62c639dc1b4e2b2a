/*
 * Translates Linux error numbers through stateless switch tables, so the same errno can yield
 * different codes by path: ENOTCONN is WSAENOTCONN from a direct call but ERROR_CONNECTION_INVALID
 * in a completion. The completion and resolver tables fall back on the errno table for what they
 * don't decide themselves. The failure helpers store a code in the thread's last error and hand
 * back the value a failing call returns.
 */
#include "platform/net/socket_errors.h"

#include <netdb.h>

#include <cerrno>

#include "platform/base/errors.h"

namespace zyl::platform {

// Zero maps to zero, so a value read from SO_ERROR can be passed in without testing it first.
int WsaErrorFromErrno(int err) {
  switch (err) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EBADF:
    case ENOTSOCK: return WSAENOTSOCK;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    // EWOULDBLOCK needs no label: on Linux it equals EAGAIN, and a second label would be a
    // duplicate case.
    case EAGAIN:
    case EINPROGRESS: return WSAEWOULDBLOCK;
    case EALREADY: return WSAEALREADY;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    // An unlisted errno still comes out as a failure, never as 0.
    default: return WSAEINVAL;
  }
}

DWORD CompletionErrorFromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ECONNRESET:
    case EPIPE: return ERROR_NETNAME_DELETED;
    case ECONNABORTED: return ERROR_CONNECTION_ABORTED;
    case ETIMEDOUT: return ERROR_SEM_TIMEOUT;
    case ECONNREFUSED: return ERROR_CONNECTION_REFUSED;
    case ENETUNREACH:
    case ENETDOWN: return ERROR_NETWORK_UNREACHABLE;
    case EHOSTUNREACH:
    case EHOSTDOWN: return ERROR_HOST_UNREACHABLE;
    case ECANCELED: return ERROR_OPERATION_ABORTED;
    case ENOTCONN:
    case ESHUTDOWN: return ERROR_CONNECTION_INVALID;
    case ENOBUFS:
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    // Errors without a Win32 counterpart above keep their Winsock code: EMSGSIZE completes with
    // WSAEMSGSIZE.
    default: return static_cast<DWORD>(WsaErrorFromErrno(err));
  }
}

int WsaErrorFromAddrInfo(int eai, int err) {
  switch (eai) {
    case 0: return 0;
    case EAI_NONAME: return WSAHOST_NOT_FOUND;
    case EAI_AGAIN: return WSATRY_AGAIN;
    case EAI_FAIL: return WSANO_RECOVERY;
    case EAI_FAMILY: return WSAEAFNOSUPPORT;
    // Winsock's WSA_NOT_ENOUGH_MEMORY has this same value.
    case EAI_MEMORY: return static_cast<int>(ERROR_NOT_ENOUGH_MEMORY);
    case EAI_SERVICE: return WSATYPE_NOT_FOUND;
    case EAI_SOCKTYPE: return WSAESOCKTNOSUPPORT;
    case EAI_BADFLAGS: return WSAEINVAL;
#ifdef EAI_NODATA
    case EAI_NODATA: return WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: return WSANO_DATA;
#endif
    // Only this case reads `err`, so the caller must save errno right after getaddrinfo, before
    // another call changes it.
    case EAI_SYSTEM: return WsaErrorFromErrno(err);
    default: return WSANO_RECOVERY;
  }
}

int FailWithErrno(int err) { return FailWith(WsaErrorFromErrno(err)); }

// Returns -1 even when `wsa` is 0, so call it only on a failure path.
int FailWith(int wsa) {
  SetLastError(static_cast<DWORD>(wsa));
  return -1;
}

}  // namespace zyl::platform
