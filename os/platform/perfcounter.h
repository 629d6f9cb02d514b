// The high-resolution performance counter: the monotonic clock in
// nanoseconds, so the frequency is fixed at one billion per second.
#pragma once

#include <cstdint>

uint64_t OsPlatPerformanceCounter();
uint64_t OsPlatPerformanceFrequency();

// Milliseconds of the same clock, for deadlines of waits.
int64_t OsPlatMonotonicMs();
