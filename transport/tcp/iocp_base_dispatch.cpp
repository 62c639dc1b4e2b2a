// CIOCPBase: stream reassembly, package dispatch, the base notifications,
// the reset of a connection's security state and the security settings.
#include <algorithm>
#include <array>
#include <cstring>

#include "platform/base/memory.h"
#include "platform/base/wide_string.h"
#include "platform/registry/registry_api.h"
#include "transport/tcp/diagnosis_link.h"
#include "transport/tcp/iocp_base.h"
#include "transport/tcp/security/psk_cipher.h"

using grendam::ReadU32;
using grendam::Trace;

// ---- base notifications ------------------------------------------------

void CIOCPBase::NotifyNewConnection(ClientContext*) {}
// Disconnect and FreeContext call this with the context's m_Lock held, so an override runs under
// that lock. Disconnect gets here once per socket, because only the caller that took the socket
// out of the context goes on to notify.
void CIOCPBase::NotifyDisconnectedClient(ClientContext*) {}
void CIOCPBase::NotifyHandshakeCompleted(ClientContext*, HRESULT) {}
// The bytes lie in the package buffer or in a reassembled message's storage, and both are released
// or reused once the call returns. An override that needs the data later has to copy them. The
// callers here do not look at the result.
HRESULT CIOCPBase::NotifyReceivedData(const BYTE*, DWORD, DWORD) { return S_OK; }
// Reached from OnWriteCompleted only when the whole buffer went out. The buffer is released right
// after the call, so an override must not keep it. Bytes that SendAtOnce hands to the socket
// directly are not reported here.
void CIOCPBase::NotifyWriteCompleted(ClientContext*, DWORD, CIOCPBuffer*) {}

// Takes no lock itself. ReleaseContext calls it once the last reference is gone and FreeContext
// calls it during teardown, so that a pooled context carries no identity, mode or half-received
// message into its next connection.
void CIOCPBase::ResetContextSecurity(ClientContext* context) {
  if (context->m_Security) context->m_Security->Reset();
  context->m_EncryptionMode = 0;
  context->m_PeerVersion = 0;
  context->m_PeerOSVersion = 0;
  context->m_UserName.clear();
  context->m_PeerName.clear();
  context->m_bHandshakeCompleted = 0;
  context->m_HandshakeStartTick = 0;
  context->m_PartialMessages.clear();
  // Swapping with an empty temporary gives the memory back; clear() would keep the capacity, and
  // every pooled context could then hold on to a large block.
  MessageBytes().swap(context->m_SpareMessageBytes);
  context->m_Direct.active = false;
  context->m_TargetName.clear();
}

// ---- stream reassembly -------------------------------------------------

bool CIOCPBase::MoveBytes(CIOCPBuffer* from, CIOCPBuffer* to, DWORD n) {
  // The bytes are added to the target before they are flushed from the source, so a target without
  // room leaves the source as it was. A count of 0 is reported as false, which is why callers test
  // for it first where it can occur.
  if (from == nullptr || to == nullptr || n == 0) return false;
  if (!to->AddData(from->Data(), n)) return false;
  return from->Flush(n);
}

// Copies the first n bytes into a new buffer and leaves the rest in the given one. On null the
// caller still owns the given buffer; if the copy did not fit, its content is unchanged.
CIOCPBuffer* CIOCPBase::SplitBuffer(CIOCPBuffer* from, DWORD n) {
  CIOCPBuffer* part = AllocateBuffer(IOInitialize);
  if (part == nullptr) return nullptr;
  // Both halves come from the same read and so keep the same sequence number.
  part->SetSequence(from->Sequence());
  if (!part->AddData(from->Data(), n) || !from->Flush(n)) {
    ReleaseBuffer(part);
    return nullptr;
  }
  return part;
}

