/*
 * Runs the agent's discovery cycle: it brings communication up, announces the local computer and
 * its objects, and follows changes of peers, cable and address. Monitor records, ping results and
 * object events are queued as thread messages, and mainThread handles them on the thread that
 * called initDiscover. Timer ticks drive checkNetConnection, which starts communication once the
 * network is ready and then repeats joins until a reply is seen or the refresh times out.
 * m_started opens and closes the way for posted messages. Their texts are BSTRs that the queue
 * owns until mainThread or DiscardPostedMessages frees them.
 */
#include "agent/agent_core.h"

#include <cstring>

#include "agent/agent_helpers.h"
#include "agent/agent_lock.h"
#include "agent/bstr_text.h"
#include "agent/secret_mask.h"
#include "agent/type_map.h"
#include "common/trace_helper.h"
#include "discovery/xml/xml_dom.h"
#include "monitor/vigrem/adapter_record.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/base/handle_table.h"
#include "platform/base/win_time.h"
#include "platform/kernel/event.h"
#include "platform/kernel/message_queue.h"
#include "platform/kernel/thread_id.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"

namespace zyl::agent {

namespace {

constexpr DWORD kTraceLevel = 0x1;
constexpr DWORD kLongHandlerMs = 1000;
constexpr DWORD kObjectListPauseMs = 100;
constexpr DWORD kWorkItemStopMs = 5000;
constexpr DWORD kDefaultTimerMs = 1000;

// Traces a handler that ran longer than a second.
class LongRunWatch {
 public:
  explicit LongRunWatch(std::u16string what) : m_what(std::move(what)), m_start(GetTickCount()) {}
  ~LongRunWatch() {
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFF00 to 0x00000100
    // gives 0x200, or 512 ms.
    const DWORD took = GetTickCount() - m_start;
    if (took > kLongHandlerMs)
      QvDTraceHelper::logWarning(kTraceLevel,
                                 u"OstrigComp::mainThread - %ls long handler run detected: %.1f sec !)",
                                 m_what.c_str(), took / 1000.0);
  }

 private:
  std::u16string m_what;
  DWORD m_start;
};

void WriteDword(const WCHAR* key, const WCHAR* name, DWORD value) {
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_DWORD, &value, sizeof value);
}

// A count with its digits grouped in threes and no decimals.
std::u16string Grouped(ULONGLONG value) {
  const std::string digits = std::to_string(value);
  std::u16string text;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the number of remaining digits is a multiple of three. For 1234567
    // that is before the second and the fifth digit, giving 1,234,567; the test for 0 avoids a
    // leading comma in 123456.
    if (i != 0 && (digits.size() - i) % 3 == 0) text += u',';
    text += static_cast<WCHAR>(digits[i]);
  }
  return text;
}

std::u16string Grouped(LONGLONG value) {
  // Adding one before negating keeps the smallest LONGLONG from overflowing. For -5 this gives 4,
  // then 5 after the unsigned addition.
  return value < 0 ? u"-" + Grouped(static_cast<ULONGLONG>(-(value + 1)) + 1) : Grouped(static_cast<ULONGLONG>(value));
}

void WriteText(const WCHAR* key, const WCHAR* name, const std::u16string& text) {
  // The registry wants the size in bytes with the terminator, so an empty text is stored as 2
  // bytes.
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_SZ, text.c_str(),
                  static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
}

}  // namespace

// m_clients keeps the start value of remoteCommunication. restartDiscover combines it with the
// requested value, so settings cannot switch on remote communication that was off at construction.
COstrigCore::COstrigCore(const AgentCoreParts& parts)
    : m_parts(parts),
      m_computers(this, parts.localName),
      m_objects(&m_computers, parts.localName),
      m_interpreter(&m_computers, &m_objects, this, parts.events, parts.commands, parts.localName),
      m_clients(parts.remoteCommunication) {
  GetLocalTime(&m_startTime);
  if (!m_parts.remoteCommunication)
    QvDTraceHelper::logDebug(kTraceLevel, u"OstrigComp::c'tor - Remote communication deactivated by the user");
}

COstrigCore::~COstrigCore() {
  // After an explicit cleanUpDiscover m_started is false and nothing is stopped twice.
  if (m_started) cleanUpDiscover();
}

// ---- IComputerMapHost --------------------------------------------------

DWORD COstrigCore::TickCount() { return m_parts.services->TickCount(); }
HRESULT COstrigCore::SetResolverEntry(const WCHAR* name, DWORD address) {
  return m_parts.services->SetResolverEntry(name, address);
}
HRESULT COstrigCore::RemoveResolverEntry(const WCHAR* name) {
  return m_parts.services->RemoveResolverEntry(name);
}
void COstrigCore::ClearResolver() { m_parts.services->ClearResolver(); }
HRESULT COstrigCore::RegisterHostWatch(const WCHAR* hosts, void** handle) {
  return m_parts.services->RegisterHostWatch(hosts, handle);
}
HRESULT COstrigCore::UnregisterHostWatch(void* handle) {
  return m_parts.services->UnregisterHostWatch(handle);
}
HRESULT COstrigCore::LocalDescription(const WCHAR* event, BSTR* xml) {
  return m_parts.services->LocalDescription(event, xml);
}
void COstrigCore::ForgetLocalDescription() { m_parts.services->ForgetLocalDescription(); }
// Hands a ping result to the main thread, where onPingStatus handles it. A null address travels as
// empty text, and false means the message was not queued.
bool COstrigCore::PostPingState(bool reachable, const WCHAR* address) {
  return Post(WM_USER_PING_STATUS, reachable ? 1 : 0, address ? address : u"");
}

// ---- IInterpreterHost --------------------------------------------------

