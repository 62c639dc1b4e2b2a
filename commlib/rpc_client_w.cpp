#include "commlib/rpc_client_w.h"

#include <cstdlib>
#include <cstring>

#include "commlib/rpc_libraries.h"
#include "common/auto_single_lock.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/module/module.h"
#include "platform/base/wide_string.h"
#include "platform/oleaut/bstr.h"

using zyl::rpc::Client;

namespace {

constexpr int kConnectFailed = 10;
constexpr int kSendFailed = 11;
constexpr uint32_t kRemoteCommand = 777;

// Client objects of the process that hold a connection. The memory
// functions given to the client library are process-wide, so they are taken
// back only when the last connection goes: another connected object would
// otherwise get reply blocks of the library's own heap and free them with
// MemFree.
std::atomic<int> g_connected_clients{0};

void ConnectionGone() {
  if (g_connected_clients.fetch_sub(1) == 1) {
    const zyl::rpc::ClientLibrary& lib = Client();
    if (lib.set_custom_memory_mgmt_funcs != nullptr)
      lib.set_custom_memory_mgmt_funcs(nullptr, nullptr);
  }
}

}  // namespace

CRPCClientW::CRPCClientW() = default;

CRPCClientW::CRPCClientW(const CRPCClientW& other)
    : m_lastStatus(other.m_lastStatus),
      m_connection(other.m_connection.load()),
      m_useException(other.m_useException) {}

CRPCClientW& CRPCClientW::operator=(const CRPCClientW& other) {
  m_lastStatus = other.m_lastStatus;
  m_connection = other.m_connection.load();
  m_useException = other.m_useException;
  return *this;
}

CRPCClientW::~CRPCClientW() {
  if (isConnected()) CRPCClientW::Disconnect();
}

bool CRPCClientW::LoadLib() { return zyl::rpc::LoadClientLibrary(); }

bool CRPCClientW::FreeLib() {
  zyl::rpc::FreeClientLibrary();
  return true;
}

bool CRPCClientW::isLibLoaded() { return Client().set_user_binding != nullptr; }

void* CRPCClientW::MemAlloc(uint32_t size) { return size == 0 ? nullptr : std::malloc(size); }

void CRPCClientW::MemFree(void* block) { std::free(block); }

int CRPCClientW::Connect(const WCHAR* service, const WCHAR* server, const WCHAR* client_name) {
  LoadLib();
  const zyl::rpc::ClientLibrary& lib = Client();
  if (!isConnected() && lib.set_user_binding != nullptr) {
    if (lib.set_user_binding(u"ncacn_ip_tcp", server, nullptr, nullptr, service) != 0) {
      uint32_t connection = lib.connect_without_reconnect(client_name);
      if (connection != 0) {
        m_connection = connection;
        g_connected_clients.fetch_add(1);
        for (uint16_t type : {zyl::rpc::kClientData, zyl::rpc::kClientConnected,
                              zyl::rpc::kClientDisconnected, zyl::rpc::kClientServerRunDown}) {
          lib.set_handler_proc(connection, type, &CRPCClientW::EventProc, this);
        }
        lib.set_custom_memory_mgmt_funcs(&CRPCClientW::MemAlloc, &CRPCClientW::MemFree);
        onConnect(0);
      }
    }
  }
  if (!isConnected() && m_useException) throw kConnectFailed;
  return isConnected() ? 1 : 0;
}

int CRPCClientW::Disconnect() {
  const zyl::rpc::ClientLibrary& lib = Client();
  uint32_t connection;
  {
    zyl::CAutoSingleLock lock(&m_cs);
    connection = m_connection.exchange(0);
  }
  if (lib.disconnect == nullptr || connection == 0) return 0;
  ConnectionGone();
  // The library waits for a running handler, which needs the section.
  int result = lib.disconnect(connection);
  if (result != 0) {
    zyl::CAutoSingleLock lock(&m_cs);
    onDisconnect(0);
  }
  return result;
}

int CRPCClientW::SendData(uint32_t command, const void* data, int length, void** reply,
                          uint32_t* reply_length) {
  const zyl::rpc::ClientLibrary& lib = Client();
  uint32_t connection = m_connection;
  if (lib.byte_stream_to_server == nullptr || connection == 0) return 0;
  if (length < 0 || (data == nullptr && length != 0)) {
    if (m_useException) throw kSendFailed;
    return 0;
  }
  CallerHeader header{reply != nullptr ? zyl::rpc::kReplyWanted : 0u, command, 0, 1, {0, 0, 0}, 0};
  uint32_t received = 0;
  uint8_t* reply_bytes = reply != nullptr ? static_cast<uint8_t*>(*reply) : nullptr;
  int result = lib.byte_stream_to_server(connection, 1, &header, static_cast<const uint8_t*>(data),
                                         static_cast<uint32_t>(length),
                                         reply != nullptr ? &reply_bytes : nullptr,
                                         reply != nullptr ? &received : nullptr);
  if (reply != nullptr) *reply = reply_bytes;
  m_lastStatus = header.Result;
  if (result != 0 && reply_length != nullptr) *reply_length = received;
  if (result == 0 && m_useException) throw kSendFailed;
  return result;
}

