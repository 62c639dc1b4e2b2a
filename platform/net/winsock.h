// Windows Sockets names on Linux sockets.
//
// Network code of the system speaks Winsock: SOCKET, WSAStartup, WSARecv,
// closesocket, WSAGetLastError and so on. This header gives those names with
// their Windows signatures; BSD structures, address families, option names
// (SOL_SOCKET, SO_KEEPALIVE, TCP_NODELAY, ...) and byte-order helpers (htons,
// inet_addr, ...) come from the system headers, so option values are the Linux
// ones and pass straight to the kernel. Include it only from network code.
//
// SOCKET values are HANDLEs: every socket is a kernel object (ObjectType
// kSocket) in the process handle table and the SOCKET is its handle value. So
// (HANDLE)s can be given to CreateIoCompletionPort, CancelIo(Ex) and
// CloseHandle, which closes the socket as closesocket does, and a stale SOCKET
// is detected (WSAENOTSOCK) rather than touching a reused descriptor. The
// descriptor itself is private to the socket object.
//
// Threads: every function may be called from any thread. A socket object
// guards its descriptor and its pending operations with one mutex; the
// completion port lock is taken inside it (see completion_port.h). Blocking
// calls wait outside that mutex; closesocket from another thread wakes them
// (they fail with WSAEINTR).
//
// Deliberate differences from Windows:
//   - socket() is a macro for WSASocketW(..., WSA_FLAG_OVERLAPPED): the C
//     library's socket() has the same parameters and another result type.
//   - getaddrinfo and gethostbyname are the C library's (same signatures):
//     getaddrinfo returns EAI_* codes. GetAddrInfoW returns WSA* codes.
//   - SO_REUSEADDR has its Linux meaning (reuse of a port whose old
//     connections linger in TIME_WAIT); it never lets a second socket take a
//     port another socket listens on. SO_EXCLUSIVEADDRUSE is accepted and
//     clears SO_REUSEADDR (Linux already refuses shared binds).
//   - SO_RCVTIMEO/SO_SNDTIMEO take a DWORD of milliseconds as on Windows.
//   - WSAAccept runs the condition function after the kernel has accepted the
//     connection: a rejected caller is reset (its connect succeeded, its first
//     I/O fails with WSAECONNRESET) instead of refused; no SOCKET is created
//     and WSAAccept fails with WSAECONNREFUSED as on Windows.
//   - An accept that fails for want of descriptors (WSAEMFILE) resets the
//     oldest waiting caller through a descriptor the process keeps in
//     reserve, so that the listen queue moves; every failed accept arms the
//     accept notification again, so that a listener waiting for it goes on.
//   - WSAEventSelect accepts only events from WSACreateEvent.
//   - An accepted socket does not take over the listening socket's
//     WSAEventSelect selection; it starts in blocking mode.
//   - Every socket accepts overlapped operations, with or without
//     WSA_FLAG_OVERLAPPED; descriptors are never inherited by child processes.
//   - WSA events are not events of the kernel area: SetEvent/ResetEvent do not
//     take them (use WSASetEvent/WSAResetEvent); the wait functions do.
//   - select and WSAPoll are not provided. There are no windows:
//     zyl::platform::AsyncSelect posts WSAAsyncSelect's messages into a
//     thread's message queue.
//   - A datagram socket of AF_INET receives only the groups it joined
//     (IP_MULTICAST_ALL off); to receive a group's datagrams it must be
//     bound to the wildcard address (Windows also delivers them to a socket
//     bound to a unicast address of the joining interface).
//     IP_ADD_MEMBERSHIP/IP_DROP_MEMBERSHIP with an ip_mreq join on the
//     interface that holds imr_interface. FIONREAD on a datagram socket is
//     the size of the next datagram (Windows: all queued bytes).
//   - SO_RCVBUF/SO_SNDBUF set the size asked for even above the system's
//     maximum when the process may (CAP_NET_ADMIN); getsockopt reads back
//     the size set. A datagram socket's SO_RCVBUF holds that many bytes of
//     datagrams of 64 bytes or more (up to 64 datagrams), as on Windows: the
//     kernel, which counts its own bookkeeping per datagram, is given room
//     for that too.
//   - Closing any handle of a socket closes it (Windows does not support
//     DuplicateHandle of sockets either).
//   - Socket creation fails with WSANOTINITIALISED before WSAStartup; other
//     calls do not check it.
//   - OVERLAPPED.hEvent is signalled on completion only when it comes from
//     WSACreateEvent; completion routines are refused (WSAEOPNOTSUPP). As on
//     Windows, an hEvent with its low bit set keeps the packet off the port.
//   - MSG_PARTIAL is accepted and ignored on stream sockets (as Windows does
//     for TCP); it never reaches the kernel (its value is Linux's MSG_MORE).
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "platform/base/errors.h"
#include "platform/base/types.h"
#include "platform/net/completion_port.h"

