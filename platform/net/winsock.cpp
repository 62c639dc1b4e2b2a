/*
 * Presents the Winsock API as thin entry points over Linux sockets. Most socket calls turn the
 * SOCKET into its socket object with LookupSocket, check arguments that object would not see, and
 * hand the work to one of its methods. Failures come back as SOCKET_ERROR, INVALID_SOCKET, FALSE
 * or a code, with the reason in the thread's last-error slot. The only state kept here is the
 * start-up count, which WSASocketW tests before it creates anything. The name and address
 * functions need no socket: they convert between UTF-16 and UTF-8 around the C library's resolver
 * and address routines.
 */
#include "platform/net/winsock.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/net/socket_errors.h"
#include "platform/net/socket_object.h"
#include "platform/net/wsa_event.h"

#undef socket

using zyl::platform::FailWith;
using zyl::platform::LookupSocket;

namespace {

// Successful WSAStartup calls not yet matched by WSACleanup. Only WSASocketW reads it as a gate,
// so sockets that are already open go on working after it falls to 0.
std::atomic<int> g_startups{0};

}  // namespace

// On a version failure the structure is still filled with the highest version on offer, but the
// count is not raised, so the caller owes no WSACleanup for that call.
int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData) {
  // The major version is the low byte: a request of 0x0102 means 2.1, not 1.2.
  BYTE major = LOBYTE(wVersionRequested);
  BYTE minor = HIBYTE(wVersionRequested);
  if (!lpWSAData) return WSAEFAULT;
  std::memset(lpWSAData, 0, sizeof(*lpWSAData));
  lpWSAData->wHighVersion = MAKEWORD(2, 2);
  if (major < 1) {
    lpWSAData->wVersion = MAKEWORD(2, 2);
    return WSAVERNOTSUPPORTED;
  }
  // Requests of 1.1 or 2.0 are echoed back, while 2.3 and 3.0 both become 2.2.
  lpWSAData->wVersion = (major > 2 || (major == 2 && minor > 2)) ? MAKEWORD(2, 2)
                                                                  : wVersionRequested;
  lpWSAData->iMaxSockets = 0;
  lpWSAData->iMaxUdpDg = 0;
  // Each text array is one byte longer than its limit and was zeroed above, so strncpy cannot
  // leave it unterminated.
  std::strncpy(lpWSAData->szDescription, "Sockets 2.2", WSADESCRIPTION_LEN);
  std::strncpy(lpWSAData->szSystemStatus, "Running", WSASYS_STATUS_LEN);
  g_startups.fetch_add(1);
  return 0;
}

int WSACleanup() {
  int current = g_startups.load();
  // Decrement only while positive. A plain fetch_sub could take the count below 0 on a surplus
  // call, and the next WSAStartup would then not bring it back above 0. When the exchange fails,
  // it reloads current, so the test is repeated on the fresh value.
  while (current > 0 && !g_startups.compare_exchange_weak(current, current - 1)) {
  }
  if (current <= 0) return FailWith(WSANOTINITIALISED);
  return 0;
}

int WSAGetLastError() { return static_cast<int>(GetLastError()); }
void WSASetLastError(int iError) { SetLastError(static_cast<DWORD>(iError)); }