// Counterpart of SplitBuffer: the bytes after the first n move to the new buffer and the given one
// keeps the front. With 1000 bytes and n = 800, the new buffer gets 200 and the old one is cut to
// 800.
CIOCPBuffer* CIOCPBase::SplitTail(CIOCPBuffer* from, DWORD n) {
  if (n > from->Used()) return nullptr;
  CIOCPBuffer* rest = AllocateBuffer(IOInitialize);
  if (rest == nullptr) return nullptr;
  rest->SetSequence(from->Sequence());
  if (!rest->AddData(from->Data() + n, from->Used() - n) || !from->Truncate(n)) {
    ReleaseBuffer(rest);
    return nullptr;
  }
  return rest;
}

// Cuts the byte stream into packages, each a 4-byte prefix followed by as many bytes as the prefix
// says. It takes over the buffer: on every path it is released, parked as m_pPartialBuffer or
// taken by StartDirectReceive. Reads must be passed in stream order and one at a time, since the
// unfinished package is kept in the context between calls.
void CIOCPBase::ProcessPackage(ClientContext* context, CIOCPBuffer* buffer) {
  // Fetched once, so that all prefixes in this read are checked against the same key.
  const auto key = Key();
  auto size_error = [&](const char* text, bool ban) {
    Trace(1, 4, "%s", text);
    if (ban) AddToBanList(context);
    ReleaseBuffer(buffer);
    // The parked start of a package goes too: after a bad prefix nobody knows where the next
    // package begins, so the connection ends here.
    if (context->m_pPartialBuffer != nullptr) {
      ReleaseBuffer(context->m_pPartialBuffer);
      context->m_pPartialBuffer = nullptr;
    }
    Disconnect(context, false);
  };

  if (CIOCPBuffer* partial = context->m_pPartialBuffer) {
    Trace(4, 4, "CIOCPBase::ProcessPackage - context:0x%p, ID:%d, handle partial message",
          static_cast<void*>(context), static_cast<int>(context->m_ID));
    // The prefix itself may be split between reads. With 3 bytes parked, 1 more is needed before
    // the length can be read; if the new read cannot supply what is missing, its bytes are added
    // and the next read is awaited.
    if (partial->Used() < 4) {
      const DWORD need = 4 - partial->Used();
      if (buffer->Used() < need) {
        MoveBytes(buffer, partial, buffer->Used());
        ReleaseBuffer(buffer);
        return;
      }
      MoveBytes(buffer, partial, need);
    }
    const DWORD prefix = ReadU32(partial->Data());
    const DWORD length = grendam::PrefixLength(prefix);
    const bool check = grendam::CheckLengthPrefix(prefix, key.get());
    if (!check || length > grendam::kMaxPackageLength) {
      size_error(check ? "CIOCPBase::ProcessPackage - Package size error > MAXIMUMPACKAGESIZE-MINIMUMPACKAGESIZE"
                       : "CIOCPBase::ProcessPackage - Package size error: size was manipulated!",
                 false);
      return;
    }
    // Payload still missing: with a length of 100 and 40 bytes parked, 36 of them are payload and
    // 64 are needed. The subtraction does not wrap, because only packages that are still
    // incomplete are parked.
    const DWORD need = length - (partial->Used() - 4);
    if (buffer->Used() >= need) {
      // A need of 0 occurs when the prefix has just been completed and announces an empty package;
      // MoveBytes would refuse it.
      if (need != 0) MoveBytes(buffer, partial, need);
      // Cleared before the notification, so that the context no longer points to a buffer that is
      // released right after it.
      context->m_pPartialBuffer = nullptr;
      NotifyReceivedPackage(partial, context);
      ReleaseBuffer(partial);
    } else {
      // The read is used up here. The loop below then finds 0 bytes and releases the empty buffer.
      // When StartDirectReceive accepts the partial package it owns it, hence the cleared pointer.
      MoveBytes(buffer, partial, buffer->Used());
      if (StartDirectReceive(context, partial)) context->m_pPartialBuffer = nullptr;
    }
  }

  for (;;) {
    const DWORD available = buffer->Used();
    if (available < 4) {
      if (available != 0) {
        // One to three bytes of a prefix are left. The read buffer itself is parked instead of
        // being copied, so it must not be released here.
        context->m_pPartialBuffer = buffer;
        return;
      }
      break;
    }
    const DWORD prefix = ReadU32(buffer->Data());
    const DWORD length = grendam::PrefixLength(prefix);
    if (!grendam::CheckLengthPrefix(prefix, key.get())) {
      size_error("CIOCPBase::ProcessPackage - Package size error: size was manipulated!", false);
      return;
    }
    // The read ends exactly with this package, so it is handed out in place without a copy.
    if (length == available - 4) {
      context->m_pPartialBuffer = nullptr;
      NotifyReceivedPackage(buffer, context);
      buffer->ClearUsed();
      break;
    }
    if (length > available - 4) {
      // A length of 32000 or more cannot fit a package buffer together with
      // its prefix: such a peer is banned like one announcing more.
      if (length >= grendam::MAXIMUMPACKAGESIZE) {
        size_error("CIOCPBase::ProcessPackage - Messagesize error", true);
        return;
      }
      // A package longer than any package cannot come whole: the peer is cut
      // off now, not after it has sent (or never sends) the rest.
      if (length > grendam::kMaxPackageLength) {
        size_error("CIOCPBase::ProcessPackage - Package size error > MAXIMUMPACKAGESIZE-MINIMUMPACKAGESIZE",
                   false);
        return;
      }
      // The package is plausible but not complete. Either way the buffer has a new owner now, the
      // direct receive or the context, so the function leaves without releasing it.
      if (!StartDirectReceive(context, buffer)) context->m_pPartialBuffer = buffer;
      return;
    }
    // The smaller side is copied out: the package when the read holds more
    // after it, else the bytes that follow it.
    const DWORD whole = length + 4;
    // With 1000 bytes available and a length of 796, the package takes 800 and the 200 behind it
    // are copied out. With a length of 296 it takes 300, which is less than the 700 after it, so
    // the package is copied instead.
    const bool tail_smaller = available - whole < whole;
    CIOCPBuffer* part = tail_smaller ? SplitTail(buffer, whole) : SplitBuffer(buffer, whole);
    if (part == nullptr) {
      // Without a buffer the rest of the stream cannot be kept in step.
      Trace(1, 4, "CIOCPBase::ProcessPackage - no buffer to split the read => disconnect");
      ReleaseBuffer(buffer);
      Disconnect(context, false);
      return;
    }
    // After either split, package holds exactly one package and buffer the rest of the stream,
    // which the next round parses.
    CIOCPBuffer* package = tail_smaller ? buffer : part;
    if (tail_smaller) buffer = part;
    NotifyReceivedPackage(package, context);
    ReleaseBuffer(package);
  }
  ReleaseBuffer(buffer);
}

