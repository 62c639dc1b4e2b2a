// Private futex helpers of the thread area (process-private words only).
#pragma once

#include <cstdint>

namespace zyl::platform {

// Sleeps while *word == expected, at most timeout_ms (INFINITE = no bound).
// Returns false only when the time-out passed; wake-ups, signals and a changed
// word return true (callers re-check their condition).
bool FutexWaitPrivate(const uint32_t* word, uint32_t expected, uint32_t timeout_ms);
void FutexWakePrivate(const uint32_t* word, int count);

}  // namespace zyl::platform
