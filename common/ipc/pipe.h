// zyl::CPipe: the common base of the pipe classes, with the static steps they
// share: an overlapped read, connect and wait, one request/reply exchange on
// a duplex pipe (callNamedPipe), and the error trace.
//
// Messages are opaque byte blocks here. Pipes are the platform's named pipes
// (platform/pipe/named_pipe.h): message boundaries are kept, and the peer of
// a connection is known from the connection itself, never from a pid that a
// message carries.
//
// Result rules shared by the steps: 0 = done; 1 = the pipe broke or the stop
// event was set (the caller ends quietly); a negative HRESULT = failure.
// The statics may be called on any thread; they hold no state.
#pragma once

#include "platform/base/types.h"

namespace zyl {

class CPipeOverlapped;

class CPipe {
 public:
  virtual ~CPipe();

  // The longest bare pipe name; longer names are refused with E_INVALIDARG
  // (the pipe path would not fit its 260-character buffer).
  static constexpr size_t kMaxBareName = 250;

  // One read of at most `size` bytes into `buffer`: the byte count (0 or
  // more), or a negative HRESULT. Waits for a pending read without limit (the
  // owner ends it by closing the pipe).
  static LONG readOverlapped(HANDLE pipe, void* buffer, DWORD size, HANDLE event);
  // Waits for a client on a server instance: 0 connected, 1 stopped or broken,
  // else a negative HRESULT.
  static HRESULT connectOverlapped(HANDLE instance, HANDLE stopEvent);
  // Right after a read or write that did not complete: 0 done (its byte count
  // in *count when given), 1 broken or stopped, else a negative HRESULT.
  // `timeoutMs` bounds the wait (INFINITE for none); on time-out the result
  // is HRESULT_FROM_WIN32(ERROR_SEM_TIMEOUT) and the operation is still
  // pending: the caller must end it (disconnect or close) before the block or
  // its buffer go.
  static HRESULT waitOverlapped(HANDLE handle, CPipeOverlapped* block, HANDLE stopEvent,
                                DWORD* count, DWORD timeoutMs = INFINITE);
  // One exchange on the duplex pipe `name`, serialised across processes by
  // the pipe's CSyncMutex: the number of reply bytes, or a negative HRESULT
  // (0x800700E9 when no server offers the pipe).
  static LONG callNamedPipe(const WCHAR* name, const void* request, DWORD requestLength,
                            void* reply, DWORD replyCapacity, DWORD timeoutMs);
  // Tells the reply to `request` from other messages that the server writes
  // to every connection (announcements) and that may come before it.
  using ReplyFilter = bool (*)(const void* request, DWORD requestLength, const void* message,
                               DWORD messageLength);
  // callNamedPipe on a server that also announces: messages that `isReply`
  // refuses are read past, all within `timeoutMs`. The reply's byte count,
  // or a negative HRESULT (ERROR_SEM_TIMEOUT when no reply came in time).
  static LONG callNamedPipe(const WCHAR* name, const void* request, DWORD requestLength,
                            void* reply, DWORD replyCapacity, DWORD timeoutMs, ReplyFilter isReply);
  // Traces "CPipe::pipeError - " and the formatted text as an error.
  static void pipeError(const WCHAR* format, ...);

  // "\\.\pipe\<name>" into `path` (260 characters); false for a null or
  // over-long name.
  static bool formatPipePath(const WCHAR* name, WCHAR (&path)[260]);
};

}  // namespace zyl
