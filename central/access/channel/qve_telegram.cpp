/*
 * Builds outgoing telegrams in zeroed transport memory and turns received bytes back into message
 * records. The builders start from NewTelegram, which fills in header defaults, and overwrite the
 * fields their telegram needs; the caller owns the block and returns it with QvETransportFree. On
 * the receiving side CheckTelegram guards both QvEReadTelegram, which lends the received bytes,
 * and the container walk, which passes well-formed elements to a visitor. QvEDecodeTelegram
 * follows the read with QvECopyMessage, for a record that has to outlive the receive buffer.
 */
#include "central/access/channel/qve_telegram.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "central/access/channel/qve_message.h"
#include "common/trace_helper.h"
#include "platform/base/errors.h"

namespace {

constexpr DWORD kTraceLevel = 0x80080000u;

QvETelegramHeader* NewTelegram(uint32_t size, uint16_t msg_id) {
  auto* block = static_cast<uint8_t*>(QvETransportAlloc(size));
  if (!block) return nullptr;
  // Clears the data part as well as the header: CopyCut writes no terminator and relies on these
  // zeros.
  std::memset(block, 0, size);
  auto* h = reinterpret_cast<QvETelegramHeader*>(block);
  h->VersionAndHeaderSize = QVE_TELEGRAM_VERSION_HEADER;
  h->DataOffset = sizeof(QvETelegramHeader);
  h->SendToID = QVE_NO_ID;
  h->SenderID = QVE_NO_ID;
  h->Reserved = QVE_NO_ID;
  h->Status = 0;
  h->SendID = QVE_NO_ID;
  h->ConnectID = QVE_NO_CONNECT_ID;
  h->MsgID = msg_id;
  h->AuxWord = 0;
  h->Flags = QVE_FLAG_CONTAINERS;
  return h;
}

void CopyCut(uint8_t* field, uint32_t units, const WCHAR* text) {
  if (!text) return;
  // Stops one unit short of the field so that a zero always ends it: with units 4, a text of six
  // characters is cut to three.
  uint32_t n = 0;
  while (n + 1 < units && text[n] != 0) ++n;
  std::memcpy(field, text, n * sizeof(WCHAR));  // the rest stays zero
}

void ReadCut(const uint8_t* field, uint32_t units, WCHAR* out) {
  std::memcpy(out, field, units * sizeof(WCHAR));
  // The sender's field may lack a terminator, so the last unit is overwritten; a text that fills
  // the field loses its last character.
  out[units - 1] = 0;
}

uint16_t ReadU16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint32_t ReadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Why a single telegram is malformed, or null when it is well-formed.
const WCHAR* CheckTelegram(const uint8_t* message, uint32_t length) {
  if (length < 20) return u"shorter than 20 bytes";
  const uint16_t version_and_size = ReadU16(message);
  const uint16_t data_offset = ReadU16(message + 2);
  if ((version_and_size & 0x0FFFu) > data_offset) return u"header size above DataOffset";
  if ((version_and_size >> 12) != 1) return u"not a version 1 telegram";
  if (length < sizeof(QvETelegramHeader)) return u"shorter than its header";
  if (data_offset > length) return u"DataOffset beyond the end";
  return nullptr;
}

}  // namespace

void* QvETransportAlloc(uint32_t size) { return size == 0 ? nullptr : std::malloc(size); }

void QvETransportFree(void* block) { std::free(block); }

QvETelegramHeader* QvENewTelegramHeader(uint16_t msg_id) {
  return NewTelegram(sizeof(QvETelegramHeader), msg_id);
}

QvETelegramHeader* QvEBuildConnectRequest(uint32_t client_side_id, uint32_t send_id,
                                          uint16_t connect_id, const WCHAR* connect_name,
                                          const WCHAR* service_uuid) {
  QvETelegramHeader* h = NewTelegram(QVE_CONNECT_REQUEST_SIZE, QVE_RPC_CLIENTCONNECT);
  if (!h) return nullptr;
  h->SenderID = client_side_id;
  h->SendID = send_id;
  h->ConnectID = connect_id;
  uint8_t* data = reinterpret_cast<uint8_t*>(h) + sizeof(QvETelegramHeader);
  // The id travels in the header and again at the start of the data, where QvEReadConnectRequest
  // picks it up.
  std::memcpy(data, &client_side_id, sizeof client_side_id);
  CopyCut(data + QVE_CONNECT_NAME_OFFSET, QVE_CONNECT_NAME_UNITS, connect_name);
  CopyCut(data + QVE_CONNECT_UUID_OFFSET, QVE_CONNECT_UUID_UNITS, service_uuid);
  return h;
}

