/*
 * Keeps pointers to CContObject items in one array that grows and shrinks in multiples of step_,
 * guarded by a critical section. A sorted container places and finds items by binary search and
 * refuses one that compares equal to an item it finds; an unsorted one appends. Between
 * StartRemove and EndRemove, Remove and RemoveAt only empty their slots, and EndRemove closes all
 * the gaps in one pass. The private helpers take no lock themselves and rely on the public method
 * that calls them to hold it.
 */
#include "commlib/msg_container.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/thread/critical_section.h"

using zyl::platform::CriticalSectionGuard;

CMsgContainer::CMsgContainer() { Init(100, TRUE); }

CMsgContainer::CMsgContainer(int step) { Init(step, TRUE); }

CMsgContainer::CMsgContainer(int step, BOOL sorted) { Init(step, sorted); }

CMsgContainer::~CMsgContainer() { Exit(); }

void CMsgContainer::Init(int step, BOOL sorted) {
  InitializeCriticalSection(&lock_);
  // At least 1, because CheckAtGrow and CheckAtShrink divide by step_.
  step_ = std::max(step, 1);
  sorted_ = sorted;
  array_ = new (std::nothrow) CContObject*[step_];
  capacity_ = array_ ? step_ : 0;
}

// Takes no lock, so no other thread may use the container once destruction starts. Emptied slots
// do no harm here, since deleting null does nothing.
void CMsgContainer::Exit() {
  sorted_ = FALSE;
  if (delete_items_)
    for (int i = 0; i < count_; ++i) delete array_[i];
  delete[] array_;
  array_ = nullptr;
  count_ = 0;
  DeleteCriticalSection(&lock_);
}

// Null sorts after any object and equals another null, so a sort moves emptied slots to the end.
int CMsgContainer::CompareEx(CContObject* const* a, CContObject* const* b) {
  if (*a && *b) return (*a)->CompareEx(*b, sort_type_);
  if (*a) return -1;
  if (*b) return 1;
  return 0;
}

int CMsgContainer::Compare(const void* a, const void* b) {
  const CContObject* x = *static_cast<CContObject* const*>(a);
  const CContObject* y = *static_cast<CContObject* const*>(b);
  if (x && y) return x->Compare(y);
  if (x) return -1;
  if (y) return 1;
  return 0;
}

int CMsgContainer::Order(CContObject* a, CContObject* b) {
  ++comparisons_;
  return CompareEx(&a, &b);
}

void CMsgContainer::Release(CContObject* object) {
  if (delete_items_) delete object;
}

BOOL CMsgContainer::Reallocate(int capacity) {
  CContObject** fresh = new (std::nothrow) CContObject*[capacity];
  if (!fresh) return FALSE;
  if (count_) std::memcpy(fresh, array_, sizeof(CContObject*) * count_);
  delete[] array_;
  array_ = fresh;
  capacity_ = capacity;
  return TRUE;
}

void CMsgContainer::InsertAt(CContObject* object, int at) {
  std::memmove(array_ + at + 1, array_ + at, sizeof(CContObject*) * (count_ - at));
  array_[at] = object;
  ++count_;
  if (!compact_now_) ++pending_count_;
}

BOOL CMsgContainer::CheckAtGrow(int n) {
  if (static_cast<long long>(count_) + n <= capacity_) return TRUE;
  // Rounds up to a multiple of step_ above the need: with step 100, 100 items plus 1 give (101 /
  // 100 + 1) * 100 = 200. The 64-bit arithmetic keeps the limit test below meaningful.
  const long long target = ((static_cast<long long>(count_) + n) / step_ + 1) * step_;
  if (target > 0x7FFFFFFF) return FALSE;
  return Reallocate(static_cast<int>(target));
}

// Leaves spare room so that adding and removing around a boundary does not reallocate each time:
// with step 100, a capacity of 200 stays at 100 items and drops to 100 at 99. If it fails, the
// larger array stays in use.
BOOL CMsgContainer::CheckAtShrink() {
  const long long target = (static_cast<long long>(count_) / step_ + 1) * step_;
  if (capacity_ <= target) return TRUE;
  return Reallocate(static_cast<int>(target));
}

