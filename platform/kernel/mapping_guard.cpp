/*
 * Keeps a fixed table of guarded address ranges and a process-wide SIGBUS handler that looks the
 * faulting address up in it. Guarding claims a slot and publishes its range, and unguarding clears
 * it again. The handler may interrupt any thread, so it reads the slots through atomics and takes
 * no lock. A fault inside a range gets zero pages mapped over it; others are passed on.
 */
#include "platform/kernel/mapping_guard.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace zyl::platform {
namespace {

// `claimed` settles which writer owns the slot, while a non-zero `begin` tells readers that the
// range is complete.
struct Slot {
  std::atomic<uintptr_t> begin{0};  // 0: free
  std::atomic<uintptr_t> end{0};
  std::atomic<uint32_t> damaged{0};
  std::atomic<uint32_t> claimed{0};
};

Slot g_slots[kMaxGuardedViews];
std::atomic<size_t> g_high{0};  // slots at and above are unused
struct sigaction g_previous;
std::once_flag g_installed;

void OnBus(int sig, siginfo_t* info, void* context) {
  if (RepairSharedViewFault(info)) return;
  if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
    g_previous.sa_sigaction(sig, info, context);
    return;
  }
  // A previous SIG_IGN falls through to the default action: returning with the access still
  // failing would only fault again.
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
    return;
  }
  // Default action: the faulting access is repeated and ends the process.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGBUS, &dfl, nullptr);
}

void Install() {
  struct sigaction action {};
  action.sa_sigaction = &OnBus;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, &g_previous);
}

}  // namespace

void GuardSharedView(void* base, size_t length) {
  if (base == nullptr || length == 0) return;
  std::call_once(g_installed, Install);
  for (size_t i = 0; i < kMaxGuardedViews; ++i) {
    uint32_t expected = 0;
    if (!g_slots[i].claimed.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) continue;
    Slot& s = g_slots[i];
    s.damaged.store(0, std::memory_order_relaxed);
    // `end` and `damaged` are stored before the release store of `begin`, so a reader that sees
    // the new begin also sees what belongs to it.
    s.end.store(reinterpret_cast<uintptr_t>(base) + length, std::memory_order_relaxed);
    s.begin.store(reinterpret_cast<uintptr_t>(base), std::memory_order_release);
    size_t high = g_high.load(std::memory_order_relaxed);
    // Raises the mark to i + 1 unless it is there already; a failed exchange reloads `high`. The
    // mark is never lowered.
    while (high < i + 1 && !g_high.compare_exchange_weak(high, i + 1, std::memory_order_acq_rel)) {
    }
    return;
  }
}

void UnguardSharedView(void* base) {
  const auto b = reinterpret_cast<uintptr_t>(base);
  const size_t high = g_high.load(std::memory_order_acquire);
  for (size_t i = 0; i < high; ++i) {
    Slot& s = g_slots[i];
    if (s.begin.load(std::memory_order_acquire) != b) continue;
    // `begin` is cleared before the slot is given up. The other way round, a new owner could
    // publish its range and have it wiped by this store.
    s.begin.store(0, std::memory_order_release);
    s.claimed.store(0, std::memory_order_release);
    return;
  }
}

bool SharedViewDamaged(const void* base) {
  const auto b = reinterpret_cast<uintptr_t>(base);
  const size_t high = g_high.load(std::memory_order_acquire);
  for (size_t i = 0; i < high; ++i) {
    if (g_slots[i].begin.load(std::memory_order_acquire) == b)
      return g_slots[i].damaged.load(std::memory_order_acquire) != 0;
  }
  return false;
}

bool RepairSharedViewFault(const siginfo_t* info) {
  if (info == nullptr || info->si_signo != SIGBUS) return false;
  const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  const size_t high = g_high.load(std::memory_order_acquire);
  for (size_t i = 0; i < high; ++i) {
    Slot& s = g_slots[i];
    const uintptr_t begin = s.begin.load(std::memory_order_acquire);
    const uintptr_t end = s.end.load(std::memory_order_acquire);
    if (begin == 0 || address < begin || address >= end) continue;
    // With 4096-byte pages, a fault at 0x12345 in a view ending at 0x15000 replaces 0x12000 to
    // 0x15000; the pages below keep their shared content.
    const uintptr_t page = address & ~static_cast<uintptr_t>(getpagesize() - 1);
    // mmap is a plain system call: safe in a signal handler.
    void* fresh = mmap(reinterpret_cast<void*>(page), end - page, PROT_READ | PROT_WRITE,
                       MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (fresh == MAP_FAILED) return false;
    s.damaged.store(1, std::memory_order_release);
    return true;
  }
  return false;
}

}  // namespace zyl::platform