using SOCKET = UINT_PTR;
#define INVALID_SOCKET (static_cast<SOCKET>(~static_cast<SOCKET>(0)))
#define SOCKET_ERROR (-1)

using WSAEVENT = HANDLE;
using LPWSAEVENT = WSAEVENT*;
using WSAOVERLAPPED = OVERLAPPED;
using LPWSAOVERLAPPED = OVERLAPPED*;
using GROUP = unsigned int;
using LPINT = int*;

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128
struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
};
using LPWSADATA = WSADATA*;

struct WSABUF {
  ULONG len;
  CHAR* buf;
};
using LPWSABUF = WSABUF*;

struct QOS;
using LPQOS = QOS*;
struct WSAPROTOCOL_INFOW;
using LPWSAPROTOCOL_INFOW = WSAPROTOCOL_INFOW*;

using LPWSAOVERLAPPED_COMPLETION_ROUTINE = void (*)(DWORD dwError, DWORD cbTransferred,
                                                    LPWSAOVERLAPPED lpOverlapped, DWORD dwFlags);
using LPCONDITIONPROC = int (*)(LPWSABUF lpCallerId, LPWSABUF lpCallerData, LPQOS lpSQOS,
                                LPQOS lpGQOS, LPWSABUF lpCalleeId, LPWSABUF lpCalleeData,
                                GROUP* g, DWORD_PTR dwCallbackData);
#define CF_ACCEPT 0x0000
#define CF_REJECT 0x0001
#define CF_DEFER 0x0002

#define WSA_FLAG_OVERLAPPED 0x01
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80

#define SD_RECEIVE 0x00
#define SD_SEND 0x01
#define SD_BOTH 0x02

#define MSG_PARTIAL 0x8000

// Windows-only socket options (SOL_SOCKET level).
#define SO_EXCLUSIVEADDRUSE (static_cast<int>(~SO_REUSEADDR))
#define SO_UPDATE_ACCEPT_CONTEXT 0x700B
#define SO_UPDATE_CONNECT_CONTEXT 0x7010

struct tcp_keepalive {
  ULONG onoff;
  ULONG keepalivetime;      // ms of idleness before the first probe
  ULONG keepaliveinterval;  // ms between probes
};
#define SIO_KEEPALIVE_VALS 0x98000004u

// Win32 codes under their Winsock names.
#define WSA_IO_PENDING static_cast<int>(ERROR_IO_PENDING)
#define WSA_IO_INCOMPLETE static_cast<int>(ERROR_IO_INCOMPLETE)
#define WSA_INVALID_HANDLE static_cast<int>(ERROR_INVALID_HANDLE)
#define WSA_INVALID_PARAMETER static_cast<int>(ERROR_INVALID_PARAMETER)
#define WSA_NOT_ENOUGH_MEMORY static_cast<int>(ERROR_NOT_ENOUGH_MEMORY)
#define WSA_OPERATION_ABORTED static_cast<int>(ERROR_OPERATION_ABORTED)

