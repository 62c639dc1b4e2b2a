// CIOCPBase: direct receive of chunked messages. While the packages of a
// chunked message stream in, the receive puts each payload straight into the
// message's storage at its offset, and expects the next few packages as the
// sender's plan cuts them: their headers land in slots and are compared with
// the headers predicted for them; their payloads land in place. A chunk
// sealed with the pre-shared key has its seal head (cipher header and record
// prefix) in the slot after its header and its data's ciphertext in place,
// where it is opened once the chunk is in. Bytes that turn out not to be the
// expected ones are handed, in stream order, to the usual package parser, so
// the stream is read the same either way. Runs on the connection's one
// receive chain.
#include <algorithm>
#include <cstring>

#include "transport/tcp/diagnosis_link.h"
#include "transport/tcp/iocp_base.h"
#include "transport/tcp/security/psk_cipher.h"

using grendam::ReadU32;
using grendam::Trace;

static_assert(DirectReceive::kSealHeadSize == zyl::tcp::PskCipher::kOverhead);

namespace {

// Below this many payload bytes still to come, a package is read the usual way.
constexpr DWORD kDirectThreshold = 4096;

// Chunk `index` of a message of `total` bytes that the sender's plan cuts
// into chunks of `size` bytes: its offset and length (0 past the end).
void PlannedChunk(DWORD total, DWORD size, DWORD index, DWORD* offset, DWORD* length) {
  const ULONG64 start = static_cast<ULONG64>(size) * index;
  *offset = start >= total ? total : static_cast<DWORD>(start);
  *length = start >= total ? 0 : std::min<DWORD>(size, total - *offset);
}

}  // namespace

bool CIOCPBase::StartDirectReceive(ClientContext* context, CIOCPBuffer* buffer) {
  if (m_PendingReads > 1 || context->m_Direct.active || context->m_Direct.handing_back)
    return false;
  // Unsealed chunks on a plain connection; pre-shared-key chunks once the
  // connection's key agreement is confirmed (before that the usual way
  // refuses them).
  const DWORD mode = context->m_EncryptionMode;
  if (mode != grendam::kEncryptionNone &&
      (mode != grendam::kEncryptionPsk || !context->m_bHandshakeCompleted))
    return false;
  const DWORD seal_head = mode == grendam::kEncryptionPsk ? DirectReceive::kSealHeadSize : 0;
  const DWORD available = buffer->Used();
  if (available < DirectReceive::kHeaderSize + seal_head) return false;
  const BYTE* data = buffer->Data();
  if (ReadU32(data + grendam::off::kType) != grendam::PT_DATA_PARTIAL) return false;
  const DWORD length = grendam::PrefixLength(ReadU32(data));
  const grendam::PartialHeader header = grendam::ReadPartialHeader(data);
  // Anything unusual goes the usual way, which reports it.
  if (header.mode != mode || length != grendam::kPartialHeaderLength + header.chunk_length ||
      header.chunk_length < seal_head)
    return false;
  const DWORD data_length = header.chunk_length - seal_head;
  const DWORD have = available - DirectReceive::kHeaderSize - seal_head;
  if (have >= data_length || data_length - have < kDirectThreshold) return false;
  if (ChunkMismatch(context, header) != nullptr ||
      ChunkLengthMismatch(header, data_length) != nullptr)
    return false;

  PartialMessage& message = OpenChunkMessage(context, header);
  const size_t end = static_cast<size_t>(header.offset) + data_length;
  if (message.bytes.size() < end) message.bytes.resize(end);
  std::memcpy(message.bytes.data() + header.offset, data + DirectReceive::kHeaderSize + seal_head,
              have);

  DirectReceive& direct = context->m_Direct;
  direct.active = true;
  std::memcpy(direct.id.data(), header.message_id, 16);
  direct.chunk = header.index;
  direct.chunk_offset = header.offset;
  direct.chunk_length = data_length;
  direct.placed = have;
  direct.seal_head_size = seal_head;
  if (seal_head != 0) std::memcpy(direct.seal_head, data + DirectReceive::kHeaderSize, seal_head);
  // The chunks ahead are predicted only when this one follows the plan the
  // sender cuts messages by.
  const DWORD size = static_cast<DWORD>(
      (static_cast<ULONG64>(header.total_length) + header.count - 1) / header.count);
  DWORD planned_offset = 0, planned_length = 0;
  PlannedChunk(header.total_length, size, header.index, &planned_offset, &planned_length);
  direct.plan_size = (planned_offset == header.offset && planned_length == data_length) ? size : 0;
  direct.lookahead = 0;
  direct.segment_count = 0;
  ReleaseBuffer(buffer);
  return true;
}

