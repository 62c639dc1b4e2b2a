// Interlocked operations on 32-bit, 64-bit and pointer-sized variables.
//
// All are full barriers (sequentially consistent), as documented for the
// plain forms on Windows. Increment/Decrement return the new value; Exchange,
// ExchangeAdd, CompareExchange, Or and And return the value held before.
// Header-only; any thread may call them on any naturally aligned variable.
#pragma once

#include "platform/base/types.h"

// The addition and the reading of its result are one step, so two threads incrementing from 0 get
// 1 and 2, never the same value.
inline LONG InterlockedIncrement(volatile LONG* target) {
  return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}
// When two threads drop a count from 2, exactly one of them gets 0, which lets that one do the
// final clean-up.
inline LONG InterlockedDecrement(volatile LONG* target) {
  return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(volatile LONG* target, LONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
// Returns the old value, unlike InterlockedAdd: adding 3 to 5 returns 5 here and 8 there.
inline LONG InterlockedExchangeAdd(volatile LONG* target, LONG value) {
  return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAdd(volatile LONG* target, LONG value) {
  return __atomic_add_fetch(target, value, __ATOMIC_SEQ_CST);
}
// The store took place exactly when the result equals the comparand passed in. With comparand 7
// and exchange 9, a target of 7 becomes 9 and 7 is returned; a target of 8 stays and 8 is
// returned.
inline LONG InterlockedCompareExchange(volatile LONG* target, LONG exchange, LONG comparand) {
  // On a mismatch the built-in writes the value it found into comparand; on a match comparand
  // already equals the old value. The false asks for the strong form: a spurious failure would
  // return the comparand and look like success.
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}
// The old value shows whether a bit was already set: 4 or-ed with 1 stores 5 and returns 4.
inline LONG InterlockedOr(volatile LONG* target, LONG value) {
  return __atomic_fetch_or(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAnd(volatile LONG* target, LONG value) {
  return __atomic_fetch_and(target, value, __ATOMIC_SEQ_CST);
}
// Returns the value before the change, as Or and And do.
inline LONG InterlockedXor(volatile LONG* target, LONG value) {
  return __atomic_fetch_xor(target, value, __ATOMIC_SEQ_CST);
}

inline LONG64 InterlockedIncrement64(volatile LONG64* target) {
  return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedDecrement64(volatile LONG64* target) {
  return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedExchange64(volatile LONG64* target, LONG64 value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedExchangeAdd64(volatile LONG64* target, LONG64 value) {
  return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedAdd64(volatile LONG64* target, LONG64 value) {
  return __atomic_add_fetch(target, value, __ATOMIC_SEQ_CST);
}
// Reports the outcome through the returned old value, just as the 32-bit form does.
inline LONG64 InterlockedCompareExchange64(volatile LONG64* target, LONG64 exchange,
                                           LONG64 comparand) {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}
inline LONG64 InterlockedOr64(volatile LONG64* target, LONG64 value) {
  return __atomic_fetch_or(target, value, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedAnd64(volatile LONG64* target, LONG64 value) {
  return __atomic_fetch_and(target, value, __ATOMIC_SEQ_CST);
}

// Swapping in null hands the old pointer to one caller only, even when several threads try at
// once.
inline PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
// Compares the addresses, not what they point to. With a null comparand it installs a pointer only
// if none is there yet, and a non-null result is the one that came first.
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* target, PVOID exchange,
                                               PVOID comparand) {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}
