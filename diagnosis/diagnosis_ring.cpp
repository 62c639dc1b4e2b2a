/*
 * Moves telegram records through a ring in shared memory and decodes them for the viewer. A writer
 * calls RingReserve and then RingPut, which alone publishes the record by moving the write offset;
 * the reader calls RingTake and passes the bytes it copied to DecodeTelegram. All state lies in
 * the header's read, write and wrap offsets, where a wrap mark of 0 means that unread data runs
 * straight from read to write. RingResync is the way out after corruption.
 */
#include "diagnosis/diagnosis_ring.h"

#include <cstring>

#include "platform/base/code_page.h"

namespace zyl::diag {

namespace {

// kRingEnd itself is allowed: a record may end exactly there and leave the write or read offset on
// it.
bool InRing(DWORD offset) { return offset >= kRingStart && offset <= kRingEnd; }

}  // namespace

void RingInitHeader(BYTE* memory, DWORD viewer_pid) {
  std::memset(memory, 0, kHeaderSize);
  StoreU32(memory, kOffWrite, kRingStart);
  StoreU32(memory, kOffRead, kRingStart);
  StoreU32(memory, kOffWrapMark, 0);
  StoreU32(memory, kOffEnd, kRingEnd);
  StoreU32(memory, kOffStart, kRingStart);
  StoreU32(memory, kOffViewerPid, viewer_pid);
}

bool RingHeaderValid(const BYTE* memory) {
  const DWORD write = LoadU32(memory, kOffWrite);
  const DWORD read = LoadU32(memory, kOffRead);
  const DWORD wrap = LoadU32(memory, kOffWrapMark);
  if (LoadU32(memory, kOffEnd) != kRingEnd) return false;
  if (!InRing(write) || !InRing(read)) return false;
  // Zero can stand for "no wrap" because real offsets start at kRingStart, 56. Equal offsets mean
  // an empty ring here, but with a wrap mark set they mean the space below the reader is used up.
  if (wrap == 0) return read <= write;
  return InRing(wrap) && write <= read && read <= wrap;
}

RingStatus RingReserve(BYTE* memory, DWORD length, DWORD* offset) {
  if (!RingHeaderValid(memory)) return RingStatus::kCorrupt;
  // A record longer than the whole ring would stay kFull forever, so it is refused at once.
  if (length < kTeleOverhead || length > kRingEnd - kRingStart) return RingStatus::kCorrupt;
  // Runs at most twice, since the second pass finds the wrap mark set. Example: write 262000, read
  // 300, length 200. The end 262200 passes 262144, so the mark becomes 262000 and write 56; then
  // 56 + 200 = 256 is within 300 and the offset is 56. With read at 100 the answer would be kFull.
  for (;;) {
    const DWORD write = LoadU32(memory, kOffWrite);
    const DWORD read = LoadU32(memory, kOffRead);
    const DWORD wrap = LoadU32(memory, kOffWrapMark);
    if (wrap != 0) {
      // Behind the reader: only the space below the read offset is free.
      if (static_cast<ULONGLONG>(write) + length <= read) {
        *offset = write;
        return RingStatus::kOk;
      }
      return RingStatus::kFull;
    }
    if (static_cast<ULONGLONG>(write) + length <= kRingEnd) {
      *offset = write;
      return RingStatus::kOk;
    }
    StoreU32(memory, kOffWrapMark, write);
    StoreU32(memory, kOffWrite, kRingStart);
  }
}

void RingPut(BYTE* memory, DWORD offset, const CBaseTele& tele, const SYSTEMTIME& time) {
  tele.WriteRecord(memory + offset, time);
  // Advances by tele.length(), so RingReserve must have been asked for that same length.
  StoreU32(memory, kOffWrite, offset + tele.length());
}

ReadStatus RingTake(BYTE* memory, std::vector<BYTE>* record) {
  if (!RingHeaderValid(memory)) return ReadStatus::kCorrupt;
  DWORD read = LoadU32(memory, kOffRead);
  const DWORD write = LoadU32(memory, kOffWrite);
  const DWORD wrap = LoadU32(memory, kOffWrapMark);
  DWORD limit = 0;
  if (wrap != 0) {
    if (read < wrap) {
      limit = wrap;
    } else {
      // The part before the wrap mark is used up. Clearing the mark makes the ring linear again,
      // and the block below then handles it like one that never wrapped.
      read = kRingStart;
      StoreU32(memory, kOffRead, kRingStart);
      StoreU32(memory, kOffWrapMark, 0);
    }
  }
  if (limit == 0) {
    if (write == read) return ReadStatus::kEmpty;
    limit = write;
  }
  // The checked header keeps read at or below limit, so the subtraction cannot underflow. The room
  // for a minimal record is tested before its length field is read.
  if (limit - read < kTeleOverhead) return ReadStatus::kCorrupt;
  const DWORD length = LoadU32(memory, read + kTeleOffLength);
  if (length < kTeleOverhead || length > limit - read) return ReadStatus::kCorrupt;
  // The bytes are copied out before the read offset moves, because the writer may reuse that space
  // afterwards.
  record->assign(memory + read, memory + read + length);
  StoreU32(memory, kOffRead, read + length);
  return ReadStatus::kRecord;
}

void RingResync(BYTE* memory) {
  DWORD write = LoadU32(memory, kOffWrite);
  // A plausible write offset is kept; otherwise both offsets restart at 56. The viewer's process
  // id and the mailbox stay as they are.
  if (!InRing(write)) write = kRingStart;
  StoreU32(memory, kOffWrite, write);
  StoreU32(memory, kOffRead, write);
  StoreU32(memory, kOffWrapMark, 0);
  StoreU32(memory, kOffEnd, kRingEnd);
  StoreU32(memory, kOffStart, kRingStart);
}

DecodeStatus DecodeTelegram(const BYTE* record, size_t size, Telegram* out) {
  if (size < kTeleOverhead || LoadU32(record, kTeleOffLength) != size) return DecodeStatus::kBadLength;
  const DWORD kind_field = LoadU32(record, kTeleOffKind);
  // Built in a local and moved to *out at the end, so a failed decode leaves the caller's telegram
  // unchanged.
  Telegram t;
  // Example: 0x80000001 splits into kind 1, a trace, and unicode true.
  t.kind = kind_field & ~kUnicodeFlag;
  t.unicode = (kind_field & kUnicodeFlag) != 0;
  t.length = static_cast<DWORD>(size);
  switch (t.kind) {
    case kKindTrace:
    case kKindPage:
    case kKindModule:
    case kKindProcess:
    case kKindClose:
      break;
    default:
      return DecodeStatus::kBadKind;
  }
  std::memcpy(&t.time, record + kTeleOffTime, sizeof t.time);
  t.module = LoadU32(record, kTeleOffModule);
  t.pid = LoadU32(record, kTeleOffPid);
  t.first = LoadU32(record, kTeleOffFirst);
  t.second = LoadU32(record, kTeleOffSecond);
  // The overhead covers the 64 bytes before the text and the 8 reserved bytes after it, so an
  // 80-byte record has 8 text bytes, or 4 UTF-16 units.
  const size_t text_bytes = size - kTeleOverhead;
  const BYTE* text = record + kTeleOffText;
  if (t.kind == kKindClose || text_bytes == 0) {
    // No text (a close record, or the empty record).
  } else if (t.unicode) {
    if (text_bytes % 2 != 0) return DecodeStatus::kBadText;
    const size_t units = text_bytes / 2;
    size_t n = 0;
    // The text ends at the first zero unit; whatever follows it in the text area is ignored.
    for (; n < units; ++n) {
      WCHAR c;
      std::memcpy(&c, text + 2 * n, 2);
      if (c == 0) break;
    }
    if (n == units) return DecodeStatus::kBadText;  // no terminator
    t.text.resize(n);
    if (n != 0) std::memcpy(t.text.data(), text, 2 * n);
  } else {
    const void* end = std::memchr(text, 0, text_bytes);
    if (end == nullptr) return DecodeStatus::kBadText;
    const int n = static_cast<int>(static_cast<const BYTE*>(end) - text);
    if (n > 0) {
      const char* s = reinterpret_cast<const char*>(text);
      // The length n leaves out the terminator, so the size found here is exactly that of the
      // string, with no trailing zero.
      const int need = MultiByteToWideChar(CP_ACP, 0, s, n, nullptr, 0);
      if (need <= 0) return DecodeStatus::kBadText;
      t.text.resize(static_cast<size_t>(need));
      MultiByteToWideChar(CP_ACP, 0, s, n, t.text.data(), need);
    }
  }
  *out = std::move(t);
  return DecodeStatus::kOk;
}

const char* DecodeStatusText(DecodeStatus status) {
  switch (status) {
    case DecodeStatus::kOk: return "ok";
    case DecodeStatus::kBadLength: return "bad length";
    case DecodeStatus::kBadKind: return "unknown kind";
    case DecodeStatus::kBadText: return "text without terminator";
  }
  // Reached only for a value outside the enumeration.
  return "?";
}

}  // namespace zyl::diag
