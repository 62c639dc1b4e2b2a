#include "common/list.h"

#include <iterator>
#include <memory>
#include <utility>

namespace zyl {

CList::CList() = default;

CList::~CList() { RemoveAll(); }

template <typename InsertFn>
bool CList::InsertWith(CThreadSafeObject* element, InsertFn insert) {
  LockWriter();
  const std::size_t before = m_list.size();
  try {
    insert();
  } catch (...) {
    UnlockWriter();
    throw;
  }
  const bool grew = m_list.size() > before;
  UnlockWriter();
  if (grew && element != nullptr) element->AddRef();
  return grew;
}

bool CList::Add(CThreadSafeObject* element) {
  return InsertWith(element, [&] { m_list.push_back(element); });
}

bool CList::InsertAfter(Position position, CThreadSafeObject* element) {
  return InsertWith(element, [&] { m_list.insert(std::next(position), element); });
}

bool CList::InsertBefore(Position position, CThreadSafeObject* element) {
  return InsertWith(element, [&] { m_list.insert(position, element); });
}

void CList::Remove(Position position) {
  LockWriter();
  CThreadSafeObject* element = *position;
  m_list.erase(position);
  UnlockWriter();
  if (element != nullptr) element->Release();
}

template <typename RangeFn>
void CList::RemoveWith(RangeFn range) {
  LockWriter();
  std::unique_ptr<CThreadSafeObject*[]> taken;
  std::size_t count = 0;
  try {
    if (!m_list.empty()) taken.reset(new CThreadSafeObject*[m_list.size()]);
  } catch (...) {
    UnlockWriter();
    throw;
  }
  const auto [first, end] = range();
  for (Position it = first; it != end; ++it) taken[count++] = *it;
  m_list.erase(first, end);
  UnlockWriter();
  for (std::size_t i = 0; i < count; ++i) {
    if (taken[i] != nullptr) taken[i]->Release();
  }
}

void CList::Remove(Position first, Position end) {
  RemoveWith([&] { return std::pair(first, end); });
}

void CList::RemoveAll() {
  RemoveWith([&] { return std::pair(m_list.begin(), m_list.end()); });
}

CThreadSafeObject* CList::GetFirst(Position& position) {
  LockReader();
  position = m_list.begin();
  CThreadSafeObject* element = nullptr;
  if (position != m_list.end()) {
    element = *position;
    if (element != nullptr) element->AddRef();
  }
  UnlockReader();
  return element;
}

CThreadSafeObject* CList::GetLast(Position& position) {
  LockReader();
  CThreadSafeObject* element = nullptr;
  if (!m_list.empty()) {
    position = std::prev(m_list.end());
    element = *position;
  }
  UnlockReader();
  if (element != nullptr) element->AddRef();
  return element;
}

CThreadSafeObject* CList::GetNext(Position& position) {
  LockReader();
  CThreadSafeObject* element = nullptr;
  if (position != m_list.end()) {
    ++position;
    if (position != m_list.end()) element = *position;
  }
  UnlockReader();
  if (element != nullptr) element->AddRef();
  return element;
}

CThreadSafeObject* CList::GetPrevious(Position& position) {
  LockReader();
  CThreadSafeObject* element = nullptr;
  if (position != m_list.begin()) {
    --position;
    element = *position;
  }
  UnlockReader();
  if (element != nullptr) element->AddRef();
  return element;
}

std::uint64_t CList::GetSize() const {
  LockReader();
  const std::uint64_t size = m_list.size();
  UnlockReader();
  return size;
}

}  // namespace zyl
