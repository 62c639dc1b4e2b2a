// The web server's extension interface, as the web-server host program
// (zylwebhost) offers it and extension libraries use it.
//
// An extension exports GetExtensionVersion (called once after loading;
// FALSE makes the host refuse to start with it), HttpExtensionProc (called
// once per request with the request's control block) and
// TerminateExtension (called once before unloading). The control block
// (EXTENSION_CONTROL_BLOCK) carries the request's method, query, announced
// body length and the first body bytes, and the server's functions for the
// request: server variables, reads of the rest of the body, synchronous and
// asynchronous writes of the response, and support functions (response
// header, completion routine, hand-back of the request).
//
// Ownership: the host owns the control block; it stays valid until the
// extension hands it back (HSE_REQ_DONE_WITH_SESSION, or a status other
// than HSE_STATUS_PENDING from HttpExtensionProc). Buffers given to the
// server functions belong to the caller; an asynchronous write copies its
// bytes before it returns and calls the completion routine once they went
// to the connection (error 0) or could not (a Win32 error).
//
// Threads: HttpExtensionProc comes on host threads (one per request);
// completion routines on the host's completion thread, one at a time; the
// server functions may be called from any thread.
#pragma once

#include "platform/base/types.h"

using HCONN = void*;

#define HSE_VERSION_MAJOR 8
#define HSE_VERSION_MINOR 0
#define HSE_MAX_EXT_DLL_NAME_LEN 256

#define HSE_STATUS_SUCCESS 1u
#define HSE_STATUS_SUCCESS_AND_KEEP_CONN 2u
#define HSE_STATUS_PENDING 3u
#define HSE_STATUS_ERROR 4u

// Support-function requests.
#define HSE_REQ_DONE_WITH_SESSION 4u
#define HSE_REQ_IO_COMPLETION 1005u
#define HSE_REQ_GET_IMPERSONATION_TOKEN 1011u
#define HSE_REQ_SEND_RESPONSE_HEADER_EX 1016u
#define HSE_REQ_CLOSE_CONNECTION 1017u
#define HSE_REQ_SET_FLUSH_FLAG 1043u

// WriteClient flags.
#define HSE_IO_SYNC 0x00000001u
#define HSE_IO_ASYNC 0x00000002u
#define HSE_IO_NODELAY 0x00001000u

#define HSE_TERM_MUST_UNLOAD 0x00000001u

struct HSE_VERSION_INFO {
  DWORD dwExtensionVersion;
  CHAR lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN];
};

struct EXTENSION_CONTROL_BLOCK {
  DWORD cbSize;
  DWORD dwVersion;
  HCONN ConnID;
  DWORD dwHttpStatusCode;
  CHAR lpszLogData[80];
  LPSTR lpszMethod;
  LPSTR lpszQueryString;
  LPSTR lpszPathInfo;
  LPSTR lpszPathTranslated;
  DWORD cbTotalBytes;  // announced body length (0xFFFFFFFF: 4 GB or more)
  DWORD cbAvailable;   // bytes at lpbData
  LPBYTE lpbData;
  LPSTR lpszContentType;
  BOOL (*GetServerVariable)(HCONN conn, LPSTR name, LPVOID buffer, LPDWORD size);
  BOOL (*WriteClient)(HCONN conn, LPVOID buffer, LPDWORD bytes, DWORD flags);
  BOOL (*ReadClient)(HCONN conn, LPVOID buffer, LPDWORD size);
  BOOL (*ServerSupportFunction)(HCONN conn, DWORD request, LPVOID buffer, LPDWORD size, LPDWORD data_type);
};

struct HSE_SEND_HEADER_EX_INFO {
  LPCSTR pszStatus;  // "200 OK"
  LPCSTR pszHeader;  // header lines, each ending "\r\n", and a final "\r\n"
  DWORD cchStatus;
  DWORD cchHeader;
  BOOL fKeepConn;
};

using PFN_HSE_IO_COMPLETION = void (*)(EXTENSION_CONTROL_BLOCK* ecb, PVOID context, DWORD bytes, DWORD error);

using PFN_GETEXTENSIONVERSION = BOOL (*)(HSE_VERSION_INFO* version);
using PFN_HTTPEXTENSIONPROC = DWORD (*)(EXTENSION_CONTROL_BLOCK* ecb);
using PFN_TERMINATEEXTENSION = BOOL (*)(DWORD flags);
