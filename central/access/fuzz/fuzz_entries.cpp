/*
 * Two entry points take arbitrary bytes and return false when a decoder breaks a rule it must
 * keep; refused input still counts as handled and gives true. One runs the telegram decoder and
 * the container walk over the same bytes, the other replays a series of blocks through a single
 * reassembler. Neither keeps state between calls.
 */
#include "central/access/fuzz/fuzz_entries.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "central/access/ipc_block.h"
#include "central/access/qve_message.h"
#include "central/access/qve_telegram.h"
#include "platform/base/errors.h"

namespace zyl::central::fuzz {

namespace {

// Context of the container walk. The flag only goes from true to false, so one bad element decides
// the result.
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

}  // namespace

bool TelegramInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) return true;
  const auto length = static_cast<uint32_t>(size);
  QvEMessage* message = nullptr;
  uint32_t reply_to = 0;
  const HRESULT hr = QvEDecodeTelegram(data, length, &message, &reply_to);
  if (hr == S_OK) {
    uint16_t data_offset;
    std::memcpy(&data_offset, data + 2, 2);
    // With 100 input bytes and a data offset of 24, DataLength must be 76 and those bytes must
    // match; an empty message must carry a null pointer.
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
  return walk.ok;
}

bool IpcBlockInput(const uint8_t* data, size_t size) {
  constexpr uint16_t kPrefix = 32;
  IpcReassembler reassembler(kPrefix, 1u << 20);
  std::vector<uint8_t> mapping(kIpcMappingSize);
  size_t offset = 0;
  while (size - offset >= 2) {
    uint16_t length;
    std::memcpy(&length, data + offset, 2);
    offset += 2;
    // A length beyond the rest is cut to it: a 10-byte input that starts with length 100 gives one
    // block of 8 bytes and ends the loop.
    if (length > size - offset) length = static_cast<uint16_t>(size - offset);
    if (length > mapping.size()) length = static_cast<uint16_t>(mapping.size());
    // Clears what a longer earlier block left behind.
    std::fill(mapping.begin(), mapping.end(), 0);
    std::memcpy(mapping.data(), data + offset, length);
    offset += length;
    const WCHAR* why = nullptr;
    const IpcReassembler::Result r = reassembler.Accept(mapping.data(), mapping.size(), &why);
    if (r == IpcReassembler::Result::kDropped && why == nullptr) return false;
    if (r != IpcReassembler::Result::kComplete) continue;
    IpcBlockHeader header;
    uint8_t* buffer = nullptr;
    uint32_t total = 0;
    reassembler.TakeMessage(&header, &buffer, &total);
    // The total counts the prefix: a 5-byte message must report 37.
    const bool ok = buffer != nullptr && total == kPrefix + header.TotalLength;
    // Touch the spare bytes behind the message: they belong to the buffer.
    if (buffer) std::memset(buffer + total, 0, kIpcSpareBytes);
    IpcMemFree(buffer);
    if (!ok) return false;
  }
  return true;
}

}  // namespace zyl::central::fuzz