SOCKET WSASocketW(int af, int type, int protocol, LPWSAPROTOCOL_INFOW lpProtocolInfo, GROUP g,
                  DWORD /*dwFlags*/) {
  if (g_startups.load() <= 0) {
    FailWith(WSANOTINITIALISED);
    return INVALID_SOCKET;
  }
  // Duplicating a socket from protocol information and socket groups are not supported, so both
  // must be empty.
  if (lpProtocolInfo || g != 0) {
    FailWith(WSAEINVAL);
    return INVALID_SOCKET;
  }
  // The descriptor is non-blocking whatever type the caller passed, so the kernel never holds a
  // thread inside a call on it; blocking behaviour has to come from the socket object. The macro
  // named socket must stay undefined in this file, or this call would expand to WSASocketW.
  int fd = ::socket(af, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    // Linux answers EINVAL for a type it does not know, where Winsock has a code of its own. The
    // flag bits are masked off first so that SOCK_STREAM | SOCK_NONBLOCK still counts as known. A
    // type of 99 gives WSAESOCKTNOSUPPORT; EINVAL with a known type takes the general errno
    // mapping.
    int base_type = type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC);
    bool known_type = base_type == SOCK_STREAM || base_type == SOCK_DGRAM ||
                      base_type == SOCK_RAW || base_type == SOCK_SEQPACKET || base_type == SOCK_RDM;
    if (errno == EINVAL && !known_type) {
      FailWith(WSAESOCKTNOSUPPORT);
    } else {
      zyl::platform::FailWithErrno(errno);
    }
    return INVALID_SOCKET;
  }
  if (af == AF_INET && (type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC)) == SOCK_DGRAM) {
    // As on Windows, a datagram socket gets only the groups it joined
    // itself; and it learns of the datagrams its buffer had to drop.
    int off = 0;
    int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof(off));
    ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof(on));
  }
  return zyl::platform::NewSocketHandle(fd, type);
}

int closesocket(SOCKET s) {
  // Checking the kind of object first keeps closesocket from removing a handle that belongs to
  // something other than a socket.
  if (!LookupSocket(s)) return SOCKET_ERROR;
  // Another thread may close the same handle between the lookup and this removal; the loser of
  // that race gets WSAENOTSOCK.
  if (!zyl::platform::RemoveHandle(reinterpret_cast<HANDLE>(s))) return FailWith(WSAENOTSOCK);
  return 0;
}

int bind(SOCKET s, const sockaddr* name, int namelen) {
  // No error is set here when the lookup fails: the code the caller reads is the one LookupSocket
  // leaves. The other wrappers rely on the same.
  auto socket = LookupSocket(s);
  return socket ? socket->Bind(name, namelen) : SOCKET_ERROR;
}

int listen(SOCKET s, int backlog) {
  auto socket = LookupSocket(s);
  return socket ? socket->Listen(backlog) : SOCKET_ERROR;
}

SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen) {
  auto socket = LookupSocket(s);
  return socket ? socket->Accept(addr, addrlen, nullptr, 0) : INVALID_SOCKET;
}

SOCKET WSAAccept(SOCKET s, sockaddr* addr, LPINT addrlen, LPCONDITIONPROC lpfnCondition,
                 DWORD_PTR dwCallbackData) {
  auto socket = LookupSocket(s);
  return socket ? socket->Accept(addr, addrlen, lpfnCondition, dwCallbackData) : INVALID_SOCKET;
}

int connect(SOCKET s, const sockaddr* name, int namelen) {
  auto socket = LookupSocket(s);
  return socket ? socket->Connect(name, namelen) : SOCKET_ERROR;
}

int WSAConnect(SOCKET s, const sockaddr* name, int namelen, LPWSABUF lpCallerData,
               LPWSABUF lpCalleeData, LPQOS lpSQOS, LPQOS /*lpGQOS*/) {
  // Caller data of length 0 counts as none and is let through; only real connect data or a
  // quality-of-service request is refused.
  if ((lpCallerData && lpCallerData->len) || lpSQOS) return FailWith(WSAEOPNOTSUPP);
  // No data ever comes back from the peer at connect time, so the caller is told that its buffer
  // holds 0 bytes.
  if (lpCalleeData) lpCalleeData->len = 0;
  return connect(s, name, namelen);
}

int send(SOCKET s, const char* buf, int len, int flags) {
  auto socket = LookupSocket(s);
  if (!socket) return SOCKET_ERROR;
  // Must come before the cast to ULONG, which would turn -1 into 4294967295.
  if (len < 0) return FailWith(WSAEINVAL);
  // WSABUF serves both directions and so has a non-const pointer, hence the const_cast. The null
  // OVERLAPPED passed below makes the transfer synchronous.
  WSABUF buffer{static_cast<ULONG>(len), const_cast<CHAR*>(buf)};
  DWORD sent = 0;
  if (socket->Send(&buffer, 1, &sent, static_cast<DWORD>(flags), nullptr) != 0) return SOCKET_ERROR;
  return static_cast<int>(sent);
}

