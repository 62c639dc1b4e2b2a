/*
 * Serves one shared block to many clients, one request at a time. initShmServer creates the named
 * objects, finds out whether an existing block still has a live server, and starts the worker
 * last. The worker sets the ready event, waits for the data event, copies the request out, runs
 * onReceiveShmData and sets the client's acknowledge event. setReply fills the reply area, which
 * lies in the block behind the header and the full request area. closeShmServer ends the worker
 * before the view and the handles go, because the worker uses them without a lock.
 */
#include "monitor/vigrem/shm_comm_server.h"

#include <cstring>

#include "common/brevant_sec_attributes.h"
#include "common/hresult_text.h"
#include "common/trace_helper.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/file_mapping.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/wait.h"
#include "platform/thread/thread.h"

namespace vigrem {
namespace {

constexpr DWORD kLogLevel = 0x80100000;

// Clearing the handle lets closeObjects run again, as it does when the destructor follows a failed
// start or an explicit close.
void CloseAndClear(HANDLE& handle) {
  if (handle != nullptr) CloseHandle(handle);
  handle = nullptr;
}

bool IsHexDigit(WCHAR c) {
  return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
}

// Whether a server answers a request on the channel `name` (an empty one,
// which every server refuses or ignores), within the clients' bounds.
bool ChannelAnswers(const WCHAR* name) {
  zyl::ShmCentralClient probe;
  if (FAILED(probe.Open(name))) return false;
  const HRESULT hr = probe.Request(nullptr, 0, nullptr, nullptr);
  // Even a refusal proves that a server is there; only not-ready and timeout count as silence.
  return hr != HRESULT_FROM_WIN32(ERROR_NOT_READY) && hr != HRESULT_FROM_WIN32(ERROR_TIMEOUT);
}

}  // namespace

bool IsAcknowledgeEventName(const WCHAR* name, DWORD pid) {
  static const WCHAR kPrefix[] = u"Global\\ShmCurACKEvent-0x";
  const size_t prefix = sizeof(kPrefix) / sizeof(WCHAR) - 1;
  // A name shorter than the prefix differs at its terminator, so the loop does not read past its
  // end.
  for (size_t i = 0; i < prefix; ++i)
    if (name[i] != kPrefix[i]) return false;
  size_t i = prefix;
  size_t digits = 0;
  while (IsHexDigit(name[i]) && digits <= 16) ++i, ++digits;
  // The loop above may take a 17th digit, which is how a number that is too long shows up here.
  if (digits == 0 || digits > 16 || name[i] != u'-') return false;
  ++i;
  // 64 bits hold the 11 digits the loop can take at most. In 32 bits 4294967297 would wrap to 1
  // and pass for process 1.
  uint64_t value = 0;
  size_t decimals = 0;
  while (name[i] >= u'0' && name[i] <= u'9' && decimals <= 10) {
    value = value * 10 + static_cast<uint64_t>(name[i] - u'0');
    ++i, ++decimals;
  }
  return decimals != 0 && decimals <= 10 && name[i] == 0 && value == pid;
}

CShmCommServer::CShmCommServer() = default;

// The worker calls the virtual onReceiveShmData, so a derived class has to call closeShmServer
// before its own part is destroyed; the call here is then a repeat without effect.
CShmCommServer::~CShmCommServer() { closeShmServer(); }

HRESULT CShmCommServer::initShmServer(const WCHAR* name, int maxRequest, int maxReply) {
  // 85 is ERROR_ALREADY_ASSIGNED; a second start needs closeShmServer first.
  if (m_hMapping != nullptr || m_pView != nullptr) return HRESULT_FROM_WIN32(85);
  WCHAR block[zyl::kShmNameChars], mutex[zyl::kShmNameChars], data[zyl::kShmNameChars],
      ready[zyl::kShmNameChars];
  if (maxRequest < 0 || maxReply < 0 ||
      !zyl::FormatShmObjectName(name, zyl::ShmObject::kBlock, block) ||
      !zyl::FormatShmObjectName(name, zyl::ShmObject::kMutex, mutex) ||
      !zyl::FormatShmObjectName(name, zyl::ShmObject::kDataEvent, data) ||
      !zyl::FormatShmObjectName(name, zyl::ShmObject::kReadyEvent, ready))
    return E_INVALIDARG;
  const DWORD size = static_cast<DWORD>(sizeof(zyl::ShmCommHeader)) +
                     static_cast<DWORD>(maxRequest) + static_cast<DWORD>(maxReply);
  HRESULT hr = S_OK;
  {
    zyl::CBrevantSecAttributes attributes;
    m_hMapping = CreateFileMappingW(INVALID_HANDLE_VALUE, attributes, PAGE_READWRITE, 0, size, block);
    // Read at once, since on success too it tells whether the block was new or already there.
    DWORD error = GetLastError();
    hr = m_hMapping == nullptr ? HRESULT_FROM_WIN32(error) : S_OK;
    bool stale = false;
    if (m_hMapping != nullptr && error == ERROR_ALREADY_EXISTS) {
      // The block outlives its server while clients hold it (a server that
      // was killed): only a server that answers makes the channel served.
      if (ChannelAnswers(name)) {
        CloseAndClear(m_hMapping);
        hr = HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
      } else {
        stale = true;
        zyl::QvDTraceHelper::logError(
            kLogLevel, u"CShmCommServer::initShmServer - %ls: no server answers on the existing block; "
                       u"serving it",
            name);
      }
    }
    if (m_hMapping != nullptr) {
      m_hMutex = CreateMutexW(attributes, FALSE, mutex);
      m_hDataEvent = CreateEventW(attributes, FALSE, FALSE, data);
      m_hReadyEvent = CreateEventW(attributes, FALSE, FALSE, ready);
      // At the channel's own size: a block left by others may be smaller.
      m_pView = static_cast<zyl::ShmCommHeader*>(
          MapViewOfFile(m_hMapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size));
      if (m_pView == nullptr || m_hMutex == nullptr || m_hDataEvent == nullptr ||
          m_hReadyEvent == nullptr) {
        hr = HRESULT_FROM_WIN32(GetLastError());
        // When the last error is 0 the conversion gives success, which would start the worker on
        // missing objects.
        if (SUCCEEDED(hr)) hr = E_UNEXPECTED;
        closeObjects();
      } else if (stale) {
        // Signals the ended server or a probe left mean nothing now; the
        // worker sets the ready event once it waits.
        ResetEvent(m_hDataEvent);
        ResetEvent(m_hReadyEvent);
      }
    }
  }
  if (SUCCEEDED(hr)) {
    m_dwMaxRequest = static_cast<DWORD>(maxRequest);
    m_dwMaxReply = static_cast<DWORD>(maxReply);
    // The limits are published in the block, while the worker and setReply use the members, which
    // other processes cannot change.
    m_pView->max_request = m_dwMaxRequest;
    m_pView->max_reply = m_dwMaxReply;
    m_request.assign(m_dwMaxRequest, 0);
    m_bStop.store(false);
    // Started after everything the worker reads is in place: view, events, limits, request buffer
    // and a cleared stop flag.
    m_hThread = CreateThread(nullptr, 0, &CShmCommServer::ThreadEntry, this, 0, &m_dwThreadId);
    if (m_hThread == nullptr) {
      hr = E_UNEXPECTED;
      closeObjects();
    }
  }
  if (FAILED(hr))
    zyl::QvDTraceHelper::logError(kLogLevel, u"CShmCommServer::initShmServer - failed: hr:0x%X, %ls",
                                  static_cast<unsigned>(hr), zyl::HResultText(hr).c_str());
  return hr;
}

HRESULT CShmCommServer::closeShmServer() {
  HRESULT hr = S_OK;
  if (m_hThread != nullptr) {
    m_bStop.store(true);
    // The event resets itself only when a wait takes it. If the worker has tested the flag but not
    // yet begun to wait, the signal stays set and ends that wait at once.
    SetEvent(m_hDataEvent);
    if (WaitForSingleObject(m_hThread, kStopWaitMs) != WAIT_OBJECT_0) {
      // The worker is inside one request; it ends right after it, since the
      // stop flag is tested before every wait.
      hr = E_UNEXPECTED;
      WaitForSingleObject(m_hThread, INFINITE);
    }
    CloseAndClear(m_hThread);
  }
  closeObjects();
  return hr;
}

void CShmCommServer::closeObjects() {
  if (m_pView != nullptr) UnmapViewOfFile(m_pView);
  m_pView = nullptr;
  CloseAndClear(m_hMapping);
  CloseAndClear(m_hMutex);
  CloseAndClear(m_hDataEvent);
  CloseAndClear(m_hReadyEvent);
}

// Data that is null, empty or longer than the reply maximum is left out and the reply length stays
// 0, but the result is stored in each case.
void CShmCommServer::setReply(const void* data, DWORD length, HRESULT result) {
  if (m_pView == nullptr) return;
  if (data != nullptr && length >= 1 && length <= m_dwMaxReply) {
    auto* area = reinterpret_cast<uint8_t*>(m_pView) + sizeof(zyl::ShmCommHeader) + m_dwMaxRequest;
    std::memcpy(area, data, length);
    m_pView->reply_length = length;
  }
  m_pView->result = result;
}

void CShmCommServer::onReceiveShmData(const void*, DWORD) {}

DWORD CShmCommServer::ThreadEntry(void* self) {
  static_cast<CShmCommServer*>(self)->serverThread();
  return 0;
}

// Works on a copy, ended by force, so the name that is checked is the name opened later. The
// requester's id must have been taken from the block before.
bool CShmCommServer::acknowledgeName(WCHAR* name) const {
  std::memcpy(name, m_pView->ack_event_name, sizeof(m_pView->ack_event_name));
  name[zyl::kShmNameChars - 1] = 0;
  return IsAcknowledgeEventName(name, m_dwRequester);
}

void CShmCommServer::serverThread() {
  auto* area = reinterpret_cast<const uint8_t*>(m_pView) + sizeof(zyl::ShmCommHeader);
  for (;;) {
    if (m_bStop.load()) break;
    // Setting the ready event and waiting are one call: the channel is offered again only as the
    // worker goes back to waiting, also after a refused request.
    if (SignalObjectAndWait(m_hReadyEvent, m_hDataEvent, INFINITE, FALSE) != WAIT_OBJECT_0) break;
    if (m_bStop.load()) break;
    // One snapshot of what the client wrote; the block may change under us.
    m_dwRequester = m_pView->client_process_id;
    DWORD length = m_pView->request_length;
    // A longer claim is cut, not refused: with a maximum of 4096, a length of 5000 is served as
    // 4096 bytes.
    if (length > m_dwMaxRequest) length = m_dwMaxRequest;
    if (length != 0) std::memcpy(m_request.data(), area, length);
    // Defaults for a handler that never calls setReply; they also clear the previous client's
    // length and result.
    m_pView->reply_length = 0;
    m_pView->result = S_OK;
    WCHAR name[zyl::kShmNameChars];
    if (!acknowledgeName(name)) {
      zyl::QvDTraceHelper::logError(kLogLevel,
                                    u"CShmCommServer::serverThread - refused request of pid(%u): bad "
                                    u"acknowledge event name",
                                    static_cast<unsigned>(m_dwRequester));
      continue;
    }
    onReceiveShmData(m_request.data(), length);
    // The event belongs to the client. If it no longer exists the open fails and the finished
    // reply is simply dropped.
    if (HANDLE ack = OpenEventW(EVENT_MODIFY_STATE, FALSE, name)) {
      SetEvent(ack);
      CloseHandle(ack);
    }
  }
}

}  // namespace vigrem