int CRPCClientW::SendString(uint32_t command, const WCHAR* text, BSTR* reply) {
  const WCHAR* body = text != nullptr ? text : u"";
  size_t characters = zyl::platform::WideLength(body);
  void* bytes = nullptr;
  uint32_t size = 0;
  int result = SendData(command | zyl::rpc::kWideText, body, static_cast<int>((characters + 1) * 2),
                        reply != nullptr ? &bytes : nullptr, &size);
  if (result != 0 && reply != nullptr && bytes != nullptr) {
    // The reply text ends at its terminator or at the end of the bytes,
    // whichever comes first.
    const auto* reply_text = static_cast<const WCHAR*>(bytes);
    *reply = SysAllocStringLen(reply_text, static_cast<UINT>(wcsnlen(reply_text, size / 2)));
  }
  if (bytes != nullptr) MemFree(bytes);
  return result;
}

int CRPCClientW::SendAnsiStr(uint32_t command, const char* text, char** reply) {
  const char* body = text != nullptr ? text : "";
  void* bytes = nullptr;
  uint32_t size = 0;
  int result =
      SendData(command | zyl::rpc::kAnsiText, body, static_cast<int>(std::strlen(body) + 1),
               reply != nullptr ? &bytes : nullptr, &size);
  if (reply == nullptr || bytes == nullptr) return result;
  // The caller reads the reply as a C string: one that the server did not
  // terminate within its length gets a terminator.
  if (std::memchr(bytes, 0, size) == nullptr) {
    void* terminated = MemAlloc(size + 1);
    if (terminated != nullptr) {
      std::memcpy(terminated, bytes, size);
      static_cast<char*>(terminated)[size] = 0;
    }
    MemFree(bytes);
    bytes = terminated;
  }
  *reply = static_cast<char*>(bytes);
  return result;
}

HRESULT CRPCClientW::SendCommand(const WCHAR* server, const WCHAR* service, const WCHAR* text,
                                 BSTR* reply) {
  WCHAR program[MAX_PATH + 1] = {};
  GetModuleFileNameW(nullptr, program, MAX_PATH);
  HRESULT result = E_FAIL;
  if (Connect(service, server, program) != 0) {
    try {
      if (SendString(kRemoteCommand, text, reply) != 0) result = m_lastStatus;
    } catch (...) {
      Disconnect();
      throw;
    }
    Disconnect();
  }
  return result;
}

bool CRPCClientW::PingServer(const WCHAR* computer, DWORD timeout_ms) {
  LoadLib();
  if (timeout_ms == 0) return true;
  zyl::rpc::PingByNameExFunc ping = Client().ping_by_name_ex;
  if (ping == nullptr) return false;
  BSTR name = SysAllocString(computer != nullptr ? computer : u"");
  HRESULT hr = ping(name, 15, 20, timeout_ms);
  SysFreeString(name);
  return SUCCEEDED(hr);
}

int CRPCClientW::onConnect(uint32_t) { return 1; }
int CRPCClientW::onDisconnect(uint32_t) { return 1; }
int CRPCClientW::onServerRunDown(uint32_t) { return 1; }
int CRPCClientW::onReceiveData(uint32_t, const void*, uint32_t) { return 1; }

int CRPCClientW::on_CS_CONNECT(uint32_t connection, HandlerRecord*) { return onConnect(connection); }
int CRPCClientW::on_CS_DISCONNECT(uint32_t connection, HandlerRecord*) {
  return onDisconnect(connection);
}

int CRPCClientW::on_CS_C_SERVER_RUNDOWN(uint32_t connection, HandlerRecord*) {
  // The handler already sees the client as not connected.
  const bool was_connected = m_connection.exchange(0) != 0;
  int result = onServerRunDown(connection);
  if (was_connected) ConnectionGone();
  return result;
}

int CRPCClientW::on_CS_C_DATA(uint32_t, HandlerRecord* record) {
  if (record->HeaderHolder == nullptr || *record->HeaderHolder == nullptr ||
      record->DataHolder == nullptr)
    return 0;
  return onReceiveData((*record->HeaderHolder)->Application1, record->DataHolder->Data,
                       record->DataHolder->Length);
}

int CRPCClientW::EventProc(uint32_t connection, HandlerRecord* record) {
  if (record == nullptr || record->Context == 0) return 0;
  auto* self = reinterpret_cast<CRPCClientW*>(record->Context);
  zyl::CAutoSingleLock lock(&self->m_cs);
  try {
    switch (record->Kind) {
      case zyl::rpc::kClientConnected:
        return self->on_CS_CONNECT(connection, record);
      case zyl::rpc::kClientDisconnected:
        return self->on_CS_DISCONNECT(connection, record);
      case zyl::rpc::kClientServerRunDown:
        return self->on_CS_C_SERVER_RUNDOWN(connection, record);
      case zyl::rpc::kClientData:
        return self->on_CS_C_DATA(connection, record);
      default:
        return 0;
    }
  } catch (...) {
    return 0;
  }
}
