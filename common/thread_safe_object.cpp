#include "common/thread_safe_object.h"

#include "common/zyl_alloc.h"
#include "platform/thread/interlocked.h"

namespace zyl {

CThreadSafeObject::CThreadSafeObject() : m_refCount(1) { m_lock.Initialize(nullptr, nullptr); }

CThreadSafeObject::~CThreadSafeObject() = default;

ULONG CThreadSafeObject::AddRef() const {
  return static_cast<ULONG>(InterlockedIncrement(&m_refCount));
}

ULONG CThreadSafeObject::Release() const {
  const ULONG count = static_cast<ULONG>(InterlockedDecrement(&m_refCount));
  if (count == 0) delete this;
  return count;
}

void* CThreadSafeObject::operator new(std::size_t bytes) {
  void* block = nullptr;
  ZylAlloc(bytes, &block);
  return block;
}

void* CThreadSafeObject::operator new[](std::size_t bytes) {
  void* block = nullptr;
  ZylAlloc(bytes, &block);
  return block;
}

void CThreadSafeObject::operator delete(void* block) noexcept { ZylFree(block); }

void CThreadSafeObject::operator delete[](void* block) noexcept { ZylFree(block); }

}  // namespace zyl
