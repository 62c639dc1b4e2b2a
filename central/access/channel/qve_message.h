// QvEMessage and QvEEvent: the in-process records into which the central
// communication decodes received telegrams (qve_telegram.h) and that its
// event threads pass to each other through their work queues.
//
// Ownership: a record belongs to whoever holds it: the queue element that
// carries it, then the component that takes it. Data of a message comes from
// the transport allocator and is freed with it. The records have no locks.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/base/types.h"

struct QvEMessage {
  uint16_t DestHighID = 0;  // high half of SendToID
  uint16_t DestLowID = 0;   // low half of SendToID
  uint32_t SendWord = 0;    // SendID << 16 | AuxWord
  uint32_t KindWord = 0;    // ConnectID << 16 | MsgID
  uint32_t CallerHeaderFlag = 0;
  uint32_t Status = 0;
  // Transport allocator, 4 bytes more than DataLength; or null. A message
  // read in place (QvEReadTelegram) lends the received bytes instead.
  uint8_t* Data = nullptr;
  uint32_t DataLength = 0;
  uint32_t ContainerFlag = 0;
};

inline constexpr uint32_t QVE_ADD = 32;
inline constexpr uint32_t QVE_REMOVE = 33;
inline constexpr uint32_t QVE_CONNECT = 34;
inline constexpr uint32_t QVE_DISCONNECT = 35;
inline constexpr uint32_t QVE_RUNDOWN = 36;
inline constexpr uint32_t QVE_DATA = 37;

struct QvEEvent {
  uint32_t Kind = 0;
  uint16_t ProtocolID = 0xFFFF;
  uint64_t ListenHandle = 0;
  uint32_t PALConnectID = 0xFFFFFFFFu;
  uint32_t ReplyToID = 0xFFFFFFFFu;
  QvEMessage* Message = nullptr;
  void* ServerStub = nullptr;
  void* Reserved = nullptr;
};

// Frees a message record and its Data (null allowed).
void QvEFreeMessage(QvEMessage* message);
// Frees an event record; with free_contents also its message and the
// message's Data (an event whose message was handed on is freed without).
void QvEFreeEvent(QvEEvent* event, bool free_contents);

// Frees an event that nobody took over with its contents.
struct QvEEventFree {
  void operator()(QvEEvent* event) const { QvEFreeEvent(event, true); }
};
using QvEEventPtr = std::unique_ptr<QvEEvent, QvEEventFree>;
