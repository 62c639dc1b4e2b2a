// The administration object of the redundancy control (TandrelContainer:
// ITandrelAdmin, ITandrelAdmin2, ITandrelAdmin3 and the connection point of
// the state events ITandrel), its event proxy, the display-name parser
// (TandrelParse), and the module lists that the administration fills.
//
// Every administrative call is checked against the administrators (see
// tandrel_access.h) and traced with the caller's uid and pid.
//
// The event proxy fires the state events and QueryAlive from a fire thread
// of its own, one request at a time; a sink that answers other than S_OK
// (after the retries of busy answers) puts the server into fault unless
// "DisableHealthcheck" is 1. The module fires through the proxies of every
// live container (EventProxyFire*), so that a sink hears the events however
// many containers other clients made and released after its own.
//
// Ownership: the container owns its proxy's state by a shared reference,
// and so does the fire thread, which the container's end waits for at most
// 5000 ms. Threads: COM threads for the administration, the fire thread for
// the events, the broadcast thread asks for them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/base/types.h"
#include "platform/base/unknown.h"

namespace zyl::redundancy {

class CServiceModule;

// The isolation adapter list (layout of the agent's mapping).
inline constexpr const WCHAR* kIsolationMappingName = u"Global\\IsolationNetworkAdapterList";
inline constexpr DWORD kIsolationMappingBytes = 1000;
inline constexpr uint32_t kIsolationMaxEntries = 165;

// Appends one adapter (12 characters, six pairs of hexadecimal digits; a
// pair that is not hexadecimal gives 0) to the named mapping under its
// "-MUTEX". S_OK without change when the mapping does not exist;
// E_INVALIDARG for another length; E_OUTOFMEMORY when the list is full;
// E_UNEXPECTED when the stored count is beyond the list (nothing written).
HRESULT AppendIsolationAdapter(const std::u16string& mac, const WCHAR* mapping_name = kIsolationMappingName);

// The module lists the administration writes (emptied at clean-up).
struct AutoRebootEntry {
  bool enabled = false;
  DWORD delay = 0;
  std::u16string reason;
};
class CAdminLists {
 public:
  void SetAutoReboot(const std::u16string& product, const AutoRebootEntry& entry);
  void DisableIsolation(const std::u16string& product, const std::u16string& reason);
  std::map<std::u16string, AutoRebootEntry> AutoReboot();
  std::map<std::u16string, std::u16string> IsolationDisabled();
  void Clear();

 private:
  std::mutex reboot_lock_;
  std::map<std::u16string, AutoRebootEntry> reboot_;
  std::mutex isolation_lock_;
  std::map<std::u16string, std::u16string> isolation_;
};
CAdminLists& AdminLists();

// Fire requests to the event sinks of every live container; false without
// one.
bool EventProxyFireStates(int state, const std::u16string& partner);
bool EventProxyFireQueryAlive();

// The display-name rule of TandrelParse: E_FAIL without a name,
// E_INVALIDARG without ":", E_ACCESSDENIED when the text behind the first
// ":" differs (without case) from the first one the process accepted.
HRESULT CheckDisplayName(const WCHAR* display_name);

HRESULT CreateTandrelContainerObject(CServiceModule* module, IUnknown* outer, REFIID riid, void** ppv);
HRESULT CreateTandrelParseObject(CServiceModule* module, IUnknown* outer, REFIID riid, void** ppv);

}  // namespace zyl::redundancy
