// Commands through the agents and the channel their replies come back on:
// a reply event made by the caller, a reply block and an acknowledgement
// event made by the delivering agent, all named after the command's unique
// id and open only to the caller's user and the agent's user.
#include <unistd.h>

#include <string>

#include "common/hresult_text.h"
#include "common/trace_helper.h"
#include "discovery/odi_library.h"
#include "discovery/scarrow.h"
#include "platform/base/environment.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/base/wide_string.h"
#include "platform/base/handle_table.h"
#include "platform/crypto/bcrypt.h"
#include "platform/kernel/event.h"
#include "platform/kernel/file_mapping.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/user_security.h"
#include "platform/kernel/wait.h"
#include "platform/oleaut/bstr.h"

namespace zyl::discovery {
namespace {

// The agent runs as the local system; its user may open the reply event.
constexpr uid_t kAgentUser = 0;
constexpr size_t kMaxBlockNameChars = 249;
constexpr DWORD kDefaultTimeoutMs = 1000;

HRESULT LastError() {
  const DWORD error = GetLastError();
  return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

// 64 bits from the system's random source, so that nobody can guess the
// name of a command's objects before it is sent.
ULONGLONG RandomNumber() {
  ULONGLONG value = 0;
  BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&value), sizeof value, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  return value;
}

// The reader's side of a reply block.
class CSharedMem {
 public:
  CSharedMem() = default;
  ~CSharedMem() { close(); }
  CSharedMem(const CSharedMem&) = delete;
  CSharedMem& operator=(const CSharedMem&) = delete;

  HRESULT open(const WCHAR* name) {
    if (m_mapping || m_view) return E_POINTER;
    const std::u16string mutex_name = std::u16string(name).substr(0, kMaxBlockNameChars) + u"-MUTEX";
    HRESULT hr = S_OK;
    platform::UsersOnlySecurity security{geteuid(), kAgentUser};
    m_mutex = CreateMutexW(security.get(), FALSE, mutex_name.c_str());
    if (!m_mutex) return LastError();
    m_mapping = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name);
    if (!m_mapping) {
      hr = LastError();
      QvDTraceHelper::logError(0x80100000u, u"CSharedMem::open - '%ls' failed: hr:0x%X, %ls", mutex_name.c_str(),
                               static_cast<unsigned>(hr), HResultText(hr).c_str());
      return hr;
    }
    m_view = MapViewOfFile(m_mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
    return m_view ? S_OK : LastError();
  }
  HRESULT close() {
    HRESULT hr = S_OK;
    if (m_view) {
      if (!UnmapViewOfFile(m_view)) hr = LastError();
    } else {
      hr = E_POINTER;
    }
    if (m_mapping && !CloseHandle(m_mapping)) hr = LastError();
    if (m_mutex && !CloseHandle(m_mutex)) hr = LastError();
    m_view = nullptr;
    m_mapping = nullptr;
    m_mutex = nullptr;
    return hr;
  }
  const WCHAR* text() const { return static_cast<const WCHAR*>(m_view); }

 private:
  HANDLE m_mapping = nullptr;
  HANDLE m_mutex = nullptr;
  void* m_view = nullptr;
};

}  // namespace
}  // namespace zyl::discovery

using namespace zyl::discovery;
namespace xml = zyl::xml;

CODICommand::~CODICommand() { SysFreeString(m_uniqueId); }

HRESULT CODICommand::buildCommand(BSTR* unique_id, const WCHAR* caller, const WCHAR* host, const WCHAR* type,
                                  const WCHAR* body, BSTR* command) {
  if (!unique_id || !command) return E_POINTER;
  if (!caller || wcslen(caller) <= 10 || !host || !type || !xml::xmlIsValid(body)) return E_INVALIDARG;
  WCHAR id[96] = {};
  _snwprintf(id, 95, u"Global\\Command(%u:%u:%llu)", static_cast<unsigned>(GetCurrentProcessId()),
             static_cast<unsigned>(NextCommandNumber()), static_cast<unsigned long long>(RandomNumber()));
  *unique_id = SysAllocString(id);
  if (!*unique_id) return E_OUTOFMEMORY;

  xml::xmlNode root, header, body_root;
  xml::xmlLoad(u"<UBXCommand></UBXCommand>", &root);
  xml::xmlAppendXml(root, u"<Header></Header>");
  xml::xmlGetNode(root, u"Header", &header);
  xml::xmlAppendChildText(header, u"Host", host);
  xml::xmlAppendChildText(header, u"Type", type);
  xml::xmlAppendChildText(header, u"UniqueID", id);
  xml::xmlAppendChildText(header, u"CallerID", caller);
  xml::xmlAppendChildText(header, u"Sender", getLocalComputerName().c_str());
  if (SUCCEEDED(xml::xmlLoad(body, &body_root))) xml::xmlAppendNodeCopy(root, body_root);
  xml::xmlGetXml(root, command);
  return S_OK;
}

