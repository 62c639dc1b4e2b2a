// CSocketComm: the agent's UDP sockets. Up to two receivers joined to the
// discovery group (V1 telegrams on MulticastPort, V2 telegrams on
// PortInbound; one socket serves both when the ports are equal) and one
// sender for group and unicast datagrams. Readiness of the receivers is
// posted into the message queue of the thread that ran initComm (messages
// kReceiverV1Message and kReceiverV2Message); that thread's message loop
// hands them to NotifyWndProc, which reads the datagram and calls Receive.
//
// The receivers listen on their port of every local address (group
// datagrams and unicasts to this computer alike) and join the group on the
// chosen adapter; the sender is bound to the adapter's address and sends
// group datagrams out of that adapter, without looping them back.
//
// Overflow: the kernel counts the datagrams a full receive buffer dropped;
// each rise of that count seen with a received datagram adds the number
// lost to OverflowCount() and is traced as an error. Reading goes on.
//
// UseThreadPool is read and shown, but every datagram is handed to Receive
// on the reading thread: the receiving side keeps its duplicate table and
// decoder for one thread.
//
// Ownership: owns the sockets; uses the adapter source, which must outlive
// it. Threads: initComm, cleanUpComm and removeReceiverV1 run under one
// process-wide lock; NotifyWndProc on the thread that ran initComm; the
// sends from any thread without a lock of their own (the caller serialises
// them).
#pragma once

#include <atomic>
#include <string>

#include "agent/telegram_sender.h"
#include "platform/base/types.h"
#include "platform/kernel/message_queue.h"

namespace zyl::agent {

// Where the socket layer learns the local address: the adapter choice and
// the network identification check.
class ILocalAdapter {
 public:
  // S_OK with the chosen adapter's IPv4 address (network byte order); any
  // other result means not ready.
  virtual HRESULT initIP(DWORD* address) = 0;
  virtual HRESULT isNetworkIdentificationFinished() = 0;

 protected:
  ~ILocalAdapter() = default;
};

inline constexpr UINT kReceiverV1Message = 0x1A60;
inline constexpr UINT kReceiverV2Message = 0x1A61;

// How the queued byte count of a read compares with the receive buffer.
enum class ReceiveLoad { kNormal, kHigh, kOverflow };
ReceiveLoad GradeReceiveLoad(DWORD queued, DWORD buffer);

class CSocketComm : public ITelegramSocket {
 public:
  explicit CSocketComm(ILocalAdapter* adapter);
  virtual ~CSocketComm();
  CSocketComm(const CSocketComm&) = delete;
  CSocketComm& operator=(const CSocketComm&) = delete;

  // S_OK when the sockets stand; the adapter's answer when it is not ready
  // (no socket made); else the failure (nothing left standing).
  HRESULT initComm();
  // Closes V1 receiver, V2 receiver and sender: the sender's close result
  // (S_FALSE when there was none).
  HRESULT cleanUpComm();
  HRESULT removeReceiverV1();

  bool isInitialized() override;
  DWORD LocalAddress() override { return m_localAddress; }
  const WCHAR* LocalAddressText() const { return m_localText; }
  WORD V1Port() override { return m_portV1; }
  WORD V2Port() override { return m_portV2; }
  HRESULT sendToGroup(const BYTE* bytes, DWORD length, WORD port) override;
  HRESULT sendToIP(const BYTE* bytes, DWORD length, const WCHAR* host, WORD port) override;
  HRESULT SendToList(const BYTE* bytes, DWORD length, const WCHAR* hosts, WORD port) override;

  // For the message loop of the thread that ran initComm: true when `msg`
  // was a receiver's (it is then handled).
  bool NotifyWndProc(const MSG& msg);

  DWORD HighestQueuedBytes() const { return m_maxQueued; }
  DWORD ReceiveBufferSize() const { return m_receiveBuffer; }
  DWORD OverflowCount() const { return m_overflows; }
  DWORD UseThreadPool() const { return m_useThreadPool; }
  bool HasReceiverV1() const { return m_receiverV1 != 0; }
  bool HasReceiverV2() const { return m_receiverV2 != 0; }

 protected:
  // One datagram read from a receiver; `source` in network byte order.
  // The bytes may be changed in place.
  virtual void Receive(BYTE* bytes, DWORD length, DWORD source, WORD port) = 0;
  // The IPv4 address (network byte order) of a host text, INADDR_NONE when
  // unknown. Here: dotted texts only.
  virtual DWORD ResolveHost(const WCHAR* host);

 private:
  HRESULT CreateReceiver(WORD port, UINT message, UINT_PTR* out);
  HRESULT CreateSender();
  HRESULT cleanUpReceiver(int version);
  void on_FD_READ(UINT_PTR s, DWORD* last_dropped);

  ILocalAdapter* const m_adapter;
  DWORD m_localAddress = 0;
  WCHAR m_localText[33] = {};
  WCHAR m_groupText[33] = {};
  DWORD m_groupAddress = 0;
  DWORD m_receiveBuffer = 0;
  DWORD m_ttl = 1;
  WORD m_level = 0;
  WORD m_compat = 0;
  WORD m_portV1 = 0;
  WORD m_portV2 = 0;
  WORD m_senderPort = 0;
  std::atomic<UINT_PTR> m_receiverV1{0};
  std::atomic<UINT_PTR> m_receiverV2{0};
  std::atomic<UINT_PTR> m_sender{0};
  DWORD m_useThreadPool = 0;
  std::atomic<DWORD> m_maxQueued{0};
  std::atomic<DWORD> m_overflows{0};
  DWORD m_droppedV1 = 0;
  DWORD m_droppedV2 = 0;
  DWORD m_ownerThread = 0;
};

}  // namespace zyl::agent
