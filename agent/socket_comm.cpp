#include "agent/socket_comm.h"

#include <mutex>
#include <vector>

#include "agent/agent_helpers.h"
#include "agent/agent_security.h"
#include "agent/proxy_resolver.h"
#include "common/trace_helper.h"
#include "platform/base/error_text.h"
#include "platform/base/win_time.h"
#include "platform/kernel/thread_id.h"
#include "platform/net/winsock.h"
#include "platform/registry/registry_api.h"

namespace zyl::agent {

namespace {

constexpr DWORD kSetupLevel = 0x1000;
constexpr DWORD kSendLevel = 0x4000;
constexpr DWORD kDefaultReceiveBuffer = 320000;
constexpr DWORD kSlowSendMs = 100;
constexpr DWORD kListGapMs = 10;
constexpr LONG kSelectedEvents = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;

// Set-up and closing of every CSocketComm of the process.
std::recursive_mutex& SetupLock() {
  static std::recursive_mutex lock;
  return lock;
}

DWORD Setting(const WCHAR* key, const WCHAR* name, DWORD fallback) {
  DWORD value = 0;
  DWORD size = sizeof value;
  return RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD, nullptr, &value, &size) ==
                 ERROR_SUCCESS
             ? value
             : fallback;
}

// Port values above 65535 mean the highest port (as the security settings
// read PortInbound), so that all readers agree.
WORD PortSetting(const WCHAR* key, const WCHAR* name) {
  const DWORD value = Setting(key, name, kDefaultDiscoveryPort);
  return static_cast<WORD>(value > 0xFFFF ? 0xFFFF : value);
}

sockaddr_in Endpoint(DWORD address, WORD port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = address;
  return a;
}

// The last socket error as HRESULT (never S_OK).
HRESULT LastSocketError() {
  const int error = WSAGetLastError();
  return error == 0 ? E_FAIL : HRESULT_FROM_WIN32(static_cast<DWORD>(error));
}

const char* ErrorText(HRESULT hr) { return zyl::platform::SystemErrorText(static_cast<DWORD>(hr) & 0xFFFF); }

template <typename T>
bool SetOption(UINT_PTR s, int level, int name, const T& value) {
  return setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof(value)) == 0;
}

}  // namespace

ReceiveLoad GradeReceiveLoad(DWORD queued, DWORD buffer) {
  if (queued == buffer) return ReceiveLoad::kOverflow;
  if (static_cast<ULONGLONG>(queued) * 4 <= static_cast<ULONGLONG>(buffer) * 3)
    return ReceiveLoad::kNormal;
  return ReceiveLoad::kHigh;
}

CSocketComm::CSocketComm(ILocalAdapter* adapter) : m_adapter(adapter) {}

CSocketComm::~CSocketComm() { cleanUpComm(); }

bool CSocketComm::isInitialized() {
  return m_sender != 0 && (m_receiverV1 != 0 || m_receiverV2 != 0);
}

