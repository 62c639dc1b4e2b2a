#include "transport/http/pdu/memory_file.h"

#include <cstdlib>
#include <cstring>

CMemoryFile::CMemoryFile(DWORD growth_step) : growth_step_(growth_step) {}

CMemoryFile::CMemoryFile(BYTE* block, DWORD capacity, DWORD growth_step) : growth_step_(growth_step) {
  Attach(block, capacity, growth_step);
}

CMemoryFile::~CMemoryFile() {
  if (block_ != nullptr) CMemoryFile::Close();
}

BYTE* CMemoryFile::Alloc(DWORD size) { return static_cast<BYTE*>(std::malloc(size)); }

BYTE* CMemoryFile::Realloc(BYTE* block, DWORD size) {
  void* grown = std::realloc(block, size);
  if (grown == nullptr) std::free(block);
  return static_cast<BYTE*>(grown);
}

BYTE* CMemoryFile::CopyBytes(BYTE* destination, const BYTE* source, DWORD count) {
  if (count != 0) std::memmove(destination, source, count);
  return destination;
}

void CMemoryFile::Free(BYTE* block) { std::free(block); }

bool CMemoryFile::GrowFile(DWORD needed) {
  if (capacity_ >= needed) return true;
  if (growth_step_ == 0) return false;
  const uint64_t steps = (static_cast<uint64_t>(needed) - capacity_ + growth_step_ - 1) / growth_step_;
  const uint64_t capacity = capacity_ + steps * growth_step_;
  if (capacity > 0xFFFFFFFFu) return false;
  BYTE* grown = block_ != nullptr ? Realloc(block_, static_cast<DWORD>(capacity))
                                  : Alloc(static_cast<DWORD>(capacity));
  if (grown == nullptr) {
    if (block_ != nullptr) {
      // Realloc released the old block: the file holds none from here on.
      block_ = nullptr;
      position_ = capacity_ = length_ = 0;
    }
    return false;
  }
  block_ = grown;
  capacity_ = static_cast<DWORD>(capacity);
  return true;
}

DWORD CMemoryFile::Seek(int32_t offset, DWORD origin) {
  int64_t base;
  switch (origin) {
    case kBegin: base = 0; break;
    case kCurrent: base = position_; break;
    case kEnd: base = length_; break;
    default: return kSeekError;
  }
  const int64_t target = base + offset;
  if (target < 0 || target >= static_cast<int64_t>(kSeekError)) return kSeekError;
  position_ = static_cast<DWORD>(target);
  return position_;
}

bool CMemoryFile::SetLength(DWORD length) {
  if (length > capacity_ && !GrowFile(length)) return false;
  if (position_ > length) position_ = length;
  length_ = length;
  return true;
}

DWORD CMemoryFile::Read(BYTE* destination, DWORD count) {
  if (count == 0 || position_ >= length_ || block_ == nullptr) return 0;
  DWORD n = length_ - position_;
  if (count < n) n = count;
  CopyBytes(destination, block_ + position_, n);
  position_ += n;
  return n;
}

DWORD CMemoryFile::Write(const BYTE* source, DWORD count) {
  if (count == 0) return 0;
  const uint64_t end = static_cast<uint64_t>(position_) + count;
  if (end > capacity_) GrowFile(end > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(end));
  if (block_ == nullptr || position_ >= capacity_) return 0;
  DWORD n = capacity_ - position_;
  if (count < n) n = count;
  CopyBytes(block_ + position_, source, n);
  position_ += n;
  if (length_ < position_) length_ = position_;
  return n;
}

void CMemoryFile::Close() {
  growth_step_ = position_ = capacity_ = length_ = 0;
  if (block_ != nullptr) Free(block_);
  block_ = nullptr;
}

void CMemoryFile::Attach(BYTE* block, DWORD capacity, DWORD growth_step) {
  block_ = block;
  capacity_ = capacity;
  growth_step_ = growth_step;
  position_ = 0;
  length_ = growth_step == 0 ? capacity : 0;
}

BYTE* CMemoryFile::Detach() {
  BYTE* block = block_;
  block_ = nullptr;
  position_ = capacity_ = length_ = 0;
  return block;
}
