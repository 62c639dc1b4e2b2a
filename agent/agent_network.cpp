/*
 * Joins the security state, sender, inbound queue and reception into one object and mostly
 * forwards to them. A telegram enters through Receive, passes the reception and reaches the
 * interpreter by way of the queue; outgoing text goes straight to the sender. Calls that rebuild,
 * change or report the security state hold the sender's send lock. Attach has to run before
 * telegrams can be taken in.
 */
#include "agent/agent_network.h"

#include "agent/agent_security.h"
#include "platform/base/errors.h"

namespace zyl::agent {

CAgentNetwork::CAgentNetwork(ILocalAdapter* adapter, CAgentSecurity* security)
    : CSocketComm(adapter), m_security(security), m_sender(this, security) {}

// The queue's worker is stopped first, while the sockets and all members still exist.
CAgentNetwork::~CAgentNetwork() {
  StopReception();
  CSocketComm::cleanUpComm();
}

// The reception keeps a plain pointer to the queue, so the queue is built first; its later place
// among the members also means the reception is destroyed before it.
HRESULT CAgentNetwork::Attach(ITelegramInterpreter* interpreter) {
  if (interpreter == nullptr) return E_POINTER;
  StopReception();
  m_queue = std::make_unique<CTelegramReceiveQueue>(interpreter);
  m_reception = std::make_unique<CTelegramReception>(m_security, this, m_queue.get(), interpreter,
                                                     &m_proxies);
  return S_OK;
}

// Both proxy lists are read even when the security set-up fails; the result is that of the
// security set-up alone.
HRESULT CAgentNetwork::InitializeSecurity() {
  std::lock_guard<std::recursive_mutex> hold(m_sender.SendLock());
  const HRESULT hr = m_security->InitializeSecurity();
  m_proxies.ReadList();
  m_sender.ReadProxyList();
  return hr;
}

HRESULT CAgentNetwork::sendMulticast(const WCHAR* text, DWORD version_mask) {
  return m_sender.sendMulticast(text, version_mask);
}

HRESULT CAgentNetwork::sendToHost(const WCHAR* address, const std::optional<HostSecurity>& known,
                                  const WCHAR* text, DWORD version_mask) {
  return m_sender.sendToHost(address, known, text, version_mask);
}

std::u16string CAgentNetwork::LocalDomain() { return domain ? domain() : u"WORKGROUP"; }

HRESULT CAgentNetwork::AdapterOperStatus(DWORD* status) {
  if (status == nullptr) return E_POINTER;
  if (operStatus) return operStatus(status);
  *status = 1;
  return S_OK;
}

std::u16string CAgentNetwork::SystemAdapterMac() { return mac ? mac() : u""; }

WORD CAgentNetwork::SecurityLevel() { return m_security->Level(); }

bool CAgentNetwork::PingAnswers(DWORD address) { return ping ? ping(address) : false; }

void CAgentNetwork::RestartReception() {
  if (m_queue) m_queue->Restart();
}

void CAgentNetwork::StopReception() {
  if (m_queue) m_queue->StopThread();
}

std::u16string CAgentNetwork::SecSettingsText() {
  std::lock_guard<std::recursive_mutex> hold(m_sender.SendLock());
  return m_security->ReadSecSettings();
}

WORD CAgentNetwork::CompatMode() {
  std::lock_guard<std::recursive_mutex> hold(m_sender.SendLock());
  return m_security->CompatMode();
}

// The leave telegram has to go out before ReleaseV1, which drops the V1 encoder. The result is
// that of removing the V1 receiver; a failed send does not show in it.
HRESULT CAgentNetwork::DropSecCompatMode(const WCHAR* leave) {
  std::lock_guard<std::recursive_mutex> hold(m_sender.SendLock());
  if (leave != nullptr) m_sender.sendMulticast(leave, kSendV1);
  const HRESULT hr = removeReceiverV1();
  m_security->ReleaseV1();
  return hr;
}

// Before Attach the reception and queue figures keep their initial values.
NetworkStatistics CAgentNetwork::Statistics() {
  std::lock_guard<std::recursive_mutex> hold(m_sender.SendLock());
  NetworkStatistics s;
  if (m_reception) {
    const ReceptionCounters& c = m_reception->Counters();
    s.received = c.received;
    s.redundant = c.redundant;
    s.ignored = c.ignored;
    s.parseErrors = c.parseErrors;
    s.queueOverflows = c.queueOverflows;
  }
  s.socketHighestQueued = HighestQueuedBytes();
  s.socketBuffer = ReceiveBufferSize();
  s.socketOverflows = OverflowCount();
  if (m_queue) {
    s.queueSize = m_queue->Size();
    s.queueHighWater = m_queue->HighWater();
    s.queueLongestWait = m_queue->LongestWait();
  }
  s.sent = m_sender.SentCount();
  return s;
}

// Telegrams that arrive before Attach are dropped.
void CAgentNetwork::Receive(BYTE* bytes, DWORD length, DWORD source, WORD port) {
  if (m_reception) m_reception->onReceiveSocketTelegram(bytes, length, source, port);
}

}  // namespace zyl::agent