int recv(SOCKET s, char* buf, int len, int flags) {
  auto socket = LookupSocket(s);
  if (!socket) return SOCKET_ERROR;
  if (len < 0) return FailWith(WSAEINVAL);
  WSABUF buffer{static_cast<ULONG>(len), buf};
  DWORD received = 0;
  // Recv takes the flags by pointer, but recv has no way to return them, so a local copy is passed
  // and dropped afterwards.
  DWORD f = static_cast<DWORD>(flags);
  if (socket->Recv(&buffer, 1, &received, &f, nullptr) != 0) return SOCKET_ERROR;
  return static_cast<int>(received);
}

int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen) {
  auto socket = LookupSocket(s);
  if (!socket) return SOCKET_ERROR;
  if (len < 0) return FailWith(WSAEINVAL);
  WSABUF buffer{static_cast<ULONG>(len), const_cast<CHAR*>(buf)};
  DWORD sent = 0;
  if (socket->Send(&buffer, 1, &sent, static_cast<DWORD>(flags), nullptr, to, tolen) != 0)
    return SOCKET_ERROR;
  return static_cast<int>(sent);
}

int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
  auto socket = LookupSocket(s);
  if (!socket) return SOCKET_ERROR;
  if (len < 0) return FailWith(WSAEINVAL);
  // A null from is allowed and means that the sender's address is not wanted; with a buffer given,
  // its size must be given too.
  if (from && (!fromlen || *fromlen < 0)) return FailWith(WSAEFAULT);
  WSABUF buffer{static_cast<ULONG>(len), buf};
  DWORD received = 0;
  DWORD f = static_cast<DWORD>(flags);
  if (socket->Recv(&buffer, 1, &received, &f, nullptr, from, fromlen) != 0) return SOCKET_ERROR;
  return static_cast<int>(received);
}

int shutdown(SOCKET s, int how) {
  auto socket = LookupSocket(s);
  return socket ? socket->Shutdown(how) : SOCKET_ERROR;
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
  auto socket = LookupSocket(s);
  return socket ? socket->SetOption(level, optname, optval, optlen) : SOCKET_ERROR;
}

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
  auto socket = LookupSocket(s);
  return socket ? socket->GetOption(level, optname, optval, optlen) : SOCKET_ERROR;
}

int ioctlsocket(SOCKET s, LONG cmd, ULONG* argp) {
  auto socket = LookupSocket(s);
  return socket ? socket->Ioctl(cmd, argp) : SOCKET_ERROR;
}

// Lets callers with an unsigned long variable use the call although ULONG is a different type
// here. The value goes through a ULONG temporary and is written back only on success.
int ioctlsocket(SOCKET s, LONG cmd, unsigned long* argp) {
  // The cast selects the ULONG overload; passing argp itself would call this function again
  // without end.
  if (!argp) return ioctlsocket(s, cmd, static_cast<ULONG*>(nullptr));
  ULONG value = static_cast<ULONG>(*argp);
  int rc = ioctlsocket(s, cmd, &value);
  if (rc == 0) *argp = value;
  return rc;
}

