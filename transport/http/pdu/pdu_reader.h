// CPduReader: reads PDUs one at a time from a byte stream (the body of a
// receive response) into CParameterStreams. It reads exactly the 28 header
// bytes, accepts them only when the header CRC holds, then reads exactly the
// body length that the header names, through a receive buffer that grows to
// the largest body seen and never shrinks. A body length above the reader's
// limit is refused before anything is allocated for it.
//
// The receive buffer comes from the allocator given at construction and goes
// back through the matching free function (the destructor releases it).
// One thread at a time; the source is called on that thread.
#pragma once

#include <functional>

#include "platform/base/types.h"
#include "transport/http/pdu/parameter_stream.h"

class CPduReader {
 public:
  // Reads up to `count` bytes into `buffer`: the number read, 0 at the end of
  // the stream, below 0 on a read error.
  using Source = std::function<long(BYTE* buffer, DWORD count)>;
  using AllocFn = std::function<void*(DWORD size)>;
  using FreeFn = std::function<void(void* block)>;

  enum class Result {
    kComplete,   // a whole PDU is in the stream
    kEnd,        // the stream ended before the first header byte
    kReadError,  // the source failed
    kTruncated,  // the stream ended inside a header or body
    kBadCrc,     // the header check failed
    kTooLarge,   // the body length is above the limit
    kNoMemory,   // the receive buffer or the stream could not grow
  };

  static constexpr DWORD kInitialCapacity = 65536;
  // Bodies above this are refused; the bridge starts a new response well
  // below it (200 MiB).
  static constexpr DWORD kDefaultMaxBody = 0x10000000u;

  CPduReader(AllocFn alloc, FreeFn free_fn, DWORD max_body = kDefaultMaxBody);
  ~CPduReader();
  CPduReader(const CPduReader&) = delete;
  CPduReader& operator=(const CPduReader&) = delete;

  // Gets the first receive buffer; false when it cannot be had.
  bool Prepare() { return GrowReceiveBuffer(kInitialCapacity); }
  // Reads the next PDU into `stream` (a fresh stream for building).
  Result ReadPdu(const Source& source, CParameterStream& stream);
  DWORD Capacity() const { return capacity_; }
  static const char* ResultText(Result result);

 private:
  bool GrowReceiveBuffer(DWORD size);
  // Reads exactly `count` bytes; `started` tells whether bytes of this PDU
  // came before (an end then means a truncated PDU).
  Result ReadExactly(const Source& source, BYTE* into, DWORD count, bool started);

  AllocFn alloc_;
  FreeFn free_;
  DWORD max_body_;
  BYTE* buffer_ = nullptr;
  DWORD capacity_ = 0;
};