// When sorted_, halves a range of n slots that starts at lower. On a miss, index holds the last
// slot probed, which lies next to the place where the object belongs; InsertSorted relies on that.
BOOL CMsgContainer::BinarySearch(CContObject* object, int* index) {
  *index = 0;
  if (!sorted_) {
    for (int i = 0; i < count_; ++i) {
      if (Order(object, array_[i]) == 0) {
        *index = i;
        return TRUE;
      }
    }
    return FALSE;
  }
  int lower = 0, upper = count_ - 1, n = count_;
  while (lower <= upper) {
    const int half = n / 2;
    if (half == 0) {
      if (n == 0) return FALSE;
      *index = lower;
      return Order(object, array_[lower]) == 0;
    }
    // An even range probes left of its centre, so 4 slots leave 1 below and 2 above; an odd range
    // leaves half on each side. The updates of n below must follow this split.
    const int middle = (n & 1) ? lower + half : lower + half - 1;
    *index = middle;
    const int order = Order(object, array_[middle]);
    if (order == 0) return TRUE;
    if (order < 0) {
      upper = middle - 1;
      n = (n & 1) ? half : half - 1;
    } else {
      lower = middle + 1;
      n = half;
    }
  }
  return FALSE;
}

BOOL CMsgContainer::InsertSorted(CContObject* object, int* index) {
  int last = 0;
  if (BinarySearch(object, &last)) {
    *index = last;
    return FALSE;
  }
  // Inserting 25 into 10, 20, 30, 40 probes 20, then 30, so last is 2; the scan of slots 1 to 3
  // stops at 30 and the object goes to slot 2. If no neighbour is greater, it goes to end.
  const int begin = std::max(last - 1, 0);
  const int end = std::min(count_, last + 2);
  int at = end;
  for (int i = begin; i < end; ++i) {
    if (Order(object, array_[i]) < 0) {
      at = i;
      break;
    }
  }
  InsertAt(object, at);
  *index = at;
  return TRUE;
}

// When an equal item is already held in a sorted container, the result is FALSE, index receives
// that item's slot and the new object stays with the caller. The early refusals leave index
// untouched.
BOOL CMsgContainer::Add(CContObject* object, int* index) {
  CriticalSectionGuard guard(&lock_);
  comparisons_ = 0;
  int at = 0;
  if (!object || !array_ || !CheckAtGrow(1)) return FALSE;
  BOOL added;
  if (sorted_) {
    added = InsertSorted(object, &at);
  } else {
    at = count_;
    InsertAt(object, at);
    added = TRUE;
  }
  if (index) *index = at;
  return added;
}

BOOL CMsgContainer::Add(CContObject* object) { return Add(object, nullptr); }

BOOL CMsgContainer::AddAt(CContObject* object, int index) {
  CriticalSectionGuard guard(&lock_);
  comparisons_ = 0;
  // The index must name an existing slot, so this cannot append. A sorted container refuses,
  // because a place chosen by the caller could break its order.
  if (!object || !array_ || sorted_ || index < 0 || index >= count_) return FALSE;
  if (!CheckAtGrow(1)) return FALSE;
  InsertAt(object, index);
  return TRUE;
}

BOOL CMsgContainer::Remove(CContObject* object, int* index) {
  CriticalSectionGuard guard(&lock_);
  comparisons_ = 0;
  if (!object || !array_ || !sorted_) return FALSE;
  int at = 0;
  if (!BinarySearch(object, &at)) return FALSE;
  if (index) *index = at;
  CContObject* found = array_[at];
  if (compact_now_) {
    std::memmove(array_ + at, array_ + at + 1, sizeof(CContObject*) * (count_ - at - 1));
    --count_;
  } else {
    // During a removal phase the slot is only emptied: count_ and the later indexes stay as they
    // are until EndRemove.
    array_[at] = nullptr;
    --pending_count_;
  }
  Release(found);
  CheckAtShrink();
  return TRUE;
}

BOOL CMsgContainer::Remove(CContObject* object) { return Remove(object, nullptr); }