HRESULT CODICommand::readSharedMem(const WCHAR* unique_id, BSTR* reply) {
  const std::u16string name = std::u16string(unique_id) + u"(MEM)";
  CSharedMem block;
  HRESULT hr = block.open(name.c_str());
  if (FAILED(hr)) {
    Trace(kTypeError, 1, u"CODICommand::readSharedMem: readSharedMem() shm.open(%ls) failed!", name.c_str());
    return hr;
  }
  *reply = SysAllocString(block.text());
  if (!*reply) hr = E_OUTOFMEMORY;
  const HRESULT closed = block.close();
  return FAILED(hr) ? hr : closed;
}

HRESULT CODICommand::sendCommand(const WCHAR* caller, const WCHAR* host, const WCHAR* type, const WCHAR* body,
                                 DWORD timeout_ms, BSTR* result, LONG* executor_result) {
  const bool no_wait = timeout_ms == 0 || (host && wcscmp(host, u"*") == 0);
  Text command;
  SysFreeString(m_uniqueId);
  m_uniqueId = nullptr;
  HRESULT hr = buildCommand(&m_uniqueId, caller, host, type, body, command.out());
  if (FAILED(hr)) return hr;
  if (no_wait) return talkByString(command.get(), nullptr);

  // The reply event exists only for this exchange; a name somebody else
  // holds already is refused rather than shared.
  zyl::platform::UsersOnlySecurity security{geteuid(), kAgentUser};
  HANDLE reply_event = CreateEventW(security.get(), FALSE, FALSE, m_uniqueId);
  if (!reply_event) return LastError();
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(reply_event);
    return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
  }
  hr = talkByString(command.get(), nullptr);
  if (FAILED(hr)) {
    CloseHandle(reply_event);
    return hr;
  }
  Text reply;
  const DWORD waited = WaitForSingleObject(reply_event, timeout_ms);
  if (waited == WAIT_OBJECT_0) {
    hr = readSharedMem(m_uniqueId, reply.out());
  } else if (waited == WAIT_TIMEOUT) {
    hr = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    Trace(kTypeError, 2, u"CODICommand::sendCommand: WaitForSingleObject() WAIT_TIMEOUT");
  } else {
    hr = LastError();
  }
  const std::u16string ack_name = std::u16string(m_uniqueId) + u"(ACK)";
  if (HANDLE ack = OpenEventW(EVENT_MODIFY_STATE, FALSE, ack_name.c_str())) {
    SetEvent(ack);
    CloseHandle(ack);
  }
  CloseHandle(reply_event);

  if (SUCCEEDED(hr) && reply.get()) {
    xml::xmlNode root, result_node;
    if (SUCCEEDED(xml::xmlLoad(reply.get(), &root))) {
      if (executor_result)
        *executor_result = static_cast<LONG>(xml::xmlGetChildNumberEx(root, u"Header/hresult"));
      if (result && xml::xmlGetChildAt(root, 1, &result_node) == S_OK) {
        SysFreeString(*result);
        *result = nullptr;
        xml::xmlGetInnerXml(result_node, result);
      }
    }
  }
  return hr;
}

HRESULT CODICommand::sendCommandX(const WCHAR* description, const WCHAR* body, BSTR* result,
                                  LONG* executor_result) {
  if (!xml::xmlIsValid(description)) return E_INVALIDARG;
  xml::xmlNode root;
  xml::xmlLoad(description, &root);
  Text caller, host, type;
  xml::xmlGetChildText(root, u"CallerID", caller.out());
  xml::xmlGetChildText(root, u"ServerHost", host.out());
  xml::xmlGetChildText(root, u"ServerApp", type.out());
  HRESULT status = S_OK;
  DWORD timeout = xml::xmlGetChildNumberEx(root, u"TimeOut", &status);
  if (FAILED(status)) timeout = kDefaultTimeoutMs;
  return sendCommand(caller.get(), host.get(), type.get(), body, timeout, result, executor_result);
}

extern "C" {

HRESULT odi_sendCommand(const WCHAR* caller, const WCHAR* host, const WCHAR* type, const WCHAR* body,
                        DWORD timeout_ms, BSTR* result, LONG* executor_result) {
  CODICommand command;
  return command.sendCommand(caller, host, type, body, timeout_ms, result, executor_result);
}

HRESULT odi_sendCommandX(const WCHAR* description, const WCHAR* body, BSTR* result, LONG* executor_result) {
  CODICommand command;
  return command.sendCommandX(description, body, result, executor_result);
}

}  // extern "C"
