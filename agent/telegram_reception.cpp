#include "agent/telegram_reception.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "agent/agent_helpers.h"
#include "agent/agent_security.h"
#include "agent/proxy_table.h"
#include "agent/secret_mask.h"
#include "agent/telegram_receive_queue.h"
#include "agent/telegram_sender.h"
#include "common/trace_helper.h"
#include "platform/base/error_text.h"
#include "platform/base/format.h"
#include "platform/base/win_time.h"
#include "platform/service/event_log.h"

namespace zyl::agent {

namespace {

constexpr DWORD kTraceLevel = 0x2000;
constexpr DWORD kCleanupEvery = 200;
constexpr size_t kDumpBytes = 64;

std::u16string HexDump(const BYTE* bytes, DWORD length) {
  static const char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string dump;
  for (size_t i = 0; i < std::min<size_t>(length, kDumpBytes); ++i) {
    dump += kDigits[bytes[i] >> 4];
    dump += kDigits[bytes[i] & 0xF];
  }
  return dump;
}

}  // namespace

CTelegramReception::CTelegramReception(CAgentSecurity* security, ITelegramSocket* socket,
                                       CTelegramReceiveQueue* queue,
                                       ITelegramInterpreter* interpreter,
                                       const CProxyTable* proxies, Clock clock)
    : m_security(security),
      m_socket(socket),
      m_queue(queue),
      m_interpreter(interpreter),
      m_proxies(proxies),
      m_clock(clock != nullptr ? clock : &GetTickCount) {
  m_seen.reserve(17);
}

bool CTelegramReception::Admitted(int version) const {
  if (version == 1) return m_security->Level() == 0 || m_security->CompatMode() != 0;
  return m_security->Level() != 0;
}

void CTelegramReception::onReceiveSocketTelegram(BYTE* bytes, DWORD length, DWORD source,
                                                 WORD /*port*/) {
  CTeleBuffer2* decoder = m_security->Decoder();
  if (bytes == nullptr || length == 0 || decoder == nullptr) return;
  const LONGLONG received = ++m_counters.received;
  const std::u16string from = AddressString(source);
  const char* head = reinterpret_cast<const char*>(bytes);
  if (length >= 7 && StartsWithNoCase("<NETCC>", std::string(head, 7).c_str())) {
    QvDTraceHelper::logDebug(kTraceLevel,
                             u"OstrigComp::onReceiveSocketTelegram - Obsolete <NETCC> telegram -> discard");
    ++m_counters.ignored;
    return;
  }
  const std::string prefix(head, std::min<DWORD>(length, 7));
  int version = 0;
  if (StartsWithNoCase("zyl_ver", prefix.c_str())) version = 1;
  if (StartsWithNoCase("zyl_v~$", prefix.c_str())) version = 2;
  if (version == 0) {
    QvDTraceHelper::logWarning(
        kTraceLevel, u"OstrigComp::onReceiveSocketTelegram - Unknown Data nBytes(%d) from IP(%ls) Dump(%ls)!",
        length, from.c_str(), HexDump(bytes, length).c_str());
    ++m_counters.ignored;
    return;
  }
  if (!Admitted(version)) {
    QvDTraceHelper::logDebug(kTraceLevel,
                             u"OstrigComp::onReceiveSocketTelegram - V%d telegram from IP:%ls ignored "
                             u"(security level %d, compatibility mode %d)",
                             version, from.c_str(), static_cast<int>(m_security->Level()),
                             static_cast<int>(m_security->CompatMode()));
    ++m_counters.ignored;
    return;
  }
  const bool centralTrace = IsCentralTrace(bytes, length);
  if (!centralTrace && source == m_socket->LocalAddress()) {
    ++m_counters.ignored;  // the echo of an own multicast
    return;
  }
  std::vector<BYTE> proxyCopy;
  const bool wasProxyCopy = IsProxyCopy(bytes, length);
  if (wasProxyCopy) {
    MarkMulticast(bytes, length);
    if (m_proxies != nullptr && m_proxies->IsProxy(source)) {
      proxyCopy.assign(bytes, bytes + length);
    } else {
      QvDTraceHelper::logWarning(kTraceLevel,
                                 u"OstrigComp::onReceiveSocketTelegram - Proxy telegram from IP:%ls, "
                                 u"which is no MulticastProxy of this computer => not sent to MC",
                                 from.c_str());
    }
  }
  const WCHAR* text = nullptr;
  try {
    const HRESULT hr = decoder->Decode(bytes, length, &text);
    if (FAILED(hr)) {
      ++m_counters.parseErrors;
      QvDTraceHelper::logWarning(kTraceLevel,
                                 u"OstrigComp::onReceiveSocketTelegram - Decoding error from IP:%ls, hr:0x%x, %hs",
                                 from.c_str(), static_cast<unsigned>(hr),
                                 zyl::platform::SystemErrorText(static_cast<DWORD>(hr)));
      return;
    }
    const WORD decoded = decoder->Version();
    if (!Admitted(decoded >= 2 ? 2 : 1)) return;
    if (decoded >= 2) {
      char key[48];
      _snprintf(key, sizeof key, "%I64u _%I64u", decoder->Counter(),
                static_cast<ULONGLONG>(decoder->SendTime()));
      if (m_seen.count(key) != 0) {
        ++m_counters.redundant;
        const DWORD origin = static_cast<DWORD>(decoder->Counter() >> 32);
        if (origin == source) {
          QvDTraceHelper::logDebug(kTraceLevel,
                                   u"OstrigComp::onReceiveSocketTelegram - redundant telegram received "
                                   u"from IP:%ls => skip",
                                   from.c_str());
        } else {
          QvDTraceHelper::logDebug(kTraceLevel,
                                   u"OstrigComp::onReceiveSocketTelegram - redundant telegram received "
                                   u"from IP:%ls via %ls => skip",
                                   AddressString(origin).c_str(), from.c_str());
        }
        return;
      }
      m_seen.emplace(key, m_clock());
      if (received % kCleanupEvery == 0 && m_seen.size() > kCleanupEvery) {
        // Kept as long as the decoder takes a telegram's send time.
        const LONGLONG window = decoder->MaxTelegramAge() * 1000;
        CleanupTeleUUIDMap(static_cast<DWORD>(
            std::clamp<LONGLONG>(window, kDuplicateAgeMs, 0x7FFFFFFF)));
      }
    }
    if (!proxyCopy.empty()) {
      QvDTraceHelper::logDebug(kTraceLevel,
                               u"OstrigComp::onReceiveSocketTelegram - Proxy telegram (%d bytes) from :%ls => send to MC",
                               static_cast<int>(proxyCopy.size()), from.c_str());
      ++m_counters.proxied;
      m_socket->sendToGroup(proxyCopy.data(), static_cast<DWORD>(proxyCopy.size()),
                            decoded >= 2 ? m_socket->V2Port() : m_socket->V1Port());
    }
    if (centralTrace) {
      QvDTraceHelper::logDebug(kTraceLevel, u"OstrigComp::onReceiveSocketTelegram - %ls",
                               MaskSecrets(text).c_str());
      return;
    }
    // The computer that sent it. A V2 telegram names it in its counter,
    // which lies inside the encrypted part, so it holds also for a copy that
    // a proxy multicast again into its own segment (its source is the
    // proxy). A V1 telegram names nothing: its source is its origin (the
    // computer that sends a proxy copy is the one it comes from), and a copy
    // multicast again by a proxy cannot be told from a forged one.
    const DWORD origin = decoded >= 2 ? static_cast<DWORD>(decoder->Counter() >> 32) : source;
    Admit(text, decoded, origin);
  } catch (const std::exception&) {
    ++m_counters.parseErrors;
    QvDTraceHelper::logError(kTraceLevel,
                             u"OstrigComp::onReceiveSocketTelegram - telegram from IP:%ls dropped "
                             u"after an internal failure",
                             from.c_str());
    const std::u16string sender = m_senderName ? m_senderName(source) : from;
    const std::u16string entry = u"<Crash><SenderIP>" + from + u"</SenderIP><Sender>" + sender +
                                 u"</Sender>" + (text ? MaskSecrets(text) : std::u16string()) +
                                 u"</Crash>";
    LogAgentEvent(EVENTLOG_ERROR_TYPE, 0, entry.c_str());
  }
}

void CTelegramReception::Admit(const WCHAR* text, WORD version, DWORD origin) {
  const std::u16string shown = MaskSecrets(text);
  if (m_queue == nullptr) {
    QvDTraceHelper::logDebug(kTraceLevel, u"OstrigComp::onReceiveSocketTelegram - V%d, %ls", version,
                             shown.c_str());
    m_interpreter->interpretTelegramFrom(text, version, origin);
    return;
  }
  const DWORD queued = m_queue->Size();
  if (queued > kQueueHighLoad) {
    if (queued >= kQueueMax) {
      const LONGLONG overflows = ++m_counters.queueOverflows;
      QvDTraceHelper::logError(kTraceLevel,
                               u"OstrigComp::onReceiveSocketTelegram - Inbound queue buffer max item "
                               u"size(%d) exceeded! OverflowCount:%I64d ==> discard V%d Telegram: %ls",
                               kQueueMax, overflows, version, shown.c_str());
      return;
    }
    QvDTraceHelper::logWarning(kTraceLevel,
                               u"OstrigComp::onReceiveSocketTelegram - Inbound queue high load!, queued items:%d",
                               queued);
  }
  auto* item = new CTelegramQueueItem(text, version, m_queue->Now());
  item->SetOrigin(origin);
  const DWORD sequence = m_queue->Push(item);
  item->Release();
  QvDTraceHelper::logDebug(kTraceLevel,
                           u"OstrigComp::onReceiveSocketTelegram - queue V%d Telegram(#%d),  %ls",
                           version, sequence, shown.c_str());
}

void CTelegramReception::CleanupTeleUUIDMap(DWORD max_age_ms) {
  const DWORD now = m_clock();
  DWORD oldest = 0;
  DWORD newest = 0xFFFFFFFF;
  size_t removed = 0;
  for (auto it = m_seen.begin(); it != m_seen.end();) {
    const DWORD age = now - it->second;
    if (age <= max_age_ms) {
      ++it;
      continue;
    }
    oldest = std::max(oldest, age);
    newest = std::min(newest, age);
    it = m_seen.erase(it);
    ++removed;
  }
  if (removed == 0) return;
  QvDTraceHelper::logDebug(kTraceLevel,
                           u"OstrigComp::CleanupTeleUUIDMap -  removed: %d items (remaining:%d, "
                           u"oldest:%.2f  newest:%.2f s)",
                           static_cast<int>(removed), static_cast<int>(m_seen.size()),
                           oldest / 1000.0, newest / 1000.0);
}

}  // namespace zyl::agent
