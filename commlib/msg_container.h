// CMsgContainer: a growable array of CContObject pointers, optionally kept in
// ascending order for binary search.
//
// Items derive from CContObject, whose virtual Compare/CompareEx order them
// (negative: before, 0: equal, positive: after). A sorted container keeps no
// two equal items. The array grows and shrinks in whole steps (the first
// constructor argument, at least 1). When the container owns its items (the
// default, SetDeleteOnDestruction) it deletes them as they are removed and
// when it ends; GetAndRemove hands an item back only when it does not own
// them. Between StartRemove and EndRemove removed slots stay empty and are
// compacted once at the end.
//
// Threads: every operation takes the container's critical section for its
// whole duration; a caller may hold Lock/Unlock over several operations (the
// lock is recursive). The items' comparison functions run under that lock.
// The container cannot be copied: two containers never share an array.
#pragma once

#include "commlib/cont_object.h"
#include "platform/base/types.h"
#include "platform/thread/critical_section.h"

class CMsgContainer {
 public:
  CMsgContainer();
  explicit CMsgContainer(int step);
  CMsgContainer(int step, BOOL sorted);
  virtual ~CMsgContainer();
  CMsgContainer(const CMsgContainer&) = delete;
  CMsgContainer& operator=(const CMsgContainer&) = delete;

  // Order of two element slots through CContObject::CompareEx with the sort
  // type; an empty slot orders after every object.
  virtual int CompareEx(CContObject* const* a, CContObject* const* b);
  // The same through CContObject::Compare, for qsort-style callers.
  static int Compare(const void* a, const void* b);

  // Appends (unsorted) or inserts in order (sorted). 0 for a null object, no
  // memory, or (sorted) an equal object already held; *index receives the
  // position.
  BOOL Add(CContObject* object, int* index);
  BOOL Add(CContObject* object);
  // Unsorted only: inserts before the item at `index` (0 to count - 1).
  BOOL AddAt(CContObject* object, int index);
  // Sorted only: removes the item equal to `object` (deleted when owned).
  BOOL Remove(CContObject* object, int* index);
  BOOL Remove(CContObject* object);
  // Removes `n` items from `index` on (deleted when owned).
  BOOL RemoveAt(int index, int n = 1);
  void RemoveAll();
  // A removal phase: removed slots stay empty until EndRemove compacts them.
  void StartRemove();
  void EndRemove();
  // Takes the item at `index` out and returns it; null when the container
  // owns its items or the index is out of range.
  CContObject* GetAndRemove(int index);
  // Sorted only: the item equal to `object`, or null; *index receives the
  // position examined last.
  CContObject* Find(CContObject* object);
  CContObject* Find(CContObject* object, int* index);
  CContObject* GetAt(int index);
  CContObject* operator[](int index);

  // Sorts all items: merge sort (stable) when `merge_sort`, else quick sort.
  void SortPointers(BOOL merge_sort);
  // 0 when the flag does not change; switching to sorted sorts the items.
  BOOL SetSorted(BOOL sorted, BOOL merge_sort);
  // Reverses the order of the items.
  void SwapList();
  void SetSortType(int sort_type);
  int GetSortType();
  void SetDeleteOnDestruction(BOOL owns_items);

  int GetCount();
  BOOL IsEmpty();
  // Statistics: comparisons since the last Add, AddAt or Remove by object;
  // exchanges made by the quick sort and SwapList.
  DWORD GetCompares();
  DWORD GetExchanges();
  // Slots allocated.
  int GetCapacity();

  void Lock();
  void Unlock();

 protected:
  BOOL InsertSorted(CContObject* object, int* index);
  BOOL BinarySearch(CContObject* object, int* index);
  BOOL CheckAtGrow(int n);
  BOOL CheckAtShrink();
  void MergeSort(int first, int last);
  void QuickSort(int first, int last);

 private:
  void Init(int step, BOOL sorted);
  void Exit();
  int Order(CContObject* a, CContObject* b);
  BOOL Reallocate(int capacity);
  // Puts `object` into slot `at` (0..count), moving the later items up; the
  // caller has made room.
  void InsertAt(CContObject* object, int at);
  void Release(CContObject* object);

  DWORD comparisons_ = 0;
  DWORD exchanges_ = 0;
  int count_ = 0;
  CContObject** array_ = nullptr;
  BOOL delete_items_ = TRUE;
  CRITICAL_SECTION lock_;
  CContObject** merge_buffer_ = nullptr;
  int sort_type_ = 0;
  int capacity_ = 0;
  int step_ = 100;
  BOOL sorted_ = TRUE;
  BOOL compact_now_ = TRUE;
  int pending_count_ = 0;
};