DWORD CIOCPBase::PrepareDirectRead(ClientContext* context, CIOCPBuffer* buffer) {
  DirectReceive& direct = context->m_Direct;
  auto it = context->m_PartialMessages.find(direct.id);
  if (!direct.active || it == context->m_PartialMessages.end()) {
    direct.active = false;
    return 0;
  }
  PartialMessage& message = it->second;
  // How far the expected chunks reach; the storage grows to hold them first,
  // so that no pointer below moves.
  DWORD lookahead = 0;
  size_t end = static_cast<size_t>(direct.chunk_offset) + direct.chunk_length;
  if (direct.plan_size != 0) {
    while (lookahead < DirectReceive::kMaxLookahead &&
           direct.chunk + 1 + lookahead < message.chunk_count) {
      DWORD offset = 0, length = 0;
      PlannedChunk(message.total_length, direct.plan_size, direct.chunk + 1 + lookahead, &offset,
                   &length);
      if (length == 0) break;
      end = static_cast<size_t>(offset) + length;
      ++lookahead;
    }
  }
  if (message.bytes.size() < end) message.bytes.resize(end);
  BYTE* storage = message.bytes.data();
  DWORD n = 0;
  auto add = [&](BYTE* p, DWORD length) {
    direct.segments[n].buf = reinterpret_cast<CHAR*>(p);
    direct.segments[n].len = length;
    ++n;
  };
  add(storage + direct.chunk_offset + direct.placed, direct.chunk_length - direct.placed);
  for (DWORD j = 0; j < lookahead; ++j) {
    DWORD offset = 0, length = 0;
    PlannedChunk(message.total_length, direct.plan_size, direct.chunk + 1 + j, &offset, &length);
    add(direct.headers[j], DirectReceive::kHeaderSize + direct.seal_head_size);
    add(storage + offset, length);
  }
  buffer->ClearUsed();
  add(buffer->Data(), buffer->Free());
  direct.lookahead = lookahead;
  direct.segment_count = n;
  buffer->SetDirectRead(true);
  return n;
}

