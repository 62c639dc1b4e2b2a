// The web bridge's request dispatch and its replies.
//
// DispatchRequest: a GET whose query holds "Connect1" opens (or, with
// "ID=" and a session id, resumes) a session on a long-running response; a
// POST with "ID=" carries one PDU of client messages for the provider;
// everything else gets 405. POST bodies are accepted only up to
// MaxPostBytes (413 beyond) and only as far as they really arrived.
//
// Threads: the pool's workers or the web server's threads; no state of
// its own beyond the KeepConnection flag and MaxPostBytes read at start.
#pragma once

#include "platform/base/types.h"
#include "platform/webhost/http_extension.h"

namespace nesbrin {

// Reads KeepConnection and MaxPostBytes (when the extension starts).
void ReadDispatchSettings();
DWORD DispatchRequest(EXTENSION_CONTROL_BLOCK* ecb);

DWORD SendErrorReply(EXTENSION_CONTROL_BLOCK* ecb, const char* status, const char* text);
DWORD SendOkReply(EXTENSION_CONTROL_BLOCK* ecb, const char* body, DWORD length);
DWORD SendKeepAliveReply(EXTENSION_CONTROL_BLOCK* ecb);
DWORD SendPduReply(EXTENSION_CONTROL_BLOCK* ecb, int32_t code, int32_t result);
// Whether the request came from this computer (a loopback address).
bool IsLocalClient(EXTENSION_CONTROL_BLOCK* ecb);

}  // namespace nesbrin
