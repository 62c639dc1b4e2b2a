/*
 * Shares one 32-bit number between processes through a named mapping, changed only by atomic
 * operations.
 */
#include "central/info/instance_counter.h"

#include "common/brevant_sec_attributes.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/file_mapping.h"

namespace zyl::ketterly {

// If the mapping or the view fails, m_pValue stays null and Add and Value return 0.
InstanceCounter::InstanceCounter(const WCHAR* name) {
  CBrevantSecAttributes attributes;
  m_hMapping = CreateFileMappingW(INVALID_HANDLE_VALUE, attributes, PAGE_READWRITE, 0, 4, name);
  if (!m_hMapping) return;
  // A new mapping is zero-filled, which is the creator's zeroing.
  m_pValue =
      static_cast<uint32_t*>(MapViewOfFile(m_hMapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 4));
}

InstanceCounter::~InstanceCounter() {
  if (m_pValue) UnmapViewOfFile(m_pValue);
  if (m_hMapping) CloseHandle(m_hMapping);
}

// A negative delta works through unsigned wrap-around: -1 becomes 0xFFFFFFFF, and 3 plus that
// gives 2.
uint32_t InstanceCounter::Add(int32_t delta) {
  if (!m_pValue) return 0;
  return __atomic_add_fetch(m_pValue, static_cast<uint32_t>(delta), __ATOMIC_SEQ_CST);
}

uint32_t InstanceCounter::Value() const {
  return m_pValue ? __atomic_load_n(m_pValue, __ATOMIC_SEQ_CST) : 0;
}

}  // namespace zyl::ketterly
