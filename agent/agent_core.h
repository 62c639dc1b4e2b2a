// COstrigCore: the agent's discovery cycle and the work of its main thread.
// It owns the computer and object maps and the telegram interpreter; it
// starts and stops discovery, sets the sockets up from the periodic network
// check, announces the local computer (joins at the first tick with
// sockets and every 20 ticks during a refresh), looks for missing
// computers, follows the cable and address notifications of the monitor and
// the reachability reports of the life-beat ring, and fires the local
// computer's and the objects' events.
//
// The outside pieces come through interfaces: IAgentNetwork (sockets,
// sending, adapter, security level, ping), IComputerMapHost (clock, resolver
// block, the ping library's host watch, the local description),
// IDiscoveryEventSink, ICommandPath, IIsolationFlag, IMonitorLink and the
// type servers (optional).
//
// Threads: initDiscover, cleanUpDiscover, the ticks and every message run
// on the main thread (the one that ran initDiscover); other threads post to
// it (PostThreadMessageW with a BSTR in lParam that the main thread frees).
// The tick counter counts the ticks handed to onTimerTick, so a test drives
// the cycle tick by tick. initDiscover sets a thread timer with the period
// of TimerResolution (default 1000 ms, 0: none) whose WM_TIMER messages
// mainThread turns into ticks.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "agent/agent_ports.h"
#include "agent/computer_map.h"
#include "agent/object_map.h"
#include "agent/telegram_interpreter.h"
#include "agent/telegram_sender.h"
#include "platform/base/types.h"

namespace zyl::agent {

class CTypeMap;

// Messages posted to the main thread.
inline constexpr UINT kTimerMessage = 275;  // WM_TIMER
inline constexpr UINT WM_USER_RESTART_COMMUNICATION = 0x15DE;
inline constexpr UINT WM_USER_CABLE_EVENT = 0x15E0;
inline constexpr UINT WM_USER_PING_STATUS = 0x15E1;
inline constexpr UINT WM_USER_IP_CHANGE = 0x15E2;
inline constexpr UINT WM_USER_FIRE_OBJECT_INFO = 0x15E3;

inline constexpr const WCHAR* kSettingsRevisionKey =
    u"Software\\Halvorn\\ZYL\\SettingsRevision\\DiscoverySettings";

// What the network side counts, for the statistics text.
struct NetworkStatistics {
  LONGLONG received = 0;
  LONGLONG redundant = 0;
  LONGLONG ignored = 0;
  LONGLONG parseErrors = 0;
  DWORD socketHighestQueued = 0;
  DWORD socketBuffer = 0;
  DWORD socketOverflows = 0;
  DWORD queueSize = 0;
  DWORD queueHighWater = 0;
  DWORD queueLongestWait = 0;
  LONGLONG queueOverflows = 0;
  ULONGLONG sent = 0;
};

// The agent's network side.
class IAgentNetwork {
 public:
  // Security set-up (codecs and cipher) from the settings.
  virtual HRESULT InitializeSecurity() = 0;
  virtual HRESULT initComm() = 0;
  virtual HRESULT cleanUpComm() = 0;
  virtual bool isInitialized() = 0;
  virtual HRESULT sendMulticast(const WCHAR* text, DWORD version_mask) = 0;
  virtual HRESULT sendToHost(const WCHAR* address, const std::optional<HostSecurity>& known,
                             const WCHAR* text, DWORD version_mask) = 0;
  // The workgroup or domain; empty while the workstation service is down.
  virtual std::u16string LocalDomain() = 0;
  // Operational status of the system adapter (1 = up).
  virtual HRESULT AdapterOperStatus(DWORD* status) = 0;
  // The system adapter's MAC text (upper case), empty when none is chosen.
  virtual std::u16string SystemAdapterMac() = 0;
  virtual void ResetAdapterChoice() = 0;
  virtual void RefreshAdapterLink() = 0;
  virtual WORD SecurityLevel() = 0;
  // True when `address` (network byte order) answers an echo.
  virtual bool PingAnswers(DWORD address) = 0;
  // Drops the telegrams that wait for interpretation.
  virtual void RestartReception() = 0;
  // Ends the interpretation of received telegrams (at the stop).
  virtual void StopReception() = 0;
  // Compatibility mode of the security settings (V1 spoken beside V2).
  virtual WORD CompatMode() = 0;
  // Ends the V1 channel: multicasts `leave` as V1 only, closes the V1
  // receiver and drops the V1 encoder; compatibility mode is then off.
  virtual HRESULT DropSecCompatMode(const WCHAR* leave) = 0;
  // Shows the adapter dialog of the first use (the user confirms the
  // adapter and the security settings).
  virtual HRESULT ShowAdapterDialog() = 0;
  // The reception, socket and sending counters for the statistics text
  // (read under the send lock).
  virtual NetworkStatistics Statistics() = 0;

 protected:
  ~IAgentNetwork() = default;
};

// The pipe client towards the monitor service.
class IMonitorLink {
 public:
  virtual bool IsConnected() = 0;
  virtual HRESULT Connect() = 0;
  virtual void Disconnect() = 0;

 protected:
  ~IMonitorLink() = default;
};

struct AgentCoreParts {
  IComputerMapHost* services = nullptr;
  IAgentNetwork* network = nullptr;
  IDiscoveryEventSink* events = nullptr;
  ICommandPath* commands = nullptr;  // may be null
  IIsolationFlag* isolation = nullptr;  // may be null
  IMonitorLink* monitor = nullptr;  // may be null
  CTypeMap* types = nullptr;  // may be null
  std::u16string localName;
  // Remote communication wanted (RemoteCommunication 1 and clients found).
  bool remoteCommunication = true;
};

class COstrigCore : private IComputerMapHost, private IInterpreterHost {
 public:
  static constexpr DWORD kJoinEvery = 20;
  static constexpr DWORD kRefreshTicks = 300;
  static constexpr DWORD kNoReply = 0xFFFFFFFF;

