// CTelegramSender: the agent's two ways out, sendMulticast (to the plant
// network's group) and sendToHost (to one computer). It picks the telegram
// versions (V1 in the clear, V2 with the cipher; CAgentSecurity decides
// which encoders exist), gives both copies one telegram counter (the local
// IPv4 address in the upper 32 bits, the count of sent telegrams in the
// lower), encodes them and hands the bytes to the socket layer. Every
// multicast is also sent by unicast, cast code "pc", to the computers of the
// MulticastProxy list, whose agents multicast it on their own segment.
//
// An agent whose security failed closed has no encoders and sends nothing.
//
// Ownership: uses the socket layer and the security state, owns neither.
// Threads: any thread; encoding and sending run under the send lock, which
// is also the lock under which the security state replaces its codecs
// (hold SendLock() around CAgentSecurity::InitializeSecurity).
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/base/types.h"

namespace zyl::agent {

class CAgentSecurity;

// What sending needs of the socket layer (CSocketComm).
class ITelegramSocket {
 public:
  virtual bool isInitialized() = 0;
  // IPv4 address of the chosen adapter, network byte order.
  virtual DWORD LocalAddress() = 0;
  virtual WORD V1Port() = 0;
  virtual WORD V2Port() = 0;
  virtual HRESULT sendToGroup(const BYTE* bytes, DWORD length, WORD port) = 0;
  virtual HRESULT sendToIP(const BYTE* bytes, DWORD length, const WCHAR* host, WORD port) = 0;
  // To every host of a list separated by blanks or ';'.
  virtual HRESULT SendToList(const BYTE* bytes, DWORD length, const WCHAR* hosts, WORD port) = 0;

 protected:
  ~ITelegramSocket() = default;
};

// What a destination announced about itself (from the computer map).
struct HostSecurity {
  WORD level = 0;
  bool v2 = false;  // it sends V2 telegrams (TeleVersion above 1)
};

inline constexpr DWORD kSendV1 = 1;
inline constexpr DWORD kSendV2 = 2;
inline constexpr DWORD kSendAll = 255;

class CTelegramSender {
 public:
  CTelegramSender(ITelegramSocket* socket, CAgentSecurity* security);
  CTelegramSender(const CTelegramSender&) = delete;
  CTelegramSender& operator=(const CTelegramSender&) = delete;

  // S_OK; S_FALSE when the sockets are not set up; E_POINTER when no wanted
  // version has an encoder; else the first encoding failure or the last
  // send's result.
  HRESULT sendMulticast(const WCHAR* text, DWORD version_mask);
  // `address` is the destination's IPv4 text. When both versions are
  // wanted, `known` is what the destination announced; a destination not
  // known gives HRESULT_FROM_WIN32(ERROR_NOT_FOUND) and nothing is sent.
  HRESULT sendToHost(const WCHAR* address, const std::optional<HostSecurity>& known,
                     const WCHAR* text, DWORD version_mask);

  // MulticastProxy of the discovery settings (re-read at every start).
  void ReadProxyList();
  void SetProxyList(const std::u16string& hosts);
  ULONGLONG SentCount() const { return m_sent; }
  std::recursive_mutex& SendLock() { return m_sendLock; }

 private:
  HRESULT EncodeAndSend(int version, const WCHAR* text, const WCHAR* destination,
                        ULONGLONG counter, const WCHAR* host);
  DWORD WantedVersions(DWORD mask) const;

  ITelegramSocket* const m_socket;
  CAgentSecurity* const m_security;
  std::recursive_mutex m_sendLock;
  ULONGLONG m_sent = 0;
  std::mutex m_proxyLock;
  std::u16string m_proxies;
};

}  // namespace zyl::agent
