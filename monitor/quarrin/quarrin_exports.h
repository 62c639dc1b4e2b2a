// The exports of the remote-services library (libQuarrin.so, loaded by name
// as "Quarrin.dll"): the type-server entry of TYPE_REMOTECALL and
// "OstlinProject", the setup's type registration, discovery commands,
// remote commands and remote file copies, and an XML helper. Every export
// returns an HRESULT, never throws, and hands out BSTRs that the caller
// frees; a reply is written only on success.
#pragma once

#include <cstdint>

#include "platform/base/types.h"

#define QUARRIN_API extern "C" __attribute__((visibility("default")))

// Progress of RemoteCopyFile: (10, 0) at the start, (11, bytes so far) after
// each piece, (12, total) at the end; a result of 1 stops the copy.
using QuarrinCopyCallback = int32_t (*)(uint32_t code, uint32_t value);

QUARRIN_API HRESULT talkByBSTR(BSTR command, BSTR* reply);
QUARRIN_API HRESULT DllInstall(BOOL install, const WCHAR* command_line);
QUARRIN_API HRESULT DiscoverCommand(const WCHAR* command, BSTR* reply);
QUARRIN_API HRESULT GetXMLSubText(const WCHAR* xml, const WCHAR* name, BSTR* text);
QUARRIN_API HRESULT CheckPermission(void* a, void* b, void* c, void* d);
QUARRIN_API HRESULT RemoteCommand(const WCHAR* command, BSTR* reply);
QUARRIN_API HRESULT RemoteCallProc(const WCHAR* command, BSTR* reply);
QUARRIN_API HRESULT RemoteCopyFile(const WCHAR* order, QuarrinCopyCallback callback);
// Older agents' telegrams and this computer's join and leave in their
// format; S_FALSE (nothing done) unless the Discovery setting
// "V60Compatibilty" is set.
QUARRIN_API HRESULT interpretV60Telegram(const char* telegram, void* unused);
QUARRIN_API HRESULT doCompatibility(const WCHAR* record, BSTR* telegram);
