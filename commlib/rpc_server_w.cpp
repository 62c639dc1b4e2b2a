#include "commlib/rpc_server_w.h"

#include <cstdlib>
#include <cstring>

#include "commlib/rpc_libraries.h"
#include "common/auto_single_lock.h"
#include "platform/base/errors.h"
#include "platform/base/wide_string.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"

using zyl::rpc::Server;

namespace {

const WCHAR* const kProtocolNames[] = {
    u"ncacn_ip_tcp", u"ncacn_nb_tcp",  u"ncacn_nb_ipx", u"ncacn_nb_nb", u"ncacn_np",
    u"ncacn_spx",    u"ncacn_dnet_sp", u"ncacn_ip_udp", u"ncadg_ipx",   u"ncalrpc"};
constexpr const WCHAR* kProtocolsKey = u"SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\RPC\\PROTOCOLS";

}  // namespace

CRPCServerW::CRPCServerW() {
  for (int i = 0; i < kMaxProtocols; ++i) m_protocolTable[i] = m_protocols[i];
}

CRPCServerW::CRPCServerW(const CRPCServerW& other) : CRPCServerW() { *this = other; }

CRPCServerW& CRPCServerW::operator=(const CRPCServerW& other) {
  m_pStatus = other.m_pStatus;
  m_service = other.m_service;
  m_started = other.m_started;
  std::memcpy(m_protocols, other.m_protocols, sizeof(m_protocols));
  return *this;
}

CRPCServerW::~CRPCServerW() {
  if (isStarted()) CRPCServerW::stopServer();
}

bool CRPCServerW::LoadLib() { return zyl::rpc::LoadServerLibrary(); }
bool CRPCServerW::isLibLoaded() { return Server().install_rpc_service_ex != nullptr; }

void* CRPCServerW::MemAlloc(uint32_t size) { return size == 0 ? nullptr : std::malloc(size); }
void CRPCServerW::MemFree(void* block) { std::free(block); }

int CRPCServerW::EnumProtocols(uint32_t mask) {
  int count = 0;
  for (int bit = 0; bit < 32; ++bit) {
    if ((mask & (1u << bit)) == 0 || bit >= static_cast<int>(std::size(kProtocolNames))) continue;
    const WCHAR* name = kProtocolNames[bit];
    size_t n = 0;
    while (name[n] != 0) {
      m_protocols[count][n] = name[n];
      ++n;
    }
    m_protocols[count][n] = 0;
    ++count;
  }
  return count;
}

int CRPCServerW::EnumRegistryProtocols(const WCHAR* key_path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_path, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  int count = 0;
  for (DWORD index = 0; count < kMaxProtocols; ++index) {
    DWORD chars = kMaxProtocolChars + 1;
    LSTATUS status =
        RegEnumValueW(key, index, m_protocols[count], &chars, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status == ERROR_MORE_DATA) continue;  // a name too long for a protocol sequence is skipped
    if (status != ERROR_SUCCESS) break;
    m_protocols[count][chars] = 0;
    ++count;
  }
  RegCloseKey(key);
  return count;
}

bool CRPCServerW::Install(const WCHAR* endpoint, int count) {
  if (count == 0) return false;
  const zyl::rpc::ServerLibrary& lib = Server();
  // The endpoint text goes where the library reads the service's name; the
  // endpoint and security fields stay empty.
  RpcServiceDescription description{};
  description.ProtocolList = m_protocolTable;
  description.ProtocolCount = static_cast<uint32_t>(count);
  description.ServiceUuid = endpoint;
  description.MinimumCalls = 5;
  description.MaximumCalls = 20;
  uint16_t service = 0;
  if (lib.install_rpc_service_ex(&description, &service) != 0) return false;
  m_service = service;
  for (uint16_t type : {zyl::rpc::kServerData, zyl::rpc::kServerClientConnected,
                        zyl::rpc::kServerClientDisconnected, zyl::rpc::kServerClientRunDown}) {
    lib.set_new_proc_handler_ex(service, type, &CRPCServerW::EventProc, this);
  }
  lib.set_custom_memory_mgmt_funcs_ex(service, &CRPCServerW::MemAlloc, &CRPCServerW::MemFree);
  m_started = 1;
  return true;
}

bool CRPCServerW::startServer(const WCHAR* endpoint, uint32_t protocol_mask) {
  if (!LoadLib() || isStarted()) return isStarted();
  int count =
      protocol_mask != 0 ? EnumProtocols(protocol_mask) : EnumRegistryProtocols(kProtocolsKey);
  Install(endpoint, count);
  return isStarted();
}

bool CRPCServerW::stopServer() {
  const zyl::rpc::ServerLibrary& lib = Server();
  if (lib.remove_rpc_service_ex == nullptr || !isStarted()) return false;
  uint32_t result = lib.remove_rpc_service_ex(m_service);
  m_started = 0;
  m_service = 0;
  return result == 0;
}