HRESULT COstrigCore::SendToHost(const WCHAR* address, const WCHAR* text) {
  // Stays empty when the address is not in the map. The security data is copied under the agent
  // lock and the send happens after its release, so a slow network does not block other users of
  // the map.
  std::optional<HostSecurity> known;
  {
    AgentLockGuard guard(AgentLock());
    if (CComputer* computer = m_computers.findByIPText(address))
      known = HostSecurity{computer->m_secModeLow, computer->v2Telegrams};
  }
  return m_parts.network->sendToHost(address, known, text, kSendAll);
}

// The event number travels in wparam and the XML in lparam; mainThread fires the event from there.
bool COstrigCore::PostObjectEvent(LONG event, const std::u16string& xml) {
  return Post(WM_USER_FIRE_OBJECT_INFO, static_cast<WPARAM>(event), xml);
}

void COstrigCore::NoteReplyJoin(const WCHAR* sender) {
  // Only the first reply of an active refresh is noted. joinMulticast compares its tick with the
  // current one to decide when the repeated joins can end.
  if (!m_refreshActive || m_firstReplyTick != kNoReply) return;
  m_firstReplyTick = m_tick;
  QvDTraceHelper::logDebug(kTraceLevel,
                           u"OstrigComp::interpretComputerTelegram - 1st reply from MC group '%ls', "
                           u"response time:%ds, refreshCount:%d",
                           sender, static_cast<int>(m_tick - m_refreshStart),
                           static_cast<int>(m_refreshCount));
}

bool COstrigCore::PingAnswers(DWORD address) { return m_parts.network->PingAnswers(address); }
WORD COstrigCore::SecurityLevel() { return m_parts.network->SecurityLevel(); }

// ---- helpers -----------------------------------------------------------

bool COstrigCore::Post(UINT message, WPARAM wparam, const std::u16string& text) {
  // Posting is refused before initDiscover has finished its setup and from the start of
  // cleanUpDiscover on, so stopping does not race with new work.
  if (!m_started) return false;
  // The message needs its own copy, since the caller's text may be gone by the time it is handled.
  // A successful post passes ownership to the receiver; otherwise the copy is freed below.
  BSTR carried = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (m_mainThread != 0 &&
      PostThreadMessageW(m_mainThread, message, wparam, reinterpret_cast<LPARAM>(carried)))
    return true;
  SysFreeString(carried);
  return false;
}

void COstrigCore::DiscardPostedMessages() {
  // Everything that posts here has stopped: what is still queued would
  // otherwise take its texts with it.
  MSG msg;
  // PeekMessageW reads the calling thread's queue, so this has to run on the main thread. The
  // range leaves messages outside the agent's own numbers in place.
  while (PeekMessageW(&msg, nullptr, WM_USER_RESTART_COMMUNICATION, WM_USER_FIRE_OBJECT_INFO, PM_REMOVE)) {
    // An address change carries a second BSTR in wparam. The other messages hold plain numbers
    // there, which must not be freed.
    if (msg.message == WM_USER_IP_CHANGE) SysFreeString(reinterpret_cast<BSTR>(msg.wParam));
    SysFreeString(reinterpret_cast<BSTR>(msg.lParam));
  }
}

// Fires a local event with the computer's current description. Without a description or an event
// sink nothing is fired, and the string is released either way, as SysFreeString accepts null.
void COstrigCore::FireLocal(LONG event) {
  BSTR xml = nullptr;
  if (SUCCEEDED(LocalDescription(u"", &xml)) && xml && m_parts.events)
    m_parts.events->FireDiscoveryEvent(event, xml);
  SysFreeString(xml);
}

void COstrigCore::NotifyTypeServers(const WCHAR* text) {
  if (m_parts.types) m_parts.types->fireInfo(text);
}

bool COstrigCore::Isolated() {
  return m_parts.isolation != nullptr && m_parts.isolation->IsolationInProgress();
}

void COstrigCore::StopCommunication(bool leave) {
  // Without open communication neither a leave telegram nor a stop notice goes out, so repeated
  // calls have no effect.
  if (!m_parts.network->isInitialized()) return;
  // The leave telegram needs the sockets, so it goes before cleanUpComm. onCableEvent passes
  // false, because with the cable gone the peers cannot be reached.
  if (leave) {
    BSTR xml = nullptr;
    if (SUCCEEDED(LocalDescription(u"LeaveMulticast", &xml)) && xml)
      m_parts.network->sendMulticast(xml, kSendAll);
    SysFreeString(xml);
  }
  NotifyTypeServers(u"<stopCommunication/>");
  m_parts.network->cleanUpComm();
}

HRESULT COstrigCore::IncSettingsRevision() {
  // A missing revision reads as 0 and becomes 1.
  const DWORD next = ReadMachineDword(kSettingsRevisionKey, u"Revision", 0) + 1;
  QvDTraceHelper::logDebug(kTraceLevel, u"OstrigComp::IncSettingsRevision - to rev:%d",
                           static_cast<int>(next));
  WriteDword(kSettingsRevisionKey, u"Revision", next);
  return S_OK;
}

// ---- statistics --------------------------------------------------------

