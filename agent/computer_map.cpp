/*
 * Keeps one record per known computer, made of its description XML and the fields parsed from it,
 * and answers queries from these records. Adding or removing a computer also updates the host's
 * resolver and, once the lifebeat is on, the ring of neighbours whose reachability the host
 * watches. onTimerTick turns the lifebeat on and retries a failed ring registration. Names still
 * waited for are kept apart in m_missing under m_missingLock, and addComputer takes a name off
 * that list. Where both locks are needed, the agent lock comes first.
 */
#include "agent/computer_map.h"

#include <vector>

#include "agent/agent_helpers.h"
#include "agent/bstr_text.h"
#include "agent/discovery_filter.h"
#include "common/registry_util.h"
#include "common/trace_helper.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/base/wide_string.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "platform/service/event_log.h"

namespace zyl::agent {
namespace {

constexpr DWORD kRecordLevel = 0x2;
constexpr DWORD kInsertLevel = 0x20;
constexpr DWORD kRingLevel = 0x100000;
constexpr size_t kSegmentRoom = 128;

// 0 for a text of 6 characters or less or one that does not hold four numbers.
DWORD AddressOf(const std::u16string& text) {
  DWORD address = 0;
  if (text.size() <= 6 || !TextToAddress(text.c_str(), &address)) return 0;
  return address;
}

// Resolver entries are set and removed under this upper-case form, so both sides must use it or a
// removal would miss its entry. It equals the map's key once reset() has turned case sensitivity
// off.
std::u16string UpperName(const WCHAR* name) {
  std::u16string text(name ? name : u"");
  if (!text.empty()) CharUpperW(text.data());
  return text;
}

double Seconds(DWORD ms) { return ms / 1000.0; }

}  // namespace

// ---- CComputer --------------------------------------------------------------

HRESULT CComputer::initByXML(const xml::xmlNode& node, DWORD now) {
  // Nothing has been changed at this point, so an update with an empty node leaves the old record
  // whole.
  if (node.empty()) return E_INVALIDARG;
  name = ChildText(node, u"Computer");
  domain = ChildText(node, u"Domain");
  ipText = ChildText(node, u"IP");
  ipMaskText = ChildText(node, u"IPMask");
  // This edits the caller's tree, although the node is passed as const. State is set here and
  // Event removed further down, both before the XML is taken, so that the stored text says
  // Connected and carries no event.
  xml::xmlSetChildText(node, u"State", u"Connected");
  connected = true;
  ip = AddressOf(ipText);
  ipMask = AddressOf(ipMaskText);
  if (ip != 0) {
    WCHAR segment[kSegmentRoom];
    SubnetText(ip, ipMask, segment, kSegmentRoom);
    ipSegmentText = segment;
  } else {
    const std::u16string text = XmlOf(node);
    BSTR line = FormatToString(u"CComputer::initByXML() Computer %ls has empty IP (%ls)",
                               name.c_str(), text.c_str());
    if (line) LogAgentEvent(EVENTLOG_INFORMATION_TYPE, 257, line);
    SysFreeString(line);
    QvDTraceHelper::logWarning(kRecordLevel,
                               u"CComputer::initByXML - Computer %ls has empty IP (%ls)",
                               name.c_str(), text.c_str());
    ipSegmentText = u"0.0.0.0";
  }
  xml::xmlNode version;
  if (xml::xmlGetNode(node, u"Version", &version) == S_OK)
    isV60 = ChildText(node, u"Version") == u"V60";
  DWORD sec_mode = xml::xmlGetChildNumberEx(node, u"SecMode");
  // The marker for a missing number must become 0 before the split, or its bits would be stored as
  // a mode. A value of 0x00020001 splits into high 2 and low 1.
  if (sec_mode == xml::kMissingNumber) sec_mode = 0;
  m_secModeHigh = static_cast<WORD>(sec_mode >> 16);
  m_secModeLow = static_cast<WORD>(sec_mode & 0xFFFF);
  xml::xmlRemoveChildByPath(node, u"Event");
  BSTR text = nullptr;
  const HRESULT hr = xml::xmlGetXml(node, &text);
  xml = TakeBstr(text);
  lastChange = now;
  return hr;
}

HRESULT CComputer::initByXML(const WCHAR* text, DWORD now) {
  xml::xmlNode root;
  const HRESULT hr = xml::xmlLoad(text, &root);
  // Only failure codes stop here, with the record unchanged; a load that succeeds without giving a
  // node is refused by the empty() test of the other overload.
  if (FAILED(hr)) {
    QvDTraceHelper::logError(kRecordLevel, u"CComputer::initByXML - %ls Failed: hr:0x%X",
                             text ? text : u"", static_cast<unsigned>(hr));
    return hr;
  }
  return initByXML(root, now);
}

HRESULT CComputer::setState(const WCHAR* state, DWORD now) {
  // Only "Disconnected", in any case, counts as disconnected; any other text, and null too, means
  // connected. Without a change the answer is S_FALSE and lastChange keeps its time.
  const bool now_connected = !EqualNoCase(state, u"Disconnected");
  if (now_connected == connected) return S_FALSE;
  connected = now_connected;
  lastChange = now;
  BSTR text = SysAllocStringLen(xml.data(), static_cast<UINT>(xml.size()));
  // The helper gets the address of the BSTR, so both the text and its length are read back from
  // the variable afterwards, not from the old xml.
  const HRESULT hr = xml::xmlSetChildTextInString(&text, u"State", state ? state : u"");
  if (SUCCEEDED(hr) && text) xml.assign(text, SysStringLen(text));
  SysFreeString(text);
  return hr;
}

HRESULT CComputer::getInfoByName(const WCHAR* what, BSTR* text) const {
  if (!text) return E_POINTER;
  *text = nullptr;
  if (!what) return E_NOTIMPL;
  // The parsed fields answer first, without regard to case, and what is not listed here is taken
  // as a path into the stored XML. IPSegment needs its field because initByXML computes it from
  // address and mask.
  if (EqualNoCase(what, u"IP")) return GiveText(ipText, text);
  if (EqualNoCase(what, u"Mask")) return GiveText(ipMaskText, text);
  if (EqualNoCase(what, u"Domain")) return GiveText(domain, text);
  if (EqualNoCase(what, u"IPSegment")) return GiveText(ipSegmentText, text);
  if (EqualNoCase(what, u"SecMode")) {
    *text = FormatToString(u"%d", static_cast<int>(secMode()));
    return *text ? S_OK : E_OUTOFMEMORY;
  }
  const HRESULT hr = xml::xmlGetTextFromString(xml.c_str(), what, text);
  // Drops whatever was stored along with the failure, so the caller gets either a text or an error
  // and has nothing to free after an error.
  if (FAILED(hr)) {
    SysFreeString(*text);
    *text = nullptr;
    return E_NOTIMPL;
  }
  return hr;
}

// ---- CComputerMap -----------------------------------------------------------

CComputerMap::CComputerMap(IComputerMapHost* host, std::u16string localName)
    : m_host(host), m_localName(std::move(localName)) {
  // Upper limit for the neighbours that recalcLifeBeatComputers registers, with 3 as the fallback.
  m_pingCount = CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kDiscoveryKey, u"PingCount", 3);
}

