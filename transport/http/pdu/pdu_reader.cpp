#include "transport/http/pdu/pdu_reader.h"

#include <cstring>

CPduReader::CPduReader(AllocFn alloc, FreeFn free_fn, DWORD max_body)
    : alloc_(alloc), free_(free_fn), max_body_(max_body) {}

CPduReader::~CPduReader() {
  if (buffer_ != nullptr) free_(buffer_);
}

bool CPduReader::GrowReceiveBuffer(DWORD size) {
  auto* grown = static_cast<BYTE*>(alloc_(size));
  if (grown == nullptr) return false;
  if (buffer_ != nullptr) {
    std::memcpy(grown, buffer_, capacity_ < size ? capacity_ : size);
    free_(buffer_);
  }
  buffer_ = grown;
  capacity_ = size;
  return true;
}

CPduReader::Result CPduReader::ReadExactly(const Source& source, BYTE* into, DWORD count, bool started) {
  DWORD done = 0;
  while (done < count) {
    const long n = source(into + done, count - done);
    if (n < 0) return Result::kReadError;
    if (n == 0) return (done == 0 && !started) ? Result::kEnd : Result::kTruncated;
    done += static_cast<DWORD>(n);
  }
  return Result::kComplete;
}

CPduReader::Result CPduReader::ReadPdu(const Source& source, CParameterStream& stream) {
  if (buffer_ == nullptr || capacity_ < HttpPdu::kHeaderSize) return Result::kNoMemory;
  Result r = ReadExactly(source, buffer_, HttpPdu::kHeaderSize, false);
  if (r != Result::kComplete) return r;
  BYTE* header = stream.GetHeader(true);
  if (header == nullptr) {
    stream.ReleaseHeader();
    return Result::kNoMemory;
  }
  std::memcpy(header, buffer_, HttpPdu::kHeaderSize);
  stream.ReleaseHeader();
  if (!stream.CheckHeaderCrc()) return Result::kBadCrc;
  const DWORD body_length = stream.GetBodyLength();
  if (body_length == 0) return Result::kComplete;
  if (body_length > max_body_) return Result::kTooLarge;
  if (body_length > capacity_ && !GrowReceiveBuffer(body_length)) return Result::kNoMemory;
  r = ReadExactly(source, buffer_, body_length, true);
  if (r != Result::kComplete) return r;
  BYTE* body = stream.GetBody();
  if (body == nullptr) return Result::kNoMemory;
  std::memcpy(body, buffer_, body_length);
  stream.ReleaseBody();
  return Result::kComplete;
}

const char* CPduReader::ResultText(Result result) {
  switch (result) {
    case Result::kComplete: return "complete";
    case Result::kEnd: return "end of response";
    case Result::kReadError: return "read error";
    case Result::kTruncated: return "response ended inside a PDU";
    case Result::kBadCrc: return "Invalid Header CRC";
    case Result::kTooLarge: return "body length above the limit";
    case Result::kNoMemory: return "Out of Memory";
  }
  return "?";
}