std::u16string COstrigCore::StatisticsText() {
  const NetworkStatistics net = m_parts.network->Statistics();
  const WorkItemCounters& replies = m_interpreter.ReplyJoinItems();
  const WorkItemCounters& verifies = m_interpreter.VerifyItems();
  BSTR missing = nullptr;
  // One call yields both the number and the names, so the two shown in the report belong together.
  const DWORD missingCount = m_computers.GetMissingComputers(&missing);
  const std::u16string missingNames = TakeBstr(missing);
  WCHAR started[64] = {};
  swprintf_s(started, 64, u"%04d-%02d-%02d %02d:%02d:%02d", m_startTime.wYear, m_startTime.wMonth,
             m_startTime.wDay, m_startTime.wHour, m_startTime.wMinute, m_startTime.wSecond);
  // Widening to LONGLONG picks the signed overload; a plain LONG would fit both overloads equally
  // well and not compile.
  auto count = [](LONG value) { return Grouped(static_cast<LONGLONG>(value)); };
  // The arguments must follow the order and kind of the placeholders: grouped counts are passed as
  // text for %ls, the last counts as int for %d. The number of computers not found adds up three
  // separate counters, from this class, the interpreter and the computer map.
  BSTR text = FormatToString(
      u"Ostrig startup: %ls\r\n"
      u"                  =============================================\r\n"
      u"                   Tele Rx:       \ttotal:%ls, redundant:%ls, ignored:%ls, ParseError:%ls\r\n"
      u"                   SocketRxBuffer:\tmax avail:%ls from max:%ls bytes, overflow:%ls\r\n"
      u"                   AsyncRxQueue:\tcur size:%ls, high size:%ls, max wait:%ls ms, overflow::%ls\r\n"
      u"                   Tele Tx:       \ttotal:%ls\r\n"
      u"                   --------------------------------------------------------------------------------------- \r\n"
      u"                   Work item queues:\r\n"
      u"                   ReplyJoin:\t\tcur size:%ls, high size:%ls, work item counter:%ls\r\n"
      u"                   VerifyDisconComputer:\tcur size:%ls, high size:%ls, work item counter:%ls\r\n"
      u"                   --------------------------------------------------------------------------------------- \r\n"
      u"                   Computer items not found:\t%d\r\n"
      u"                   Object items not found:\t%d\r\n"
      u"                   Missing Computer Info:\t%d %ls\r\n",
      started, Grouped(net.received).c_str(), Grouped(net.redundant).c_str(), Grouped(net.ignored).c_str(),
      Grouped(net.parseErrors).c_str(), Grouped(ULONGLONG{net.socketHighestQueued}).c_str(),
      Grouped(ULONGLONG{net.socketBuffer}).c_str(), Grouped(ULONGLONG{net.socketOverflows}).c_str(),
      Grouped(ULONGLONG{net.queueSize}).c_str(), Grouped(ULONGLONG{net.queueHighWater}).c_str(),
      Grouped(ULONGLONG{net.queueLongestWait}).c_str(), Grouped(net.queueOverflows).c_str(),
      Grouped(net.sent).c_str(), count(replies.pending).c_str(), count(replies.highest).c_str(),
      count(replies.started).c_str(), count(verifies.pending).c_str(), count(verifies.highest).c_str(),
      count(verifies.started).c_str(),
      static_cast<int>(m_computersNotFound + m_interpreter.ComputersNotFound() + m_computers.notFoundCount()),
      static_cast<int>(m_interpreter.ObjectsNotFound()), static_cast<int>(missingCount), missingNames.c_str());
  return TakeBstr(text);
}

// Restores settings kept under the save key, then fills in missing defaults. The restore runs
// first so that saved values win over defaults. A failed restore is returned at the end but does
// not hold back the defaults.
HRESULT WriteRegistrationDefaults() {
  HRESULT result = S_OK;
  HKEY saved = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDiscoverySaveKey, 0, KEY_READ, &saved) == ERROR_SUCCESS) {
    HKEY discovery = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kDiscoveryKey, 0, nullptr, 0, KEY_READ | KEY_WRITE,
                                     nullptr, &discovery, nullptr);
    if (status == ERROR_SUCCESS) {
      status = RegCopyTreeW(saved, nullptr, discovery);
      RegCloseKey(discovery);
    }
    RegCloseKey(saved);
    // The saved copy is deleted only after the whole tree was copied, so a failed restore can be
    // repeated from it.
    if (status == ERROR_SUCCESS) status = RegDeleteTreeW(HKEY_LOCAL_MACHINE, kDiscoverySaveKey);
    if (status != ERROR_SUCCESS) {
      result = HRESULT_FROM_WIN32(static_cast<DWORD>(status));
      QvDTraceHelper::logError(kTraceLevel, u"OstrigComp::RegisterServer - saved discovery settings not restored: %u",
                               static_cast<unsigned>(status));
    }
  }
  // Reading with a default and writing back keeps what is there: a stored port of 9000 stays, a
  // missing one becomes 8910. The next two values work the same way.
  WriteDword(kDiscoveryKey, u"MulticastPort", ReadMachineDword(kDiscoveryKey, u"MulticastPort", 8910));
  WriteDword(kDiscoveryKey, u"MulticastTTL", ReadMachineDword(kDiscoveryKey, u"MulticastTTL", 1));
  WriteDword(kDiscoveryKey, u"ReceiveBuffer", ReadMachineDword(kDiscoveryKey, u"ReceiveBuffer", 320000));
  // Room for 32 characters and the terminator. A longer, missing or non-string value fails to read
  // and is replaced by the default, whose nine characters and terminator make the ten copied.
  WCHAR address[33] = {};
  DWORD size = sizeof address;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kDiscoveryKey, u"MulticastIP", RRF_RT_REG_SZ, nullptr, address, &size) !=
      ERROR_SUCCESS)
    std::char_traits<WCHAR>::copy(address, u"234.5.6.7", 10);
  WriteText(kDiscoveryKey, u"MulticastIP", address);
  return result;
}

std::u16string AgentStatisticsText(COstrigCore* core) {
  return core ? core->StatisticsText() : std::u16string(u"Ostrig not initialized");
}

// ---- the cycle ---------------------------------------------------------

