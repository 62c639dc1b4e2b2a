#include "central/client/qve_client_messages.h"

#include <cstring>
#include <new>

#include "common/trace_helper.h"
#include "platform/base/errors.h"

namespace {

constexpr DWORD kTraceLevel = 0x80080000u;

uint32_t ReadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint16_t ReadU16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Decodes one message and hands it on; false when it was not taken.
bool TakeMessage(const uint8_t* message, uint32_t length, QvEMessageSink sink, void* context) {
  QvEMessage* decoded = nullptr;
  uint32_t source_id = QVE_NO_ID;
  if (QvEDecodeTelegram(message, length, &decoded, &source_id) != S_OK) return false;
  sink(context, decoded, source_id);
  return true;
}

}  // namespace

void QvEWriteDataHeader(uint8_t* reserve, const IpcBlockHeader& channel, uint16_t connect_id,
                        uint32_t harbek_id, uint32_t corvale_id) {
  QvETelegramHeader h;
  h.VersionAndHeaderSize = QVE_TELEGRAM_VERSION_HEADER;
  h.DataOffset = sizeof(QvETelegramHeader);
  h.SendToID = harbek_id;
  h.SenderID = corvale_id;
  h.Reserved = QVE_NO_ID;
  h.Status = channel.StatusWord;
  h.SendID = channel.HighWord;
  h.ConnectID = connect_id;
  h.MsgID = static_cast<uint16_t>(channel.KindWord & 0xFFFFu);
  h.AuxWord = channel.LowWord;
  h.Flags = QVE_FLAG_CONTAINERS | (channel.FlagWord == 1 ? QVE_FLAG_CALLER_HEADER : 0);
  std::memcpy(reserve, &h, sizeof h);
}

QvETelegramHeader* QvEBuildClientConnect(uint16_t server_id, uint16_t client_id, uint32_t send_id,
                                         uint16_t connect_id, const WCHAR* connect_name,
                                         const WCHAR* service_uuid) {
  return QvEBuildConnectRequest(QvECorvaleID(server_id, client_id), send_id, connect_id,
                                connect_name, service_uuid);
}

QvETelegramHeader* QvEBuildClientEnd(bool orderly, uint32_t harbek_id, uint32_t corvale_id,
                                     uint16_t connect_id) {
  return QvEBuildEndTelegram(orderly ? QVE_RPC_CLIENTDISCONNECT : QVE_RPC_CLIENTRUNDOWN, harbek_id,
                             corvale_id, connect_id);
}

QvETelegramHeader* QvEBuildNoSuchClient(uint32_t destination, uint16_t connect_id) {
  return QvEBuildEndTelegram(QVE_RPC_CLIENTDISCONNECT, destination, QVE_NO_ID, connect_id);
}

QvETelegramHeader* QvEBuildServerCallError(uint32_t destination, uint32_t send_id,
                                           uint16_t connect_id, HRESULT status) {
  QvETelegramHeader* h = CreateQvEMessageHeader(QVE_RPC_SERVERSYNCHRON);
  if (!h) return nullptr;
  h->SendToID = destination;
  h->Status = static_cast<uint32_t>(SUCCEEDED(status) ? E_FAIL : status);
  h->SendID = send_id;
  h->ConnectID = connect_id;
  return h;
}

uint32_t QvEReadConnectAnswer(const QvEMessageInfo& message) {
  if (!message.Data || message.DataLength < 4) return QVE_NO_ID;
  return ReadU32(message.Data);
}

QvEMessageInfo* QvENewLocalAnswer(uint32_t destination, uint32_t send_word, uint32_t kind_word,
                                  HRESULT status) {
  auto* m = new (std::nothrow) QvEMessageInfo;
  if (!m) return nullptr;
  m->DestHighID = static_cast<uint16_t>(destination >> 16);
  m->DestLowID = static_cast<uint16_t>(destination & 0xFFFFu);
  m->SendWord = send_word;
  m->KindWord = kind_word;
  m->CallerHeaderFlag = 0;
  m->Status = static_cast<uint32_t>(status);
  return m;
}

QvEChannelWords QvEChannelWordsOf(const QvEMessageInfo& message) {
  QvEChannelWords w;
  w.address = QvEDestinationOf(message);
  w.mode = static_cast<uint16_t>(message.SendWord & 0xFFFFu);
  w.send_id = QvESendIDOf(message);
  w.kind = message.KindWord;
  w.flag = message.CallerHeaderFlag;
  return w;
}

HRESULT QvEParseReceivedBlock(const uint8_t* block, uint32_t length, QvEMessageSink sink,
                              void* context, uint32_t* taken) {
  if (taken) *taken = 0;
  if (!block || !sink) return E_INVALIDARG;
  if (length < 20) {
    zyl::QvDTraceHelper::logWarning(
        kTraceLevel, u"<QVE> QvEParseReceivedBlock - block of %u bytes refused", length);
    return E_FAIL;
  }
  uint32_t count = 0;
  if ((ReadU16(block) & kQvEMultiMessageBit) == 0) {
    if (!TakeMessage(block, length, sink, context)) return E_FAIL;
    if (taken) *taken = 1;
    return S_OK;
  }
  // Every step is measured against the bytes left, so no sum can wrap.
  uint32_t offset = kQvEMultiMessageStart;
  while (length - offset >= 4) {
    const uint32_t element = ReadU32(block + offset);
    offset += 4;
    if (element > length - offset) {
      zyl::QvDTraceHelper::logWarning(
          kTraceLevel, u"<QVE> QvEParseReceivedBlock - element of %u bytes runs past %u", element,
          length);
      break;
    }
    if (element >= sizeof(QvETelegramHeader) && TakeMessage(block + offset, element, sink, context))
      ++count;
    offset += element;
  }
  if (taken) *taken = count;
  return S_OK;
}