// Handles three control codes and refuses the rest. All of them finish at once, so an OVERLAPPED
// given here is completed before the function returns 0.
int WSAIoctl(SOCKET s, DWORD dwIoControlCode, LPVOID lpvInBuffer, DWORD cbInBuffer,
             LPVOID lpvOutBuffer, DWORD cbOutBuffer, LPDWORD lpcbBytesReturned,
             LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
  auto socket = LookupSocket(s);
  if (!socket) return SOCKET_ERROR;
  if (lpCompletionRoutine) return FailWith(WSAEOPNOTSUPP);
  // Without an OVERLAPPED, the count pointer is the only place for the result size, so it is
  // required.
  if (!lpOverlapped && !lpcbBytesReturned) return FailWith(WSAEFAULT);
  DWORD returned = 0;
  int rc;
  if (dwIoControlCode == SIO_KEEPALIVE_VALS) {
    if (!lpvInBuffer || cbInBuffer < sizeof(tcp_keepalive)) return FailWith(WSAEFAULT);
    tcp_keepalive values;
    // The caller's buffer is an untyped pointer with no promise of alignment, so values are copied
    // in and out rather than read through a cast.
    std::memcpy(&values, lpvInBuffer, sizeof(values));
    rc = socket->SetKeepAlive(values);
  } else if (dwIoControlCode == FIONBIO) {
    if (!lpvInBuffer || cbInBuffer < sizeof(ULONG)) return FailWith(WSAEFAULT);
    ULONG value;
    std::memcpy(&value, lpvInBuffer, sizeof(value));
    rc = socket->Ioctl(static_cast<LONG>(dwIoControlCode), &value);
  } else if (dwIoControlCode == FIONREAD) {
    if (!lpvOutBuffer || cbOutBuffer < sizeof(ULONG)) return FailWith(WSAEFAULT);
    ULONG value = 0;
    rc = socket->Ioctl(static_cast<LONG>(dwIoControlCode), &value);
    if (rc == 0) {
      std::memcpy(lpvOutBuffer, &value, sizeof(value));
      returned = sizeof(value);
    }
  } else {
    return FailWith(WSAEOPNOTSUPP);
  }
  // On failure neither the byte count nor the OVERLAPPED is touched, so no completion is reported
  // for an operation that failed at once.
  if (rc != 0) return rc;
  if (lpcbBytesReturned) *lpcbBytesReturned = returned;
  if (lpOverlapped) socket->CompleteImmediately(lpOverlapped, returned);
  return 0;
}

int getsockname(SOCKET s, sockaddr* name, int* namelen) {
  auto socket = LookupSocket(s);
  return socket ? socket->GetName(name, namelen, false) : SOCKET_ERROR;
}

int getpeername(SOCKET s, sockaddr* name, int* namelen) {
  auto socket = LookupSocket(s);
  return socket ? socket->GetName(name, namelen, true) : SOCKET_ERROR;
}

int gethostname(char* name, int namelen) {
  if (!name || namelen <= 0) return FailWith(WSAEFAULT);
  char buffer[256] = {};
  // The size_t length selects the C library's function. With an int length, the overload would be
  // this very function, and it would call itself. The last byte is held back and stays 0, so the
  // name is terminated even if it was cut short.
  if (::gethostname(buffer, sizeof(buffer) - 1) != 0) return zyl::platform::FailWithErrno(errno);
  size_t length = std::strlen(buffer);
  // A name that does not fit is refused, not truncated: "host" needs a namelen of at least 5.
  if (length + 1 > static_cast<size_t>(namelen)) return FailWith(WSAEFAULT);
  std::memcpy(name, buffer, length + 1);
  return 0;
}

int WSARecv(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesRecvd,
            LPDWORD lpFlags, LPWSAOVERLAPPED lpOverlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
  auto socket = LookupSocket(s);
  if (!socket) return SOCKET_ERROR;
  if (lpCompletionRoutine) return FailWith(WSAEOPNOTSUPP);
  // A synchronous caller learns the size only through this pointer; an overlapped one can read it
  // from the OVERLAPPED later.
  if (!lpOverlapped && !lpNumberOfBytesRecvd) return FailWith(WSAEFAULT);
  return socket->Recv(lpBuffers, dwBufferCount, lpNumberOfBytesRecvd, lpFlags, lpOverlapped);
}