CComputerMap::~CComputerMap() {
  // The host is still called here, so it must outlive the map.
  if (m_hostWatch) m_host->UnregisterHostWatch(m_hostWatch);
}

HRESULT CComputerMap::reset() {
  AgentLockGuard guard(AgentLock());
  // Keys already stored are not rewritten by this switch and could no longer be found by a
  // lower-case name, so it has to come before the first insert.
  m_caseSensitiveKeys = false;
  m_lifebeatOn = false;
  m_host->ClearResolver();
  bool is_new = false;
  // A null description is accepted for the local name, whose description comes from the host.
  return addComputer(m_localName.c_str(), nullptr, &is_new, nullptr);
}

// Creates the record or updates the existing one. The pointer given back belongs to the map and
// may be used only while the agent lock is held, since removeComputer deletes the record.
HRESULT CComputerMap::addComputer(const WCHAR* name, const xml::xmlNode* description, bool* isNew,
                                  CComputer** record) {
  if (record) *record = nullptr;
  if (!name) return E_INVALIDARG;
  AgentLockGuard guard(AgentLock());
  // Takes m_missingLock inside the agent lock. Code that holds m_missingLock must therefore not
  // ask for the agent lock, or two threads could block each other.
  RemoveFromMissingComputers(name);
  CComputer* known = nullptr;
  const bool exists = find(name, &known) == S_OK;
  QvDTraceHelper::logDebug(kInsertLevel, u"CComputerMap::addComputer - %ls%ls", name,
                           exists ? u" already exist => update" : u"");
  if (isNew) *isNew = true;
  const DWORD now = m_host->TickCount();
  if (!exists) {
    auto computer = std::make_unique<CComputer>();
    HRESULT hr = S_OK;
    if (EqualNoCase(name, m_localName.c_str())) {
      BSTR local = nullptr;
      // A failure here leaves hr at S_OK, so the local record is inserted even without a
      // description; updateLocalComputer can fill it in later.
      if (SUCCEEDED(m_host->LocalDescription(u"", &local)) && local)
        computer->initByXML(local, now);
      SysFreeString(local);
    } else if (!description) {
      hr = E_INVALIDARG;
    } else {
      hr = computer->initByXML(*description, now);
    }
    if (FAILED(hr)) return hr;
    // Fetched before the move empties the unique_ptr. The record itself stays at the same address,
    // so the pointer is good after the insert.
    CComputer* stored = computer.get();
    hr = insert(name, std::move(computer));
    if (FAILED(hr)) {
      QvDTraceHelper::logError(kInsertLevel,
                               u"CComputerMap::addComputer - insert(%ls) to map failed!, hr(0x%x)",
                               name, static_cast<unsigned>(hr));
      return hr;
    }
    m_host->SetResolverEntry(UpperName(name).c_str(), stored->ip);
    // A new key can fall between the local one and its neighbours and so change who belongs to the
    // ring.
    if (m_lifebeatOn) recalcLifeBeatComputers();
    if (record) *record = stored;
    return hr;
  }
  if (isNew) *isNew = false;
  // Copied first because initByXML overwrites both fields, and the comparisons below need the old
  // values.
  const DWORD old_ip = known->ip;
  const std::u16string old_ip_text = known->ipText;
  HRESULT hr = S_OK;
  if (description) {
    hr = known->initByXML(*description, now);
  } else {
    BSTR local = nullptr;
    hr = m_host->LocalDescription(u"", &local);
    if (SUCCEEDED(hr)) hr = known->initByXML(local, now);
    SysFreeString(local);
  }
  if (SUCCEEDED(hr) && known->ip != old_ip) {
    m_host->SetResolverEntry(UpperName(name).c_str(), known->ip);
    if (m_lifebeatOn && !old_ip_text.empty() &&
        m_lastLifeBeatList.find(old_ip_text) != std::u16string::npos)
      recalcLifeBeatComputers();
  }
  if (record) *record = known;
  return hr;
}