// ---- dispatch ----------------------------------------------------------

void CIOCPBase::NotifyReceivedPackage(CIOCPBuffer* buffer, ClientContext* context) {
  if (buffer == nullptr || context == nullptr) {
    Trace(2, 4, "CIOCPBase::NotifyReceivedPackage - context or buffer NULL!");
    return;
  }
  // The handlers below read from the buffer but do not release it; that stays with the caller.
  const DWORD type = buffer->PackageType();
  Trace(4, 4, "CIOCPBase::NotifyReceivedPackage - ENTER, PkgType:%s, context:0x%p",
        grendam::PackageTypeName(type), static_cast<void*>(context));
  switch (type) {
    case grendam::PT_VERSION: OnVersionPackage(buffer, context); break;
    case grendam::PT_ERRORMSG:
      // The error code is read only once the header has been found valid; a short package would
      // not contain it.
      if (!buffer->HeaderValid())
        Trace(1, 4, "CIOCPBase::NotifyReceivedPackage - Ignoring invalid error telegram!");
      else
        Trace(1, 4, "CIOCPBase::NotifyReceivedPackage - Received error telegram from host:%s error:0x%08X",
              grendam::Utf8(context->m_PeerName).c_str(),
              ReadU32(buffer->Data() + grendam::off::kErrorCode));
      break;
    case grendam::PT_DATA: OnDataPackage(buffer, context); break;
    case grendam::PT_DATA_PARTIAL: OnPartialPackage(buffer, context); break;
    case grendam::PT_SSL_HANDSHAKE:
    case grendam::PT_CRED_HANDSHAKE: OnHandshakePackage(buffer, context); break;
    default:
      Trace(2, 4, "CIOCPBase::NotifyReceivedPackage - Unknown package type: %d !", static_cast<int>(type));
      break;
  }
  Trace(4, 4, "CIOCPBase::NotifyReceivedPackage - END, PkgType:%s, context:0x%p",
        grendam::PackageTypeName(type), static_cast<void*>(context));
}

