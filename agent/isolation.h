// CNetworkIsolation: takes this server off the plant network when the
// redundancy control asks for it, and brings it back.
//
// The redundancy control sets the named event "Global\IsolateServerOnFault"
// (and may list extra adapters by MAC address in the 1000-byte mapping
// "Global\IsolationNetworkAdapterList": u32 count, then 6 bytes each, read
// under its "-MUTEX"; at most kMaxListed are used). The watch thread polls
// the event every 500 ms: once it is set, after NetworkIsolationDelay
// (at least 2000 ms) the links of this computer whose hardware address is
// LocalMAC, the redundancy LAN's MAC or a listed one are taken down; once it
// is reset they are taken up again. Loopback is never touched, and only the
// links of the agent's own network namespace are seen.
//
// Links taken down are remembered under HKLM "Software\Halvorn\ZYL" as
// DisabledNICs (link names, each followed by ";") with their addresses in
// DisabledNICAddresses (same order), so that ReEnableNetwork, called at
// every service start, brings back what an isolation interrupted by a crash
// or a reboot left down; a link whose address no longer matches is not
// touched and is forgotten.
//
// An isolation counts as done only when at least one link went down; a
// failed one is tried again at the next poll. While an isolation or a
// re-enabling runs, InProgress() is true (the discovery cycle then leaves
// the network alone).
//
// Threads: the watch thread runs ShutdownNetworkThreadProc; ShutdownNetwork
// and ReEnableNetwork are serialised by the isolation lock and may be called
// from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/types.h"

namespace zyl::agent {

using MacAddress = std::array<uint8_t, 6>;

inline constexpr const WCHAR* kIsolationEventName = u"Global\\IsolateServerOnFault";
inline constexpr const WCHAR* kRebootEventName = u"Global\\InitiateAutomaticReboot";
inline constexpr const WCHAR* kIsolationListName = u"Global\\IsolationNetworkAdapterList";
inline constexpr const WCHAR* kIsolationListMutexName = u"Global\\IsolationNetworkAdapterList-MUTEX";
inline constexpr DWORD kIsolationListBytes = 1000;
inline constexpr const WCHAR* kRedundantLanKey = u"Software\\HALVORN\\Redundancy\\Tandrel\\Settings\\RedundantLan";
inline constexpr const WCHAR* kDisabledNicsKey = u"Software\\Halvorn\\ZYL";

// The links of this computer, as isolation needs them.
struct IsolationLink {
  int index = 0;
  std::string name;
  std::vector<uint8_t> address;
  bool loopback = false;
};

class ILinkControl {
 public:
  virtual ~ILinkControl() = default;
  // A Win32 error when the links cannot be read.
  virtual DWORD ReadLinks(std::vector<IsolationLink>* links) = 0;
  virtual DWORD SetLinkUp(int index, bool up) = 0;
};

// The links of the process's network namespace (netlink).
ILinkControl& SystemLinkControl();

class CNetworkIsolation {
 public:
  explicit CNetworkIsolation(ILinkControl* links = nullptr);
  CNetworkIsolation(const CNetworkIsolation&) = delete;
  CNetworkIsolation& operator=(const CNetworkIsolation&) = delete;

  // Watches the isolation event until `stop` is signalled; returns 0.
  DWORD ShutdownNetworkThreadProc(HANDLE stop);
  // Takes the isolated links down (`disable`) or brings them up. `list` is
  // the view of the adapter list mapping (kIsolationListBytes), or null;
  // `stop` (or null) cuts the delay short, which cancels the isolation.
  bool ShutdownNetwork(bool disable, const BYTE* list, HANDLE stop = nullptr);
  // Brings up the links named in DisabledNICs; always true.
  bool ReEnableNetwork();

  bool InProgress() const { return m_inProgress.load(); }

  // The addresses of the list mapping: the count is capped to kMaxListed
  // (what fits the mapping).
  static std::vector<MacAddress> ListedAddresses(const BYTE* view, size_t size);
  // Six hex pairs at character positions 0, 3, 6, 9, 12 and 15.
  static bool ParseMacSetting(const std::u16string& text, MacAddress* address);

  static constexpr DWORD kMaxListed = 165;
  static constexpr DWORD kPollMs = 500;
  static constexpr DWORD kMinDelayMs = 2000;
  static constexpr DWORD kDefaultDelayMs = 4000;

 private:
  std::vector<MacAddress> CollectAddresses(const BYTE* list);
  bool DisableLinks(const std::vector<MacAddress>& addresses);
  void ReEnableLocked();

  ILinkControl* const m_links;
  std::mutex m_lock;
  std::atomic<bool> m_inProgress{false};
};

}  // namespace zyl::agent
