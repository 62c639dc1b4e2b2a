// Named pipes: CreateNamedPipeW, ConnectNamedPipe, DisconnectNamedPipe,
// SetNamedPipeHandleState, WaitNamedPipeW, CallNamedPipeW, the peer's
// process id, and GetOverlappedResult for pipe I/O. Pipe ends are opened with
// CreateFileW on "\\.\pipe\<name>" and used with ReadFile, WriteFile,
// FlushFileBuffers and CloseHandle (files area), which hand pipe handles to
// this area.
//
// One design for every pipe of the system: a pipe instance is a Unix-domain
// SOCK_SEQPACKET socket in the instance's runtime directory, so message
// boundaries are kept by the kernel.
//   - Directory: <runtime>/pipe/<name>/, the name lower-cased (pipe names are
//     case-insensitive) and made file-system safe (pipe_names.h).
//   - Each server instance (CreateNamedPipeW) is one listening socket there,
//     named "<state>.<pid>.<seq>.<direction>.<timeout ms>" where state is "L"
//     while the instance waits for a client and "B" while one is connected;
//     a rename switches it, so a waiter (WaitNamedPipeW) is woken by inotify
//     and a client tries free instances first. Several processes may offer
//     instances of one name, as on Windows.
//   - The process's reactor thread (platform/net/reactor.h) accepts on every
//     listening instance at once, whether or not ConnectNamedPipe was called
//     (a client may open an instance that merely exists, as on Windows), and
//     answers each new connection with one record: "accepted" to the first,
//     "busy" to any further one while a client is connected. CreateFileW
//     connects to the instances in turn and waits (bounded,
//     kHandshakeTimeoutMs) for that record.
//   - Every record on a connection is one tag byte and the message bytes, sent
//     and received with two iovecs (no copy): a zero-length message is a
//     record of one byte, and end of connection (a read of 0 bytes) stays
//     distinguishable from it.
//   - Caller identity comes from the connection's peer credentials
//     (SO_PEERCRED): GetNamedPipeClientProcessId, GetNamedPipeServerProcessId
//     and zyl::platform::GetPipePeerCredentials. A pid written into a message
//     is never evidence of who sent it.
//   - Overlapped I/O (FILE_FLAG_OVERLAPPED): an operation that cannot finish at
//     once returns ERROR_IO_PENDING and is finished by the reactor thread,
//     which fills OVERLAPPED (Internal = Win32 code, InternalHigh = bytes) and
//     sets OVERLAPPED.hEvent (a kernel event, required for pending operations).
//     Closing a handle, CancelIo and CancelIoEx (platform/net/completion_port.h)
//     complete pending operations with ERROR_OPERATION_ABORTED. Handles
//     without the flag block. Pipes cannot be associated with a completion
//     port. A blocking read that finds no read queued before it waits in the
//     socket's receive itself (the reactor leaves that connection's input
//     alone meanwhile): one system call per message, and the message wakes
//     the reader directly. Closing or disconnecting the handle ends it at
//     once, CancelIoEx and CancelSynchronousIo (platform/thread/thread.h)
//     within kReceiveSliceMs (50 ms), a time-out (ReadPipeWithin) on time. A
//     message that reaches a read just cancelled stays for the next read.
//
// Threads: every function may be called on any thread; one handle may be used
// by several threads (any number of pending reads and writes; each message
// goes whole to one read, in the order the reads took their turn).
//
// Deliberate differences from Windows:
//   - When the other end goes (closed, disconnected, its process died) reads
//     fail with ERROR_BROKEN_PIPE and writes with ERROR_NO_DATA; Windows gives
//     ERROR_PIPE_NOT_CONNECTED to a client whose server called
//     DisconnectNamedPipe.
//   - FlushFileBuffers returns at once: a message written is already queued
//     at the reader's end and survives the writer's close.
//   - Byte read mode hands out at most one message per read (a longer message
//     is read in pieces without ERROR_MORE_DATA); message read mode is exact.
//   - CallNamedPipeW bounds the reply wait by its time-out too
//     (ERROR_SEM_TIMEOUT), so a server that never answers cannot hold the
//     caller forever.
//   - The security attributes give the instance socket mode 0660 and the
//     product's group (what the system's named objects get); finer lists are
//     not applied to sockets.
//   - Only local pipe names ("\\.\pipe\"); a message may be at most
//     kMaxPipeMessage bytes. A process that may not exceed the system's
//     socket buffer maximum (net.core.wmem_max, without CAP_NET_ADMIN) can
//     write messages of only about that size.
#pragma once

