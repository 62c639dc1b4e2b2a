// COstrigComp: the agent object (class OstrigComp), one per computer,
// served by the program Ostrig as a local COM server. Every program of the
// computer talks to its agent through IOstrigComp: it publishes, changes
// and withdraws its discovery objects, looks objects and computers up,
// sends requests in the command language, and advises IOstrigEvents sinks
// for the discovery events.
//
// The object puts the agent's pieces together: the discovery cycle
// (COstrigCore) with the network side, the computer map's services and the
// monitor pipe; the command language and the remote commands; the network
// isolation watch; the advised sinks. It is their host for what they reach
// outside themselves.
//
// Who calls decides what a request may do: a call from another process
// carries the caller's user and group (the kernel's peer credentials).
// Root and members of the administrators' group (gid 0) are local
// administrators; other users are plain local users; a call inside the
// process counts as the process's own user. A plain user may not change
// the settings, send raw telegrams or use the maintenance requests. An
// object may be changed or withdrawn only by a caller of its type and of
// the user that created it.
//
// Lifetime: made by CreateSingleton (the class object's creator, and the
// service frame), ended by DestroySingleton after the class object was
// revoked. References from clients lock the program's module.
//
// Threads: COM calls on any thread of the multithreaded apartment; Start,
// Stop and DispatchMainMessage on the program's main thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "agent/agent_core.h"
#include "agent/command_language.h"
#include "agent/event_sinks.h"
#include "agent/isolation.h"
#include "agent/remote_commands.h"
#include "ostrig.h"
#include "platform/comkit/dual_interface.h"
#include "platform/comkit/module.h"
#include "platform/kernel/message_queue.h"