BOOL CMsgContainer::RemoveAt(int index, int n) {
  CriticalSectionGuard guard(&lock_);
  if (index < 0 || n < 0 || static_cast<long long>(index) + n > count_) return FALSE;
  for (int i = index; i < index + n; ++i) {
    if (!array_[i]) continue;  // already removed in this phase
    Release(array_[i]);
    array_[i] = nullptr;
    if (!compact_now_) --pending_count_;
  }
  if (compact_now_) {
    std::memmove(array_ + index, array_ + index + n, sizeof(CContObject*) * (count_ - index - n));
    count_ -= n;
  }
  CheckAtShrink();
  return TRUE;
}

void CMsgContainer::RemoveAll() {
  CriticalSectionGuard guard(&lock_);
  for (int i = 0; i < count_; ++i) {
    Release(array_[i]);
    array_[i] = nullptr;
  }
  count_ = 0;
  pending_count_ = 0;
  CheckAtShrink();
}

void CMsgContainer::StartRemove() {
  CriticalSectionGuard guard(&lock_);
  compact_now_ = FALSE;
  pending_count_ = count_;
}

void CMsgContainer::EndRemove() {
  CriticalSectionGuard guard(&lock_);
  if (compact_now_) return;
  compact_now_ = TRUE;
  // The survivors are counted as they are copied, so the count always
  // matches the items held.
  int kept = 0;
  for (int i = 0; i < count_; ++i)
    if (array_[i]) ++kept;
  const long long target = (static_cast<long long>(kept) / step_ + 1) * step_;
  CContObject** fresh = new (std::nothrow) CContObject*[target];
  if (fresh) {
    int j = 0;
    for (int i = 0; i < count_; ++i)
      if (array_[i]) fresh[j++] = array_[i];
    delete[] array_;
    array_ = fresh;
    capacity_ = static_cast<int>(target);
  } else {
    // No memory for a new array: compact in place.
    int j = 0;
    // j never passes i, so no pointer is overwritten before it has been moved.
    for (int i = 0; i < count_; ++i)
      if (array_[i]) array_[j++] = array_[i];
  }
  count_ = kept;
  pending_count_ = kept;
}

// Hands the object over to the caller, so it refuses while the container owns its items. The gap
// is closed at once, even in a removal phase, which shifts the later indexes.
CContObject* CMsgContainer::GetAndRemove(int index) {
  CriticalSectionGuard guard(&lock_);
  if (delete_items_ || index < 0 || index >= count_ || !array_[index]) return nullptr;
  CContObject* object = array_[index];
  std::memmove(array_ + index, array_ + index + 1, sizeof(CContObject*) * (count_ - index - 1));
  --count_;
  if (!compact_now_) --pending_count_;
  return object;
}

CContObject* CMsgContainer::Find(CContObject* object) {
  int index = 0;
  return Find(object, &index);
}

CContObject* CMsgContainer::Find(CContObject* object, int* index) {
  CriticalSectionGuard guard(&lock_);
  int at = 0;
  CContObject* found = nullptr;
  if (object && array_ && sorted_ && BinarySearch(object, &at)) found = array_[at];
  if (index) *index = at;
  return found;
}

CContObject* CMsgContainer::GetAt(int index) {
  CriticalSectionGuard guard(&lock_);
  return index >= 0 && index < count_ ? array_[index] : nullptr;
}

CContObject* CMsgContainer::operator[](int index) { return GetAt(index); }

void CMsgContainer::MergeSort(int first, int last) {
  if (last <= first) return;
  const int middle = (first + last) / 2;
  MergeSort(first, middle);
  MergeSort(middle + 1, last);
  CContObject** buffer = merge_buffer_;
  for (int i = first; i <= middle; ++i) buffer[i] = array_[i];
  // The right half is copied in reverse, so the largest items meet in the middle and stop either
  // side from running over without a bounds test: 3, 8 and 5, 9 become 3, 8, 9, 5. Equal items are
  // taken from the right, so the sort is not stable.
  for (int j = middle + 1; j <= last; ++j) buffer[last + middle + 1 - j] = array_[j];
  int i = first, j = last;
  for (int k = first; k <= last; ++k)
    array_[k] = Order(buffer[i], buffer[j]) < 0 ? buffer[i++] : buffer[j--];
}

