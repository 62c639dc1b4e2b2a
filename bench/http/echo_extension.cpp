// An extension of the web-server host for benchmarks: answers every POST
// with its body (at most 1 MiB) in a response of the same length, keeping
// the connection, so that a plain HTTP client measures the host's own
// round trip.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/webhost/http_extension.h"

#define EXTENSION_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr DWORD kMaxBody = 1u << 20;

DWORD Refuse(EXTENSION_CONTROL_BLOCK* ecb, const char* status) {
  HSE_SEND_HEADER_EX_INFO header{status, "Content-Length: 0\r\n\r\n", 0, 0, FALSE};
  header.cchStatus = static_cast<DWORD>(std::char_traits<char>::length(header.pszStatus));
  header.cchHeader = static_cast<DWORD>(std::char_traits<char>::length(header.pszHeader));
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &header, nullptr, nullptr);
  return HSE_STATUS_ERROR;
}

}  // namespace

EXTENSION_EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO* version) {
  version->dwExtensionVersion = static_cast<DWORD>(HSE_VERSION_MAJOR) << 16 | HSE_VERSION_MINOR;
  const std::string name = "echo";
  name.copy(version->lpszExtensionDesc, name.size());
  version->lpszExtensionDesc[name.size()] = 0;
  return TRUE;
}

EXTENSION_EXPORT DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
  if (ecb->cbTotalBytes > kMaxBody || ecb->cbAvailable > ecb->cbTotalBytes) return Refuse(ecb, "413 Too Large");
  std::vector<BYTE> body(ecb->cbTotalBytes);
  DWORD have = ecb->cbAvailable;
  if (have > 0) std::copy(ecb->lpbData, ecb->lpbData + have, body.begin());
  while (have < body.size()) {
    DWORD size = static_cast<DWORD>(body.size()) - have;
    if (!ecb->ReadClient(ecb->ConnID, body.data() + have, &size) || size == 0) return HSE_STATUS_ERROR;
    have += size;
  }
  const std::string fields = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  HSE_SEND_HEADER_EX_INFO header{"200 OK", fields.c_str(), 6, static_cast<DWORD>(fields.size()), TRUE};
  if (!ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &header, nullptr, nullptr))
    return HSE_STATUS_ERROR;
  DWORD bytes = static_cast<DWORD>(body.size());
  if (bytes > 0 && !ecb->WriteClient(ecb->ConnID, body.data(), &bytes, HSE_IO_SYNC)) return HSE_STATUS_ERROR;
  return HSE_STATUS_SUCCESS_AND_KEEP_CONN;
}

EXTENSION_EXPORT BOOL TerminateExtension(DWORD) { return TRUE; }