#include <sys/types.h>

#include "platform/base/access_rights.h"
#include "platform/base/types.h"

// Shared with the files area (same values, whichever header comes first).
#ifndef FILE_READ_DATA
#define FILE_READ_DATA 0x0001u
#endif
#ifndef FILE_WRITE_DATA
#define FILE_WRITE_DATA 0x0002u
#endif
#ifndef FILE_WRITE_ATTRIBUTES
#define FILE_WRITE_ATTRIBUTES 0x0100u
#endif
#ifndef FILE_FLAG_OVERLAPPED
#define FILE_FLAG_OVERLAPPED 0x40000000u
#endif
#ifndef FILE_FLAG_WRITE_THROUGH
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#endif

#define PIPE_ACCESS_INBOUND 0x00000001u
#define PIPE_ACCESS_OUTBOUND 0x00000002u
#define PIPE_ACCESS_DUPLEX 0x00000003u
#define FILE_FLAG_FIRST_PIPE_INSTANCE 0x00080000u

#define PIPE_TYPE_BYTE 0x00000000u
#define PIPE_TYPE_MESSAGE 0x00000004u
#define PIPE_READMODE_BYTE 0x00000000u
#define PIPE_READMODE_MESSAGE 0x00000002u
#define PIPE_WAIT 0x00000000u
#define PIPE_NOWAIT 0x00000001u
#define PIPE_ACCEPT_REMOTE_CLIENTS 0x00000000u
#define PIPE_REJECT_REMOTE_CLIENTS 0x00000008u
#define PIPE_UNLIMITED_INSTANCES 255u

#define NMPWAIT_USE_DEFAULT_WAIT 0x00000000u
#define NMPWAIT_NOWAIT 0x00000001u
#define NMPWAIT_WAIT_FOREVER 0xFFFFFFFFu

// openMode: one PIPE_ACCESS_* plus FILE_FLAG_OVERLAPPED,
// FILE_FLAG_FIRST_PIPE_INSTANCE, FILE_FLAG_WRITE_THROUGH (ignored). pipeMode:
// PIPE_TYPE_*, PIPE_READMODE_*, PIPE_WAIT (PIPE_NOWAIT is refused with
// ERROR_INVALID_PARAMETER), PIPE_*_REMOTE_CLIENTS. maxInstances 1..255 counts
// the live instances of all processes; more give ERROR_PIPE_BUSY.
// FILE_FLAG_FIRST_PIPE_INSTANCE with instances alive: ERROR_ACCESS_DENIED.
// Returns INVALID_HANDLE_VALUE with the last error set on failure.
HANDLE CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                        DWORD outBufferSize, DWORD inBufferSize, DWORD defaultTimeOut,
                        LPSECURITY_ATTRIBUTES securityAttributes);

// Waits for a client on a server instance. TRUE when one connected during a
// blocking call; FALSE with ERROR_PIPE_CONNECTED when one was already there,
// ERROR_NO_DATA when it came and went already, ERROR_IO_PENDING (overlapped),
// ERROR_PIPE_LISTENING is never given (PIPE_NOWAIT is refused).
BOOL ConnectNamedPipe(HANDLE namedPipe, LPOVERLAPPED overlapped);
// Drops the instance's client (its reads fail with ERROR_BROKEN_PIPE); pending
// operations of the instance fail with ERROR_PIPE_NOT_CONNECTED. The instance
// takes a new client only after the next ConnectNamedPipe (until then clients
// find it busy), as on Windows.
BOOL DisconnectNamedPipe(HANDLE namedPipe);
// Only the read mode may be set; collection count and time-out must be null.
BOOL SetNamedPipeHandleState(HANDLE namedPipe, LPDWORD mode, LPDWORD maxCollectionCount,
                             LPDWORD collectDataTimeout);
