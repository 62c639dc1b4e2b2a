// ClientContext: the per-connection record of the TCP engine, for incoming
// and outgoing connections alike. Its connection id (m_ID) is also the client
// id and connection handle of the provider interface.
//
// Ownership: the engine (CIOCPBase) creates, pools and deletes contexts.
// nNumberOfPendingIO counts the operations in flight; the last
// CIOCPBase::ReleaseContext gives the context back. The context owns its
// partial-package buffer, the buffers parked in its reorder maps and the
// messages being put together in m_PartialMessages.
//
// Locks, in the order they nest: m_Lock (the connect and disconnect
// notifications and the version record; callers' callbacks run under it, so
// they may send), m_SendLock (one sender at a time, so the packages of one
// message stay together and keep their order; every package is queued
// under it, so a sender that finds nothing queued may write to the socket
// itself), m_IoLock (the socket handle,
// the reference count, the sequence numbers and the reorder maps; nothing
// else is taken under it but the buffer pool's locks). The stream fields (m_pPartialBuffer, m_PartialMessages,
// m_SpareMessageBytes, m_ReceiveCounter) are touched only by the IO worker that processes the
// connection's reads, one at a time and in order.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/types.h"
#include "platform/net/winsock.h"
#include "common/base/ubx_critical_section.h"
#include "transport/tcp/uninitialised_bytes.h"

class CIOCPBuffer;

// Security state of one connection: a secured connection keeps its platform
// security context and the seal of its packages here; a connection made
// while security was off may leave it empty.
class ConnectionSecurity {
 public:
  virtual ~ConnectionSecurity() = default;
  virtual void Reset() = 0;
};



// A message that arrives as PT_DATA_PARTIAL chunks. The storage grows with
// the chunks that arrive (at most a few chunks ahead of the accepted bytes),
// so a peer's declared total is never allocated up front; `received` bytes
// of it are accepted.
struct PartialMessage {
  DWORD total_length = 0;
  DWORD chunk_count = 0;
  DWORD next_index = 0;
  DWORD mode = 0;
  DWORD received = 0;
  MessageBytes bytes;
};

// A receive of a connection's stream that puts the payloads of a chunked
// message (unsealed, or sealed with the pre-shared key) straight into the
// message's storage. The chunk being
// received has a validated header; the receive in flight also expects the
// next `lookahead` chunks as the sender's plan cuts them (a header slot each,
// compared with the predicted header once it arrived), then bytes of whatever
// follows into its package buffer. A stream field.
struct DirectReceive {
  static constexpr DWORD kMaxLookahead = 40;
  static constexpr DWORD kHeaderSize = 48;  // prefix and partial header
  // What a pre-shared-key chunk has before its data's ciphertext: the
  // cipher header and the record prefix's ciphertext.
  static constexpr DWORD kSealHeadSize = 84;
  static constexpr DWORD kSlotSize = kHeaderSize + kSealHeadSize;
  bool active = false;
  // Set while bytes handed back are parsed: more bytes of the stream are in
  // hand then, so no direct receive may start.
  bool handing_back = false;
  std::array<BYTE, 16> id{};
  DWORD chunk = 0;         // index of the chunk being received
  DWORD chunk_offset = 0;  // its offset in the message
  DWORD chunk_length = 0;  // its data bytes (without the sealing)
  DWORD placed = 0;        // its payload bytes in the storage
  // Pre-shared-key chunks: each chunk's data arrive as ciphertext in the
  // storage and are opened there once they are in; `seal_head` holds the
  // current chunk's first kSealHeadSize payload bytes. 0: unsealed chunks.
  DWORD seal_head_size = 0;
  BYTE seal_head[kSealHeadSize] = {};
  DWORD plan_size = 0;     // chunk size of the sender's plan; 0: no lookahead
  DWORD lookahead = 0;     // expected by the receive in flight
  // Header slots of the expected chunks, each with the chunk's seal head
  // when the chunks are sealed.
  BYTE headers[kMaxLookahead][kSlotSize] = {};
  // The receive in flight: the current chunk's rest, then a header slot and
  // a payload per expected chunk, then the package buffer.
  WSABUF segments[2 * kMaxLookahead + 2] = {};
  DWORD segment_count = 0;
};

struct ClientContext {
  ClientContext() = default;
  ClientContext(const ClientContext&) = delete;
  ClientContext& operator=(const ClientContext&) = delete;

  // Changed under m_IoLock; read without it for traces and checks.
  std::atomic<SOCKET> m_Socket{INVALID_SOCKET};
  CUbxCriticalSection m_Lock;
  CUbxCriticalSection m_SendLock;
  CUbxCriticalSection m_IoLock;
  DWORD m_ID = 0;
  // Changed atomically; a context in the engine's map holds at least one.
  volatile LONG nNumberOfPendingIO = 0;
  DWORD m_SendSequenceNumber = 0;
  DWORD m_CurrentSendSequenceNumber = 0;
  std::unordered_map<DWORD, CIOCPBuffer*> m_SendBufferMap;
  DWORD m_ReadSequenceNumber = 0;
  DWORD m_CurrentReadSequenceNumber = 0;
  std::unordered_map<DWORD, CIOCPBuffer*> m_ReadBufferMap;
  // Bytes of packages handed to the socket whose sends have not completed
  // (bounded by the "MaxQueuedSendBytes" setting).
  std::atomic<ULONG64> m_QueuedSendBytes{0};
  volatile LONG64 m_SendCounter = 0;
  volatile LONG64 m_ReceiveCounter = 0;
  CIOCPBuffer* m_pPartialBuffer = nullptr;
  std::unique_ptr<ConnectionSecurity> m_Security;
  DWORD m_EncryptionMode = 0;
  std::u16string m_UserName;
  std::u16string m_PeerName;
  // Connecting side: the name the caller asked to connect to (the server's
  // certificate must name it).
  std::u16string m_TargetName;
  DWORD m_PeerVersion = 0;
  DWORD m_PeerOSVersion = 0;
  BYTE m_bHandshakeCompleted = 0;
  // Tick count at which the security handshake began (never 0); 0 when none
  // is pending. Read by the watchdog without a lock.
  std::atomic<DWORD> m_HandshakeStartTick{0};
  DWORD m_PeerAddress = 0;
  DWORD m_PeerPort = 0;
  // Accepted by the listener (not made by a connect), and the tick count of
  // the accept: such a connection counts as pending until it proves itself
  // (CIOCPBase::IsPending).
  bool m_Inbound = false;
  DWORD m_AcceptTick = 0;
  std::atomic<DWORD> m_LastReceiveTick{0};  // read by the watchdog without a lock
  std::map<std::array<BYTE, 16>, PartialMessage> m_PartialMessages;
  // The storage of the last message put together, kept (up to a bound) for
  // the next one, so that a stream of large messages does not allocate and
  // fault in fresh memory for each. A stream field.
  MessageBytes m_SpareMessageBytes;
  DirectReceive m_Direct;
};
