// The ANSI twin of CRPCServerW: the same server, with an ANSI endpoint
// (converted to UTF-16 with the thread's ANSI code page). Ownership and
// threads as CRPCServerW.
#pragma once

#include "commlib/rpc_server_w.h"

class CRPCServerA : public CRPCServerW {
 public:
  using CRPCServerW::startServer;

  // False also for an endpoint that is not valid text in the ANSI code page.
  virtual bool startServer(const char* endpoint, uint32_t protocol_mask);
};
