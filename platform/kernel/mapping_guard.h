// Survival of views of files that other processes may shorten.
//
// A named object's file (the record of an event or mutex, a named mapping's
// data, the registry's notification page) is writable by every member of
// the product group. A member that shortens it would otherwise kill every
// process touching the lost pages with SIGBUS. A guarded view instead turns
// such a fault into a repair: the view from the faulting page to its end is
// replaced by private zero pages, the access is repeated and succeeds, and
// the view is marked damaged. The process keeps running; what it writes
// there no longer reaches the other processes (the object is cut off for
// it), which is what a member that destroyed the shared file can achieve.
//
// A SIGBUS that is not in a guarded view goes to the handler that was
// installed before (or ends the process as by default). A crash handler
// installed later calls RepairSharedViewFault first.
//
// Threads: any thread; the table is lock-free so that the signal handler can
// read it. At most kMaxGuardedViews views are guarded at once; views beyond
// that work unguarded.
#pragma once

#include <signal.h>

#include <cstddef>

namespace zyl::platform {

inline constexpr size_t kMaxGuardedViews = 4096;

// Guards [base, base + length) until UnguardSharedView(base), which must be
// called before the view is unmapped.
void GuardSharedView(void* base, size_t length);
void UnguardSharedView(void* base);
// Whether an access to the guarded view at `base` found its file shortened.
bool SharedViewDamaged(const void* base);
// For signal handlers: repairs a SIGBUS in a guarded view; true when the
// faulting access can simply be repeated.
bool RepairSharedViewFault(const siginfo_t* info);

}  // namespace zyl::platform