// Network events of WSAEventSelect.
#define FD_READ_BIT 0
#define FD_READ (1 << FD_READ_BIT)
#define FD_WRITE_BIT 1
#define FD_WRITE (1 << FD_WRITE_BIT)
#define FD_OOB_BIT 2
#define FD_OOB (1 << FD_OOB_BIT)
#define FD_ACCEPT_BIT 3
#define FD_ACCEPT (1 << FD_ACCEPT_BIT)
#define FD_CONNECT_BIT 4
#define FD_CONNECT (1 << FD_CONNECT_BIT)
#define FD_CLOSE_BIT 5
#define FD_CLOSE (1 << FD_CLOSE_BIT)
#define FD_MAX_EVENTS 10
#define FD_ALL_EVENTS ((1 << FD_MAX_EVENTS) - 1)
struct WSANETWORKEVENTS {
  LONG lNetworkEvents;
  int iErrorCode[FD_MAX_EVENTS];
};
using LPWSANETWORKEVENTS = WSANETWORKEVENTS*;

#define WSA_INVALID_EVENT (static_cast<WSAEVENT>(nullptr))
#define WSA_MAXIMUM_WAIT_EVENTS 64
#define WSA_WAIT_EVENT_0 WAIT_OBJECT_0
#define WSA_WAIT_TIMEOUT WAIT_TIMEOUT
#define WSA_WAIT_FAILED WAIT_FAILED
#define WSA_INFINITE INFINITE

struct ADDRINFOW {
  int ai_flags;
  int ai_family;
  int ai_socktype;
  int ai_protocol;
  size_t ai_addrlen;
  PWSTR ai_canonname;
  sockaddr* ai_addr;
  ADDRINFOW* ai_next;
};
using PADDRINFOW = ADDRINFOW*;

// Start-up and errors. WSAStartup is reference counted; each successful call
// needs one WSACleanup. Versions 1.0 to 2.2 are granted as asked, higher ones
// as 2.2; below 1.0 fails with WSAVERNOTSUPPORTED.
int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);
int WSACleanup();
// The same thread slot as GetLastError, as on Windows.
int WSAGetLastError();
void WSASetLastError(int iError);

// Sockets.
SOCKET WSASocketW(int af, int type, int protocol, LPWSAPROTOCOL_INFOW lpProtocolInfo, GROUP g,
                  DWORD dwFlags);
#define socket(af, type, protocol) \
  WSASocketW((af), (type), (protocol), nullptr, 0, WSA_FLAG_OVERLAPPED)
int closesocket(SOCKET s);
int bind(SOCKET s, const sockaddr* name, int namelen);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen);
SOCKET WSAAccept(SOCKET s, sockaddr* addr, LPINT addrlen, LPCONDITIONPROC lpfnCondition,
                 DWORD_PTR dwCallbackData);
int connect(SOCKET s, const sockaddr* name, int namelen);
int WSAConnect(SOCKET s, const sockaddr* name, int namelen, LPWSABUF lpCallerData,
               LPWSABUF lpCalleeData, LPQOS lpSQOS, LPQOS lpGQOS);
