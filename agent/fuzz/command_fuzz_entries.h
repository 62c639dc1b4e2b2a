// Entry functions of the command fuzz targets: one arbitrary text (UTF-8
// bytes) given to the agent's request entry or to its command and reply
// readers, with the properties that must hold for any input checked; false
// when one does not. The libFuzzer targets trap on false; the corpus replay
// test of the normal suite feeds the checked-in seeds through the same
// functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zyl::agent::fuzz {

// Input byte 0 chooses the caller (local user, local administrator, other
// computer); the rest is the request. A caller never reaches a handler that
// it may not use, and an answer is only given with success.
bool CommandRequestInput(const uint8_t* data, size_t size);

// The input as a reply telegram and as a command telegram of another
// computer, at an agent that awaits one reply. Only a reply naming the
// awaited UniqueID is accepted, once; a command runs its built-in body with
// a remote caller's rights only and sends its reply to its Sender only.
bool CommandTelegramInput(const uint8_t* data, size_t size);

}  // namespace zyl::agent::fuzz
