// Owner of one process-heap buffer handed out by CBCryptApi (sealed output or
// opened data): wipes and frees it when it goes. Move-only; not thread-safe.
#pragma once

#include <string.h>

#include <utility>

#include "common/security/bcrypt_api.h"
#include "platform/base/types.h"

namespace zyl::tcp {

class HeapBuffer {
 public:
  HeapBuffer() = default;
  ~HeapBuffer() { Reset(); }
  HeapBuffer(HeapBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  HeapBuffer& operator=(HeapBuffer&& other) noexcept {
    if (this != &other) {
      Reset();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  HeapBuffer(const HeapBuffer&) = delete;
  HeapBuffer& operator=(const HeapBuffer&) = delete;

  const BYTE* data() const { return data_; }
  BYTE* data() { return data_; }
  DWORD size() const { return size_; }
  bool empty() const { return data_ == nullptr; }

  // Takes ownership of a buffer of the process heap.
  void Adopt(BYTE* data, DWORD size) {
    Reset();
    data_ = data;
    size_ = size;
  }
  // Keeps the first `size` bytes; the rest is wiped.
  void Shrink(DWORD size) {
    if (size >= size_) return;
    explicit_bzero(data_ + size, size_ - size);
    size_ = size;
  }
  void Reset() {
    CBCryptApi::FreeBuffer(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }

 private:
  BYTE* data_ = nullptr;
  DWORD size_ = 0;
};

}  // namespace zyl::tcp