HRESULT COstrigCore::initDiscover() {
  // Has to run on the thread that pumps messages: Post sends to this id, and the timer below
  // delivers its ticks to the same thread's queue.
  m_mainThread = GetCurrentThreadId();
  MSG peek;  // makes sure this thread has a message queue to post to
  PeekMessageW(&peek, nullptr, 0, 0, PM_NOREMOVE);
  // Makes sure a revision of at least 1 exists; an existing one is left alone.
  if (ReadMachineDword(kSettingsRevisionKey, u"Revision", 0) == 0)
    WriteDword(kSettingsRevisionKey, u"Revision", 1);
  m_tick = 0;
  // A security failure does not stop the setup. The result is kept and returned at the end, so the
  // agent may be running although this function reports an error.
  const HRESULT security = m_parts.network->InitializeSecurity();
  m_interpreter.ResumeWorkItems();
  m_computers.reset();
  if (m_parts.types) m_parts.types->init();
  m_timerPeriod = ReadMachineDword(kDiscoveryKey, u"TimerResolution", kDefaultTimerMs);
  // A TimerResolution of 0 means no timer, and with it no ticks to drive the connection check. The
  // test of m_timer keeps a repeated call from starting a second one.
  if (m_timerPeriod != 0 && m_timer == 0) m_timer = SetTimer(nullptr, 0, m_timerPeriod, nullptr);
  // Set after the maps are reset, so no posted message is accepted while they are still being
  // prepared.
  m_started = true;
  FireLocal(kComputerStartup);
  return security;
}

HRESULT COstrigCore::cleanUpDiscover() {
  if (!m_started) return S_FALSE;
  // Cleared before anything else, so that the sources being stopped below can no longer queue
  // messages, and a second call returns at once.
  m_started = false;
  FireLocal(kComputerShutdown);
  if (m_parts.monitor) m_parts.monitor->Disconnect();
  m_parts.network->StopReception();
  // Read before StopCommunication closes the sockets, because the return value tells whether they
  // were open.
  const bool sockets = m_parts.network->isInitialized();
  StopCommunication(true);
  // Work items use the maps and the network: none may outlive them.
  m_interpreter.StopWorkItems(kWorkItemStopMs);
  if (m_parts.types) m_parts.types->removeAll();
  m_computers.shutdown(false);
  m_objects.removeAll(false);
  if (m_timer != 0) {
    KillTimer(nullptr, m_timer);
    m_timer = 0;
  }
  // Runs after the monitor, reception, work items and timer have been stopped, so nothing refills
  // the queue behind it.
  DiscardPostedMessages();
  m_parts.network->ResetAdapterChoice();
  return sockets ? S_OK : S_FALSE;
}

void COstrigCore::StartRefresh() {
  // The refresh state has to be complete before the first join goes out: a reply may arrive at
  // once, and NoteReplyJoin ignores it unless the refresh is active and no reply is noted yet.
  m_refreshCount = 0;
  m_refreshActive = true;
  m_refreshStart = m_tick;
  m_firstReplyTick = kNoReply;
  joinMulticast();
}

HRESULT COstrigCore::joinMulticast() {
  BSTR xml = nullptr;
  HRESULT hr = LocalDescription(u"JoinMulticast", &xml);
  if (SUCCEEDED(hr)) hr = m_parts.network->sendMulticast(xml, kSendAll);
  SysFreeString(xml);
  // The counter goes up further below, so the try in progress is one more than its present value.
  const int shown = static_cast<int>(m_refreshCount + 1);
  if (hr == S_OK) {
    QvDTraceHelper::logDebug(kTraceLevel,
                             u"OstrigComp::joinMulticast - sendMulticast succeeded, (RefreshCounter:%d)", shown);
  } else if (hr == S_FALSE) {
    QvDTraceHelper::logWarning(kTraceLevel,
                               u"OstrigComp::joinMulticast - sendMulticast failed, Socket not initialzed "
                               u"(RefreshCounter:%d)",
                               shown);
  } else {
    QvDTraceHelper::logError(kTraceLevel,
                             u"OstrigComp::joinMulticast - sendMulticast failed:  hr:0x%X, (RefreshCounter:%d)",
                             static_cast<unsigned>(hr), shown);
  }
  // The object list follows the join only if the join did not fail and there is something to
  // announce. The pause holds up the calling thread for 100 ms.
  if (SUCCEEDED(hr) && m_objects.hasLocalObjects()) {
    Sleep(kObjectListPauseMs);
    // Taken when it goes: an object removed during the pause stays removed
    // at the peers.
    m_objects.sendLocalObjectList(
        [&](const WCHAR* list) { return m_parts.network->sendMulticast(list, kSendAll); });
  }
  if (m_refreshActive) {
    ++m_refreshCount;
    // The refresh ends after at least three joins, and only if the first reply came in an earlier
    // tick. A reply to the very first join therefore still leaves two more joins to be sent.
    if (m_refreshCount > 2 && m_tick > m_firstReplyTick.load()) {
      QvDTraceHelper::logDebug(kTraceLevel,
                               u"CComputerMap::OstrigComp::joinMulticast - 1st Reply received, "
                               u"refreshCount:%d => deactivate refresh",
                               static_cast<int>(m_refreshCount));
      m_refreshActive = false;
    }
    // The limit is counted in ticks, so its real length changes with TimerResolution. Once the
    // refresh is inactive, checkNetConnection looks for missing computers instead of repeating the
    // join.
    if (m_refreshActive && m_tick > m_refreshStart + kRefreshTicks) {
      QvDTraceHelper::logDebug(kTraceLevel,
                               u"CComputerMap::OstrigComp::joinMulticast - waiting for 1st Replay timed "
                               u"out (5min), deactivate refresh");
      m_refreshActive = false;
    }
  }
  return hr;
}

