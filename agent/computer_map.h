// CComputerMap: the agent's table of the computers that take part in
// discovery, the local computer included, keyed by upper-cased computer
// name. The telegram interpreter adds, updates and removes records; clients
// read lists and single facts. Beside the table the map keeps every
// computer's address in the shared name-resolver block, runs the life-beat
// ring (the ping library watches the next few computers in name order) and
// keeps the list of missing computers (named by telegrams, absent from the
// map).
//
// Everything outside the table goes through an IComputerMapHost that the
// agent object provides: the clock, the resolver block, the ping library's
// host callbacks, the local description and the post to the main thread.
//
// Threads and locks: records are read and changed under the agent lock;
// records handed out are valid only while the caller holds it. The missing
// computers have a lock of their own, taken after the agent lock when both
// are held. onChangePingState runs on the ping library's thread and touches
// no record. The host is called under the agent lock, except
// PostPingState.
//
// Missing computers leave the list 321 s after they were first reported
// and the list holds at most kMaxMissingComputers names, so that names
// invented by a sender cannot grow it without end.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "agent/base_map.h"
#include "discovery/xml/xml_dom.h"
#include "platform/base/types.h"

namespace zyl::agent {

// What the computer map needs of the agent around it.
class IComputerMapHost {
 public:
  virtual ~IComputerMapHost() = default;
  // Milliseconds, wrapping (GetTickCount).
  virtual DWORD TickCount() = 0;
  // The shared name-resolver block (upper-cased name → address).
  virtual HRESULT SetResolverEntry(const WCHAR* name, DWORD address) = 0;
  virtual HRESULT RemoveResolverEntry(const WCHAR* name) = 0;
  virtual void ClearResolver() = 0;
  // The ping library's host watch: `hosts` is address texts separated by
  // single blanks. Register stores the new registration's handle.
  virtual HRESULT RegisterHostWatch(const WCHAR* hosts, void** handle) = 0;
  virtual HRESULT UnregisterHostWatch(void* handle) = 0;
  // The local computer's description with `event` as its Event text.
  virtual HRESULT LocalDescription(const WCHAR* event, BSTR* xml) = 0;
  // Forgets the cached static part of the local description.
  virtual void ForgetLocalDescription() = 0;
  // Hands a watched host's reachability to the agent's main thread; false
  // when that failed.
  virtual bool PostPingState(bool reachable, const WCHAR* address) = 0;
};

// One computer. Fields are read and written under the agent lock.
class CComputer {
 public:
  // From a description node: reads Computer, Domain, IP and IPMask, sets
  // the node's State to "Connected" and removes its Event child. A
  // description without an address is accepted (segment "0.0.0.0") and
  // reported. E_INVALIDARG without a node.
  HRESULT initByXML(const xml::xmlNode& node, DWORD now);
  HRESULT initByXML(const WCHAR* text, DWORD now);
  // S_FALSE when the connected flag does not change.
  HRESULT setState(const WCHAR* state, DWORD now);
  // "IP", "Mask", "Domain", "IPSegment", "SecMode" (any case), else the
  // text at that slash path of the description; E_NOTIMPL when absent.
  HRESULT getInfoByName(const WCHAR* what, BSTR* text) const;

  DWORD secMode() const { return static_cast<DWORD>(m_secModeHigh) << 16 | m_secModeLow; }

  std::u16string xml;
  std::u16string name;
  std::u16string domain;
  std::u16string ipText;
  std::u16string ipMaskText;
  std::u16string ipSegmentText;
  DWORD ip = 0;
  DWORD ipMask = 0;
  bool isV60 = false;
  DWORD lastChange = 0;
  bool connected = false;
  WORD m_secModeHigh = 0;
  WORD m_secModeLow = 0;
  bool v2Telegrams = false;
};

class CComputerMap : public CBaseMap<CComputer> {
 public:
  static constexpr size_t kMaxMissingComputers = 256;
  static constexpr DWORD kMissingListedMs = 300000;
  static constexpr DWORD kMissingForgottenMs = 321000;
  static constexpr DWORD kLifeBeatTick = 60;

  // Reads "PingCount" (default 3) of the discovery key. `localName` is the
  // local computer's name.
  CComputerMap(IComputerMapHost* host, std::u16string localName);
  ~CComputerMap() override;

  // Start of discovery: keys upper-cased from now on, ring off, resolver
  // block cleared, the local computer added.
  HRESULT reset();
  // Adds or updates a computer from its description (null: the local
  // computer's own description). Called with the agent lock held.
  HRESULT addComputer(const WCHAR* name, const xml::xmlNode* description, bool* isNew,
                      CComputer** record);
  // HRESULT_FROM_WIN32(ERROR_NOT_FOUND) when absent (counted).
  HRESULT removeComputer(const WCHAR* name, BSTR* description);
  HRESULT removeAllButLocalComputer();
  HRESULT shutdown(bool keepLocalDescription);
  // "<ComputerList>…</ComputerList>" of the records that the request's
  // Filter child accepts.
  HRESULT getComputerList(const xml::xmlNode* request, BSTR* text);
  // Names in key order separated by ";"; S_FALSE with "" when empty.
  HRESULT getComputerNames(BSTR* text);
  HRESULT getComputerInfo(const WCHAR* computer, const WCHAR* what, BSTR* text);
  HRESULT updateLocalComputer();

  bool isV60Computer(const WCHAR* name);
  bool isKnownComputer(const WCHAR* name);
  bool hasV2Telegrams(const WCHAR* name);
  // The caller holds the agent lock.
  CComputer* findByIPText(const WCHAR* text);
  CComputer* findByIP(DWORD ip);
  CComputer* getLocalComputer();

  // Tick 60 switches the ring on; a later tick retries a registration that
  // failed.
  void onTimerTick(DWORD tick);
  HRESULT recalcLifeBeatComputers();
  // The host watch's report; only posts to the main thread.
  void onChangePingState(const WCHAR* address, bool reachable);

  // False when the name was refused because the list is full.
  bool AddToMissingComputers(const WCHAR* name);
  bool RemoveFromMissingComputers(const WCHAR* name);
  // Names reported less than 300 s ago, separated by ";"; their number.
  DWORD GetMissingComputers(BSTR* text);
  void clearMissingComputers();

  const std::u16string& lastLifeBeatList() const { return m_lastLifeBeatList; }
  bool lifebeatOn() const { return m_lifebeatOn; }
  DWORD pingCount() const { return m_pingCount; }
  LONG notFoundCount() const { return m_notFound.load(); }

 private:
  void UnregisterRing(const WCHAR* why);
  void ForgetAgedMissing(DWORD now);

  IComputerMapHost* m_host;
  std::u16string m_localName;
  std::u16string m_lastLifeBeatList;
  void* m_hostWatch = nullptr;
  bool m_lifebeatOn = false;
  bool m_ringRegistered = false;
  DWORD m_pingCount = 3;
  std::atomic<LONG> m_notFound{0};
  std::mutex m_missingLock;
  std::unordered_map<std::u16string, DWORD> m_missing;
};

}  // namespace zyl::agent
