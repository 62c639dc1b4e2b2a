#include "common/ipc/shm_central_client.h"

#include <cstring>

#include "common/brevant_sec_attributes.h"
#include "platform/base/environment.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/kernel/event.h"
#include "platform/kernel/file_mapping.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/thread_id.h"
#include "platform/kernel/wait.h"
#include "platform/base/handle_table.h"

namespace zyl {
namespace {

constexpr size_t kMaxBaseNameChars = 260 - 12;  // room for "Global\" and "-Mutex"

void CloseAndClear(HANDLE& handle) {
  if (handle != nullptr) CloseHandle(handle);
  handle = nullptr;
}

}  // namespace

bool FormatShmObjectName(const WCHAR* base_name, ShmObject which, WCHAR* out) {
  if (base_name == nullptr) return false;
  size_t length = 0;
  while (base_name[length] != 0 && length <= kMaxBaseNameChars) ++length;
  if (length < 2 || length > kMaxBaseNameChars) return false;
  const WCHAR* format = u"Global\\%ls";
  switch (which) {
    case ShmObject::kBlock:
      break;
    case ShmObject::kMutex:
      format = u"Global\\%ls-Mutex";
      break;
    case ShmObject::kDataEvent:
      format = u"Global\\%ls-DataEvent";
      break;
    case ShmObject::kReadyEvent:
      format = u"Global\\%ls-ReadyEvent";
      break;
  }
  return swprintf_s(out, kShmNameChars, format, base_name) > 0;
}

ShmCentralClient::~ShmCentralClient() { Close(); }

HRESULT ShmCentralClient::SendAndReceive(const WCHAR* base_name, const void* request, DWORD length,
                                         void* reply, DWORD* reply_length) {
  ShmCentralClient client;
  HRESULT hr = client.Open(base_name);
  if (SUCCEEDED(hr)) hr = client.Request(request, length, reply, reply_length);
  client.Close();
  return hr;
}

HRESULT ShmCentralClient::Send(const WCHAR* base_name, const void* request, DWORD length) {
  return SendAndReceive(base_name, request, length, nullptr, nullptr);
}

HRESULT ShmCentralClient::Open(const WCHAR* base_name) {
  if (m_hMapping != nullptr) return HRESULT_FROM_WIN32(85);  // ERROR_ALREADY_ASSIGNED
  WCHAR block[kShmNameChars], mutex[kShmNameChars], data[kShmNameChars], ready[kShmNameChars];
  if (!FormatShmObjectName(base_name, ShmObject::kBlock, block) ||
      !FormatShmObjectName(base_name, ShmObject::kMutex, mutex) ||
      !FormatShmObjectName(base_name, ShmObject::kDataEvent, data) ||
      !FormatShmObjectName(base_name, ShmObject::kReadyEvent, ready))
    return E_INVALIDARG;
  m_hMapping = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, block);
  if (m_hMapping == nullptr) return S_OK;  // not ready: the request fails
  // The block is mapped at the size the channel's records need, so that
  // whatever maxima it states, nothing outside the view is ever touched.
  const SIZE_T view_size = sizeof(ShmCommHeader) + kCentralShmMaxRequest + kCentralShmMaxReply;
  m_pView = static_cast<ShmCommHeader*>(
      MapViewOfFile(m_hMapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, view_size));
  if (m_pView == nullptr) return HRESULT_FROM_WIN32(GetLastError());
  if (m_pView->max_request > kCentralShmMaxRequest || m_pView->max_reply > kCentralShmMaxReply)
    return S_OK;  // not a block of this channel: not ready
  m_hMutex = OpenMutexW(SYNCHRONIZE, FALSE, mutex);
  m_hDataEvent = OpenEventW(EVENT_ALL_ACCESS, FALSE, data);
  m_hReadyEvent = OpenEventW(EVENT_ALL_ACCESS, FALSE, ready);
  m_bReady = m_hMutex != nullptr && m_hDataEvent != nullptr && m_hReadyEvent != nullptr;
  return S_OK;
}

HRESULT ShmCentralClient::Request(const void* request, DWORD length, void* reply,
                                  DWORD* reply_length) {
  if (!m_bReady) return HRESULT_FROM_WIN32(ERROR_NOT_READY);
  if (length > m_pView->max_request) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  if (request == nullptr && length != 0) return E_POINTER;
  DWORD wait = WaitForSingleObject(m_hMutex, kServerWaitMs);
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  HRESULT hr = S_OK;
  HANDLE ack = nullptr;
  wait = WaitForSingleObject(m_hReadyEvent, kServerWaitMs);
  if (wait != WAIT_OBJECT_0) {
    hr = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  } else {
    auto* area = reinterpret_cast<uint8_t*>(m_pView) + sizeof(ShmCommHeader);
    m_pView->client_process_id = GetCurrentProcessId();
    m_pView->client_thread_id = GetCurrentThreadId();
    m_pView->request_length = length;
    if (length != 0) std::memcpy(area, request, length);
    WCHAR name[kShmNameChars];
    swprintf_s(name, kShmNameChars, u"Global\\ShmCurACKEvent-0x%p-%lu", static_cast<void*>(this),
               static_cast<unsigned long>(GetCurrentProcessId()));
    std::memcpy(m_pView->ack_event_name, name, sizeof(name));
    CBrevantSecAttributes attributes;
    ack = CreateEventW(attributes, FALSE, FALSE, name);
    if (ack == nullptr) {
      hr = HRESULT_FROM_WIN32(GetLastError());
    } else {
      SetEvent(m_hDataEvent);
      wait = WaitForSingleObject(ack, kAcknowledgeWaitMs);
      if (wait == WAIT_OBJECT_0) {
        hr = m_pView->result;
        const DWORD replied = m_pView->reply_length;
        const DWORD capacity = reply_length != nullptr ? *reply_length : 0;
        if (reply_length != nullptr) *reply_length = replied;
        if (reply != nullptr && replied <= m_pView->max_reply && replied <= capacity)
          std::memcpy(reply, area + m_pView->max_request, replied);
      } else if (wait == WAIT_TIMEOUT) {
        hr = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
      } else {
        hr = E_UNEXPECTED;
      }
      CloseHandle(ack);
    }
  }
  ReleaseMutex(m_hMutex);
  return hr;
}

void ShmCentralClient::Close() {
  if (m_pView != nullptr) UnmapViewOfFile(m_pView);
  m_pView = nullptr;
  CloseAndClear(m_hMutex);
  CloseAndClear(m_hDataEvent);
  CloseAndClear(m_hReadyEvent);
  CloseAndClear(m_hMapping);
  m_bReady = false;
}

}  // namespace zyl