int send(SOCKET s, const char* buf, int len, int flags);
int recv(SOCKET s, char* buf, int len, int flags);
int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen);
int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen);
// Lengths written as sizeof(...) would make the C library's size_t forms an
// equal match; these forward them.
inline int send(SOCKET s, const char* buf, size_t len, int flags) {
  return send(s, buf, static_cast<int>(len), flags);
}
inline int recv(SOCKET s, char* buf, size_t len, int flags) {
  return recv(s, buf, static_cast<int>(len), flags);
}
inline int sendto(SOCKET s, const char* buf, size_t len, int flags, const sockaddr* to, int tolen) {
  return sendto(s, buf, static_cast<int>(len), flags, to, tolen);
}
inline int recvfrom(SOCKET s, char* buf, size_t len, int flags, sockaddr* from, int* fromlen) {
  return recvfrom(s, buf, static_cast<int>(len), flags, from, fromlen);
}
int shutdown(SOCKET s, int how);
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);
int ioctlsocket(SOCKET s, LONG cmd, ULONG* argp);
int ioctlsocket(SOCKET s, LONG cmd, unsigned long* argp);
int WSAIoctl(SOCKET s, DWORD dwIoControlCode, LPVOID lpvInBuffer, DWORD cbInBuffer,
             LPVOID lpvOutBuffer, DWORD cbOutBuffer, LPDWORD lpcbBytesReturned,
             LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
int getsockname(SOCKET s, sockaddr* name, int* namelen);
int getpeername(SOCKET s, sockaddr* name, int* namelen);
int gethostname(char* name, int namelen);

// Overlapped (or, with lpOverlapped null, synchronous) transfers. With an
// OVERLAPPED: 0 when the operation finished at once (its packet is queued
// anyway unless FILE_SKIP_COMPLETION_PORT_ON_SUCCESS is set), SOCKET_ERROR
// with WSA_IO_PENDING when it will complete later, or SOCKET_ERROR with the
// error when it failed at once (no packet). A send completes only when all its
// bytes are written or the socket fails; sends and receives of one socket
// complete in the order they were issued. A receive with no buffer space
// (zero-byte receive) completes with 0 bytes as soon as data can be read or
// the peer closed; a receive with space completes with 0 bytes only at end of
// stream. A reset connection completes pending operations with
// ERROR_NETNAME_DELETED, a closed or cancelled one with ERROR_OPERATION_ABORTED.
int WSARecv(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesRecvd,
            LPDWORD lpFlags, LPWSAOVERLAPPED lpOverlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
int WSASend(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesSent,
            DWORD dwFlags, LPWSAOVERLAPPED lpOverlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
// Result of an overlapped operation started without a completion port.
BOOL WSAGetOverlappedResult(SOCKET s, LPWSAOVERLAPPED lpOverlapped, LPDWORD lpcbTransfer,
                            BOOL fWait, LPDWORD lpdwFlags);

// Event notification. Events are manual-reset kernel objects (waitable with the
// kernel area's wait functions as well).
WSAEVENT WSACreateEvent();
BOOL WSACloseEvent(WSAEVENT hEvent);
BOOL WSASetEvent(WSAEVENT hEvent);
BOOL WSAResetEvent(WSAEVENT hEvent);
DWORD WSAWaitForMultipleEvents(DWORD cEvents, const WSAEVENT* lphEvents, BOOL fWaitAll,
                               DWORD dwTimeout, BOOL fAlertable);
int WSAEventSelect(SOCKET s, WSAEVENT hEventObject, LONG lNetworkEvents);
int WSAEnumNetworkEvents(SOCKET s, WSAEVENT hEventObject, LPWSANETWORKEVENTS lpNetworkEvents);

// The lParam of an asynchronous selection's message.
#define WSAMAKESELECTREPLY(event, error) \
  (static_cast<DWORD>(static_cast<WORD>(event)) | (static_cast<DWORD>(static_cast<WORD>(error)) << 16))
#define WSAGETSELECTEVENT(lparam) (static_cast<WORD>(static_cast<DWORD>(lparam) & 0xFFFF))
#define WSAGETSELECTERROR(lparam) (static_cast<WORD>((static_cast<DWORD>(lparam) >> 16) & 0xFFFF))

namespace zyl::platform {

// Asynchronous selection (what WSAAsyncSelect does for a window): each
// selected network event is posted to the message queue of thread
// `thread_id` of this process as `message`, wParam the socket, lParam
// WSAMAKESELECTREPLY(event, error). An event is posted once and again only
// after the call that re-enables it, as for a window: FD_READ after a
// recv/recvfrom (posted at once when data is still queued), FD_WRITE after a
// send that would have blocked, FD_ACCEPT after an accept. The socket
// becomes non-blocking. `events` 0 ends the selection; WSAEventSelect and
// this one replace each other. Messages already posted stay in the queue
// (compare wParam with the socket still in use). The thread must have a
// message queue; posts to a thread without one are lost.
int AsyncSelect(SOCKET s, DWORD thread_id, UINT message, LONG events);

// The kernel's count of datagrams that socket `s` dropped for want of
// receive buffer space, as of the last datagram received with recvfrom
// (Windows has no such count; it grades the queued bytes instead).
int DroppedDatagrams(SOCKET s, DWORD* count);

}  // namespace zyl::platform

// Names and addresses.
INT GetAddrInfoW(PCWSTR pNodeName, PCWSTR pServiceName, const ADDRINFOW* pHints,
                 PADDRINFOW* ppResult);
void FreeAddrInfoW(PADDRINFOW pAddrInfo);
INT InetPtonW(INT Family, PCWSTR pszAddrString, PVOID pAddrBuf);
PCWSTR InetNtopW(INT Family, const void* pAddr, PWSTR pStringBuf, size_t StringBufSize);