// Stores the peer's product version, system version and computer name. A nonzero m_PeerVersion
// marks the telegram as received, so a product of 0 is refused and a second telegram on the same
// connection changes nothing.
void CIOCPBase::OnVersionPackage(CIOCPBuffer* buffer, ClientContext* context) {
  const BYTE* data = buffer->Data();
  const DWORD product = buffer->HeaderValid() ? ReadU32(data + grendam::off::kVersionProduct) : 0;
  if (!buffer->HeaderValid() || context->m_PeerVersion != 0 || product == 0) {
    Trace(1, 4, "CIOCPBase::NotifyReceivedPackage - Ignoring invalid version telegram!");
    return;
  }
  std::u16string name;
  // The name is UTF-16 with the low byte first: the bytes 0x41 0x00 give 0x0041. Reading stops at
  // the first zero or after kComputerNameChars, so a name that fills the field needs no
  // terminator.
  for (size_t i = 0; i < grendam::kComputerNameChars; ++i) {
    const char16_t c = static_cast<char16_t>(data[grendam::off::kVersionName + 2 * i] |
                                             data[grendam::off::kVersionName + 2 * i + 1] << 8);
    if (c == 0) break;
    name.push_back(c);
  }
  const DWORD os = ReadU32(data + grendam::off::kVersionOs);
  Trace(4, 4, "CIOCPBase::NotifyReceivedPackage - Version telegram received (%p, %s, %x, %x)!",
        static_cast<void*>(context), grendam::Utf8(name).c_str(), product, os);
  {
    // PeerName() copies the name under the same lock and therefore sees either the old string or
    // the new one.
    UbxLock lock(context->m_Lock);
    context->m_PeerVersion = product;
    context->m_PeerOSVersion = os;
    context->m_PeerName = name;
  }
  // Only the listening side answers. The connecting side just stores the answer, so the exchange
  // ends after one round.
  if (IsListeningRole()) SendVersion(context);
}

// Handles a message that fits one package. Whatever does not pass the checks is dropped and the
// connection stays open, since the package boundaries are still known.
void CIOCPBase::OnDataPackage(CIOCPBuffer* buffer, ClientContext* context) {
  if (!buffer->HeaderValid()) {
    Trace(1, 4, "CIOCPBase::NotifyReceivedPackage - Ignoring invalid data telegram header!");
    return;
  }
  if (!buffer->PayloadValid()) {
    Trace(1, 4, "CIOCPBase::NotifyReceivedPackage - Ignoring data with size mismatch!");
    return;
  }
  BYTE* data = buffer->Data();
  const DWORD mode = ReadU32(data + grendam::off::kDataMode);
  const DWORD length = ReadU32(data + grendam::off::kDataLength);
  BYTE* payload = data + grendam::off::kDataPayload;
  if (mode == grendam::kEncryptionNone) {
    // Once a connection has an encryption mode, plain data are no longer accepted; otherwise
    // anyone able to insert bytes could get round the encryption.
    if (context->m_EncryptionMode != grendam::kEncryptionNone) {
      Trace(1, 4, "CIOCPBase::NotifyReceivedPackage - Ignoring unencrypted data when encryption is mandatory!");
      return;
    }
    NotifyReceivedData(payload, length, context->m_ID);
    return;
  }
  // This also drops sealed data that arrive before a mode has been agreed, because
  // m_EncryptionMode is still 0 then.
  if (mode != context->m_EncryptionMode) return;
  // Opened in the package buffer and handed on from there.
  const BYTE* plain = nullptr;
  DWORD plain_length = 0;
  if (!OpenSealedPayload(context, mode, payload, length, nullptr, 0, &plain, &plain_length)) return;
  NotifyReceivedData(plain, plain_length, context->m_ID);
}

