// LazyElsmereLink: a module's ElsmereLink, made at the module's first trace
// rather than while the module is being loaded (the diagnosis factory starts
// a thread, and no thread may be started and waited for under the dynamic
// loader's lock). One thread makes the link; a thread that traces meanwhile
// gets no object and skips its line instead of waiting. Once the link was
// made, failed or was closed, Get tries nothing again; Connect does, when
// there is no object.
//
// `open` makes the link: it is called with the ElsmereLink, on one thread at
// a time, and opens it with the module's name and information callback (its
// result is not used: the link's object is the answer). A module closes its
// link where its life ends; a module that may be unloaded makes a
// CloseAtExit in static storage inside `open`, so that it is made together
// with the link and closes it before the diagnosis library loaded then is
// torn down (destructors run in the reverse order of their making).
//
// Each module defines its own instance in its own source file.
//
// Threads: any.
#pragma once

#include <atomic>

#include "common/base/elsmere_link.h"

namespace zyl::diagnosis {

class LazyElsmereLink {
 public:
  LazyElsmereLink() = default;
  LazyElsmereLink(const LazyElsmereLink&) = delete;
  LazyElsmereLink& operator=(const LazyElsmereLink&) = delete;

  // The object, or null; the first call makes the link through `open`.
  template <typename Open>
  CDiagnosisBase* Get(Open&& open) {
    int state = state_.load(std::memory_order_acquire);
    if (state == kUntried && state_.compare_exchange_strong(state, kConnecting, std::memory_order_acq_rel)) {
      open(link_);
      state_.store(kSettled, std::memory_order_release);
    }
    return link_.object();
  }

  // Makes the link through `open` unless it is being made or has an object
  // (so also after a failed or closed link).
  template <typename Open>
  void Connect(Open&& open) {
    int state = state_.load(std::memory_order_acquire);
    do {
      if (state == kConnecting) return;
      if (state == kSettled && link_.object() != nullptr) return;
    } while (!state_.compare_exchange_weak(state, kConnecting, std::memory_order_acq_rel));
    open(link_);
    state_.store(kSettled, std::memory_order_release);
  }

  // Closes the object and gives the library back; later Get calls do not
  // link again. While another thread is making the link it is left to it.
  void Close() {
    int state = state_.load(std::memory_order_acquire);
    do {
      if (state == kConnecting) return;
    } while (!state_.compare_exchange_weak(state, kConnecting, std::memory_order_acq_rel));
    link_.Close();
    state_.store(kSettled, std::memory_order_release);
  }

  // The object, or null; never makes the link.
  CDiagnosisBase* object() const { return link_.object(); }

  // Closes `link` when it is destroyed.
  class CloseAtExit {
   public:
    explicit CloseAtExit(LazyElsmereLink& link) : link_(link) {}
    CloseAtExit(const CloseAtExit&) = delete;
    CloseAtExit& operator=(const CloseAtExit&) = delete;
    ~CloseAtExit() { link_.Close(); }

   private:
    LazyElsmereLink& link_;
  };

 private:
  // kUntried until the first use; kConnecting while one thread makes or
  // closes the link; kSettled once it was made, failed or was closed.
  enum : int { kUntried = 0, kConnecting = 1, kSettled = 2 };
  std::atomic<int> state_{kUntried};
  ElsmereLink link_;
};

}  // namespace zyl::diagnosis
