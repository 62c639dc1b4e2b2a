// CPALConnectionRequest: the GET that opens a session or, on the bridge's
// request, a further receive of it. Its path is "ZylWebBridge/Nesbrin.dll?Connect1",
// followed by "?ID=" and the session text for a further receive. Execute
// sends it without a body; the response stays open and is read by its
// CDataReceive. One per receive; used by that receive's thread.
#pragma once

#include "transport/http/client/http_request.h"

class CPALConnectionRequest : public CHttpRequest {
 public:
  CPALConnectionRequest(CHttpConnection* connection, bool resume)
      : CHttpRequest(connection, "GET", MakePath(connection, resume), false) {}
  bool Execute() override { return Send(nullptr, 0); }

 private:
  static std::string MakePath(CHttpConnection* connection, bool resume) {
    std::string path = "ZylWebBridge/Nesbrin.dll?Connect1";
    if (resume) path += "?ID=" + connection->GetSessionText();
    return path;
  }
};