HRESULT CComputerMap::removeComputer(const WCHAR* name, BSTR* description) {
  if (description) *description = nullptr;
  AgentLockGuard guard(AgentLock());
  CComputer* computer = nullptr;
  // The null test has to come first, because find() takes a null key as a wish for the first
  // record.
  if (!name || find(name, &computer) != S_OK) {
    QvDTraceHelper::logWarning(
        kInsertLevel, u"CComputerMap::removeComputer - '%ls' not found in map!", name ? name : u"");
    ++m_notFound;
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  }
  QvDTraceHelper::logDebug(kInsertLevel, u"CComputerMap::removeComputer - %ls (%ls)", name,
                           computer->ipText.c_str());
  // The text must be copied before erase() deletes the record that holds it.
  if (description) GiveText(computer->xml, description);
  const HRESULT hr = erase(name);
  m_host->RemoveResolverEntry(UpperName(name).c_str());
  if (m_lifebeatOn) recalcLifeBeatComputers();
  return hr;
}

// Forgets the last list and the flag along with the watch, so that the next recalculation
// registers again even if the list comes out the same. The callers hold the agent lock.
void CComputerMap::UnregisterRing(const WCHAR* why) {
  if (!m_hostWatch) return;
  QvDTraceHelper::logDebug(kRingLevel, u"%ls - unregister lifebeat List", why);
  m_host->UnregisterHostWatch(m_hostWatch);
  m_hostWatch = nullptr;
  m_lastLifeBeatList.clear();
  m_ringRegistered = false;
}

