// zyl::CList: a list of shared objects used by several threads at once.
//
// The list is itself a zyl::CThreadSafeObject (count 1 at creation, deleted by
// the last Release) and guards its node chain with the inherited
// reader/writer lock: changes under the writer lock, reads under the reader
// lock. It owns one reference on every element: added when the element
// enters, given back when it leaves (any removal, or destruction). Elements
// are released outside the lock, so an element's destructor may use the list.
// Elements handed out by GetFirst/GetLast/GetNext/GetPrevious carry an added
// reference that the caller gives back with Release.
//
// Positions are iterators that the caller keeps between calls; the list does
// not protect them: a position stays usable only while its element stays in
// the list (walkers that race with removers hold LockReader around the walk).
#pragma once

#include <cstdint>
#include <list>

#include "common/thread_safe_object.h"

namespace zyl {

class CList : public CThreadSafeObject {
 public:
  using Position = std::list<CThreadSafeObject*>::iterator;

  CList();
  ~CList() override;

  // True when the list grew; the element then got one reference.
  bool Add(CThreadSafeObject* element);
  bool InsertAfter(Position position, CThreadSafeObject* element);
  bool InsertBefore(Position position, CThreadSafeObject* element);

  void Remove(Position position);
  // From `first` up to, not including, `end`.
  void Remove(Position first, Position end);
  void RemoveAll();

  CThreadSafeObject* GetFirst(Position& position);
  CThreadSafeObject* GetLast(Position& position);
  CThreadSafeObject* GetNext(Position& position);
  CThreadSafeObject* GetPrevious(Position& position);

  std::uint64_t GetSize() const;
  bool IsEmpty() const { return GetSize() == 0; }

 private:
  template <typename InsertFn>
  bool InsertWith(CThreadSafeObject* element, InsertFn insert);
  // Takes the elements of the range `range()` gives (asked under the writer
  // lock) out of the chain, then releases them outside the lock.
  template <typename RangeFn>
  void RemoveWith(RangeFn range);

  std::list<CThreadSafeObject*> m_list;
};

}  // namespace zyl
