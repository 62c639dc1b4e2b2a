// The central-communication telegram: the 32-byte header that every message
// between the central-communication client and server processes starts with,
// the container that packs several telegrams into one provider message, the
// bodies that the central communication builds itself, and the decoder that
// checks a received message and turns it into a QvEMessage (qve_message.h).
//
// Wire format: little-endian, packed. Every writer sets Flags bit 4 (the
// sender accepts containers).
//
// Buffers handed to a transport provider come from the transport allocator
// (QvETransportAlloc / QvETransportFree, plain heap) so that the provider can
// free them after sending.
//
// Everything here is stateless; any thread may call it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/types.h"

#pragma pack(push, 1)
struct QvETelegramHeader {
  uint16_t VersionAndHeaderSize;  // bits 12-15 version, bits 0-11 header size
  uint16_t DataOffset;
  uint32_t SendToID;
  uint32_t SenderID;
  uint32_t Reserved;
  uint32_t Status;
  uint32_t SendID;
  uint16_t ConnectID;
  uint16_t MsgID;
  uint16_t AuxWord;
  uint16_t Flags;
};

struct QvEContainerHeader {
  uint16_t VersionAndHeaderSize;  // 0x2008
  uint16_t DataOffset;            // 8
  uint16_t Count;
  uint16_t Flags;  // 0x0010
};
#pragma pack(pop)
static_assert(sizeof(QvETelegramHeader) == 32, "telegram header is 32 bytes");
static_assert(sizeof(QvEContainerHeader) == 8, "container header is 8 bytes");

inline constexpr uint16_t QVE_TELEGRAM_VERSION_HEADER = 0x1020;
inline constexpr uint16_t QVE_CONTAINER_VERSION_HEADER = 0x2008;
inline constexpr uint16_t QVE_FLAG_CALLER_HEADER = 0x0001;
inline constexpr uint16_t QVE_FLAG_CONTAINERS = 0x0010;
inline constexpr uint32_t QVE_NO_ID = 0xFFFFFFFFu;
inline constexpr uint16_t QVE_NO_CONNECT_ID = 0xFFFF;

inline constexpr uint16_t QVE_RPC_CLIENTCONNECT = 1;
inline constexpr uint16_t QVE_RPC_CLIENTDISCONNECT = 2;
inline constexpr uint16_t QVE_RPC_CLIENTRUNDOWN = 3;
inline constexpr uint16_t QVE_RPC_CLIENTSYNCHRON = 4;
inline constexpr uint16_t QVE_RPC_SERVERSYNCHRON = 5;

// Connect request: header plus 216 data bytes (client-side ID, connect name of
// 65 UTF-16 units, service UUID text of 41 UTF-16 units).
inline constexpr uint32_t QVE_CONNECT_REQUEST_DATA = 216;
inline constexpr uint32_t QVE_CONNECT_REQUEST_SIZE = 32 + QVE_CONNECT_REQUEST_DATA;
inline constexpr uint32_t QVE_CONNECT_NAME_OFFSET = 4;
inline constexpr uint32_t QVE_CONNECT_NAME_UNITS = 65;
inline constexpr uint32_t QVE_CONNECT_UUID_OFFSET = 134;
inline constexpr uint32_t QVE_CONNECT_UUID_UNITS = 41;
// Connect answer: header plus the server-side ID (or QVE_NO_ID) and 2.
inline constexpr uint32_t QVE_CONNECT_ANSWER_SIZE = 40;
// Elements of one container add up to less than this, unless one telegram
// alone reaches it.
inline constexpr uint32_t QVE_CONTAINER_LIMIT = 4000;

// The transport allocator: plain heap memory; size 0 gives null.
void* QvETransportAlloc(uint32_t size);
void QvETransportFree(void* block);

// A 32-byte header from the transport allocator with every field at its
// "unused" value and the given MsgID; null when memory is short.
QvETelegramHeader* QvENewTelegramHeader(uint16_t msg_id);

// Builds the connect request (248 bytes, transport allocator). Names longer
// than their fields are cut (64 and 40 characters); null texts are empty.
QvETelegramHeader* QvEBuildConnectRequest(uint32_t client_side_id, uint32_t send_id,
                                          uint16_t connect_id, const WCHAR* connect_name,
                                          const WCHAR* service_uuid);
// Builds the connect answer (40 bytes): SendToID = the request's first data
// word, SenderID and the first data word = server_side_id (QVE_NO_ID refuses).
QvETelegramHeader* QvEBuildConnectAnswer(uint32_t reply_to_id, uint32_t server_side_id,
                                         uint32_t status, uint32_t send_id, uint16_t connect_id);
// Disconnect or rundown (32 bytes).
QvETelegramHeader* QvEBuildEndTelegram(uint16_t msg_id, uint32_t send_to_id, uint32_t sender_id,
                                       uint16_t connect_id);
// Error answer to an undeliverable call (32 bytes, Status E_FAIL).
QvETelegramHeader* QvEBuildErrorAnswer(const QvETelegramHeader& call);

// Reads the fields of a connect request's data. Returns E_FAIL when the data
// are shorter than 216 bytes. The texts are cut at their field size and
// always NUL-terminated.
HRESULT QvEReadConnectRequest(const uint8_t* data, uint32_t length, uint32_t* client_side_id,
                              WCHAR (&connect_name)[QVE_CONNECT_NAME_UNITS],
                              WCHAR (&service_uuid)[QVE_CONNECT_UUID_UNITS]);

struct QvEMessage;

// Checks one received telegram and decodes it into a new QvEMessage (data
// copied into a buffer of the transport allocator) and the sender's ID.
// E_INVALIDARG for missing arguments; E_FAIL for a malformed telegram (too
// short, header size above DataOffset, not version 1, DataOffset beyond the
// end); E_OUTOFMEMORY. The refusal is traced once here with its reason.
HRESULT QvEDecodeTelegram(const uint8_t* message, uint32_t length, QvEMessage** out,
                          uint32_t* reply_to_id);

// Checks one received telegram as QvEDecodeTelegram does and reads it into
// *out without copying its data: out->Data points into `message` (null
// without data) and is valid only as long as `message` is; it is never
// freed. For a receiver that hands the telegram on before the buffer goes
// and makes a message of its own (QvECopyMessage) only when it must keep it.
HRESULT QvEReadTelegram(const uint8_t* message, uint32_t length, QvEMessage* out,
                        uint32_t* reply_to_id);

// A new QvEMessage with the fields of `lent` and a copy of its data (in a
// buffer of the transport allocator, as QvEDecodeTelegram makes it); null
// when memory runs out. Freed with QvEFreeMessage.
QvEMessage* QvECopyMessage(const QvEMessage& lent);

// True when the message starts with a container header (version 2).
bool QvEIsContainer(const uint8_t* message, uint32_t length);

// Walks the elements of a container (client side): for every element that
// lies wholly inside the message and is a well-formed telegram (version 1,
// length at least 32, header size not above DataOffset, DataOffset within the
// element) calls `visit` with the telegram and its length; malformed elements
// are skipped. Reading stops at the first element whose length runs past the
// end. Returns the number of telegrams visited, or -1 when the message is not
// a container.
using QvEContainerVisitor = void (*)(void* context, const uint8_t* telegram, uint32_t length);
int QvEForEachContainerTelegram(const uint8_t* message, uint32_t length, QvEContainerVisitor visit,
                                void* context);