void CMsgContainer::QuickSort(int first, int last) {
  // Recurses into the smaller side and loops over the larger one, so the
  // stack stays logarithmic even for input that is already in order.
  while (first < last) {
    // Slots first to store - 1 hold the items below the pivot, and the last swap puts the pivot at
    // store, its final place: 5, 2, 8, 4 becomes 2, 4, 8, 5.
    CContObject* pivot = array_[last];
    int store = first;
    for (int i = first; i < last; ++i) {
      if (Order(array_[i], pivot) < 0) {
        if (i != store) {
          std::swap(array_[i], array_[store]);
          ++exchanges_;
        }
        ++store;
      }
    }
    if (store != last) {
      std::swap(array_[store], array_[last]);
      ++exchanges_;
    }
    if (store - first < last - store) {
      QuickSort(first, store - 1);
      first = store + 1;
    } else {
      QuickSort(store + 1, last);
      last = store - 1;
    }
  }
}

void CMsgContainer::SortPointers(BOOL merge_sort) {
  CriticalSectionGuard guard(&lock_);
  if (count_ < 2) return;
  if (merge_sort) {
    merge_buffer_ = new (std::nothrow) CContObject*[count_];
    if (!merge_buffer_) {
      QuickSort(0, count_ - 1);
      return;
    }
    MergeSort(0, count_ - 1);
    delete[] merge_buffer_;
    merge_buffer_ = nullptr;
  } else {
    QuickSort(0, count_ - 1);
  }
}

BOOL CMsgContainer::SetSorted(BOOL sorted, BOOL merge_sort) {
  CriticalSectionGuard guard(&lock_);
  // The negations make any nonzero BOOL count as TRUE. FALSE means the mode was already set and
  // nothing was sorted.
  if (!sorted == !sorted_) return FALSE;
  sorted_ = sorted;
  if (sorted_) SortPointers(merge_sort);
  return TRUE;
}

void CMsgContainer::SwapList() {
  CriticalSectionGuard guard(&lock_);
  for (int i = 0, j = count_ - 1; i < j; ++i, --j) {
    if (array_[i] && array_[j]) {
      std::swap(array_[i], array_[j]);
      ++exchanges_;
    }
  }
}

// Moves no items: the new type applies from the next comparison on, and the order changes when
// SortPointers or SetSorted sorts.
void CMsgContainer::SetSortType(int sort_type) {
  CriticalSectionGuard guard(&lock_);
  sort_type_ = sort_type;
}

int CMsgContainer::GetSortType() {
  CriticalSectionGuard guard(&lock_);
  return sort_type_;
}

// The flag also governs Remove, RemoveAt and RemoveAll, and while it is set GetAndRemove returns
// null.
void CMsgContainer::SetDeleteOnDestruction(BOOL owns_items) {
  CriticalSectionGuard guard(&lock_);
  delete_items_ = owns_items;
}

// Counts slots, so emptied ones are included until EndRemove.
int CMsgContainer::GetCount() {
  CriticalSectionGuard guard(&lock_);
  return count_;
}

BOOL CMsgContainer::IsEmpty() { return GetCount() == 0; }

// Counts from the last Add, AddAt or Remove, which reset it; Find and the sorts add to it.
DWORD CMsgContainer::GetCompares() {
  CriticalSectionGuard guard(&lock_);
  return comparisons_;
}

DWORD CMsgContainer::GetExchanges() {
  CriticalSectionGuard guard(&lock_);
  return exchanges_;
}

int CMsgContainer::GetCapacity() {
  CriticalSectionGuard guard(&lock_);
  return capacity_;
}

// A critical section is recursive, so the holder can go on calling the other methods; each Lock
// needs its own Unlock on the same thread.
void CMsgContainer::Lock() { EnterCriticalSection(&lock_); }

void CMsgContainer::Unlock() { LeaveCriticalSection(&lock_); }
