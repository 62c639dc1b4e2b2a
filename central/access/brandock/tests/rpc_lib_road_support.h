// What the tests of the RPC libraries through the central communication
// share: Harbek and Corvale started as programs of the machine instance with
// the shared-memory provider carrying the connections of this computer (the
// client side asks for protocol 1, TCP, which Corvale finds local), the
// payloads, and how a handler reads a message and answers one. One test
// thread owns a RoadPrograms; the helpers are stateless.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "central/access/channel/handler_record.h"
#include "central/common/service_frame.h"
#include "tests/support/child_process.h"

namespace rpc_lib_road {

inline constexpr const WCHAR* kService = u"6a1c2e3f-4b5d-4e6f-8a9b-0c1d2e3f4a5b";

// How long Corvale or Harbek may take to end after SIGTERM: the stop's
// longest wait for one of its threads or calls, and a margin for the rest.
inline constexpr std::chrono::milliseconds kProgramStopWait{kServiceStopWaitMs + 10000};

struct RoadPrograms {
  // Writes the settings, registers both programs and starts them; an empty
  // string, or what failed.
  std::string Start(const std::string& harbek_program, const std::string& corvale_program);
  // Ends Corvale (if it still runs), then Harbek, each within
  // kProgramStopWait; false when one did not end.
  bool Stop();
  // The longest Stop() takes: both stops, each with the stacks of a
  // program that outlived its stop (written within 65 s).
  static constexpr std::chrono::milliseconds kStopWait =
      2 * (kProgramStopWait + std::chrono::seconds(65));

  zyl::test::ChildProcess harbek;
  zyl::test::ChildProcess corvale;
};

// How long the shared-memory provider waits for a listener's answer to a
// connect, in ms, for the connects from now on (0: its default, 30 s). A
// connect to a service that nobody serves waits that long in Corvale before
// it fails; tests of that failure shorten it.
bool SetLocalHandshakeWait(DWORD ms);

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
