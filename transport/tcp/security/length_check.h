// The check word in the upper 16 bits of every package's length prefix: the
// prefix of a package whose remaining length is L is (check word << 16) | L.
//
// With a pre-shared key held, the check word is a keyed hash of L under the
// check-word key derived from it (PskSessionKeys::CheckWord), so the prefix
// shows nothing of the key; without one it is L XOR kUnkeyedCheckConstant.
// Both ends must hold the same key (or none). Plain functions, any thread.
#pragma once

#include "platform/base/types.h"
#include "transport/tcp/security/psk_session_keys.h"

namespace zyl::tcp {

inline constexpr WORD kUnkeyedCheckConstant = 0x5A3C;

// The check word of `length`; `keys` null means no key is held. False only
// when the keyed hash cannot be computed (the cryptography library failed).
bool LengthCheckWord(WORD length, const PskSessionKeys* keys, WORD* word);
// (check word << 16) | length.
bool MakeLengthPrefix(WORD length, const PskSessionKeys* keys, DWORD* prefix);
// True when the upper half of `prefix` is the check word of its lower half.
bool CheckLengthPrefix(DWORD prefix, const PskSessionKeys* keys);

}  // namespace zyl::tcp