HRESULT COstrigCore::CheckMissingComputers() {
  BSTR missing = nullptr;
  const DWORD count = m_computers.GetMissingComputers(&missing);
  const std::u16string names = TakeBstr(missing);
  // S_FALSE means nobody is missing and nothing was sent.
  if (count == 0) return S_FALSE;
  QvDTraceHelper::logWarning(kTraceLevel, u"OstrigComp::CheckMissingComputers - %ls", names.c_str());
  BSTR xml = nullptr;
  HRESULT hr = LocalDescription(u"JoinMulticastEx", &xml);
  if (FAILED(hr) || xml == nullptr) {
    SysFreeString(xml);
    // A success code without a description becomes E_FAIL, so the caller does not take it for a
    // sent telegram.
    return FAILED(hr) ? hr : E_FAIL;
  }
  BSTR known = nullptr;
  m_computers.getComputerNames(&known);
  // The helper takes the address of the string and may replace it, so the send and the final free
  // use whatever pointer it leaves in xml.
  hr = xml::xmlSetChildTextInString(&xml, u"JoinedComputers", known ? known : u"");
  SysFreeString(known);
  if (SUCCEEDED(hr)) hr = m_parts.network->sendMulticast(xml, kSendAll);
  SysFreeString(xml);
  return hr;
}

// Takes one step towards working communication per call, and the branch order is the order of
// preconditions: pending dialog, remote communication allowed, already running, domain known,
// cable connected, then the start itself. An unmet condition simply waits for the next tick.
HRESULT COstrigCore::checkNetConnection() {
  // During isolation nothing is touched. A pending revision also stays pending and is written by a
  // later check.
  if (Isolated()) return S_FALSE;
  HRESULT result = S_OK;
  if (!m_adapterDialogDone && IsSecurityByDefaultPending()) {
    QvDTraceHelper::logDebug(kTraceLevel,
                             u"OstrigComp::c'tor - SecurityByDefault activated => show ZYL adapter dialog");
    // Marked as done only if the dialog could be shown; otherwise the next check tries again, and
    // the branches below wait that long.
    if (SUCCEEDED(m_parts.network->ShowAdapterDialog())) m_adapterDialogDone = true;
  } else if (!m_parts.remoteCommunication) {
    result = S_OK;
  } else if (m_parts.network->isInitialized()) {
    // Counts from the start of the refresh, so joins fall on that tick plus multiples of
    // kJoinEvery. The first comparison skips the starting tick, whose join StartRefresh has sent,
    // and keeps the unsigned difference from wrapping.
    if (m_tick > m_refreshStart && (m_tick - m_refreshStart) % kJoinEvery == 0) {
      if (m_refreshActive) {
        QvDTraceHelper::logDebug(kTraceLevel,
                                 u"OstrigComp::checkNetConnection - 'RefreshJoinMulticast' active (%d.try, "
                                 u"trying since %ds) => send JoinMulticast",
                                 static_cast<int>(m_refreshCount + 1),
                                 static_cast<int>(m_tick - m_refreshStart));
        joinMulticast();
      } else {
        CheckMissingComputers();
      }
    }
    m_parts.network->RefreshAdapterLink();
  } else if (m_parts.network->LocalDomain().empty()) {
    QvDTraceHelper::logWarning(kTraceLevel, u"OstrigComp::checkNetConnection - Workstation Service not started");
    result = S_FALSE;
  } else if (m_cableConnected == 0) {
    // While the cable counts as disconnected, the adapter is asked directly at intervals, in case
    // the connect event was lost. A status of 1 marks it connected, but this check still returns
    // S_FALSE and communication starts with a later one.
    if (m_tick % kJoinEvery == 0) {
      DWORD status = 0;
      const std::u16string mac = m_parts.network->SystemAdapterMac();
      if (SUCCEEDED(m_parts.network->AdapterOperStatus(&status)) && status == 1) {
        QvDTraceHelper::logWarning(kTraceLevel,
                                   u"OstrigComp::checkNetConnection - Adapter %ls has IF_OPER_STATUS: "
                                   u"IfOperStatusUp(%d), Probably missing cable connect event ==> set as connected",
                                   mac.c_str(), static_cast<int>(status));
        m_cableConnected = 1;
      } else {
        QvDTraceHelper::logDebug(kTraceLevel,
                                 u"OstrigComp::checkNetConnection - Adapter %ls not connected, IF_OPER_STATUS: %d",
                                 mac.c_str(), static_cast<int>(status));
      }
    }
    result = S_FALSE;
  } else {
    const HRESULT hr = m_parts.network->initComm();
    // Only S_OK starts the refresh. Other success codes are just traced, and the next check calls
    // initComm again if communication is still down.
    if (hr == S_OK) {
      // The type servers hear of the start before the first join invites answers from peers.
      NotifyTypeServers(u"<startCommunication/>");
      StartRefresh();
      // Someone may be waiting for the restart to take effect. The name came with the settings, is
      // used at the first successful start and then cleared, so later reconnects do not signal it
      // again.
      if (!m_waitEvent.empty()) {
        HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, m_waitEvent.c_str());
        if (event) {
          SetEvent(event);
          CloseHandle(event);
        }
        QvDTraceHelper::logWarning(kTraceLevel, u"Event(%ls) is set!", m_waitEvent.c_str());
        m_waitEvent.clear();
      }
    }
    const WCHAR* format = u"OstrigComp::checkNetConnection - CSocketComm::initComm() returned hr:0x%X";
    if (FAILED(hr)) {
      QvDTraceHelper::logWarning(kTraceLevel, format, static_cast<unsigned>(hr));
    } else {
      QvDTraceHelper::logDebug(kTraceLevel, format, static_cast<unsigned>(hr));
    }
  }
  // restartDiscover leaves this flag so that the revision goes up after the connection attempt and
  // not before it.
  if (m_revisionPending) {
    m_revisionPending = false;
    IncSettingsRevision();
  }
  return result;
}

