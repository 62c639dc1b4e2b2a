// CIOCPBuffer: the package buffer that reads, writes and the stream
// reassembly of the engine use: an OVERLAPPED record (first, so that the
// completion port's OVERLAPPED* leads back to the buffer), the operation
// kind, a sequence number, and a 32000-byte data area holding at most one
// package or the bytes of one read. A send of a message cut into several
// packages keeps all of them, one after the other, in a heap area instead
// (the batch), so that the message goes to the socket in one call. The
// used bytes start where the last Flush left them (no bytes move); a read
// into the buffer first moves them to the front, so that it has the whole
// area behind them.
//
// Ownership: created and recycled by the engine's pool (CIOCPBase::
// AllocateBuffer / ReleaseBuffer); while an operation is in flight the buffer
// belongs to that operation. A buffer is used by one thread at a time; it has
// no lock.
#pragma once

#include <vector>

#include "platform/base/types.h"
#include "platform/net/winsock.h"
#include "transport/tcp/tcp_package.h"
#include "transport/tcp/uninitialised_bytes.h"

// The kinds of operation carried through the engine's completion port.
enum IOType : DWORD {
  IOInitialize = 0,
  IORead = 1,
  IOReadCompleted = 2,
  IOWrite = 3,
  IOWriteCompleted = 4,
  IOZeroByteRead = 5,
  IOZeroReadCompleted = 6,
  IOTransmitFileCompleted = 7,
  IOPostedPackage = 8,
  IONone = 0xFFFFFFFFu,
};
const char* IOTypeName(DWORD type);

class CIOCPBuffer {
 public:
  CIOCPBuffer();
  CIOCPBuffer(const CIOCPBuffer&) = delete;
  CIOCPBuffer& operator=(const CIOCPBuffer&) = delete;

  static CIOCPBuffer* FromOverlapped(OVERLAPPED* overlapped) {
    return reinterpret_cast<CIOCPBuffer*>(overlapped);
  }
  OVERLAPPED* Overlapped() { return &overlapped_; }

  // Used size 0, kind none, not listed, overlapped record zeroed.
  void Reset();

  BYTE* Data() { return data_ + start_; }
  const BYTE* Data() const { return data_ + start_; }
  DWORD Used() const { return batch_.empty() ? used_ : static_cast<DWORD>(batch_.size()); }
  void ClearUsed() { used_ = start_ = 0; }
  // Adds n to the used size (a receive filled them); returns the size before.
  DWORD AddUsed(DWORD n);
  // The room behind the used bytes.
  DWORD Free() const { return batch_.empty() ? grendam::MAXIMUMPACKAGESIZE - start_ - used_ : 0; }

  // Appends n bytes (moving the used ones to the front when that makes room
  // for them); false (nothing appended) when they do not fit or n exceeds
  // the largest package length.
  bool AddData(const void* bytes, DWORD n);
  bool AddData(DWORD value) { BYTE b[4]; grendam::WriteU32(b, value); return AddData(b, 4); }
  // Removes the first n bytes (nothing moves); false when n exceeds the
  // used size.
  bool Flush(DWORD n);
  // Keeps the first n bytes only; false when n exceeds the used size.
  bool Truncate(DWORD n) {
    if (n > used_) return false;
    used_ = n;
    return true;
  }

  DWORD Kind() const { return kind_; }
  void SetKind(DWORD kind);
  DWORD Sequence() const { return sequence_; }
  void SetSequence(DWORD sequence) { sequence_ = sequence; }
  // Set while the buffer is the last part of a direct receive.
  bool DirectRead() const { return direct_read_; }
  void SetDirectRead(bool direct) { direct_read_ = direct; }

  DWORD PackageType() const { return grendam::PackageTypeOf(Data(), used_); }
  bool HeaderValid() const { return grendam::HasValidHeader(Data(), used_); }
  bool PayloadValid() const { return grendam::HasValidPayload(Data(), used_); }

  // Sends the packages in `packages` (whole packages, one after the other)
  // in place of the inline data area; Reset gives the storage up.
  void SetBatch(BatchBytes&& packages) { batch_ = std::move(packages); }
  bool HasBatch() const { return !batch_.empty(); }
  // Moves the batch's storage out (the buffer then has none).
  BatchBytes TakeBatch() { return std::move(batch_); }

  // The transfer descriptor for the next socket call.
  WSABUF* PrepareSend();
  WSABUF* PrepareRead();

 private:
  // Moves the used bytes to the front of the data area.
  void Compact();

  OVERLAPPED overlapped_;
  DWORD sequence_ = 0;
  DWORD kind_ = IONone;
  DWORD start_ = 0;  // where the used bytes begin in data_
  DWORD used_ = 0;
  bool listed_ = false;  // in its engine's list of buffers in use
  bool direct_read_ = false;
  WSABUF wsabuf_{};
  BatchBytes batch_;
  // Links of the engine's list of buffers in use.
  CIOCPBuffer* in_use_prev_ = nullptr;
  CIOCPBuffer* in_use_next_ = nullptr;
  friend class CIOCPBufferList;
  BYTE data_[grendam::MAXIMUMPACKAGESIZE];
};

// The buffers that an engine's pool handed out and that were not given back
// yet, linked through the buffers themselves (no allocation per buffer).
// Not locked: the engine's buffer pool lock guards it.
class CIOCPBufferList {
 public:
  void Insert(CIOCPBuffer* buffer);
  // False when `buffer` is not in the list (given back already).
  bool Remove(CIOCPBuffer* buffer);
  // Moves every buffer of the list to `out`; the list is then empty.
  void TakeAll(std::vector<CIOCPBuffer*>* out);

 private:
  CIOCPBuffer* head_ = nullptr;
};