// Adds one chunk to a message. The header is compared with the message's state first, then the
// payload is opened, then the real data length is checked, and only after that does AcceptChunk
// advance the state. A chunk that fails one of the steps from ChunkMismatch on discards its whole
// message.
void CIOCPBase::OnPartialPackage(CIOCPBuffer* buffer, ClientContext* context) {
  if (!buffer->HeaderValid()) {
    Trace(1, 4, "CIOCPBase::NotifyReceivedPackage - Ignoring invalid partial data telegram header!");
    return;
  }
  if (!buffer->PayloadValid()) {
    Trace(1, 4, "CIOCPBase::NotifyReceivedPackage - Ignoring partial data with size mismatch!");
    return;
  }
  const grendam::PartialHeader header = grendam::ReadPartialHeader(buffer->Data());
  BYTE* payload = buffer->Data() + grendam::off::kPartialPayload;
  if (header.mode == grendam::kEncryptionNone &&
      context->m_EncryptionMode != grendam::kEncryptionNone) {
    Trace(1, 4, "CIOCPBase::NotifyReceivedPackage - Ignoring unencrypted data when encryption is mandatory!");
    return;
  }
  if (header.mode != grendam::kEncryptionNone && header.mode != context->m_EncryptionMode) return;
  // After the drop the message's later chunks fail as well, since an unknown message has to start
  // with chunk 0.
  if (const char* why = ChunkMismatch(context, header)) return DropPartialMessage(context, header, why);

  // A pre-shared-key chunk says its data length: when that fits the message,
  // the data are opened straight into the message's storage. (Otherwise the
  // chunk is opened in place first, so that its counter still counts.)
  if (header.mode == grendam::kEncryptionPsk &&
      header.chunk_length >= zyl::tcp::PskCipher::kOverhead &&
      ChunkLengthMismatch(header, header.chunk_length - zyl::tcp::PskCipher::kOverhead) == nullptr) {
    const DWORD length = header.chunk_length - zyl::tcp::PskCipher::kOverhead;
    PartialMessage& message = OpenChunkMessage(context, header);
    // The storage grows only to the end of this chunk, not to the announced total. It has to grow
    // before the opening, which writes directly into it. ChunkLengthMismatch has already kept the
    // end within total_length.
    const size_t end = static_cast<size_t>(header.offset) + length;
    if (message.bytes.size() < end) message.bytes.resize(end);
    const BYTE* plain = nullptr;
    DWORD opened = 0;
    if (!OpenSealedPayload(context, header.mode, payload, header.chunk_length,
                           message.bytes.data() + header.offset, length, &plain, &opened) ||
        opened != length)
      return DropPartialMessage(context, header, "chunk could not be opened");
    return AcceptChunk(context, header, length);
  }
  const BYTE* bytes = payload;
  DWORD length = header.chunk_length;
  // In this branch the data length is known only after opening, so ChunkLengthMismatch can be
  // asked only afterwards.
  if (header.mode != grendam::kEncryptionNone) {
    if (!OpenSealedPayload(context, header.mode, payload, header.chunk_length, nullptr, 0, &bytes,
                           &length))
      return DropPartialMessage(context, header, "chunk could not be opened");
  }
  if (const char* why = ChunkLengthMismatch(header, length))
    return DropPartialMessage(context, header, why);
  PartialMessage& message = OpenChunkMessage(context, header);
  if (message.bytes.size() < static_cast<size_t>(header.offset) + length)
    message.bytes.resize(static_cast<size_t>(header.offset) + length);
  if (length != 0) std::memcpy(message.bytes.data() + header.offset, bytes, length);
  AcceptChunk(context, header, length);
}