void COstrigCore::onTimerTick() {
  const std::string tick = std::to_string(m_tick);
  LongRunWatch watch(u"WM_TIMER(dwTick:" + std::u16string(tick.begin(), tick.end()) + u")");
  // Without a monitor object the network check runs directly. With one that is not connected, this
  // tick goes into connecting and the network check waits for the next.
  if (m_parts.monitor == nullptr || m_parts.monitor->IsConnected()) {
    checkNetConnection();
  } else {
    QvDTraceHelper::logDebug(kTraceLevel, u"OstrigComp::mainThread - try to connect to ZylMonitor...");
    const HRESULT hr = m_parts.monitor->Connect();
    const WCHAR* format = u"OstrigComp::mainThread - connect to ZylMonitor: hr:0x%X";
    if (FAILED(hr)) {
      QvDTraceHelper::logWarning(kTraceLevel, format, static_cast<unsigned>(hr));
    } else {
      QvDTraceHelper::logDebug(kTraceLevel, format, static_cast<unsigned>(hr));
    }
  }
  m_computers.onTimerTick(m_tick);
  m_interpreter.ReportForgottenObjects(GetTickCount());
  // Raised last, so that all steps of one timer message work with the same tick value.
  ++m_tick;
}

// Forgets the peers and joins again while the sockets stay open. Listeners see a shutdown first
// and a startup after the maps are cleared, so they can drop what they knew before new entries
// arrive.
HRESULT COstrigCore::refreshDiscover() {
  FireLocal(kComputerShutdown);
  m_objects.removeAll(true);
  m_computers.removeAllButLocalComputer();
  FireLocal(kComputerStartup);
  return joinMulticast();
}

// Null settings, or XML that does not load, mean a full restart with the stored values. Otherwise
// SettingsChanged picks the path: 0 just refreshes, 2 with nothing but the compatibility mode
// removed drops one channel, and the rest restarts completely.
HRESULT COstrigCore::restartDiscover(const WCHAR* settings) {
  // The settings text can hold secrets, so it is masked before it reaches the trace.
  QvDTraceHelper::logDebug(kTraceLevel, u"OstrigComp::restartDiscover - Start, %ls",
                           settings ? MaskSecrets(settings).c_str() : u"NULL");
  DWORD remote = 1;
  DWORD changed = 1;
  DWORD onlyCompatMode = 0;
  if (settings != nullptr) {
    xml::xmlNode root;
    if (xml::xmlLoad(settings, &root) == S_OK) {
      remote = xml::xmlGetChildNumber(root, u"RemoteCommunication", 1);
      changed = xml::xmlGetChildNumber(root, u"SettingsChanged", 1);
      if (changed == 2) onlyCompatMode = xml::xmlGetChildNumber(root, u"SecSettings/SecOnlyCompModeChanged", 0);
      WriteDword(kDiscoveryKey, u"RemoteCommunication", remote);
      // Written only when the request carries it (the adapter selection
      // sends MAC and Restart alone).
      if (!ChildText(root, u"V60Compatibilty").empty())
        WriteDword(kDiscoveryKey, u"V60Compatibilty", xml::xmlGetChildNumber(root, u"V60Compatibilty", 0));
      // Children missing from the request are written with their fallback: a TTL of 1, and empty
      // text for the proxy.
      WriteDword(kDiscoveryKey, u"MulticastTTL", xml::xmlGetChildNumber(root, u"MulticastTTL", 1));
      WriteText(kDiscoveryKey, u"LocalMAC", ChildText(root, u"MAC"));
      WriteText(kDiscoveryKey, u"MulticastProxy", ChildText(root, u"MulticastProxy"));
      // The adapter now comes from the request, so initIP must no longer treat it as an automatic
      // pick and ask again when several adapters are present.
      WriteDword(kDiscoveryKey, u"AutoConfig", 0);
      m_waitEvent = ChildText(root, u"WaitEvent");
    }
  }
  m_parts.remoteCommunication = remote == 1 && m_clients;
  // The settings above are already stored at this point, even if the request reports no change.
  if (changed == 0) {
    QvDTraceHelper::logDebug(kTraceLevel, u"OstrigComp::restartDiscover - No changes detected => just refresh");
    return refreshDiscover();
  }
  // If the compatibility mode is not active there is no channel to drop, and the request falls
  // through to the full restart.
  if (changed == 2 && onlyCompatMode == 1 && m_parts.network->CompatMode() != 0) {
    QvDTraceHelper::logDebug(kTraceLevel,
                             u"OstrigComp::restartDiscover - Only security compatmode removed => Shutdown V1 "
                             u"channel and refresh");
    BSTR leave = nullptr;
    // The leave telegram is built beforehand and handed over, because it has to go out on the
    // channel that DropSecCompatMode shuts down.
    LocalDescription(u"LeaveMulticastV1", &leave);
    const HRESULT dropped = m_parts.network->DropSecCompatMode(leave);
    SysFreeString(leave);
    QvDTraceHelper::logDebug(kTraceLevel, u"CSocketComm::DropSecCompatMode - hr:0x%x",
                             static_cast<unsigned>(dropped));
    {
      AgentLockGuard guard(AgentLock());
      m_computers.updateLocalComputer();
    }
    // This path does not go through checkNetConnection, so the revision is raised here and not
    // through m_revisionPending.
    IncSettingsRevision();
    return refreshDiscover();
  }
  // The leave telegram must go out on the old sockets with the old security, so this comes before
  // InitializeSecurity loads the new state.
  StopCommunication(true);
  m_parts.network->RestartReception();
  FireLocal(kComputerShutdown);
  m_objects.removeAll(true);
  m_computers.shutdown(true);
  m_parts.network->InitializeSecurity();
  // Tick and refresh start are reset together. A start left over from before would lie ahead of
  // the new tick and hold back the periodic joins until the tick passed it.
  m_tick = 0;
  m_refreshStart = 0;
  m_computers.reset();
  // Has to be set before the next call, which raises the revision and clears the flag.
  m_revisionPending = true;
  // Tries to connect at once without waiting for a tick. If the adapter or cable is not ready, the
  // timer carries on from here.
  checkNetConnection();
  FireLocal(kComputerStartup);
  return S_OK;
}

