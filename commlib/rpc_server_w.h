// Server side of the RPC wrappers: installs a service on a set of RPC
// protocol sequences and an endpoint through the RPC server library
// ("CARROWIN_x64.DLL", bound by name at first use) and dispatches the
// connects, disconnects, run-downs and messages of clients to virtual
// handlers, whose reply goes back to a client that waits.
//
// An application derives a class and overrides the on* handlers; the RPC
// server library calls them on its own threads while the object's critical
// section is held. Replies that a handler hands out are MemAlloc blocks; the
// library takes them over. While a data handler runs, m_pStatus points at the
// status word that goes back to the client. A derived class stops the server
// in its own destructor, so that no handler runs into a half-destroyed object.
//
// Threads: startServer and stopServer on any thread, not concurrently with
// each other.
#pragma once

#include <cstdint>

#include "commlib/rpc_library_api.h"
#include "common/critical_section.h"
#include "platform/base/types.h"

class CRPCServerW {
 public:
  static constexpr int kMaxProtocols = 32;
  static constexpr int kMaxProtocolChars = 47;

  CRPCServerW();
  // Copies the state (status pointer, service handle, started flag,
  // protocol strings); the copy has its own section and string table.
  CRPCServerW(const CRPCServerW& other);
  CRPCServerW& operator=(const CRPCServerW& other);
  virtual ~CRPCServerW();

  // Installs the service on `endpoint` with the protocol sequences of
  // `protocol_mask` (0: those named under the registry's PROTOCOLS key);
  // true when started.
  virtual bool startServer(const WCHAR* endpoint, uint32_t protocol_mask);
  virtual bool stopServer();

  virtual int onReceiveData(uint16_t client, uint32_t command, const void* data, uint32_t length,
                            void** reply, uint32_t* reply_length);
  virtual int onReceiveString(uint16_t client, uint32_t command, BSTR text, BSTR* reply);
  virtual int onReceiveAnsiStr(uint16_t client, uint32_t command, const char* text, char** reply);
  virtual int onClientConnected(uint16_t client);
  virtual int onClientDisconnected(uint16_t client);
  virtual int onClientRunDown(uint16_t client);

  int on_CS_CONNECT(uint16_t client);
  int on_CS_DISCONNECT(uint16_t client);
  int on_CS_S_CLIENT_RUNDOWN(uint16_t client);
  int on_CS_S_DATA(uint16_t client, HandlerRecord* record);

  static bool isLibLoaded();
  bool isStarted() const { return m_started != 0; }
  uint16_t serviceHandle() const { return m_service; }

  static void* MemAlloc(uint32_t size);
  static void MemFree(void* block);

 protected:
  static bool LoadLib();
  // The library's procedure for every event kind (a ServiceProc).
  static uint32_t EventProc(uint16_t client, HandlerRecord* record);
  int EnumProtocols(uint32_t mask);
  int EnumRegistryProtocols(const WCHAR* key_path);
  bool Install(const WCHAR* endpoint, int count);

  zyl::CCriticalSection m_cs;
  int32_t* m_pStatus = nullptr;
  uint16_t m_service = 0;
  uint32_t m_started = 0;
  WCHAR m_protocols[kMaxProtocols][kMaxProtocolChars + 1] = {};
  const WCHAR* m_protocolTable[kMaxProtocols] = {};
};
