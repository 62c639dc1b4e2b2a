// What the redundancy driver asks of the module that owns it: one narrow
// interface, implemented by the program's module and faked by the tests.
// The driver never touches COM, sockets or the service itself.
//
// Threads: the driver calls the host from every thread that enters it (the
// module's own threads, the driver's negotiate, transition, partner-update
// and fault-worker threads, the pacer's timer thread). The host's methods
// must not call back into the driver synchronously, except where noted, and
// must not block for long: the pacer's callers hold no lock, but the
// negotiate and transition threads call PostToMain and Trace under the
// driver's object lock.
#pragma once

#include <string>
#include <vector>

#include "platform/base/types.h"
#include "platform/kernel/message_queue.h"

namespace zyl::redundancy {

// The RPC handler's two partner links (this server's client link to the
// partner's server, and the partner's client link to this server).
class IPartnerRpcLink {
 public:
  virtual bool SendOnClientLink(const std::u16string& telegram) = 0;
  virtual bool SendOnServerLink(const std::u16string& telegram) = 0;
  // The partner check of the RPC handler (WM_CHECK_PARTNER's argument).
  virtual void CheckPartner(WPARAM argument) = 0;
  // Both partner links count as lost.
  virtual void PartnerLinksLost() = 0;

 protected:
  ~IPartnerRpcLink() = default;
};

// The serial cable to the partner.
class IPartnerSerialLink {
 public:
  virtual bool LinkUp() = 0;
  // True when every byte of the frame was written.
  virtual bool Write(const std::u16string& telegram) = 0;
  // Closes the port; may wait for the port's listen thread, which may itself
  // wait for the driver's object lock: never called with the lock held.
  virtual void Close() = 0;
  virtual void RecheckLineSoon() = 0;

 protected:
  ~IPartnerSerialLink() = default;
};

// The period of the cable's ping: a silent cable is judged on the fifth
// tick, so the two ends judge it up to one period apart.
inline constexpr DWORD kSerialPingMs = 5000;

// The redundancy LAN to the partner.
class IPartnerLanLink {
 public:
  virtual bool Active() = 0;
  virtual bool Send(const std::u16string& telegram) = 0;
  virtual void CleanUp() = 0;

 protected:
  ~IPartnerLanLink() = default;
};

// One product that has disabled the isolation of the server on fault.
struct IsolationVeto {
  std::u16string product;
  std::u16string reason;
};

// Alarm request kinds of the runtime's message system.
constexpr DWORD kAlarmCome = 32;
constexpr DWORD kAlarmGo = 33;

// Event-log entry types.
enum class LogType { kError, kWarning, kInformation };

class IDriverHost {
 public:
  // A thread message to the module's main thread (WM_BROADCAST_STATE,
  // WM_CONNECT_2_PARTNER_SERVER, WM_CHECK_AS); false when it could not be
  // posted.
  virtual bool PostToMain(UINT message, WPARAM wparam, LPARAM lparam) = 0;
  // One trace line without the time and thread prefix.
  virtual void Trace(const std::string& line) = 0;
  virtual void LogEvent(LogType type, const std::u16string& text) = 0;

  virtual std::u16string ComputerName() = 0;
  // The module's "Countdown" setting.
  virtual DWORD Countdown() = 0;
  // The module's redundancy-running event is signalled.
  virtual bool RedundancyRunning() = 0;
  // The runtime is bound (runtime supervision).
  virtual bool RuntimeBound() = 0;
  // AS checking is configured.
  virtual bool AsCheckConfigured() = 0;
  // The applications are synchronized with the partner.
  virtual bool ApplicationsSynchronized() = 0;
  // One of the cooperating products is online.
  virtual bool CooperatingProductOnline() = 0;
  // This computer is a server of the project.
  virtual bool ProjectComputerIsServer() = 0;
  virtual DWORD MyVersion() = 0;
  // 0 until the partner's version telegram arrived.
  virtual DWORD PartnerVersion() = 0;
  virtual void SetPartnerVersion(DWORD version) = 0;
  // Sets (true) or resets the module's network-down event.
  virtual void SetNetworkDown(bool down) = 0;

  // The runtime's alarm request for message `number` with its texts.
  virtual HRESULT CreateAlarm(DWORD kind, DWORD number,
                              const std::vector<std::u16string>& texts) = 0;
  // A copy of the isolation-disable list, taken under the module's list lock.
  virtual std::vector<IsolationVeto> IsolationVetoes() = 0;
  // Signals "Global\IsolateServerOnFault".
  virtual void SignalIsolation() = 0;
  // The terminal-bus adapter is disconnected and uses DHCP.
  virtual bool TerminalBusDownWithDhcp() = 0;
  // Decides on and starts the automatic reboot.
  virtual void RestartComputer() = 0;
  // The pacer's timer could not be created: the program cannot run.
  virtual void PacerFailed() = 0;

  // The partner channels; null while absent.
  virtual IPartnerRpcLink* RpcLink() = 0;
  virtual IPartnerSerialLink* SerialLink() = 0;
  virtual IPartnerLanLink* LanLink() = 0;

 protected:
  ~IDriverHost() = default;
};

}  // namespace zyl::redundancy