HRESULT CSocketComm::initComm() {
  std::lock_guard<std::recursive_mutex> hold(SetupLock());
  DWORD local = 0;
  HRESULT hr = m_adapter->initIP(&local);
  if (hr == S_OK) hr = m_adapter->isNetworkIdentificationFinished();
  if (hr != S_OK) return hr;
  cleanUpComm();

  m_localAddress = local;
  AddressToText(local, m_localText, 33);
  DWORD size = sizeof m_groupText;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kDiscoveryKey, u"MulticastIP", RRF_RT_REG_SZ, nullptr,
                   m_groupText, &size) != ERROR_SUCCESS ||
      m_groupText[0] == 0) {
    std::u16string fallback = u"234.5.6.7";
    fallback.copy(m_groupText, fallback.size());
    m_groupText[fallback.size()] = 0;
  }
  m_level = static_cast<WORD>(Setting(kDiscoverySecurityKey, u"Level", 0));
  m_compat = static_cast<WORD>(Setting(kDiscoverySecurityKey, u"CompatMode", 0));
  m_senderPort = 0;
  m_groupAddress = INADDR_NONE;
  TextToAddress(m_groupText, &m_groupAddress);

  const bool wantV2 = m_level != 0;
  if (wantV2) m_portV2 = PortSetting(kDiscoverySecurityKey, u"PortInbound");
  bool wantV1 = false;
  if (m_level == 0 || m_compat != 0) {
    m_portV1 = PortSetting(kDiscoveryKey, u"MulticastPort");
    wantV1 = !(wantV2 && m_portV1 == m_portV2);
  }
  m_ttl = Setting(kDiscoveryKey, u"MulticastTTL", 1);
  m_receiveBuffer = Setting(kDiscoveryKey, u"ReceiveBuffer", kDefaultReceiveBuffer);
  m_useThreadPool = Setting(kDiscoveryKey, u"UseThreadPool", 0);
  QvDTraceHelper::logDebug(kSetupLevel,
                           u"CSocketComm::initComm - LocalIP(%ls), TTL(%d), Secure(%d) Comp(%d) "
                           u"PortInbound [V1(%d,%d),V2(%d,%d)], PortOutbound(%d)",
                           m_localText, m_ttl, m_level, m_compat, m_portV1, wantV1 ? 1 : 0,
                           m_portV2, wantV2 ? 1 : 0, m_senderPort);

  // The receivers' readiness goes to this thread's queue.
  MSG peek;
  PeekMessageW(&peek, nullptr, 0, 0, PM_NOREMOVE);
  m_ownerThread = GetCurrentThreadId();
  m_droppedV1 = m_droppedV2 = 0;

  UINT_PTR s = 0;
  hr = S_OK;
  if (m_groupAddress == INADDR_NONE) hr = HRESULT_FROM_WIN32(WSAEINVAL);
  if (SUCCEEDED(hr) && wantV1 && SUCCEEDED(hr = CreateReceiver(m_portV1, kReceiverV1Message, &s)))
    m_receiverV1 = s;
  if (SUCCEEDED(hr) && wantV2 && SUCCEEDED(hr = CreateReceiver(m_portV2, kReceiverV2Message, &s)))
    m_receiverV2 = s;
  if (SUCCEEDED(hr)) hr = CreateSender();
  if (FAILED(hr)) {
    QvDTraceHelper::logError(kSetupLevel, u"CSocketComm::initComm - failed! hr(0x%x), %hs",
                             static_cast<unsigned>(hr), ErrorText(hr));
    cleanUpComm();
    return hr;
  }
  return S_OK;
}