  explicit COstrigCore(const AgentCoreParts& parts);
  ~COstrigCore() override;
  COstrigCore(const COstrigCore&) = delete;
  COstrigCore& operator=(const COstrigCore&) = delete;

  HRESULT initDiscover();
  HRESULT cleanUpDiscover();
  HRESULT restartDiscover(const WCHAR* settings);
  HRESULT refreshDiscover();
  HRESULT joinMulticast();
  HRESULT checkNetConnection();
  HRESULT CheckMissingComputers();

  // Every message of the main thread; true when it was the agent's.
  bool mainThread(UINT message, UINT_PTR wparam, LONG_PTR lparam);
  // One timer tick (the message loop calls it for WM_TIMER).
  void onTimerTick();
  void onCableEvent(DWORD states);
  void onPingStatus(const WCHAR* address, bool reachable);
  // A record from the monitor pipe (on the pipe's thread).
  void onMonitorRecord(const BYTE* data, DWORD length);

  // The receiving side hands decoded telegrams here.
  ITelegramInterpreter* Interpreter() { return &m_interpreter; }
  CTelegramInterpreter& TelegramInterpreter() { return m_interpreter; }
  CComputerMap& Computers() { return m_computers; }
  CObjectMap& Objects() { return m_objects; }

  DWORD TickCounter() const { return m_tick; }
  bool RefreshActive() const { return m_refreshActive; }
  DWORD RefreshCount() const { return m_refreshCount; }
  DWORD FirstReplyTick() const { return m_firstReplyTick; }
  bool CableConnected() const { return m_cableConnected != 0; }
  DWORD MainThreadId() const { return m_mainThread; }
  LONG ComputersNotFound() const { return m_computersNotFound; }

  HRESULT IncSettingsRevision();

  // The statistics text of the diagnosis information: counters of the
  // reception, the sockets, the inbound queue, sending and the work items,
  // lookups that failed and the missing computers.
  std::u16string StatisticsText();
  // True once the first-use adapter dialog was shown.
  bool AdapterDialogDone() const { return m_adapterDialogDone; }
  // The tick period read at initDiscover (TimerResolution; 0: no timer).
  DWORD TimerPeriod() const { return m_timerPeriod; }

 private:
  // IComputerMapHost: forwarded to the services, except the ping state,
  // which is posted to the main thread.
  DWORD TickCount() override;
  HRESULT SetResolverEntry(const WCHAR* name, DWORD address) override;
  HRESULT RemoveResolverEntry(const WCHAR* name) override;
  void ClearResolver() override;
  HRESULT RegisterHostWatch(const WCHAR* hosts, void** handle) override;
  HRESULT UnregisterHostWatch(void* handle) override;
  HRESULT LocalDescription(const WCHAR* event, BSTR* xml) override;
  void ForgetLocalDescription() override;
  bool PostPingState(bool reachable, const WCHAR* address) override;
  // IInterpreterHost.
  HRESULT SendToHost(const WCHAR* address, const WCHAR* text) override;
  bool PostObjectEvent(LONG event, const std::u16string& xml) override;
  void NoteReplyJoin(const WCHAR* sender) override;
  bool PingAnswers(DWORD address) override;
  WORD SecurityLevel() override;

  void FireLocal(LONG event);
  void StartRefresh();
  void StopCommunication(bool leave);
  void NotifyTypeServers(const WCHAR* text);
  bool Isolated();
  bool Post(UINT message, UINT_PTR wparam, const std::u16string& text);
  // Frees the texts of the agent's messages left in the main thread's
  // queue at the stop.
  void DiscardPostedMessages();

  AgentCoreParts m_parts;
  CComputerMap m_computers;
  CObjectMap m_objects;
  CTelegramInterpreter m_interpreter;
  const bool m_clients;
  DWORD m_mainThread = 0;
  DWORD m_tick = 0;
  DWORD m_refreshCount = 0;
  DWORD m_refreshStart = 0;
  std::atomic<DWORD> m_firstReplyTick{kNoReply};
  std::atomic<bool> m_refreshActive{true};
  std::atomic<DWORD> m_cableConnected{1};
  bool m_revisionPending = false;
  std::atomic<bool> m_started{false};
  std::u16string m_waitEvent;
  std::atomic<LONG> m_computersNotFound{0};
  bool m_adapterDialogDone = false;
  DWORD m_timerPeriod = 0;
  UINT_PTR m_timer = 0;
  SYSTEMTIME m_startTime{};
};

// The diagnosis information of the agent: its statistics text, or
// "Ostrig not initialized" without a running agent.
std::u16string AgentStatisticsText(COstrigCore* core);

// Where settings kept aside by a set-up wait to be put back at the next
// registration (below the discovery key's parent).
inline constexpr const WCHAR* kDiscoverySaveKey = u"Software\\Halvorn\\ZYL\\DiscoverySave";

// The discovery settings that the service's registration leaves behind: a
// saved branch (kDiscoverySaveKey) is copied over the discovery key and
// deleted once copied; then MulticastPort (8910), MulticastTTL (1),
// ReceiveBuffer (320000) and MulticastIP ("234.5.6.7"; a text longer than
// 32 characters counts as missing) are written back, so they exist with
// their defaults. The result of the copy (S_OK without a saved branch).
HRESULT WriteRegistrationDefaults();

}  // namespace zyl::agent
