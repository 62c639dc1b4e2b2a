// CCheckedMutex: a std::mutex that clang's thread-safety analysis knows as a
// lock, so that the members it guards can say so (ZYL_GUARDED_BY) and the
// compiler checks every access; CCheckedMutexLock holds one for a scope.
//
// Same semantics and cost as std::mutex and std::lock_guard (not recursive;
// any thread). Code that needs the plain mutex (a condition variable) keeps
// std::mutex.
#pragma once

#include <mutex>

#include "common/base/thread_annotations.h"

class ZYL_CAPABILITY("mutex") CCheckedMutex {
 public:
  CCheckedMutex() = default;
  CCheckedMutex(const CCheckedMutex&) = delete;
  CCheckedMutex& operator=(const CCheckedMutex&) = delete;

  void lock() ZYL_ACQUIRE() { mutex_.lock(); }
  void unlock() ZYL_RELEASE() { mutex_.unlock(); }
  bool try_lock() ZYL_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

class ZYL_SCOPED_CAPABILITY CCheckedMutexLock {
 public:
  explicit CCheckedMutexLock(CCheckedMutex& mutex) ZYL_ACQUIRE(mutex) : mutex_(mutex) {
    mutex_.lock();
  }
  ~CCheckedMutexLock() ZYL_RELEASE() { mutex_.unlock(); }
  CCheckedMutexLock(const CCheckedMutexLock&) = delete;
  CCheckedMutexLock& operator=(const CCheckedMutexLock&) = delete;

 private:
  CCheckedMutex& mutex_;
};