void COstrigCore::onCableEvent(DWORD states) {
  // The old state is in the high word and the new one in the low word: 0x00060001 means from 6 to
  // 1, which still counts as connected.
  const DWORD old_state = states >> 16;
  const DWORD new_state = states & 0xFFFF;
  const bool connected = new_state == 1 || new_state == 6;
  QvDTraceHelper::logDebug(kTraceLevel, u"OstrigComp::onCableEvent - State change from %d => %d, Connected:%d",
                           static_cast<int>(old_state), static_cast<int>(new_state), connected ? 1 : 0);
  m_cableConnected = connected ? 1 : 0;
  if (!connected) {
    FireLocal(kNetCableDisconnected);
    // No leave telegram is sent. The adapter choice is reset as well, so the next start settles
    // the adapter afresh.
    StopCommunication(false);
    m_parts.network->ResetAdapterChoice();
  } else if (old_state == 6) {
    // State 6 was already a connected state, so communication has been kept and announcing the
    // computer again is enough.
    joinMulticast();
  } else {
    // The link was down before, so what is known about peers is out of date. Communication itself
    // is started by the next checkNetConnection, which now sees m_cableConnected set.
    m_objects.removeAll(true);
    m_computers.removeAllButLocalComputer();
    FireLocal(kNetCableConnected);
  }
}

void COstrigCore::onPingStatus(const WCHAR* address, bool reachable) {
  const WCHAR* state = reachable ? u"Reconnected" : u"Disconnected";
  std::u16string description;
  {
    // The computer pointer is used only under the lock. Its description is copied, so that the
    // event and the multicast below run without the lock.
    AgentLockGuard guard(AgentLock());
    CComputer* computer = m_computers.findByIPText(address);
    if (computer == nullptr) {
      ++m_computersNotFound;
      QvDTraceHelper::logError(kTraceLevel, u"OstrigComp::onPingStatus(%ls, %ls). not found in the map.",
                               address, state);
      return;
    }
    // Any result other than S_OK ends here, so neither listeners nor peers are told.
    if (computer->setState(state, TickCount()) != S_OK) return;
    m_objects.setDisplayOfComputer(computer->name.c_str(), state);
    description = computer->xml;
  }
  if (m_parts.events)
    m_parts.events->FireDiscoveryEvent(reachable ? kComputerReconnected : kComputerDisconnected,
                                       description.c_str());
  // The telegram is the computer's own description with its Event changed. It is a separate copy,
  // so the text given to the listeners keeps its original Event.
  BSTR telegram = SysAllocStringLen(description.data(), static_cast<UINT>(description.size()));
  if (SUCCEEDED(xml::xmlSetChildTextInString(&telegram, u"Event", u"ChangeComputerState")) && telegram)
    m_parts.network->sendMulticast(telegram, kSendAll);
  SysFreeString(telegram);
}