HRESULT CComputerMap::removeAllButLocalComputer() {
  AgentLockGuard guard(AgentLock());
  const bool lifebeat = m_lifebeatOn;
  // Off during the loop, or removeComputer would register a new ring after each removal. The old
  // value returns below, and a later timer tick then registers the ring again because
  // m_ringRegistered is false.
  m_lifebeatOn = false;
  UnregisterRing(u"CComputerMap::removeAllButLocalComputer");
  // Each pass starts over because a removal ends the iteration, and the key is copied because it
  // dies with its entry. Going through removeComputer drops the resolver entries as well, which
  // clearing the map would not do.
  for (;;) {
    std::u16string victim;
    for (const auto& [key, computer] : m_entries) {
      if (!EqualNoCase(key.c_str(), m_localName.c_str())) {
        victim = key;
        break;
      }
    }
    if (victim.empty()) break;
    removeComputer(victim.c_str(), nullptr);
  }
  m_lifebeatOn = lifebeat;
  clearMissingComputers();
  return S_OK;
}

HRESULT CComputerMap::shutdown(bool keepLocalDescription) {
  AgentLockGuard guard(AgentLock());
  // Only empties the map; the watch, the resolver and the missing list know nothing of it and are
  // cleared one by one below.
  const HRESULT hr = removeAll();
  UnregisterRing(u"CComputerMap::shutdown");
  m_host->ClearResolver();
  if (!keepLocalDescription) m_host->ForgetLocalDescription();
  clearMissingComputers();
  return hr;
}

HRESULT CComputerMap::getComputerList(const xml::xmlNode* request, BSTR* text) {
  if (!text) return E_POINTER;
  CDiscoveryFilter filter;
  if (request && !request->empty()) {
    BSTR filter_xml = nullptr;
    if (xml::xmlGetChildXml(*request, u"Filter", &filter_xml) == S_OK)
      filter.setFromXML(filter_xml);
    SysFreeString(filter_xml);
  }
  std::u16string list = u"<ComputerList>";
  {
    // Held only while the records are read: the filter is parsed before, and the answer is
    // allocated after the lock is released.
    AgentLockGuard guard(AgentLock());
    for (const auto& [key, computer] : m_entries) {
      if (filter.matchesComputer(computer->name.c_str(), computer->domain.c_str()))
        list += computer->xml;
    }
  }
  list += u"</ComputerList>";
  return GiveText(list, text);
}

HRESULT CComputerMap::getComputerNames(BSTR* text) {
  if (!text) return E_POINTER;
  std::u16string names;
  AgentLockGuard guard(AgentLock());
  for (const auto& [key, computer] : m_entries) {
    if (!names.empty()) names += u";";
    // Lists the map's keys, not the name fields, so after reset() the names are upper-case, as in
    // "PC1;PC2".
    names += key;
  }
  const HRESULT hr = GiveText(names, text);
  // S_FALSE tells an empty map from a filled one; the text is then an empty BSTR, which the caller
  // still has to free.
  return FAILED(hr) ? hr : (m_entries.empty() ? S_FALSE : S_OK);
}