void CIOCPBase::FinishDirectRead(ClientContext* context, CIOCPBuffer* buffer, DWORD bytes,
                                 std::vector<CIOCPBuffer*>* stream) {
  buffer->SetDirectRead(false);
  buffer->ClearUsed();
  DirectReceive& direct = context->m_Direct;
  const DWORD count = direct.segment_count;  // the last one is `buffer`
  direct.segment_count = 0;
  DWORD remaining = bytes;
  const bool sealed = direct.seal_head_size != 0;
  const DWORD slot_size = DirectReceive::kHeaderSize + direct.seal_head_size;
  // The storage of a message dropped here: the segments that follow still
  // point into it until their bytes are handed back.
  MessageBytes dropped;
  auto drop = [&](const grendam::PartialHeader& header, const char* why) {
    auto it = context->m_PartialMessages.find(direct.id);
    if (it != context->m_PartialMessages.end()) dropped = std::move(it->second.bytes);
    DropPartialMessage(context, header, why);
    direct.active = false;
  };

  // Accepts the current chunk, whose payload is in place; false when the
  // direct receive ended with it (message complete or dropped).
  auto accept_current = [&] {
    grendam::PartialHeader header;
    std::memcpy(header.message_id, direct.id.data(), 16);
    header.offset = direct.chunk_offset;
    header.index = direct.chunk;
    if (!sealed && context->m_EncryptionMode != grendam::kEncryptionNone) {
      // A connection that turned secure meanwhile takes no unsealed data.
      Trace(1, 4, "CIOCPBase::NotifyReceivedPackage - Ignoring unencrypted data when encryption is mandatory!");
      drop(header, "unsealed chunk on a secured connection");
      return false;
    }
    if (sealed) {
      // The data's ciphertext is in place: opened there, and its counter
      // taken, in stream order like every other sealed package.
      auto it = context->m_PartialMessages.find(direct.id);
      if (it == context->m_PartialMessages.end() ||
          !OpenSealedChunk(context, direct.seal_head, it->second.bytes.data() + direct.chunk_offset,
                           direct.chunk_length)) {
        drop(header, "chunk could not be opened");
        return false;
      }
    }
    AcceptChunk(context, header, direct.chunk_length);
    return direct.active;
  };
  // Hands the bytes of segments `first` onwards (up to the package buffer)
  // to the usual parser, in stream order; the rest stays in `buffer`.
  auto hand_back = [&](DWORD first) {
    direct.active = false;
    CIOCPBuffer* out = nullptr;
    for (DWORD i = first; i + 1 < count && remaining > 0; ++i) {
      const DWORD held = std::min<DWORD>(remaining, direct.segments[i].len);
      const BYTE* p = reinterpret_cast<const BYTE*>(direct.segments[i].buf);
      remaining -= held;
      for (DWORD done = 0; done < held;) {
        if (out == nullptr || out->Free() == 0) {
          out = AllocateBuffer(IOInitialize);
          if (out == nullptr) {
            // Without a buffer the stream cannot be kept in step.
            Trace(1, 4, "CIOCPBase::FinishDirectRead - no buffer for the stream => disconnect");
            Disconnect(context, false);
            return;
          }
          stream->push_back(out);
        }
        const DWORD step = std::min(held - done, out->Free());
        out->AddData(p + done, step);
        done += step;
      }
    }
    buffer->AddUsed(remaining);
  };

  // The rest of the current chunk.
  DWORD step = std::min(remaining, direct.chunk_length - direct.placed);
  direct.placed += step;
  remaining -= step;
  if (direct.placed < direct.chunk_length) return;  // read on into it
  const std::array<BYTE, 16> id = direct.id;
  bool going = accept_current();
  const auto key = Key();
  for (DWORD j = 0; j < direct.lookahead; ++j) {
    const DWORD slot = 1 + 2 * j;
    // The slot must hold the header predicted for the next chunk.
    auto it = context->m_PartialMessages.find(id);
    if (!going || remaining < slot_size || it == context->m_PartialMessages.end())
      return hand_back(slot);
    grendam::PartialHeader expected;
    std::memcpy(expected.message_id, id.data(), 16);
    expected.mode = sealed ? grendam::kEncryptionPsk : grendam::kEncryptionNone;
    expected.total_length = it->second.total_length;
    expected.count = it->second.chunk_count;
    expected.index = direct.chunk + 1;
    DWORD data_length = 0;
    PlannedChunk(expected.total_length, direct.plan_size, expected.index, &expected.offset,
                 &data_length);
    expected.chunk_length = data_length + direct.seal_head_size;
    BYTE predicted[DirectReceive::kHeaderSize];
    grendam::WritePartialHeader(predicted, key.get(), expected);
    if (std::memcmp(predicted, direct.headers[j], DirectReceive::kHeaderSize) != 0)
      return hand_back(slot);
    remaining -= slot_size;
    if (sealed)
      std::memcpy(direct.seal_head, direct.headers[j] + DirectReceive::kHeaderSize,
                  DirectReceive::kSealHeadSize);
    direct.chunk = expected.index;
    direct.chunk_offset = expected.offset;
    direct.chunk_length = data_length;
    step = std::min(remaining, direct.chunk_length);
    direct.placed = step;
    remaining -= step;
    if (direct.placed < direct.chunk_length) return;  // read on into it
    going = accept_current();
  }
  // Every expected chunk is in; what followed them is in `buffer`, and the
  // next package's header decides whether a direct receive starts again.
  direct.active = false;
  buffer->AddUsed(remaining);
}

int CIOCPBase::IssueReceive(SOCKET s, ClientContext* context, CIOCPBuffer* buffer, DWORD* bytes) {
  DWORD flags = MSG_PARTIAL;
  if (context->m_Direct.active && m_PendingReads <= 1) {
    const DWORD count = PrepareDirectRead(context, buffer);
    if (count != 0)
      return WSARecv(s, context->m_Direct.segments, count, bytes, &flags, buffer->Overlapped(),
                     nullptr);
  }
  return WSARecv(s, buffer->PrepareRead(), 1, bytes, &flags, buffer->Overlapped(), nullptr);
}
