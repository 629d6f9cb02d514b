// The network scanner monitor's surprise-removal thread: it marks the
// scanners of the cache and asks them to answer on a back-off schedule, so
// that the record side sees which ones fell silent.
#pragma once

#include <cstdint>

class COsThread;

// The "dnssurpriseremovalmonitor" thread's entry; its user value is the
// monitor.
uint32_t OsDnsSurpriseRemovalThreadFriend(COsThread *a_posthread);
