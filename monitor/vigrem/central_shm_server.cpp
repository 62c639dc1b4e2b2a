/*
 * Answers requests of the central shared-memory channel from onReceiveShmData, which copies the
 * request, dispatches on its operation and sends the same record back as the reply. The handlers
 * report through the record's error and handle fields. m_handles ties the mapping handles opened
 * here to the process that asked, and it is what the quota in createMapping, the ownership check
 * in closeMapping and the clean-up of ended requesters rely on. This class puts no lock around it.
 */
#include "monitor/vigrem/central_shm_server.h"

#include <cstring>

#include "common/brevant_sec_attributes.h"
#include "monitor/vigrem/monitor_trace.h"
#include "monitor/vigrem/monitor_util.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/file_mapping.h"

namespace vigrem {
namespace {

// The shared-memory tables of the system (capacity + 1 entries of a table
// after its 8-byte header).
constexpr AllowedMapping kAllowed[] = {
    {u"Global\\PingServer-AdapterMap", 8 + 21 * 1528},
    {u"Global\\PingServer-ApplicationMap", 8 + 513 * 576},
    {u"Global\\Ping Map (Central Ping Server)", 8 + 257 * 832},
    {u"Global\\ZYL_COMPUTER_NAME_RESOLVER", 8 + 257 * 136},
    {u"Global\\ZYL_QVECSERVER_INFOMAP", 8 + 65 * 7256},
    {u"Global\\ZYL_QVESCLIENT_INFOMAP", 8 + 65 * 7256},
};

constexpr DWORD NERR_NetNameNotFound = 2310;

// Exact, case-sensitive comparison. The loop stops at the first difference or at the end of a, and
// the last test accepts only if both stopped on the terminator: "ab" against "abc" compares 0 with
// 'c' and fails.
bool SameText(const WCHAR* a, const WCHAR* b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

}  // namespace

const AllowedMapping* FindAllowedMapping(const WCHAR* name) {
  for (const AllowedMapping& entry : kAllowed)
    if (SameText(entry.name, name)) return &entry;
  return nullptr;
}

// A failed start doesn't throw; the object exists either way and startResult tells the outcome.
CCentralShmServer::CCentralShmServer() {
  m_hrStart = initShmServer(zyl::kCentralShmServerName, zyl::kCentralShmMaxRequest,
                            zyl::kCentralShmMaxReply);
  Trace(kTypeInfo, kLevelCentralShm, u"CCentralShmServer::CCentralShmServer() hr:0x(%08x)",
        static_cast<unsigned>(m_hrStart));
}

// The channel is closed first because a request still being handled could change m_handles during
// the loop.
CCentralShmServer::~CCentralShmServer() {
  HRESULT hr = closeShmServer();
  for (const auto& [handle, pid] : m_handles) CloseHandle(reinterpret_cast<HANDLE>(handle));
  m_handles.clear();
  Trace(kTypeInfo, kLevelCentralShm, u"CCentralShmServer::~CCentralShmServer() hr:0x(%08x)",
        static_cast<unsigned>(hr));
}

void CCentralShmServer::onReceiveShmData(const void* data, DWORD length) {
  if (data == nullptr || length != sizeof(zyl::CentralShmRequest)) {
    Trace(kTypeError, kLevelCentralShm,
          u"CCentralShmServer::onReceiveShmData(). Refused request of %u bytes",
          static_cast<unsigned>(length));
    setReply(nullptr, 0, E_INVALIDARG);
    return;
  }
  zyl::CentralShmRequest request;
  // The checks and the reply work on this local copy, so a later change to the buffer behind data
  // can't alter a request that was already checked.
  std::memcpy(&request, data, sizeof(request));
  // Bounds the name for SameText and for the traces, whatever the requester sent.
  request.text[259] = 0;
  // Done before the dispatch, so handles of ended processes neither count against the quota nor
  // pass to a new process that got the same id.
  releaseEndedRequesters();
  switch (request.operation) {
    case zyl::kCentralShmCreateMapping:
      createMapping(request);
      break;
    case zyl::kCentralShmCloseHandle:
      closeMapping(request);
      break;
    case zyl::kCentralShmUncToLocal:
      uncToLocal(request);
      break;
    default:
      Trace(kTypeError, kLevelCentralShm,
            u"CCentralShmServer::onReceiveShmData(). Unknown operation(%u)",
            static_cast<unsigned>(request.operation));
      setReply(nullptr, 0, E_INVALIDARG);
      return;
  }
  setReply(&request, sizeof(request), S_OK);
}

void CCentralShmServer::createMapping(zyl::CentralShmRequest& request) {
  // Cleared up front so that every refusal below replies with handle 0.
  request.handle = 0;
  // Name, protection and size must all match. For the application map, the only accepted size is 8
  // + 513 * 576 = 295496 bytes.
  const AllowedMapping* allowed = FindAllowedMapping(request.text);
  if (allowed == nullptr || request.protect != PAGE_READWRITE || request.maximum_size_high != 0 ||
      request.maximum_size_low != allowed->size) {
    request.error = ERROR_ACCESS_DENIED;
    Trace(kTypeError, kLevelCentralShm,
          u"CCentralShmServer::onReceiveShmData(). CreateFileMappingW(%ls) refused: protection(0x%x) "
          u"size(%u:%u) pid(%u)",
          request.text, static_cast<unsigned>(request.protect),
          static_cast<unsigned>(request.maximum_size_high),
          static_cast<unsigned>(request.maximum_size_low), static_cast<unsigned>(requesterProcessId()));
    return;
  }
  size_t held = 0;
  // The map is keyed by handle, so the requester's share is counted by walking it. With 16 held,
  // the next request is refused.
  for (const auto& entry : m_handles)
    if (entry.second == requesterProcessId()) ++held;
  if (held >= kMaxHandlesPerRequester) {
    request.error = ERROR_TOO_MANY_OPEN_FILES;
    Trace(kTypeError, kLevelCentralShm,
          u"CCentralShmServer::onReceiveShmData(). CreateFileMappingW(%ls) refused: pid(%u) holds %u",
          request.text, static_cast<unsigned>(requesterProcessId()), static_cast<unsigned>(held));
    return;
  }
  zyl::CBrevantSecAttributes attributes;
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, attributes, PAGE_READWRITE, 0,
                                      allowed->size, allowed->name);
  // Fetched right after the call, before Trace can replace it. It is kept on success too: Win32
  // reports ERROR_ALREADY_EXISTS there when the mapping existed before, which tells the requester
  // that it isn't the first.
  request.error = GetLastError();
  if (mapping == nullptr) {
    Trace(kTypeError, kLevelCentralShm,
          u"CCentralShmServer::onReceiveShmData(). CreateFileMappingW(%ls) failed! Error(0x%08x)",
          request.text, static_cast<unsigned>(request.error));
    return;
  }
  request.handle = reinterpret_cast<uint64_t>(mapping);
  m_handles[request.handle] = requesterProcessId();
  Trace(kTypeInfo, kLevelCentralShm,
        u"CCentralShmServer::onReceiveShmData(). CreateFileMappingW(%ls) succeeded!  hShm(0x%x)",
        request.text, static_cast<unsigned>(request.handle));
}

// An unknown handle and one belonging to another process get the same error, so the reply doesn't
// reveal which it was.
void CCentralShmServer::closeMapping(zyl::CentralShmRequest& request) {
  auto it = m_handles.find(request.handle);
  if (it == m_handles.end() || it->second != requesterProcessId()) {
    request.error = ERROR_INVALID_HANDLE;
    Trace(kTypeError, kLevelCentralShm,
          u"CCentralShmServer::onReceiveShmData(). CloseHandle(0x%x) failed!. Error(0x%08x)",
          static_cast<unsigned>(request.handle), static_cast<unsigned>(request.error));
    return;
  }
  BOOL closed = CloseHandle(reinterpret_cast<HANDLE>(request.handle));
  request.error = closed ? ERROR_SUCCESS : GetLastError();
  // Dropped even if CloseHandle failed, so the entry no longer uses up quota and isn't closed a
  // second time later.
  m_handles.erase(it);
  if (closed)
    Trace(kTypeInfo, kLevelCentralShm, u"CCentralShmServer::onReceiveShmData(). CloseHandle(0x%x) succeeded! ",
          static_cast<unsigned>(request.handle));
  else
    Trace(kTypeError, kLevelCentralShm,
          u"CCentralShmServer::onReceiveShmData(). CloseHandle(0x%x) failed!. Error(0x%08x)",
          static_cast<unsigned>(request.handle), static_cast<unsigned>(request.error));
}

// The cleared text makes the reply carry an empty path along with the error.
void CCentralShmServer::uncToLocal(zyl::CentralShmRequest& request) {
  // This computer publishes no shares: every UNC path names a share that
  // does not exist here.
  request.text[0] = 0;
  request.error = NERR_NetNameNotFound;
  Trace(kTypeError, kLevelCentralShm, u"CCentralShmServer::onReceiveShmData(). UNC2Local() failed!. Error(0x%x)",
        static_cast<unsigned>(request.error));
}

void CCentralShmServer::releaseEndedRequesters() {
  // The loop header has no increment because erase already returns the next entry.
  for (auto it = m_handles.begin(); it != m_handles.end();) {
    if (ProcessEnded(it->second)) {
      CloseHandle(reinterpret_cast<HANDLE>(it->first));
      it = m_handles.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace vigrem
