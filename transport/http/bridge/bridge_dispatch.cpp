#include "transport/http/bridge/bridge_dispatch.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "transport/http/bridge/bridge_settings.h"
#include "transport/http/bridge/http_bridge_server.h"
#include "transport/http/bridge/pal_access.h"
#include "transport/http/client/diagnosis_hook.h"
#include "transport/http/pdu/http_pdu.h"
#include "transport/http/pdu/parameter_stream.h"

namespace nesbrin {

namespace {

using haskel::kError;
using haskel::Trace;

std::atomic<bool> g_keep_connection{true};
// Read when the extension starts: not once per POST.
std::atomic<DWORD> g_max_post_bytes{0};

constexpr const char* kNotAllowed = "405 Service Unavailable";
constexpr const char* kInvalidConnect = "Invalid Connect attempt.\r\n";

DWORD SendHeader(EXTENSION_CONTROL_BLOCK* ecb, const char* status, const std::string& header, bool keep) {
  HSE_SEND_HEADER_EX_INFO info{};
  info.pszStatus = status;
  info.pszHeader = header.c_str();
  info.cchStatus = static_cast<DWORD>(std::strlen(status));
  info.cchHeader = static_cast<DWORD>(header.size());
  info.fKeepConn = keep ? TRUE : FALSE;
  return ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &info, nullptr, nullptr)
             ? HSE_STATUS_SUCCESS
             : HSE_STATUS_ERROR;
}

DWORD WriteSync(EXTENSION_CONTROL_BLOCK* ecb, const void* data, DWORD length, DWORD flags = HSE_IO_SYNC) {
  DWORD bytes = length;
  return ecb->WriteClient(ecb->ConnID, const_cast<void*>(data), &bytes, flags) ? HSE_STATUS_SUCCESS : HSE_STATUS_ERROR;
}

// The server handle of the session id that follows "ID=" in `query`, or 0.
LONG ParseSessionId(const std::string& query) {
  const size_t at = query.find("ID");
  if (at == std::string::npos || query.size() < at + 3 + 32) return 0;
  CPAL::SessionId id{};
  if (!HttpPdu::ParseSessionText(query.substr(at + 3, 32), id.data())) return 0;
  return CPAL::Get().GetSessionID(id);
}

// Sends the long response's head; returns its Content-Length.
DWORD SendStreamHeader(EXTENSION_CONTROL_BLOCK* ecb) {
  const DWORD length = ReadStreamLength();
  BOOL flush = TRUE;
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SET_FLUSH_FLAG, reinterpret_cast<void*>(static_cast<intptr_t>(flush)),
                             nullptr, nullptr);
  SendHeader(ecb, "200 OK",
             "Content-Length: " + std::to_string(length) +
                 "\r\nExpires:\t-1\r\nContent-Type: binary/OstlinWC\r\n\r\n",
             true);
  return length;
}

// Reads the whole announced body of a POST into `body`; false when it did
// not arrive whole.
bool ReadBody(EXTENSION_CONTROL_BLOCK* ecb, BYTE* body, DWORD total) {
  DWORD have = std::min(ecb->cbAvailable, total);
  if (have > 0) std::memcpy(body, ecb->lpbData, have);
  while (have < total) {
    DWORD chunk = total - have;
    if (!ecb->ReadClient(ecb->ConnID, body + have, &chunk)) {
      Trace(kError, 1, "HttpExtensionProc::OnPostSession: Error, only %d of %d bytes read!", static_cast<int>(have),
            static_cast<int>(total));
      return false;
    }
    if (chunk == 0) {
      Trace(kError, 1, "HttpExtensionProc::OnPostSession: Error, only %d of %d bytes read!", static_cast<int>(have),
            static_cast<int>(total));
      return false;
    }
    have += chunk;
  }
  return true;
}

