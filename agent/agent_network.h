// CAgentNetwork: the agent's network side for the discovery cycle. It puts
// together the UDP sockets (CSocketComm), the sending of telegrams
// (CTelegramSender), the receiving side (CTelegramReception) with its
// inbound queue, whose worker hands telegrams to the interpreter, and the
// security state that all of them use.
//
// The adapter facts that the cycle asks for (domain, operational status,
// MAC, ping) come from functions the owner sets; without them the domain is
// the local description's, the adapter counts as up and pings go
// unanswered.
//
// Threads: like CSocketComm, the sockets post their readiness to the thread
// that ran initComm, whose loop hands the messages to NotifyWndProc.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/agent_core.h"
#include "agent/proxy_table.h"
#include "agent/socket_comm.h"
#include "agent/telegram_receive_queue.h"
#include "agent/telegram_reception.h"
#include "agent/telegram_sender.h"

namespace zyl::agent {

class CAgentSecurity;

class CAgentNetwork : public CSocketComm, public IAgentNetwork {
 public:
  CAgentNetwork(ILocalAdapter* adapter, CAgentSecurity* security);
  ~CAgentNetwork() override;

  // Received telegrams go to `interpreter`, through the inbound queue.
  HRESULT Attach(ITelegramInterpreter* interpreter);

  std::function<std::u16string()> domain;
  std::function<HRESULT(DWORD*)> operStatus;
  std::function<std::u16string()> mac;
  std::function<bool(DWORD)> ping;
  // The first-use adapter dialog (the service shows the adapter choice's
  // dialog); without it the dialog cannot be shown (E_NOTIMPL).
  std::function<HRESULT()> adapterDialog;

  HRESULT InitializeSecurity() override;
  HRESULT initComm() override { return CSocketComm::initComm(); }
  HRESULT cleanUpComm() override { return CSocketComm::cleanUpComm(); }
  bool isInitialized() override { return CSocketComm::isInitialized(); }
  HRESULT sendMulticast(const WCHAR* text, DWORD version_mask) override;
  HRESULT sendToHost(const WCHAR* address, const std::optional<HostSecurity>& known,
                     const WCHAR* text, DWORD version_mask) override;
  std::u16string LocalDomain() override;
  HRESULT AdapterOperStatus(DWORD* status) override;
  std::u16string SystemAdapterMac() override;
  void ResetAdapterChoice() override {}
  void RefreshAdapterLink() override {}
  WORD SecurityLevel() override;
  bool PingAnswers(DWORD address) override;
  void RestartReception() override;
  void StopReception() override;
  WORD CompatMode() override;
  HRESULT DropSecCompatMode(const WCHAR* leave) override;
  HRESULT ShowAdapterDialog() override { return adapterDialog ? adapterDialog() : E_NOTIMPL; }
  NetworkStatistics Statistics() override;
  // The answer to "<ReadSecSettings/>", read under the send lock: a caller
  // on any thread sees the security state before or after a set-up, never
  // one half built (a level without its key material).
  std::u16string SecSettingsText();

  const CTelegramReception* Reception() const { return m_reception.get(); }

 protected:
  void Receive(BYTE* bytes, DWORD length, DWORD source, WORD port) override;
  DWORD ResolveHost(const WCHAR* host) override { return m_proxies.Lookup(host); }

 private:
  CAgentSecurity* const m_security;
  CProxyTable m_proxies;
  CTelegramSender m_sender;
  std::unique_ptr<CTelegramReceiveQueue> m_queue;
  std::unique_ptr<CTelegramReception> m_reception;
};

}  // namespace zyl::agent
