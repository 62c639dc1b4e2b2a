#include "common/ipc/pipe_client.h"

#include <memory>

#include "common/brevant_sec_attributes.h"
#include "common/trace_helper.h"
#include "platform/base/errors.h"
#include "platform/base/wide_string.h"
#include "platform/files/file_api.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/pipe/named_pipe.h"
#include "platform/thread/thread.h"

namespace zyl {

CPipeClient::CPipeClient() = default;

CPipeClient::~CPipeClient() {
  if (m_hPipe) CPipeClient::disconnect();
}

HRESULT CPipeClient::connect(const WCHAR* name, DWORD mode, DWORD bufferSize) {
  if (m_hPipe) return S_FALSE;
  if (!name) return E_INVALIDARG;
  WCHAR path[260];
  if (!formatPipePath(name, path)) return E_INVALIDARG;
  lstrcpynW(m_szPipeName, name, 260);
  CBrevantSecAttributes attributes;
  DWORD access = GENERIC_READ | GENERIC_WRITE;
  if (mode == kRead) access = GENERIC_READ | FILE_WRITE_ATTRIBUTES;
  if (mode == kWrite) access = GENERIC_WRITE;
  HANDLE pipe = CreateFileW(path, access, 0, attributes, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return HRESULT_FROM_WIN32(GetLastError());
  m_hPipe = pipe;
  DWORD readMode = PIPE_READMODE_MESSAGE;
  if (!SetNamedPipeHandleState(pipe, &readMode, nullptr, nullptr)) {
    HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
    disconnect();
    return hr;
  }
  if (mode == kWrite) return S_OK;
  m_hReadEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_dwBufferSize = bufferSize ? bufferSize : kDefaultBufferSize;
  m_stopping = false;
  if (m_hReadEvent)
    m_hReadThread = CreateThread(nullptr, 0, ReadThreadEntry, this, 0, &m_dwReadThreadId);
  if (!m_hReadEvent || !m_hReadThread) {
    HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
    disconnect();
    return hr;
  }
  return S_OK;
}

HRESULT CPipeClient::send(const void* data, DWORD length) {
  if (!m_hPipe) return E_INVALIDARG;
  // Each send waits for its own write; pipes keep the message whole.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!event) return E_FAIL;
  OVERLAPPED ov{};
  ov.hEvent = event;
  DWORD written = 0;
  BOOL ok = WriteFile(m_hPipe, data, length, &written, &ov);
  if (!ok && GetLastError() == ERROR_IO_PENDING)
    ok = GetOverlappedResult(m_hPipe, &ov, &written, TRUE);
  CloseHandle(event);
  return ok && written == length ? S_OK : E_FAIL;
}

LONG CPipeClient::transact(const void* request, DWORD requestLength, void* reply,
                           DWORD replyCapacity, DWORD timeoutMs) {
  return callNamedPipe(m_szPipeName, request, requestLength, reply, replyCapacity, timeoutMs);
}

HRESULT CPipeClient::disconnect() {
  if (!m_hPipe) return S_FALSE;
  m_stopping = true;
  // Closing ends the pending read of the read thread, which reports it
  // through onPipeError and ends.
  BOOL closed = CloseHandle(m_hPipe);
  if (m_hReadThread) {
    if (WaitForSingleObject(m_hReadThread, kDisconnectWaitMs) != WAIT_OBJECT_0) {
      QvDTraceHelper::logError(0x80020000,
                               u"CPipeClient::disconnect - read thread of '%ls' still busy after "
                               u"%u ms; waiting for it",
                               m_szPipeName, kDisconnectWaitMs);
      // The thread is inside a hook of the owner; the object must outlive it.
      WaitForSingleObject(m_hReadThread, INFINITE);
    }
    CloseHandle(m_hReadThread);
    m_hReadThread = nullptr;
    m_dwReadThreadId = 0;
  }
  m_hPipe = nullptr;
  if (m_hReadEvent) {
    CloseHandle(m_hReadEvent);
    m_hReadEvent = nullptr;
  }
  return closed ? S_OK : E_FAIL;
}

bool CPipeClient::isConnected() { return m_hPipe != nullptr; }

void CPipeClient::onReceiveData(const void*, DWORD) {}

void CPipeClient::onPipeError(HRESULT) {}

DWORD CPipeClient::ReadThreadEntry(void* self) {
  return static_cast<CPipeClient*>(self)->readThread();
}

DWORD CPipeClient::readThread() {
  std::unique_ptr<char[]> block(new char[m_dwBufferSize]);
  const HANDLE pipe = m_hPipe;
  for (;;) {
    LONG result = m_stopping ? static_cast<LONG>(HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED))
                             : readOverlapped(pipe, block.get(), m_dwBufferSize, m_hReadEvent);
    if (result < 0) {
      onPipeError(result);
      return 0;
    }
    onReceiveData(block.get(), static_cast<DWORD>(result));
  }
}

}  // namespace zyl
