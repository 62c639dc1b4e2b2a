// CRPCServerDLL: the RPC service of this process through the RPC server
// library (file "Carrowin.dll", RPCSERVER_ functions bound by name). Connect
// registers the handler procedures and installs the service with the
// protocol sequences named under HKLM "SOFTWARE\HALVORN\OSTLIN\RPC\PROTOCOLS";
// received messages and client events go to the receive callback; SendData
// sends to one client or (client 0xFFFF) to all of them, retrying failed
// sends.
//
// Ownership: the wrapper loads and frees the library itself. Threads: the
// owner calls Connect/Disconnect; the library calls the handler procedure on
// its threads, one delivery at a time (the callback lock); any thread may
// send.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "redundancy/rpc/rpc_base_class.h"

constexpr DWORD kRPCAllClients = 0xFFFF;

class CRPCServerDLL : public CRPCBaseClass {
 public:
  CRPCServerDLL(DWORD protocol_mask, DWORD old_library, const WCHAR* interface_uuid);
  ~CRPCServerDLL() override;

  BOOL Connect() override;
  BOOL Disconnect() override;
  BOOL SetUserBinding() override;
  BOOL SetTraceMode(DWORD window) override { return SetTraceWnd(window); }
  BOOL SetTraceWnd(DWORD window);
  BOOL SendData(const RPCDataRecord* record, DWORD client, int flag) override;
  BOOL IsServer() override { return TRUE; }
  BOOL GetClientText(DWORD client, WCHAR* buffer, DWORD size) override;
  virtual BOOL GetClientInfo(DWORD client, WCHAR* buffer, DWORD size);
  virtual BOOL ReceiveData(DWORD client, const BYTE* data, DWORD length, DWORD kind);

  BOOL IsConnected() const { return connected_; }
  bool IsLoaded() const;

  struct Library;

 private:
  bool Bind();

  BOOL connected_ = FALSE;
  std::unique_ptr<Library> library_;
  std::mutex callback_lock_;
};
