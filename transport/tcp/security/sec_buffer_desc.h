// A security buffer descriptor with 1 to 4 buffers held inline. A descriptor
// made with free_on_destroy owns the buffers the security package allocated
// into it (output tokens) and releases them with FreeContextBuffer when it
// goes; other descriptors only point at the caller's memory. One thread.
#pragma once

#include <array>

#include "platform/base/types.h"
#include "platform/security/sspi.h"

namespace zyl::tcp {

class CSecBufferDesc {
 public:
  CSecBufferDesc(ULONG count, bool free_on_destroy) : free_on_destroy_(free_on_destroy) {
    desc_.ulVersion = SECBUFFER_VERSION;
    desc_.cBuffers = count;
    desc_.pBuffers = buffers_.data();
  }
  ~CSecBufferDesc() {
    if (!free_on_destroy_) return;
    for (ULONG i = 0; i < desc_.cBuffers; ++i) {
      if (buffers_[i].pvBuffer != nullptr) FreeContextBuffer(buffers_[i].pvBuffer);
    }
  }
  CSecBufferDesc(const CSecBufferDesc&) = delete;
  CSecBufferDesc& operator=(const CSecBufferDesc&) = delete;

  void Set(ULONG index, ULONG type, void* data, ULONG length) {
    buffers_[index] = {length, type, data};
  }
  SecBuffer& operator[](ULONG index) { return buffers_[index]; }
  SecBufferDesc* get() { return &desc_; }

 private:
  std::array<SecBuffer, 4> buffers_{};
  SecBufferDesc desc_{};
  bool free_on_destroy_;
};

}  // namespace zyl::tcp