// Compares a chunk header with the state of its message and returns the reason for a refusal, or
// null when it fits. It changes nothing; the entry is created later by OpenChunkMessage.
const char* CIOCPBase::ChunkMismatch(ClientContext* context, const grendam::PartialHeader& header) {
  std::array<BYTE, 16> id;
  std::memcpy(id.data(), header.message_id, 16);
  const auto& table = context->m_PartialMessages;
  auto it = table.find(id);
  if (it == table.end()) {
    // A message starts with its chunk 0; its declared total is bounded by the
    // engine's setting and is not allocated up front.
    if (header.index != 0) return "the message does not start with chunk 0";
    if (header.total_length == 0 || header.total_length > m_Settings.max_message_size)
      return "total length out of bounds";
    // A message of 10 bytes may have at most 10 chunks, which keeps a small message from
    // announcing a huge count.
    if (header.count < 1 || header.count > header.total_length) return "bad chunk count";
    // One connection has one sender at a time, so few messages are ever open.
    if (table.size() >= 4) return "too many open messages";
    if (header.offset != 0) return "chunk offset does not continue the message";
    return nullptr;
  }
  const PartialMessage& message = it->second;
  if (header.total_length != message.total_length || header.count != message.chunk_count ||
      header.mode != message.mode)
    return "chunk does not match its message";
  // Together with the offset check below this allows neither gaps, repeats nor overlaps. A message
  // of 250 bytes in chunks of 100 has to arrive as index 0, 1, 2 at offset 0, 100, 200.
  if (header.index != message.next_index) return "chunk out of order";
  if (header.offset != message.received) return "chunk offset does not continue the message";
  return nullptr;
}

const char* CIOCPBase::ChunkLengthMismatch(const grendam::PartialHeader& header, DWORD length) {
  // Added in 64 bits: an offset of 0xFFFFFFF0 plus 0x20 would wrap to 0x10 in 32 bits and pass.
  // After this test the 32-bit sum below cannot wrap.
  if (static_cast<ULONG64>(header.offset) + length > header.total_length)
    return "chunk exceeds the total length";
  const bool last = header.index + 1 == header.count;
  if (last && header.offset + length != header.total_length)
    return "the last chunk leaves the message incomplete";
  // An empty chunk in the middle would use up an index without bringing the message forward.
  if (!last && length == 0) return "empty chunk";
  return nullptr;
}

// Returns the message's entry and creates it for the first chunk. It checks nothing itself, so
// ChunkMismatch must have accepted the header before. The reference is good until the entry is
// erased.
PartialMessage& CIOCPBase::OpenChunkMessage(ClientContext* context,
                                            const grendam::PartialHeader& header) {
  std::array<BYTE, 16> id;
  std::memcpy(id.data(), header.message_id, 16);
  auto& table = context->m_PartialMessages;
  auto it = table.find(id);
  if (it != table.end()) return it->second;
  PartialMessage message;
  message.total_length = header.total_length;
  message.chunk_count = header.count;
  message.mode = header.mode;
  // Takes over the storage of an earlier message to save an allocation. A second message opened
  // meanwhile finds the spare empty and allocates its own.
  message.bytes = std::move(context->m_SpareMessageBytes);
  message.bytes.clear();
  // The reservation is capped, so a large announced total does not claim memory before the data
  // arrive.
  message.bytes.reserve(std::min<DWORD>(header.total_length, 4u * grendam::MAXIMUMPACKAGESIZE));
  return table.emplace(id, std::move(message)).first->second;
}

void CIOCPBase::DropPartialMessage(ClientContext* context, const grendam::PartialHeader& header,
                                   const char* why) {
  Trace(2, 4, "CIOCPBase::NotifyReceivedPackage - Ignoring partial data: %s (ID:%d, chunk %u of %u, offset %u, total %u)",
        why, static_cast<int>(context->m_ID), header.index, header.count, header.offset,
        header.total_length);
  std::array<BYTE, 16> id;
  std::memcpy(id.data(), header.message_id, 16);
  // The refused chunk may belong to a message that was never opened; erasing an unknown id does
  // nothing.
  context->m_PartialMessages.erase(id);
  if (context->m_Direct.active && context->m_Direct.id == id) context->m_Direct.active = false;
}