QvETelegramHeader* QvEBuildConnectAnswer(uint32_t reply_to_id, uint32_t server_side_id,
                                         uint32_t status, uint32_t send_id, uint16_t connect_id) {
  QvETelegramHeader* h = NewTelegram(QVE_CONNECT_ANSWER_SIZE, QVE_RPC_CLIENTCONNECT);
  if (!h) return nullptr;
  h->SendToID = reply_to_id;
  h->SenderID = server_side_id;
  h->Status = status;
  h->SendID = send_id;
  h->ConnectID = connect_id;
  uint8_t* data = reinterpret_cast<uint8_t*>(h) + sizeof(QvETelegramHeader);
  const uint32_t words[2] = {server_side_id, 2};
  std::memcpy(data, words, sizeof words);
  return h;
}

QvETelegramHeader* QvEBuildEndTelegram(uint16_t msg_id, uint32_t send_to_id, uint32_t sender_id,
                                       uint16_t connect_id) {
  QvETelegramHeader* h = NewTelegram(sizeof(QvETelegramHeader), msg_id);
  if (!h) return nullptr;
  h->SendToID = send_to_id;
  h->SenderID = sender_id;
  h->ConnectID = connect_id;
  return h;
}

QvETelegramHeader* QvEBuildErrorAnswer(const QvETelegramHeader& call) {
  QvETelegramHeader* h = NewTelegram(sizeof(QvETelegramHeader), call.MsgID);
  if (!h) return nullptr;
  // The answer goes back to the call's sender and repeats its MsgID, SendID and ConnectID;
  // SenderID keeps the QVE_NO_ID default.
  h->SendToID = call.SenderID;
  h->Status = static_cast<uint32_t>(E_FAIL);
  h->SendID = call.SendID;
  h->ConnectID = call.ConnectID;
  return h;
}

HRESULT QvEReadConnectRequest(const uint8_t* data, uint32_t length, uint32_t* client_side_id,
                              WCHAR (&connect_name)[QVE_CONNECT_NAME_UNITS],
                              WCHAR (&service_uuid)[QVE_CONNECT_UUID_UNITS]) {
  // Here `data` is the part behind the telegram header. The length test covers the fixed-size
  // reads below, and on failure the outputs stay untouched.
  if (!data || !client_side_id || length < QVE_CONNECT_REQUEST_DATA) return E_FAIL;
  *client_side_id = ReadU32(data);
  ReadCut(data + QVE_CONNECT_NAME_OFFSET, QVE_CONNECT_NAME_UNITS, connect_name);
  ReadCut(data + QVE_CONNECT_UUID_OFFSET, QVE_CONNECT_UUID_UNITS, service_uuid);
  return S_OK;
}