namespace zyl::agent {

class CAgentNetwork;
class CAgentSecurity;
class CAgentServices;
class CIP;
class CMonitorPipeLink;
class CPingLibrary;
class CTypeMap;
class CUBXObject;

// OSTRIGLib 1.0, from the type library file beside the libraries.
extern const com::TypeLibrary kOstrigLibrary;

// HRESULT of a createObject for a name that is stored already.
inline constexpr HRESULT kObjectExists = static_cast<HRESULT>(0x80320009u);

// Whether a caller of this user and group, or with gid 0 among the
// supplementary groups of process `pid` (0: none looked up), is a local
// administrator.
bool IsAdministrator(uid_t uid, gid_t gid, pid_t pid);

class COstrigComp final : public com::DualInterface<IOstrigComp, kOstrigLibrary>,
                          public IConnectionPointContainer,
                          private ICommandHost,
                          private IRemoteCommandHost,
                          private IDiscoveryEventSink,
                          private ICommandPath,
                          private IIsolationFlag {
 public:
  static HRESULT CreateSingleton(com::Module* module, IUnknown* outer, REFIID riid, void** ppv);
  static void DestroySingleton();
  // The singleton or null, with a reference for the caller.
  static COstrigComp* Get();
  // The singleton, made when there is none, without a reference: the
  // frame's own use does not keep a plain local server alive.
  static COstrigComp* Instance(com::Module* module);
  // The answer to the diagnosis viewer's information request: the agent's
  // statistics text, or "Ostrig not initialized" while there is no agent.
  // Any thread; the singleton is not destroyed while the text is built.
  static std::u16string DiagnosisText();

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  // IOstrigComp
  STDMETHODIMP TalkByString(BSTR input, BSTR* answer) override;
  STDMETHODIMP SendToHost(BSTR host, BSTR telegram) override;
  STDMETHODIMP sendMulticast(BSTR telegram) override;
  STDMETHODIMP sendV60String(BSTR text, BSTR address) override;
  STDMETHODIMP createObject(BSTR header, BSTR data, LONG* id) override;
  STDMETHODIMP updateObject(LONG id, BSTR caller, BSTR data) override;
  STDMETHODIMP removeObject(LONG id, BSTR caller) override;
  STDMETHODIMP createObjectList(BSTR header, BSTR list, LONG* count) override;
  STDMETHODIMP lookUpObject(BSTR name, LONG* id) override;
  STDMETHODIMP getObjectInfo(BSTR caller, LONG id, BSTR request, BSTR* answer) override;
  STDMETHODIMP getObjectInfoByName(BSTR caller, BSTR name, BSTR request, BSTR* answer) override;
  STDMETHODIMP getUnicityLong(LONG* value) override;
  STDMETHODIMP getComputerInfo(BSTR id, BSTR computer, BSTR request, BSTR* answer) override;

  // IConnectionPointContainer
  STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
  STDMETHODIMP FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

  // The service frame, on the main thread: discovery and the isolation
  // watch start, every message of the thread (true when it was the agent's,
  // which then must not be dispatched: its text is freed), the stop.
  HRESULT Start();
  bool DispatchMainMessage(const MSG& msg);
  void Stop();
  // Brings back links an isolation left down (the start and the stop).
  void ReEnableNetwork();

  CProxyIOstrigEvents& Events() { return m_events; }
  CCallbackMap& Callbacks() { return m_callbacks; }

 private:
  explicit COstrigComp(com::Module* module);
  ~COstrigComp();

  // Who calls: the origin of the command language.
  CommandOrigin CallerOrigin();
  uid_t CallerUser();
  HRESULT checkOwner(const WCHAR* event, DWORD id, const std::u16string& objectXml,
                     const std::u16string& objectComputer, const std::u16string& objectType,
                     bool own, BSTR caller);
  HRESULT checkOwner(const WCHAR* event, const CUBXObject& object, BSTR caller);
  HRESULT CentralTraceRecord(const WCHAR* source, const WCHAR* summary, const WCHAR* text1,
                             const WCHAR* text2, const WCHAR* text3);
  bool PostToMain(LONG event, const std::u16string& xml);
  HRESULT MulticastText(const WCHAR* text);
  bool RunOnMain(std::function<void()> work);

  // ICommandHost
  HRESULT GetObjectList(const xml::xmlNode& request, BSTR* answer) override;
  HRESULT GetComputerList(const xml::xmlNode& request, BSTR* answer) override;
  HRESULT SetSinkData(const WCHAR* request) override;
  HRESULT RouteCommand(const xml::xmlNode& request, const WCHAR* text) override;
  HRESULT Refresh() override;
  HRESULT SaveSecSettings(const xml::xmlNode& settings) override;
  bool PostRestartCommunication(std::optional<std::u16string> settings) override;
  HRESULT ReadSecSettings(BSTR* answer) override;
  HRESULT InterpretTelegram(const WCHAR* telegram) override;
  HRESULT Multicast(const WCHAR* telegram) override;
  HRESULT CentralTrace(const WCHAR* text) override;
  HRESULT ResolveShare(const WCHAR* host, const WCHAR* share, BSTR* path) override;
  HRESULT JoinMulticast() override;
  HRESULT LeaveMulticast() override;
  void Sleep(DWORD milliseconds) override;
  // IRemoteCommandHost
  const WCHAR* LocalName() override;
  DWORD TickCount() override;
  bool QueueWork(std::function<void()> work) override;
  HRESULT SendToHost(const WCHAR* host, const WCHAR* text) override;
  HRESULT SendMulticast(const WCHAR* text) override;
  HRESULT RunBuiltIn(const WCHAR* body, CommandOrigin origin, BSTR* answer) override;
  HRESULT RunTyped(const WCHAR* type, const WCHAR* body,
                   BSTR* answer) override;
  HRESULT PassToProjectManager(const WCHAR* text) override;
  // IDiscoveryEventSink
  void FireDiscoveryEvent(LONG event, const WCHAR* xml) override;
  // ICommandPath
  HRESULT QueueCommand(const WCHAR* text) override;
  HRESULT HandOverReply(const WCHAR* text) override;
  // IIsolationFlag
  bool IsolationInProgress() override;

  void WaitForWork(DWORD bound_ms);

  com::Module* const m_module;
  std::atomic<int32_t> m_refs{0};
  const std::u16string m_localName;
  std::unique_ptr<CPingLibrary> m_ping;
  std::unique_ptr<CAgentSecurity> m_security;
  std::unique_ptr<CIP> m_cip;
  class Adapter;
  std::unique_ptr<Adapter> m_adapter;
  std::unique_ptr<CAgentServices> m_services;
  std::unique_ptr<CAgentNetwork> m_network;
  std::unique_ptr<CMonitorPipeLink> m_monitor;
  std::unique_ptr<CTypeMap> m_types;
  CCallbackMap m_callbacks;
  CProxyIOstrigEvents m_events;
  CCommandLanguage m_language;
  CRemoteCommands m_remote;
  CNetworkIsolation m_isolation;
  std::unique_ptr<COstrigCore> m_core;
  HANDLE m_isolationStop = nullptr;
  std::thread m_isolationThread;
  bool m_started = false;

  std::atomic<LONG> m_unicity{0};
  std::mutex m_creatorsLock;  // guards m_creators
  std::unordered_map<DWORD, uid_t> m_creators;  // object id → creating user

  std::mutex m_workLock;  // guards m_work
  std::condition_variable m_workDone;
  int m_work = 0;
};

}  // namespace zyl::agent
