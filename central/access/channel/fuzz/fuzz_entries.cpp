/*
 * Checks three decoders of the channel layer against rules on arbitrary bytes: each entry function
 * returns false when a rule is broken, and true otherwise, also for input it cannot use. The RPC
 * entry unpacks the bytes as a telegram, then packs and unpacks them as a payload, while a
 * per-thread count of blocks must end where it began. The telegram entry tries the same bytes as
 * one telegram and as a container, whose elements are checked through a callback. The IPC entry
 * cuts its input into blocks and feeds them to one reassembler, so a message can span several.
 */
#include "central/access/channel/fuzz/fuzz_entries.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "central/access/channel/ipc_block.h"
#include "central/access/channel/qve_message.h"
#include "central/access/channel/qve_telegram.h"
#include "central/access/channel/rpc_telegram.h"
#include "platform/base/errors.h"

namespace zyl::central::fuzz {

namespace {

// Passed through the container walk as its untyped context; ok starts true and is only ever
// cleared, so one bad element decides the result.
struct Walk {
  const uint8_t* begin;
  const uint8_t* end;
  bool ok = true;
};

void CheckElement(void* context, const uint8_t* telegram, uint32_t length) {
  auto* walk = static_cast<Walk*>(context);
  if (telegram < walk->begin || length > static_cast<size_t>(walk->end - telegram)) {
    walk->ok = false;
    return;
  }
  QvEMessage* message = nullptr;
  uint32_t reply_to = 0;
  if (QvEDecodeTelegram(telegram, length, &message, &reply_to) != S_OK) walk->ok = false;
  QvEFreeMessage(message);
}

// The application's memory functions of the RPC telegram input: blocks are
// counted per thread, so that a leaked or foreign block shows.
thread_local int t_app_blocks = 0;

// A request for zero bytes still gets a real block: malloc(0) may return null, which CountedFree
// would not count down.
void* CountedAlloc(uint32_t bytes) {
  ++t_app_blocks;
  return std::malloc(bytes == 0 ? 1 : bytes);
}

void CountedFree(void* block) {
  if (block != nullptr) --t_app_blocks;
  std::free(block);
}

constexpr uint32_t kFuzzMaxMessage = 1u << 20;

// Copies the bytes because p may be unaligned.
uint32_t Le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Unpacks and checks the answer against the rules; on success the message
// is left in *out (length and bytes) for the caller.
bool CheckUnpack(uint16_t mode, uint32_t flag, const uint8_t* telegram, uint32_t length,
                 std::vector<uint8_t>* out) {
  CRPCTelegram t(mode);
  t.SetMemoryFunctions(&CountedAlloc, &CountedFree);
  t.SetMaxMessageSize(kFuzzMaxMessage);
  uint8_t header[kRpcCallerHeaderSize];
  std::memset(header, 0xA5, sizeof header);
  // Marks a length that Unpack did not write, which is what an empty body must leave behind.
  constexpr uint32_t kUntouched = 0xFEEDFACEu;
  uint32_t out_length = kUntouched;
  BYTE* block = nullptr;
  const HRESULT hr = t.Unpack(telegram, length, flag, header, &out_length, &block);
  bool ok = true;
  const bool header_on = flag == 1;
  const uint32_t skip = header_on ? kRpcCallerHeaderSize : 0;
  if (hr == E_FAIL) {
    ok = block == nullptr && (length == 0 || out_length == 0);
  } else if (hr != S_OK || length == 0 || length < skip) {
    // Success on a telegram shorter than its header is refused here, so the subtraction for
    // body_length below cannot wrap.
    ok = false;
  } else {
    if (header_on && std::memcmp(header, telegram, sizeof header) != 0) ok = false;
    const uint8_t* body = telegram + skip;
    const uint32_t body_length = length - skip;
    if (body_length == 0) {
      ok = ok && out_length == kUntouched && block == nullptr;
    } else if (t.mode() == kRpcTelegramPlain) {
      ok = ok && out_length == body_length && block != nullptr &&
           std::memcmp(block, body, body_length) == 0;
    } else {
      // The size test comes first because Le32 reads body bytes 8 to 11, the length the message
      // must have.
      ok = ok && body_length >= 12 && out_length == Le32(body + 8) &&
           out_length <= kFuzzMaxMessage && (block == nullptr) == (out_length == 0);
    }
    if (ok && block != nullptr) out->assign(block, block + out_length);
  }
  CountedFree(block);
  return ok;
}

}  // namespace

bool RpcTelegramInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 0xFFFFFFFFu) return true;
  static constexpr uint16_t kModes[] = {1, 2, 0, 7};
  // The first byte picks the case: 0x05 gives index 1, so mode 2, and flag 1, so a caller header
  // is expected.
  const uint16_t mode = kModes[data[0] & 3];
  const uint32_t flag = (data[0] >> 2) & 3;
  const uint8_t* telegram = data + 1;
  const auto length = static_cast<uint32_t>(size - 1);
  const int blocks_before = t_app_blocks;

  std::vector<uint8_t> message;
  if (!CheckUnpack(mode, flag, length == 0 ? nullptr : telegram, length, &message)) return false;

  // Round trip of the same bytes as a payload.
  const bool header_on = flag == 1 && length >= kRpcCallerHeaderSize;
  const uint8_t* payload = header_on ? telegram + kRpcCallerHeaderSize : telegram;
  const uint32_t payload_length = header_on ? length - kRpcCallerHeaderSize : length;
  // With flag 1 the telegram's start doubles as the header to pack, so shorter input has no round
  // trip. A payload over the limit is skipped too, since the unpacking side is held to that limit.
  if (payload_length > kFuzzMaxMessage || (flag == 1 && !header_on)) {
    return t_app_blocks == blocks_before;
  }
  CRPCTelegram sender(mode);
  uint32_t packed_length = 0;
  BYTE* packed = nullptr;
  if (sender.PackToBuffer(payload_length == 0 ? nullptr : payload, payload_length, flag, telegram,
                          &packed_length, &packed) != S_OK) {
    return false;
  }
  bool same = true;
  if (packed_length > 0) {
    std::vector<uint8_t> back;
    same = CheckUnpack(mode, flag, packed, packed_length, &back) &&
           back == std::vector<uint8_t>(payload, payload + payload_length);
  } else {
    same = payload_length == 0 && packed == nullptr;
  }
  // The sender was not given the counting functions, so its buffer goes back through the class's
  // own release and stays out of the count.
  CRPCTelegram::FreeBuffer(packed);
  return same && t_app_blocks == blocks_before;
}

