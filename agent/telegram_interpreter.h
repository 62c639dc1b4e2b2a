// CTelegramInterpreter: what each decoded discovery telegram does to the
// agent's computer and object maps. Computer telegrams (joins, leaves,
// replies, state changes) add, update and remove computers and fire the
// computer events on the interpreting thread; object telegrams create,
// update and remove objects and post their events to the agent's main
// thread, so object events keep their order. A join makes the joining
// computer's objects forgotten until it announces them again; a leave
// removes them; either way the sinks get the removal of every object that
// ends (event 3), also of one whose "remove" comes while it is forgotten.
// Commands and replies go to the command path; remote calls are refused.
//
// A join or reply whose IP element is not the address the telegram came
// from is dropped and counted (ForeignAddressCount): the computer map
// writes every stored address into the resolver block that the ping
// library trusts before DNS, so a sender may only announce itself. The
// origin is the address in a V2 telegram's counter (encrypted with the
// body, so it holds for copies that came through a proxy too), or a V1
// telegram's datagram source; telegrams of unknown origin (local requests)
// are not checked. State telegrams name another computer and are not checked.
//
// Joins are answered by work items after a random delay (0 to 3999 ms);
// disconnections reported by other agents are confirmed by an own ping in
// work items too. StopWorkItems cuts the waits of running items short and
// waits (bounded) until none runs, before the maps they use go away.
//
// Threads: interpretTelegram on the inbound queue's single worker; work
// items on the process's work-item pool (in the multithreaded apartment); counters readable from
// any thread. The maps are used under the agent lock; the host, the sinks and the command path are
// called outside it, except ReportForgottenObjects (on the agent's main thread), which posts its
// removals under the lock so that an announcement coming meanwhile is not overtaken.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>

#include "agent/agent_ports.h"
#include "agent/telegram_receive_queue.h"
#include "discovery/xml/xml_dom.h"
#include "platform/base/types.h"

namespace zyl::agent {

class CComputerMap;
class CObjectMap;

// What the interpreter needs of the agent around it.
class IInterpreterHost {
 public:
  // The local computer's description with `event` as its Event text.
  virtual HRESULT LocalDescription(const WCHAR* event, BSTR* xml) = 0;
  // Sends `text` to the computer at `address` (IPv4 text), both versions.
  virtual HRESULT SendToHost(const WCHAR* address, const WCHAR* text) = 0;
  // Hands an object event to the main thread; false when that failed.
  virtual bool PostObjectEvent(LONG event, const std::u16string& xml) = 0;
  // A ReplyJoin of `sender` arrived (the refresh notes its first reply).
  virtual void NoteReplyJoin(const WCHAR* sender) = 0;
  // True when `address` (network byte order) answers an echo.
  virtual bool PingAnswers(DWORD address) = 0;
  // The local discovery security level.
  virtual WORD SecurityLevel() = 0;

 protected:
  ~IInterpreterHost() = default;
};

struct WorkItemCounters {
  std::atomic<LONG> pending{0};
  std::atomic<LONG> highest{0};
  std::atomic<LONG> started{0};
};

class CTelegramInterpreter : public ITelegramInterpreter {
 public:
  static constexpr DWORD kReplyDelayMs = 4000;
  static constexpr LONG kThrottleItems = 64;
  static constexpr DWORD kStopWaitMs = 10000;
  // How long the objects of a computer that joined again wait for it to
  // announce them anew before they are reported removed.
  static constexpr DWORD kForgottenObjectMs = 10000;

  // `commands` may be null (commands are then refused with E_NOTIMPL).
  CTelegramInterpreter(CComputerMap* computers, CObjectMap* objects, IInterpreterHost* host,
                       IDiscoveryEventSink* events, ICommandPath* commands,
                       std::u16string localName);
  ~CTelegramInterpreter();
  CTelegramInterpreter(const CTelegramInterpreter&) = delete;
  CTelegramInterpreter& operator=(const CTelegramInterpreter&) = delete;

  void interpretTelegram(const WCHAR* text, WORD version) override;
  void interpretTelegramFrom(const WCHAR* text, WORD version, DWORD origin) override;
  // The result of one telegram; `origin` 0: not checked.
  HRESULT interpret(const WCHAR* text, WORD version, DWORD origin);

  HRESULT changeComputerState(const WCHAR* name, const WCHAR* state, LONG* event);
  HRESULT verifyDisconnectedComputerState(DWORD address, LONG* event, bool fire);
  // The objects that a join made forget and that were not announced again
  // within kForgottenObjectMs at `now` (ms ticks) are reported removed
  // (posted as event 3). Called on the agent's timer tick.
  void ReportForgottenObjects(DWORD now);

  // Replies are sent after a random delay below `ms` (at least 1).
  void SetReplyDelayRange(DWORD ms) { m_replyDelayRange = ms ? ms : 1; }
  // Ends the waits of running work items and waits up to `timeout_ms` for
  // them; false when some still run. New items run again after
  // ResumeWorkItems.
  bool StopWorkItems(DWORD timeout_ms);
  void ResumeWorkItems();

  const WorkItemCounters& ReplyJoinItems() const { return m_replyJoin; }
  const WorkItemCounters& VerifyItems() const { return m_verify; }
  LONG ObjectsNotFound() const { return m_objectsNotFound; }
  LONG ComputersNotFound() const { return m_computersNotFound; }
  LONG ForeignAddressCount() const { return m_foreignAddress; }

 private:
  HRESULT interpretComputerTelegram(const xml::xmlNode& document, const WCHAR* text,
                                    WORD version, DWORD origin);
  HRESULT interpretObjectTelegram(const xml::xmlNode& document);
  HRESULT AddOrUpdate(const std::u16string& name, const xml::xmlNode& document, WORD version,
                      bool* isNew);
  void ScheduleReplyJoin(const std::u16string& address);
  void ReplyJoin(const std::u16string& address, DWORD delay);
  void ScheduleVerify(DWORD address);
  void PostObjectRemoved(const std::u16string& xml, const WCHAR* cause);
  // Waits `ms` unless the work items are stopped; false when stopped.
  bool PauseUnlessStopped(DWORD ms);
  // Runs `work` on the work-item pool, counted in `counters`.
  template <class Work>
  bool RunWorkItem(WorkItemCounters* counters, Work work);

  CComputerMap* const m_computers;
  CObjectMap* const m_objects;
  IInterpreterHost* const m_host;
  IDiscoveryEventSink* const m_events;
  ICommandPath* const m_commands;
  const std::u16string m_localName;
  DWORD m_replyDelayRange = kReplyDelayMs;
  std::mt19937 m_random;
  std::atomic<DWORD> m_replySequence{0};
  WorkItemCounters m_replyJoin;
  WorkItemCounters m_verify;
  std::atomic<LONG> m_objectsNotFound{0};
  std::atomic<LONG> m_computersNotFound{0};
  std::atomic<LONG> m_foreignAddress{0};
  std::mutex m_workLock;
  std::condition_variable m_workChanged;
  LONG m_running = 0;
  bool m_stopping = false;
};

}  // namespace zyl::agent
