// CTelegramReception: what the agent does with each datagram its sockets
// read, before interpretation. It drops what this agent does not speak
// (unknown data, obsolete telegrams, versions its security set-up does not
// admit, echoes of its own multicasts), decodes the telegram, drops V2
// telegrams seen before (same counter and send time, e.g. directly and
// through a proxy), passes proxy copies on to the own group, and queues the
// decoded text for the interpreter (or interprets it at once when there is
// no queue).
//
// Proxy copies are multicast again only when they come from a computer of
// this agent's own MulticastProxy list (proxies are configured in pairs),
// so no outside sender can make the agent multicast on its behalf; a copy
// from elsewhere is still interpreted.
//
// Seen V2 telegrams are remembered at least as long as the decoder accepts
// a telegram's send time (MaxTelegramAge), so a captured telegram cannot be
// replayed inside that window.
//
// Ownership: uses the security state, the socket, the queue, the
// interpreter and the proxy table; owns none of them. Threads: one
// receiving thread at a time (the agent's main thread), which also holds
// the decoder; the counters may be read from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <unordered_map>

#include "platform/base/types.h"

namespace zyl::agent {

class CAgentSecurity;
class CProxyTable;
class CTelegramReceiveQueue;
class ITelegramInterpreter;
class ITelegramSocket;

struct ReceptionCounters {
  std::atomic<LONGLONG> received{0};
  std::atomic<LONGLONG> ignored{0};
  std::atomic<LONGLONG> redundant{0};
  std::atomic<LONGLONG> parseErrors{0};
  std::atomic<LONGLONG> queueOverflows{0};
  std::atomic<LONGLONG> proxied{0};
};

class CTelegramReception {
 public:
  static constexpr DWORD kQueueHighLoad = 1200;
  static constexpr DWORD kQueueMax = 1500;
  static constexpr DWORD kDuplicateAgeMs = 30000;

  // Milliseconds of a monotonic clock (GetTickCount); replaceable for tests.
  using Clock = DWORD (*)();

  // `queue` may be null (telegrams are then interpreted at once).
  CTelegramReception(CAgentSecurity* security, ITelegramSocket* socket,
                     CTelegramReceiveQueue* queue, ITelegramInterpreter* interpreter,
                     const CProxyTable* proxies, Clock clock = nullptr);
  CTelegramReception(const CTelegramReception&) = delete;
  CTelegramReception& operator=(const CTelegramReception&) = delete;

  // One datagram from `source` (network byte order); the bytes may be
  // changed in place.
  void onReceiveSocketTelegram(BYTE* bytes, DWORD length, DWORD source, WORD port);
  // Forgets seen telegrams older than `max_age_ms`.
  void CleanupTeleUUIDMap(DWORD max_age_ms);

  // The computer name of an address, for the event-log entry of a
  // telegram whose handling failed (the address text when not set).
  void SetSenderNames(std::function<std::u16string(DWORD)> names) {
    m_senderName = std::move(names);
  }

  const ReceptionCounters& Counters() const { return m_counters; }
  size_t SeenTelegrams() const { return m_seen.size(); }

 private:
  bool Admitted(int version) const;
  void Admit(const WCHAR* text, WORD version, DWORD origin);

  CAgentSecurity* const m_security;
  ITelegramSocket* const m_socket;
  CTelegramReceiveQueue* const m_queue;
  ITelegramInterpreter* const m_interpreter;
  const CProxyTable* const m_proxies;
  const Clock m_clock;
  ReceptionCounters m_counters;
  std::function<std::u16string(DWORD)> m_senderName;
  std::unordered_map<std::string, DWORD> m_seen;  // duplicate key -> tick of first receipt
};

}  // namespace zyl::agent
