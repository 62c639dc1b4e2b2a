// The two message forms of the RPC transport. The current form carries a
// telegram unchanged; the older form splits it into a 20-byte header and a
// byte stream "u32 8, u32 SenderID, data bytes" and is rebuilt into a
// telegram by the receiver. Used by both providers; no state, any thread.
#pragma once

#include <vector>

#include "platform/base/types.h"
#include "transport/rpc/pal_rpc_interface.h"

namespace rpcpal {

inline constexpr size_t kTelegramHeaderSize = 32;
inline constexpr size_t kOldStreamPrefix = 8;

// Splits a telegram. False when it is shorter than its header or its data
// offset lies before the header's end or past the message.
bool ToOldForm(const BYTE* message, DWORD length, palrpc::RpcOldHeader* header,
               std::vector<BYTE>* stream);

// Rebuilds a telegram: 32 header bytes and the stream's data after its
// 8-byte prefix (stream length + 24 bytes). Returns 0, 87 for a stream
// that is missing or shorter than 8 bytes, 14 when memory runs out.
error_status_t FromOldForm(const palrpc::RpcOldHeader& header, const palrpc::RpcByteStream* stream,
                           std::vector<BYTE>* telegram);

// True for the version probe: a header whose SendWord and KindWord are 0.
inline bool IsProbe(const palrpc::RpcOldHeader& header) {
  return header.SendWord == 0 && header.KindWord == 0;
}

}  // namespace rpcpal
