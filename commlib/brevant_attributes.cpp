/*
 * Builds a heap block around a descriptor detached from a temporary attributes object, and tears
 * both down again. The two parts come from different allocators, so the block must go through the
 * delete function here.
 */
#include "commlib/brevant_attributes.h"

#include <new>

#include "common/brevant_sec_attributes.h"
#include "platform/base/memory.h"

extern "C" SECURITY_ATTRIBUTES* GetBrevantSecurityAttributes() {
  auto* block = new (std::nothrow) SECURITY_ATTRIBUTES{};
  if (block == nullptr) return nullptr;
  zyl::CBrevantSecAttributes attributes;
  block->nLength = attributes.nLength;
  block->bInheritHandle = attributes.bInheritHandle;
  // The block owns the descriptor from here on.
  block->lpSecurityDescriptor = attributes.DetachSecurityDescriptor();
  return block;
}

extern "C" void DeleteBrevantSecurityAttributes(SECURITY_ATTRIBUTES* attributes) {
  if (attributes == nullptr) return;
  // The descriptor goes first, while the block holding its pointer still exists.
  if (attributes->lpSecurityDescriptor != nullptr) LocalFree(attributes->lpSecurityDescriptor);
  delete attributes;
}
