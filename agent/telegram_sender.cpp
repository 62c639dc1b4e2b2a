#include "agent/telegram_sender.h"

#include "agent/agent_helpers.h"
#include "agent/agent_security.h"
#include "agent/secret_mask.h"
#include "agent/proxy_table.h"
#include "common/trace_helper.h"
#include "platform/base/errors.h"
#include "platform/base/win_time.h"

namespace zyl::agent {

namespace {

constexpr DWORD kTraceLevel = 0x4000;
// Pause between the V1 and the V2 copy of one multicast.
constexpr DWORD kVersionGapMs = 5;

}  // namespace

CTelegramSender::CTelegramSender(ITelegramSocket* socket, CAgentSecurity* security)
    : m_socket(socket), m_security(security) {}

void CTelegramSender::ReadProxyList() { SetProxyList(ReadMulticastProxy()); }

void CTelegramSender::SetProxyList(const std::u16string& hosts) {
  std::lock_guard<std::mutex> hold(m_proxyLock);
  m_proxies = hosts;
  // A list of separators only names no proxy.
  if (m_proxies.find_first_not_of(u" ;") == std::u16string::npos) m_proxies.clear();
}

DWORD CTelegramSender::WantedVersions(DWORD mask) const {
  DWORD wanted = 0;
  if ((mask & kSendV1) != 0 && m_security->EncoderV1() != nullptr) wanted |= kSendV1;
  if ((mask & kSendV2) != 0 && m_security->EncoderV2() != nullptr) wanted |= kSendV2;
  return wanted;
}

HRESULT CTelegramSender::EncodeAndSend(int version, const WCHAR* text, const WCHAR* destination,
                                       ULONGLONG counter, const WCHAR* host) {
  CTeleBuffer2* codec = version == 1 ? m_security->EncoderV1() : m_security->EncoderV2();
  const WORD port = version == 1 ? m_socket->V1Port() : m_socket->V2Port();
  DWORD length = 0;
  HRESULT hr = codec->Encode(text, destination, &length, counter, version == 1 ? 2 : 1);
  if (FAILED(hr)) {
    QvDTraceHelper::logError(kTraceLevel, u"OstrigComp::%ls - V%d Encoding ERROR: hr:0x%x",
                             host == nullptr ? u"sendMulticast" : u"sendToHost", version,
                             static_cast<unsigned>(hr));
    return hr;
  }
  // The codec's buffer: the cast bytes are rewritten for the proxy copies
  // (they lie outside the check value and the cipher).
  BYTE* bytes = const_cast<BYTE*>(codec->Data());
  if (host != nullptr) return m_socket->sendToIP(bytes, length, host, port);
  std::u16string proxies;
  {
    std::lock_guard<std::mutex> hold(m_proxyLock);
    proxies = m_proxies;
  }
  if (!proxies.empty()) {
    MarkProxyCopy(bytes, length);
    hr = m_socket->SendToList(bytes, length, proxies.c_str(), port);
    MarkMulticast(bytes, length);
  }
  return m_socket->sendToGroup(bytes, length, port);
}

HRESULT CTelegramSender::sendMulticast(const WCHAR* text, DWORD version_mask) {
  std::lock_guard<std::recursive_mutex> hold(m_sendLock);
  if (text == nullptr) return E_POINTER;
  if (!m_socket->isInitialized()) {
    QvDTraceHelper::logWarning(kTraceLevel,
                               u"OstrigComp::sendMulticast - Socket not initialized!, Tele:%ls",
                               MaskSecrets(text).c_str());
    return S_FALSE;
  }
  const DWORD wanted = WantedVersions(version_mask);
  if (wanted == 0) return E_POINTER;
  const ULONGLONG counter = static_cast<ULONGLONG>(m_socket->LocalAddress()) << 32 |
                            static_cast<DWORD>(++m_sent);
  HRESULT hr = S_OK;
  if ((wanted & kSendV1) != 0) {
    hr = EncodeAndSend(1, text, u"*", counter, nullptr);
    if ((wanted & kSendV2) != 0) Sleep(kVersionGapMs);
  }
  if ((wanted & kSendV2) != 0) {
    const HRESULT v2 = EncodeAndSend(2, text, u"*", counter, nullptr);
    if (SUCCEEDED(hr) || FAILED(v2)) hr = v2;
  }
  return hr;
}

HRESULT CTelegramSender::sendToHost(const WCHAR* address, const std::optional<HostSecurity>& known,
                                    const WCHAR* text, DWORD version_mask) {
  std::lock_guard<std::recursive_mutex> hold(m_sendLock);
  if (text == nullptr || address == nullptr) return E_POINTER;
  if (!m_socket->isInitialized()) return S_FALSE;
  DWORD wanted = WantedVersions(version_mask);
  if (wanted == 0) return E_POINTER;
  if (wanted == (kSendV1 | kSendV2)) {
    if (!known) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    if (known->level == 0) {
      wanted = kSendV1;
    } else if (known->v2) {
      wanted = kSendV2;
    }
  }
  const ULONGLONG counter = static_cast<ULONGLONG>(m_socket->LocalAddress()) << 32 |
                            static_cast<DWORD>(++m_sent);
  HRESULT hr = S_OK;
  for (int version : {1, 2}) {
    if ((wanted & (version == 1 ? kSendV1 : kSendV2)) == 0) continue;
    QvDTraceHelper::logDebug(kTraceLevel, u"OstrigComp::sendToHost - V%d IP:%ls, %ls", version,
                             address, MaskSecrets(text).c_str());
    const HRESULT one = EncodeAndSend(version, text, address, counter, address);
    if (SUCCEEDED(hr) || FAILED(one)) hr = one;
  }
  return hr;
}

}  // namespace zyl::agent
