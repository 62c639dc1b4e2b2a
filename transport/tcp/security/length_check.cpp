/*
 * Builds and checks length prefixes through one function, LengthCheckWord, so that both directions
 * compute the check word alike.
 */
#include "transport/tcp/security/length_check.h"

namespace zyl::tcp {

bool LengthCheckWord(WORD length, const PskSessionKeys* keys, WORD* word) {
  if (keys == nullptr) {
    *word = static_cast<WORD>(length ^ kUnkeyedCheckConstant);
    return true;
  }
  return keys->CheckWord(length, word);
}

// Without keys, length 0x0010 gives the word 0x5A2C and the prefix 0x5A2C0010.
bool MakeLengthPrefix(WORD length, const PskSessionKeys* keys, DWORD* prefix) {
  WORD word = 0;
  if (!LengthCheckWord(length, keys, &word)) return false;
  *prefix = static_cast<DWORD>(word) << 16 | length;
  return true;
}

bool CheckLengthPrefix(DWORD prefix, const PskSessionKeys* keys) {
  WORD word = 0;
  // A hash that cannot be computed counts as a mismatch.
  return LengthCheckWord(static_cast<WORD>(prefix & 0xFFFF), keys, &word) && word == (prefix >> 16);
}

}  // namespace zyl::tcp
