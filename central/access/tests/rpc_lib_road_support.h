// What the RPC libraries' tests through the central communication share:
// the payloads, and how a handler reads a message and answers one.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "central/access/handler_record.h"

namespace rpc_lib_road {

inline constexpr const WCHAR* kService = u"6a1c2e3f-4b5d-4e6f-8a9b-0c1d2e3f4a5b";

inline std::string Payload(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    if (i < size / 2) {
      bytes[i] = static_cast<char>('a' + i % 7);
    } else {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      bytes[i] = static_cast<char>(x & 0xFF);
    }
  }
  return bytes;
}

inline std::string Reversed(std::string text) { return std::string(text.rbegin(), text.rend()); }

inline void* Allocate(uint32_t size) { return std::malloc(size == 0 ? 1 : size); }
inline void Free(void* block) { std::free(block); }

// A handler's answer: `text` in a block of the allocate function.
inline void Answer(HandlerRecord* record, const std::string& text) {
  if (!record->ResultHolder) return;
  auto* block = static_cast<ResultBlock*>(Allocate(sizeof(ResultBlock)));
  block->Length = static_cast<uint32_t>(text.size());
  block->Data = static_cast<BYTE*>(Allocate(block->Length));
  std::memcpy(block->Data, text.data(), text.size());
  *record->ResultHolder = block;
}

inline std::string Body(const HandlerRecord* record) {
  if (!record->DataHolder || !record->DataHolder->Data) return "";
  return std::string(reinterpret_cast<char*>(record->DataHolder->Data), record->DataHolder->Length);
}

}  // namespace rpc_lib_road