HRESULT CComputerMap::getComputerInfo(const WCHAR* computer, const WCHAR* what, BSTR* text) {
  if (!text) return E_POINTER;
  *text = nullptr;
  // An empty text instead of null keeps find() from answering with the first record when no
  // computer was named.
  const WCHAR* wanted = computer ? computer : u"";
  const WCHAR* asked = what ? what : u"";
  AgentLockGuard guard(AgentLock());
  DWORD address = 0;
  // Address 0 is excluded because records without a usable IP carry 0 and would match it.
  const bool is_address = TextToAddress(wanted, &address) && address != 0;
  if (EqualNoCase(asked, u"ResolveIP")) {
    CComputer* found = is_address ? findByIP(address) : nullptr;
    if (!found) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    return GiveText(found->name, text);
  }
  CComputer* found = nullptr;
  bool by_name = false;
  if (is_address) {
    found = findByIPText(wanted);
  } else if (!EqualNoCase(wanted, u"localhost")) {
    std::u16string host(wanted);
    // Cuts a full host name to its first label: in "pc1.lab" the dot is at 3, which leaves "pc1".
    // Without a dot, find gives npos and the whole name stays.
    host = host.substr(0, host.find(u'.'));
    by_name = true;
    find(host.c_str(), &found);
  } else {
    found = getLocalComputer();
  }
  if (!found) {
    QvDTraceHelper::logWarning(
        kRecordLevel,
        u"CComputerMap::getComputerInfo - bstrComputer(%ls, %ls) failed!. Unknown Computer", wanted,
        asked);
    // Only a lookup by name reports ERROR_NOT_FOUND; an unknown address or a missing local record
    // gives E_POINTER.
    return by_name ? HRESULT_FROM_WIN32(ERROR_NOT_FOUND) : E_POINTER;
  }
  if (FAILED(found->getInfoByName(asked, text))) {
    QvDTraceHelper::logError(
        kRecordLevel,
        u"CComputerMap::getComputerInfo - bstrComputer(%ls, %ls) , getInfoByName failed!", wanted,
        asked);
    return E_NOTIMPL;
  }
  // Any success code of getInfoByName, not just S_OK, ends up as S_OK here.
  return S_OK;
}

HRESULT CComputerMap::updateLocalComputer() {
  AgentLockGuard guard(AgentLock());
  CComputer* local = getLocalComputer();
  if (!local) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  BSTR description = nullptr;
  HRESULT hr = m_host->LocalDescription(u"", &description);
  if (SUCCEEDED(hr)) hr = local->initByXML(description, m_host->TickCount());
  // The ring needs no recalculation, as it starts behind the local record and stops before it
  // comes round to it again.
  if (SUCCEEDED(hr)) m_host->SetResolverEntry(UpperName(m_localName.c_str()).c_str(), local->ip);
  const WCHAR* shown = description ? description : u"";
  if (FAILED(hr))
    QvDTraceHelper::logWarning(kRecordLevel, u"CComputerMap::updateLocalComputer %ls, hr:0x%x",
                               shown, static_cast<unsigned>(hr));
  else
    QvDTraceHelper::logDebug(kRecordLevel, u"CComputerMap::updateLocalComputer %ls, hr:0x%x", shown,
                             static_cast<unsigned>(hr));
  // Freed only after the trace, because shown points into this text.
  SysFreeString(description);
  return hr;
}

bool CComputerMap::isV60Computer(const WCHAR* name) {
  AgentLockGuard guard(AgentLock());
  CComputer* computer = nullptr;
  // The name is tested first since a null key would match the first record and report on some
  // other computer.
  return name && find(name, &computer) == S_OK && computer->isV60;
}

bool CComputerMap::isKnownComputer(const WCHAR* name) {
  AgentLockGuard guard(AgentLock());
  return name && find(name, nullptr) == S_OK;
}

bool CComputerMap::hasV2Telegrams(const WCHAR* name) {
  AgentLockGuard guard(AgentLock());
  CComputer* computer = nullptr;
  return name && find(name, &computer) == S_OK && computer->v2Telegrams;
}

// Compares the address as written, not its numeric value, and gives the first match in key order.
// The caller must hold the agent lock for as long as it uses the result.
CComputer* CComputerMap::findByIPText(const WCHAR* text) {
  for (const auto& [key, computer] : m_entries)
    if (EqualNoCase(computer->ipText.c_str(), text)) return computer.get();
  return nullptr;
}

CComputer* CComputerMap::findByIP(DWORD ip) {
  for (const auto& [key, computer] : m_entries)
    if (computer->ip == ip) return computer.get();
  return nullptr;
}