HRESULT QvEReadTelegram(const uint8_t* message, uint32_t length, QvEMessage* out,
                        uint32_t* reply_to_id) {
  if (!message || !out || !reply_to_id) return E_INVALIDARG;
  if (const WCHAR* why = CheckTelegram(message, length)) {
    zyl::QvDTraceHelper::logWarning(
        kTraceLevel, u"<QVE> QvEDecodeTelegram - refused (%ls), length:%u", why, length);
    return E_FAIL;
  }
  QvETelegramHeader h;
  // Copied out rather than cast, since the received bytes need not be aligned for the header type.
  std::memcpy(&h, message, sizeof h);
  QvEMessage read;
  read.DestHighID = static_cast<uint16_t>(h.SendToID >> 16);
  read.DestLowID = static_cast<uint16_t>(h.SendToID & 0xFFFFu);
  // The shift keeps just the low 16 bits of SendID: 0x00010005 with AuxWord 7 gives 0x00050007.
  read.SendWord = (h.SendID << 16) | h.AuxWord;
  read.KindWord = (static_cast<uint32_t>(h.ConnectID) << 16) | h.MsgID;
  read.CallerHeaderFlag = (h.Flags & QVE_FLAG_CALLER_HEADER) ? 1 : 0;
  read.Status = h.Status;
  read.ContainerFlag = (h.Flags & QVE_FLAG_CONTAINERS) ? 1 : 0;
  // Cannot wrap, because CheckTelegram has refused a DataOffset beyond the length.
  const uint32_t data_length = length - h.DataOffset;
  if (data_length > 0) {
    // Points into the caller's buffer, so this record must not go to QvEFreeMessage and is valid
    // only as long as that buffer. Without data the pointer stays null.
    read.Data = const_cast<uint8_t*>(message) + h.DataOffset;
    read.DataLength = data_length;
  }
  *reply_to_id = h.SenderID;
  *out = read;
  return S_OK;
}

QvEMessage* QvECopyMessage(const QvEMessage& lent) {
  auto* msg = new (std::nothrow) QvEMessage(lent);
  if (!msg) return nullptr;
  // The record copy above also took the lent pointer; it is dropped at once so that an empty
  // message never ends up owning foreign bytes.
  msg->Data = nullptr;
  if (lent.DataLength > 0) {
    msg->Data = static_cast<uint8_t*>(QvETransportAlloc(lent.DataLength + 4));
    if (!msg->Data) {
      delete msg;
      return nullptr;
    }
    std::memcpy(msg->Data, lent.Data, lent.DataLength);
    // Four zero bytes follow the data but are not counted in DataLength.
    std::memset(msg->Data + lent.DataLength, 0, 4);
  }
  return msg;
}

HRESULT QvEDecodeTelegram(const uint8_t* message, uint32_t length, QvEMessage** out,
                          uint32_t* reply_to_id) {
  if (!message || !out || !reply_to_id) return E_INVALIDARG;
  *out = nullptr;
  QvEMessage lent;
  const HRESULT hr = QvEReadTelegram(message, length, &lent, reply_to_id);
  if (FAILED(hr)) return hr;
  QvEMessage* msg = QvECopyMessage(lent);
  // At this point *reply_to_id is already set although no message is returned.
  if (!msg) return E_OUTOFMEMORY;
  *out = msg;
  return S_OK;
}

bool QvEIsContainer(const uint8_t* message, uint32_t length) {
  // The length is tested before the first word is read. Version 2 in the top 4 bits marks a
  // container, so a single telegram, which must carry 1 there, never matches.
  return message && length >= sizeof(QvEContainerHeader) && (ReadU16(message) >> 12) == 2;
}

int QvEForEachContainerTelegram(const uint8_t* message, uint32_t length, QvEContainerVisitor visit,
                                void* context) {
  // A result of -1 means not a container, while 0 is a container without a well-formed telegram.
  if (!QvEIsContainer(message, length)) return -1;
  int visited = 0;
  uint32_t offset = sizeof(QvEContainerHeader);
  // Each step needs the 4-byte length; everything is measured against the
  // remaining bytes so that no sum can wrap.
  while (length - offset >= 4) {
    const uint32_t element = ReadU32(message + offset);
    offset += 4;
    // Compared with what is left behind the length word: with 24 bytes remaining, a length of 30
    // is held against 20 and ends the walk. Telegrams visited earlier stay counted.
    if (element > length - offset) {
      zyl::QvDTraceHelper::logWarning(
          kTraceLevel, u"<QVE> QvEForEachContainerTelegram - element of %u bytes runs past %u",
          element, length);
      break;
    }
    const uint8_t* telegram = message + offset;
    // A malformed element is skipped without a trace and the walk goes on with the next one; a
    // null visitor merely counts. The visitor gets a pointer into the container, not a copy.
    if (element >= sizeof(QvETelegramHeader) && CheckTelegram(telegram, element) == nullptr) {
      if (visit) visit(context, telegram, element);
      ++visited;
    }
    offset += element;
  }
  return visited;
}
