// The high-resolution performance counter: the monotonic clock in
// nanoseconds, so the frequency is fixed at one billion per second.
#pragma once

#include <cstdint>

uint64_t OsPlatPerformanceCounter();
uint64_t OsPlatPerformanceFrequency();

// Milliseconds of the same clock, for deadlines of waits.
int64_t OsPlatMonotonicMs();

// Milliseconds of a monotonic clock that also counts time suspended, so a
// gap between two readings longer than the wait shows that the machine
// slept. Tests set a clock of their own; null restores the system's.
int64_t OsPlatBootClockMs();
void OsPlatBootClockSetHook(int64_t (*a_pfnClockMs)());