bool TelegramInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) return true;
  const auto length = static_cast<uint32_t>(size);
  QvEMessage* message = nullptr;
  uint32_t reply_to = 0;
  const HRESULT hr = QvEDecodeTelegram(data, length, &message, &reply_to);
  if (hr == S_OK) {
    // Read only after a successful decode. With 20 bytes and an offset of 12, DataLength must be
    // 8.
    uint16_t data_offset;
    std::memcpy(&data_offset, data + 2, 2);
    const bool same = message->DataLength == length - data_offset &&
                      (message->DataLength == 0 ? message->Data == nullptr
                                                : std::memcmp(message->Data, data + data_offset,
                                                              message->DataLength) == 0);
    QvEFreeMessage(message);
    if (!same) return false;
  } else if (message != nullptr) {
    return false;
  }
  Walk walk{data, data + size};
  const int visited = QvEForEachContainerTelegram(data, length, &CheckElement, &walk);
  if (visited >= 0 && hr == S_OK) return false;  // a container is never one telegram
  // Elements visited before a walk was refused count as well.
  return walk.ok;
}

bool IpcBlockInput(const uint8_t* data, size_t size) {
  constexpr uint16_t kPrefix = 32;
  IpcReassembler reassembler(kPrefix, 1u << 20);
  std::vector<uint8_t> block(kIpcBlockSize);
  size_t offset = 0;
  // The lengths are clamped below, so offset cannot pass size and the subtraction cannot wrap; a
  // single byte left over is ignored.
  while (size - offset >= 2) {
    uint16_t length;
    std::memcpy(&length, data + offset, 2);
    offset += 2;
    if (length > size - offset) length = static_cast<uint16_t>(size - offset);
    if (length > block.size()) length = static_cast<uint16_t>(block.size());
    // Clears what the previous block left, since Accept is given the whole block even when the
    // input fills just part of it.
    std::fill(block.begin(), block.end(), 0);
    std::memcpy(block.data(), data + offset, length);
    offset += length;
    const WCHAR* why = nullptr;
    const IpcReassembler::Result r = reassembler.Accept(block.data(), block.size(), &why);
    if (r == IpcReassembler::Result::kDropped && why == nullptr) return false;
    if (r != IpcReassembler::Result::kComplete) continue;
    IpcBlockHeader header;
    uint8_t* buffer = nullptr;
    uint32_t total = 0;
    reassembler.TakeMessage(&header, &buffer, &total);
    // The total includes the prefix: a TotalLength of 100 must give 132.
    const bool ok = buffer != nullptr && total == kPrefix + header.TotalLength;
    // Touch the spare bytes behind the message: they belong to the buffer.
    if (buffer) std::memset(buffer + total, 0, kIpcSpareBytes);
    IpcMemFree(buffer);
    if (!ok) return false;
  }
  return true;
}

}  // namespace zyl::central::fuzz