int WSASend(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesSent,
            DWORD dwFlags, LPWSAOVERLAPPED lpOverlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
  auto socket = LookupSocket(s);
  if (!socket) return SOCKET_ERROR;
  if (lpCompletionRoutine) return FailWith(WSAEOPNOTSUPP);
  if (!lpOverlapped && !lpNumberOfBytesSent) return FailWith(WSAEFAULT);
  return socket->Send(lpBuffers, dwBufferCount, lpNumberOfBytesSent, dwFlags, lpOverlapped);
}

// Reads the outcome from the OVERLAPPED itself: Internal holds the status, ERROR_IO_PENDING until
// completion and 0 on success, and InternalHigh holds the byte count. The count is stored for the
// caller even when the operation failed.
BOOL WSAGetOverlappedResult(SOCKET s, LPWSAOVERLAPPED lpOverlapped, LPDWORD lpcbTransfer,
                            BOOL fWait, LPDWORD lpdwFlags) {
  if (!LookupSocket(s)) return FALSE;
  if (!lpOverlapped || !lpcbTransfer || !lpdwFlags) {
    FailWith(WSAEFAULT);
    return FALSE;
  }
  // The acquire order keeps the later read of InternalHigh from moving ahead of this status check.
  if (__atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE) == ERROR_IO_PENDING) {
    if (!fWait) {
      FailWith(WSA_IO_INCOMPLETE);
      return FALSE;
    }
    // The low bit of hEvent is a flag that keeps the packet off the completion port, not part of
    // the handle: 0x1001 stands for the event 0x1000.
    WSAEVENT event = reinterpret_cast<WSAEVENT>(reinterpret_cast<uintptr_t>(lpOverlapped->hEvent) &
                                                ~uintptr_t{1});
    // With no event there is nothing to wait on, so a waiting call on a pending operation is
    // refused.
    if (!event) {
      FailWith(WSAEINVAL);
      return FALSE;
    }
    // The event is set when the operation completes; waiting has no limit as
    // the caller asked for it.
    while (__atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE) == ERROR_IO_PENDING) {
      if (WSAWaitForMultipleEvents(1, &event, FALSE, WSA_INFINITE, FALSE) == WSA_WAIT_FAILED)
        return FALSE;
      if (__atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE) == ERROR_IO_PENDING)
        WSAResetEvent(event);
    }
  }
  *lpcbTransfer = static_cast<DWORD>(lpOverlapped->InternalHigh);
  *lpdwFlags = 0;
  if (lpOverlapped->Internal != 0) {
    DWORD error = static_cast<DWORD>(lpOverlapped->Internal);
    // Completion statuses back to their Winsock names.
    switch (error) {
      case ERROR_NETNAME_DELETED: error = WSAECONNRESET; break;
      case ERROR_CONNECTION_ABORTED: error = WSAECONNABORTED; break;
      case ERROR_SEM_TIMEOUT: error = WSAETIMEDOUT; break;
      // Other codes pass unchanged; ERROR_OPERATION_ABORTED, for one, is already the value of
      // WSA_OPERATION_ABORTED.
      default: break;
    }
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

int WSAEventSelect(SOCKET s, WSAEVENT hEventObject, LONG lNetworkEvents) {
  auto socket = LookupSocket(s);
  if (!socket) return SOCKET_ERROR;
  std::shared_ptr<zyl::platform::WsaEvent> event;
  // Three cases: a handle must resolve to a WSA event; no handle with a mask of 0 passes an empty
  // pointer on, which ends the selection; no handle with events selected is an error, as nothing
  // could be signalled.
  if (hEventObject) {
    event = zyl::platform::LookupWsaEvent(hEventObject);
    if (!event) return FailWith(WSAEINVAL);
  } else if (lNetworkEvents != 0) {
    return FailWith(WSAEINVAL);
  }
  return socket->EventSelect(std::move(event), lNetworkEvents);
}

namespace zyl::platform {

int AsyncSelect(SOCKET s, DWORD thread_id, UINT message, LONG events) {
  auto socket = LookupSocket(s);
  if (!socket) return SOCKET_ERROR;
  // The SOCKET value goes along because the posted messages carry it as wParam.
  return socket->AsyncSelect(s, thread_id, message, events);
}

int DroppedDatagrams(SOCKET s, DWORD* count) {
  // The count is written only on success, so the caller's variable keeps its old value when the
  // lookup fails.
  if (!count) return FailWith(WSAEFAULT);
  auto socket = LookupSocket(s);
  if (!socket) return SOCKET_ERROR;
  *count = socket->DroppedDatagrams();
  return 0;
}

}  // namespace zyl::platform

int WSAEnumNetworkEvents(SOCKET s, WSAEVENT hEventObject, LPWSANETWORKEVENTS lpNetworkEvents) {
  auto socket = LookupSocket(s);
  if (!socket) return SOCKET_ERROR;
  std::shared_ptr<zyl::platform::WsaEvent> event;
  if (hEventObject) {
    event = zyl::platform::LookupWsaEvent(hEventObject);
    if (!event) return FailWith(WSAEINVAL);
  }
  return socket->EnumNetworkEvents(std::move(event), lpNetworkEvents);
}

// Resolves through the C library and copies its list into UTF-16 entries owned by the caller, who
// releases them with FreeAddrInfoW. An error is both returned and stored as the last error, and
// once ppResult is known to be valid, each failure leaves *ppResult null.
INT GetAddrInfoW(PCWSTR pNodeName, PCWSTR pServiceName, const ADDRINFOW* pHints,
                 PADDRINFOW* ppResult) {
  if (!ppResult) {
    FailWith(WSAEFAULT);
    return WSAEFAULT;
  }
  *ppResult = nullptr;
  if (!pNodeName && !pServiceName) {
    FailWith(WSAHOST_NOT_FOUND);
    return WSAHOST_NOT_FOUND;
  }
  std::string node, service;
  if ((pNodeName && !zyl::platform::Utf16ToUtf8(pNodeName, &node)) ||
      (pServiceName && !zyl::platform::Utf16ToUtf8(pServiceName, &service))) {
    FailWith(WSAEINVAL);
    return WSAEINVAL;
  }
  // Zeroed because getaddrinfo requires the remaining hint fields to be 0 or null.
  addrinfo hints{};
  if (pHints) {
    hints.ai_flags = pHints->ai_flags;
    hints.ai_family = pHints->ai_family;
    hints.ai_socktype = pHints->ai_socktype;
    hints.ai_protocol = pHints->ai_protocol;
  }
  addrinfo* list = nullptr;
  // Missing hints are passed as null rather than as the zeroed structure, since the C library may
  // apply different default flags to the two.
  int eai = ::getaddrinfo(pNodeName ? node.c_str() : nullptr,
                          pServiceName ? service.c_str() : nullptr, pHints ? &hints : nullptr, &list);
  if (eai != 0) {
    // errno goes along because EAI_SYSTEM only says that the real reason is there.
    int code = zyl::platform::WsaErrorFromAddrInfo(eai, errno);
    FailWith(code);
    return code;
  }
  ADDRINFOW* head = nullptr;
  // Points at the link to fill next, first head and then the last entry's ai_next, so the
  // library's order is kept without a special case for the first entry.
  ADDRINFOW** tail = &head;
  for (addrinfo* a = list; a; a = a->ai_next) {
    std::u16string canon;
    if (a->ai_canonname) canon = zyl::platform::Utf8ToUtf16Lossy(a->ai_canonname);
    // One block per entry: the entry, its address, then its canonical name.
    size_t name_bytes = a->ai_canonname ? (canon.size() + 1) * sizeof(WCHAR) : 0;
    // Offsets are rounded up to multiples of 16 to keep the address aligned. With a 48-byte
    // ADDRINFOW the address starts at 48; a 16-byte IPv4 address puts the name at 64, a 28-byte
    // IPv6 one at 80. The name "host" then adds 10 bytes, terminator included.
    size_t address_offset = (sizeof(ADDRINFOW) + 15) & ~size_t{15};
    size_t name_offset = address_offset + ((a->ai_addrlen + 15) & ~size_t{15});
    auto* block = static_cast<char*>(::operator new(name_offset + name_bytes, std::nothrow));
    if (!block) {
      // Entries are linked only once complete and with a null ai_next, so the partial list can be
      // freed like a finished one.
      FreeAddrInfoW(head);
      ::freeaddrinfo(list);
      FailWith(WSA_NOT_ENOUGH_MEMORY);
      return WSA_NOT_ENOUGH_MEMORY;
    }
    auto* entry = reinterpret_cast<ADDRINFOW*>(block);
    entry->ai_flags = a->ai_flags;
    entry->ai_family = a->ai_family;
    entry->ai_socktype = a->ai_socktype;
    entry->ai_protocol = a->ai_protocol;
    entry->ai_addrlen = a->ai_addrlen;
    entry->ai_addr = reinterpret_cast<sockaddr*>(block + address_offset);
    std::memcpy(entry->ai_addr, a->ai_addr, a->ai_addrlen);
    entry->ai_canonname = nullptr;
    if (a->ai_canonname) {
      entry->ai_canonname = reinterpret_cast<PWSTR>(block + name_offset);
      std::memcpy(entry->ai_canonname, canon.c_str(), name_bytes);
    }
    entry->ai_next = nullptr;
    *tail = entry;
    tail = &entry->ai_next;
  }
  ::freeaddrinfo(list);
  *ppResult = head;
  return 0;
}

void FreeAddrInfoW(PADDRINFOW pAddrInfo) {
  while (pAddrInfo) {
    // The link lies inside the block about to be freed, so it is read first. One delete per entry
    // is enough, as the address and name share its block; they must not be freed separately.
    ADDRINFOW* next = pAddrInfo->ai_next;
    ::operator delete(pAddrInfo);
    pAddrInfo = next;
  }
}

// Returns 1 when the address was parsed, 0 when the text is not an address of that family, and -1
// for bad arguments. Only -1 sets the last error.
INT InetPtonW(INT Family, PCWSTR pszAddrString, PVOID pAddrBuf) {
  if (!pszAddrString || !pAddrBuf) {
    FailWith(WSAEFAULT);
    return -1;
  }
  if (Family != AF_INET && Family != AF_INET6) {
    FailWith(WSAEAFNOSUPPORT);
    return -1;
  }
  std::string text;
  // Text that cannot be converted to UTF-8 cannot be an address either, so it counts as malformed
  // input, not as an error.
  if (!zyl::platform::Utf16ToUtf8(pszAddrString, &text)) return 0;
  return ::inet_pton(Family, text.c_str(), pAddrBuf) == 1 ? 1 : 0;
}

PCWSTR InetNtopW(INT Family, const void* pAddr, PWSTR pStringBuf, size_t StringBufSize) {
  if (!pAddr || !pStringBuf) {
    FailWith(WSAEFAULT);
    return nullptr;
  }
  if (Family != AF_INET && Family != AF_INET6) {
    FailWith(WSAEAFNOSUPPORT);
    return nullptr;
  }
  // Long enough for the text of either family, so the caller's buffer size is checked separately
  // below.
  char text[INET6_ADDRSTRLEN];
  if (!::inet_ntop(Family, pAddr, text, sizeof(text))) {
    FailWith(WSAEINVAL);
    return nullptr;
  }
  size_t length = std::strlen(text);
  if (length + 1 > StringBufSize) {
    FailWith(WSAEINVAL);
    return nullptr;
  }
  // Address text is plain ASCII, so widening each byte gives correct UTF-16. The bound is
  // inclusive to copy the terminator as well.
  for (size_t i = 0; i <= length; ++i) pStringBuf[i] = static_cast<WCHAR>(text[i]);
  return pStringBuf;
}
