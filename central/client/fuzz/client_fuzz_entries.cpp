#include "central/client/fuzz/client_fuzz_entries.h"

#include <cstring>
#include <vector>

#include "central/client/qve_client_messages.h"
#include "platform/base/errors.h"

namespace zyl::central::client::fuzz {

namespace {

struct Check {
  const uint8_t* begin;
  size_t size;
  uint32_t count = 0;
  bool ok = true;
};

// Every message's data must be a run of the input's bytes (the data are
// copied, so look for them in the input).
void Visit(void* context, QvEMessageInfo* message, uint32_t) {
  auto* check = static_cast<Check*>(context);
  ++check->count;
  if (message->DataLength > check->size) check->ok = false;
  if ((message->Data == nullptr) != (message->DataLength == 0)) check->ok = false;
  if (check->ok && message->DataLength > 0) {
    bool found = false;
    for (size_t at = 0; !found && at + message->DataLength <= check->size; ++at)
      found = std::memcmp(check->begin + at, message->Data, message->DataLength) == 0;
    if (!found) check->ok = false;
  }
  QvEFreeMessage(message);
}

}  // namespace

bool ReceivedBlockInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) return true;
  // A copy of exactly the input's length, so that a read past it shows.
  std::vector<uint8_t> block(data, data + size);
  Check check{block.data(), block.size()};
  uint32_t taken = 0;
  const HRESULT hr =
      QvEParseReceivedBlock(block.empty() ? reinterpret_cast<const uint8_t*>("") : block.data(),
                            static_cast<uint32_t>(size), &Visit, &check, &taken);
  if (hr != S_OK && hr != E_FAIL) return false;
  if (hr == E_FAIL && check.count != 0) return false;
  if (size < 20 && hr != E_FAIL) return false;
  return check.ok && taken == check.count;
}

}  // namespace zyl::central::client::fuzz
