// The ring of the diagnosis memory: where writers place telegram records and
// how the viewer takes them out, as functions on the mapped memory. The
// caller holds the memory's mutex for every call.
//
// Writer: a record goes to the write offset when it ends at or before the end
// offset; otherwise the writer marks the wrap at the write offset and goes on
// at the ring's start, where it writes only below the read offset. Reader:
// records from the read offset up to the wrap mark, then from the start up to
// the write offset. So the writer never overtakes the reader.
//
// Every header field comes from another process, so both sides check the
// header before they use it (offsets inside the ring, the writer behind the
// reader after a wrap and ahead of it before one) and the reader checks each
// record's length against the region it lies in. A bad header or record is
// reported, never followed.
#pragma once

#include <string>
#include <vector>

#include "diagnosis/base_tele.h"
#include "diagnosis/diagnosis_memory.h"
#include "platform/base/types.h"

namespace zyl::diag {

enum class RingStatus { kOk, kFull, kCorrupt };

// Fills the header of a new memory with its creation values.
void RingInitHeader(BYTE* memory, DWORD viewer_pid);

// True when the header's offsets are consistent.
bool RingHeaderValid(const BYTE* memory);

// Finds room for a record of `length` bytes. kOk: *offset is where it goes
// (a wrap has already been recorded). kFull: no room until the reader moves
// on (a wrap may have been recorded). kCorrupt: the header is inconsistent or
// the record can never fit; nothing was changed.
RingStatus RingReserve(BYTE* memory, DWORD length, DWORD* offset);

// Writes `tele` at `offset` (from RingReserve) and moves the write offset.
void RingPut(BYTE* memory, DWORD offset, const CBaseTele& tele, const SYSTEMTIME& time);

// Takes the next record: kOk with its bytes in *record and the read offset
// moved past it; kFull is not used; kCorrupt when the header or the record's
// length is bad (nothing moved: call RingResync). Returns false for "empty"
// through *empty.
enum class ReadStatus { kRecord, kEmpty, kCorrupt };
ReadStatus RingTake(BYTE* memory, std::vector<BYTE>* record);

// Drops everything the reader has not taken yet and makes the header
// consistent again (read = write, no wrap).
void RingResync(BYTE* memory);

// A telegram record decoded into its fields.
struct Telegram {
  DWORD kind = 0;  // without the UTF-16 flag
  bool unicode = false;
  DWORD length = 0;
  SYSTEMTIME time{};
  DWORD module = 0;
  DWORD pid = 0;
  DWORD first = 0;
  DWORD second = 0;
  std::u16string text;  // UTF-16; an ANSI text converted from UTF-8
};

enum class DecodeStatus { kOk, kBadLength, kBadKind, kBadText };

// Decodes one record of `size` bytes (its own length field must equal size).
DecodeStatus DecodeTelegram(const BYTE* record, size_t size, Telegram* out);
const char* DecodeStatusText(DecodeStatus status);

}  // namespace zyl::diag