// TRUE when an instance is free now or becomes free within `timeOut` ms
// (NMPWAIT_USE_DEFAULT_WAIT: the server's default time-out,
// NMPWAIT_WAIT_FOREVER: no limit). ERROR_FILE_NOT_FOUND when no instance
// exists, ERROR_SEM_TIMEOUT when none became free in time.
BOOL WaitNamedPipeW(LPCWSTR name, DWORD timeOut);
// Waits for an instance, opens it, sets message read mode, writes the request
// and reads one reply message, closes. ERROR_MORE_DATA when the reply was
// longer than outBufferSize (the first bytes are copied).
BOOL CallNamedPipeW(LPCWSTR name, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                    DWORD outBufferSize, LPDWORD bytesRead, DWORD timeOut);
BOOL GetNamedPipeClientProcessId(HANDLE pipe, PULONG clientProcessId);
BOOL GetNamedPipeServerProcessId(HANDLE pipe, PULONG serverProcessId);
// Bytes of the next message without taking it (all out pointers optional).
BOOL PeekNamedPipe(HANDLE namedPipe, LPVOID buffer, DWORD bufferSize, LPDWORD bytesRead,
                   LPDWORD totalBytesAvail, LPDWORD bytesLeftThisMessage);

// The result of an overlapped operation of a pipe handle. Reads
// OVERLAPPED.Internal; with `wait` waits for OVERLAPPED.hEvent while the
// operation runs. FALSE with the operation's Win32 error (ERROR_MORE_DATA with
// the byte count filled), or ERROR_IO_INCOMPLETE when it still runs and
// `wait` is FALSE.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait);

namespace zyl::platform {

inline constexpr DWORD kMaxPipeMessage = 1u << 20;
inline constexpr DWORD kHandshakeTimeoutMs = 5000;

// True when `name` is a local pipe path ("\\.\pipe\..." in any case).
bool IsPipePath(LPCWSTR name);
// CreateFileW of a pipe path (OPEN_EXISTING only): ERROR_FILE_NOT_FOUND when no
// instance exists, ERROR_PIPE_BUSY when all are connected, ERROR_ACCESS_DENIED
// when the access does not fit the pipe's direction.
HANDLE OpenPipeClientEnd(LPCWSTR name, DWORD desiredAccess, DWORD flagsAndAttributes);

// The files area's entry points for pipe handles. Each returns false when
// `handle` is not a pipe handle (nothing else is done, no error is set);
// otherwise it performs the call and stores its BOOL result in *result.
bool PipeReadFile(HANDLE handle, void* buffer, DWORD size, DWORD* bytesRead, OVERLAPPED* overlapped,
                  BOOL* result);
bool PipeWriteFile(HANDLE handle, const void* buffer, DWORD size, DWORD* bytesWritten,
                   OVERLAPPED* overlapped, BOOL* result);
bool PipeFlushFileBuffers(HANDLE handle, BOOL* result);

// A blocking ReadFile on a pipe handle (whatever its flags) that gives up
// after `timeoutMs` (INFINITE: no limit): FALSE with ERROR_SEM_TIMEOUT, and
// the message, when it comes, is left for the next read. ERROR_INVALID_HANDLE
// for a handle that is not a pipe.
BOOL ReadPipeWithin(HANDLE pipe, void* buffer, DWORD size, DWORD* bytesRead, DWORD timeoutMs);

// The process and user of the other end of a connected pipe handle (from the
// socket's peer credentials). False with ERROR_PIPE_NOT_CONNECTED or
// ERROR_INVALID_HANDLE.
bool GetPipePeerCredentials(HANDLE pipe, pid_t* pid, uid_t* uid);

}  // namespace zyl::platform