void COstrigCore::onMonitorRecord(const BYTE* data, DWORD length) {
  if (data == nullptr || length == 0) {
    QvDTraceHelper::logWarning(kTraceLevel, u"OstrigComp::onReceiveData(pipe) - Invalid args: pvData(0x%x) nBytes(%d)",
                               static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)),
                               static_cast<int>(length));
    return;
  }
  // The length is checked in two stages: first for the header, which tells the family, and further
  // down for the full adapter record, once it is known to be one.
  if (length < sizeof(vigrem::MonitorTelegramHeader)) return;
  vigrem::MonitorTelegramHeader header;
  // Copied and not cast, because the buffer need not be aligned for the structure.
  std::memcpy(&header, data, sizeof header);
  // These two families are expected on the pipe but not used here, so they are dropped without the
  // trace that unknown ones get.
  if (header.m_dwFamily == vigrem::kFamilyApplication || header.m_dwFamily == vigrem::kFamilyHost) return;
  if (header.m_dwFamily != vigrem::kFamilyAdapter) {
    QvDTraceHelper::logDebug(kTraceLevel, u"OstrigComp::onReceiveData - Unhandled Adapter Type: (%lu)",
                             static_cast<unsigned long>(header.m_dwFamily));
    return;
  }
  if (length < sizeof(vigrem::CAdapter)) {
    QvDTraceHelper::logWarning(kTraceLevel, u"OstrigComp::onReceiveData(pipe) - Invalid args: pvData(0x%x) nBytes(%d)",
                               static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)),
                               static_cast<int>(length));
    return;
  }
  auto adapter = std::make_unique<vigrem::CAdapter>();
  std::memcpy(static_cast<void*>(adapter.get()), data, sizeof(vigrem::CAdapter));
  // The texts come from outside and may lack a terminator. Ending them at index 63 keeps the
  // string functions below within 63 characters.
  adapter->m_wszMac[63] = 0;
  adapter->m_wszIP[63] = 0;
  adapter->m_wszPrevIP[63] = 0;
  const std::u16string mac = UpperAscii(adapter->m_wszMac);
  const std::u16string ours = m_parts.network->SystemAdapterMac();
  // Records of other adapters are ignored; the discovery state depends on the selected one alone.
  if (mac != ours) {
    QvDTraceHelper::logDebug(kTraceLevel,
                             u"OstrigComp::onReceiveData - from non relevant MAC :%ls <-> ZYL-Adapter(%ls) -> skip",
                             mac.c_str(), ours.c_str());
    return;
  }
  const int old_state = adapter->m_nPrevConnectState;
  const int new_state = adapter->m_nConnectState;
  if (header.m_dwOpcode == vigrem::NOTIF_ADAPTER_STATUS) {
    // Disabling and enabling the adapter during isolation causes status changes of its own, which
    // must not stop or restart communication.
    if (Isolated()) {
      QvDTraceHelper::logWarning(kTraceLevel,
                                 u"OstrigComp::onReceiveData(NOTIF_ADAPTER_STATUS) - (MAC:%ls, connectState(%d)) "
                                 u"Event handling skipped during NIC disable/enable operation",
                                 mac.c_str(), new_state);
      return;
    }
    // Both 1 and 6 count as connected in onCableEvent, so this change needs no handling and
    // communication goes on.
    if (old_state == 1 && new_state == 6) {
      QvDTraceHelper::logWarning(kTraceLevel,
                                 u"OstrigComp::onReceiveData(NOTIF_ADAPTER_STATUS) - skip cableEvent: %ls (MAC:%ls, "
                                 u"connected(%d))",
                                 u"Both adapter ==> Redundancy Loss on adapter", mac.c_str(), new_state);
      return;
    }
    // Packs the states the way onCableEvent unpacks them: 6 to 1 becomes 0x00060001. The masks
    // keep a negative state inside its word, so -1 turns into 0xFFFF and does not spill into the
    // other half.
    const WPARAM states = (static_cast<WPARAM>(old_state & 0xFFFF) << 16) | (new_state & 0xFFFF);
    if (!Post(WM_USER_CABLE_EVENT, states, mac))
      QvDTraceHelper::logWarning(kTraceLevel,
                                 u"OstrigComp::onReceiveData(NOTIF_ADAPTER_STATUS) - Post message WM_USER_CABLE_EVENT failed !");
  } else if (header.m_dwOpcode == vigrem::NOTIF_IP_CHANGE) {
    if (Isolated()) {
      QvDTraceHelper::logWarning(kTraceLevel,
                                 u"OstrigComp::onReceiveData(NOTIF_IP_CHANGE) - (%ls->%ls) Event handling skipped "
                                 u"during NIC disable/enable operation",
                                 adapter->m_wszPrevIP, adapter->m_wszIP);
      return;
    }
    BSTR previous = SysAllocString(adapter->m_wszPrevIP);
    BSTR current = SysAllocString(adapter->m_wszIP);
    // Post carries a single text, but this message needs two, so its checks are repeated here. If
    // the message is not queued, both strings still belong to this function and are freed.
    if (!m_started || m_mainThread == 0 ||
        !PostThreadMessageW(m_mainThread, WM_USER_IP_CHANGE, reinterpret_cast<WPARAM>(previous),
                            reinterpret_cast<LPARAM>(current))) {
      SysFreeString(previous);
      SysFreeString(current);
      QvDTraceHelper::logWarning(kTraceLevel,
                                 u"OstrigComp::onReceiveData(NOTIF_IP_CHANGE) - Post message WM_USER_IP_CHANGE failed !");
    }
  } else {
    QvDTraceHelper::logDebug(kTraceLevel, u"OstrigComp::onReceiveData - Unhandled Adapter OpCode: (%lu)",
                             static_cast<unsigned long>(header.m_dwOpcode));
  }
}

// Handles one message and returns whether it was the agent's. For handled messages other than the
// timer, lparam is a BSTR that is freed at the end.
bool COstrigCore::mainThread(UINT message, WPARAM wparam, LPARAM lparam) {
  BSTR text = reinterpret_cast<BSTR>(lparam);
  switch (message) {
    case kTimerMessage:
      // Returns directly, because the lparam of a timer message is not a string and must not reach
      // the free below.
      onTimerTick();
      return true;
    case WM_USER_RESTART_COMMUNICATION: {
      LongRunWatch watch(u"WM_USER_RESTART_COMMUNICATION");
      // A requested restart ends the automatic choice and clears the stored type and addresses.
      // This comes first because restartDiscover may settle the adapter straight away: an empty
      // type keeps initIP from searching by address, and an empty LocalIP keeps it from reporting
      // a change.
      WriteDword(kDiscoveryKey, u"AutoConfig", 0);
      for (const WCHAR* name : {u"AdapterType", u"LocalIP", u"IP"}) WriteText(kDiscoveryKey, name, u"");
      restartDiscover(text);
      break;
    }
    case WM_USER_CABLE_EVENT: {
      LongRunWatch watch(u"WM_USER_CABLE_EVENT");
      // The states travel in wparam; the text is the MAC, which is not needed here and is just
      // freed at the end.
      onCableEvent(static_cast<DWORD>(wparam));
      break;
    }
    case WM_USER_PING_STATUS: {
      LongRunWatch watch(u"WM_USER_PING_STATUS");
      onPingStatus(text ? text : u"", wparam != 0);
      break;
    }
    case WM_USER_IP_CHANGE: {
      BSTR previous = reinterpret_cast<BSTR>(wparam);
      QvDTraceHelper::logDebug(kTraceLevel,
                               u"OstrigComp::mainThread - WM_USER_IP_CHANGE ((%ls)->(%ls))-> restartdiscovery)",
                               previous ? previous : u"", text ? text : u"");
      {
        LongRunWatch watch(u"WM_USER_IP_CHANGE");
        // The earlier choice is tied to the old address, so it is reset before the restart looks
        // for the adapter again.
        m_parts.network->ResetAdapterChoice();
        restartDiscover(nullptr);
      }
      // This second string exists only for this message; the one in lparam goes through the common
      // free below.
      SysFreeString(previous);
      break;
    }
    case WM_USER_FIRE_OBJECT_INFO: {
      LongRunWatch watch(u"WM_USER_FIRE_OBJECT_INFO");
      if (m_parts.events) m_parts.events->FireDiscoveryEvent(static_cast<LONG>(wparam), text ? text : u"");
      break;
    }
    default:
      // Returns without freeing, since the lparam of an unknown message may be anything.
      return false;
  }
  SysFreeString(text);
  return true;
}

}  // namespace zyl::agent
