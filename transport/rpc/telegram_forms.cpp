#include "transport/rpc/telegram_forms.h"

#include <cstring>
#include <new>

namespace rpcpal {

namespace {
USHORT Get16(const BYTE* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }
ULONG Get32(const BYTE* p) {
  return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 | static_cast<ULONG>(p[2]) << 16 |
         static_cast<ULONG>(p[3]) << 24;
}
void Put16(BYTE* p, USHORT v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
}
void Put32(BYTE* p, ULONG v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}
}  // namespace

bool ToOldForm(const BYTE* message, DWORD length, palrpc::RpcOldHeader* header,
               std::vector<BYTE>* stream) {
  if (message == nullptr || length < kTelegramHeaderSize) return false;
  const USHORT data_offset = Get16(message + 2);
  if (data_offset < kTelegramHeaderSize || data_offset > length) return false;
  const ULONG send_id = Get32(message + 20);
  const USHORT connect_id = Get16(message + 24);
  const USHORT msg_id = Get16(message + 26);
  const USHORT aux_word = Get16(message + 28);
  const USHORT flags = Get16(message + 30);
  std::memset(header, 0, sizeof *header);
  header->SendWord = (send_id & 0xFFFFu) << 16 | aux_word;
  header->KindWord = static_cast<ULONG>(connect_id) << 16 | msg_id;
  header->SendToID = Get32(message + 4);
  header->CallerHeaderFlag = (flags & 1u) != 0 ? 1 : 0;
  header->Status = Get32(message + 16);
  const size_t data = length - data_offset;
  stream->assign(kOldStreamPrefix + data, 0);
  Put32(stream->data(), static_cast<ULONG>(kOldStreamPrefix));
  std::memcpy(stream->data() + 4, message + 8, 4);  // SenderID
  if (data != 0) std::memcpy(stream->data() + kOldStreamPrefix, message + data_offset, data);
  return true;
}

error_status_t FromOldForm(const palrpc::RpcOldHeader& header, const palrpc::RpcByteStream* stream,
                           std::vector<BYTE>* telegram) {
  if (stream == nullptr || stream->Length < kOldStreamPrefix || stream->Data == nullptr)
    return palrpc::kStatusInvalidParameter;
  const size_t data = stream->Length - kOldStreamPrefix;
  try {
    telegram->assign(kTelegramHeaderSize + data, 0);
  } catch (const std::bad_alloc&) {
    return palrpc::kStatusOutOfMemory;
  }
  BYTE* t = telegram->data();
  Put16(t, 0x1020);
  Put16(t + 2, static_cast<USHORT>(kTelegramHeaderSize));
  Put32(t + 4, header.SendToID);
  std::memcpy(t + 8, stream->Data + 4, 4);  // SenderID
  Put32(t + 12, 0);
  Put32(t + 16, header.Status);
  Put32(t + 20, header.SendWord >> 16);
  Put16(t + 24, static_cast<USHORT>(header.KindWord >> 16));
  Put16(t + 26, static_cast<USHORT>(header.KindWord & 0xFFFFu));
  Put16(t + 28, static_cast<USHORT>(header.SendWord & 0xFFFFu));
  Put16(t + 30, header.CallerHeaderFlag != 0 ? 1 : 0);
  if (data != 0) std::memcpy(t + kTelegramHeaderSize, stream->Data + kOldStreamPrefix, data);
  return 0;
}

}  // namespace rpcpal