CComputer* CComputerMap::getLocalComputer() {
  // find() leaves this untouched on a miss, so null means that there is no local record.
  CComputer* local = nullptr;
  find(m_localName.c_str(), &local);
  return local;
}

void CComputerMap::onTimerTick(DWORD tick) {
  AgentLockGuard guard(AgentLock());
  // Equality makes this the one tick that turns the lifebeat on; the caller has to deliver this
  // exact value, since later ticks only retry a failed registration.
  if (tick == kLifeBeatTick) {
    QvDTraceHelper::logDebug(kRingLevel, u"CComputerMap::onTimerTick - recalc Lifebeat");
    m_lifebeatOn = true;
    recalcLifeBeatComputers();
  } else if (tick > kLifeBeatTick && m_lifebeatOn && !m_ringRegistered) {
    // The last registration failed: the ping library may be back.
    recalcLifeBeatComputers();
  }
}

HRESULT CComputerMap::recalcLifeBeatComputers() {
  AgentLockGuard guard(AgentLock());
  const size_t n = m_entries.size();
  if (n < 1) return S_OK;
  // The local record is not watched, hence n - 1, which cannot wrap because n is at least 1 here.
  const size_t count = std::min<size_t>(m_pingCount, n - 1);
  auto local = m_entries.find(Key(m_localName.c_str()));
  if (local == m_entries.end()) return S_OK;
  std::u16string hosts;
  std::u16string shown;
  auto it = local;
  for (size_t i = 0; i < count; ++i) {
    // Walks on in key order from the local record and wraps at the end. With keys A, B, C, D,
    // local C and a count of 2, the ring is D, A.
    if (++it == m_entries.end()) it = m_entries.begin();
    if (i) {
      hosts += u" ";
      shown += u"; ";
    }
    hosts += it->second->ipText;
    shown += it->second->ipText;
  }
  // The flag is tested too, so that a list whose last registration failed is tried again although
  // it has not changed.
  if (m_ringRegistered && hosts == m_lastLifeBeatList) return S_OK;
  QvDTraceHelper::logDebug(kRingLevel,
                           u"CComputerMap::recalcLifeBeatComputers - register new IP List: %ls",
                           shown.c_str());
  void* old_watch = m_hostWatch;
  void* new_watch = nullptr;
  // The new watch is set up before the old one is released, so watching has no gap. If this fails,
  // m_hostWatch still holds the old watch, which goes on running.
  const HRESULT hr = m_host->RegisterHostWatch(hosts.c_str(), &new_watch);
  if (SUCCEEDED(hr)) {
    // Only a registration that holds counts as the last list; a failed one
    // is tried again at the next change or timer tick.
    m_hostWatch = new_watch;
    m_lastLifeBeatList = hosts;
    m_ringRegistered = true;
    if (old_watch) m_host->UnregisterHostWatch(old_watch);
  } else {
    QvDTraceHelper::logWarning(
        kRingLevel, u"CComputerMap::recalcLifeBeatComputers - RegisterHostCallback failed, hr:0x%X",
        static_cast<unsigned>(hr));
    m_ringRegistered = false;
  }
  return hr;
}

void CComputerMap::onChangePingState(const WCHAR* address, bool reachable) {
  const WCHAR* shown = address ? address : u"";
  // Touches no record and takes no lock; the change is only posted through the host, and a failed
  // post is traced and otherwise dropped.
  if (!m_host->PostPingState(reachable, shown))
    QvDTraceHelper::logWarning(
        kRingLevel,
        u"CComputerMap::onChangePingState(%d) - %ls, Post message WM_USER_PING_STATUS failed !",
        reachable ? 1 : 0, shown);
  if (reachable)
    QvDTraceHelper::logDebug(kRingLevel, u"CComputerMap::onChangePingState - Computer(%ls) is %ls",
                             shown, u"reachable");
  else
    QvDTraceHelper::logWarning(kRingLevel,
                               u"CComputerMap::onChangePingState - Computer(%ls) is %ls", shown,
                               u"unreachable");
}