HRESULT CSocketComm::CreateReceiver(WORD port, UINT message, UINT_PTR* out) {
  UINT_PTR s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return LastSocketError();
  // Group datagrams reach only sockets bound to the wildcard address. The
  // port is bound with address reuse: the redundancy LAN of a server may
  // receive on it too (bound to the group; it leaves unicast to this one).
  const sockaddr_in any = Endpoint(htonl(INADDR_ANY), port);
  ip_mreq join{};
  join.imr_multiaddr.s_addr = m_groupAddress;
  join.imr_interface.s_addr = m_localAddress;
  const DWORD off = 0, on = 1;
  const int buffer = static_cast<int>(m_receiveBuffer);
  const bool ok = SetOption(s, SOL_SOCKET, SO_REUSEADDR, on) &&
                  bind(s, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
                  SetOption(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, join) &&
                  SetOption(s, IPPROTO_IP, IP_MULTICAST_LOOP, off) &&
                  SetOption(s, IPPROTO_IP, IP_MULTICAST_TTL, m_ttl) &&
                  SetOption(s, SOL_SOCKET, SO_RCVBUF, buffer) &&
                  zyl::platform::AsyncSelect(s, m_ownerThread, message, kSelectedEvents) == 0;
  if (!ok) {
    const HRESULT hr = LastSocketError();
    closesocket(s);
    return hr;
  }
  *out = s;
  return S_OK;
}

HRESULT CSocketComm::CreateSender() {
  UINT_PTR s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return LastSocketError();
  const sockaddr_in local = Endpoint(m_localAddress, m_senderPort);
  in_addr itf{};
  itf.s_addr = m_localAddress;
  const DWORD off = 0;
  const bool ok = bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
                  SetOption(s, IPPROTO_IP, IP_MULTICAST_TTL, m_ttl) &&
                  SetOption(s, IPPROTO_IP, IP_MULTICAST_IF, itf) &&
                  SetOption(s, IPPROTO_IP, IP_MULTICAST_LOOP, off);
  if (!ok) {
    const HRESULT hr = LastSocketError();
    closesocket(s);
    return hr;
  }
  m_sender = s;
  return S_OK;
}

HRESULT CSocketComm::cleanUpReceiver(int version) {
  std::atomic<UINT_PTR>& slot = version == 1 ? m_receiverV1 : m_receiverV2;
  const UINT_PTR s = slot.exchange(0);
  if (s == 0) return S_FALSE;
  const WCHAR* name = version == 1 ? u"cleanUpReceiverV1" : u"cleanUpReceiverV2";
  HRESULT result = S_OK;
  auto step = [&](bool ok, const WCHAR* what) {
    if (ok) return;
    result = LastSocketError();
    QvDTraceHelper::logError(kSetupLevel, u"CSocketComm::%ls - %ls Error! hr(0x%x), %hs", name, what,
                             static_cast<unsigned>(result), ErrorText(result));
  };
  // No more readiness posts; those already queued name a closed socket and
  // are ignored.
  step(zyl::platform::AsyncSelect(s, 0, 0, 0) == 0, u"shutdown");
  ip_mreq leave{};
  leave.imr_multiaddr.s_addr = m_groupAddress;
  leave.imr_interface.s_addr = m_localAddress;
  step(SetOption(s, IPPROTO_IP, IP_DROP_MEMBERSHIP, leave), u"setsockopt");
  step(closesocket(s) == 0, u"closesocket");
  return result;
}

HRESULT CSocketComm::removeReceiverV1() {
  std::lock_guard<std::recursive_mutex> hold(SetupLock());
  const HRESULT hr = cleanUpReceiver(1);
  QvDTraceHelper::logDebug(kSetupLevel, u"CSocketComm::removeReceiverV1 - hr:0x%x",
                           static_cast<unsigned>(hr));
  return hr;
}

HRESULT CSocketComm::cleanUpComm() {
  std::lock_guard<std::recursive_mutex> hold(SetupLock());
  cleanUpReceiver(1);
  cleanUpReceiver(2);
  HRESULT hr = S_FALSE;
  if (const UINT_PTR s = m_sender.exchange(0)) {
    hr = closesocket(s) == 0 ? S_OK : LastSocketError();
  }
  QvDTraceHelper::logDebug(kSetupLevel, u"CSocketComm::cleanUpComm - hr:0x%x",
                           static_cast<unsigned>(hr));
  return hr;
}

bool CSocketComm::NotifyWndProc(const MSG& msg) {
  if (msg.message != kReceiverV1Message && msg.message != kReceiverV2Message) return false;
  if (WSAGETSELECTEVENT(msg.lParam) != FD_READ) return true;
  if (!isInitialized()) {
    QvDTraceHelper::logError(kSetupLevel,
                             u"CSocketComm::NotifyWndProc() - pThis->isInitialized() failed!");
    return true;
  }
  const bool v1 = msg.message == kReceiverV1Message;
  const UINT_PTR s = v1 ? m_receiverV1.load() : m_receiverV2.load();
  // A post of a receiver closed since then.
  if (s == 0 || s != static_cast<UINT_PTR>(msg.wParam)) return true;
  on_FD_READ(s, v1 ? &m_droppedV1 : &m_droppedV2);
  return true;
}

void CSocketComm::on_FD_READ(UINT_PTR s, DWORD* last_dropped) {
  ULONG available = 0;
  if (ioctlsocket(s, FIONREAD, &available) != 0) {
    const int error = WSAGetLastError();
    QvDTraceHelper::logError(kSetupLevel,
                             u"CSocketComm::on_FD_READ - ioctlsocket() failed!. nErr(%d). hr(0x%x)",
                             error, static_cast<unsigned>(HRESULT_FROM_WIN32(error)));
    return;
  }
  if (available == 0) {
    QvDTraceHelper::logWarning(
        kSetupLevel, u"CSocketComm::on_FD_READ -ioctlsocket() is ok but cbAvail(0). Should never occur");
    // An empty datagram: read it all the same, or the socket would never
    // report readiness again.
    char none = 0;
    sockaddr_in from{};
    int from_length = sizeof from;
    recvfrom(s, &none, 1, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    return;
  }
  // The datagram and two zero bytes after it.
  std::vector<BYTE> record(static_cast<size_t>(available) + 2, 0);
  sockaddr_in from{};
  int from_length = sizeof from;
  const int n = recvfrom(s, reinterpret_cast<char*>(record.data()), static_cast<int>(available), 0,
                         reinterpret_cast<sockaddr*>(&from), &from_length);
  if (n < 0) {
    const int error = WSAGetLastError();
    QvDTraceHelper::logError(
        kSetupLevel, u"CSocketComm::on_FD_READ - recvfrom failed!. cbAvail(%lu). nErr(%d). hr(0x%x)",
        available, error, static_cast<unsigned>(HRESULT_FROM_WIN32(error)));
    return;
  }
  if (n == 0) {
    QvDTraceHelper::logWarning(
        kSetupLevel, u"CSocketComm::on_FD_READ - Connection has been gracefully closed. cbAvail(%lu)",
        available);
    return;
  }
  WCHAR source[33];
  AddressToText(from.sin_addr.s_addr, source, 33);
  DWORD dropped = 0;
  zyl::platform::DroppedDatagrams(s, &dropped);
  if (dropped != *last_dropped) {
    const DWORD lost = dropped - *last_dropped;
    *last_dropped = dropped;
    const DWORD count = m_overflows += lost;
    QvDTraceHelper::logError(kSetupLevel,
                             u"CSocketComm::on_FD_READ -  IP(%ls) RcvBuf overflow (packet loss) !! "
                             u"nRead(%d) cbAvail(%d) RcvBuf(%d) bytes, OverflowCount:%d",
                             source, n, available, m_receiveBuffer, count);
  } else if (GradeReceiveLoad(available, m_receiveBuffer) == ReceiveLoad::kNormal) {
    QvDTraceHelper::logDebug(kSetupLevel, u"CSocketComm::on_FD_READ - IP(%ls) nRead(%d) cbAvail(%lu) bytes",
                             source, n, available);
  } else {
    QvDTraceHelper::logWarning(
        kSetupLevel,
        u"CSocketComm::on_FD_READ -  IP(%ls) RcvBuf high load! nRead(%d) cbAvail(%d) RcvBuf(%d) bytes",
        source, n, available, m_receiveBuffer);
  }
  DWORD seen = m_maxQueued.load();
  while (available > seen && !m_maxQueued.compare_exchange_weak(seen, available)) {
  }
  Receive(record.data(), static_cast<DWORD>(n), from.sin_addr.s_addr, ntohs(from.sin_port));
}

DWORD CSocketComm::ResolveHost(const WCHAR* host) {
  DWORD address = INADDR_NONE;
  if (host == nullptr || !TextToAddress(host, &address)) return INADDR_NONE;
  return address;
}

HRESULT CSocketComm::sendToIP(const BYTE* bytes, DWORD length, const WCHAR* host, WORD port) {
  const UINT_PTR s = m_sender;
  if (s == 0) {
    QvDTraceHelper::logWarning(
        kSendLevel, u"CSocketComm::sendToIP - %ls, bytes(%ld) FAILED - invalid socket handle",
        host == nullptr ? u"" : host, length);
    return E_HANDLE;
  }
  const DWORD address = ResolveHost(host);
  if (address == INADDR_NONE) {
    QvDTraceHelper::logWarning(kSendLevel, u"CSocketComm::sendToIP (%ls) - IP: INADDR_NONE ==> ",
                               host == nullptr ? u"" : host);
    return E_INVALIDARG;
  }
  const sockaddr_in to = Endpoint(address, port);
  const DWORD start = GetTickCount();
  if (sendto(s, reinterpret_cast<const char*>(bytes), static_cast<int>(length), 0,
             reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
    const HRESULT hr = LastSocketError();
    QvDTraceHelper::logError(kSendLevel, u"CSocketComm::sendToIP - %ls, bytes(%ld). failed!. hr(0x%x) ",
                             host, length, static_cast<unsigned>(hr));
    return hr;
  }
  const DWORD took = GetTickCount() - start;
  if (took > kSlowSendMs) {
    QvDTraceHelper::logWarning(
        kSendLevel, u"CSocketComm::sendToIP - %ls, bytes(%ld) succeeded, but blocking for %d ms!",
        host, length, took);
  } else {
    QvDTraceHelper::logDebug(kSendLevel, u"CSocketComm::sendToIP - %ls, bytes(%ld) succeeded", host,
                             length);
  }
  return S_OK;
}

HRESULT CSocketComm::sendToGroup(const BYTE* bytes, DWORD length, WORD port) {
  const UINT_PTR s = m_sender;
  if (s == 0) {
    QvDTraceHelper::logWarning(kSendLevel, u"CSocketComm::sendToGroup - FAILED: invalid socket handle");
    return E_HANDLE;
  }
  const sockaddr_in to = Endpoint(m_groupAddress, port);
  if (sendto(s, reinterpret_cast<const char*>(bytes), static_cast<int>(length), 0,
             reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
    const HRESULT hr = LastSocketError();
    QvDTraceHelper::logError(kSendLevel, u"CSocketComm::sendToGroup- %ls, bytes(%ld). failed!. hr(0x%x) ",
                             m_groupText, length, static_cast<unsigned>(hr));
    return hr;
  }
  QvDTraceHelper::logDebug(kSendLevel, u"CSocketComm::sendToGroup - %ls, bytes(%ld). succeeded ",
                           m_groupText, length);
  return S_OK;
}

HRESULT CSocketComm::SendToList(const BYTE* bytes, DWORD length, const WCHAR* hosts, WORD port) {
  if (hosts == nullptr) return E_POINTER;
  HRESULT hr = S_FALSE;
  bool first = true;
  for (const auto& host : CProxyResolver::SplitList(hosts)) {
    if (!first) Sleep(kListGapMs);
    first = false;
    hr = sendToIP(bytes, length, host.c_str(), port);
  }
  return hr;
}

}  // namespace zyl::agent
