// Whole packages of the TCP wire format built the way a peer frames them,
// for tests and fuzz seeds that play a peer: prefix (with its check word
// under `keys`, null for none), header and payload.
#pragma once

#include <vector>

#include "transport/tcp/security/heap_buffer.h"
#include "transport/tcp/security/psk_session_keys.h"
#include "transport/tcp/tcp_package.h"

namespace grendam_test {

using Bytes = std::vector<BYTE>;

inline Bytes Version(const zyl::tcp::PskSessionKeys* keys) {
  Bytes b(48);
  grendam::WriteVersionPackage(b.data(), keys, grendam::kProductVersion, 0x00060001, u"SCRIPTED");
  return b;
}

// A handshake package of `type` (PT_SSL_HANDSHAKE by default) with its token.
inline Bytes Handshake(const zyl::tcp::PskSessionKeys* keys, DWORD code,
                       const BYTE* token = nullptr, DWORD length = 0,
                       DWORD type = grendam::PT_SSL_HANDSHAKE) {
  Bytes b(16);
  grendam::WriteHandshakeHeader(b.data(), keys, type, code, length);
  if (length != 0) b.insert(b.end(), token, token + length);
  return b;
}

// A credential-handshake package carrying a sealed token.
inline Bytes CredHandshake(const zyl::tcp::PskSessionKeys* keys, DWORD code,
                           const zyl::tcp::HeapBuffer& sealed) {
  return Handshake(keys, code, sealed.data(), sealed.size(), grendam::PT_CRED_HANDSHAKE);
}

inline Bytes Data(const zyl::tcp::PskSessionKeys* keys, DWORD mode, const BYTE* payload,
                  DWORD length) {
  Bytes b(16);
  grendam::WriteDataHeader(b.data(), keys, mode, length);
  b.insert(b.end(), payload, payload + length);
  return b;
}

}  // namespace grendam_test