// ---- Missing computers ------------------------------------------------------

void CComputerMap::ForgetAgedMissing(DWORD now) {
  for (auto it = m_missing.begin(); it != m_missing.end();) {
    // The unsigned difference stays right when the tick count wraps: since 0xFFFFFF00 and now
    // 0x100 give 0x200, or 512 ms. The caller holds m_missingLock.
    if (now - it->second >= kMissingForgottenMs)
      it = m_missing.erase(it);
    else
      ++it;
  }
}

bool CComputerMap::AddToMissingComputers(const WCHAR* name) {
  if (!name) return false;
  const DWORD now = m_host->TickCount();
  std::lock_guard<std::mutex> guard(m_missingLock);
  ForgetAgedMissing(now);
  auto it = m_missing.find(name);
  if (it != m_missing.end()) {
    // The start time is not renewed for a name already listed, so asking again does not prolong
    // the wait. The answer stays true until ForgetAgedMissing drops the entry.
    const DWORD age = now - it->second;
    if (age > kMissingListedMs)
      QvDTraceHelper::logWarning(
          kRecordLevel,
          u"CComputerMap::AddToMissingComputers - %ls, missing since %.2fs, wait for reply "
          u"timed out (5min) => ignore ",
          name, Seconds(age));
    else
      QvDTraceHelper::logWarning(kRecordLevel,
                                 u"CComputerMap::AddToMissingComputers - %ls, missing since %.2fs",
                                 name, Seconds(age));
    return true;
  }
  // Applies to new names only, and after the aged entries have gone, so names already listed are
  // still confirmed when the list is full.
  if (m_missing.size() >= kMaxMissingComputers) {
    QvDTraceHelper::logWarning(
        kRecordLevel, u"CComputerMap::AddToMissingComputers - %ls, list full (%d) => ignore", name,
        static_cast<int>(kMaxMissingComputers));
    return false;
  }
  m_missing.emplace(name, now);
  QvDTraceHelper::logWarning(kRecordLevel, u"CComputerMap::AddToMissingComputers - %ls", name);
  return true;
}

bool CComputerMap::RemoveFromMissingComputers(const WCHAR* name) {
  if (!name) return false;
  const DWORD now = m_host->TickCount();
  std::lock_guard<std::mutex> guard(m_missingLock);
  auto it = m_missing.find(name);
  // False tells the caller that nobody was waiting for this name.
  if (it == m_missing.end()) return false;
  QvDTraceHelper::logWarning(kRecordLevel,
                             u"CComputerMap::RemoveFromMissingComputers - %ls, missing time: %.2fs",
                             name, Seconds(now - it->second));
  m_missing.erase(it);
  return true;
}

DWORD CComputerMap::GetMissingComputers(BSTR* text) {
  const DWORD now = m_host->TickCount();
  std::vector<std::pair<DWORD, std::u16string>> listed;
  {
    std::lock_guard<std::mutex> guard(m_missingLock);
    ForgetAgedMissing(now);
    for (const auto& [name, since] : m_missing) {
      const DWORD age = now - since;
      // Names past this limit are left out of the answer but stay in m_missing, with their start
      // time, until ForgetAgedMissing removes them.
      if (age <= kMissingListedMs) {
        listed.emplace_back(since, name);
      } else {
        QvDTraceHelper::logWarning(
            kRecordLevel,
            u"CComputerMap::GetMissingComputers - no response from %ls since %.2fs, observe "
            u"time (5min) exceeded => ignore in missing list",
            name.c_str(), Seconds(age));
      }
    }
  }
  std::u16string names;
  for (const auto& entry : listed) {
    if (!names.empty()) names += u";";
    names += entry.second;
  }
  if (text) GiveText(names, text);
  // Counts the listed names only, and is right even when the caller passed no text pointer.
  return static_cast<DWORD>(listed.size());
}

void CComputerMap::clearMissingComputers() {
  // Callers in this class already hold the agent lock, which keeps to the order agent lock first,
  // then m_missingLock.
  std::lock_guard<std::mutex> guard(m_missingLock);
  m_missing.clear();
}

}  // namespace zyl::agent
