// The central communication client's side of the messages it exchanges with
// a central communication server over a transport provider: the data-message
// header written in front of an application's message, the control and error
// messages, the reading of the connect answer, the mapping of a received
// message onto the local channel's header words, and the parser of a block
// that a provider delivers (one message, or several behind an 8-byte lead).
//
// The wire layout is QvETelegramHeader (central/access/channel/qve_telegram.h), which
// the server side reads; the builders of the connect request and the
// disconnect come from there. Blocks come from the transport allocator
// (QvETransportAlloc / QvETransportFree), which is also the allocator pair
// handed to the providers at connect time.
//
// Everything here is stateless; any thread may call it. Received bytes are
// untrusted: every length and offset is checked before a byte is copied.
#pragma once

#include <cstdint>

#include "central/access/channel/ipc_block.h"
#include "central/access/channel/qve_message.h"
#include "central/access/channel/qve_telegram.h"
#include "platform/base/types.h"

// The client process's name for a received message.
using QvEMessageInfo = QvEMessage;

// Queue items of the client process beyond those of qve_message.h.
inline constexpr uint32_t QVE_CONNECT_NOWAIT = 42;
inline constexpr uint32_t QVE_WATCHDOG_RUNDOWN = 43;

// Bytes that the local receiver leaves free in front of every message of an
// application, so that the header is written in place.
inline constexpr uint16_t kQvEHeaderReserve = sizeof(QvETelegramHeader);
// A multi-message block: bit 13 of word 0; the elements start at offset 8.
inline constexpr uint16_t kQvEMultiMessageBit = 0x2000;
inline constexpr uint32_t kQvEMultiMessageStart = 8;

// (Srv-ID << 16) | ClientID.
inline constexpr uint32_t QvECorvaleID(uint16_t server_id, uint16_t client_id) {
  return (static_cast<uint32_t>(server_id) << 16) | client_id;
}

// A 32-byte header with the default fields and the given kind, or null.
inline QvETelegramHeader* CreateQvEMessageHeader(uint16_t kind) {
  return QvENewTelegramHeader(kind);
}

// Writes the header of an application's message into the 32 bytes in front
// of it. `channel` is the local channel's header of the message; the kind,
// the SendID and telegram mode, the caller-header flag and the status come
// from it; ConnectID, destination and source from the client connection.
void QvEWriteDataHeader(uint8_t* reserve, const IpcBlockHeader& channel, uint16_t connect_id,
                        uint32_t harbek_id, uint32_t corvale_id);

// The 248-byte connect message (transport allocator) or null.
QvETelegramHeader* QvEBuildClientConnect(uint16_t server_id, uint16_t client_id, uint32_t send_id,
                                         uint16_t connect_id, const WCHAR* connect_name,
                                         const WCHAR* service_uuid);
// End of a client connection: kind 2 (orderly) or 3 (application gone).
QvETelegramHeader* QvEBuildClientEnd(bool orderly, uint32_t harbek_id, uint32_t corvale_id,
                                     uint16_t connect_id);
// Kind 2 to the sender of a message for which no client connection exists
// here (or whose ConnectID does not match): source 0xFFFFFFFF.
QvETelegramHeader* QvEBuildNoSuchClient(uint32_t destination, uint16_t connect_id);
// Kind-5 error answer to a server's call: source 0xFFFFFFFF, the call's
// SendID and ConnectID, the error as status (E_FAIL when `status` is S_OK).
QvETelegramHeader* QvEBuildServerCallError(uint32_t destination, uint32_t send_id,
                                           uint16_t connect_id, HRESULT status);

// The server's id from a connect answer: the first u32 of its data, or
// QVE_NO_ID when the data hold fewer than 4 bytes (refused).
uint32_t QvEReadConnectAnswer(const QvEMessageInfo& message);

// Field accessors of a received message.
inline uint16_t QvEKindOf(const QvEMessageInfo& m) { return static_cast<uint16_t>(m.KindWord); }
inline uint16_t QvEConnectIDOf(const QvEMessageInfo& m) {
  return static_cast<uint16_t>(m.KindWord >> 16);
}
inline uint16_t QvESendIDOf(const QvEMessageInfo& m) {
  return static_cast<uint16_t>(m.SendWord >> 16);
}
inline uint32_t QvEDestinationOf(const QvEMessageInfo& m) {
  return QvECorvaleID(m.DestHighID, m.DestLowID);
}

// A message made inside the client process for an application (source 0):
// destination, SendID and mode, ConnectID and kind, flag 0, the status, no
// data. Null when memory is short.
QvEMessageInfo* QvENewLocalAnswer(uint32_t destination, uint32_t send_word, uint32_t kind_word,
                                  HRESULT status);

// The four words of the local channel towards the application.
struct QvEChannelWords {
  uint32_t address;  // CorvaleID of the message
  uint16_t mode;     // telegram mode (low half of word 24)
  uint16_t send_id;  // high half of word 24
  uint32_t kind;     // (ConnectID << 16) | kind
  uint32_t flag;     // caller-header flag
};
QvEChannelWords QvEChannelWordsOf(const QvEMessageInfo& message);

// Called once per message taken from a block, with the new message (owned by
// the callee from then on) and the header's source id.
using QvEMessageSink = void (*)(void* context, QvEMessageInfo* message, uint32_t source_id);

// Parses one block that a provider delivered. E_INVALIDARG without block or
// sink; E_FAIL for a block of fewer than 20 bytes. Otherwise S_OK, and
// *taken (optional) counts the messages handed to the sink. A single
// message (version nibble 1) is taken when it holds a whole header, its
// header length is not above its data offset and the data offset lies within
// it; a block with bit 0x2000 in word 0 is a sequence of {u32 length,
// message} from offset 8, whose elements are taken by the same rule and
// skipped otherwise; the walk stops at an element that runs past the end.
HRESULT QvEParseReceivedBlock(const uint8_t* block, uint32_t length, QvEMessageSink sink,
                              void* context, uint32_t* taken);
