// The ANSI twin of CRPCClientW: the same client, with ANSI service, server
// and client names (converted to UTF-16 with the thread's ANSI code page).
// The text of SendString and SendCommand and the reply of SendString stay
// UTF-16. Ownership and threads as CRPCClientW.
#pragma once

#include "commlib/rpc_client_w.h"

class CRPCClientA : public CRPCClientW {
 public:
  using CRPCClientW::Connect;
  using CRPCClientW::PingServer;
  using CRPCClientW::SendCommand;

  // 0 (or the int 10 with exceptions on) also for names that are not valid
  // text in the ANSI code page.
  virtual int Connect(const char* service, const char* server, const char* client_name);
  virtual HRESULT SendCommand(const char* server, const char* service, const WCHAR* text,
                              BSTR* reply);
  static bool PingServer(const char* computer, DWORD timeout_ms);
};
