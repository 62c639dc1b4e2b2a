// Ketterly: the central communication information of a computer. Exported
// functions (bound by name) of its two tables: the server map of a client
// computer (KetterlyC_) and the client map of a server computer (KetterlyS_),
// the change callbacks, and the display names of service GUIDs. Strings are
// UTF-16 and zero-terminated; arrays come from CoTaskMemAlloc and BSTRs from
// SysAllocString, and the caller frees them. Any thread of any process.
#pragma once

#include <cstdint>

#include "central/info/ketterly_c_server.h"
#include "central/info/ketterly_s_client.h"
#include "platform/base/types.h"
#include "platform/oleaut/bstr.h"

// Called with (registration handle, XML text, context); the text belongs to
// the library and is freed when the function returns.
using KetterlyClientInfoChangedCallback = void (*)(void* handle, BSTR xml, void* context);

extern "C" {

HRESULT KetterlyC_Init();
HRESULT KetterlyC_Free();
HRESULT KetterlyC_ServerAdd(const WCHAR* host, const GUID* guid, const WCHAR* protocol, DWORD pid);
HRESULT KetterlyC_ServerRemove(const WCHAR* host, const GUID* guid, DWORD pid);
HRESULT KetterlyC_SetServerConnectState(const WCHAR* host, const GUID* guid, uint16_t state,
                                        DWORD pid);
HRESULT KetterlyC_SetServerRState(const WCHAR* host, const GUID* guid, LONG redundancyState,
                                  BOOL activeHost, DWORD pid);
HRESULT KetterlyC_GetServerInfoArray(const WCHAR* host, KetterlyCServer** servers, uint16_t* count);
HRESULT KetterlyC_RefreshODIObject(const WCHAR* host);
HRESULT KetterlyC_CheckOrphanedPIDEntry();
HRESULT KetterlyC_SubscribeInfoEventRefChange(LONG flag);

HRESULT KetterlyS_Init();
HRESULT KetterlyS_Free();
HRESULT KetterlyS_ClientAdd(const WCHAR* name, const GUID* guid, const WCHAR* protocol);
HRESULT KetterlyS_ClientRemove(const WCHAR* name, const GUID* guid);
HRESULT KetterlyS_SetClientConnectState(const WCHAR* name, const GUID* guid, uint16_t state);
HRESULT KetterlyS_ClientUseAsActiveHost(const WCHAR* name, uint16_t count);
HRESULT KetterlyS_GetClientInfoArray(const WCHAR* name, KetterlySClient** clients, uint16_t* count);
HRESULT KetterlyS_GetNumRTClients(DWORD* count);
HRESULT KetterlyS_GetClientInfo(BSTR* xml);
HRESULT KetterlyS_SubscribeInfoEventRefChange(LONG flag);
HRESULT KetterlyS_RegisterClientInfoChangedCallback(KetterlyClientInfoChangedCallback function,
                                                    void* context, void** handle);
HRESULT KetterlyS_UnregisterClientInfoChangedCallback(void* handle);

HRESULT QvEGetStringFromGUID(const GUID* guid, WCHAR* buffer, DWORD maxChars);
HRESULT QvEGetStringFromGUIDString(const WCHAR* text, WCHAR* buffer, DWORD maxChars);

}  // extern "C"
