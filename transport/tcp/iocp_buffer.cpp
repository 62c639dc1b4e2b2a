/*
 * Tracks the used bytes of a buffer as a window in its fixed data area, given by start_ and used_,
 * and links buffers in use into an intrusive list. Appending and receiving grow the window at its
 * end, Flush cuts it at the front, and Compact moves it back to offset 0 when room is needed.
 * PrepareSend describes the window or the batch for a socket call, PrepareRead the room behind the
 * window.
 */
#include "transport/tcp/iocp_buffer.h"

#include <cstring>

#include "transport/tcp/diagnosis_link.h"

const char* IOTypeName(DWORD type) {
  static const char* const kNames[] = {"IOInitialize",     "IORead",
                                       "IOReadCompleted",  "IOWrite",
                                       "IOWriteCompleted", "IOZeroByteRead",
                                       "IOZeroReadCompleted", "IOTransmitFileCompleted",
                                       "IOPostedPackage"};
  // IONone is 0xFFFFFFFF, so it fails this bound and gives "?" instead of indexing past the table.
  return type <= IOPostedPackage ? kNames[type] : "?";
}

CIOCPBuffer::CIOCPBuffer() { Reset(); }

void CIOCPBuffer::Reset() {
  std::memset(&overlapped_, 0, sizeof(overlapped_));
  sequence_ = 0;
  kind_ = IONone;
  start_ = 0;
  used_ = 0;
  direct_read_ = false;
  wsabuf_ = {};
  BatchBytes().swap(batch_);
  // The data area is not cleared: only the used bytes are ever read.
}

DWORD CIOCPBuffer::AddUsed(DWORD n) {
  const DWORD before = used_;
  used_ = (n > Free()) ? grendam::MAXIMUMPACKAGESIZE - start_ : used_ + n;
  return before;
}

bool CIOCPBuffer::AddData(const void* bytes, DWORD n) {
  // Bytes move only when that makes n fit. With a 32000-byte area, start_ 1000 and used_ 30500,
  // Free() is 500: n = 1200 compacts and then fits in 1500, while n = 1600 fails without moving
  // anything.
  if (n > Free() && n <= Free() + start_) Compact();
  if (n > Free() || n > grendam::kMaxPackageLength) return false;
  if (n != 0) std::memcpy(Data() + used_, bytes, n);
  used_ += n;
  return true;
}

bool CIOCPBuffer::Flush(DWORD n) {
  if (n > grendam::MAXIMUMPACKAGESIZE || n > used_) {
    grendam::Trace(1, 1, "ERROR BOOL CIOCPBuffer::Flush(UINT nBytesToRemove)");
    return false;
  }
  used_ -= n;
  start_ = used_ == 0 ? 0 : start_ + n;
  return true;
}

void CIOCPBuffer::Compact() {
  if (start_ == 0) return;
  std::memmove(data_, data_ + start_, used_);
  start_ = 0;
}

void CIOCPBuffer::SetKind(DWORD kind) {
  kind_ = kind;
  // The record is handed to a new operation, so nothing of the previous one may stay in it.
  std::memset(&overlapped_, 0, sizeof(overlapped_));
}

WSABUF* CIOCPBuffer::PrepareSend() {
  wsabuf_.buf = reinterpret_cast<CHAR*>(batch_.empty() ? Data() : batch_.data());
  wsabuf_.len = Used();
  return &wsabuf_;
}

WSABUF* CIOCPBuffer::PrepareRead() {
  Compact();
  wsabuf_.buf = reinterpret_cast<CHAR*>(data_ + used_);
  wsabuf_.len = Free();
  return &wsabuf_;
}

void CIOCPBufferList::Insert(CIOCPBuffer* buffer) {
  buffer->in_use_prev_ = nullptr;
  buffer->in_use_next_ = head_;
  if (head_ != nullptr) head_->in_use_prev_ = buffer;
  head_ = buffer;
  buffer->listed_ = true;
}

bool CIOCPBufferList::Remove(CIOCPBuffer* buffer) {
  if (!buffer->listed_) return false;
  if (buffer->in_use_prev_ != nullptr)
    buffer->in_use_prev_->in_use_next_ = buffer->in_use_next_;
  else
    head_ = buffer->in_use_next_;
  if (buffer->in_use_next_ != nullptr) buffer->in_use_next_->in_use_prev_ = buffer->in_use_prev_;
  buffer->in_use_prev_ = buffer->in_use_next_ = nullptr;
  buffer->listed_ = false;
  return true;
}

void CIOCPBufferList::TakeAll(std::vector<CIOCPBuffer*>* out) {
  while (head_ != nullptr) {
    CIOCPBuffer* buffer = head_;
    Remove(buffer);
    out->push_back(buffer);
  }
}
