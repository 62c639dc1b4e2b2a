/*
 * Implements the library's exported functions on top of the resolver, the ping cache, the
 * monitor's shared maps and the monitor pipe client. A ping first gets an address, then goes
 * through the shared maps if the monitor runs and through this process's own CPingCache if not.
 * Callback registrations are handed to the pipe client, and their object pointers serve as the
 * callers' handles. Application registrations are instead kept here in a locked set, and a handle
 * must be found in it before a telegram is sent for it. Adapter states come from the monitor's
 * adapter map, which also decides the gateway check.
 */
#include "monitor/plonder/plonder_exports.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <type_traits>

#include "commlib/rpc_library_api.h"
#include "monitor/plonder/adapter_text.h"
#include "monitor/plonder/echo_settings.h"
#include "monitor/plonder/icmp_echo.h"
#include "monitor/plonder/monitor_callbacks.h"
#include "monitor/plonder/monitor_ping.h"
#include "monitor/plonder/monitor_pipe_client.h"
#include "monitor/plonder/name_resolver.h"
#include "monitor/plonder/resolver_block.h"
#include "monitor/plonder/ping_cache.h"
#include "monitor/plonder/plugin_entry.h"
#include "monitor/plonder/plonder_trace.h"
#include "monitor/plonder/redundant_lan.h"
#include "monitor/plonder/shared_maps.h"
#include "platform/base/environment.h"
#include "platform/base/wide_string.h"
#include "platform/registry/computer_name.h"

// The RPC wrappers bind PingByNameEx by name through their own pointer type.
static_assert(std::is_same_v<decltype(&PingByNameEx), zyl::rpc::PingByNameExFunc>);

using plonder::CNameResolver;
using plonder::kLevelAdapter;
using plonder::kLevelApplication;
using plonder::kLevelPingFailure;
using plonder::kLevelPingSuccess;
using plonder::kTypeError;
using plonder::kTypeInfo;
using plonder::Trace;

