// The exports of the ping and supervision library (libPlonder.so, loaded as
// "Plonder_x64.dll"): plain C functions bound by name.
//
// With the monitor service running, the exports read the monitor's shared
// tables (ping, adapter and application maps), send it requests over its pipe
// and deliver its notifications to registered callbacks (monitor_ping.h,
// monitor_pipe_client.h, monitor_callbacks.h). Without the monitor the
// library pings hosts itself (ICMP echo, CPingCache), adapter and
// application lookups miss, and what must reach the monitor fails with the
// pipe's error.
//
// IPv4 addresses are u32 values with the first octet in the lowest byte.
// Texts passed in are zero-terminated UTF-16; texts passed out are system
// strings that the caller frees. Every export may be called from any thread.
#pragma once

#include "platform/base/errors.h"
#include "platform/base/types.h"
#include "platform/oleaut/bstr.h"

#define PLONDER_EXPORT extern "C" __attribute__((visibility("default")))

// The result of everything that must reach the monitor service when its pipe
// does not exist.
inline constexpr HRESULT kMonitorUnreachable = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

// (registration, adapter state, adapter description, MAC text, IPv4 text,
//  context); the result is ignored.
using PlonderAdapterCallback = HRESULT (*)(void* registration, DWORD state,
                                           const WCHAR* description, const WCHAR* mac,
                                           const WCHAR* address, ULONG64 context);
using PlonderWmiCallback = HRESULT (*)(void* record, ULONG64 context);
using PlonderHostCallback = HRESULT (*)(void* registration, ULONG64 context, ULONG64 value,
                                        const WCHAR* address, DWORD reachable);
using PlonderApplicationCallback = HRESULT (*)(void* registration, ULONG64 context,
                                               DWORD notification, const WCHAR* name, DWORD status,
                                               DWORD previous_status);

PLONDER_EXPORT HRESULT PingByName(const WCHAR* name);
PLONDER_EXPORT HRESULT PingByIP(DWORD address);
PLONDER_EXPORT HRESULT ResolveName(const WCHAR* name, DWORD* address);
PLONDER_EXPORT HRESULT PingByNameEx(const WCHAR* name, DWORD reserved1, DWORD pause_ms,
                                    DWORD reserved2);
PLONDER_EXPORT HRESULT PingByIPEx(DWORD address, DWORD reserved1, DWORD pause_ms, DWORD reserved2);
PLONDER_EXPORT HRESULT PingGateway();
PLONDER_EXPORT HRESULT PingGatewayEx(DWORD reserved1, DWORD reserved2, DWORD reserved3);
PLONDER_EXPORT HRESULT RegisterWMIEvent(PlonderWmiCallback callback, ULONG64 context);
PLONDER_EXPORT HRESULT UnregisterWMIEvent();
PLONDER_EXPORT HRESULT GetHost(BSTR* name, DWORD* address);
PLONDER_EXPORT HRESULT GetAdapterConnectStatus(const WCHAR* mac, DWORD* status);
PLONDER_EXPORT HRESULT RegisterAdapterCallback(PlonderAdapterCallback callback, ULONG64 context,
                                               void** registration);
PLONDER_EXPORT HRESULT UnregisterAdapterCallback(void* registration);
PLONDER_EXPORT DWORD IsZylAdapter(const WCHAR* mac);
PLONDER_EXPORT HRESULT ResolveIP(DWORD address, BSTR* name);
PLONDER_EXPORT HRESULT RegisterApplication(const WCHAR* name, DWORD reserved, DWORD timeout_ms,
                                           DWORD initial_status, void** registration);
PLONDER_EXPORT HRESULT SetApplicationStatus(void* registration, DWORD status);
PLONDER_EXPORT HRESULT UnregisterApplication(void* registration);
PLONDER_EXPORT HRESULT RegisterHostCallback(const WCHAR* hosts, PlonderHostCallback callback,
                                            ULONG64 context, void** registration);
PLONDER_EXPORT HRESULT UnregisterHostCallback(void* registration);
PLONDER_EXPORT HRESULT RegisterApplicationCallback(const WCHAR* names,
                                                   PlonderApplicationCallback callback,
                                                   ULONG64 context, void** registration);
PLONDER_EXPORT HRESULT UnregisterApplicationCallback(void* registration);
PLONDER_EXPORT HRESULT GetApplicationStatus(const WCHAR* computer, const WCHAR* name, DWORD* status,
                                            DWORD timeout_ms);
PLONDER_EXPORT DWORD GetAdapterOldStatus(void* registration);
PLONDER_EXPORT HRESULT PingDirect(DWORD reserved1, DWORD reserved2, DWORD reserved3);
PLONDER_EXPORT HRESULT Cache_PingByName(const WCHAR* name);
PLONDER_EXPORT HRESULT Cache_PingByIP(DWORD address);
PLONDER_EXPORT HRESULT PingByNameSecure(const WCHAR* name);
PLONDER_EXPORT HRESULT ResolveNameSecure(const WCHAR* name, DWORD* address);
PLONDER_EXPORT HRESULT PingByNameExSecure(const WCHAR* name, DWORD reserved1, DWORD pause_ms,
                                          DWORD reserved2);
PLONDER_EXPORT HRESULT ResolveIPSecure(DWORD address, BSTR* name);
PLONDER_EXPORT HRESULT Cache_PingByNameSecure(const WCHAR* name);
PLONDER_EXPORT HRESULT SetRCSettings(const WCHAR* xml);
PLONDER_EXPORT HRESULT GetSecondaryLanAdapter(BSTR* mac, BSTR* address, DWORD* status);
PLONDER_EXPORT HRESULT IsSecondaryLanMac(const WCHAR* mac);
PLONDER_EXPORT HRESULT IsSecondaryLanIP(const WCHAR* address);
PLONDER_EXPORT HRESULT GetPartnerSecondaryLanIP(BSTR* address);
