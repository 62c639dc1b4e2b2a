// Client side of the RPC wrappers: connects to a named service on a server
// computer through the RPC client library ("BRANDOCK_x64.DLL", bound by name
// at first use), sends binary data, wide or ANSI text with or without
// waiting for the reply, sends one remote command in a single call, and pings
// a computer through the ping library ("Plonder_x64.DLL").
//
// An application derives a class and overrides the on* handlers; the RPC
// client library calls them on its own threads while the object's critical
// section is held. The object owns its connection handle; replies handed out
// by SendData and SendAnsiStr are MemAlloc blocks that the caller frees with
// MemFree. A derived class disconnects in its own destructor, so that no
// handler runs into a half-destroyed object.
//
// Threads: Connect, Disconnect and the Send functions may be called on any
// thread; SendData takes no lock and may run beside a handler. Disconnect
// does not hold the critical section while the library ends the connection,
// which waits for a running handler.
#pragma once

#include <atomic>
#include <cstdint>

#include "commlib/rpc_library_api.h"
#include "common/critical_section.h"
#include "platform/base/types.h"

class CRPCClientW {
 public:
  CRPCClientW();
  // Copies the state (last status, connection handle, exception switch); the
  // copy has its own critical section.
  CRPCClientW(const CRPCClientW& other);
  CRPCClientW& operator=(const CRPCClientW& other);
  virtual ~CRPCClientW();

  // Connects to `service` (the endpoint) on `server` as `client_name`;
  // nonzero when connected. Throws the int 10 on failure when exceptions
  // are on.
  virtual int Connect(const WCHAR* service, const WCHAR* server, const WCHAR* client_name);
  // The library's result (0 when nothing was done).
  virtual int Disconnect();
  // Sends `command` with `data`; waits for the reply when `reply` is given
  // (the reply is a MemAlloc block, its length goes to *reply_length).
  // Nonzero on success; throws the int 11 on failure when exceptions are on.
  virtual int SendData(uint32_t command, const void* data, int length, void** reply,
                       uint32_t* reply_length);
  // Sends UTF-16 text; a wanted reply becomes a new BSTR in *reply.
  virtual int SendString(uint32_t command, const WCHAR* text, BSTR* reply);
  // Sends ANSI text; a wanted reply is a MemAlloc block (free with MemFree).
  virtual int SendAnsiStr(uint32_t command, const char* text, char** reply);
  // Connects, sends `text` as command 777 and disconnects: the server's
  // status, or E_FAIL when connecting or sending failed.
  virtual HRESULT SendCommand(const WCHAR* server, const WCHAR* service, const WCHAR* text,
                              BSTR* reply);

  virtual int onConnect(uint32_t connection);
  virtual int onDisconnect(uint32_t connection);
  virtual int onServerRunDown(uint32_t connection);
  // Data the server sends unasked.
  virtual int onReceiveData(uint32_t command, const void* data, uint32_t length);

  int on_CS_CONNECT(uint32_t connection, HandlerRecord* record);
  int on_CS_DISCONNECT(uint32_t connection, HandlerRecord* record);
  int on_CS_C_SERVER_RUNDOWN(uint32_t connection, HandlerRecord* record);
  int on_CS_C_DATA(uint32_t connection, HandlerRecord* record);

  // True when `computer` answers a ping within `timeout_ms` (0: true at once).
  static bool PingServer(const WCHAR* computer, DWORD timeout_ms);
  static bool LoadLib();
  static bool FreeLib();
  static bool isLibLoaded();
  bool isConnected() const { return m_connection != 0; }
  void useException(bool on) { m_useException = on; }
  HRESULT lastStatus() const { return m_lastStatus; }

  static void* MemAlloc(uint32_t size);
  static void MemFree(void* block);

 protected:
  // The library's procedure for every event kind (a HandlerProc).
  static int EventProc(uint32_t connection, HandlerRecord* record);

  zyl::CCriticalSection m_cs;
  HRESULT m_lastStatus = 0;
  std::atomic<uint32_t> m_connection{0};
  bool m_useException = false;
};