namespace {

// An echo result of 0 means the host answered. Every other code becomes false, so the cache does
// not learn why an echo failed.
bool Echo(DWORD address, DWORD timeout_ms) {
  return plonder::CIcmpEcho::echo(address, timeout_ms) == 0;
}

// The process-wide state, made at the first use; the echo settings are read
// then, once.
plonder::CPingCache& Pings() {
  // Initialization of a local static is thread-safe: callers that arrive together wait for one
  // construction and then share the same table.
  static plonder::CPingCache cache(plonder::EchoSettings::Read(), &Echo);
  return cache;
}

// Common body of the pings by name. The secure flag matters only while the name is resolved; the
// ping itself is the same for both kinds.
HRESULT PingName(const WCHAR* name, DWORD pause_ms, bool secure) {
  DWORD address = 0;
  BSTR dotted = nullptr;
  HRESULT hr = CNameResolver::resolveNameToIP(name, &address, &dotted, secure);
  // There is nothing to free here: a failing resolver leaves no string in dotted.
  if (FAILED(hr)) return hr;
  // The choice is made anew for each call, so a monitor that starts or stops between two calls
  // changes the path of the next one.
  hr = plonder::MonitorRunning()
           ? plonder::MonitorPing(plonder::SharedMaps::Get(), Pings(), address, std::u16string(dotted, SysStringLen(dotted)),
                                  name, pause_ms)
           : Pings().Ping(address, pause_ms);
  if (SUCCEEDED(hr))
    Trace(kTypeInfo, kLevelPingSuccess, u"Plonder.cpp PingByName(%ls, %ls) Succeeded!", name,
          dotted);
  else
    Trace(kTypeError, kLevelPingFailure, u"Plonder.cpp PingByName(%ls, %ls) failed! hr(0x%0x)",
          name, dotted, static_cast<unsigned>(hr));
  // Freed only now because the traces above still print it.
  SysFreeString(dotted);
  return hr;
}

// Differs from PingName in that it takes no pause and does not hand Pings() to the monitor path.
// Without the monitor, a result still fresh in the process's own table is returned with no echo
// sent.
HRESULT CachedPingName(const WCHAR* name, bool secure) {
  DWORD address = 0;
  BSTR dotted = nullptr;
  HRESULT hr = CNameResolver::resolveNameToIP(name, &address, &dotted, secure);
  if (FAILED(hr)) return hr;
  hr = plonder::MonitorRunning()
           ? plonder::MonitorCachedPing(plonder::SharedMaps::Get(), address, std::u16string(dotted, SysStringLen(dotted)), name)
           : Pings().CachedPing(address);
  if (SUCCEEDED(hr))
    Trace(kTypeInfo, kLevelPingSuccess, u"Plonder.cpp Cache_PingByName(%ls, %ls) Succeeded!", name,
          dotted);
  else
    Trace(kTypeError, kLevelPingFailure,
          u"Plonder.cpp Cache_PingByName(%ls, %ls) failed! hr(0x%0x)", name, dotted,
          static_cast<unsigned>(hr));
  SysFreeString(dotted);
  return hr;
}

HRESULT NameOfAddress(DWORD address, BSTR* name, bool secure) {
  if (name == nullptr) return E_POINTER;
  // Holds the longest name the resolver looks up, 255 characters, and its terminator. A longer
  // name found for an address fails with ERROR_INSUFFICIENT_BUFFER.
  WCHAR buffer[256] = {};
  const HRESULT hr = CNameResolver::resolveIPToName(address, buffer, 256, secure);
  if (FAILED(hr)) return hr;
  *name = SysAllocString(buffer);
  return *name != nullptr ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

// ---- reachability ----

PLONDER_EXPORT HRESULT PingByNameEx(const WCHAR* name, DWORD, DWORD pause_ms, DWORD) {
  // The two unnamed parameters have no effect; only the name and the pause are passed on.
  return PingName(name, pause_ms, false);
}

PLONDER_EXPORT HRESULT PingByNameExSecure(const WCHAR* name, DWORD, DWORD pause_ms, DWORD) {
  return PingName(name, pause_ms, true);
}

// Of the three numbers only the pause of 20 ms has an effect, since 1 and 0 land on parameters
// that PingByNameEx ignores.
PLONDER_EXPORT HRESULT PingByName(const WCHAR* name) { return PingByNameEx(name, 1, 20, 0); }

PLONDER_EXPORT HRESULT PingByNameSecure(const WCHAR* name) {
  return PingByNameExSecure(name, 1, 20, 0);
}

// No name is resolved, so the monitor gets a null name and the dotted text alone. Without the
// monitor, address 0 is refused with E_INVALIDARG by CPingCache::Ping.
PLONDER_EXPORT HRESULT PingByIPEx(DWORD address, DWORD, DWORD pause_ms, DWORD) {
  const std::u16string dotted = plonder::DottedText(address);
  const HRESULT hr = plonder::MonitorRunning()
                         ? plonder::MonitorPing(plonder::SharedMaps::Get(), Pings(), address, dotted,
                                                nullptr, pause_ms)
                         : Pings().Ping(address, pause_ms);
  if (SUCCEEDED(hr))
    Trace(kTypeInfo, kLevelPingSuccess, u"Plonder.cpp PingByIPEx(%ls) Succeeded!", dotted.c_str());
  else
    Trace(kTypeError, kLevelPingFailure, u"Plonder.cpp PingByIPEx(%ls) failed! hr(0x%0x)",
          dotted.c_str(), static_cast<unsigned>(hr));
  return hr;
}

PLONDER_EXPORT HRESULT PingByIP(DWORD address) { return PingByIPEx(address, 1, 20, 0); }

// Without the monitor, the first call for an address sends echoes, and later calls repeat that
// result, a failure included, until its lifetime is over.
PLONDER_EXPORT HRESULT Cache_PingByIP(DWORD address) {
  const std::u16string dotted = plonder::DottedText(address);
  const HRESULT hr = plonder::MonitorRunning()
                         ? plonder::MonitorCachedPing(plonder::SharedMaps::Get(), address, dotted, nullptr)
                         : Pings().CachedPing(address);
  if (SUCCEEDED(hr))
    Trace(kTypeInfo, kLevelPingSuccess, u"Plonder.cpp Cache_PingByIP(%ls) Succeeded!",
          dotted.c_str());
  else
    Trace(kTypeError, kLevelPingFailure, u"Plonder.cpp Cache_PingByIP(%ls) failed! hr(0x%0x)",
          dotted.c_str(), static_cast<unsigned>(hr));
  return hr;
}

PLONDER_EXPORT HRESULT Cache_PingByName(const WCHAR* name) { return CachedPingName(name, false); }

PLONDER_EXPORT HRESULT Cache_PingByNameSecure(const WCHAR* name) {
  return CachedPingName(name, true);
}

// Exported, but it always answers E_NOTIMPL and sends nothing.
PLONDER_EXPORT HRESULT PingDirect(DWORD, DWORD, DWORD) { return E_NOTIMPL; }

// ---- names ----

PLONDER_EXPORT HRESULT ResolveName(const WCHAR* name, DWORD* address) {
  // The null dotted pointer tells the resolver to make no string, so the caller has nothing to
  // free.
  return CNameResolver::resolveNameToIP(name, address, nullptr, false);
}

PLONDER_EXPORT HRESULT ResolveNameSecure(const WCHAR* name, DWORD* address) {
  return CNameResolver::resolveNameToIP(name, address, nullptr, true);
}

// On success the caller owns the returned string and frees it with SysFreeString; on a resolver
// failure the pointer is left as it was.
PLONDER_EXPORT HRESULT ResolveIP(DWORD address, BSTR* name) {
  return NameOfAddress(address, name, false);
}

PLONDER_EXPORT HRESULT ResolveIPSecure(DWORD address, BSTR* name) {
  return NameOfAddress(address, name, true);
}

PLONDER_EXPORT HRESULT GetHost(BSTR* name, DWORD* address) {
  if (name == nullptr) return E_POINTER;
  *name = nullptr;
  // Checked first, so that a failure never leaves a string with the caller.
  if (address == nullptr) return E_POINTER;
  *address = 0;
  WCHAR own[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(own, &size)) return HRESULT_FROM_WIN32(GetLastError());
  // The address under which the agent lists this computer is the one other
  // computers reach it by (the name lookup's first source); 127.0.0.1, what
  // the resolver gives this computer's name, is sent by callers to other
  // computers (the RPC client's connect record) and would have them ping
  // themselves instead of this one.
  HRESULT hr = S_OK;
  if (FAILED(plonder::ResolverBlock().lookUp(own, address)) || *address == 0)
    hr = CNameResolver::resolveNameToIP(own, address, nullptr, false);
  *name = SysAllocString(own);
  if (*name == nullptr) return E_OUTOFMEMORY;
  return hr;
}

// ---- adapters ----

PLONDER_EXPORT HRESULT GetAdapterConnectStatus(const WCHAR* mac, DWORD* status) {
  if (mac == nullptr || status == nullptr) return E_INVALIDARG;
  // The monitor keeps the adapters' states in its adapter map.
  plonder::AdapterCopy record;
  // A failed lookup still stores 0 in the caller's status and returns the lookup's error, so a
  // caller must check the result to tell a missing adapter from a state of 0.
  const HRESULT hr = plonder::SharedMaps::Get().LookupAdapter(mac, &record);
  *status = 0;
  if (SUCCEEDED(hr)) {
    // An adapter that has merely lost its redundancy still carries traffic as far as callers are
    // concerned, so it is reported as connected. Other states pass through unchanged.
    const int32_t state = record.get().m_nConnectState;
    *status = state == vigrem::Warning_Redundancy_Loss_On_Adapter ? vigrem::AdapterConnected
                                                                   : static_cast<DWORD>(state);
  }
  Trace(kTypeInfo, kLevelAdapter, u"GetAdapterConnectStatus(%ls) == %ls", mac,
        plonder::AdapterStatusText(*status));
  return hr;
}

// The answer is S_OK, which is 0, for a match and S_FALSE, which is 1, for none. Callers must
// compare with S_OK, as a plain truth test would read it the wrong way round.
PLONDER_EXPORT DWORD IsZylAdapter(const WCHAR* mac) {
  if (mac == nullptr) return S_FALSE;
  const std::u16string local = plonder::ReadLocalMac();
  // An empty local MAC text matches no adapter, whatever text the caller gives.
  return !local.empty() && plonder::CompareMacText(local, mac) ? S_OK : S_FALSE;
}

// Sends no echo. The local adapter's state in the monitor's map stands for the gateway: only a
// status of 1 succeeds, any other state of a known adapter gives E_FAIL, and a failed lookup
// returns its own error.
PLONDER_EXPORT HRESULT PingGateway() {
  DWORD status = 0;
  const std::u16string mac = plonder::ReadLocalMac();
  HRESULT hr = GetAdapterConnectStatus(mac.c_str(), &status);
  if (SUCCEEDED(hr) && status != 1) hr = E_FAIL;
  if (SUCCEEDED(hr))
    Trace(kTypeInfo, kLevelPingSuccess, u"Plonder.cpp PingGateway() Succeeded!");
  else
    Trace(kTypeError, kLevelPingFailure, u"Plonder.cpp PingGateway() failed! hr(0x%0x)",
          static_cast<unsigned>(hr));
  return hr;
}

// All three parameters are ignored.
PLONDER_EXPORT HRESULT PingGatewayEx(DWORD, DWORD, DWORD) { return PingGateway(); }

// ---- notifications: registered with the monitor pipe client ----

namespace {

// Registers `callback`, or deletes it and returns the failure.
HRESULT Register(plonder::MonitorCallback* callback) {
  const HRESULT hr = plonder::QvServiceComm::Get().addCallback(callback);
  // After a failure the pointer is no longer valid, so callers must return or drop it without
  // touching the object.
  if (FAILED(hr)) delete callback;
  return hr;
}

// The process's one old-form adapter callback.
std::mutex g_old_form_lock;
// Guarded by g_old_form_lock. Non-null means that an old-form callback is registered; it is kept
// here because that form gives its caller no handle.
plonder::CAdapterCallback* g_old_form = nullptr;

}  // namespace

// The new form passes its function as the first constructor argument and leaves the old-form one
// null. On failure the caller's handle is not written.
PLONDER_EXPORT HRESULT RegisterAdapterCallback(PlonderAdapterCallback callback, ULONG64 context,
                                               void** registration) {
  if (callback == nullptr || registration == nullptr) return E_POINTER;
  auto* adapter = new (std::nothrow) plonder::CAdapterCallback(callback, nullptr, context);
  if (adapter == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = Register(adapter);
  if (FAILED(hr)) return hr;
  // Must follow a successful registration, because Register deletes the object when it fails.
  adapter->firstNotification();
  *registration = adapter;
  return hr;
}

PLONDER_EXPORT HRESULT RegisterWMIEvent(PlonderWmiCallback callback, ULONG64 context) {
  if (callback == nullptr) return E_POINTER;
  // Held over both the check and the registration, so that two threads cannot each register an
  // old-form callback. A second registration gets E_FAIL until UnregisterWMIEvent is called.
  std::lock_guard<std::mutex> lock(g_old_form_lock);
  if (g_old_form != nullptr) return E_FAIL;
  auto* adapter = new (std::nothrow) plonder::CAdapterCallback(nullptr, callback, context);
  if (adapter == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = Register(adapter);
  if (SUCCEEDED(hr)) g_old_form = adapter;
  return hr;
}

PLONDER_EXPORT HRESULT UnregisterWMIEvent() {
  std::lock_guard<std::mutex> lock(g_old_form_lock);
  if (g_old_form == nullptr) return E_FAIL;
  const HRESULT hr = plonder::QvServiceComm::Get().removeCallback(g_old_form);
  // Cleared whatever the removal returned, so that RegisterWMIEvent can be used again afterwards.
  g_old_form = nullptr;
  return hr;
}

// The handle is set to null before anything is registered and is filled only on success, so a
// caller that ignores the error holds no stale pointer.
PLONDER_EXPORT HRESULT RegisterHostCallback(const WCHAR* hosts, PlonderHostCallback callback,
                                            ULONG64 context, void** registration) {
  if (hosts == nullptr || callback == nullptr || registration == nullptr) return E_POINTER;
  *registration = nullptr;
  auto* host = new (std::nothrow) plonder::CHostCallback(hosts, callback, context);
  if (host == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = Register(host);
  if (SUCCEEDED(hr)) *registration = host;
  return hr;
}

// Follows the same steps as RegisterHostCallback, with a list of application names instead of
// hosts.
PLONDER_EXPORT HRESULT RegisterApplicationCallback(const WCHAR* names,
                                                   PlonderApplicationCallback callback,
                                                   ULONG64 context, void** registration) {
  if (names == nullptr || callback == nullptr || registration == nullptr) return E_POINTER;
  *registration = nullptr;
  auto* application = new (std::nothrow) plonder::CAppCallback(names, callback, context);
  if (application == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = Register(application);
  if (SUCCEEDED(hr)) *registration = application;
  return hr;
}

// One removal for the three kinds: E_INVALIDARG for a handle that is not
// registered (nothing else changes).
PLONDER_EXPORT HRESULT UnregisterAdapterCallback(void* registration) {
  // Handles were stored as pointers to the derived objects and are read back here as
  // MonitorCallback, so that base has to stay at the start of each callback class.
  return plonder::QvServiceComm::Get().removeCallback(
      static_cast<plonder::MonitorCallback*>(registration));
}
PLONDER_EXPORT HRESULT UnregisterHostCallback(void* registration) {
  return UnregisterAdapterCallback(registration);
}
PLONDER_EXPORT HRESULT UnregisterApplicationCallback(void* registration) {
  return UnregisterAdapterCallback(registration);
}

// Gives 0 for a null handle and for a host or application handle. The kind is read from the object
// itself, so the handle must still be registered.
PLONDER_EXPORT DWORD GetAdapterOldStatus(void* registration) {
  if (registration == nullptr) return 0;
  auto* callback = static_cast<plonder::MonitorCallback*>(registration);
  if (callback->m_dwFamily != vigrem::kFamilyAdapter) return 0;
  return static_cast<plonder::CAdapterCallback*>(callback)->oldStatus();
}

// ---- supervised applications ----

namespace {

// A fresh application telegram for `name` (cut to 127 characters).
void InitApplication(vigrem::CApplication* telegram, uint32_t opcode, const WCHAR* name,
                     DWORD status, DWORD timeout_ms) {
  // The zero fill also ends the name below and clears the fields not set here. The cast to void*
  // states that overwriting the raw object is intended.
  std::memset(static_cast<void*>(telegram), 0, sizeof(*telegram));
  telegram->m_dwOpcode = opcode;
  telegram->m_dwFamily = vigrem::kFamilyApplication;
  telegram->m_dwLength = sizeof(*telegram);
  telegram->m_dwProcessId = GetCurrentProcessId();
  telegram->m_dwAppProcessId = GetCurrentProcessId();
  telegram->m_dwStatus = status;
  telegram->m_dwTimeout = timeout_ms;
  // A name of 200 characters copies its first 127, and the zero behind them from the fill ends the
  // text.
  const size_t n = std::min<size_t>(std::u16string_view(name).size(), 127);
  std::memcpy(telegram->m_wszName, name, n * sizeof(WCHAR));
}

// The live application registrations: a handle is looked at only when it
// is one of them.
// Registrations still held when the library is unloaded are freed then.
struct ApplicationRegistrations : std::set<const vigrem::CApplication*> {
  // Frees memory only; no unregister telegram is sent for what is still registered.
  ~ApplicationRegistrations() {
    for (const vigrem::CApplication* registration : *this) delete registration;
  }
};
// Guards g_applications and the telegrams it owns.
std::mutex g_applications_lock;
ApplicationRegistrations g_applications;

// The name of the registration behind a handle; false when it is none.
bool RegisteredName(const void* handle, std::u16string* name, bool forget) {
  // Search, copy and removal happen under one lock hold. If two threads unregister the same
  // handle, one gets the name and the other gets false.
  std::lock_guard<std::mutex> lock(g_applications_lock);
  // The set compares pointer values without reading through them, so a handle already freed or
  // null is simply not found.
  auto it = g_applications.find(static_cast<const vigrem::CApplication*>(handle));
  if (it == g_applications.end() || (*it)->m_dwLength != sizeof(vigrem::CApplication)) return false;
  *name = (*it)->m_wszName;
  if (forget) {
    // The name was copied out above, since the telegram holding it goes away here.
    delete *it;
    g_applications.erase(it);
  }
  return true;
}

}  // namespace

// The telegram that announces the application is also the object behind the handle. The second
// parameter is ignored.
PLONDER_EXPORT HRESULT RegisterApplication(const WCHAR* name, DWORD, DWORD timeout_ms,
                                           DWORD initial_status, void** registration) {
  if (name == nullptr || registration == nullptr) return E_INVALIDARG;
  *registration = nullptr;
  std::u16string upper(name);
  // Converts in place. GetApplicationStatus does the same, so a name is found whatever case its
  // callers use.
  CharUpperW(upper.data());
  auto* telegram = new (std::nothrow) vigrem::CApplication;
  if (telegram == nullptr) return E_OUTOFMEMORY;
  InitApplication(telegram, vigrem::OPCODE_REGISTER_APP, upper.c_str(), initial_status, timeout_ms);
  // Sent before the telegram enters the set, so a registration that could not be sent never
  // becomes a valid handle and is deleted here.
  const HRESULT hr = plonder::QvServiceComm::send2Service(telegram);
  if (FAILED(hr)) {
    Trace(kTypeError, kLevelApplication, u"RegisterApplication(%ls) failed, hr:0x%08X", name,
          static_cast<unsigned>(hr));
    delete telegram;
    return hr;
  }
  // The lock is taken only after sending, so a slow send does not hold up other handles.
  std::lock_guard<std::mutex> lock(g_applications_lock);
  g_applications.insert(telegram);
  *registration = telegram;
  return hr;
}

// Sends a new telegram under the stored name. The kept registration is not changed and goes on
// holding its initial status.
PLONDER_EXPORT HRESULT SetApplicationStatus(void* registration, DWORD status) {
  std::u16string name;
  if (!RegisteredName(registration, &name, false)) return E_INVALIDARG;
  vigrem::CApplication telegram;
  InitApplication(&telegram, vigrem::OPCODE_SET_APP_STATUS, name.c_str(), status, 0);
  return plonder::QvServiceComm::send2Service(&telegram);
}

// The registration is freed: the handle is not one afterwards.
PLONDER_EXPORT HRESULT UnregisterApplication(void* registration) {
  std::u16string name;
  // The handle is given up before the telegram is sent. If sending fails, the registration is gone
  // all the same, and a second call returns E_INVALIDARG.
  if (!RegisteredName(registration, &name, true)) return E_INVALIDARG;
  vigrem::CApplication telegram;
  InitApplication(&telegram, vigrem::OPCODE_UNREGISTER_APP, name.c_str(), 0, 0);
  return plonder::QvServiceComm::send2Service(&telegram);
}

PLONDER_EXPORT HRESULT GetApplicationStatus(const WCHAR* computer, const WCHAR* name, DWORD* status,
                                            DWORD timeout_ms) {
  if (name == nullptr || status == nullptr) return E_INVALIDARG;
  std::u16string upper(name);
  CharUpperW(upper.data());
  // A null or empty computer, or one that begins with a dot, means this computer. Any other text
  // goes to the remote query, even this computer's own name, and only that query uses the timeout.
  if (computer != nullptr && computer[0] != 0 && computer[0] != u'.')
    return plonder::queryRemoteAppStatus(computer, upper.c_str(), status, timeout_ms);
  return plonder::LocalApplicationStatus(upper, status);
}

// ---- redundancy LAN settings ----

PLONDER_EXPORT HRESULT SetRCSettings(const WCHAR* xml) {
  return plonder::StoreRedundancySettings(xml);
}

// The MAC is required and the IP is optional: without a MAC the call fails and writes nothing,
// while an unreadable IP comes back as an empty string. The caller frees both strings.
PLONDER_EXPORT HRESULT GetSecondaryLanAdapter(BSTR* mac, BSTR* address, DWORD* status) {
  if (mac == nullptr || address == nullptr) return E_INVALIDARG;
  std::u16string mac_text, address_text;
  const HRESULT hr = plonder::ReadRedundantLanText(u"MAC", &mac_text);
  if (FAILED(hr)) return hr;
  if (FAILED(plonder::ReadRedundantLanText(u"IP", &address_text))) address_text.clear();
  *mac = SysAllocStringLen(mac_text.data(), static_cast<UINT>(mac_text.size()));
  *address = SysAllocStringLen(address_text.data(), static_cast<UINT>(address_text.size()));
  // Both strings are returned or neither. SysFreeString accepts null, so the one that failed needs
  // no check of its own.
  if (*mac == nullptr || *address == nullptr) {
    SysFreeString(*mac);
    SysFreeString(*address);
    *mac = *address = nullptr;
    return E_OUTOFMEMORY;
  }
  // The lookup's result is dropped on purpose: an adapter missing from the map gives status 0 and
  // does not fail the call.
  if (status != nullptr) GetAdapterConnectStatus(mac_text.c_str(), status);
  return S_OK;
}

namespace {

// The configured secondary LAN adapter's MAC or IP text.
HRESULT ConfiguredLanText(bool want_mac, std::u16string* text) {
  BSTR mac = nullptr, address = nullptr;
  // The null status skips the adapter map, which is not needed for comparing texts.
  const HRESULT hr = GetSecondaryLanAdapter(&mac, &address, nullptr);
  if (FAILED(hr)) return hr;
  BSTR wanted = want_mac ? mac : address;
  // Copied by the string's stored length before both strings are freed, the unwanted one included.
  text->assign(wanted, SysStringLen(wanted));
  SysFreeString(mac);
  SysFreeString(address);
  return S_OK;
}

}  // namespace

// S_FALSE for another adapter also passes SUCCEEDED, so callers must compare with S_OK. A failure
// code means that no configured MAC could be read.
PLONDER_EXPORT HRESULT IsSecondaryLanMac(const WCHAR* mac) {
  if (mac == nullptr) return E_INVALIDARG;
  std::u16string configured;
  const HRESULT hr = ConfiguredLanText(true, &configured);
  if (FAILED(hr)) return hr;
  return plonder::CompareMacText(configured, mac) ? S_OK : S_FALSE;
}

PLONDER_EXPORT HRESULT IsSecondaryLanIP(const WCHAR* address) {
  if (address == nullptr) return E_INVALIDARG;
  std::u16string configured;
  const HRESULT hr = ConfiguredLanText(false, &configured);
  if (FAILED(hr)) return hr;
  return configured == address ? S_OK : S_FALSE;
}

// May block while it waits for the partner's address. The output is written only after the wait
// succeeds, and the caller then owns the string.
PLONDER_EXPORT HRESULT GetPartnerSecondaryLanIP(BSTR* address) {
  if (address == nullptr) return E_INVALIDARG;
  std::u16string text;
  const HRESULT hr = plonder::WaitForPartnerIP(5000, &text);
  if (FAILED(hr)) return hr;
  *address = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *address != nullptr ? S_OK : E_OUTOFMEMORY;
}