// Call it only after the chunk's bytes are in place. It counts them and, with the last chunk,
// delivers the message.
void CIOCPBase::AcceptChunk(ClientContext* context, const grendam::PartialHeader& header,
                            DWORD length) {
  std::array<BYTE, 16> id;
  std::memcpy(id.data(), header.message_id, 16);
  auto& table = context->m_PartialMessages;
  auto it = table.find(id);
  if (it == table.end()) return;
  PartialMessage& message = it->second;
  message.received += length;
  ++message.next_index;
  if (message.next_index < message.chunk_count) return;
  // The bytes are moved out and the entry erased before the notification, so the table no longer
  // holds the message while the receiver works on it.
  MessageBytes whole = std::move(message.bytes);
  const DWORD total = message.total_length;
  table.erase(it);
  if (context->m_Direct.active && context->m_Direct.id == id) context->m_Direct.active = false;
  // The last chunk was accepted only if it reached total_length exactly, so all the bytes passed
  // on have been received.
  NotifyReceivedData(whole.data(), total, context->m_ID);
  // Kept for the next message up to a bound, so that an idle connection
  // does not hold much.
  constexpr size_t kKeepCapacity = 4u * 1024u * 1024u;
  // The larger of the two storages is kept. clear() leaves the capacity in place, which is what
  // makes it worth keeping.
  if (whole.capacity() <= kKeepCapacity && whole.capacity() > context->m_SpareMessageBytes.capacity()) {
    whole.clear();
    context->m_SpareMessageBytes = std::move(whole);
  }
}

// ---- security settings -------------------------------------------------

bool CIOCPBase::ReadSecuritySettings(bool* changed) {
  *changed = false;
  // Becomes true only when the setting was read and security is on; a disabled or unreadable
  // setting returns false.
  bool result = false;
  HKEY key = nullptr;
  // A Security key that cannot be opened leaves switch and key as they were.
  {
    zyl::tcp::SecuritySetting setting;
    if (SUCCEEDED(zyl::tcp::ReadSecuritySetting(&setting))) {
      if (setting.secured) {
        if (m_SecuritySwitch == 0) *changed = true;
        m_SecuritySwitch = 1;
        // Stays null when the setting has no pre-shared key or the derivation fails. It still
        // replaces m_Keys below, so keys of an earlier setting are not used with the new one.
        std::shared_ptr<const zyl::tcp::PskSessionKeys> keys;
        if (!setting.psk.empty()) {
          HRESULT hr = S_OK;
          keys = zyl::tcp::PskSessionKeys::Derive(*m_Crypt, setting.psk.data(),
                                                  static_cast<DWORD>(setting.psk.size()), &hr);
          if (keys == nullptr)
            Trace(1, 16, "CIOCPBase::ReadSecuritySettings - the keys of the pre-shared key could not be derived (0x%x)",
                  static_cast<unsigned>(hr));
        }
        // Key and derived keys change under one lock so that they always belong together. The
        // derivation is done before, outside the lock. The comparison has to come before the move,
        // which empties setting.psk.
        UbxLock lock(m_KeyLock);
        if (setting.psk != m_PSK) *changed = true;
        m_PSK = std::move(setting.psk);
        m_Keys = std::move(keys);
        result = true;
      } else {
        if (m_SecuritySwitch == 1) *changed = true;
        m_SecuritySwitch = 0;
      }
    }
  }
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Wow6432Node\\Halvorn\\ZYL\\Discovery", 0,
                    KEY_READ, &key) == ERROR_SUCCESS) {
    WCHAR text[128] = {};
    // One character less than the array, which is zero-filled, so the text stays terminated even
    // if the stored value is not.
    DWORD size = sizeof(text) - sizeof(WCHAR);
    DWORD type = 0;
    if (RegQueryValueExW(key, u"LocalMAC", nullptr, &type, reinterpret_cast<BYTE*>(text), &size) ==
            ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
      // The returned size is in bytes and may include the terminator: "ab" stored with one gives 6
      // bytes, 3 characters, and 2 after the trailing zero is removed.
      std::u16string name(text, size / sizeof(WCHAR));
      while (!name.empty() && name.back() == 0) name.pop_back();
      // The first value read is only remembered. A change is reported from the second reading on,
      // and a difference in case does not count.
      if (m_AdapterNameHeld && _wcsicmp(name.c_str(), m_AdapterName.c_str()) != 0) *changed = true;
      m_AdapterName = name;
      m_AdapterNameHeld = true;
    }
    RegCloseKey(key);
  }
  return result;
}