DWORD OnPostSession(EXTENSION_CONTROL_BLOCK* ecb, LONG handle) {
  const DWORD total = ecb->cbTotalBytes;
  DWORD most = g_max_post_bytes.load();
  if (most == 0) {
    most = ReadMaxPostBytes();
    g_max_post_bytes = most;
  }
  if (total > most) {
    Trace(kError, 1, "HttpExtensionProc::OnPostSession: body of %u bytes refused, at most %u are accepted",
          static_cast<unsigned>(total), static_cast<unsigned>(most));
    SendErrorReply(ecb, "413 Request Entity Too Large", "Request body too large\r\n");
    return HSE_STATUS_ERROR;
  }
  HRESULT hr = S_OK;
  BYTE* block = static_cast<BYTE*>(std::malloc(static_cast<size_t>(total) + 1));
  if (!block) {
    Trace(kError, 1, "HttpExtensionProc::OnPostSession: Out of memory");
    SendErrorReply(ecb, kNotAllowed, "Out of memory\r\n");
    return HSE_STATUS_ERROR;
  }
  if (!ReadBody(ecb, block, total)) hr = E_UNEXPECTED;
  // The stream owns the block from here on.
  std::unique_ptr<CParameterStream> pdu;
  if (SUCCEEDED(hr) && total < HttpPdu::kHeaderSize) hr = E_UNEXPECTED;
  if (SUCCEEDED(hr)) {
    pdu.reset(new (std::nothrow) CParameterStream(block, total));
    block = nullptr;
    if (!pdu) hr = E_OUTOFMEMORY;
  }
  if (block) std::free(block);
  if (SUCCEEDED(hr) && !pdu->CheckHeaderCrc()) {
    Trace(kError, 1, "HttpExtensionProc::OnPostSession: ERROR, Invalid Header CRC.");
    hr = E_UNEXPECTED;
  }
  if (SUCCEEDED(hr) && pdu->GetBodyLength() > total - HttpPdu::kHeaderSize) hr = E_UNEXPECTED;
  if (SUCCEEDED(hr) && !CPAL::Get().Acquire()) {
    Trace(kError, 1, "HttpExtensionProc::OnPostSession: Can not access WebPAL)");
    hr = E_FAIL;
  }
  if (SUCCEEDED(hr)) {
    const int32_t code = pdu->GetCode();
    const DWORD count = pdu->GetMessageCount();
    if (count < 1) {
      hr = CPAL::Get().Receive(handle, code, 0, nullptr);
      if (code == -2) CPAL::Get().RemoveSessionIDs(handle);
    } else {
      BYTE* body = pdu->GetBody();
      if (!body) {
        hr = E_OUTOFMEMORY;
      } else {
        const bool whole = HttpPdu::WalkEntries(body, pdu->GetBodyLength(), count, [&](const BYTE* data, DWORD length) {
          hr = CPAL::Get().Receive(handle, code, static_cast<LONG>(length), data);
          if (code == -2) CPAL::Get().RemoveSessionIDs(handle);
          return SUCCEEDED(hr);
        });
        if (!whole && SUCCEEDED(hr)) hr = E_UNEXPECTED;
        pdu->ReleaseBody();
      }
    }
  }
  if (SUCCEEDED(hr)) return g_keep_connection ? SendKeepAliveReply(ecb) : SendOkReply(ecb, nullptr, 0);
  Trace(kError, 1, "HttpExtensionProc::OnPostSession: reports error 0x%08X", static_cast<unsigned>(hr));
  SendErrorReply(ecb, kNotAllowed, "OnPostSession failed.\r\n");
  return HSE_STATUS_ERROR;
}

}  // namespace

void ReadDispatchSettings() {
  g_keep_connection = ReadKeepConnection();
  g_max_post_bytes = ReadMaxPostBytes();
}

DWORD SendErrorReply(EXTENSION_CONTROL_BLOCK* ecb, const char* status, const char* text) {
  std::string header = std::strlen(text) > 1013 ? std::string("Error: 'pszErrorMsg' too long!\r\n")
                                                 : "Error: " + std::string(text) + "\r\n";
  return SendHeader(ecb, status, header, false);
}

DWORD SendOkReply(EXTENSION_CONTROL_BLOCK* ecb, const char* body, DWORD length) {
  if (SendHeader(ecb, "200 OK", "Content-Type: text/html\r\n\r\n", false) != HSE_STATUS_SUCCESS)
    return HSE_STATUS_ERROR;
  if (body && length > 0) return WriteSync(ecb, body, length);
  return HSE_STATUS_SUCCESS;
}

DWORD SendKeepAliveReply(EXTENSION_CONTROL_BLOCK* ecb) {
  // The body follows the header text: the web server sends both at once,
  // with no write of its own to wait for.
  static const std::string kReply = "Content-Type: text/plain\r\nContent-Length: 10\r\n\r\nKeep-Alive";
  return SendHeader(ecb, "200 OK", kReply, true) == HSE_STATUS_SUCCESS ? HSE_STATUS_SUCCESS_AND_KEEP_CONN
                                                                         : HSE_STATUS_ERROR;
}

DWORD SendPduReply(EXTENSION_CONTROL_BLOCK* ecb, int32_t code, int32_t result) {
  CParameterStream pdu;
  pdu.SetCode(code);
  pdu.SetResult(result);
  pdu.StampHeaderCrc();
  const DWORD size = pdu.GetTotalLength();
  BYTE* block = pdu.GetHeader(true);
  const DWORD status = block ? WriteSync(ecb, block, size) : HSE_STATUS_ERROR;
  pdu.ReleaseHeader();
  return status;
}

bool IsLocalClient(EXTENSION_CONTROL_BLOCK* ecb) {
  char address[64] = {};
  DWORD size = sizeof address;
  if (!ecb->GetServerVariable(ecb->ConnID, const_cast<char*>("REMOTE_ADDR"), address, &size)) return false;
  const std::string a = address;
  return a.rfind("127.", 0) == 0 || a == "::1";
}

DWORD DispatchRequest(EXTENSION_CONTROL_BLOCK* ecb) {
  const std::string method = ecb->lpszMethod ? ecb->lpszMethod : "";
  const std::string query = ecb->lpszQueryString ? ecb->lpszQueryString : "";
  if (method == "GET" && query.find("Connect1") != std::string::npos) {
    LONG handle = 0;
    if (query.find("ID") != std::string::npos) {
      handle = ParseSessionId(query);
      if (handle == 0) {
        SendErrorReply(ecb, kNotAllowed, kInvalidConnect);
        return HSE_STATUS_ERROR;
      }
    }
    const DWORD length = SendStreamHeader(ecb);
    CHttpBridgeServer* bridge = CHttpBridgeServer::CreateBridge(ecb, handle, length);
    if (!bridge) {
      SendPduReply(ecb, HttpPdu::kServerDown, static_cast<int32_t>(E_ABORT));
      return HSE_STATUS_ERROR;
    }
    bridge->Release();
    return HSE_STATUS_PENDING;
  }
  if (method == "POST" && query.find("ID") != std::string::npos) {
    const LONG handle = ParseSessionId(query);
    if (handle != 0) return OnPostSession(ecb, handle);
  }
  SendErrorReply(ecb, kNotAllowed, kInvalidConnect);
  return HSE_STATUS_ERROR;
}

}  // namespace nesbrin