int CRPCServerW::onReceiveData(uint16_t, uint32_t, const void*, uint32_t, void**, uint32_t*) {
  return 1;
}
int CRPCServerW::onReceiveString(uint16_t, uint32_t, BSTR, BSTR*) { return 1; }
int CRPCServerW::onReceiveAnsiStr(uint16_t, uint32_t, const char*, char**) { return 1; }
int CRPCServerW::onClientConnected(uint16_t) { return 1; }
int CRPCServerW::onClientDisconnected(uint16_t) { return 1; }
int CRPCServerW::onClientRunDown(uint16_t) { return 1; }

int CRPCServerW::on_CS_CONNECT(uint16_t client) { return onClientConnected(client); }
int CRPCServerW::on_CS_DISCONNECT(uint16_t client) { return onClientDisconnected(client); }
int CRPCServerW::on_CS_S_CLIENT_RUNDOWN(uint16_t client) { return onClientRunDown(client); }

int CRPCServerW::on_CS_S_DATA(uint16_t client, HandlerRecord* record) {
  if (record->HeaderHolder == nullptr || *record->HeaderHolder == nullptr ||
      record->DataHolder == nullptr)
    return 0;
  CallerHeader* header = *record->HeaderHolder;
  bool reply_wanted = header->Application0 == zyl::rpc::kReplyWanted;
  uint32_t command = header->Application1;
  const void* data = record->DataHolder->Data;
  uint32_t length = data != nullptr ? record->DataHolder->Length : 0;
  m_pStatus = &header->Result;
  uint32_t plain = command & ~(zyl::rpc::kAnsiText | zyl::rpc::kWideText);

  void* reply = nullptr;
  uint32_t reply_length = 0;
  int result;
  if ((command & zyl::rpc::kAnsiText) != 0) {
    // The text ends at its terminator or at the end of the message.
    const char* text = static_cast<const char*>(data);
    char* copy = nullptr;
    if (length == 0 || std::memchr(data, 0, length) == nullptr) {
      copy = static_cast<char*>(std::malloc(length + 1));
      if (copy == nullptr) {
        header->Result = E_OUTOFMEMORY;
        m_pStatus = nullptr;
        return 0;
      }
      if (length != 0) std::memcpy(copy, data, length);
      copy[length] = 0;
      text = copy;
    }
    char* answer = nullptr;
    result = onReceiveAnsiStr(client, plain, text, &answer);
    std::free(copy);
    if (answer != nullptr) {
      if (result != 0) {
        reply = answer;
        reply_length = static_cast<uint32_t>(std::strlen(answer) + 1);
      } else {
        MemFree(answer);
      }
    }
  } else if ((command & zyl::rpc::kWideText) != 0) {
    const auto* text = static_cast<const WCHAR*>(data);
    // The text ends at its terminator or at the end of the message.
    BSTR received = SysAllocStringLen(text, static_cast<UINT>(wcsnlen(text, length / 2)));
    BSTR answer = SysAllocString(u"");
    result = onReceiveString(client, plain, received, &answer);
    if (result != 0 && answer != nullptr && reply_wanted) {
      uint32_t size = (SysStringLen(answer) + 1) * 2;
      reply = MemAlloc(size);
      if (reply != nullptr) {
        std::memcpy(reply, answer, size);
        reply_length = size;
      } else {
        header->Result = E_OUTOFMEMORY;
      }
    }
    SysFreeString(received);
    SysFreeString(answer);
  } else {
    result = onReceiveData(client, plain, data, length, &reply, &reply_length);
  }

  if (reply != nullptr) {
    auto* block = static_cast<ResultBlock*>(MemAlloc(sizeof(ResultBlock)));
    if (block != nullptr && record->ResultHolder != nullptr) {
      std::memset(block, 0, sizeof(ResultBlock));
      block->Length = reply_length;
      block->Data = static_cast<BYTE*>(reply);
      *record->ResultHolder = block;
    } else {
      MemFree(block);
      MemFree(reply);
      header->Result = E_OUTOFMEMORY;
    }
  }
  m_pStatus = nullptr;
  return result;
}

uint32_t CRPCServerW::EventProc(uint16_t client, HandlerRecord* record) {
  if (record == nullptr || record->Context == 0) return 0;
  auto* self = reinterpret_cast<CRPCServerW*>(record->Context);
  zyl::CAutoSingleLock lock(&self->m_cs);
  try {
    switch (record->Kind) {
      case zyl::rpc::kServerClientConnected:
        return static_cast<uint32_t>(self->on_CS_CONNECT(client));
      case zyl::rpc::kServerClientDisconnected:
        return static_cast<uint32_t>(self->on_CS_DISCONNECT(client));
      case zyl::rpc::kServerClientRunDown:
        return static_cast<uint32_t>(self->on_CS_S_CLIENT_RUNDOWN(client));
      case zyl::rpc::kServerData:
        return static_cast<uint32_t>(self->on_CS_S_DATA(client, record));
      default:
        return 0;
    }
  } catch (...) {
    self->m_pStatus = nullptr;
    return 0;
  }
}
