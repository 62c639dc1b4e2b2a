// CIP: which network adapter carries the agent's discovery traffic.
//
// The chosen adapter is kept in the registry by its hardware-address text
// (HKLM Software\Halvorn\ZYL\Discovery: LocalMAC, LocalIP, LocalMask,
// AdapterType, IP, AutoConfig) and found again in the monitor's adapter map
// ("Global\PingServer-AdapterMap"). When no adapter is settled, initIP
// starts a choice and returns E_FAIL: either the first terminal-bus adapter
// is taken at once (chooseFirstAdapter), or the user is asked through the
// adapter dialog (a local COM server), whose answer comes back later as new
// settings. The agent calls initIP again at its next network check.
//
// The adapter dialog is asked once until its answer has arrived: the flag
// that records a shown dialog is cleared when initIP settles an adapter
// again (the answer was stored) or when the agent reports new settings
// (DialogAnswered), so a later reason that needs the dialog can show it.
//
// Threads: the current adapter is read and written under Lock()/Unlock()
// (the CIP lock, taken before the adapter map's own mutex); initIP and
// chooseAdapter run on the agent's main thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "agent/agent_helpers.h"
#include "monitor/vigrem/adapter_record.h"
#include "platform/base/types.h"
#include "platform/base/unknown.h"

namespace zyl::agent {

inline constexpr const WCHAR* kNetQvSettingsKey =
    u"SOFTWARE\\Halvorn\\Ostlin\\NetQv\\NetQvAgent\\Settings";
inline constexpr const WCHAR* kServicesDiscoveryKey =
    u"SOFTWARE\\Halvorn\\ZYL\\Services\\Discovery";
inline constexpr const WCHAR* kBrevantShellKey =
    u"SOFTWARE\\Halvorn\\ZYL\\Discovery\\EnableBrevantShell";

// Reasons of chooseAdapter.
inline constexpr int kReasonNotConfigured = 4096;
inline constexpr int kReasonAdapterGone = 4097;
inline constexpr int kReasonAutoConfigSeveral = 4098;
inline constexpr int kReasonConfirm = 4099;

// {C1D12770-95B7-477B-8461-366A81CB6427}
inline constexpr CLSID CLSID_AdapterDialog = {
    0xC1D12770, 0x95B7, 0x477B, {0x84, 0x61, 0x36, 0x6A, 0x81, 0xCB, 0x64, 0x27}};
// {4CAB75CC-1A8B-4F3F-9860-641B6BED3D6B}
inline constexpr IID IID_IAdapterDialog = {
    0x4CAB75CC, 0x1A8B, 0x4F3F, {0x98, 0x60, 0x64, 0x1B, 0x6B, 0xED, 0x3D, 0x6B}};

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif
// The adapter dialog's interface: shows the dialog on a thread of its own
// and returns at once.
struct IAdapterDialog : IUnknown {
  STDMETHOD(showAdapterDialog)() PURE;
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// The operational status (1 = up) of the adapter whose id ("{GUID}" text)
// is `guid`, from the IPv4 adapter list (software loopback skipped, names
// compared without case); HRESULT_FROM_WIN32(ERROR_NOT_FOUND) when no
// adapter has that id, the list's error otherwise.
HRESULT AdapterOperStatus(const std::u16string& guid, DWORD* status);

class CIP {
 public:
  CIP();
  virtual ~CIP();
  CIP(const CIP&) = delete;
  CIP& operator=(const CIP&) = delete;

  // S_OK with the chosen adapter's address text, or E_FAIL when none is
  // settled now (a choice may have been started).
  HRESULT initIP(std::u16string* address);
  HRESULT chooseAdapter(int reason, int adapters);
  // The agent's request to confirm the adapter (reason 4099).
  HRESULT chooseAdapter() { return chooseAdapter(kReasonConfirm, 0); }
  int getCountTerminalBusAdapter();
  HRESULT chooseFirstAdapter();
  HRESULT showDialogBox();
  // New settings arrived (the dialog's answer among them): the dialog may
  // be shown again.
  void DialogAnswered() { m_bDlgAlreadyDisplayed = false; }

  bool SettingsDialogAllowed() const { return m_bSettingsDlgAllowed; }
  bool DialogDisplayed() const { return m_bDlgAlreadyDisplayed; }
  int InitCalls() const { return m_initCalls; }

  // The CIP lock and the current adapter it guards.
  void Lock() { m_lock.lock(); }
  void Unlock() { m_lock.unlock(); }
  const vigrem::CAdapter& CurrentAdapter() const { return m_current; }

  // Network identification of the current adapter (the platform's signal
  // in place of a network list manager): S_OK with the class; S_FALSE when
  // the adapter is not connected (by the monitor's connect state or its
  // carrier); else the failure (HRESULT_FROM_WIN32(ERROR_NOT_FOUND) for a
  // link that is gone).
  HRESULT GetNetworkClassOfCurAdapter(unsigned* network_class);
  // S_OK once three checks in a row saw a settled class (identified or
  // unidentified); S_FALSE while waiting. One call per attempt to start
  // communication; the agent resets m_nStableChecks when it stops.
  HRESULT isNetworkIdentificationFinished();

  // Count of stable network-identification checks.
  int m_nStableChecks = 0;

 protected:
  // The adapter dialog object (a local server); tests replace it.
  virtual HRESULT CreateAdapterDialog(IAdapterDialog** dialog);
  // The local computer's adapter changed (the computer map refreshes it).
  virtual void LocalComputerChanged() {}

 private:
  // Writes MAC, address, mask and type (and IP, sUseIP) to the settings.
  void StoreAdapter(const WCHAR* mac, const WCHAR* ip, const WCHAR* mask, const WCHAR* type);
  // Copies the map entry found by `match` into the current adapter.
  template <class Match>
  bool TakeAdapter(Match match);

  std::mutex m_lock;
  vigrem::CAdapter m_current;
  bool m_bSettingsDlgAllowed = false;
  std::atomic<bool> m_bDlgAlreadyDisplayed{false};
  int m_initCalls = 0;
  vigrem::CShmAdapterMap m_map;
};

}  // namespace zyl::agent
