// A thread's notice that it is about to sleep: a callback of the calling
// thread's own, run once, on that thread, right before its next sleep in a
// wait of the platform (kernel objects, the futex-based locks and condition
// variables, message and socket-event waits, Sleep with a time).
//
// It lets code that keeps a duty for the time of a short piece of work (a
// pool thread that goes on watching its wait handles after running a role
// at once) hand the duty on only when the work really blocks, instead of
// before every piece of work. The callback must not sleep itself (a wait in
// it runs no notice); it may take leaf locks of its own.
//
// Threads: each thread sets and runs only its own notice; no lock.
#pragma once

namespace zyl::platform {

using SleepNotice = void (*)(void* context);

// Sets the calling thread's notice (null clears it), replacing one set before.
void SetSleepNotice(SleepNotice notice, void* context);
// Runs the calling thread's notice and clears it first; nothing without
// one. The platform's waits call it before they sleep.
void RunSleepNotice();

}  // namespace zyl::platform
