#include "common/ipc/pipe.h"

#include <cstdarg>

#include "common/ipc/pipe_overlapped.h"
#include "common/ipc/sync_mutex.h"
#include "common/trace_helper.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/base/wide_string.h"
#include "platform/base/win_time.h"
#include "platform/files/file_api.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/net/completion_port.h"
#include "platform/pipe/named_pipe.h"

namespace zyl {

namespace {
constexpr DWORD kPipeTraceLevel = 0x80020000;
}

CPipe::~CPipe() = default;

bool CPipe::formatPipePath(const WCHAR* name, WCHAR (&path)[260]) {
  if (!name || lstrlenW(name) > static_cast<int>(kMaxBareName)) return false;
  _snwprintf(path, 259, u"\\\\.\\pipe\\%s", name);
  path[259] = 0;
  return true;
}

void CPipe::pipeError(const WCHAR* format, ...) {
  WCHAR text[4096];
  int prefix = _snwprintf(text, 4095, u"CPipe::pipeError - ");
  va_list args;
  va_start(args, format);
  _vsnwprintf(text + prefix, 4000, format, args);
  va_end(args);
  text[4095] = 0;
  QvDTraceHelper::logError(kPipeTraceLevel, u"%s", text);
}

LONG CPipe::readOverlapped(HANDLE pipe, void* buffer, DWORD size, HANDLE event) {
  CPipeOverlapped block(event);
  if (block.event()) ResetEvent(block.event());
  DWORD bytes = 0;
  if (ReadFile(pipe, buffer, size, &bytes, &block)) return static_cast<LONG>(bytes);
  DWORD error = GetLastError();
  if (error == ERROR_INVALID_HANDLE) return static_cast<LONG>(HRESULT_FROM_WIN32(error));
  if (error == ERROR_BROKEN_PIPE) {
    pipeError(u"CPipe::readOverlapped::ERROR_BROKEN_PIPE hr(0x%x)", E_FAIL);
    return E_FAIL;
  }
  if (error != ERROR_IO_PENDING) {
    HRESULT hr = HRESULT_FROM_WIN32(error);
    pipeError(u"CPipe::readOverlapped:: hr(0x%x)", hr);
    return hr;
  }
  // No limit: the owner ends a pending read by closing the pipe.
  if (WaitForSingleObject(block.event(), INFINITE) != WAIT_OBJECT_0) {
    HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
    pipeError(u"CPipe::readOverlapped::Unknown hr(0x%x)", hr);
    return hr;
  }
  if (GetOverlappedResult(pipe, &block, &bytes, FALSE)) return static_cast<LONG>(bytes);
  error = GetLastError();
  if (error == ERROR_BROKEN_PIPE) return 0;  // the next read reports it
  HRESULT hr = HRESULT_FROM_WIN32(error);
  pipeError(u"CPipe::readOverlapped::hr(0x%x)", hr);
  return hr;
}

HRESULT CPipe::connectOverlapped(HANDLE instance, HANDLE stopEvent) {
  CPipeOverlapped block;
  if (ConnectNamedPipe(instance, &block)) return 0;
  DWORD error = GetLastError();
  if (error == ERROR_PIPE_CONNECTED) return 0;
  if (error == ERROR_BROKEN_PIPE) return 1;
  if (error != ERROR_IO_PENDING) return HRESULT_FROM_WIN32(error);
  HANDLE waits[2] = {block.event(), stopEvent};
  // No limit: the server's stop event ends the wait.
  DWORD r = WaitForMultipleObjects(stopEvent ? 2 : 1, waits, FALSE, INFINITE);
  DWORD bytes = 0;
  if (r == WAIT_OBJECT_0) return GetOverlappedResult(instance, &block, &bytes, FALSE) ? 0 : 1;
  if (r == WAIT_OBJECT_0 + 1) {
    // The connect is still pending on a block that is about to go: end it.
    if (CancelIoEx(instance, &block)) GetOverlappedResult(instance, &block, &bytes, TRUE);
    return 1;
  }
  return HRESULT_FROM_WIN32(GetLastError());
}

HRESULT CPipe::waitOverlapped(HANDLE handle, CPipeOverlapped* block, HANDLE stopEvent, DWORD* count,
                              DWORD timeoutMs) {
  DWORD error = GetLastError();
  if (error == ERROR_BROKEN_PIPE) return 1;
  if (error != ERROR_IO_PENDING) return HRESULT_FROM_WIN32(error);
  HANDLE waits[2] = {block->event(), stopEvent};
  DWORD r = WaitForMultipleObjects(stopEvent ? 2 : 1, waits, FALSE, timeoutMs);
  if (r == WAIT_OBJECT_0) {
    DWORD bytes = 0;
    BOOL ok = GetOverlappedResult(handle, block, &bytes, FALSE);
    if (count) *count = bytes;
    return ok ? 0 : 1;
  }
  if (r == WAIT_OBJECT_0 + 1) return 1;
  if (r == WAIT_TIMEOUT) return HRESULT_FROM_WIN32(ERROR_SEM_TIMEOUT);
  return HRESULT_FROM_WIN32(GetLastError());
}

LONG CPipe::callNamedPipe(const WCHAR* name, const void* request, DWORD requestLength, void* reply,
                          DWORD replyCapacity, DWORD timeoutMs) {
  WCHAR path[260];
  if (!formatPipePath(name, path)) return E_INVALIDARG;
  CSyncMutex mutex(name);
  mutex.lock();  // a failed lock is ignored: the exchange still runs
  DWORD read = 0;
  BOOL ok = CallNamedPipeW(path, const_cast<void*>(request), requestLength, reply, replyCapacity,
                           &read, timeoutMs);
  DWORD error = ok ? 0 : GetLastError();
  mutex.unlock();
  if (ok) return static_cast<LONG>(read);
  if (error == ERROR_FILE_NOT_FOUND) error = ERROR_PIPE_NOT_CONNECTED;
  return HRESULT_FROM_WIN32(error);
}

namespace {

// Milliseconds left until `deadline` (tick count); 0 once it has passed.
DWORD MsLeft(ULONGLONG deadline) {
  const ULONGLONG now = GetTickCount64();
  return now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
}

// One write (overlapped) or read (blocking) on `pipe`, bounded by `deadline`: the byte
// count, or a negative HRESULT. An operation that runs out of time is
// cancelled and ended before its block goes.
LONG BoundedIo(HANDLE pipe, bool write, void* buffer, DWORD size, HANDLE event,
               ULONGLONG deadline) {
  DWORD bytes = 0;
  if (!write) {
    // A bounded blocking read: it waits in the pipe's receive itself.
    if (!platform::ReadPipeWithin(pipe, buffer, size, &bytes, MsLeft(deadline)))
      return HRESULT_FROM_WIN32(GetLastError());
    return static_cast<LONG>(bytes);
  }
  OVERLAPPED block{};
  block.hEvent = event;
  ResetEvent(event);
  BOOL ok = WriteFile(pipe, buffer, size, &bytes, &block);
  if (!ok && GetLastError() == ERROR_IO_PENDING) {
    if (WaitForSingleObject(event, MsLeft(deadline)) != WAIT_OBJECT_0) {
      CancelIoEx(pipe, &block);
      GetOverlappedResult(pipe, &block, &bytes, TRUE);
      return HRESULT_FROM_WIN32(ERROR_SEM_TIMEOUT);
    }
    ok = GetOverlappedResult(pipe, &block, &bytes, FALSE);
  }
  if (!ok) return HRESULT_FROM_WIN32(GetLastError());
  return static_cast<LONG>(bytes);
}

}  // namespace

LONG CPipe::callNamedPipe(const WCHAR* name, const void* request, DWORD requestLength, void* reply,
                          DWORD replyCapacity, DWORD timeoutMs, ReplyFilter isReply) {
  if (isReply == nullptr)
    return callNamedPipe(name, request, requestLength, reply, replyCapacity, timeoutMs);
  WCHAR path[260];
  if (!formatPipePath(name, path)) return E_INVALIDARG;
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  CSyncMutex mutex(name);
  mutex.lock();  // a failed lock is ignored: the exchange still runs
  struct Exchange {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;
    ~Exchange() {
      if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
      if (event != nullptr) CloseHandle(event);
    }
  } exchange;
  LONG result = 0;
  for (;;) {
    exchange.pipe =
        platform::OpenPipeClientEnd(path, GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
    if (exchange.pipe != INVALID_HANDLE_VALUE) break;
    DWORD error = GetLastError();
    if (error == ERROR_PIPE_BUSY) {
      // A wait of 0 ms would mean the server's default time-out.
      const DWORD left = MsLeft(deadline);
      if (left != 0 && WaitNamedPipeW(path, left)) continue;
      error = left == 0 ? ERROR_SEM_TIMEOUT : GetLastError();
    }
    if (error == ERROR_FILE_NOT_FOUND) error = ERROR_PIPE_NOT_CONNECTED;
    mutex.unlock();
    return HRESULT_FROM_WIN32(error);
  }
  DWORD mode = PIPE_READMODE_MESSAGE;
  exchange.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (exchange.event == nullptr || !SetNamedPipeHandleState(exchange.pipe, &mode, nullptr, nullptr))
    result = HRESULT_FROM_WIN32(GetLastError());
  if (result == 0)
    result = BoundedIo(exchange.pipe, true, const_cast<void*>(request), requestLength,
                       exchange.event, deadline);
  if (result >= 0) {
    do {
      result = BoundedIo(exchange.pipe, false, reply, replyCapacity, exchange.event, deadline);
    } while (result >= 0 && !isReply(request, requestLength, reply, static_cast<DWORD>(result)));
  }
  mutex.unlock();
  return result;
}

}  // namespace zyl
