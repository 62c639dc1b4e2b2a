/*
 * Applies incoming XML telegrams to the agent's maps: the root element's name sends a text to the
 * computer branch, the object branch or the command path. Map changes are made under the agent
 * lock; discovery events go straight to the sink, while object events are posted through the host
 * once a telegram is decided. Answers to a join and the ping checks of a reported disconnect are
 * slow, so they run as pool work items and reach back into this object. m_running, guarded by
 * m_workLock, counts those items: StopWorkItems refuses new ones and cuts their pauses short, and
 * the destructor does not finish before the count is zero.
 */
#include "agent/telegram_interpreter.h"

#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "agent/agent_helpers.h"
#include "agent/agent_lock.h"
#include "agent/bstr_text.h"
#include "agent/computer_map.h"
#include "agent/object_map.h"
#include "agent/secret_mask.h"
#include "common/trace_helper.h"
#include "platform/apartment/work_items.h"
#include "platform/base/errors.h"
#include "platform/base/win_time.h"
#include "platform/base/wide_string.h"
#include "platform/oleaut/bstr.h"

namespace zyl::agent {

namespace {

constexpr DWORD kTraceLevel = 0x2000;
// This and kVerifyThrottleMs are sleeps of the thread that interprets the telegram, taken once per
// telegram when more than kThrottleItems items of that kind are pending. They slow the input down;
// no telegram is dropped for it.
constexpr DWORD kReplyThrottleMs = 250;
constexpr DWORD kVerifyThrottleMs = 200;
constexpr DWORD kObjectListPauseMs = 1000;
constexpr DWORD kLongFireMs = 200;

// The names of a JoinedComputers text, separated by blanks or ";".
bool ListsName(const std::u16string& list, const WCHAR* name) {
  size_t at = 0;
  // For "PC1; PC2" the first round compares "PC1" (0 to 3), the second finds an empty piece at 4
  // and skips it, the third compares "PC2" (5 to 8); then at is 9, past the size, and the loop
  // ends. Whole pieces are compared, so "PC1" does not match an entry "PC10".
  while (at <= list.size()) {
    size_t end = list.find_first_of(u" ;", at);
    if (end == std::u16string::npos) end = list.size();
    if (end > at && EqualNoCase(list.substr(at, end - at).c_str(), name)) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

// The pointers are kept as given and not freed here. Only events and commands may be null, as they
// are tested before use; the other three are used untested. All must stay valid until the
// destructor has returned, because work items use them too.
CTelegramInterpreter::CTelegramInterpreter(CComputerMap* computers, CObjectMap* objects,
                                           IInterpreterHost* host, IDiscoveryEventSink* events,
                                           ICommandPath* commands, std::u16string localName)
    : m_computers(computers),
      m_objects(objects),
      m_host(host),
      m_events(events),
      m_commands(commands),
      m_localName(std::move(localName)),
      m_random(static_cast<unsigned>(time(nullptr))) {}

CTelegramInterpreter::~CTelegramInterpreter() {
  if (!StopWorkItems(kStopWaitMs)) {
    // The items touch this object; waiting longer is better than freeing it
    // under them.
    std::unique_lock<std::mutex> hold(m_workLock);
    // StopWorkItems has already set m_stopping, so no new item can start and the count only falls.
    // This second wait has no time limit.
    m_workChanged.wait(hold, [&] { return m_running == 0; });
  }
}

// Origin 0 stands for "sender address not known" and switches off the address comparison in
// interpretComputerTelegram. The result of interpret is not passed on to the caller.
void CTelegramInterpreter::interpretTelegram(const WCHAR* text, WORD version) {
  interpret(text, version, 0);
}

void CTelegramInterpreter::interpretTelegramFrom(const WCHAR* text, WORD version, DWORD origin) {
  interpret(text, version, origin);
}

HRESULT CTelegramInterpreter::interpret(const WCHAR* text, WORD version, DWORD origin) {
  xml::xmlNode root;
  if (text == nullptr || FAILED(xml::xmlLoad(text, &root))) {
    QvDTraceHelper::logWarning(kTraceLevel, u"OstrigComp::interpretTelegram - Input not well formed XML");
    return E_INVALIDARG;
  }
  BSTR rootName = nullptr;
  xml::xmlGetNodeName(root, &rootName);
  const std::u16string name = TakeBstr(rootName);
  // Remote calls are refused before any dispatch, whether the element is the root or a direct
  // child of it. The name is compared without regard to case here, while the dispatch below
  // compares exactly.
  bool remoteCall = EqualNoCase(name.c_str(), u"REMOTECALL");
  for (LONG i = 0, n = xml::xmlGetChildCount(root); i < n && !remoteCall; ++i) {
    xml::xmlNode child;
    if (xml::xmlGetChildAt(root, i, &child) != S_OK) continue;
    if (xml::xmlGetNodeType(child) != xml::kNodeElement) continue;
    BSTR childName = nullptr;
    xml::xmlGetNodeName(child, &childName);
    remoteCall = EqualNoCase(TakeBstr(childName).c_str(), u"REMOTECALL");
  }
  if (remoteCall) {
    QvDTraceHelper::logError(kTraceLevel, u"OstrigComp::interpretTelegram - DenyRemoteCall: %ls",
                             MaskSecrets(text).c_str());
    return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  }
  if (name == u"UBXComputer") return interpretComputerTelegram(root, text, version, origin);
  if (name == u"UBXObject") return interpretObjectTelegram(root);
  if (name == u"UBXObjectList") {
    // Each child element is handled as an object telegram of its own, and a failed one does not
    // stop the rest. The result is that of the last element; an empty list gives S_OK.
    HRESULT hr = S_OK;
    for (LONG i = 0, n = xml::xmlGetChildCount(root); i < n; ++i) {
      xml::xmlNode child;
      if (xml::xmlGetChildAt(root, i, &child) != S_OK) continue;
      if (xml::xmlGetNodeType(child) != xml::kNodeElement) continue;
      hr = interpretObjectTelegram(child);
    }
    return hr;
  }
  if (name == u"UBXCommand" || name == u"RemoteNotifyPackageUpdate" ||
      name == u"RemoteValidatePackage" || name == u"UBXCommandReply") {
    if (m_commands == nullptr) {
      QvDTraceHelper::logWarning(kTraceLevel, u"OstrigComp::interpretTelegram - no command path for %ls",
                                 name.c_str());
      return E_NOTIMPL;
    }
    // The command path gets the text as received, not the parsed tree. A reply is handed over to
    // whoever waits for it, the other three kinds are queued.
    return name == u"UBXCommandReply" ? m_commands->HandOverReply(text)
                                      : m_commands->QueueCommand(text);
  }
  QvDTraceHelper::logWarning(kTraceLevel, u"OstrigComp::interpretTelegram - Unknown Tag(%ls)",
                             name.c_str());
  return E_NOTIMPL;
}

HRESULT CTelegramInterpreter::AddOrUpdate(const std::u16string& name,
                                          const xml::xmlNode& document, WORD version,
                                          bool* isNew) {
  // The lock spans both the map call and the write to the record, since record points to an entry
  // of the map. The flag follows the latest telegram: version 2 sets it, version 1 clears it. The
  // LeaveMulticastV1 branch relies on it through hasV2Telegrams.
  AgentLockGuard guard(AgentLock());
  CComputer* record = nullptr;
  const HRESULT hr = m_computers->addComputer(name.c_str(), &document, isNew, &record);
  if (SUCCEEDED(hr) && record != nullptr) record->v2Telegrams = version > 1;
  return hr;
}

HRESULT CTelegramInterpreter::interpretComputerTelegram(const xml::xmlNode& document,
                                                        const WCHAR* text, WORD version,
                                                        DWORD origin) {
  const std::u16string event = ChildText(document, u"Event");
  const std::u16string computer = ChildText(document, u"Computer");
  const std::u16string ip = ChildText(document, u"IP");
  // Removed before the document reaches the computer map, so the record is not built with it. The
  // event fired at the end carries the received text, which still has the element.
  xml::xmlRemoveChildByPath(document, u"TeleVersion");
  // In these five events a computer speaks about itself, so its IP element can be compared with
  // the sender. ChangeComputerState, Reconnected and Disconnected are left out: their IP need not
  // be the sender's.
  const bool announcesSender = event == u"JoinMulticast" || event == u"JoinMulticastEx" ||
                               event == u"ReplyJoin" || event == u"LeaveMulticast" ||
                               event == u"LeaveMulticastV1";
  if (announcesSender && origin != 0) {
    DWORD claimed = 0;
    // An IP text that does not parse is dropped just like one naming another host. The comparison
    // is numeric, so origin must be in the byte order that TextToAddress produces.
    if (!TextToAddress(ip.c_str(), &claimed) || claimed != origin) {
      ++m_foreignAddress;
      QvDTraceHelper::logWarning(kTraceLevel,
                                 u"OstrigComp::interpretComputerTelegram - %ls of '%ls' claims IP:%ls "
                                 u"but came from %ls => drop",
                                 event.c_str(), computer.c_str(), ip.c_str(),
                                 AddressString(origin).c_str());
      return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    }
  }
  LONG fire = 0;
  HRESULT hr = S_OK;
  bool join = event == u"JoinMulticast";
  if (event == u"JoinMulticastEx") {
    // The sender lists the computers it already knows. If the local one is among them there is
    // nothing to answer, and the map stays as it is; otherwise the telegram is treated like a
    // plain JoinMulticast, so that the sender gets a ReplyJoin.
    if (ListsName(ChildText(document, u"JoinedComputers"), m_localName.c_str())) return S_OK;
    QvDTraceHelper::logWarning(kTraceLevel,
                               u"OstrigComp::interpretComputerTelegram() - JoinMulticastEx: '%ls' is "
                               u"missing local ComputerInfo -> reply Join",
                               computer.c_str());
    join = true;
  }
  if (join) {
    // This test has to stand before forgetComputerObjects, which would otherwise run for the local
    // computer's own objects when its join comes back.
    if (EqualNoCase(computer.c_str(), m_localName.c_str())) {
      QvDTraceHelper::logWarning(kTraceLevel,
                                 u"OstrigComp::interpretComputerTelegram() - Loopback tele from local "
                                 u"computer %ls received (Multicastproxy within same IP-Segment?) => ignore",
                                 computer.c_str());
      return S_FALSE;
    }
    // A joining computer starts over, so its objects are set aside with the current tick instead
    // of being reported as removed. Those not announced again are reported later, by a remove
    // telegram or by ReportForgottenObjects.
    m_objects->forgetComputerObjects(computer.c_str(), GetTickCount());
    bool isNew = false;
    hr = AddOrUpdate(computer, document, version, &isNew);
    if (SUCCEEDED(hr)) {
      // A join fires the startup event even for a computer already in the map, whereas ReplyJoin
      // below fires it only for a new one.
      fire = kComputerStartup;
      if (!m_computers->isV60Computer(computer.c_str())) ScheduleReplyJoin(ip);
    }
  } else if (event == u"LeaveMulticast" || event == u"LeaveMulticastV1") {
    const bool v1 = event == u"LeaveMulticastV1";
    // A plain LeaveMulticast always passes. A LeaveMulticastV1 is passed over when the security
    // level is not 0 and the computer is known for V2 telegrams: it has left only the insecure
    // group, so it stays in the map, no event is fired and the result is S_OK.
    if (!v1 || m_host->SecurityLevel() == 0 || !m_computers->hasV2Telegrams(computer.c_str())) {
      QvDTraceHelper::logDebug(kTraceLevel,
                               v1 ? u"OstrigComp::interpretComputerTelegram - Computer:'%ls' left insecure MC group"
                                  : u"OstrigComp::interpretComputerTelegram - Computer:'%ls' left MC group",
                               computer.c_str());
      std::vector<std::u16string> gone;
      m_objects->removeComputerObjects(computer.c_str(), &gone);
      for (const std::u16string& xml : gone) PostObjectRemoved(xml, event.c_str());
      BSTR removed = nullptr;
      hr = m_computers->removeComputer(computer.c_str(), &removed);
      // The string handed out by removeComputer is owned here. SysFreeString accepts null, so the
      // call also fits the case that nothing was handed out.
      SysFreeString(removed);
      fire = kComputerShutdown;
    }
  } else if (event == u"ReplyJoin") {
    m_host->NoteReplyJoin(computer.c_str());
    bool isNew = false;
    hr = AddOrUpdate(computer, document, version, &isNew);
    if (SUCCEEDED(hr) && isNew) fire = kComputerStartup;
  } else if (event == u"ChangeComputerState") {
    // For "Disconnected", fire normally stays 0: the queued check fires its own event once the
    // pings are done. It is set here only when the state was applied directly or the check had to
    // run on this thread.
    hr = changeComputerState(computer.c_str(), ChildText(document, u"State").c_str(), &fire);
  } else if (event == u"Reconnected" || event == u"Disconnected") {
    hr = changeComputerState(computer.c_str(), event.c_str(), &fire);
  } else {
    QvDTraceHelper::logWarning(kTraceLevel, u"OstrigComp::interpretComputerTelegram - Unknown Event(%ls)",
                               event.c_str());
    return E_NOTIMPL;
  }
  if (fire != 0 && m_events != nullptr) {
    // The sink runs on the interpreting thread, after AddOrUpdate and the state change have
    // released the agent lock, so a slow sink delays further telegrams. The unsigned difference
    // survives a wrap of the tick counter: from 0xFFFFFFF0 to 0x10 gives 32 ms.
    const DWORD start = GetTickCount();
    m_events->FireDiscoveryEvent(fire, text);
    const DWORD took = GetTickCount() - start;
    if (took > kLongFireMs) {
      QvDTraceHelper::logWarning(kTraceLevel,
                                 u"OstrigComp::interpretComputerTelegram - long run for FireCompuerInfo(%d) , "
                                 u"tele size:%d , time %d ms",
                                 static_cast<int>(fire), static_cast<int>(std::u16string(text).size()),
                                 static_cast<int>(took));
    }
  }
  return hr;
}

HRESULT CTelegramInterpreter::interpretObjectTelegram(const xml::xmlNode& document) {
  std::u16string event = ChildText(document, u"Header/Event");
  // A telegram without an event counts as an announcement, which lets plain object descriptions,
  // such as the elements of a list, enter the map.
  if (event.empty()) event = u"create";
  const std::u16string fqName = ChildText(document, u"Header/FQName");
  LONG post = 0;
  std::u16string postXml;
  std::u16string computer;
  HRESULT hr = S_OK;
  {
    // object points into the map and is valid only under this lock. What is needed afterwards, the
    // event code, the XML and the computer name, is copied to the locals declared above, so that
    // posting happens with the lock released.
    AgentLockGuard guard(AgentLock());
    CUBXObject* object = nullptr;
    const bool exists = !fqName.empty() && m_objects->find(fqName.c_str(), &object) == S_OK;
    // Entries of the local computer must not be changed or removed by their own telegrams coming
    // back, so the test precedes every branch that modifies the map.
    if (exists && (object->ownObject || EqualNoCase(object->parsed.computer(), m_localName.c_str()))) {
      QvDTraceHelper::logWarning(kTraceLevel,
                                 u"OstrigComp::interpretObjectTelegram() - Loopback tele from local "
                                 u"computer %ls received (Multicastproxy within same IP-Segment?) => ignore",
                                 m_localName.c_str());
      return S_FALSE;
    }
    if (event == u"create" || event == u"update") {
      if (exists) {
        hr = object->updateByXML(document);
        // The display turns to Connected whatever updateByXML returned; the update event below
        // depends on its success.
        object->setDisplay(u"Connected");
        if (SUCCEEDED(hr)) {
          post = kObjectUpdated;
          postXml = object->xml;
        }
      } else if (event == u"update") {
        QvDTraceHelper::logWarning(kTraceLevel,
                                   u"OstrigComp::interpretObjectTelegram(%ls) - Object %ls not found in ObjectMap!",
                                   event.c_str(), fqName.c_str());
        ++m_objectsNotFound;
        hr = E_INVALIDARG;
      } else {
        hr = m_objects->insertObject(document, &object);
        if (SUCCEEDED(hr)) {
          post = kObjectCreated;
          postXml = object->xml;
        } else {
          QvDTraceHelper::logError(kTraceLevel,
                                   u"OstrigComp::interpretObjectTelegram(%ls) - create and insert Object %ls "
                                   u"to map failed, 0x%X",
                                   event.c_str(), fqName.c_str(), static_cast<unsigned>(hr));
        }
      }
    } else if (event == u"remove") {
      if (exists) {
        post = kObjectRemoved;
        // The XML is copied before removeObject, because object must not be used once its entry is
        // gone.
        postXml = object->xml;
        m_objects->removeObject(fqName.c_str());
      } else if (!fqName.empty() && m_objects->takeForgotten(fqName.c_str(), &postXml)) {
        post = kObjectRemoved;  // forgotten at its computer's join, not announced again
      } else {
        QvDTraceHelper::logWarning(kTraceLevel,
                                   u"OstrigComp::interpretObjectTelegram(%ls) - Object %ls not found in map!",
                                   event.c_str(), fqName.c_str());
        ++m_objectsNotFound;
        hr = E_INVALIDARG;
      }
    } else {
      QvDTraceHelper::logWarning(kTraceLevel,
                                 u"OstrigComp::interpretObjectTelegram - Unknown Event(%ls), object %ls",
                                 event.c_str(), fqName.c_str());
      return E_NOTIMPL;
    }
    // The name is taken from the FQName, not from the map entry, so it is also available after a
    // remove. It is copied because parsed ends with this block.
    const CFQName parsed(fqName.c_str());
    if (parsed.computer() != nullptr) computer = parsed.computer();
  }
  // An object may arrive before its computer does. It stays in the map and the result stays a
  // success; the computer's name is only noted as missing.
  if (SUCCEEDED(hr) && !computer.empty() && !m_computers->isKnownComputer(computer.c_str())) {
    ++m_computersNotFound;
    QvDTraceHelper::logWarning(kTraceLevel,
                               u"OstrigComp::interpretObjectTelegram(%ls) - Computer name '%ls' of Object %ls "
                               u"not found in computermap!",
                               event.c_str(), computer.c_str(), fqName.c_str());
    m_computers->AddToMissingComputers(computer.c_str());
  }
  // A failed post is traced but does not alter the result, which tells what happened to the map.
  if (post != 0 && !m_host->PostObjectEvent(post, postXml)) {
    QvDTraceHelper::logWarning(kTraceLevel,
                               u"OstrigComp::interpretObjectTelegram(%ls) - Post message "
                               u"WM_USER_FIRE_OBJECT_INFO failed !",
                               event.c_str());
  }
  return hr;
}

void CTelegramInterpreter::PostObjectRemoved(const std::u16string& xml, const WCHAR* cause) {
  if (!m_host->PostObjectEvent(kObjectRemoved, xml))
    QvDTraceHelper::logWarning(kTraceLevel,
                               u"OstrigComp::interpretObjectTelegram(%ls) - Post message "
                               u"WM_USER_FIRE_OBJECT_INFO failed !",
                               cause);
}

// now must come from GetTickCount, the clock whose value was stored when the join set the objects
// aside.
void CTelegramInterpreter::ReportForgottenObjects(DWORD now) {
  // Under the agent lock: an announcement that comes meanwhile finds the
  // object either still forgotten or already reported.
  AgentLockGuard guard(AgentLock());
  for (const std::u16string& xml : m_objects->takeForgottenSince(now, kForgottenObjectMs))
    PostObjectRemoved(xml, u"not announced again");
}

// Every state except "Disconnected" is applied at once. A disconnect is only a claim, so it goes
// to verifyDisconnectedComputerState, usually as a work item; S_OK then means "queued", not
// "confirmed". event may be null and is 0 unless this call itself brought about a change.
HRESULT CTelegramInterpreter::changeComputerState(const WCHAR* name, const WCHAR* state,
                                                  LONG* event) {
  if (event) *event = 0;
  if (name == nullptr || state == nullptr || *name == 0 || *state == 0) return E_INVALIDARG;
  DWORD address = 0;
  {
    AgentLockGuard guard(AgentLock());
    CComputer* computer = nullptr;
    if (m_computers->find(name, &computer) != S_OK) {
      const bool reconnected = EqualNoCase(state, u"Reconnected");
      // A reconnect of an unknown computer is not counted and traced only at debug level, but its
      // name is noted as missing like the others.
      if (!reconnected) ++m_computersNotFound;
      const WCHAR* format =
          u"CComputerMap::changeComputerState - new state: %ls, but computer '%ls' not found in map!";
      if (reconnected) {
        QvDTraceHelper::logDebug(kTraceLevel, format, state, name);
      } else {
        QvDTraceHelper::logWarning(kTraceLevel, format, state, name);
      }
      m_computers->AddToMissingComputers(name);
      return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }
    if (!EqualNoCase(state, u"Disconnected")) {
      const HRESULT hr = computer->setState(state, GetTickCount());
      m_objects->setDisplayOfComputer(name, state);
      if (hr == S_OK && event) *event = kComputerReconnected;
      return hr;
    }
    // Only the address leaves the lock. The record may be gone by the time the pings are done, so
    // the check looks it up again.
    address = computer->ip;
  }
  const LONG pending = m_verify.pending.load();
  if (pending > kThrottleItems) {
    QvDTraceHelper::logWarning(kTraceLevel,
                               u"OstrigComp::changeComputerState() - High 'verifyDisconnectedComputerState' "
                               u"worker items(%d) -> throttle input for %d ms",
                               static_cast<int>(pending), static_cast<int>(kVerifyThrottleMs));
    Sleep(kVerifyThrottleMs);
  }
  // The item captures this, which holds because the destructor waits for running items. It passes
  // true for fire, since the interpreting thread will have gone on and cannot fire the event for
  // it.
  const bool queued = RunWorkItem(&m_verify, [this, address] {
    const DWORD start = GetTickCount();
    LONG fired = 0;
    verifyDisconnectedComputerState(address, &fired, true);
    QvDTraceHelper::logDebug(kTraceLevel,
                             u"OstrigComp::threadProc_verifyDisconnectedComputerState - work item "
                             u"finished:%d ms, pending items:%d",
                             static_cast<int>(GetTickCount() - start),
                             static_cast<int>(m_verify.pending.load() - 1));
  });
  if (queued) {
    QvDTraceHelper::logDebug(kTraceLevel,
                             u"OstrigComp::changeComputerState() - verifyDisconnectedComputerState work "
                             u"item(%d) added to queue(%d)",
                             static_cast<int>(m_verify.started.load()),
                             static_cast<int>(m_verify.pending.load()));
    return S_OK;
  }
  QvDTraceHelper::logError(kTraceLevel,
                           u"OstrigComp::changeComputerState() - QueueUserWorkItem "
                           u"'verifyDisconnectedComputerState' failed: hr:0x%x, %ls",
                           static_cast<unsigned>(E_FAIL), u"work items stopped");
  // Without a work item the check runs on this thread, pings included. fire is false because the
  // caller fires the event it receives through the pointer; true would announce the disconnect
  // twice.
  return verifyDisconnectedComputerState(address, event, false);
}

HRESULT CTelegramInterpreter::verifyDisconnectedComputerState(DWORD address, LONG* event,
                                                              bool fire) {
  if (event) *event = 0;
  const std::u16string text = AddressString(address);
  // The ping library reports success when it merely handed a host that its
  // monitor does not ping yet over for pinging; the monitor has pinged it
  // once that call returns, so only a second answer stands for an echo.
  if (m_host->PingAnswers(address) && m_host->PingAnswers(address)) {
    QvDTraceHelper::logDebug(kTraceLevel,
                             u"OstrigComp::verifyDisconnectedComputerState - new state: 'Disconnected' "
                             u"cannot be confirmed for IP:'%ls' (is reachable by ping)",
                             text.c_str());
    return S_FALSE;
  }
  std::u16string description;
  {
    // The pings ran without the lock so that they do not block the maps. The computer may have
    // left meanwhile, hence the new lookup by address.
    AgentLockGuard guard(AgentLock());
    CComputer* computer = m_computers->findByIP(address);
    if (computer == nullptr) {
      QvDTraceHelper::logWarning(kTraceLevel,
                                 u"OstrigComp::verifyDisconnectedComputerState - Computer with IP:%ls not "
                                 u"found in map",
                                 text.c_str());
      return E_FAIL;
    }
    // Any result other than S_OK ends without display change or event, so of several checks queued
    // for one computer only those that really set the state announce it.
    if (computer->setState(u"Disconnected", GetTickCount()) != S_OK) return S_FALSE;
    m_objects->setDisplayOfComputer(computer->name.c_str(), u"Disconnected");
    description = computer->xml;
  }
  if (event) *event = kComputerDisconnected;
  if (fire && m_events != nullptr) m_events->FireDiscoveryEvent(kComputerDisconnected, description.c_str());
  return S_OK;
}

void CTelegramInterpreter::ScheduleReplyJoin(const std::u16string& address) {
  const LONG pending = m_replyJoin.pending.load();
  if (pending > kThrottleItems) {
    QvDTraceHelper::logWarning(kTraceLevel,
                               u"OstrigComp::interpretComputerTelegram() - High 'replyJoin' worker items(%d) "
                               u"-> throttle input for %d ms",
                               static_cast<int>(pending), static_cast<int>(kReplyThrottleMs));
    Sleep(kReplyThrottleMs);
  }
  // The random delay spreads the answers of the many computers that hear the same join. It lies
  // between 0 and m_replyDelayRange - 1, for example 2500 % 1000 = 500 ms; the range must not be
  // 0.
  const DWORD delay = m_random() % m_replyDelayRange;
  const DWORD sequence = ++m_replySequence;
  const bool queued = RunWorkItem(&m_replyJoin, [this, address, delay, sequence] {
    const DWORD start = GetTickCount();
    ReplyJoin(address, delay);
    QvDTraceHelper::logDebug(kTraceLevel,
                             u"OstrigComp::threadProc_replyJoin - work item(#%d) finished:%d ms, "
                             u"ReplyDelay:%d ms, pending items:%d",
                             static_cast<int>(sequence), static_cast<int>(GetTickCount() - start),
                             static_cast<int>(delay), static_cast<int>(m_replyJoin.pending.load() - 1));
  });
  if (queued) {
    QvDTraceHelper::logDebug(kTraceLevel,
                             u"OstrigComp::interpretComputerTelegram() - replyJoin work item(%d) added to "
                             u"queue(%d), ReplyDelay:%d ms",
                             static_cast<int>(sequence), static_cast<int>(m_replyJoin.pending.load()),
                             static_cast<int>(delay));
    return;
  }
  QvDTraceHelper::logError(kTraceLevel,
                           u"OstrigComp::interpretComputerTelegram() - QueueUserWorkItem 'replyJoin' "
                           u"failed: hr:0x%x, %ls",
                           static_cast<unsigned>(E_FAIL), u"work items stopped");
  // Delay 0 skips the first pause, which would hold up the interpreting thread and, once work
  // items are stopped, would end the reply before anything is sent. In that stopped state only the
  // description goes out, as the pause before the object list fails.
  ReplyJoin(address, 0);
}

void CTelegramInterpreter::ReplyJoin(const std::u16string& address, DWORD delay) {
  if (delay != 0 && !PauseUnlessStopped(delay)) return;
  BSTR description = nullptr;
  if (FAILED(m_host->LocalDescription(u"ReplyJoin", &description)) || description == nullptr) {
    SysFreeString(description);
    return;
  }
  const HRESULT sent = m_host->SendToHost(address.c_str(), description);
  SysFreeString(description);
  // The description goes first because a receiver looks up the computer of each object it is told
  // about. If it could not be sent, the object list is not sent either.
  if (FAILED(sent)) return;
  // The list is taken when it goes, not before the pause: one taken before
  // would bring back an object removed meanwhile.
  if (m_objects->hasLocalObjects() && PauseUnlessStopped(kObjectListPauseMs))
    m_objects->sendLocalObjectList(
        [&](const WCHAR* list) { return m_host->SendToHost(address.c_str(), list); });
}

bool CTelegramInterpreter::PauseUnlessStopped(DWORD ms) {
  std::unique_lock<std::mutex> hold(m_workLock);
  // wait_for returns the value of the predicate: false after the full time, so the result is true,
  // and true as soon as StopWorkItems sets the flag, so the result is false. Finished items notify
  // the same condition, but the predicate sends the pause back to waiting.
  return !m_workChanged.wait_for(hold, std::chrono::milliseconds(ms), [&] { return m_stopping; });
}

template <class Work>
bool CTelegramInterpreter::RunWorkItem(WorkItemCounters* counters, Work work) {
  {
    std::lock_guard<std::mutex> hold(m_workLock);
    // Test and count happen under one lock, so StopWorkItems cannot see zero running items while
    // one is just being admitted.
    if (m_stopping) return false;
    ++m_running;
  }
  // Counted before queuing, as the item may finish and subtract itself before QueueWorkItem
  // returns.
  const LONG pending = ++counters->pending;
  ++counters->started;
  LONG highest = counters->highest.load();
  // Raises the maximum without a lock. With pending 5 and highest 3, a failed exchange reloads
  // highest: if another thread stored 4, the loop tries again and writes 5; if it stored 7, the
  // loop ends.
  while (pending > highest && !counters->highest.compare_exchange_weak(highest, pending)) {
  }
  // Both kinds of items wait (the reply delay, the pings), so each is a
  // long function of the pool.
  const bool queued = platform::QueueWorkItem(
      [this, counters, work] {
        work();
        --counters->pending;
        // Leaving the count is the item's last use of this object. The notification is sent with
        // the lock held, so a waiting destructor cannot go on and destroy the condition before
        // notify_all has returned.
        std::lock_guard<std::mutex> hold(m_workLock);
        --m_running;
        m_workChanged.notify_all();
      },
      WT_EXECUTELONGFUNCTION);
  // The item will never run, so its share in pending and m_running is taken back here; otherwise
  // the destructor would wait for ever. started and highest keep the attempt. The caller then does
  // the work itself.
  if (!queued) {
    --counters->pending;
    std::lock_guard<std::mutex> hold(m_workLock);
    --m_running;
    m_workChanged.notify_all();
  }
  return queued;
}

bool CTelegramInterpreter::StopWorkItems(DWORD timeout_ms) {
  std::unique_lock<std::mutex> hold(m_workLock);
  // Set under the lock and then notified, so pausing items wake at once and give up. Pings and
  // sends in progress are not interrupted; the timeout is for them. On false the items are still
  // running and the flag stays set.
  m_stopping = true;
  m_workChanged.notify_all();
  const bool idle = m_workChanged.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                                           [&] { return m_running == 0; });
  if (!idle) {
    QvDTraceHelper::logWarning(kTraceLevel,
                               u"OstrigComp::cleanUpDiscover - %d work items still running after %d ms",
                               static_cast<int>(m_running), static_cast<int>(timeout_ms));
  }
  return idle;
}

void CTelegramInterpreter::ResumeWorkItems() {
  // Admits new items again. Replies given up during the stop are not made up for.
  std::lock_guard<std::mutex> hold(m_workLock);
  m_stopping = false;
}

}  // namespace zyl::agent
